// The FAT volume: boot sectors that are no FAT volume are refused without a
// byte written; files made and removed the way the directory code will
// (allocation, chain links, data, an entry) leave a volume that fsck.fat
// finds sound, with equal FATs and the right FSInfo count, and that mtools
// reads back; power cuts over that edit leave at most what a cut may.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/fat/fat_names.h"
#include "fsdrivers/fat/fat_table.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using FatTest::CodeOf;

using FatTest::Layout;
using TestSupport::FileSimpleDisk;

// The root directory's sectors, as the driver lays them out.
std::vector<uint64_t> RootSectors(FATDriver& d) {
  std::vector<uint64_t> out;
  // FAT12 and FAT16 keep the root in a fixed area that ends where the data area begins. With data
  // at sector 100 and 32 root sectors that is 68 to 99. On FAT32 the root is a cluster chain like
  // any file's.
  if (d.GetKind() != FATDriver::Kind::Fat32) {
    for (uint32_t i = 0; i < d.RootSectors(); ++i) out.push_back(d.FirstDataSector() - d.RootSectors() + i);
    return out;
  }
  // r.end is one past the run's last cluster, so its first sector is where the run's sectors stop.
  for (const auto& r : d.ChainRuns(d.RootCluster()))
    for (uint64_t s = d.ClusterSector(r.first); s < d.ClusterSector(r.end); ++s) out.push_back(s);
  return out;
}

// Puts `bytes` entries at the first free slots of the root in one block.
void PutEntries(FATDriver& d, const std::vector<uint8_t>& bytes) {
  const uint32_t s = d.SectorSize();
  for (uint64_t sector : RootSectors(d)) {
    FileSystemDriver::BlockRef b = d.GetBlock(sector, 1, false);
    // The entries go into a single sector and never across two. Three entries are 96 bytes, so in
    // a 512-byte sector the last place to try is 416.
    for (uint32_t at = 0; at + bytes.size() <= s; at += 32) {
      bool free = true;
      // A slot is free when its first byte is 0, not used so far, or 0xE5, deleted. Every slot the
      // new entries would cover has to be free, not just the first.
      for (uint32_t k = 0; k < bytes.size(); k += 32) free = free && (b.Data()[at + k] == 0 || b.Data()[at + k] == 0xE5);
      if (!free) continue;
      // Marked before the copy: if MarkChanged throws, the block still holds its old bytes.
      d.MarkChanged(b, FATDriver::kClassDirectory);
      std::memcpy(b.Data() + at, bytes.data(), bytes.size());
      return;
    }
  }
  // This ends only the helper. The calling test goes on with the failure noted and no entry
  // written.
  FAIL() << "root full";
}

// A file as the directory code makes one: a chain, its data, then its entry.
std::vector<uint32_t> CreateFile(FATDriver& d, const std::u16string& longName, const char* name11,
                                 const std::vector<uint8_t>& bytes) {
  const uint32_t c = d.ClusterBytes();
  std::vector<uint32_t> chain;
  // An empty file does not enter the loop, so it gets no cluster and its chain stays empty.
  for (uint64_t done = 0; done < bytes.size(); done += c) {
    const uint32_t k = d.AllocateCluster();
    // Links the new cluster to the one before it. The last cluster is not touched here and keeps
    // the entry AllocateCluster gave it, which has to be an end mark for the chain to stop.
    if (!chain.empty()) d.Handler().SetEntry(chain.back(), k);
    chain.push_back(k);
    // A whole cluster is written each time, so the part behind the file's end goes to the disk as
    // zeros.
    std::vector<uint8_t> data(c, 0);
    std::memcpy(data.data(), bytes.data() + done, static_cast<size_t>(std::min<uint64_t>(c, bytes.size() - done)));
    d.WriteBlocks(data.data(), d.ClusterSector(k), d.SectorsPerCluster(), FATDriver::kClassData);
  }
  std::vector<uint8_t> entries = FatEntry::BuildLongNameEntries(longName, reinterpret_cast<const uint8_t*>(name11));
  // The long-name pieces come first and the short entry last, so the final 32 bytes are the ones
  // to fill in. name11 is the name as stored: eleven characters, padded with spaces and without a
  // dot.
  uint8_t* e = entries.data() + entries.size() - 32;
  e[11] = FatEntry::kArchive;
  // FAT packs a date as year << 9, month << 5 and day. Months and days count from 1, so a field
  // left at zero would be no valid date; the same value goes into the dates of writing, creation
  // and last access.
  Common::PutLE16(e + 24, (40 << 9) | (1 << 5) | 1);
  Common::PutLE16(e + 16, (40 << 9) | (1 << 5) | 1);
  Common::PutLE16(e + 18, (40 << 9) | (1 << 5) | 1);
  // A file without clusters has 0 as its first cluster, which DeleteFile reads as nothing to free.
  FatEntry::SetFirstCluster(e, chain.empty() ? 0 : chain.front(), d.GetKind() == FATDriver::Kind::Fat32);
  Common::PutLE32(e + 28, static_cast<uint32_t>(bytes.size()));
  PutEntries(d, entries);
  return chain;
}

