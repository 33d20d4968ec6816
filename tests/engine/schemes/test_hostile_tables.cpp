// Tables no tool would write, laid out field by field, read by a real
// director: every read finishes, writes nothing, and no layer shows free
// space outside the disk, outside the usable range or over a portion. The
// entries the tools report as problems read as the tools read them; one
// past the disk's end stays as read, and no request places data there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/bind_operation_vars.h"
#include "engine/core/property_keys.h"
#include "engine/schemes/gpt/gpt_driver.h"
#include "engine/schemes/mbr/mbr_driver.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_director.h"
#include "engine/schemes/ps_driver_codes.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/schemes/hostile_images.h"
#include "tests/engine/schemes/mbr/mbr_image_support.h"
#include "tests/engine/schemes/scheme_image_rig.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using HostileImages::GptLayout;
using HostileImages::GptSlot;
using HostileImages::Image;
using HostileImages::MbrSlot;
using Bag = Fdisk::NamedVars::VarContainer;
namespace PS = Fdisk::PS;
namespace DefaultKeys = Fdisk::PS::DefaultKeys;

const Fdisk::NamedVars::VarKey<uint64_t> kStart("Start");
const Fdisk::NamedVars::VarKey<uint64_t> kSize("Size");

constexpr const char* kGuidA = "11111111-2222-4333-8444-555555555555";
constexpr const char* kGuidB = "66666666-7777-4888-9999-AAAAAAAAAAAA";
constexpr const char* kGuidC = "BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF";
// Used as an inclusive last LBA. An exclusive end computed from it by adding 1 wraps to 0, which
// is the trap that layout sets.
constexpr uint64_t kTop = ~uint64_t{0};

// Half open: `end` is the first sector after the span, so 2048..4096 holds 2048 sectors.
struct Span {
  uint64_t begin;
  uint64_t end;
};

// Spans that share a sector; an empty one shares none.
bool Meet(const Span& a, const Span& b) {
  // Neighbours do not meet: for 2048..4096 and 4096..8192 the last test is 4096 < 4096. The two
  // emptiness tests are needed because 10000..10000 inside 9000..11000 would pass the other two.
  return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
}

// Gives null when the portion's location is not a GPT one. Callers tell the scheme of a portion by
// which of this and the next function returns a pointer.
const PS::GptLocation* GptOf(const PS::Portion& portion) {
  Fdisk::Detector::DeepPsLocation<PS::GptLocation> detector;
  portion.AcceptLocation(detector);
  return detector.GetSeen();
}

const PS::MbrLocation* MbrOf(const PS::Portion& portion) {
  Fdisk::Detector::DeepPsLocation<PS::MbrLocation> detector;
  portion.AcceptLocation(detector);
  return detector.GetSeen();
}

// The checks depend on `sectors_`, the size of each disk by its id. Whoever adds images has to
// fill it before calling the free-space check.
class HostileTables : public ::testing::Test, protected SchemeTests::ImageRig {
 protected:
  HostileTables() : SchemeTests::ImageRig("corvane-hostile-tables") {}

  // Reads the images with a new director and checks what every hostile
  // read must keep: the images unchanged and free space only where free.
  std::unique_ptr<PS::DirectorImpl> Read(const std::vector<std::pair<std::string, uint32_t>>& images) {
    ResetComputer();
    // Cleared together with the computer, so that a disk of an earlier layout cannot vouch for
    // free space in this one.
    sectors_.clear();
    for (const auto& image : images) {
      Disk& disk = AddImage(image.first, false, image.second);
      struct stat st {};
      EXPECT_EQ(stat(image.first.c_str(), &st), 0);
      // Counted in the image's own sectors: three 4096-byte sectors make 12288 bytes, which is 3
      // here and not 24.
      sectors_[disk.Id()] = static_cast<uint64_t>(st.st_size) / image.second;
    }
    // Has to come before the director is made, because making it is what reads the tables.
    const std::vector<std::string> before = Hashes();
    std::unique_ptr<PS::DirectorImpl> director = MakeImageDirector(91);
    EXPECT_EQ(Hashes(), before) << "reading wrote to an image";
    // A fatal assertion in there leaves that helper alone, so the director is still returned and
    // the test goes on.
    ExpectFreeSpaceOnlyWhereFree(*director);
    return director;
  }

