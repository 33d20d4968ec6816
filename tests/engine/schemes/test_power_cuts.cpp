// Power cuts during a table store: every edit of the MBR chain, of the GPT
// and of the Apple map is stored once per cut (k writes land, the rest are
// lost) and once per subset of the writes between two flushes, and after
// each the image must show, to the engine and to sfdisk (parted for the
// Apple map), only partitions of the old or the new layout, and all that
// both layouts hold; of a GPT's two copies sgdisk -v may report only what
// the engine names, and the next store leaves them alike. Edits that
// rewrite a table in place name the cuts at which it is misread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/parameter_keys.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/apple/apple_driver.h"
#include "engine/schemes/apple/apple_map.h"
#include "engine/schemes/gpt/gpt_partitions.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/schemes/apple/apple_image_support.h"
#include "tests/engine/schemes/gpt/gpt_image_support.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;
using Bag = Fdisk::NamedVars::VarContainer;
using TestSupport::PartitionSet;
using TestSupport::PowerCutEdit;
using TestSupport::PowerCutReader;
namespace PS = Fdisk::PS;

const Fdisk::NamedVars::VarKey<uint64_t> kStart("Start");
const Fdisk::NamedVars::VarKey<uint64_t> kSize("Size");
const Fdisk::NamedVars::VarKey<Fdisk::fs_type>& kFsType = Fdisk::FsKeys::FSType;

WiseObject<Fdisk::PSAlignerFactory> MiB() {
  return WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable));
}

// What the engine's readers take from an image: the MBR's partitions as
// sfdisk lists them (data entries and the extended partitions of the MBR)
// and the GPT's entries.
PartitionSet EnginePartitions(const std::string& image) {
  PartitionSet set;
  SchemeTests::ImageFile file(image, 512, false);
  Fdisk::Mbr::Partitions mbr{Fdisk::WeakObject<Fdisk::SimpleDisk>(file.disk)};
  if (mbr.Load().Empty()) {
    for (size_t i = 1; i < mbr.Entries().size(); ++i) {
      const Fdisk::Mbr::Entry& e = mbr.Entries()[i];
      if (e.IsLink() && !e.IsInMbr()) continue;
      std::ostringstream text;
      text << "mbr start=" << e.GetStart() << " size=" << e.GetCount() << " type=" << std::hex
           << unsigned(e.GetRaw()[Fdisk::Mbr::kEntryType]) << std::dec << (e.IsActive() ? " active" : "");
      set.insert(text.str());
    }
  }
  Fdisk::Gpt::GptPartitions gpt{Fdisk::WeakObject<Fdisk::SimpleDisk>(file.disk)};
  if (gpt.Load().Empty()) {
    for (const Fdisk::Gpt::GptEntry& e : gpt.GetEntries()) {
      std::ostringstream text;
      text << "gpt " << e.start << "-" << e.end << " type=" << e.type.ToString() << " uuid=" << e.unique.ToString()
           << " attrs=" << std::hex << e.attributes << std::dec << " name=";
      for (char16_t unit : e.name) {
        if (unit == 0) break;
        text << static_cast<char>(unit < 0x80 ? unit : '?');
      }
      set.insert(text.str());
    }
  }
  return set;
}

const std::vector<PowerCutReader> kReaders = {{"engine", EnginePartitions},
                                              {"sfdisk --json", TestSupport::SfdiskJsonPartitions}};

class PowerCuts : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  PowerCuts() : ImageRig("corvane-power-cuts") {}

  // Runs the edit through the harness and reports the cuts that misread.
  void Expect(const PowerCutEdit& edit, bool subsets, const std::vector<PowerCutReader>& readers = kReaders) {
    SCOPED_TRACE(edit.name);
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers, subsets);
    std::cout << "[power cuts] " << edit.name << ": writes";
    for (const std::string& w : report.sectors) std::cout << " " << w;
    std::cout << ", flushes after";
    for (size_t b : report.barriers) std::cout << " " << b;
    std::cout << "; misread at cuts: " << report.Windows() << "\n";
    EXPECT_GT(report.writes, 0u);
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
  }

  int count_ = 0;
};

// ---- MBR ----

// A table-set edit over the device, then Flush.
using MbrEdit = std::function<void(Fdisk::Mbr::Partitions&)>;