// Marks the short entry `name11` and its long-name pieces deleted, then
// frees its chain.
void DeleteFile(FATDriver& d, const char* name11) {
  const uint32_t s = d.SectorSize();
  for (uint64_t sector : RootSectors(d)) {
    FileSystemDriver::BlockRef b = d.GetBlock(sector, 1, false);
    for (uint32_t at = 0; at < s; at += 32) {
      uint8_t* e = b.Data() + at;
      // The eleven stored characters must match exactly. A deleted entry has 0xE5 as its first
      // byte and is no longer found.
      if (std::memcmp(e, name11, 11) != 0) continue;
      d.MarkChanged(b, FATDriver::kClassDirectory);
      const uint32_t first = FatEntry::FirstCluster(e, d.GetKind() == FATDriver::Kind::Fat32);
      e[0] = 0xE5;
      // Long-name pieces stand directly before their short entry, so this steps back while the
      // attribute says so, at most to the start of the sector. "Gone Soon.bin" has 13 characters
      // and therefore one piece.
      for (uint32_t back = at; back >= 32 && b.Data()[back - 32 + 11] == FatEntry::kLongName; back -= 32)
        b.Data()[back - 32] = 0xE5;
      // The chain goes after the entry has been marked deleted. First cluster 0 belongs to an
      // empty file, which has no chain.
      if (first != 0) d.FreeChain(first);
      return;
    }
  }
  FAIL() << "no entry " << name11;
}

// A file that cannot be read gives a text of its own rather than an empty string, because an empty
// file rightly reads as "".
std::string Mtype(const std::string& image, const std::string& name) {
  const TestSupport::RunResult r = FatTest::Mtools("mtype", image, {"::" + name});
  return r.status == 0 ? r.out : "(unreadable)";
}

// mkfs goes to mkfs.fat and sector to the disk object, so the two must agree: a row with "-S 4096"
// needs sector 4096.
struct Config {
  const char* name;
  std::vector<std::string> mkfs;
  uint32_t sector;
  uint64_t kib;
};

// Tests below take entries 0 and 3 by index. Entry 3 has to stay a FAT32 volume with 512-byte
// sectors and two FATs: the mirroring, failed-write and FSInfo tests depend on it.
const Config kConfigs[] = {
    {"fat12-512-f2", {"-F", "12", "-s", "2"}, 512, 4000},
    {"fat16-4096-f2", {"-F", "16", "-S", "4096", "-s", "1"}, 4096, 40000},
    {"fat16-512-s8-f1", {"-F", "16", "-s", "8", "-f", "1"}, 512, 100000},
    {"fat32-512-f2", {"-F", "32", "-s", "1"}, 512, 40000},
    {"fat32-4096-s2-f1", {"-F", "32", "-S", "4096", "-s", "2", "-f", "1"}, 4096, 600000},
};