  void ExpectFreeSpaceOnlyWhereFree(const PS::DirectorImpl& director) const {
    for (const auto& layer : director.GetLayers()) {
      // Started anew for each layer, because overlap is a fault within one layer only: a GPT lays
      // its partitions over the MBR layer's portions on the same sectors.
      std::map<uint32_t, std::vector<Span>> free, held;
      // A portion may have several extents and adds one span for each. The conditional picks one
      // of the two maps by reference, so the span is stored in the map itself.
      for (const auto& portion : layer.second)
        for (const Fdisk::Platform::DiskRange& range : portion.second.GetLocation().GetExtents())
          (portion.second.IsFree() ? free : held)[range.GetDisk()].push_back(Span{range.GetBegin(), range.GetEnd()});
      for (const auto& disk : free) {
        // Looked up with find, since indexing would invent a disk of 0 sectors instead of
        // reporting an unknown one.
        const auto sectors = sectors_.find(disk.first);
        ASSERT_NE(sectors, sectors_.end()) << "free space on no disk of the computer";
        const std::vector<Span>& spans = disk.second;
        for (size_t i = 0; i < spans.size(); ++i) {
          const Span& f = spans[i];
          SCOPED_TRACE("free " + std::to_string(f.begin) + ".." + std::to_string(f.end) + " in layer " +
                       std::to_string(layer.first));
          EXPECT_LT(f.begin, f.end);
          EXPECT_LE(f.end, sectors->second) << "past the disk's end";
          // Starting at i + 1 compares each pair once and never a span with itself.
          for (size_t j = i + 1; j < spans.size(); ++j) EXPECT_FALSE(Meet(f, spans[j])) << "over another free space";
          // Indexing adds an empty list for a disk without used portions, so the loop simply does
          // nothing there.
          for (const Span& h : held[disk.first]) EXPECT_FALSE(Meet(f, h)) << "over a portion " << h.begin;
        }
      }
    }
    // A GPT's free space also keeps inside its usable range.
    for (const auto& entry : director.GetFactory().GetDrivers()) {
      // Drivers of other schemes give null and are skipped.
      const auto* gpt = dynamic_cast<const PS::GptDriver*>(entry.second);
      if (gpt == nullptr) continue;
      for (const auto& table : gpt->GetTables()) {
        // The driver's portions cover all its disks. The lower layer id has to equal the table's
        // key, or free space of one disk would be measured against another disk's usable range.
        for (const auto& portion : gpt->GetPortions()) {
          const PS::GptLocation* location = GptOf(portion.second);
          if (!portion.second.IsFree() || location == nullptr || location->GetLowerLayerId() != table.first) continue;
          EXPECT_GE(location->GetStart(), table.second->GetFirstUsableLba());
          // The last usable LBA is inclusive, so the last sector is compared: free space at 8192
          // with 2048 sectors ends on 10239.
          EXPECT_LE(location->GetStart() + location->GetLength() - 1, table.second->GetLastUsableLba());
        }
      }
    }
  }

  std::string Path(const std::string& name) const { return dir_ / name; }

  // Filled by Read and by the derived fixture's Open, and read by the free-space check.
  std::map<uint32_t, uint64_t> sectors_;
};

// ---- Thirty-odd hostile layouts ----

struct HostileCase {
  // Names the layout in the failure trace. It is kept as a bare pointer, so it must be a string
  // that outlives the case, as a literal does.
  const char* what;
  // Makes the images in the folder; each with its sector size.
  std::function<std::vector<std::pair<std::string, uint32_t>>(const HostileTables&, const std::string&)> make;
};

// The size is that of a sector in bytes, not of the image.
std::vector<std::pair<std::string, uint32_t>> One(const std::string& path, uint32_t size = 512) {
  return {{path, size}};
}

// A GPT of `layout` on a disk of `sectors` sectors.
HostileCase Gpt(const char* what, uint64_t sectors, const std::function<void(GptLayout&)>& edit) {
  // Captures by value because the case runs long after this function has returned; a captured
  // reference to `edit` would dangle by then.
  return HostileCase{what, [=](const HostileTables&, const std::string& path) {
                       const Image image(path, sectors);
                       GptLayout layout;
                       // Set before the edit runs, so a layout that spoils a header field still
                       // has one partition at 2048..4095. An edit that assigns the slots replaces
                       // it.
                       layout.slots = {GptSlot{kGuidA, 2048, 4095}};
                       edit(layout);
                       HostileImages::PutGpt(image, layout);
                       return One(path);
                     }};
}

// A sound GPT of `slots` on a 16 MiB disk whose MBR slot `slot` is then
// rewritten to `entry`.
HostileCase GptWithMbrSlot(const char* what, const std::vector<GptSlot>& slots, uint32_t slot, MbrSlot entry) {
  return HostileCase{what, [=](const HostileTables&, const std::string& path) {
                       const Image image(path, 32768);
                       GptLayout layout;
                       layout.slots = slots;
                       HostileImages::PutGpt(image, layout);
                       // Has to follow PutGpt, which writes protective entries of its own: slot 0
                       // overwrites the first, slot 3 adds an entry beside it.
                       HostileImages::PutMbrSlot(image, 0, slot, entry);
                       return One(path);
                     }};
}

// An MBR disk of `sectors` sectors with the tables `tables` (sector -> slots).
HostileCase Mbr(const char* what, uint64_t sectors, const std::map<uint64_t, std::vector<MbrSlot>>& tables) {
  // The key of each pair is the absolute sector of a table: 0 for the MBR, others for EBRs. The
  // slot starts inside an EBR stay relative, as the format has them.
  return HostileCase{what, [=](const HostileTables&, const std::string& path) {
                       const Image image(path, sectors);
                       for (const auto& table : tables) HostileImages::PutMbrTable(image, table.first, table.second);
                       return One(path);
                     }};
}