std::function<std::string(const WiseObject<Fdisk::SimpleDisk>&)> OverMbr(const MbrEdit& edit) {
  return [edit](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    Fdisk::Mbr::Partitions set{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
    const Common::Error loaded = set.Load();
    if (loaded.Failed()) return "load failed";
    try {
      edit(set);
      if (set.Flush().Failed()) return "flush failed";
    } catch (const Common::Error& error) {
      std::ostringstream text;
      text << "error 0x" << std::hex << error.Code();
      return text.str();
    }
    return "";
  };
}

// A primary partition, then an extended partition with three logical ones
// and room between them.
const char kSpreadChain[] =
    "label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=36864, type=5\n"
    "start=6144, size=2048, type=83\nstart=22528, size=2048, type=7\nstart=30720, size=2048, type=83\n";
// The extended partition starts well after the primary one.
const char kChainAfterAGap[] =
    "label: dos\nstart=2048, size=4096, type=83\nstart=40960, size=20480, type=5\n"
    "start=43008, size=4096, type=83\nstart=49152, size=4096, type=7\n";
const char kPrimariesOnly[] = "label: dos\nstart=2048, size=2048, type=83\nstart=8192, size=2048, type=7\n";

TEST_F(PowerCuts, EveryCutOfAnMbrStoreLeavesTheOldOrTheNewChain) {
  struct Case {
    const char* name;
    const char* script;
    MbrEdit edit;
    std::vector<std::pair<uint64_t, uint64_t>> windows;
  };
  const std::vector<Case> cases = {
      {"create a logical at the end of the chain", kSpreadChain,
       [](Fdisk::Mbr::Partitions& s) { s.CreateEntry(36864, 2048, false, 0x83, MiB()); }, {}},
      {"create a logical between two others", kSpreadChain,
       [](Fdisk::Mbr::Partitions& s) { s.CreateEntry(12288, 4096, false, 0x83, MiB()); }, {}},
      {"create a logical past the extended partition", kSpreadChain,
       [](Fdisk::Mbr::Partitions& s) { s.CreateEntry(45056, 2048, false, 0x83, MiB()); }, {}},
      {"delete a logical in the middle", kSpreadChain, [](Fdisk::Mbr::Partitions& s) { s.DeleteEntry(22528); }, {}},
      {"delete the last logical", kSpreadChain, [](Fdisk::Mbr::Partitions& s) { s.DeleteEntry(30720); }, {}},
      {"grow a logical", kSpreadChain,
       [](Fdisk::Mbr::Partitions& s) {
         Fdisk::SectorRange range(22528, 22528 + 6144);
         s.MoveEntry(22528, range, MiB());
       },
       {}},
      // The last one: a logical in the middle of the chain has the extended
      // partition around it and cannot become primary.
      {"a logical becomes primary", kSpreadChain,
       [](Fdisk::Mbr::Partitions& s) { s.SetPrimary(30720, true, 0, MiB()); }, {}},
      {"a new extended partition", kPrimariesOnly,
       [](Fdisk::Mbr::Partitions& s) { s.CreateEntry(12288, 4096, false, 0x83, MiB()); }, {}},
      // Both re-base the chain in place: the links of the EBRs that stay
      // count from the new extended partition.
      {"a logical before the chain", kChainAfterAGap,
       // The old first EBR, rewritten for the new base, is on the disk
       // before the MBR names the new extended partition.
       [](Fdisk::Mbr::Partitions& s) { s.CreateEntry(10240, 4096, false, 0x83, MiB()); }, {{1, 2}}},
      // The second EBR's link, rewritten for the new base, is on the disk
      // before the MBR names it as the extended partition.
      {"delete the first logical", kSpreadChain, [](Fdisk::Mbr::Partitions& s) { s.DeleteEntry(6144); }, {{1, 1}}},
      {"several edits in one store", kSpreadChain,
       [](Fdisk::Mbr::Partitions& s) {
         s.CreateEntry(12288, 4096, false, 0x83, MiB());
         s.DeleteEntry(30720);
         s.SetType(22528, 0x0C);
         s.CreateEntry(45056, 2048, false, 0x83, MiB());
       },
       {}},
  };
  for (const Case& c : cases) {
    PowerCutEdit edit;
    edit.name = c.name;
    edit.image = SfdiskImage("mbr" + std::to_string(++count_) + ".img", c.script, "32M");
    edit.run = OverMbr(c.edit);
    edit.misreadWindows = c.windows;
    edit.verify = SchemeTests::SfdiskVerify;
    Expect(edit, true);
  }
}

// ---- GPT ----

// A director over the device; `edit` makes its requests, then Store.
using DirectorEdit = std::function<Common::Error(PS::DirectorImpl&, SchemeTests::ImageDisk&)>;

class DeviceRig : public SchemeTests::ImageRig {
 public:
  DeviceRig() : ImageRig("corvane-power-cut-rig") {}
  using ImageRig::AddDevice;
};

const PS::GptLocation* GptOf(const PS::Portion& portion) {
  Fdisk::Detector::DeepPsLocation<PS::GptLocation> detector;
  portion.AcceptLocation(detector);
  return detector.GetSeen();
}

// The GPT portion of the top layer that holds `sector`; 0 when none.
uint32_t GptAt(const PS::DirectorImpl& director, uint64_t sector, bool free) {
  for (const auto& entry : director.GetTopLayer()) {
    const PS::GptLocation* gpt = GptOf(entry.second);
    if (gpt == nullptr || entry.second.IsFree() != free) continue;
    if (gpt->GetStart() <= sector && sector < gpt->GetStart() + gpt->GetLength()) return entry.first;
  }
  return 0;
}

Bag Request(uint32_t portion) {
  Bag bag;
  (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(portion));
  (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory, MiB());
  return bag;
}

Bag Exact(uint32_t portion, uint64_t start, uint64_t size) {
  Bag bag = Request(portion);
  (void)bag.Set(PS::DefaultKeys::kBeginAligned, false);
  (void)bag.Set(kStart, start);
  (void)bag.Set(kSize, size);
  return bag;
}

// The raw portion of `disk` in the bottom layer.
uint32_t RawOf(PS::DirectorImpl& d, SchemeTests::ImageDisk& disk) {
  uint32_t raw = 0;
  for (const auto& entry : d.GetBottomLayer()) {
    const PS::RawLocation* location = PS::FindRawLocation(entry.second.GetLocation());
    if (location != nullptr && location->GetDiskId() == disk.disk->GetId()) raw = entry.first;
  }
  return raw;
}

std::function<std::string(const WiseObject<Fdisk::SimpleDisk>&)> OverDirector(const std::string& path,
                                                                                const DirectorEdit& edit) {
  return [path, edit](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    DeviceRig rig;
    SchemeTests::ImageDisk& disk = rig.AddDevice(path, device);
    std::unique_ptr<PS::DirectorImpl> director = rig.MakeImageDirector(75);
    const Common::Error asked = edit(*director, disk);
    if (asked.Failed()) {
      std::ostringstream text;
      text << "request failed: 0x" << std::hex << asked.Code();
      return text.str();
    }
    const Common::Error stored = director->Store();
    if (stored.Failed()) {
      std::ostringstream text;
      text << "store failed: 0x" << std::hex << stored.Code();
      return text.str();
    }
    return "";
  };
}

// Three partitions with free space between them and at both ends.
const std::vector<std::string> kSpread = {"-n", "1:2048:4095",   "-t", "1:EF00", "-c", "1:EFI",
                                          "-n", "2:8192:10239",  "-t", "2:8300", "-c", "2:root",
                                          "-n", "3:16384:18431", "-t", "3:0700", "-c", "3:data"};

TEST_F(PowerCuts, EveryCutOfAGptStoreLeavesOneSoundCopy) {
  struct Case {
    const char* name;
    std::vector<std::string> layout;  // sgdisk arguments; none: an empty MBR
    DirectorEdit edit;
    std::vector<std::pair<uint64_t, uint64_t>> windows{};
  };
  const auto rawOf = RawOf;
  const std::vector<Case> cases = {
      {"create", kSpread,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
         Bag bag = Exact(GptAt(d, 20480, true), 20480, 2048);
         return d.CreatePortion(bag).error;
       }},
      {"delete", kSpread,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
         Bag bag = Request(GptAt(d, 8192, false));
         return d.DeletePortion(bag).error;
       }},
      {"move", kSpread,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
         Bag bag = Exact(GptAt(d, 8192, false), 12288, 2048);
         return d.ChangePortion(bag);
       }},
      {"change type and name", kSpread,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
         Bag bag = Request(GptAt(d, 16384, false));
         Fdisk::Gpt::Guid linux;
         (void)Fdisk::Gpt::Guid::FromString(linux, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
         (void)bag.Set(PS::DefaultKeys::kPartitionType, linux);
         (void)bag.Set(PS::DefaultKeys::kFriendlyName, std::u16string(u"home"));
         return d.ChangePortion(bag);
       }},
      {"the hybrid twin", kSpread,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
         Bag bag = Request(GptAt(d, 16384, false));
         (void)bag.Set(kFsType, Fdisk::fs_type(Fdisk::FsTypes::kNtfs));
         return d.ConvertPortion(bag);
       }},
      {"release to MBR", {"-o"},
       [rawOf](PS::DirectorImpl& d, SchemeTests::ImageDisk& disk) {
         Bag bag;
         (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(rawOf(d, disk)));
         return d.RemoveScheme(bag);
       }},
      {"an empty MBR disk becomes GPT", {},
       [rawOf](PS::DirectorImpl& d, SchemeTests::ImageDisk& disk) {
         Bag bag = Request(rawOf(d, disk));
         (void)bag.Set(Fdisk::NamedVars::VarKey<PS::Type>("PSType"), PS::Type::kGpt);
         (void)bag.Set(PS::DefaultKeys::kCreateMsReserved, false);
         return d.CreateScheme(bag);
       },
       // The protective MBR goes first, so that a GPT on the disk is always
       // found; until one copy of the GPT is whole, sfdisk lists the
       // protective entry as a partition of an MBR disk.
       {{1, 1}}},
  };
  for (const Case& c : cases) {
    PowerCutEdit edit;
    edit.name = c.name;
    const std::string name = "gpt" + std::to_string(++count_) + ".img";
    edit.image = c.layout.empty() ? SfdiskImage(name, "label: dos\n") : SgdiskImage(name, c.layout);
    edit.run = OverDirector(edit.image, c.edit);
    edit.misreadWindows = c.windows;
    const bool released = c.layout.size() == 1;
    edit.verify = released ? SchemeTests::SfdiskVerify : SchemeTests::SgdiskVerify;
    Expect(edit, true);
  }
}