// Leaves two files in the root: OLD.BIN, 9000 bytes of seed 11, which no test changes, and "Gone
// Soon.bin", 20000 bytes of seed 12, stored under the short name GONESO~1BIN. The tests build the
// expected bytes again from these lengths and seeds, so a change here has to be made there too.
std::string Prepare(const TestSupport::TempDir& dir, const Config& c, const std::string& file) {
  const std::string image = dir / file;
  FatTest::MakeFat(image, c.mkfs, c.kib);
  const std::string local = dir / "old.bin";
  FatTest::WriteFile(local, FatTest::Pattern(9000, 11));
  EXPECT_EQ(FatTest::Mtools("mcopy", image, {local, "::OLD.BIN"}).status, 0);
  FatTest::WriteFile(local, FatTest::Pattern(20000, 12));
  EXPECT_EQ(FatTest::Mtools("mcopy", image, {local, "::Gone Soon.bin"}).status, 0);
  return image;
}

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(FatVolume, MadeAndRemovedFilesPassFsckAndReadInMtools) {
  for (const Config& c : kConfigs) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("fat-alloc");
    const std::string image = Prepare(dir, c, "v.img");
    Layout l = FatTest::ReadLayout(image, c.sector);
    // Five clusters and 123 bytes, so the chain has six clusters and the last is only partly
    // filled.
    const std::vector<uint8_t> fresh = FatTest::Pattern(5 * l.spc * c.sector + 123, 21);
    {
      FileSimpleDisk disk(image, TestSupport::ScratchDisk(c.sector));
      FatTest::DriverPtr d = FatTest::OpenDriver(disk, image, c.sector);
      const uint32_t freeBefore = d->FreeClusterCount(true);
      DeleteFile(*d, "GONESO~1BIN");
      const std::vector<uint32_t> chain = CreateFile(*d, u"New file.bin", "NEWFIL~1BIN", fresh);
      // The entry without a chain: it must take nothing from the free count.
      CreateFile(*d, u"empty one", "EMPTYO~1   ", {});
      // The new chain is taken off and the deleted file's clusters, rounded up, are added. With
      // the FAT12 row's clusters of 1024 bytes that is 6 off and 20 back, 14 more than before. The
      // freed ones count at once, although the sync has yet to come.
      EXPECT_EQ(d->FreeClusterCount(false),
                freeBefore - chain.size() + (20000 + d->ClusterBytes() - 1) / d->ClusterBytes());
      // Everything after this block reads the image file, so the changes have to be out by then.
      d->Sync();
    }
    const FatTest::FsckView v = FatTest::Fsck(image);
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(FatTest::FsckComplaints(v), "") << v.out;
    l.bits = v.bits;
    // Starts at copy 1, so a volume with a single FAT has nothing to compare.
    for (uint32_t copy = 1; copy < l.fats; ++copy)
      EXPECT_TRUE(FatTest::FatCopy(image, l, copy) == FatTest::FatCopy(image, l, 0)) << "copy " << copy;
    if (l.rootCluster != 0) {
      // A root cluster is given only on FAT32, the width that has an FSInfo sector. mkfs.fat puts
      // it in sector 1, with the free count at byte 488.
      const std::vector<uint8_t> info = FatTest::ReadBytes(image, c.sector, 512);
      EXPECT_EQ(Common::GetLE32(&info[488]), v.clusters - v.used);
    }
    EXPECT_EQ(Mtype(image, "New file.bin"), AsString(fresh));
    EXPECT_EQ(Mtype(image, "empty one"), "");
    EXPECT_EQ(Mtype(image, "OLD.BIN"), AsString(FatTest::Pattern(9000, 11)));
    EXPECT_NE(FatTest::Mtools("mtype", image, {"::Gone Soon.bin"}).status, 0);
  }
}

