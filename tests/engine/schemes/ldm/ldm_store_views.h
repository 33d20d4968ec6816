#pragma once
// What the engine and ldmtool read of a generated scenario's group after a
// store, in the power-cut harness's form, and a change stored over given
// devices as the driver stores it: the primary copy, then every replica.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/schemes/ldm/ldm_dg_access.h"
#include "tests/engine/schemes/ldm/ldm_scenario_load.h"
#include "tests/support/ldm/ldm_scenarios.h"
#include "tests/support/ldm/ldmtool_view.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace LdmRig {

inline std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), n);
}

inline void PutFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ldmtool's names of the layouts the engine tells apart.
inline std::string ReaderTypeOf(Fdisk::LdmVolType type) {
  switch (type) {
    case Fdisk::LdmVolType::kSimpleRestricted:
    case Fdisk::LdmVolType::kSimple: return "simple";
    case Fdisk::LdmVolType::kSpanned: return "spanned";
    case Fdisk::LdmVolType::kStripe: return "striped";
    case Fdisk::LdmVolType::kMirror: return "mirrored";
    case Fdisk::LdmVolType::kRaid5:
    case Fdisk::LdmVolType::kRaid5NT4: return "RAID5";
    default: return "?";
  }
}

// A one-disk group of two simple volumes, 2 MiB and 512 KiB.
inline LdmTest::Scenario OneDisk(uint32_t index, const std::string& name, const std::string& dir) {
  LdmTest::detail::Builder b(index, name);
  const size_t g = b.AddGroup("CorvDg" + std::to_string(index));
  const size_t d = b.AddDisk(g, LdmTest::Table::kMbr, 512);
  b.AddVolume(g, LdmTest::Layout::kSimple, {d}, 4096);
  b.AddVolume(g, LdmTest::Layout::kSimple, {d}, 1024);
  LdmTest::Scenario s = b.Take();
  LdmTest::Generate(s, dir);
  return s;
}

// Record contents by RID.
inline std::map<uint64_t, Fdisk::LdmRecordData> Records(const Fdisk::LdmDgAccess& group) {
  std::map<uint64_t, Fdisk::LdmRecordData> out;
  for (WiseObject<Fdisk::LdmRecord> r = group.GetRecords(); r; r = r->GetNext()) out[r->GetRid()] = r->Data();
  return out;
}

// What the engine reads of the group on the images: its volumes with their
// sizes and layouts, its plexes' marks of being out of step, its
// sub-disks, or that it finds none.
inline TestSupport::PartitionSet EngineView(const LdmTest::Scenario& s) {
  Load load(s, false);
  const std::vector<WiseObject<LdmDgAccess>> groups = load.GroupsOf(s.groups[0].guid);
  if (groups.empty()) return {"no group"};
  TestSupport::PartitionSet set;
  for (WiseObject<Fdisk::LdmRecord> r = groups[0]->GetRecords(); r; r = r->GetNext()) {
    if (r->GetKind() == Fdisk::LdmRecordData::kVolume)
      set.insert("volume " + r->GetName() + " " + std::to_string(groups[0]->GetVolumeSize(r)) + " " +
                 std::to_string(static_cast<int>(groups[0]->GetVolumeType(r))));
    if (r->GetKind() == Fdisk::LdmRecordData::kPlex)
      set.insert("plex " + r->GetName() + " marks " + std::to_string(r->Data().plex.flags));
    if (r->GetKind() == Fdisk::LdmRecordData::kSubDisk)
      set.insert("sub-disk " + r->GetName() + " " + std::to_string(r->Data().subDisk.diskStart) + "+" +
                 std::to_string(r->Data().subDisk.size));
  }
  return set;
}

// ldmtool's volumes in the same form (its sizes count 512-byte units), or
// its refusal.
inline TestSupport::PartitionSet ReaderView(const LdmTest::Scenario& s) {
  const uint64_t factor = s.disks[0].sectorSize / 512;
  try {
    const LdmTest::ReaderGroup g = LdmTest::LdmtoolView(s).Group(s.groups[0].guid);
    TestSupport::PartitionSet set;
    for (const LdmTest::ReaderVolume& v : g.volumes) set.insert("volume " + v.name + " " + std::to_string(v.size / factor));
    return set;
  } catch (const std::exception&) {
    return {"refused"};
  }
}

