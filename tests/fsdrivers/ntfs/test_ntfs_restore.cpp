// The restore object of an NTFS entry fed piece by piece: values split
// anywhere are put together, each buffer is sized from its own stream
// header and refused before anything is allocated or written when the
// header says too much, later security streams replace earlier ones, and
// the raw encrypted form is refused.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/mutex.h"
#include "fsdrivers/ntfs/ntfs_backup.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_restore.h"
#include "fsdrivers/ntfs/ntfs_security_store.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace {

using Common::PutLE32;
using Common::PutLE64;
using NtfsTest::NtfsfixVerdict;
using NtfsTest::Sha256;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;
using Bytes = std::vector<uint8_t>;

using Mounted = NtfsTest::MountedAt<0x82D>;

std::string MakeVolume(const TempDir& dir) {
  const std::string image = dir / "r.img";
  EXPECT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  EXPECT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", image}).status, 0);
  return image;
}

// One stream of a Windows backup stream: header, name, data. `size`
// overrides the data's length in the header.
Bytes Stream(uint32_t id, const std::u16string& name, const Bytes& data, uint64_t size = ~0ull,
             uint32_t nameBytes = ~0u) {
  Bytes b(20);
  PutLE32(b.data(), id);
  PutLE64(b.data() + 8, size == ~0ull ? data.size() : size);
  PutLE32(b.data() + 16, nameBytes == ~0u ? static_cast<uint32_t>(2 * name.size()) : nameBytes);
  for (char16_t c : name) b.insert(b.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes Descriptor(uint8_t mask) {
  Bytes d{1, 0, 4, 0x80, 20, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0,
          1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
          2, 0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0, mask, 0, 0x12, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  return d;
}

// Offers `bytes` of `kind` in pieces of the given lengths (the rest whole);
// answers what was taken.
uint32_t Offer(FileSystemDriver::RestoreObject& r, uint32_t kind, const Bytes& bytes,
               const std::vector<uint32_t>& pieces = {}) {
  uint32_t at = 0, taken = 0;
  for (uint32_t n : pieces) {
    taken += r.Write(kind, bytes.data() + at, n);
    at += n;
  }
  if (at < bytes.size()) taken += r.Write(kind, bytes.data() + at, static_cast<uint32_t>(bytes.size() - at));
  return taken;
}

Bytes Cat(const std::string& image, const std::vector<std::string>& args) {
  std::vector<std::string> all{"ntfscat", "-f"};
  all.insert(all.end(), args.begin(), args.end() - 1);
  all.push_back(image);
  all.push_back(args.back());
  const std::string s = ToolOutput(all);
  return Bytes(s.begin(), s.end());
}

TEST(NtfsRestore, PiecesSplitAnywhereComeTogether) {
  TempDir dir("ntfs-restore-pieces");
  const std::string image = MakeVolume(dir);
  const Bytes first = Descriptor(0x89), second = Descriptor(0xA9);
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"f"));
    std::unique_ptr<FileSystemDriver::RestoreObject> r(f->CreateRestoreObject(0));
    Bytes word(4);
    PutLE32(word.data(), 0x21);
    EXPECT_EQ(Offer(*r, 1, word, {1, 2}), 4u);
    // Once complete, more of the kind is taken by nobody.
    EXPECT_EQ(r->Write(1, word.data(), 4), 0u);
    for (uint32_t kind : {6u, 7u, 8u}) EXPECT_EQ(r->Write(kind, word.data(), 4), 0u) << kind;
    Bytes times(16);
    PutLE64(times.data(), 1600000000123ull);
    PutLE64(times.data() + 8, 1500000000456ull);
    EXPECT_EQ(Offer(*r, 5, times, {5, 5}), 16u);
    Bytes streams = Stream(4, u":n:$DATA", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
    // The header in 7, 7 and 6 bytes, the name in two, the data last.
    EXPECT_EQ(Offer(*r, 2, streams, {7, 7, 6, 9, 7}), streams.size());
    // Two descriptors: the later one stays; an object id is passed over.
    Bytes more = Stream(3, u"", first);
    const Bytes s2 = Stream(3, u"", second), id = Stream(7, u"", Bytes(64, 0x5A));
    more.insert(more.end(), s2.begin(), s2.end());
    more.insert(more.end(), id.begin(), id.end());
    EXPECT_EQ(Offer(*r, 2, more, {30, 41}), more.size());
    // An empty stream whose header ends the last offer is still made.
    const Bytes empty = Stream(4, u":z:$DATA", {});
    EXPECT_EQ(Offer(*r, 2, empty), empty.size());
    EXPECT_EQ(Offer(*r, 4, {'p', 'l', 'a', 'i', 'n'}, {2}), 5u);
    EXPECT_EQ(dynamic_cast<ntfs::NTFSFile*>(f.get())->GetSecurityDescriptor(), second);
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Cat(image, {"-a", "0x80", "-n", "n", "/f"}), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}));
  EXPECT_EQ(Cat(image, {"/f"}), (Bytes{'p', 'l', 'a', 'i', 'n'}));
  EXPECT_EQ(RunProgram({"ntfscat", "-f", "-a", "0x80", "-n", "z", image, "/f"}).status, 0);
  const std::string info = ToolOutput({"ntfsinfo", "-F", "/f", image});
  EXPECT_NE(info.find("File attributes:\t READONLY ARCHIVE (0x00000021)"), std::string::npos) << info;
  // 1600000000.123 s: Sun Sep 13 12:26:40 2020 UTC.
  EXPECT_NE(info.find("File Altered Time:\t Sun Sep 13 12:26:40 2020 UTC"), std::string::npos) << info;
  EXPECT_NE(info.find("File Creation Time:\t Fri Jul 14 02:40:00 2017 UTC"), std::string::npos) << info;
  EXPECT_NE(info.find("'z'"), std::string::npos) << info;
}

