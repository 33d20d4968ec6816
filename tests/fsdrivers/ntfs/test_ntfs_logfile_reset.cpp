// The log reset before the first change of a mount: restart pages built
// here from the format, read back here from the format, and ntfsfix's
// verdict on the volume afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/mutex.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_logfile_reset.h"
#include "fsdrivers/ntfs/volume.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

using Common::GetLE16;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;
using NtfsTest::Noise;
using NtfsTest::NtfsfixVerdict;
using NtfsTest::Sha256;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;

// Page size used for both size fields of the header. It spans eight 512-byte sectors, which fixes
// the number of entries in the update sequence array.
constexpr uint32_t kPage = 4096;
// The restart area starts right behind the update sequence array: 0x1E plus nine 16-bit entries
// (the number itself and one per sector) ends at 0x30. A larger page would need a longer array and
// would run into the area.
constexpr uint32_t kArea = 0x30;

// One client record of the restart area, reduced to what the reset looks at: the name that selects
// it and the two LSNs that get zeroed.
struct Client {
  std::u16string name;
  uint64_t oldest;
  uint64_t restart;
};

// The defaults give a clean version 1.1 page. The current LSN 0x3000 lies above the client LSNs
// used in most tests, so a lowered value such as 0x1800 can be told from an untouched one.
struct PageShape {
  uint16_t major = 1, minor = 1;
  uint64_t current = 0x3000;
  bool clean = true;
  // Where the client array lies from the restart area.
  uint16_t arrayOffset = 0x30;
  // Index of the first client in use; the others follow in order.
  uint16_t first = 0;
};

// A restart page as the format lays it out, update sequence not applied.
std::vector<uint8_t> BuildPage(const PageShape& s, const std::vector<Client>& clients, uint64_t logSize) {
  std::vector<uint8_t> p(kPage, 0);
  std::memcpy(p.data(), "RSTR", 4);
  PutLE16(p.data() + 4, 0x1E);
  // Nine entries: the sequence number and the eight saved sector ends.
  PutLE16(p.data() + 6, kPage / 512 + 1);
  PutLE32(p.data() + 0x10, kPage);
  PutLE32(p.data() + 0x14, kPage);
  PutLE16(p.data() + 0x18, kArea);
  PutLE16(p.data() + 0x1A, s.minor);
  PutLE16(p.data() + 0x1C, s.major);
  uint8_t* a = p.data() + kArea;
  PutLE64(a, s.current);
  PutLE16(a + 0x08, static_cast<uint16_t>(clients.size()));
  // 0xFFFF ends a client list, so the free list is empty here; the list in use is empty as well
  // when no clients are given.
  PutLE16(a + 0x0A, 0xFFFF);
  PutLE16(a + 0x0C, clients.empty() ? 0xFFFF : s.first);
  // Bit 2 marks the volume as cleanly unmounted; without it the driver mounts read-only, as the
  // unclean case in RefusedResetsWriteNothing expects.
  PutLE16(a + 0x0E, s.clean ? 2 : 0);
  PutLE32(a + 0x10, 44);
  // The area's length covers the client array: two clients at offset 0x30 give 48 + 320 = 368
  // bytes.
  PutLE16(a + 0x14, static_cast<uint16_t>(s.arrayOffset + 160 * clients.size()));
  PutLE16(a + 0x16, s.arrayOffset);
  PutLE64(a + 0x18, logSize);
  PutLE16(a + 0x24, 0x30);
  PutLE16(a + 0x26, 0x40);
  for (size_t i = 0; i < clients.size(); ++i) {
    // A record takes 160 bytes, with the name starting at 0x20. That leaves room for 64 UTF-16
    // units; a longer name would spill into the next record.
    uint8_t* c = a + s.arrayOffset + 160 * i;
    PutLE64(c, clients[i].oldest);
    PutLE64(c + 8, clients[i].restart);
    // The links chain the records in array order. With two clients, record 0 has no predecessor
    // and points to 1, while record 1 points back to 0 and ends the list.
    PutLE16(c + 0x10, i == 0 ? 0xFFFF : static_cast<uint16_t>(i - 1));
    PutLE16(c + 0x12, i + 1 == clients.size() ? 0xFFFF : static_cast<uint16_t>(i + 1));
    // The name length is stored in bytes, not characters: 8 for "NTFS".
    PutLE32(c + 0x1C, static_cast<uint32_t>(2 * clients[i].name.size()));
    for (size_t k = 0; k < clients[i].name.size(); ++k) PutLE16(c + 0x20 + 2 * k, clients[i].name[k]);
  }
  return p;
}