// Clusters freed before a sync come back only after it, so an entry that
// still names them on the disk never shares them with a new file.
TEST(FatVolume, FreedClustersWaitForTheSync) {
  const Config& c = kConfigs[0];
  TestSupport::TempDir dir("fat-pending");
  const std::string image = Prepare(dir, c, "v.img");
  FileSimpleDisk disk(image, TestSupport::ScratchDisk(c.sector));
  FatTest::DriverPtr d = FatTest::OpenDriver(disk, image, c.sector);
  // Fill the volume but for a few clusters, then free a file and allocate.
  const uint32_t spare = 3;
  while (d->FreeClusterCount(false) > spare) d->AllocateCluster();
  // The root is read from the image, where the entry still stands. The chain has to be collected
  // before DeleteFile, since its links are gone afterwards.
  const Layout l = FatTest::ReadLayout(image, c.sector);
  std::vector<uint32_t> freed;
  for (const auto& e : FatTest::RootEntries(image, l, 12))
    if (std::memcmp(e.data(), "GONESO~1BIN", 11) == 0)
      for (const auto& r : d->ChainRuns(FatEntry::FirstCluster(e.data(), false)))
        for (uint32_t k = r.first; k < r.end; ++k) freed.push_back(k);
  // Without this, a deleted file that was not found would leave an empty list, and the checks
  // against it in the loop would pass for nothing.
  ASSERT_FALSE(freed.empty());
  DeleteFile(*d, "GONESO~1BIN");
  // Exactly as many allocations as there were clusters left. The next one has nothing but the
  // freed clusters to draw on.
  for (uint32_t i = 0; i < spare; ++i) {
    const uint32_t k = d->AllocateCluster();
    EXPECT_EQ(std::find(freed.begin(), freed.end(), k), freed.end()) << k;
  }
  // With no free cluster left, the sync lands the free and the next one is reused.
  const uint32_t reused = d->AllocateCluster();
  EXPECT_NE(std::find(freed.begin(), freed.end(), reused), freed.end());
}

TEST(FatVolume, OnlyTheActiveFatIsWrittenWithoutMirroring) {
  // The flags are the boot sector's byte 40 on FAT32. Bit 7 turns mirroring off and the low bits
  // number the active FAT: 0x80 means copy 0, 0x81 copy 1.
  for (uint8_t flags : {0x80, 0x81}) {
    SCOPED_TRACE(static_cast<int>(flags));
    TestSupport::TempDir dir("fat-mirror");
    const Config& c = kConfigs[3];
    const std::string image = Prepare(dir, c, "v.img");
    FatTest::PatchBytes(image, 40, {flags, 0});
    Layout l = FatTest::ReadLayout(image, c.sector);
    l.bits = 32;
    const std::vector<uint8_t> before0 = FatTest::FatCopy(image, l, 0);
    const std::vector<uint8_t> before1 = FatTest::FatCopy(image, l, 1);
    {
      FileSimpleDisk disk(image, TestSupport::ScratchDisk(c.sector));
      FatTest::DriverPtr d = FatTest::OpenDriver(disk, image, c.sector);
      EXPECT_FALSE(d->Mirroring());
      const uint32_t k = d->AllocateCluster();
      // Writes an end mark to the allocated cluster, so the active table is sure to differ from
      // the copy taken before.
      d->Handler().SetEntry(k, 0x0FFFFFFF);
      d->Sync();
    }
    const bool activeOne = flags & 1;
    // Each line checks both ways: copy 0 must be unchanged when copy 1 is active, and must have
    // changed when it is the active one itself.
    EXPECT_EQ(FatTest::FatCopy(image, l, 0) == before0, activeOne);
    EXPECT_EQ(FatTest::FatCopy(image, l, 1) == before1, !activeOne);
  }
}