TEST(NtfsRestore, FlagsAndDirectories) {
  TempDir dir("ntfs-restore-flags");
  const std::string image = MakeVolume(dir);
  Mounted m(image);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  auto* root = m.driver->GetDirectoryObject(u"/");
  DirectoryUse use(root);
  {
    // Without security: the stream is taken and the entry keeps its own.
    std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"kept"));
    auto* file = dynamic_cast<ntfs::NTFSFile*>(f.get());
    const Bytes own = file->GetSecurityDescriptor();
    std::unique_ptr<FileSystemDriver::RestoreObject> r(f->CreateRestoreObject(ntfs::backup_flags::kNoSecurity));
    const Bytes s = Stream(3, u"", Descriptor(0x89));
    EXPECT_EQ(Offer(*r, 2, s), s.size());
    EXPECT_EQ(file->GetSecurityDescriptor(), own);
  }
  {
    // A directory's word merges: its own bits stay, 0x27 comes in.
    root->CreateDirectory(u"d");
    auto* d = m.driver->GetDirectoryObject(u"/d");
    DirectoryUse dUse(d);
    std::unique_ptr<FileSystemDriver::RestoreObject> r(d->CreateRestoreObject(0));
    Bytes word(4);
    PutLE32(word.data(), 0x27);
    EXPECT_EQ(Offer(*r, 1, word), 4u);
    EXPECT_EQ(dynamic_cast<ntfs::NTFSDirectory*>(d)->GetFileAttributes() & 0x3127, 0x27u);
  }
  m.driver->FlushAll();
  EXPECT_EQ(NtfsfixVerdict(image), "");
  const std::string info = ToolOutput({"ntfsinfo", "-F", "/d", image});
  EXPECT_NE(info.find("READONLY HIDDEN SYSTEM ARCHIVE"), std::string::npos) << info;
  EXPECT_NE(info.find("DIRECTORY"), std::string::npos) << info;
}