// What sgdisk -v says of the two copies, held to what the engine names of
// them: one text when it reports nothing more, whatever the copies hold.
PartitionSet CopiesAsNamed(const std::string& image) {
  SchemeTests::ImageFile file(image, 512, false);
  Fdisk::Gpt::GptPartitions gpt{Fdisk::WeakObject<Fdisk::SimpleDisk>(file.disk)};
  if (gpt.Load().Failed()) return {"no GPT the engine reads"};
  const std::string found = GptTest::SgdiskAgreesWith(image, gpt.GetCopyState());
  return {found.empty() ? std::string("sgdisk reports only what the engine names") : found};
}

const std::vector<PowerCutReader> kGptCopyReaders = {{"engine", EnginePartitions},
                                                     {"sfdisk --json", TestSupport::SfdiskJsonPartitions},
                                                     {"sgdisk -v", CopiesAsNamed}};

// The root partition (8192 + 2048 of kSpread) at a new size.
Common::Error ResizeRoot(PS::DirectorImpl& d, uint64_t size) {
  Bag bag = Exact(GptAt(d, 8192, false), 8192, size);
  return d.ChangePortion(bag);
}

// The table edits a data move ends with, on a device that holds every write
// in its cache until a flush: at every cut and every subset of the writes
// between two flushes the engine reads the old or the new table, and
// sgdisk -v finds nothing but the difference of the copies the engine
// names.
TEST_F(PowerCuts, EveryCutOfAGptStoreLeavesCopiesTheEngineNames) {
  struct Case {
    const char* name;
    DirectorEdit edit;
  };
  const std::vector<Case> cases = {
      {"create",
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
         Bag bag = Exact(GptAt(d, 20480, true), 20480, 2048);
         return d.CreatePortion(bag).error;
       }},
      {"delete",
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
         Bag bag = Request(GptAt(d, 16384, false));
         return d.DeletePortion(bag).error;
       }},
      {"grow", [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) { return ResizeRoot(d, 6144); }},
      {"shrink", [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) { return ResizeRoot(d, 1024); }},
  };
  for (const Case& c : cases) {
    PowerCutEdit edit;
    edit.name = std::string("GPT copies: ") + c.name;
    edit.image = SgdiskImage("copies" + std::to_string(++count_) + ".img", kSpread);
    edit.run = OverDirector(edit.image, c.edit);
    edit.verify = SchemeTests::SgdiskVerify;
    edit.writeCache = true;
    Expect(edit, true, kGptCopyReaders);
  }
}