// An EBR link counts from the start of the extended partition, a logical partition from its own
// EBR. In the first layout the links 64, 128 and 64 from 2048 lead to 2112, 2176 and back to 2112,
// so a reader that does not remember visited sectors never ends.
const std::vector<HostileCase>& HostileCases() {
  // The wrapping starts are built to pass 2^32 on purpose. 0xFFFFFFFF - 2047 + 100 plus the
  // extended start 2048 is 2^32 + 100, which is sector 100 in 32 bits. 0xFFFFFFFF - 8191 + 3000
  // plus the EBR at 8192 gives 3000, inside the primary 2048..6144. 0xFFFFFF00 + 0x200 ends at
  // 256.
  static const std::vector<HostileCase> cases = {
      Mbr("an EBR chain that loops back to its second EBR", 32768,
          {{0, {MbrSlot{0x05, 2048, 8192}}},
           {2048, {MbrSlot{0x83, 1, 63}, MbrSlot{0x05, 64, 64}}},
           {2112, {MbrSlot{0x83, 1, 63}, MbrSlot{0x05, 128, 64}}},
           {2176, {MbrSlot{0x83, 1, 63}, MbrSlot{0x05, 64, 64}}}}),
      Mbr("an EBR that links to itself", 32768,
          {{0, {MbrSlot{0x05, 2048, 8192}}},
           {2048, {MbrSlot{0x83, 1, 63}, MbrSlot{0x05, 64, 64}}},
           {2112, {MbrSlot{0x83, 1, 63}, MbrSlot{0x05, 64, 64}}}}),
      HostileCase{"a chain of 10,000 EBRs",
                  [](const HostileTables&, const std::string& path) {
                    // The disk size is derived from the number of links, so the whole chain fits
                    // and its length is the one hostile thing.
                    const Image image(path, HostileImages::ChainSectors(10000));
                    HostileImages::PutEbrChain(image, 10000);
                    return One(path);
                  }},
      Mbr("a primary wholly past the disk's end", 4096, {{0, {MbrSlot{0x83, 2048, 1024}, MbrSlot{0x83, 5000, 100}}}}),
      Mbr("a primary running past the disk's end", 4096, {{0, {MbrSlot{0x83, 2048, 100000}}}}),
      Mbr("a primary whose start + size passes 2^32", 32768,
          {{0, {MbrSlot{0x83, 2048, 1024}, MbrSlot{0x83, 0xFFFFFF00u, 0x200}}}}),
      Mbr("an EBR link that wraps past 2^32 to sector 100", 32768,
          {{0, {MbrSlot{0x05, 2048, 8192}}},
           {2048, {MbrSlot{0x83, 1, 63}, MbrSlot{0x05, 0xFFFFFFFFu - 2047 + 100, 64}}},
           {100, {MbrSlot{0x83, 1, 10}}}}),
      Mbr("overlapping primaries", 32768,
          {{0, {MbrSlot{0x83, 2048, 8192}, MbrSlot{0x83, 4096, 8192}, MbrSlot{0x83, 6000, 100}}}}),
      Mbr("a logical partition that wraps back over a primary", 32768,
          {{0, {MbrSlot{0x83, 2048, 4096}, MbrSlot{0x05, 8192, 4096}}},
           {8192, {MbrSlot{0x83, 0xFFFFFFFFu - 8191 + 3000, 500}}}}),
      HostileCase{"an EBR without its signature",
                  [](const HostileTables&, const std::string& path) {
                    const Image image(path, 32768);
                    HostileImages::PutMbrTable(image, 0, {MbrSlot{0x05, 2048, 8192}});
                    // Writing a lone slot instead of a table leaves the sector without its
                    // signature, though the extended entry above points at it.
                    HostileImages::PutMbrSlot(image, 2048, 0, MbrSlot{0x83, 1, 63});
                    return One(path);
                  }},
      Gpt("three 0xEE entries", 32768, [](GptLayout& g) { g.protectiveEntries = 3; }),
      GptWithMbrSlot("a GPT behind a 0xEE entry that starts past the disk's end",
                     {GptSlot{kGuidA, 2048, 4095}, GptSlot{kGuidB, 8192, 16383}}, 0,
                     MbrSlot{0xEE, 0x80000001u, 0x3FFFFF}),
      GptWithMbrSlot("a GPT behind a 0xEE entry over only the disk's first MiB",
                     {GptSlot{kGuidA, 2048, 4095}, GptSlot{kGuidB, 8192, 16383}}, 0, MbrSlot{0xEE, 1, 2047}),
      GptWithMbrSlot("a hybrid MBR entry from sector 0 over the GPT's header and free space",
                     {GptSlot{kGuidA, 2048, 4095}}, 3, MbrSlot{0x3F, 0, 768}),
      HostileCase{"a disk of three 4096-byte sectors",
                  [](const HostileTables&, const std::string& path) {
                    // Sector 0 is the MBR and sector 1 the primary header, so hardly anything is
                    // left for the arrays, the second header or a partition.
                    const Image image(path, 3, 4096);
                    GptLayout layout;
                    // Both bounds are inclusive, so this partition claims the header's own sector
                    // as well as the last sector of the disk.
                    layout.slots = {GptSlot{kGuidA, 1, 2}};
                    HostileImages::PutGpt(image, layout);
                    return One(path, 4096);
                  }},
      Gpt("a header size of 0", 32768, [](GptLayout& g) { g.headerSize = 0; }),
      Gpt("a header size of 4 GiB", 32768, [](GptLayout& g) { g.headerSize = 0xFFFFFFFFu; }),
      Gpt("2^32 - 1 entries", 32768, [](GptLayout& g) { g.entryCount = 0xFFFFFFFFu; }),
      Gpt("entries of 0 bytes", 32768, [](GptLayout& g) { g.entrySize = 0; }),
      Gpt("entries of 17 bytes", 32768, [](GptLayout& g) { g.entrySize = 17; }),
      Gpt("entries of 2^31 bytes", 32768, [](GptLayout& g) {
        // With one entry the array is 2^31 bytes, 128 times the 16 MiB disk, so reading it by its
        // declared size cannot work.
        g.entrySize = 0x80000000u;
        g.entryCount = 1;
      }),
      Gpt("the arrays at LBA 0", 32768, [](GptLayout& g) {
        // No second copy is written, so the reader has no sound table to fall back on and must
        // deal with this one.
        g.primaryArray = 0;
        g.writeAlternate = false;
      }),
      Gpt("the arrays at LBA 1, under the header", 32768, [](GptLayout& g) {
        // LBA 1 is where the primary header itself lies, so header bytes stand where entries are
        // expected.
        g.primaryArray = 1;
        g.writeAlternate = false;
      }),
      Gpt("the arrays past the disk's end", 32768, [](GptLayout& g) {
        // Both lie beyond the 32768 sectors, so the second copy offers no way out either.
        g.primaryArray = 40000;
        g.alternateArray = 50000;
      }),
      Gpt("headers that disagree on the entries and the usable range", 32768, [](GptLayout& g) {
        // The second copy lists one partition at 100..30000 under another GUID, while the primary
        // keeps the default one at 2048..4095.
        g.disagree = true;
        g.alternateSlots = {GptSlot{kGuidB, 100, 30000}};
      }),
      Gpt("an entry that ends before it begins", 32768,
          [](GptLayout& g) { g.slots = {GptSlot{kGuidA, 2048, 4095}, GptSlot{kGuidB, 10000, 9000}}; }),
      Gpt("an entry too big for the disk", 32768,
          [](GptLayout& g) { g.slots = {GptSlot{kGuidA, 2048, 4095}, GptSlot{kGuidB, 20000, 100000}}; }),
      Gpt("an entry that ends at 2^64 - 1", 32768,
          [](GptLayout& g) { g.slots = {GptSlot{kGuidA, 2048, kTop}}; }),
      Gpt("an entry wholly past the disk's end", 32768,
          [](GptLayout& g) { g.slots = {GptSlot{kGuidA, 2048, 4095}, GptSlot{kGuidB, 40000, 50000}}; }),
      Gpt("overlapping entries", 32768,
          [](GptLayout& g) { g.slots = {GptSlot{kGuidA, 2048, 8191}, GptSlot{kGuidB, 4096, 10000}, GptSlot{kGuidC, 100, 30000}}; }),
      Gpt("a wrong MyLBA in the primary header", 32768, [](GptLayout& g) { g.claimedMyLba = 7; }),
      Gpt("two entries with one unique GUID", 32768,
          [](GptLayout& g) { g.slots = {GptSlot{kGuidA, 2048, 4095}, GptSlot{kGuidA, 8192, 10239}}; }),
      HostileCase{"two disks whose GPTs share a unique GUID",
                  [](const HostileTables&, const std::string& path) {
                    // The two images get the same slot, and so the same unique GUID, which should
                    // name one partition in the whole computer.
                    for (const std::string& name : {path, path + ".second"}) {
                      const Image image(name, 32768);
                      GptLayout layout;
                      layout.slots = {GptSlot{kGuidA, 2048, 4095}};
                      HostileImages::PutGpt(image, layout);
                    }
                    return std::vector<std::pair<std::string, uint32_t>>{{path, 512}, {path + ".second", 512}};
                  }},
      Gpt("a usable range up to 2^40 on a 2 MiB disk", 4096, [](GptLayout& g) {
        // 2^40 against the 4096 sectors that exist: free space taken from the header alone would
        // reach far past the end. The partition is shortened to 3000 so that it still fits.
        g.lastUsable = uint64_t{1} << 40;
        g.slots = {GptSlot{kGuidA, 2048, 3000}};
      }),
      Gpt("a usable range from sector 1, over the header and the array", 32768, [](GptLayout& g) { g.firstUsable = 1; }),
      Gpt("a usable range that ends before it begins", 32768, [](GptLayout& g) {
        // Last minus first is negative here and becomes a huge length in unsigned arithmetic.
        g.firstUsable = 20000;
        g.lastUsable = 10000;
      }),
      Gpt("both copies damaged", 32768, [](GptLayout& g) {
        // The primary is unreadable by its header size and there is no second copy, so the GPT
        // cannot be recovered from either place.
        g.headerSize = 0;
        g.writeAlternate = false;
      }),
  };
  return cases;
}