TEST(FatVolume, BootSectorsThatAreNoFatVolumeAreRefused) {
  // One spoiled boot sector: bytes are written at offset into a copy of the FAT32 or the FAT16
  // volume.
  struct Patch {
    const char* name;
    bool fat32;
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  // Each row changes one field of a volume that otherwise mounts, so a refusal can be put down to
  // that field. Seventeen root entries, for example, are 544 bytes, which is no whole number of
  // 512-byte sectors.
  const Patch patches[] = {
      {"jump 0xEA", false, 0, {0xEA}},
      {"jump 0xE8", true, 0, {0xE8}},
      {"jump 0x90", false, 0, {0x90}},
      {"no signature", false, 510, {0x55, 0xAB}},
      {"signature byte swapped", true, 510, {0xAA, 0x55}},
      {"signature one off", false, 510, {0x54, 0xAA}},
      {"3 sectors per cluster", false, 13, {3}},
      {"0 sectors per cluster", true, 13, {0}},
      {"no reserved sectors", false, 14, {0, 0}},
      {"no FATs", false, 16, {0}},
      {"a negative FAT count", true, 16, {0x80}},
      {"no root entries", false, 17, {0, 0}},
      {"a root count not a whole sector", false, 17, {17, 0}},
      {"data area past the total", false, 19, {10, 0}},
      {"FAT32 version 1", true, 42, {1, 0}},
      {"root cluster 0", true, 44, {0, 0, 0, 0}},
      {"root cluster past the end", true, 44, {0xF0, 0xFF, 0xFF, 0x0F}},
      {"active FAT 2 of 2", true, 40, {2, 0}},
      {"FAT32 without a FAT size", true, 36, {0, 0, 0, 0}},
  };
  TestSupport::TempDir dir("fat-boot");
  const std::string fat16 = dir / "f16.img";
  const std::string fat32 = dir / "f32.img";
  FatTest::MakeFat(fat16, {"-F", "16", "-s", "1"}, 8000);
  FatTest::MakeFat(fat32, {"-F", "32", "-s", "1"}, 40000);
  // Both source volumes have to mount unchanged first, or the refusals below would prove nothing.
  for (const std::string& good : {fat16, fat32}) {
    FileSimpleDisk disk(good, 512, false);
    EXPECT_EQ(CodeOf([&] { FatTest::OpenDriver(disk, good, 512); }), 0u) << good;
  }
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    const std::string image = dir / "bad.img";
    const std::string& source = p.fat32 ? fat32 : fat16;
    // A fresh copy for each row, so patches do not add up. Sparse copying keeps the mostly empty
    // images small on disk.
    ASSERT_EQ(TestSupport::RunProgram({"cp", "--sparse=always", source, image}).status, 0);
    FatTest::PatchBytes(image, p.offset, p.bytes);
    const std::vector<uint8_t> before = FatTest::ReadBytes(image, 0, 1 << 20);
    FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
    EXPECT_EQ(CodeOf([&] { FatTest::OpenDriver(disk, image, 512); }), Common::kErrFileCorrupted);
    // The probe's way, the first sector given: the same answer.
    const std::vector<uint8_t> first = FatTest::ReadBytes(image, 0, 512);
    // Create answers null where the constructor throws, so a probe can go on to the next file
    // system.
    EXPECT_EQ(FATDriver::Create(&disk, 0, FatTest::FileBytes(image) / 512, 0x7A79E002, first.data(), nullptr, 0),
              nullptr);
    EXPECT_TRUE(FatTest::ReadBytes(image, 0, 1 << 20) == before);
  }
  // The factory declines what the constructor refuses and takes the rest,
  // from the probe's copy of the first sector as from the device.
  {
    // bad.img still holds the last row's patch, the FAT32 volume without a FAT size.
    const std::string image = dir / "bad.img";
    FileSimpleDisk good(fat32, 512, false);
    const std::vector<uint8_t> first = FatTest::ReadBytes(fat32, 0, 512);
    for (const uint8_t* given : {static_cast<const uint8_t*>(nullptr), first.data()}) {
      FileSystemMountHandler* h = FATDriver::Create(&good, 0, FatTest::FileBytes(fat32) / 512, 0x7A79E000, given, nullptr, 0);
      ASSERT_NE(h, nullptr);
      EXPECT_STREQ(dynamic_cast<FATDriver&>(*h).GetFileSystemName(), "FAT32");
      h->AddRef();
      h->Release();
    }
    FileSimpleDisk bad(image, 512, false);
    EXPECT_EQ(FATDriver::Create(&bad, 0, FatTest::FileBytes(image) / 512, 0x7A79E001, nullptr, nullptr, 0), nullptr);
  }
  // A device with sectors below 512 bytes.
  FileSimpleDisk small(fat16, 256, false);
  EXPECT_EQ(CodeOf([&] { FatTest::OpenDriver(small, fat16, 256); }), Common::kErrFileCorrupted);
}