// Moves the last two bytes of each sector into the array and puts the sequence number in their
// place. It has to run once, after the page's contents are final: a second run would save the
// sequence number over the real bytes.
void Protect(std::vector<uint8_t>& p, uint16_t usn) {
  PutLE16(p.data() + 0x1E, usn);
  for (uint32_t i = 1; i <= kPage / 512; ++i) {
    // Save first, overwrite second. For i = 1 the bytes at 510 go to 0x20; for i = 8 those at 4094
    // go to 0x2E, the last slot before the restart area.
    std::memcpy(p.data() + 0x1E + 2 * i, p.data() + 512 * i - 2, 2);
    PutLE16(p.data() + 512 * i - 2, usn);
  }
}

// What a restart page on disk says: false when its update sequence fails.
struct Seen {
  uint64_t current = 0;
  std::vector<std::pair<uint64_t, uint64_t>> lsns;
};
// Works on its own copy of the page, so the caller's bytes stay in their on-disk form. The array
// offset and client count come from the caller and not from the page. On a failed check seen is
// left as it was.
bool ReadPage(std::vector<uint8_t> p, uint16_t arrayOffset, size_t clients, Seen& seen) {
  const uint16_t usn = GetLE16(p.data() + 0x1E);
  for (uint32_t i = 1; i <= kPage / 512; ++i) {
    // A sector end that differs from the sequence number means the sectors were not all written
    // together, so the page counts as torn.
    if (GetLE16(p.data() + 512 * i - 2) != usn) return false;
    std::memcpy(p.data() + 512 * i - 2, p.data() + 0x1E + 2 * i, 2);
  }
  seen.current = GetLE64(p.data() + kArea);
  seen.lsns.clear();
  for (size_t i = 0; i < clients; ++i) {
    const uint8_t* c = p.data() + kArea + arrayOffset + 160 * i;
    seen.lsns.emplace_back(GetLE64(c), GetLE64(c + 8));
  }
  return true;
}