TEST_F(HostileTables, EveryHostileLayoutReadsWithoutWritingOrFreeSpaceOutside) {
  // Goes into the file name, so each layout writes its own image and leaves earlier ones alone.
  size_t index = 0;
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("hostile" + std::to_string(index++) + ".img");
    const auto images = c.make(*this, path);
    // Most of the verdict falls inside Read: unchanged hashes and the free-space rules.
    const std::unique_ptr<PS::DirectorImpl> director = Read(images);
    // Even a disk with unusable tables has to show up as at least one layer.
    EXPECT_FALSE(director->GetLayers().empty());
  }
}

// Several disks whose 0xEE entry starts past the disk's end, beside a sound
// GPT disk: the MBR's free space the GPT lays its partitions over is
// dropped on every one of them, not only on the first or last.
TEST_F(HostileTables, FreeSpaceUnderTheGptIsDroppedOnEveryDiskOfSeveral) {
  // Disk and partition GUIDs differ throughout, so that shared GUIDs, which have layouts of their
  // own above, play no part in the result.
  static const char* const kDisks[] = {"5A1E7D1C-0B2A-4C3D-8E4F-102938475601", "5A1E7D1C-0B2A-4C3D-8E4F-102938475602",
                                       "5A1E7D1C-0B2A-4C3D-8E4F-102938475603", "5A1E7D1C-0B2A-4C3D-8E4F-102938475604"};
  static const char* const kParts[][2] = {
      {"11111111-2222-4333-8444-555555555501", "66666666-7777-4888-9999-AAAAAAAAAA01"},
      {"11111111-2222-4333-8444-555555555502", "66666666-7777-4888-9999-AAAAAAAAAA02"},
      {"11111111-2222-4333-8444-555555555503", "66666666-7777-4888-9999-AAAAAAAAAA03"},
      {"11111111-2222-4333-8444-555555555504", "66666666-7777-4888-9999-AAAAAAAAAA04"}};
  std::vector<std::pair<std::string, uint32_t>> all;
  for (size_t i = 0; i < 4; ++i) {
    const std::string path = Path("several" + std::to_string(i) + ".img");
    const Image image(path, 32768);
    GptLayout layout;
    // Without its own value here the four disks would carry the layout's default disk GUID.
    layout.diskGuid = kDisks[i];
    layout.slots = {GptSlot{kParts[i][0], 2048, 4095}, GptSlot{kParts[i][1], 8192, 16383}};
    HostileImages::PutGpt(image, layout);
    // The second disk keeps its sound protective entry.
    if (i != 1) HostileImages::PutMbrSlot(image, 0, 0, MbrSlot{0xEE, 0x80000001u, 0x3FFFFF});
    all.emplace_back(path, 512);
  }
  // The overlap check runs in here over the four disks at once, so free space left under the GPT
  // of one of them fails at this line.
  const std::unique_ptr<PS::DirectorImpl> director = Read(all);
  // Every disk's GPT was read: each free space checked lay beside its partitions.
  std::set<uint32_t> disks;
  // Used GPT portions are gathered by the layer below them, one id for each disk.
  for (const auto& entry : director->GetTopLayer()) {
    const PS::GptLocation* gpt = GptOf(entry.second);
    if (gpt != nullptr && !entry.second.IsFree()) disks.insert(gpt->GetLowerLayerId());
  }
  // Guards against an empty pass: a disk whose GPT was not recognised would have no partitions for
  // the free space to collide with.
  EXPECT_EQ(disks.size(), 4u);
}