inline TestSupport::PartitionSet SizesOnly(const TestSupport::PartitionSet& engine) {
  TestSupport::PartitionSet out;
  for (const std::string& e : engine)
    if (e.compare(0, 7, "volume ") == 0) out.insert(e.substr(0, e.rfind(' ')));
  return out;
}

// A change of the loaded group, stored: the primary copy, then each replica.
using GroupChange = std::function<std::string(Load& load, LdmDgAccess& group)>;

inline std::string ChangeAndStore(const LdmTest::Scenario& s, const std::vector<WiseObject<Fdisk::SimpleDisk>>& devices,
                                  const GroupChange& change) {
  Load load(s, devices);
  const std::vector<WiseObject<LdmDgAccess>> groups = load.GroupsOf(s.groups[0].guid);
  if (groups.empty()) return "no group";
  const std::string changed = change(load, *groups[0]);
  if (!changed.empty()) return changed;
  Common::Error error = groups[0]->PackAndStoreDB();
  if (error.Failed()) return "the primary copy failed";
  for (WiseObject<LdmDisk> d = groups[0]->GetDisks(); d; d = d->GetNextDisk())
    if (d != groups[0]->GetPrimaryDisk() && groups[0]->ReplicateDB(d).Failed()) return "a replica failed";
  return "";
}

// The VMDB header sector of an image's copy: its magic and consistency flag.
inline std::string VmdbState(const std::string& image, uint32_t ss) {
  const std::string bytes = FileBytes(image);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* head = b + 6ull * ss;
  const uint64_t start = Common::GetBE64(head + 0x12B);
  const uint8_t* toc = b + (start + Common::GetBE64(head + 0x13B)) * ss;
  const uint8_t* vmdb = b + (start + Common::GetBE64(toc + 0x24 + 10)) * ss;
  return std::string(reinterpret_cast<const char*>(vmdb), 4) + " " + std::to_string(Common::GetBE16(vmdb + 0x10));
}

// Power cuts over a change and its store on a one-disk group, at every cut
// and subset: the engine reads the old or the new group; between the
// inconsistent VMDB header and the new one it shows no volume of the group;
// elsewhere ldmtool lists what the engine shows or refuses the group.
// `window`: the first cut of that window (a change that writes and flushes
// something else first moves it); `more`: readers besides the engine's.
inline void OneDiskCuts(const char* what, const LdmTest::Scenario& s, uint32_t ss, const GroupChange& change,
                        const std::string& readerSkip, uint64_t window = 1,
                        const std::vector<TestSupport::PowerCutReader>& more = {}) {
  TestSupport::PowerCutEdit edit;
  edit.name = what;
  edit.image = s.disks[0].image;
  edit.sectorSize = ss;
  edit.writeCache = true;
  edit.run = [&s, &change](const WiseObject<Fdisk::SimpleDisk>& device) { return ChangeAndStore(s, {device}, change); };
  // Between the inconsistent header and the new one the copy counts for
  // nothing; checked below.
  edit.misreadWindows = {{window, window + 1}};
  std::vector<TestSupport::PowerCutReader> readers = {{"engine", [&s](const std::string&) { return EngineView(s); }}};
  readers.insert(readers.end(), more.begin(), more.end());
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
  ASSERT_GE(report.barriers.size(), window + 2) << report.Writes();
  EXPECT_EQ(report.barriers[window - 1], window) << report.Writes();
  EXPECT_EQ(report.barriers[window], window + 1) << report.Writes();

  // Every prefix again: inside the window no volume of the group, outside
  // it ldmtool lists what the engine shows or refuses.
  const std::string old = FileBytes(edit.image);
  const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(edit.image, TestSupport::ScratchDisk(ss)));
  size_t agreed = 0;
  for (uint64_t k = 0; k <= report.writes; ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k));
    {
      TestSupport::PowerCutDisk* cut = new TestSupport::PowerCutDisk(file, k);
      const WiseObject<Fdisk::SimpleDisk> device(cut);
      (void)ChangeAndStore(s, {device}, change);
    }
    const TestSupport::PartitionSet engine = EngineView(s);
    if (k >= window && k <= window + 1) {
      for (const std::string& e : engine) EXPECT_NE(e.compare(0, 7, "volume "), 0) << e;
      // The area write leaves the header that shares its sector as it was.
      EXPECT_EQ(VmdbState(edit.image, ss), "VMDB 0");
    } else if (readerSkip.empty()) {
      const TestSupport::PartitionSet shown = ReaderView(s);
      if (shown != TestSupport::PartitionSet{"refused"}) {
        EXPECT_TRUE(shown == SizesOnly(engine));
        ++agreed;
      }
    }
    PutFile(edit.image, old);
  }
  // At least the old and the final state are ldmtool's too.
  if (readerSkip.empty()) {
    EXPECT_GE(agreed, 2u);
  }
}