// A sparse stream's header and one block of 16 bytes at `offset`.
Bytes SparseBlockAt(uint64_t offset) {
  Bytes b = Stream(1, u"", {}, 0);
  PutLE32(b.data() + 4, 8);
  Bytes block(8);
  PutLE64(block.data(), offset);
  block.insert(block.end(), 16, 7);
  const Bytes s = Stream(9, u"", block);
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// Runs `call` on the root directory object of the volume in `image`, with
// the driver's mutex held, the volume unmounted after.
template <class F>
void OnRoot(const std::string& image, F&& call) {
  Mounted m(image);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  auto* root = m.driver->GetDirectoryObject(u"/");
  DirectoryUse use(root);
  call(*root);
}

// The code the plain-form restore object of /target answers an offer with.
uint32_t OfferToTarget(FileSystemDriver::DirectoryObject& root, uint32_t kind, const Bytes& bytes) {
  std::unique_ptr<FileSystemDriver::FileObject> f(root.OpenFile(u"target"));
  std::unique_ptr<FileSystemDriver::RestoreObject> r(f->CreateRestoreObject(ntfs::backup_flags::kPlainForm));
  return CodeOf([&] { Offer(*r, kind, bytes); });
}

// Each hostile offer fails with its code before a byte of the volume changes.
TEST(NtfsRestore, HostilePiecesAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    uint32_t kind;
    Bytes bytes;
    uint32_t code;
  };
  const Bytes some(16, 1);
  const std::vector<Case> cases = {
      {"odd name length", 2, Stream(4, u":a:$DATA", some, ~0ull, 7), 0x4000D},
      {"name past 1040 bytes", 2, Stream(4, std::u16string(521, u'a'), some), 0x4000D},
      {"security past what $Secure keeps", 2, Stream(3, u"", some, 0x40000 - 39), 0x4000D},
      {"reparse point past 16 KiB", 2, Stream(8, u"", some, 16385), 0x4000D},
      {"reparse point shorter than its header", 2, Stream(8, u"", Bytes(4, 1)), 0x4000D},
      {"stream name without colons", 2, Stream(4, u"side", some), 0x4000D},
      {"stream name of another type", 2, Stream(4, u":a:$DATB", some), 0x4000D},
      {"raw encrypted form", 3, some, 0x4001B},
  };
  TempDir dir("ntfs-restore-hostile");
  const std::string image = MakeVolume(dir);
  OnRoot(image, [](FileSystemDriver::DirectoryObject& root) { delete root.CreateFile(u"target"); });
  const std::string before = Sha256(NtfsTest::ReadWholeFile(image));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnRoot(image, [&](FileSystemDriver::DirectoryObject& root) { EXPECT_EQ(OfferToTarget(root, c.kind, c.bytes), c.code); });
    EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), before);
  }
}

// A block far past what the volume's clusters hold lands behind a hole:
// the value turns sparse while still empty, takes one cluster for the
// block, and reaches its full size; no gap is held in memory on the way.
TEST(NtfsRestore, SparseBlocksPastTheVolumeLeaveHoles) {
  struct Case {
    const char* name;
    uint64_t offset;
  };
  const std::vector<Case> cases = {
      {"far past the volume", 1ull << 40},
      // Below 4 GiB, where a plain value could still be built in memory.
      {"past the volume's clusters", 3ull << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("ntfs-restore-holes");
    const std::string image = MakeVolume(dir);
    OnRoot(image, [&](FileSystemDriver::DirectoryObject& root) {
      delete root.CreateFile(u"target");
      EXPECT_EQ(OfferToTarget(root, 2, SparseBlockAt(c.offset)), 0u);
    });
    EXPECT_EQ(NtfsfixVerdict(image), "");
    const std::string info = ToolOutput({"ntfsinfo", "-F", "/target", image});
    EXPECT_NE(info.find("SPARSE_FILE"), std::string::npos) << info;
    EXPECT_NE(info.find("Data size:\t\t " + std::to_string(c.offset + 16) + " "), std::string::npos) << info;
    const size_t held = info.find("Compressed size:");
    ASSERT_NE(held, std::string::npos) << info;
    EXPECT_LE(std::stoull(info.substr(info.find_first_of("0123456789", held))), 65536u) << info;
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss, 1024L * 1024);
}

}  // namespace

namespace {

// Every path of the volume ntfsls -R lists, with its content's digest.
TestSupport::PartitionSet Files(const std::string& image, const std::string& restored) {
  TestSupport::PartitionSet set;
  std::istringstream in(ToolOutput({"ntfsls", "-R", "-p", "/", image}));
  std::string dir;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line == "." || line == "..") continue;
    if (line.back() == ':') {
      dir = line.substr(0, line.size() - 1);
      continue;
    }
    const std::string path = (dir == "/" || dir.empty() ? "/" : dir + "/") + line;
    // The restored entry may be lost or partly written at a cut.
    if (path == restored) {
      set.insert(restored + " is there");
      continue;
    }
    const auto cat = RunProgram({"ntfscat", image, path});
    set.insert(path + " " + (cat.status == 0 ? Sha256(cat.out) : "directory"));
  }
  return set;
}