// ---- What the tools report, read as they read it ----

struct ProblemCase {
  // Also decides the branch of the test through the next field: text there means a GPT case, an
  // empty string an MBR one.
  const char* what;
  // sgdisk -v's text of the problem (GPT), or empty for an MBR oddity.
  const char* problem;
  std::function<void(const std::string&)> make;
  // The MBR rows are sfdisk's (it follows the wrapping link elsewhere).
  bool sameAsSfdisk;
};

// Writes the image at once, unlike the case builders above, which return a function to run later.
void MakeGpt(const std::string& path, const std::vector<GptSlot>& slots) {
  const Image image(path, 32768);
  GptLayout layout;
  layout.slots = slots;
  HostileImages::PutGpt(image, layout);
}

void MakeMbr(const std::string& path, uint64_t sectors, const std::map<uint64_t, std::vector<MbrSlot>>& tables) {
  const Image image(path, sectors);
  for (const auto& table : tables) HostileImages::PutMbrTable(image, table.first, table.second);
}

// (start, size) of every partition `sfdisk --json` lists, in its order.
std::vector<std::pair<uint64_t, uint64_t>> SfdiskExtents(const std::string& path) {
  // Prints one "start size" pair on a line. The default empty list covers a table without
  // partitions, where sfdisk leaves the key out.
  static const char* const kScript =
      "import json, sys\n"
      "for p in json.load(sys.stdin)['partitiontable'].get('partitions', []):\n"
      "    print(p['start'], p['size'])\n";
  const TestSupport::RunResult json = TestSupport::RunProgram({"sfdisk", "--json", path}, "");
  const TestSupport::RunResult rows = TestSupport::RunProgram({"python3", "-c", kScript}, json.out);
  // The status of sfdisk itself is not tested. If it prints no JSON, the parse fails and the
  // script's status shows it, with the output of both in the message.
  EXPECT_EQ(rows.status, 0) << json.out << json.err << rows.err;
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  std::istringstream in(rows.out);
  uint64_t start = 0, size = 0;
  while (in >> start >> size) extents.emplace_back(start, size);
  return extents;
}