// Stores cut at seeded random places one after another, each followed by
// an uncut one, on one image: after a cut the engine reads the table as it
// was or as the store would have left it (the latter once the store's
// first flush has passed), and sgdisk -v finds nothing but what the engine
// names; the store after it leaves both copies whole, and sgdisk -v clean.
TEST_F(PowerCuts, SeededCutsBetweenStoresAreNamedAndTheNextStoreMendsThem) {
  const std::string image = SgdiskImage("seeded.img", kSpread);
  const std::string kept = image + ".cut";
  // Each edit changes the table whichever of the old and new ones a cut
  // left.
  int names = 0;
  const std::vector<std::function<DirectorEdit(std::mt19937&)>> edits = {
      [](std::mt19937&) -> DirectorEdit {
        return [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
          if (const uint32_t used = GptAt(d, 20480, false)) {
            Bag bag = Request(used);
            return d.DeletePortion(bag).error;
          }
          Bag bag = Exact(GptAt(d, 20480, true), 20480, 2048);
          return d.CreatePortion(bag).error;
        };
      },
      [](std::mt19937& random) -> DirectorEdit {
        const uint64_t step = 1 + random() % 3;
        return [step](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
          const PS::Portion& root = d.GetTopLayer()->at(GptAt(d, 8192, false));
          return ResizeRoot(d, 2048 * ((GptOf(root)->GetLength() / 2048 - 1 + step) % 4 + 1));
        };
      },
      [&names](std::mt19937&) -> DirectorEdit {
        const std::string text = "data " + std::to_string(++names);
        return [text](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
          Bag bag = Request(GptAt(d, 16384, false));
          (void)bag.Set(PS::DefaultKeys::kFriendlyName, std::u16string(text.begin(), text.end()));
          return d.ChangePortion(bag);
        };
      },
  };
  for (const uint32_t seed : {114u, 2718u, 31415u}) {
    std::mt19937 random(seed);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
      const DirectorEdit cutEdit = edits[random() % edits.size()](random);
      const PartitionSet old = EnginePartitions(image);
      std::string seen = "writes";
      PartitionSet whole;
      bool flushPassed = false;
      {
        // Nothing lands while the store runs. Then every write before one
        // of its flushes and some of those after it, up to the next: a
        // write cache that lost the rest.
        const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
        TestSupport::PowerCutDisk* cut = new TestSupport::PowerCutDisk(file, 0);
        const WiseObject<Fdisk::SimpleDisk> device(cut);
        EXPECT_EQ(OverDirector(image, cutEdit)(device), "");
        const std::vector<TestSupport::PowerCutDisk::Write> writes = cut->Writes();
        ASSERT_FALSE(writes.empty());
        std::vector<std::pair<size_t, size_t>> segments;
        size_t from = 0;
        for (size_t b : cut->Barriers()) {
          if (b > from) segments.emplace_back(from, b);
          from = std::max(from, b);
        }
        if (from < writes.size()) segments.emplace_back(from, writes.size());
        const std::pair<size_t, size_t> segment = segments[random() % segments.size()];
        flushPassed = segment.first > 0;
        std::vector<bool> landed(writes.size(), false);
        for (size_t i = 0; i < segment.second; ++i)
          if (i < segment.first || random() % 2 == 0) {
            (void)cut->Land(writes[i]);
            landed[i] = true;
            seen += " " + std::to_string(i + 1);
          }
        seen += " of " + std::to_string(writes.size()) + " landed";
        std::filesystem::copy_file(image, kept, std::filesystem::copy_options::overwrite_existing);
        for (size_t i = 0; i < writes.size(); ++i)
          if (!landed[i]) (void)cut->Land(writes[i]);
        whole = EnginePartitions(image);
      }
      std::filesystem::copy_file(kept, image, std::filesystem::copy_options::overwrite_existing);
      SCOPED_TRACE(seen);
      const PartitionSet now = EnginePartitions(image);
      EXPECT_TRUE(now == old || now == whole) << "neither the old nor the new table:" << TestSupport::detail::Join(now);
      if (flushPassed) {
        EXPECT_EQ(now, whole) << "the new table is whole in one copy but not read";
      }
      EXPECT_EQ(*CopiesAsNamed(image).begin(), "sgdisk reports only what the engine names");

      const DirectorEdit next = edits[random() % edits.size()](random);
      const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
      EXPECT_EQ(OverDirector(image, next)(file), "");
      EXPECT_EQ(GptTest::SgdiskCopies(image), "agree");
    }
  }
}