// ntfssecaudit's verdict. A cut between a descriptor's bytes and its index
// entries leaves that descriptor unindexed (leaked): the audit then only
// misses its key in "$SII" or "$SDH", which counts as sound here.
std::string SecurityVerdict(const std::string& image) {
  const auto r = RunProgram({"ntfssecaudit", "-a", image});
  const std::string all = r.out + r.err;
  if (all.find("No errors were found") != std::string::npos) return "sound";
  std::istringstream in(all);
  bool onlyLeaks = true;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("** ", 0) == 0) {
      const bool counted = line.find(" errors were found") != std::string::npos ||
                           line.find(" warnings were signalled") != std::string::npos ||
                           line.find("Keys not present in all files") != std::string::npos;
      if (!counted) onlyLeaks = false;
    }
    if (line.rfind("Key 0x", 0) == 0 && line.find("SDS") != std::string::npos) onlyLeaks = false;
  }
  return onlyLeaks ? "sound" : all;
}

// Named streams, each of its own noise.
Bytes NamedStreams(int count) {
  Bytes streams;
  for (int i = 0; i < count; ++i) {
    std::string name = ":s" + std::to_string(i) + ":$DATA";
    const Bytes s = Stream(4, std::u16string(name.begin(), name.end()), NtfsTest::Noise(300 + i, 40 + i));
    streams.insert(streams.end(), s.begin(), s.end());
  }
  return streams;
}

// Cuts over restores: one with times, security, streams and a reparse
// point, one whose streams split the record and send its list to
// clusters. The volume stays readable and the other files stay; the
// restored file may be lost, with what it had taken.
TEST(NtfsRestorePowerCuts, RestoreWithSecurityAndReparse) {
  TempDir dir("ntfs-restore-cuts");
  Bytes word(4), times(16);
  PutLE32(word.data(), 0x20);
  PutLE64(times.data(), 1600000000123ull);
  PutLE64(times.data() + 8, 1500000000456ull);
  // ntfssecaudit reads past the end of "$SDS" (bytes no volume holds) and
  // complains when the last entry ends at some offsets (seen: 0x15c to
  // 0x170 into the chunk, whatever the disk holds there); a 100-byte
  // descriptor ends the stream clear of them.
  Bytes descriptor = ntfs::DefaultSecurityDescriptor();
  descriptor[60] ^= 0x20;
  Bytes streams = Stream(3, u"", descriptor);
  for (const Bytes& s : {Stream(1, u"", NtfsTest::Noise(3000, 8)), Stream(4, u":n:$DATA", Bytes(100, 'n')),
                         Stream(8, u"", Bytes{0x1c, 0, 0, 0x80, 4, 0, 0, 0, 1, 2, 3, 4})})
    streams.insert(streams.end(), s.begin(), s.end());
  const struct {
    const char* what;
    std::vector<std::pair<uint32_t, Bytes>> offers;
  } cases[] = {
      {"restore", {{1, word}, {5, times}, {2, streams}}},
      // Enough streams for the record to split and its list to go to clusters.
      {"streams spreading the file", {{2, NamedStreams(16)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "cut" + std::to_string(&c - cases), false);
    TestSupport::PowerCutEdit edit;
    edit.name = c.what;
    edit.image = image;
    edit.writeCache = true;
    edit.verify = [](const std::string& img) {
      const std::string fix = NtfsfixVerdict(img);
      if (!fix.empty()) return fix;
      const std::string audit = RunProgram({"ntfssecaudit", "-a", img}).out;
      return audit.find("No errors were found") != std::string::npos ? std::string() : audit;
    };
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
      return NtfsTest::CutRun(device.get(), (16u << 20) / 512, 0x82D,
                              [&](ntfs::NTFSDriver*, FileSystemDriver::DirectoryObject* root) {
        std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"copy.bin"));
        std::unique_ptr<FileSystemDriver::RestoreObject> r(f->CreateRestoreObject(0));
        for (const auto& [kind, bytes] : c.offers) Offer(*r, kind, bytes);
      });
    };
    const std::vector<TestSupport::PowerCutReader> readers = {
        {"ntfsfix", [](const std::string& img) { return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)}; }},
        {"ntfsls and ntfscat", [](const std::string& img) { return Files(img, "/copy.bin"); }},
        {"ntfssecaudit", [](const std::string& img) { return TestSupport::PartitionSet{SecurityVerdict(img)}; }}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
    NtfsTest::ExpectCleanCuts(report, 10u);
  }
}

}  // namespace