TEST(FatVolume, LabelAndSpace) {
  TestSupport::TempDir dir("fat-label");
  for (const char* bits : {"12", "32"}) {
    SCOPED_TRACE(bits);
    const std::string image = dir / (std::string("l") + bits + ".img");
    FatTest::MakeFat(image, {"-F", bits, "-s", "1", "-n", "BOOTLBL"}, bits[0] == '1' ? 2000 : 40000);
    // Opens the volume anew on each call, so the second answer comes from the changed image and
    // not from what an earlier driver remembered.
    auto label = [&] {
      FileSimpleDisk disk(image, 512, false);
      FatTest::DriverPtr d = FatTest::OpenDriver(disk, image, 512);
      // Room for the eleven characters of a FAT label and the terminator.
      char16_t buffer[12];
      d->GetVolumeLabel(buffer, 12);
      // A buffer that is too small gets a shortened label, still terminated: four units hold "BOO"
      // of "BOOTLBL".
      char16_t shortBuffer[4];
      d->GetVolumeLabel(shortBuffer, 4);
      EXPECT_EQ(std::u16string(shortBuffer), std::u16string(buffer).substr(0, 3));
      return Common::ToUtf8(buffer);
    };
    EXPECT_EQ(label(), "BOOTLBL");
    // The root's label entry wins over the boot sector's.
    ASSERT_EQ(FatTest::Mtools("mlabel", image, {"::ROOT LBL"}).status, 0);
    // The boot sector keeps its label at byte 43 on FAT12 and FAT16 and at 71 on FAT32. Setting it
    // to something other than the root's label shows which of the two the driver reports.
    FatTest::PatchBytes(image, bits[0] == '1' ? 43 : 71, {'B', 'O', 'O', 'T', ' ', ' ', ' ', ' ', ' ', ' ', ' '});
    EXPECT_EQ(label(), "ROOT LBL");
    FileSimpleDisk disk(image, 512, false);
    FatTest::DriverPtr d = FatTest::OpenDriver(disk, image, 512);
    uint64_t total = 0, free = 0, available = 0;
    d->GetSpaceInfo(total, free, available);
    const FatTest::FsckView v = FatTest::Fsck(image);
    // Free space is checked against fsck.fat's count, in bytes of whole clusters.
    EXPECT_EQ(free, (v.clusters - v.used) * d->ClusterBytes());
    EXPECT_EQ(free, available);
    // The total takes in everything before the data area as well: reserved sectors, FATs and a
    // fixed root.
    EXPECT_EQ(total, (static_cast<uint64_t>(d->ClusterCount()) * d->SectorsPerCluster() + d->FirstDataSector()) * 512);
    EXPECT_STREQ(d->GetFileSystemName(), bits[0] == '1' ? "FAT16" : "FAT32");
  }
}

// A sync whose write fails says so and keeps the change for the next one;
// a device that refuses writes fails the first change as read-only.
TEST(FatVolume, FailedWritesAreReportedAndKept) {
  const Config& c = kConfigs[3];
  TestSupport::TempDir dir("fat-fail");
  const std::string image = Prepare(dir, c, "v.img");
  const std::vector<uint8_t> fresh = FatTest::Pattern(3000, 41);
  {
    FileSimpleDisk disk(image, TestSupport::ScratchDisk(c.sector));
    FatTest::DriverPtr d = FatTest::OpenDriver(disk, image, c.sector);
    CreateFile(*d, u"New file.bin", "NEWFIL~1BIN", fresh);
    // The FAT copy's first sector: the mirror write fails.
    disk.FailSector(d->ReservedSectors() + d->SectorsPerFat(), 1);
    // The error has to come out of Sync itself. The edit before it succeeded, since it only
    // changed what the driver holds for the next sync.
    EXPECT_EQ(CodeOf([&] { d->Sync(); }), Common::kErrFileWrite);
    // The failed sync must not have got so far that the new file can already be read whole.
    EXPECT_NE(Mtype(image, "New file.bin"), AsString(fresh));
    // Nothing is changed in between, so this sync can only write what the failed one kept. If the
    // driver had dropped it, the file would be missing below.
    d->Sync();
  }
  const FatTest::FsckView v = FatTest::Fsck(image);
  EXPECT_EQ(FatTest::FsckComplaints(v), "") << v.out;
  EXPECT_EQ(Mtype(image, "New file.bin"), AsString(fresh));

  const std::vector<uint8_t> before = FatTest::ReadBytes(image, 0, 1 << 20);
  FileSimpleDisk readOnly(image, c.sector, false);
  FatTest::DriverPtr d = FatTest::OpenDriver(readOnly, image, c.sector);
  // The refusal comes with the first change and does not wait for a sync, so no caller builds on
  // changes that can never be written.
  EXPECT_EQ(CodeOf([&] { d->AllocateCluster(); }), Common::kErrReadOnly);
  // Closed before the comparison, so a write on closing would be noticed.
  d.reset();
  EXPECT_TRUE(FatTest::ReadBytes(image, 0, 1 << 20) == before);
}