// ---- Apple map ----

namespace APT = Fdisk::ApplePT;

// The used entries the engine's map reader finds, without the map's own.
PartitionSet AppleEnginePartitions(const std::string& image) {
  PartitionSet set;
  SchemeTests::ImageFile file(image, 512, false);
  APT::ApplePartitionsSafe map{Fdisk::WeakObject<Fdisk::SimpleDisk>(file.disk)};
  if (map.Load().Failed()) return set;
  for (const APT::ApplePartitionEntry& e : map.GetEntries()) {
    if (e.IsFree() || APT::SameTypeName(e.type, APT::kPartitionMapType)) continue;
    set.insert("apple start=" + std::to_string(e.start) + " size=" + std::to_string(e.count) +
               " type=" + std::string(e.type, strnlen(e.type, 32)) + " name=" + std::string(e.name, strnlen(e.name, 32)));
  }
  return set;
}

// What parted prints of the map, without the map's own entry. parted says
// nothing of types; a map it refuses lists nothing.
PartitionSet AppleParted(const std::string& image) {
  PartitionSet set;
  for (const AppleTest::PartedRow& r : AppleTest::WithoutMapRow(AppleTest::PartedRows(image)))
    set.insert("apple start=" + std::to_string(r.start) + " size=" + std::to_string(r.size) + " name=" + r.name);
  return set;
}

const std::vector<PowerCutReader> kAppleReaders = {{"engine", AppleEnginePartitions}, {"parted", AppleParted}};