namespace {

// More named streams than one record holds resident: earlier ones go out
// to clusters to make room; past what the base record holds even so, the
// record splits and gains an attribute list, which goes to clusters once
// long; later streams of a spread file are listed too. Every stream reads
// back, and the open file writes its moved data.
TEST(NtfsRestore, ManyNamedStreamsMakeRoomInTheirRecord) {
  const struct {
    int streams;
    bool list, listInClusters;
    // Offered in pieces of this many bytes (0: whole), so a stream goes on
    // after the record moved it.
    uint32_t piece;
  } cases[] = {{8, false, false, 0}, {16, true, true, 0}, {40, true, true, 0}, {40, true, true, 97}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.streams) + " streams in pieces of " + std::to_string(c.piece));
    TempDir dir("ntfs-restore-streams");
    const std::string image = MakeVolume(dir);
    const Bytes streams = NamedStreams(c.streams);
    const std::vector<uint32_t> pieces(c.piece ? streams.size() / c.piece : 0, c.piece);
    {
      Mounted m(image);
      Common::MutexGuard lock(m.driver->ObjectMutex());
      auto* root = m.driver->GetDirectoryObject(u"/");
      DirectoryUse use(root);
      std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"many"));
      {
        std::unique_ptr<FileSystemDriver::RestoreObject> r(f->CreateRestoreObject(0));
        EXPECT_EQ(Offer(*r, 2, streams, pieces), streams.size());
      }
      // The open file reads its unnamed data wherever the record put it.
      const Bytes main = NtfsTest::Noise(5000, 7);
      uint32_t done = 0;
      f->WriteAt(main.data(), 0, static_cast<uint32_t>(main.size()), &done);
      EXPECT_EQ(done, main.size());
      f->Flush();
    }
    EXPECT_EQ(NtfsfixVerdict(image), "");
    const std::string info = ToolOutput({"ntfsinfo", "-F", "/many", image});
    EXPECT_EQ(info.find("$ATTRIBUTE_LIST") != std::string::npos, c.list) << info;
    EXPECT_EQ(std::regex_search(info, std::regex("Dumping attribute \\$ATTRIBUTE_LIST[^\\n]*\\n\\s*Resident:\\s*No")),
              c.listInClusters)
        << info;
    for (int i = 0; i < c.streams; ++i)
      EXPECT_EQ(Cat(image, {"-a", "0x80", "-n", "s" + std::to_string(i), "/many"}), NtfsTest::Noise(300 + i, 40 + i)) << i;
    EXPECT_EQ(Cat(image, {"/many"}), NtfsTest::Noise(5000, 7));
    const std::string fls = ToolOutput({"fls", "-r", image});
    EXPECT_NE(fls.find("many:s" + std::to_string(c.streams - 1)), std::string::npos) << fls;
  }
}

}  // namespace

namespace {

// A file's own descriptor replaced by a longer and by a shorter one: at
// every cut the file reads either descriptor whole, and nothing else moves.
TEST(NtfsRestorePowerCuts, OwnDescriptorRewrites) {
  for (const uint32_t aces : {40u, 1u}) {
    SCOPED_TRACE(aces);
    TempDir dir("ntfs-own-cuts");
    const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "own", false);
    const uint64_t n = NtfsTest::InodeOf(image, "small.txt");
    Bytes d = Descriptor(0x89);
    for (uint32_t i = 1; i < aces; ++i) d.insert(d.end(), d.end() - 20, d.end());
    d[44 + 2] = static_cast<uint8_t>((8 + 20 * aces) & 0xFF);
    d[44 + 3] = static_cast<uint8_t>((8 + 20 * aces) >> 8);
    d[44 + 4] = static_cast<uint8_t>(aces);
    const TestSupport::PowerCutEdit edit = NtfsTest::CutEdit(
        "own descriptor", image, [d](ntfs::NTFSDriver*, FileSystemDriver::DirectoryObject* root) {
          std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"small.txt"));
          dynamic_cast<ntfs::NTFSFile*>(f.get())->SetSecurity(d.data(), static_cast<uint32_t>(d.size()));
        });
    const std::vector<TestSupport::PowerCutReader> readers = {
        {"ntfsfix", [](const std::string& img) { return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)}; }},
        {"files", [](const std::string& img) { return Files(img, ""); }},
        {"ntfscat of the descriptor", [n](const std::string& img) {
           const auto r = RunProgram({"ntfscat", "-f", "-a", "0x50", "-i", std::to_string(n), img});
           return TestSupport::PartitionSet{"descriptor " + Sha256(r.out)};
         }}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
    NtfsTest::ExpectCleanCuts(report, 0u);
  }
}