// The free count comes from FSInfo when it can be trusted, else from the
// table; a damaged FSInfo sector fails only a strict count.
TEST(FatVolume, FreeCountFromFsInfoOrTheTable) {
  // One state of the FSInfo sector. strictFails is the answer to a strict count; fromTable says
  // whether the other count has to be taken from the table instead of the stored number.
  struct Case {
    const char* name;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    bool strictFails;
    bool fromTable;
  };
  // A stored count of 5 is wrong but possible, so it is taken at its word and even the strict
  // count accepts it. A count larger than the number of clusters is seen to be wrong and the table
  // is counted. Only damaged signatures make the strict count fail.
  const Case cases[] = {
      {"as written", 0, {}, false, false},
      {"a count past the clusters", 488, {0xFF, 0xFF, 0xFF, 0xFF}, false, true},
      {"a count off by some", 488, {0x05, 0, 0, 0}, false, false},
      {"a damaged lead signature", 0, {0x52, 0x52, 0x61, 0x42}, true, true},
      {"a damaged second signature", 484, {0, 0, 0, 0}, true, true},
  };
  const Config& c = kConfigs[3];
  TestSupport::TempDir dir("fat-fsinfo");
  const std::string source = Prepare(dir, c, "v.img");
  const FatTest::FsckView v = FatTest::Fsck(source);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string image = dir / "c.img";
    ASSERT_EQ(TestSupport::RunProgram({"cp", "--sparse=always", source, image}).status, 0);
    // The FSInfo sector is sector 1, so its bytes begin at 512 in the image.
    if (!k.bytes.empty()) FatTest::PatchBytes(image, 512 + k.offset, k.bytes);
    const std::vector<uint8_t> before = FatTest::ReadBytes(image, 0, 1 << 20);
    // Read after the patch, so it is the number the driver will find.
    const uint32_t stored = Common::GetLE32(&before[512 + 488]);
    {
      FileSimpleDisk disk(image, c.sector, false);
      FatTest::DriverPtr d = FatTest::OpenDriver(disk, image, c.sector);
      EXPECT_EQ(CodeOf([&] { d->FreeClusterCount(true); }), k.strictFails ? Common::kErrFileCorrupted : 0u);
      const uint32_t count = d->FreeClusterCount(false);
      EXPECT_EQ(count, k.fromTable ? v.clusters - v.used : stored);
    }
    // Looking wrote nothing, the FSInfo sector included.
    EXPECT_TRUE(FatTest::ReadBytes(image, 0, 1 << 20) == before);
  }
}

// Cluster counts at the limits: a FAT too small for the data area mounts
// with what it describes unless that changes the entry width, and FAT16
// ends at 65,525 clusters.
TEST(FatVolume, ClusterCountLimits) {
  // One boot sector and what must come of it: the clusters it states, and the clusters the driver
  // mounts with.
  struct Case {
    const char* name;
    uint32_t mkfsBits;
    uint64_t kib;
    uint64_t clusters;  // the data area the boot sector states
    uint64_t mounted;   // 0: refused
  };
  // In the first row 17 FAT sectors hold 4352 entries of 16 bits. Two are reserved, so 4350 of the
  // 5000 clusters can be used. In the second, 4090 clusters call for 16-bit entries, of which a
  // FAT made for 12 bits holds so few that the count would fall back into the FAT12 range; that
  // volume is refused.
  const Case cases[] = {
      {"FAT16 FAT shorter than the area", 16, 2100, 5000, 2 * 512 * 17 / 4 - 2},
      {"FAT12 FAT that would need 16-bit entries", 12, 2040, 4090, 0},
      {"65,525 clusters", 16, 33000, 65525, 65525},
      {"65,526 clusters", 16, 33000, 65526, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestSupport::TempDir dir("fat-limits");
    const std::string image = dir / "v.img";
    FatTest::MakeFat(image, {"-F", std::to_string(k.mkfsBits), "-s", "1"}, k.kib);
    const Layout l = FatTest::ReadLayout(image, 512);
    const uint64_t total = l.data + k.clusters;
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(total * 512)), 0);
    // A total below 65,536 stands in the 16-bit field at 19, a larger one in the 32-bit field at
    // 32. The field not in use is set to zero, or the value mkfs.fat left there could be read
    // instead.
    if (total < 0x10000) {
      FatTest::PatchBytes(image, 19, {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)});
      FatTest::PatchBytes(image, 32, {0, 0, 0, 0});
    } else {
      FatTest::PatchBytes(image, 19, {0, 0});
      FatTest::PatchBytes(image, 32, {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                                      static_cast<uint8_t>(total >> 16), 0});
    }
    FileSimpleDisk disk(image, 512, false);
    // Stays 0 if opening throws, since the assignment is then never reached.
    uint32_t mounted = 0;
    const uint32_t code = CodeOf([&] { mounted = FatTest::OpenDriver(disk, image, 512)->ClusterCount(); });
    if (k.mounted == 0) {
      EXPECT_EQ(code, Common::kErrFileCorrupted);
    } else {
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(mounted, k.mounted);
    }
  }
}