// The Apple portion of the top layer that starts at `start`; 0 when none.
uint32_t AppleAt(const PS::DirectorImpl& director, uint64_t start) {
  for (const auto& entry : director.GetTopLayer()) {
    const auto* apple = dynamic_cast<const PS::ApplePTLocation*>(&entry.second.GetLocation());
    if (apple != nullptr && apple->GetStart() == start) return entry.first;
  }
  return 0;
}

Bag AppleRequest(uint32_t portion) {
  Bag bag;
  (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(portion));
  return bag;
}

Common::Error AppleCreate(PS::DirectorImpl& d, uint64_t free, uint64_t start, uint64_t size, const std::string& name) {
  Bag bag = AppleRequest(AppleAt(d, free));
  (void)bag.Set(APT::Keys::kStart, start);
  (void)bag.Set(PS::DefaultKeys::kSize, size);
  (void)bag.Set(APT::Keys::kFriendlyName, name);
  return d.CreatePortion(bag).error;
}

Common::Error AppleDelete(PS::DirectorImpl& d, uint64_t start) {
  Bag bag = AppleRequest(AppleAt(d, start));
  return d.DeletePortion(bag).error;
}

Common::Error AppleResize(PS::DirectorImpl& d, uint64_t start, uint64_t size) {
  Bag bag = AppleRequest(AppleAt(d, start));
  (void)bag.Set(PS::DefaultKeys::kSize, size);
  return d.ChangePortion(bag);
}

// Three partitions a [2048,4096), b [6144,8192), c [10240,12288) with free
// entries between them: entries 2-4 used, 5-8 free.
const std::vector<std::string> kAppleThree{"mkpart", "a", "hfs+", "1MiB", "2MiB", "mkpart", "b", "hfs+",
                                           "3MiB",   "4MiB", "mkpart", "c", "hfs+", "5MiB", "6MiB"};

TEST_F(PowerCuts, EveryCutOfAnAppleMapStoreLeavesTheOldOrTheNewPartitions) {
  struct Case {
    const char* name;
    bool zeroed;  // a zeroed disk rather than kAppleThree
    DirectorEdit edit;
    std::vector<std::pair<uint64_t, uint64_t>> windows;
  };
  const std::vector<Case> cases = {
      {"create", false,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) { return AppleCreate(d, 12288, 20000, 2048, "new"); },
       // Entries 9 and 10 go first; while entries 2-8 are rewritten with the
       // new count, parted refuses a map whose entries disagree on it.
       {{3, 9}}},
      {"delete", false,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) { return AppleDelete(d, 6144); }, {{1, 5}}},
      {"grow", false, [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) { return AppleResize(d, 6144, 4096); },
       {{1, 6}}},
      // The count stays: parted reads every mixed map.
      {"shrink", false, [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) { return AppleResize(d, 2048, 1024); }, {}},
      {"move", false,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
         Bag bag = AppleRequest(AppleAt(d, 10240));
         (void)bag.Set(APT::Keys::kStart, uint64_t(14000));
         return d.ChangePortion(bag);
       },
       {}},
      {"rename", false,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
         Bag bag = AppleRequest(AppleAt(d, 6144));
         (void)bag.Set(APT::Keys::kFriendlyName, std::string("renamed"));
         return d.ChangePortion(bag);
       },
       {}},
      {"several edits in one store", false,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
         Common::Error e = AppleCreate(d, 12288, 20000, 2048, "n1");
         if (e.Empty()) e = AppleCreate(d, 8192, 8192, 1024, "n2");
         if (e.Empty()) e = AppleDelete(d, 2048);
         if (e.Empty()) e = AppleResize(d, 10240, 1024);
         return e;
       },
       {{2, 8}}},
      // c takes entry 2 and renames: a and b each move one entry down, a
      // cycle no order of single writes keeps whole. Once entry 2 holds c,
      // a is in no entry until entry 3 is written; parted refuses the map
      // as long as b is in two.
      {"entries trade places", false,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
         Bag bag = AppleRequest(AppleAt(d, 10240));
         (void)bag.Set(APT::Keys::kNumberInOrder, uint32_t(1));
         (void)bag.Set(APT::Keys::kFriendlyName, std::string("first"));
         return d.ChangePortion(bag);
       },
       {{5, 6}}},
      {"import onto a zeroed disk and create", true,
       [](PS::DirectorImpl& d, SchemeTests::ImageDisk& disk) {
         Bag scheme = AppleRequest(RawOf(d, disk));
         (void)scheme.Set(Fdisk::NamedVars::VarKey<PS::Type>("PSType"), PS::Type::kApple);
         Common::Error e = d.CreateScheme(scheme);
         if (e.Empty()) e = AppleCreate(d, 64, 2048, 4096, "fresh");
         return e;
       },
       {}},
  };
  for (const Case& c : cases) {
    PowerCutEdit edit;
    edit.name = std::string("Apple map: ") + c.name;
    const std::string name = "apple" + std::to_string(++count_) + ".img";
    edit.image = ZeroImage(name);
    if (!c.zeroed) AppleTest::PartedMac(edit.image, kAppleThree);
    edit.run = OverDirector(edit.image, c.edit);
    edit.misreadWindows = c.windows;
    edit.verify = [](const std::string& image) {
      return AppleTest::PartxAsParted(AppleTest::PartxRows(image)) == AppleTest::PartedRows(image)
                 ? std::string()
                 : std::string("parted and partx disagree");
    };
    Expect(edit, true, kAppleReaders);
  }
}

}  // namespace