// The rows pin the rule: an NTFS client with any nonzero LSN has both cleared, and the current LSN
// drops to the smaller one only when both were set. So 0x2000 and 0x1800 give 0x1800, while 0 and
// 0x1800 leave 0x3000. Pages go in without Protect, since ResetRestartPage works on contents whose
// sector ends are already restored.
TEST(NtfsLogReset, TreatsTheNtfsClientsOfAPage) {
  const Client ntfs{u"NTFS", 0x2000, 0x1800};
  const Client other{u"OTHR", 0x2000, 0x1800};
  struct Case {
    const char* what;
    PageShape shape;
    std::vector<Client> clients;
    bool changed;
    uint64_t current;
    std::vector<std::pair<uint64_t, uint64_t>> lsns;
  } cases[] = {
      {"smaller of the two", {}, {ntfs}, true, 0x1800, {{0, 0}}},
      {"restart LSN larger", {}, {{u"NTFS", 0x1000, 0x5000}}, true, 0x1000, {{0, 0}}},
      {"oldest zero keeps the current LSN", {}, {{u"NTFS", 0, 0x1800}}, true, 0x3000, {{0, 0}}},
      {"oldest set, restart zero", {}, {{u"NTFS", 0x2000, 0}}, true, 0x3000, {{0, 0}}},
      {"both zero", {}, {{u"NTFS", 0, 0}}, false, 0x3000, {{0, 0}}},
      {"other clients stay", {}, {other, ntfs}, true, 0x1800, {{0x2000, 0x1800}, {0, 0}}},
      {"every NTFS client", {}, {ntfs, {u"NTFS", 0x700, 0x900}}, true, 0x700, {{0, 0}, {0, 0}}},
      {"name of another length", {}, {{u"NTFSX", 0x2000, 0x1800}}, false, 0x3000, {{0x2000, 0x1800}}},
      {"version 1.0 array at 0x28", {1, 0, 0x3000, true, 0x28}, {ntfs}, true, 0x1800, {{0, 0}}},
      {"version 2.0 array at 0x28", {2, 0, 0x3000, true, 0x28}, {ntfs}, true, 0x1800, {{0, 0}}},
      {"version 1.1 array from the area", {1, 1, 0x3000, true, 0x40}, {ntfs}, true, 0x1800, {{0, 0}}},
      {"no client in use", {}, {}, false, 0x3000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> page = BuildPage(c.shape, c.clients, 1 << 20);
    // A version 1.0 or 2.0 page names some other array offset; it must not be used.
    if (c.shape.arrayOffset == 0x28) PutLE16(page.data() + kArea + 0x16, 0x300);
    const std::vector<uint8_t> before = page;
    EXPECT_EQ(ntfs::ResetRestartPage(page.data(), kPage), c.changed);
    // A result of false promises that not one byte of the page was touched.
    if (!c.changed) EXPECT_EQ(page, before);
    EXPECT_EQ(GetLE64(page.data() + kArea), c.current);
    for (size_t i = 0; i < c.lsns.size(); ++i) {
      const uint8_t* r = page.data() + kArea + c.shape.arrayOffset + 160 * i;
      EXPECT_EQ(GetLE64(r), c.lsns[i].first) << i;
      EXPECT_EQ(GetLE64(r + 8), c.lsns[i].second) << i;
    }
  }
}

// Index 25 is the first that cannot fit: records start at 0x60 in the page, and 96 + 25 * 160 =
// 4096, exactly the page end. In the two next-client rows the first record is a valid NTFS client,
// so the whole list must be checked before anything is cleared; a reset done while walking would
// fail the comparison with the earlier bytes.
TEST(NtfsLogReset, ClientsOutsideThePageLeaveItUntouched) {
  struct Case {
    const char* what;
    uint32_t at;  // offset of a u16 to set
    uint16_t value;
  } cases[] = {
      {"first client past the page", kArea + 0x0C, 25},
      {"next client past the page", kArea + 0x30 + 160 + 0x12, 25},
      {"client list looping", kArea + 0x30 + 160 + 0x12, 0},
      {"restart area past the page", 0x18, kPage - 8},
      {"client array past the page", kArea + 0x16, 0xFF00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> page = BuildPage({}, {{u"NTFS", 0x2000, 0x1800}, {u"NTFS", 0x2000, 0x1800}}, 1 << 20);
    PutLE16(page.data() + c.at, c.value);
    const std::vector<uint8_t> before = page;
    EXPECT_EQ(CodeOf([&] { ntfs::ResetRestartPage(page.data(), kPage); }), 0x4000Du);
    EXPECT_EQ(page, before);
  }
}

// A 16 MiB volume with one file of 40,000 bytes.
std::string MakeImage(const TempDir& dir, const std::string& name) {
  const std::string image = dir / (name + ".img");
  EXPECT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  EXPECT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", image}).status, 0);
  const std::string local = dir / (name + "-file");
  NtfsTest::WriteWholeFile(local, Noise(40000, 7));
  EXPECT_EQ(RunProgram({"ntfscp", image, local, "/file.bin"}).status, 0);
  return image;
}

// The volume byte offset of the log's first byte and the log's size.
std::pair<uint64_t, uint64_t> LogPlace(const std::string& image) {
  TestSupport::FileSimpleDisk disk(image, 512, false);
  ntfs::DiskClusterSource volume(&disk, 0, false);
  ntfs::Mft mft(volume);
  // MFT record 2 is $LogFile on every NTFS volume.
  ntfs::FileRecord log(mft, 2);
  auto data = log.GetAttribute(ntfs::kAttrData, u"");
  // With 4096-byte clusters, a first run of at least two clusters keeps both restart pages
  // contiguous. The callers rely on this when they address the second page as log + kPage.
  EXPECT_TRUE(data && !data->Runs().empty() && data->Runs().begin()->length >= 2);
  if (!data || data->Runs().empty()) return {0, 0};
  return {data->Runs().begin()->lcn * volume.Geometry().clusterSize, data->Size()};
}

// Offset plus n must lie inside the image; nothing here checks it.
std::vector<uint8_t> ReadAt(const std::string& image, uint64_t offset, size_t n) {
  const std::vector<uint8_t> all = NtfsTest::ReadWholeFile(image);
  return std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(offset),
                              all.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

// Reads the image, patches it and writes all of it back, so the tests call it before mounting;
// changes made by a driver in between would be overwritten.
void WriteAt(const std::string& image, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> all = NtfsTest::ReadWholeFile(image);
  std::copy(bytes.begin(), bytes.end(), all.begin() + static_cast<std::ptrdiff_t>(offset));
  NtfsTest::WriteWholeFile(image, all);
}

// Holds a driver together with the disk under it. Callers take the driver's ObjectMutex after
// building this, so the guard unlocks before the destructor drops the driver.
struct Mounted {
  explicit Mounted(std::unique_ptr<TestSupport::FileSimpleDisk> d) : disk(std::move(d)) {
    // The driver gets only a raw pointer to the disk and a length of 32768 sectors, the 16 MiB of
    // the image.
    driver = new ntfs::NTFSDriver(disk.get(), 0, (16u << 20) / 512, 0x82A, nullptr, nullptr, 0);
    driver->AddRef();
  }
  // The body runs before the members are destroyed, so the disk still exists while the driver is
  // released.
  ~Mounted() { driver->Release(); }
  // Overwrites bytes of /file.bin and flushes; the answer's code.
  uint32_t Change(uint64_t offset, uint32_t seed) {
    return CodeOf([&] {
      auto* root = driver->GetDirectoryObject(u"/");
      // Declared before the file object, so the file is closed while the directory is still in
      // use.
      DirectoryUse use(root);
      std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"file.bin"));
      const std::vector<uint8_t> bytes = Noise(5000, seed);
      uint32_t done = 0;
      f->WriteAt(bytes.data(), offset, 5000, &done);
      f->Flush();
    });
  }
  std::unique_ptr<TestSupport::FileSimpleDisk> disk;
  ntfs::NTFSDriver* driver;
};

std::unique_ptr<TestSupport::FileSimpleDisk> Plain(const std::string& image) {
  TestSupport::FileSimpleDisk::Options o;
  o.writable = true;
  o.logRequests = false;
  return std::make_unique<TestSupport::FileSimpleDisk>(image, o);
}

TEST(NtfsLogReset, FirstChangeOfAMountClearsBothRestartPages) {
  TempDir dir("ntfs-log-reset");
  const std::vector<Client> clients = {{u"NTFS", 0x2000, 0x1800}};
  struct Case {
    const char* what;
    bool firstTorn;
  } cases[] = {{"both pages sound", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = MakeImage(dir, c.firstTorn ? "torn" : "sound");
    const auto [log, logSize] = LogPlace(image);
    for (uint16_t i = 0; i < 2; ++i) {
      std::vector<uint8_t> page = BuildPage({}, clients, logSize);
      // The pages get different sequence numbers, 5 and 6, so that a later check can tell that
      // each one was really rewritten.
      Protect(page, static_cast<uint16_t>(5 + i));
      if (i == 0 && c.firstTorn) PutLE16(page.data() + 1022, 0x1234);
      WriteAt(image, log + i * kPage, page);
    }
    const std::vector<uint8_t> tornBefore = ReadAt(image, log, kPage);
    // The hand-built pages must satisfy ntfsfix before the mount; otherwise the verdict at the end
    // would say nothing about the reset.
    ASSERT_EQ(NtfsfixVerdict(image), "");
    std::vector<uint8_t> expected = NtfsTest::ReadWholeFile(dir / (std::string(c.firstTorn ? "torn" : "sound") + "-file"));
    {
      // The inner scope ends the mount before ntfscat and ntfsfix open the image.
      Mounted m(Plain(image));
      Common::MutexGuard lock(m.driver->ObjectMutex());
      ASSERT_FALSE(m.driver->ReadOnly());
      EXPECT_FALSE(m.driver->LogWasReset());
      EXPECT_EQ(m.Change(100, 1), 0u);
      EXPECT_TRUE(m.driver->LogWasReset());
      const std::vector<uint8_t> after = ReadAt(image, log, 2 * kPage);
      // A second change of the same mount leaves the log as it is.
      EXPECT_EQ(m.Change(20000, 2), 0u);
      EXPECT_EQ(ReadAt(image, log, 2 * kPage), after);
    }
    const std::vector<uint8_t> first = Noise(5000, 1), second = Noise(5000, 2);
    // The two changes cover bytes 100 to 5099 and 20000 to 24999. They do not overlap, so the
    // order of the copies does not matter.
    std::copy(first.begin(), first.end(), expected.begin() + 100);
    std::copy(second.begin(), second.end(), expected.begin() + 20000);
    const auto cat = RunProgram({"ntfscat", image, "/file.bin"});
    EXPECT_EQ(Sha256(cat.out), Sha256(expected));
    Seen seen;
    for (uint16_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const std::vector<uint8_t> page = ReadAt(image, log + i * kPage, kPage);
      if (i == 0 && c.firstTorn) {
        EXPECT_EQ(page, tornBefore);
        continue;
      }
      ASSERT_TRUE(ReadPage(page, 0x30, 1, seen));
      EXPECT_NE(GetLE16(page.data() + 0x1E), 5 + i) << "written with a fresh sequence number";
      // The smaller of the client's 0x2000 and 0x1800.
      EXPECT_EQ(seen.current, 0x1800u);
      EXPECT_EQ(seen.lsns, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
    }
    EXPECT_EQ(NtfsfixVerdict(image), "");
  }
}

// The mount's gate already refuses a torn first page; the search itself
// goes on to the second one and takes its place.
TEST(NtfsLogReset, SearchSkipsATornFirstPage) {
  TempDir dir("ntfs-log-search");
  const std::string image = MakeImage(dir, "search");
  const auto [log, logSize] = LogPlace(image);
  for (uint16_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> page = BuildPage({}, {{u"NTFS", 0x2000, 0x1800}}, logSize);
    Protect(page, 9);
    // Offset 1022 is the end of the second sector. It should hold the sequence number 9, so 0x1234
    // makes the first page fail its check while the second stays sound.
    if (i == 0) PutLE16(page.data() + 1022, 0x1234);
    WriteAt(image, log + i * kPage, page);
  }
  TestSupport::FileSimpleDisk disk(image, 512, false);
  ntfs::DiskClusterSource volume(&disk, 0, false);
  ntfs::Mft mft(volume);
  ntfs::FileRecord record(mft, 2);
  ntfs::LogFile file(volume, record.GetAttribute(ntfs::kAttrData, u""));
  uint64_t offset = 0;
  std::vector<uint8_t> page;
  // The offset goes in as the place to start searching and comes back as the place of the page
  // found: 0 in, 4096 out.
  ASSERT_TRUE(file.FindRestartPage(offset, page));
  EXPECT_EQ(offset, kPage);
  ASSERT_EQ(page.size(), kPage);
  // Byte 0x60 is the start of the first client record, its oldest LSN.
  EXPECT_EQ(GetLE64(page.data() + kArea + 0x30), 0x2000u) << "update sequence removed";
  // Starting one byte behind the second page's start finds nothing more.
  offset = kPage + 1;
  EXPECT_FALSE(file.FindRestartPage(offset, page));
}

TEST(NtfsLogReset, RefusedResetsWriteNothing) {
  TempDir dir("ntfs-log-refused");
  struct Case {
    const char* what;
    bool clean;
    bool outside;      // a client record past the page
    bool failWrites;   // the device refuses writes of the restart page
    uint32_t code;
  } cases[] = {
      {"unclean log", false, false, false, 0x4000C},
      {"client outside the page", true, true, false, 0x4000D},
      {"restart page not written back", true, false, true, 0x40003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = MakeImage(dir, "refused");
    const auto [log, logSize] = LogPlace(image);
    PageShape shape;
    shape.clean = c.clean;
    std::vector<uint8_t> page = BuildPage(shape, {{u"NTFS", 0x2000, 0x1800}}, logSize);
    // Record 30 would start at 96 + 30 * 160 = 4896, beyond the 4096-byte page. The edit comes
    // before Protect, so the page still passes its update sequence check and is refused for the
    // client alone.
    if (c.outside) PutLE16(page.data() + kArea + 0x0C, 30);
    Protect(page, 3);
    WriteAt(image, log, page);
    WriteAt(image, log + kPage, page);
    // The hash covers the whole image, so it also shows that no file data was written ahead of the
    // refused reset.
    const std::string before = Sha256(NtfsTest::ReadWholeFile(image));
    {
      std::unique_ptr<TestSupport::FileSimpleDisk> disk =
          c.failWrites ? std::make_unique<NtfsTest::FailingWrites>(image, log / 512, 2 * kPage / 512) : Plain(image);
      Mounted m(std::move(disk));
      Common::MutexGuard lock(m.driver->ObjectMutex());
      // Only the unclean log is noticed at mount time. The other two mounts stay writable, and the
      // refusal comes with the first change.
      EXPECT_EQ(m.driver->ReadOnly(), !c.clean);
      EXPECT_EQ(m.Change(100, 1), c.code);
      // The reset is tried again, and refused again.
      EXPECT_EQ(m.Change(100, 1), c.code);
      EXPECT_FALSE(m.driver->LogWasReset());
    }
    EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), before);
  }
}

// Cuts over the first change of a mount: each restart page is old or
// cleared, the file's cluster old or new, and ntfsfix accepts every state.
TEST(NtfsLogResetPowerCuts, ResetThenOverwrite) {
  TempDir dir("ntfs-log-cuts");
  const std::string image = MakeImage(dir, "cuts");
  const auto [log, logSize] = LogPlace(image);
  for (uint16_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> page = BuildPage({}, {{u"NTFS", 0x2000, 0x1800}}, logSize);
    Protect(page, 4);
    WriteAt(image, log + i * kPage, page);
  }
  // A plain copy for the reader lambda further down, as a structured binding cannot be captured by
  // name before C++20.
  const uint64_t logAt = log;
  TestSupport::PowerCutEdit edit;
  edit.name = "log reset and one cluster";
  edit.image = image;
  edit.writeCache = true;
  edit.verify = [](const std::string& img) { return NtfsfixVerdict(img); };
  // Returns an empty string on success and the error code as text otherwise.
  edit.run = [](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    try {
      auto* driver = new ntfs::NTFSDriver(device.get(), 0, (16u << 20) / 512, 0x82B, nullptr, nullptr, 0);
      // The inner block below ends first, so the file, the directory use and the mutex are let go
      // before held gives up the driver.
      NtfsTest::HeldDriver<ntfs::NTFSDriver> held(driver);
      {
        Common::MutexGuard lock(driver->ObjectMutex());
        auto* root = driver->GetDirectoryObject(u"/");
        DirectoryUse use(root);
        std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"file.bin"));
        const std::vector<uint8_t> bytes = Noise(4096, 99);
        uint32_t done = 0;
        // Offset 8192 and length 4096 cover exactly the file's third cluster, so the overwrite has
        // no partial cluster to merge.
        f->WriteAt(bytes.data(), 8192, 4096, &done);
        f->Flush();
      }
      return "";
    } catch (const Common::Error& e) {
      return "error " + std::to_string(e.Code());
    }
  };
  const std::vector<TestSupport::PowerCutReader> readers = {
      {"ntfs-3g tools",
       [](const std::string& img) {
         TestSupport::PartitionSet set;
         const std::string verdict = NtfsfixVerdict(img);
         set.insert(verdict.empty() ? "ntfsfix: sound" : "ntfsfix: " + verdict);
         set.insert("bytes: " + Sha256(RunProgram({"ntfscat", img, "/file.bin"}).out));
         return set;
       }},
      {"restart pages", [logAt](const std::string& img) {
         TestSupport::PartitionSet set;
         for (uint16_t i = 0; i < 2; ++i) {
           Seen seen;
           std::string text = "page " + std::to_string(i) + ": ";
           if (!ReadPage(ReadAt(img, logAt + i * kPage, kPage), 0x30, 1, seen)) {
             text += "torn";
           } else {
             // An old page reads "page 0: 12288 8192 6144" and a cleared one "page 0: 6144 0 0".
             // Any other mix of numbers would be a half-done reset.
             text += std::to_string(seen.current) + " " + std::to_string(seen.lsns[0].first) + " " +
                     std::to_string(seen.lsns[0].second);
           }
           set.insert(text);
         }
         return set;
       }}};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  std::string all;
  for (const std::string& p : report.problems) all += p + "\n";
  EXPECT_TRUE(report.problems.empty()) << report.Writes() << "\n" << all;
  // Both restart pages land behind a flush of their own, before the data.
  ASSERT_GE(report.barriers.size(), 2u) << report.Writes();
  EXPECT_EQ(report.barriers[0], 2u) << report.Writes();
}

}  // namespace