TEST(FatVolume, PowerCutsLeaveAtMostLostClustersAndAWrongCount) {
  for (const Config& c : {kConfigs[0], kConfigs[3]}) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("fat-cuts");
    const std::string image = Prepare(dir, c, "v.img");
    const uint32_t cluster = FatTest::ReadLayout(image, c.sector).spc * c.sector;
    // Three clusters and 7 bytes, so the new chain has four clusters and links for a cut to fall
    // between.
    const std::vector<uint8_t> fresh = FatTest::Pattern(3 * cluster + 7, 31);
    TestSupport::PowerCutEdit edit;
    edit.name = std::string("create and delete on ") + c.name;
    edit.image = image;
    edit.sectorSize = c.sector;
    edit.writeCache = true;
    // The edit runs on the device it is handed and not on the image file, so that its writes can
    // be cut. An empty string means success; a driver error comes back as text instead of being
    // thrown through the harness.
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      try {
        FatTest::DriverPtr d(new FATDriver(device.get(), 0, FatTest::FileBytes(image) / c.sector, FatTest::NextCacheKey()));
        // Delete and create go out in one flush, so a cut can fall while the old file is half gone
        // and the new one half made.
        DeleteFile(*d, "GONESO~1BIN");
        CreateFile(*d, u"New file.bin", "NEWFIL~1BIN", fresh);
        d->FlushAll();
        return "";
      } catch (const Common::Error& e) {
        return "error " + std::to_string(e.Code());
      }
    };
    const std::string freshText = AsString(fresh);
    const std::string oldText = AsString(FatTest::Pattern(9000, 11));
    const std::string goneText = AsString(FatTest::Pattern(20000, 12));
    // Turns an image into a set of plain facts. The deleted and the new file add one only when
    // they can be opened, because after a cut either may rightly be there or not; one that is
    // there with wrong bytes is named as damaged.
    auto read = [&](const std::string& img) {
      TestSupport::PartitionSet seen;
      const std::string fsck = FatTest::FsckAfterCut(img);
      seen.insert(fsck.empty() ? "fsck sound" : "fsck: " + fsck);
      // The untouched file always reads whole; the others are old or new.
      seen.insert(Mtype(img, "OLD.BIN") == oldText ? "old file whole" : "old file damaged");
      const TestSupport::RunResult gone = FatTest::Mtools("mtype", img, {"::Gone Soon.bin"});
      if (gone.status == 0) seen.insert(gone.out == goneText ? "deleted file present" : "deleted file damaged");
      const TestSupport::RunResult made = FatTest::Mtools("mtype", img, {"::New file.bin"});
      if (made.status == 0) seen.insert(made.out == freshText ? "new file present" : "new file damaged");
      return seen;
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"fsck.fat and mtools", read}}, true);
    // Each problem becomes a failure of its own, so one run shows them all.
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    // Guards against an edit that hardly writes: with so few writes there would be next to nothing
    // to cut, and the test would pass without having tried anything.
    EXPECT_GT(report.writes, 3u);
  }
}

}  // namespace