namespace {

// Passes everything on but the flushes: a writer that forgets its barriers.
class NoFlushDisk : public Fdisk::SimpleDisk {
 public:
  explicit NoFlushDisk(const WiseObject<Fdisk::SimpleDisk>& inner) : inner_(inner) {
    SetGeometry(inner->GetSectorSize(), inner->GetMaxAbsSector(), *inner->GetMaxLocus());
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Flush) return Common::NoError;
    return inner_->IoOp(op, first, buffer, count);
  }

 private:
  WiseObject<Fdisk::SimpleDisk> inner_;
};

// The harness itself: a writer that puts a link on the disk before the
// table it names, and one that never flushes, are caught.
TEST_F(PowerCuts, TheHarnessCatchesALinkBeforeItsTableAndMissingBarriers) {
  PowerCutEdit listOrder;
  listOrder.name = "MBR tables in list order, sector 0 first";
  listOrder.image = SfdiskImage("order.img", kSpreadChain, "32M");
  listOrder.run = [](const WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    Fdisk::Mbr::Partitions set{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
    if (set.Load().Failed()) return "load failed";
    set.CreateEntry(36864, 2048, false, 0x83, MiB());
    for (Fdisk::Mbr::Entry& entry : set.Entries()) {
      if (!entry.IsModified()) continue;
      std::vector<uint8_t> sector(512, 0);
      std::memcpy(sector.data() + Fdisk::Mbr::kBootProgramSize, entry.EnsureTable().data(),
                  Fdisk::Mbr::kTableImageSize);
      if (set.WriteSectors(entry.GetStart(), sector.data(), 1).Failed()) return "write failed";
    }
    return "";
  };
  const TestSupport::PowerCutReport order = TestSupport::RunPowerCuts(listOrder, kReaders, false);
  EXPECT_FALSE(order.problems.empty());
  EXPECT_EQ(order.Windows(), "3");

  PowerCutEdit unflushed;
  unflushed.name = "a GPT store on a device that never flushes";
  unflushed.image = SgdiskImage("unflushed.img", kSpread);
  const std::function<std::string(const WiseObject<Fdisk::SimpleDisk>&)> store =
      OverDirector(unflushed.image, [](PS::DirectorImpl& d, SchemeTests::ImageDisk&) {
        Bag bag = Request(GptAt(d, 8192, false));
        return d.DeletePortion(bag).error;
      });
  unflushed.run = [store](const WiseObject<Fdisk::SimpleDisk>& device) {
    return store(WiseObject<Fdisk::SimpleDisk>(new NoFlushDisk(device)));
  };
  const TestSupport::PowerCutReport reordered = TestSupport::RunPowerCuts(unflushed, kReaders, true);
  EXPECT_TRUE(reordered.barriers.empty());
  EXPECT_EQ(reordered.Windows(), "none") << "in order, every cut leaves a sound copy";
  EXPECT_FALSE(reordered.problems.empty()) << "reordered, some leave none";
}

}  // namespace

namespace {

// A flush that fails is a write that failed: the store reports it, goes no
// further, and what it was writing stays pending for the next one.
TEST_F(PowerCuts, AFailedFlushStopsTheStoreAndLeavesTheTablePending) {
  {
    const std::string path = SfdiskImage("flush-mbr.img", kSpreadChain, "32M");
    SchemeTests::ImageFile image(path, 512, true);
    Fdisk::Mbr::Partitions set{Fdisk::WeakObject<Fdisk::SimpleDisk>(image.disk)};
    ASSERT_TRUE(set.Load().Empty());
    set.CreateEntry(36864, 2048, false, 0x83, MiB());
    image.file->FailFlushes(1);
    image.file->ClearRequests();
    try {
      set.Flush();
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), Fdisk::Mbr::Codes::kTableWriteFailed);
      EXPECT_EQ(error.Reason().Code(), TestSupport::FileSimpleDisk::kInjectedFailure);
    }
    ASSERT_EQ(image.file->Requests().size(), 2u) << "one write, its flush, nothing after";
    EXPECT_TRUE(set.IsModified());
    ASSERT_TRUE(set.Flush().Empty());
    EXPECT_FALSE(set.IsModified());
    EXPECT_EQ(SchemeTests::SfdiskVerify(path), "");
    EXPECT_EQ(TestSupport::SfdiskJsonPartitions(path).size(), 6u);
  }
  {
    const std::string path = SgdiskImage("flush-gpt.img", kSpread);
    SchemeTests::ImageFile image(path, 512, true);
    Fdisk::Gpt::GptPartitions table{Fdisk::WeakObject<Fdisk::SimpleDisk>(image.disk)};
    ASSERT_TRUE(table.Load().Empty());
    table.DeleteEntry(table.GetEntries().at(1).unique);
    image.file->FailFlushes(1);
    image.file->ClearRequests();
    EXPECT_THROW(table.Flush(), Common::Error);
    ASSERT_EQ(image.file->Requests().size(), 3u) << "the primary copy, its flush, not the alternate";
    EXPECT_TRUE(table.IsModified());
    table.Flush();
    EXPECT_EQ(SchemeTests::SgdiskVerify(path), "");
    EXPECT_EQ(TestSupport::SfdiskJsonPartitions(path).size(), 2u);
  }
}

}  // namespace