// sgdisk counts partitions from 1, so "partition 2" is the second slot in the lists below. In the
// overlap case 2048..8191 and 4096..10000 share the sectors 4096..8191.
TEST_F(HostileTables, WhatTheToolsCallProblemsReadAsTheToolsReadThem) {
  const std::vector<ProblemCase> cases = {
      {"overlapping GPT entries", "Problem: partitions 2 and 1 overlap",
       [](const std::string& p) { MakeGpt(p, {GptSlot{kGuidA, 2048, 8191}, GptSlot{kGuidB, 4096, 10000}}); }, true},
      {"a GPT entry that ends before it begins", "Problem: partition 2 ends before it begins",
       [](const std::string& p) { MakeGpt(p, {GptSlot{kGuidA, 2048, 4095}, GptSlot{kGuidB, 10000, 9000}}); }, true},
      {"a GPT entry too big for the disk", "Problem: partition 2 is too big for the disk",
       [](const std::string& p) { MakeGpt(p, {GptSlot{kGuidA, 2048, 4095}, GptSlot{kGuidB, 20000, 100000}}); }, true},
      {"an MBR entry past the disk's end", "",
       [](const std::string& p) { MakeMbr(p, 4096, {{0, {MbrSlot{0x83, 2048, 1024}, MbrSlot{0x83, 3000, 5000}}}}); },
       true},
      {"an MBR entry whose start + size passes 2^32", "",
       [](const std::string& p) {
         // The second entry starts near 2^32 and its end wraps to 256, yet start and size must be
         // reported as the table holds them.
         MakeMbr(p, 32768, {{0, {MbrSlot{0x83, 2048, 1024}, MbrSlot{0x83, 0xFFFFFF00u, 0x200}}}});
       },
       true},
      {"an EBR link that wraps past 2^32", "",
       [](const std::string& p) {
         // The link resolves to sector 100 in 32 bits, where an EBR with a 10-sector partition
         // waits.
         MakeMbr(p, 32768,
                 {{0, {MbrSlot{0x05, 2048, 8192}}},
                  {2048, {MbrSlot{0x83, 1, 63}, MbrSlot{0x05, 0xFFFFFFFFu - 2047 + 100, 64}}},
                  {100, {MbrSlot{0x83, 1, 10}}}});
       },
       false},
      {"overlapping MBR entries", "",
       [](const std::string& p) {
         // The third entry, 6000..6100, lies within both of the others.
         MakeMbr(p, 32768, {{0, {MbrSlot{0x83, 2048, 8192}, MbrSlot{0x83, 4096, 8192}, MbrSlot{0x07, 6000, 100}}}});
       },
       true},
  };
  size_t index = 0;
  for (const ProblemCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("problem" + std::to_string(index++) + ".img");
    c.make(path);
    // Tests the first character, so this is true when the problem text is not empty.
    if (*c.problem != 0) {
      // sgdisk exits 0 on damaged tables: its text is the verdict.
      const std::string verdict = TestSupport::RunProgram({"sgdisk", "-v", path}, "").out;
      EXPECT_NE(verdict.find(c.problem), std::string::npos) << verdict;
    }
    // Applies the unchanged-image and free-space checks to these tables as well, before the
    // comparison with the tools.
    const std::unique_ptr<PS::DirectorImpl> director = Read(One(path));
    if (*c.problem == 0) {
      // The MBR table set reads the entries as sfdisk lists them.
      const Fdisk::Mbr::Partitions* set = nullptr;
      for (const auto& entry : director->GetFactory().GetDrivers())
        if (const auto* mbr = dynamic_cast<const PS::MbrDriver*>(entry.second))
          if (!mbr->GetTableSets().empty()) set = mbr->GetTableSets().begin()->second.get();
      // Fatal, because the set is dereferenced on the next line.
      ASSERT_NE(set, nullptr);
      // The braces keep the macro, which expands to an if with an else, from binding to this
      // condition.
      if (c.sameAsSfdisk) { EXPECT_EQ(MbrTest::EngineRows(*set), MbrTest::SfdiskRows(path)); }
      continue;
    }
    // Every partition sfdisk lists is a used portion of the top layer with
    // sfdisk's start and size (0 for the entry that ends before it begins).
    std::vector<std::pair<uint64_t, uint64_t>> engine;
    // Free portions are left out, since sfdisk lists partitions alone.
    for (const auto& portion : director->GetTopLayer())
      if (const PS::GptLocation* gpt = GptOf(portion.second))
        if (!portion.second.IsFree()) engine.emplace_back(gpt->GetStart(), gpt->GetLength());
    std::vector<std::pair<uint64_t, uint64_t>> tools = SfdiskExtents(path);
    // Sorted by start and then size, because the top layer is walked by id and sfdisk goes by
    // entry. The entry from 10000 to 9000 appears as start 10000 and size 0 on both sides.
    std::sort(engine.begin(), engine.end());
    std::sort(tools.begin(), tools.end());
    EXPECT_EQ(engine, tools);
  }
}