// The driver makes junctions only by restoring a mount point onto a
// directory it has just made: the tools then see a directory carrying the
// tag and its target, listed in $R, and ntfs-3g reads it as a link.
TEST(NtfsRestore, AJunctionRestoredOntoANewDirectory) {
  TempDir dir("ntfs-restore-junction");
  const std::string image = MakeVolume(dir);
  const Bytes point = NtfsTest::MountPoint(u"\\??\\C:\\target", u"C:\\target");
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    root->CreateDirectory(u"target");
    root->CreateDirectory(u"j");
    auto* d = m.driver->GetDirectoryObject(u"/j");
    DirectoryUse dUse(d);
    std::unique_ptr<FileSystemDriver::RestoreObject> r(d->CreateRestoreObject(0));
    const Bytes s = Stream(8, u"", point);
    // The header and the value split, as a reader of an archive gives them.
    EXPECT_EQ(Offer(*r, 2, s, {11, 20}), s.size());
    m.driver->FlushAll();
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  const uint64_t n = NtfsTest::InodeOf(image, "j");
  ASSERT_NE(n, 0u);
  EXPECT_EQ(Cat(image, {"-a", "0xC0", "/j"}), point);
  const std::string info = ToolOutput({"ntfsinfo", "-F", "/j", image});
  EXPECT_NE(info.find("DIRECTORY"), std::string::npos) << info;
  EXPECT_NE(info.find("REPARSE_POINT"), std::string::npos) << info;
  // The tag in the name ($I30's copy says the same) and in the point; the
  // point's data opens with the names' offsets and lengths.
  EXPECT_NE(info.find("Reparse point tag:\t 0xa0000003 (mount point)"), std::string::npos) << info;
  EXPECT_NE(info.find("Reparse tag:\t\t 0xa0000003 (mount point)"), std::string::npos) << info;
  EXPECT_NE(info.find("Data:\t\t\t 0x00001a001c0012005c003f003f005c0043003a005c00"), std::string::npos) << info;
  // ntfsls lists it beside its target.
  const std::string listing = ToolOutput({"ntfsls", "-l", image});
  EXPECT_NE(listing.find(" j\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" target\n"), std::string::npos) << listing;
  // $R holds the one entry, keyed by the tag and the directory's reference.
  const std::string reparse = ToolOutput({"ntfsinfo", "-v", "-F", "/$Extend/$Reparse", image});
  std::smatch match;
  ASSERT_TRUE(std::regex_search(reparse, match, std::regex(R"(Key reparse tag:\s+0x([0-9a-f]+))"))) << reparse;
  EXPECT_EQ(match[1], "a0000003");
  ASSERT_TRUE(std::regex_search(reparse, match, std::regex(R"(Key file id:\s+(\d+))"))) << reparse;
  EXPECT_EQ(std::stoull(match[1]) & 0xFFFFFFFFFFFFull, n);
  EXPECT_EQ(std::regex_search(match.suffix().str(), std::regex("Key file id:")), false) << reparse;
  const std::string at = dir / "mnt";
  std::filesystem::create_directories(at);
  const auto mounted = RunProgram({"ntfs-3g", "-o", "ro", image, at});
  if (mounted.status != 0) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << mounted.err;
  std::error_code ec;
  const bool link = std::filesystem::is_symlink(at + "/j", ec);
  const std::string target = link ? std::filesystem::read_symlink(at + "/j", ec).string() : "";
  auto un = RunProgram({"umount", at});
  if (un.status != 0) un = RunProgram({"fusermount", "-u", at});
  EXPECT_EQ(un.status, 0) << un.err;
  EXPECT_TRUE(link);
  EXPECT_NE(target.find("target"), std::string::npos) << target;
}

}  // namespace