namespace {

// A state is read again only when its bytes are new: the key the harness
// tells states apart by equals the old layout's exactly when cmp finds the
// two files the same, and two changed states share one exactly when cmp
// finds them the same. Over a sparse image whose last block is short.
TEST(PowerCutStates, KeysAreEqualExactlyWhenCmpFindsTheBytesEqual) {
  const TestSupport::TempDir dir("power-cut-keys");
  constexpr uint64_t kLength = (1u << 20) + 100;
  const std::string base = dir / "base.img";
  const auto put = [](const std::string& image, uint64_t at, const std::string& bytes) {
    const int fd = open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    close(fd);
  };
  ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(kLength), base}).status, 0);
  put(base, 8192, std::string(5000, 'a'));
  put(base, 65536 + 17, "b");
  put(base, kLength - 30, "tail");
  struct Case {
    const char* name;
    std::function<void(const std::string& image)> change;
  };
  const std::vector<Case> cases = {
      {"as it was, holes written as zeros", [](const std::string& image) {
         ASSERT_EQ(TestSupport::RunProgram({"cp", "--sparse=never", image, image + ".full"}).status, 0);
         std::filesystem::rename(image + ".full", image);
       }},
      {"zeros over a hole", [&](const std::string& image) { put(image, 300000, std::string(9000, '\0')); }},
      {"a byte changed and put back", [&](const std::string& image) {
         put(image, 9000, "x");
         put(image, 9000, "a");
       }},
      {"a byte changed in data", [&](const std::string& image) { put(image, 9000, "x"); }},
      {"another byte there", [&](const std::string& image) { put(image, 9000, "y"); }},
      {"a byte in a hole", [&](const std::string& image) { put(image, 500000, "h"); }},
      {"a zero over the lone byte", [&](const std::string& image) { put(image, 65536 + 17, std::string(1, '\0')); }},
      {"a data block made a hole", [](const std::string& image) {
         ASSERT_EQ(TestSupport::RunProgram({"fallocate", "-p", "-o", "8192", "-l", "4096", image}).status, 0);
       }},
      {"a byte of the short last block", [&](const std::string& image) { put(image, kLength - 1, "z"); }},
      {"a byte longer", [](const std::string& image) {
         ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(kLength + 1), image}).status, 0);
       }},
      {"a block shorter", [](const std::string& image) {
         ASSERT_EQ(TestSupport::RunProgram({"truncate", "-s", std::to_string(kLength - 4096), image}).status, 0);
       }},
  };
  TestSupport::detail::BaseBlocks kept;
  ASSERT_TRUE(kept.Keep(base));
  const std::string baseKey = kept.Key(base);
  ASSERT_FALSE(baseKey.empty());
  std::vector<std::string> images, keys;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string image = dir / ("state" + std::to_string(i) + ".img");
    ASSERT_EQ(TestSupport::RunProgram({"cp", "--sparse=always", base, image}).status, 0);
    cases[i].change(image);
    images.push_back(image);
    keys.push_back(kept.Key(image));
    ASSERT_FALSE(keys.back().empty());
    EXPECT_EQ(keys.back() == baseKey, TestSupport::RunProgram({"cmp", "-s", base, image}).status == 0);
  }
  for (size_t i = 0; i < images.size(); ++i)
    for (size_t j = i + 1; j < images.size(); ++j)
      EXPECT_EQ(keys[i] == keys[j], TestSupport::RunProgram({"cmp", "-s", images[i], images[j]}).status == 0)
          << cases[i].name << " and " << cases[j].name;
  EXPECT_EQ(kept.Key(dir / "missing.img"), "");
}

}  // namespace