// The same over a two-disk group, cut once in the primary copy (the replica
// not yet written) and once in the replica (the primary copy written).
inline void PairCuts(const LdmTest::Scenario& s, const GroupChange& change) {
  size_t primary = 0;
  {
    Load load(s, false);
    const WiseObject<LdmDgAccess> group = load.GroupsOf(s.groups[0].guid).at(0);
    primary = group->GetPrimaryDisk() == load.DiskOf(0) ? 0 : 1;
  }
  const size_t replica = 1 - primary;
  const std::string oldPrimary = FileBytes(s.disks[primary].image);
  const std::string oldReplica = FileBytes(s.disks[replica].image);
  const std::vector<TestSupport::PowerCutReader> readers = {
      {"engine", [&s](const std::string&) { return EngineView(s); }}};
  struct Case {
    const char* what;
    size_t cutDisk;
  } cases[] = {{"the primary copy cut, the replica not yet written", primary},
               {"the primary copy written, the replica cut", replica}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(s.disks[primary].image, oldPrimary);
    PutFile(s.disks[replica].image, oldReplica);
    const size_t other = 1 - c.cutDisk;
    TestSupport::PowerCutEdit edit;
    edit.name = c.what;
    edit.image = s.disks[c.cutDisk].image;
    edit.writeCache = true;
    const bool primaryCut = c.cutDisk == primary;
    edit.run = [&, other, primaryCut](const WiseObject<Fdisk::SimpleDisk>& device) {
      PutFile(s.disks[other].image, other == primary ? oldPrimary : oldReplica);
      const WiseObject<Fdisk::SimpleDisk> otherDevice(
          new TestSupport::FileSimpleDisk(s.disks[other].image, TestSupport::ScratchDisk(512)));
      std::vector<WiseObject<Fdisk::SimpleDisk>> devices(2);
      devices[c.cutDisk] = device;
      devices[other] = otherDevice;
      const std::string result = ChangeAndStore(s, devices, change);
      // The replica's turn had not come when the primary copy was cut.
      if (primaryCut) PutFile(s.disks[other].image, oldReplica);
      return result;
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
    for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
    EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
    // Every prefix again for ldmtool: what the engine shows, or a refusal
    // of disks whose commit ids differ.
    const WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(edit.image, TestSupport::ScratchDisk(512)));
    size_t agreed = 0;
    for (uint64_t k = 0; k <= report.writes; ++k) {
      SCOPED_TRACE("cut after " + std::to_string(k));
      {
        TestSupport::PowerCutDisk* cut = new TestSupport::PowerCutDisk(file, k);
        (void)edit.run(WiseObject<Fdisk::SimpleDisk>(cut));
      }
      // ldmtool takes no notice of a copy marked inconsistent and reads its
      // half-written blocks; the engine's side of those cuts is checked by
      // the harness above.
      if (VmdbState(s.disks[0].image, 512) == "VMDB 0" || VmdbState(s.disks[1].image, 512) == "VMDB 0") {
        PutFile(edit.image, c.cutDisk == primary ? oldPrimary : oldReplica);
        continue;
      }
      const TestSupport::PartitionSet shown = ReaderView(s);
      if (shown != TestSupport::PartitionSet{"refused"}) {
        const TestSupport::PartitionSet engine = SizesOnly(EngineView(s));
        EXPECT_TRUE(shown == engine) << ::testing::PrintToString(shown) << " / " << ::testing::PrintToString(engine);
        ++agreed;
      }
      PutFile(edit.image, c.cutDisk == primary ? oldPrimary : oldReplica);
    }
    EXPECT_GE(agreed, 1u);
    PutFile(s.disks[primary].image, oldPrimary);
    PutFile(s.disks[replica].image, oldReplica);
  }
}

}  // namespace LdmRig