// ---- An entry past the end: kept as read, never a place for data ----

class PastTheEnd : public HostileTables {
 protected:
  // A director over the 16 MiB image at `path`, which it may write.
  std::unique_ptr<PS::DirectorImpl> Open(const std::string& path) {
    // Does not compare hashes as Read does, because the tests built on it store to the image.
    ResetComputer();
    Disk& disk = AddImage(path, true);
    // Fixed at 16 MiB in 512-byte sectors, so an image of another size must not be passed in.
    sectors_[disk.Id()] = 32768;
    return MakeImageDirector(92);
  }
  static Bag Request(uint32_t portion) {
    // Enough for a deletion as it stands; moves and creations add a start and a size through
    // Place.
    Bag bag;
    (void)bag.Set(Fdisk::OperationVars::PortionID, InternalID(portion));
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  Fdisk::WiseObject<Fdisk::PSAlignerFactory>(
                      new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    (void)bag.Set(DefaultKeys::kBeginAligned, false);
    return bag;
  }
  static Bag Place(uint32_t portion, uint64_t start, uint64_t size) {
    Bag bag = Request(portion);
    (void)bag.Set(kStart, start);
    (void)bag.Set(kSize, size);
    return bag;
  }
  // The id of the top layer's portion starting at `start`.
  static uint32_t At(const PS::DirectorImpl& director, uint64_t start, bool free) {
    // Both the start and the free state have to match, so a used portion is not handed out when
    // free space was asked for.
    for (const auto& portion : director.GetTopLayer()) {
      const PS::GptLocation* gpt = GptOf(portion.second);
      const PS::MbrLocation* mbr = MbrOf(portion.second);
      // All ones stands for a location of neither scheme and equals none of the starts the tests
      // ask for.
      const uint64_t begin = gpt != nullptr ? gpt->GetStart() : mbr != nullptr ? mbr->GetStart() : ~uint64_t{0};
      if (begin == start && portion.second.IsFree() == free) return portion.first;
    }
    // The failure is not fatal: the test goes on with id 0, so later errors may stem from this
    // one.
    ADD_FAILURE() << "no " << (free ? "free" : "used") << " portion at " << start;
    return 0;
  }
  // Taking the bag by value gives the director a named bag to work on, even when the caller passes
  // a temporary. The next two helpers do the same.
  static PS::PortionResult Create(PS::DirectorImpl& director, Bag bag) { return director.CreatePortion(bag); }
  static Common::Error Change(PS::DirectorImpl& director, Bag bag) { return director.ChangePortion(bag); }
  static PS::DeleteResult Delete(PS::DirectorImpl& director, Bag bag) { return director.DeletePortion(bag); }
  static void ExpectOutsideDisk(const Common::Error& error) {
    EXPECT_EQ(error.Code(), Fdisk::Codes::kInvalidParameter) << Narrow(error.Text());
    // The text is compared as well, so a refusal with the same code for another reason does not
    // pass.
    EXPECT_EQ(error.Text(), std::u16string(PS::kOutsideDiskText));
  }
  // Cuts each character down to one byte, which is right for ASCII alone; it feeds failure
  // messages and nothing else.
  static std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

  // A move of `past` and a creation in `free` that begin past the disk's
  // end are refused; a creation that merely runs long is fitted to end by
  // `end`; then the director stores.
  void RefuseOutsideFitLongAndStore(PS::DirectorImpl& director, uint32_t past, uint32_t free, uint64_t end) {
    // 33000 and 40000 both lie past sector 32768, so these requests have no sector on the disk and
    // cannot be shortened to fit.
    ExpectOutsideDisk(Change(director, Place(past, 33000, 100)));
    ExpectOutsideDisk(Create(director, Place(free, 40000, 100)).error);
    // Starts on the disk at 8192 but would run to 1008192, so it is shortened instead of refused.
    const PS::PortionResult made = Create(director, Place(free, 8192, 1000000));
    // A fatal assertion here leaves this helper and not the test that called it.
    ASSERT_TRUE(made.error.Empty()) << Narrow(made.error.Text());
    const PS::GptLocation* gpt = GptOf(made.portion);
    const PS::MbrLocation* mbr = MbrOf(made.portion);
    ASSERT_TRUE(gpt != nullptr || mbr != nullptr);
    // The line above ensures that one of the pointers is set, so the MBR branch never reads
    // through null.
    const uint64_t placedEnd = gpt != nullptr ? gpt->GetStart() + gpt->GetLength() : mbr->GetStart() + mbr->GetLength();
    EXPECT_LE(placedEnd, end);
    ExpectFreeSpaceOnlyWhereFree(director);
    // Store has to succeed with the creation pending, which also shows that the two refused
    // requests left nothing behind to block it.
    ASSERT_TRUE(director.Store().Empty());
  }
};

TEST_F(PastTheEnd, AnMbrEntryPastTheEndStaysAsReadAndTakesNoDataButCanBeDeleted) {
  // 16 MiB: a primary, and one from 30000 running 10000 sectors (7232 past the end).
  const std::string path = Path("mbr-past.img");
  MakeMbr(path, 32768, {{0, {MbrSlot{0x83, 2048, 4096}, MbrSlot{0x83, 30000, 10000}}}});
  // The partition table begins at byte 446 of the MBR with 16 bytes per entry, so 446 + 16 is the
  // second one, which runs past the end.
  const std::vector<uint8_t> entry = SchemeTests::ReadBytes(path, 446 + 16, 16);
  std::unique_ptr<PS::DirectorImpl> director = Open(path);
  const uint32_t past = At(*director, 30000, false);
  // 2048 + 4096 = 6144 is where the first primary ends and the free space begins.
  const uint32_t free = At(*director, 6144, true);

  RefuseOutsideFitLongAndStore(*director, past, free, 32768);
  EXPECT_EQ(SchemeTests::ReadBytes(path, 446 + 16, 16), entry) << "the entry past the end is rewritten as read";

  // Looks the portion up again instead of reusing `past`, so the deletion does not depend on ids
  // surviving Store.
  const PS::DeleteResult deleted = Delete(*director, Request(At(*director, 30000, false)));
  ASSERT_TRUE(deleted.error.Empty()) << Narrow(deleted.error.Text());
  ASSERT_TRUE(director->Store().Empty());
  // The first primary and the new partition (a logical one in its own
  // extended partition) are left, all on the disk.
  const std::vector<MbrTest::Row> rows = MbrTest::SfdiskRows(path);
  // Fatal, because front() on an empty list is undefined.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), (MbrTest::Row{1, 2048, 4096, 0x83, false}));
  for (const MbrTest::Row& row : rows) {
    // The end is exclusive, so 32768 itself is allowed: the last sector is 32767.
    EXPECT_LE(row.start + row.size, 32768u) << row;
    EXPECT_NE(row.start, 30000u) << row;
  }
  EXPECT_EQ(SchemeTests::SfdiskVerify(path), "");
}

TEST_F(PastTheEnd, AGptEntryPastTheEndStaysAsReadAndTakesNoDataButCanBeDeleted) {
  const std::string path = Path("gpt-past.img");
  MakeGpt(path, {GptSlot{kGuidA, 2048, 4095}, GptSlot{kGuidB, 30000, 40000}});
  // The entry as the primary array holds it (slot 1).
  const std::vector<uint8_t> entry = SchemeTests::ReadBytes(path, 2 * 512 + 128, 128);
  std::unique_ptr<PS::DirectorImpl> director = Open(path);
  const uint32_t past = At(*director, 30000, false);

  // Both bounds in the table are inclusive, so 30000..40000 has 10001 sectors, the size kept here.
  // The new start 30100 is on the disk but the end 40101 is not: a move is refused where a
  // creation would be shortened.
  ExpectOutsideDisk(Change(*director, Place(past, 30100, 10001)));
  // The free space starts at 4096, right after the inclusive end 4095, and the fitted partition
  // may reach 30000 at most, where the entry past the end begins.
  RefuseOutsideFitLongAndStore(*director, past, At(*director, 4096, true), 30000);
  // The array is rewritten in start order: the entry is still there, byte for byte.
  const std::vector<uint8_t> array = SchemeTests::ReadBytes(path, 2 * 512, 128 * 128);
  bool kept = false;
  // Steps by whole entries; the bound keeps the comparison inside the buffer should the read
  // return less.
  for (size_t at = 0; at + 128 <= array.size(); at += 128)
    kept = kept || std::equal(entry.begin(), entry.end(), array.begin() + static_cast<std::ptrdiff_t>(at));
  EXPECT_TRUE(kept);

  const PS::DeleteResult deleted = Delete(*director, Request(At(*director, 30000, false)));
  ASSERT_TRUE(deleted.error.Empty()) << Narrow(deleted.error.Text());
  ASSERT_TRUE(director->Store().Empty());
  // Passes only after the deletion has been stored, as sgdisk reports an entry that is too big for
  // the disk as a problem.
  EXPECT_EQ(SchemeTests::SgdiskVerify(path), "");
}

}  // namespace
