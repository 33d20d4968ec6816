// Backup and restore of single NTFS entries through the driver's loops
// over memory sinks and sources: the pieces of files ntfs-3g and wimapply
// made (named streams, sparse data, object ids, reparse points, ACLs) laid
// out as the backup-stream format says and compared with what ntfscat,
// ntfsinfo and ntfs-3g show; every entry restored into a fresh image reads
// the same there; hostile restore pieces are refused before any write.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/mutex.h"
#include "fsdrivers/framework/backup_loops.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_backup.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_restore.h"
#include "tests/fakes/fake_fs_driver.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE32;
using Common::PutLE64;
using NtfsTest::Noise;
using NtfsTest::NtfsfixVerdict;
using NtfsTest::Sha256;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;
using Bytes = std::vector<uint8_t>;

using Mounted = NtfsTest::MountedAt<0x82D>;

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s = "0x";
  for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

Bytes FromHex(const std::string& text) {
  Bytes b;
  const size_t at = text.find("=0x");
  for (size_t i = at + 3; i + 1 < text.size() && std::isxdigit(text[i]); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return b;
}

// A descriptor ntfs-3g accepts: owner and group S-1-5-18, one entry
// allowing S-1-5-32-545 to read.
Bytes Acl() {
  const uint8_t d[] = {1, 0, 4, 0x80, 20, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0,
                       1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
                       2, 0, 32, 0, 1, 0, 0, 0, 0, 0, 24, 0, 0x89, 0, 0x12, 0,
                       1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0};
  return Bytes(d, d + sizeof d);
}

const Bytes kObjectId{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kReparse{0x1c, 0, 0, 0x80, 16, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

struct Fixture {
  std::string image;
  // What ntfs-3g says of each root entry while mounted.
  std::map<std::string, Bytes> times, acls;
  std::string skip;
};

// A volume of `megabytes` MiB made by mkntfs with 512-byte sectors.
std::string MakeVolume(const TempDir& dir, const std::string& name, uint32_t cluster, uint32_t megabytes = 16) {
  const std::string image = dir / name;
  EXPECT_EQ(RunProgram({"truncate", "-s", std::to_string(megabytes) + "M", image}).status, 0);
  EXPECT_EQ(
      RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", std::to_string(cluster), image}).status, 0);
  return image;
}

std::string Mount3g(const std::string& image, const std::string& at, bool readOnly) {
  std::filesystem::create_directories(at);
  std::vector<std::string> args{"ntfs-3g", "-o", readOnly ? "ro,streams_interface=windows" : "streams_interface=windows",
                                image, at};
  const auto r = RunProgram(args);
  return r.status == 0 ? "" : "ntfs-3g cannot mount here (FUSE): " + r.err;
}

void Unmount(const std::string& at) {
  auto un = RunProgram({"umount", at});
  if (un.status != 0) un = RunProgram({"fusermount", "-u", at});
  EXPECT_EQ(un.status, 0) << un.err;
}

Bytes Xattr(const std::string& path, const std::string& name) {
  return FromHex(ToolOutput({"getfattr", "-e", "hex", "-n", name, path}));
}

const char* kEntries[] = {"plain.bin", "empty", "streams.txt", "sparse.bin", "ided", "point", "folder", "junction"};

// A mount point's reparse data: substitute name "\??\C:\target", print
// name "C:\target".
Bytes Junction() { return NtfsTest::MountPoint(u"\\??\\C:\\target", u"C:\\target"); }

// A 32 MiB volume filled through ntfs-3g.
Fixture MakeFixture(const TempDir& dir) {
  Fixture f;
  f.image = MakeVolume(dir, "src.img", 4096, 32);
  const std::string at = dir / "mnt";
  f.skip = Mount3g(f.image, at, false);
  if (!f.skip.empty()) return f;
  auto run = [](const std::vector<std::string>& args) {
    const auto r = RunProgram(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args.back() << ": " << r.err;
  };
  NtfsTest::WriteWholeFile(at + "/plain.bin", Noise(100000, 3));
  NtfsTest::WriteWholeFile(at + "/empty", {});
  NtfsTest::WriteWholeFile(at + "/streams.txt", {'m', 'a', 'i', 'n'});
  NtfsTest::WriteWholeFile(at + "/streams.txt:side", Noise(1000, 4));
  NtfsTest::WriteWholeFile(at + "/streams.txt:big", Noise(70000, 5));
  // Data at 256 KiB and 640 KiB of a 1 MiB file: it ends in a hole.
  run({"dd", "if=/dev/zero", "of=" + at + "/sparse.bin", "bs=1", "count=0", "seek=1048576", "status=none"});
  const std::string chunk = dir / "chunk";
  NtfsTest::WriteWholeFile(chunk, Noise(8192, 6));
  run({"dd", "if=" + chunk, "of=" + at + "/sparse.bin", "bs=4096", "seek=64", "conv=notrunc", "status=none"});
  run({"dd", "if=" + chunk, "of=" + at + "/sparse.bin", "bs=4096", "seek=160", "count=1", "conv=notrunc",
       "status=none"});
  NtfsTest::WriteWholeFile(at + "/ided", {'i', 'd'});
  run({"setfattr", "-n", "system.ntfs_object_id", "-v", Hex(kObjectId), at + "/ided"});
  run({"setfattr", "-n", "system.ntfs_acl", "-v", Hex(Acl()), at + "/ided"});
  NtfsTest::WriteWholeFile(at + "/point", {});
  std::filesystem::create_directories(at + "/folder");
  NtfsTest::WriteWholeFile(at + "/folder/inner", {'x'});
  NtfsTest::WriteWholeFile(at + "/folder:note", {'n', 'o', 't', 'e'});
  std::filesystem::create_directories(at + "/junction");
  for (const char* e : kEntries) {
    f.times[e] = Xattr(at + "/" + e, "system.ntfs_times");
    f.acls[e] = Xattr(at + "/" + e, "system.ntfs_acl");
  }
  // ntfs-3g shows nothing more of a point with a tag it does not know.
  run({"setfattr", "-n", "system.ntfs_reparse_data", "-v", Hex(kReparse), at + "/point"});
  run({"setfattr", "-n", "system.ntfs_reparse_data", "-v", Hex(Junction()), at + "/junction"});
  Unmount(at);
  return f;
}

struct Stream {
  uint32_t id, attributes;
  uint64_t size;
  std::u16string name;
  Bytes data;
};

// A Windows backup stream cut into its streams, from the layout.
std::vector<Stream> Streams(const Bytes& b) {
  std::vector<Stream> out;
  for (size_t at = 0; at < b.size();) {
    EXPECT_LE(at + 20, b.size());
    if (at + 20 > b.size()) break;
    Stream s{GetLE32(&b[at]), GetLE32(&b[at + 4]), GetLE64(&b[at + 8]), {}, {}};
    const uint32_t nameBytes = GetLE32(&b[at + 16]);
    for (uint32_t i = 0; i < nameBytes; i += 2) s.name.push_back(static_cast<char16_t>(GetLE16(&b[at + 20 + i])));
    const size_t data = at + 20 + nameBytes;
    EXPECT_LE(data + s.size, b.size());
    if (data + s.size > b.size()) break;
    s.data.assign(b.begin() + static_cast<std::ptrdiff_t>(data), b.begin() + static_cast<std::ptrdiff_t>(data + s.size));
    out.push_back(s);
    at = data + s.size;
  }
  return out;
}

struct Pulled {
  std::vector<uint32_t> kinds;             // one per run of a kind
  std::vector<std::pair<uint8_t, Bytes>> pieces;
  std::map<uint32_t, Bytes> joined;
  std::vector<TestFakes::Recorded> Records() const {
    std::vector<TestFakes::Recorded> r;
    for (const auto& p : pieces) {
      if (r.empty() || r.back().kind != p.first) r.push_back({p.first, ""});
      r.back().data.append(p.second.begin(), p.second.end());
    }
    return r;
  }
};

Pulled Backup(Mounted& m, const std::u16string& dir, const std::u16string& leaf, uint32_t flags = 0) {
  auto* d = m.driver->GetDirectoryObject(dir);
  DirectoryUse use(d);
  std::unique_ptr<FileSystemDriver::IteratorObject> it(d->GetEntryIterator(leaf));
  TestFakes::RecordingSinks sinks;
  BackupEntryRequest request{&sinks, nullptr, flags};
  m.driver->BackupEntry(d, it.get(), request);
  Pulled p;
  for (const std::string& line : sinks.log) {
    const size_t colon = line.find(':');
    const uint8_t kind = static_cast<uint8_t>(std::stoi(line.substr(0, colon)));
    p.pieces.push_back({kind, Bytes(line.begin() + static_cast<std::ptrdiff_t>(colon) + 1, line.end())});
    if (p.kinds.empty() || p.kinds.back() != kind) p.kinds.push_back(kind);
    p.joined[kind].insert(p.joined[kind].end(), p.pieces.back().second.begin(), p.pieces.back().second.end());
  }
  return p;
}

Bytes Cat(const std::string& image, const std::string& path, const std::string& stream = "") {
  std::vector<std::string> args{"ntfscat", "-f"};
  if (!stream.empty()) args.insert(args.end(), {"-a", "0x80", "-n", stream});
  args.insert(args.end(), {image, path});
  const std::string s = ToolOutput(args);
  return Bytes(s.begin(), s.end());
}

Bytes CatAttribute(const std::string& image, uint64_t inode, const std::string& type) {
  const std::string s = ToolOutput({"ntfscat", "-f", "-a", type, "-i", std::to_string(inode), image});
  return Bytes(s.begin(), s.end());
}

uint64_t Ms(const Bytes& ntfsTimes, int i) { return (GetLE64(&ntfsTimes[8 * i]) - 116444736000000000ull) / 10000; }

TEST(NtfsBackup, PiecesOfEachEntryAsTheFormatLaysThemOut) {
  TempDir dir("ntfs-backup");
  const Fixture f = MakeFixture(dir);
  if (!f.skip.empty()) GTEST_SKIP() << f.skip;
  ASSERT_NE(ToolOutput({"ntfsinfo", "-F", "/sparse.bin", f.image}).find("SPARSE"), std::string::npos);
  const std::string before = Sha256(NtfsTest::ReadWholeFile(f.image));
  Mounted m(f.image);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  ASSERT_TRUE(m.driver->SupportsBackup());
  ASSERT_TRUE(m.driver->SupportsRestore());
  std::map<std::string, std::vector<Stream>> all;
  for (const char* e : kEntries) {
    SCOPED_TRACE(e);
    const std::u16string leaf(e, e + std::strlen(e));
    const Pulled p = Backup(m, u"/", leaf);
    EXPECT_EQ(p.kinds, (std::vector<uint32_t>{1, 5, 2}));
    ASSERT_EQ(p.joined.at(1).size(), 4u);
    const uint32_t word = GetLE32(p.joined.at(1).data());
    const bool reparse = std::string(e) == "point" || std::string(e) == "junction";
    EXPECT_EQ((word & 0x10) != 0, std::string(e) == "folder" || std::string(e) == "junction");
    EXPECT_EQ(word & 0x10000000, 0u);
    EXPECT_EQ((word & 0x400) != 0, reparse);
    const Bytes& t = p.joined.at(5);
    ASSERT_EQ(t.size(), 16u);
    ASSERT_EQ(f.times.at(e).size(), 32u);
    EXPECT_EQ(GetLE64(t.data() + 8), Ms(f.times.at(e), 0));
    if (!reparse) EXPECT_EQ(GetLE64(t.data()), Ms(f.times.at(e), 1));
    all[e] = Streams(p.joined.at(2));
    const std::vector<Stream>& s = all[e];
    ASSERT_FALSE(s.empty());
    // The descriptor first, as ntfs-3g reads it.
    EXPECT_EQ(s[0].id, 3u);
    EXPECT_EQ(s[0].attributes, 2u);
    EXPECT_EQ(s[0].data, f.acls.at(e));
  }
  const std::string plain = "plain.bin";
  {
    const auto& s = all["plain.bin"];
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].id, 1u);
    EXPECT_EQ(s[1].data, Cat(f.image, "/plain.bin"));
    // 100,000 bytes: one piece of 64 KiB, then the rest.
    const Pulled p = Backup(m, u"/", u"plain.bin");
    std::vector<size_t> sizes;
    for (const auto& piece : p.pieces)
      if (piece.first == 2) sizes.push_back(piece.second.size());
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes[sizes.size() - 2], 65536u);
    EXPECT_EQ(sizes.back(), 34464u);
  }
  {
    const auto& s = all["empty"];
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].id, 1u);
    EXPECT_EQ(s[1].size, 0u);
  }
  {
    const auto& s = all["streams.txt"];
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1].data, Cat(f.image, "/streams.txt"));
    std::map<std::u16string, Bytes> named;
    for (size_t i = 2; i < s.size(); ++i) {
      EXPECT_EQ(s[i].id, 4u);
      named[s[i].name] = s[i].data;
    }
    EXPECT_EQ(named[u":side:$DATA"], Noise(1000, 4));
    EXPECT_EQ(named[u":big:$DATA"], Noise(70000, 5));
    EXPECT_EQ(named[u":big:$DATA"], Cat(f.image, "/streams.txt", "big"));
  }
  {
    const auto& s = all["sparse.bin"];
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[1].id, 1u);
    EXPECT_EQ(s[1].attributes, 8u);
    EXPECT_EQ(s[1].size, 0u);
    // Every block's bytes are the file's at its offset; the last block
    // holds only the data size.
    const Bytes whole = Cat(f.image, "/sparse.bin");
    ASSERT_EQ(whole.size(), 1048576u);
    uint64_t covered = 0;
    for (size_t i = 2; i < s.size(); ++i) {
      EXPECT_EQ(s[i].id, 9u);
      EXPECT_EQ(s[i].attributes, 8u);
      ASSERT_GE(s[i].data.size(), 8u);
      const uint64_t offset = GetLE64(s[i].data.data());
      EXPECT_GE(offset, covered);
      const Bytes got(s[i].data.begin() + 8, s[i].data.end());
      ASSERT_LE(offset + got.size(), whole.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset)));
      covered = offset + got.size();
    }
    EXPECT_EQ(s.back().data.size(), 8u);
    EXPECT_EQ(GetLE64(s.back().data.data()), 1048576u);
  }
  {
    const auto& s = all["ided"];
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].id, 7u);
    ASSERT_EQ(s[1].data.size(), 64u);
    // Sixteen bytes stored: born here, with the volume's id (none: zeros).
    EXPECT_EQ(Bytes(s[1].data.begin(), s[1].data.begin() + 16), kObjectId);
    EXPECT_EQ(Bytes(s[1].data.begin() + 32, s[1].data.begin() + 48), kObjectId);
    EXPECT_EQ(Bytes(s[1].data.begin() + 48, s[1].data.end()), Bytes(16, 0));
    EXPECT_EQ(s[2].data, Cat(f.image, "/ided"));
  }
  {
    const auto& s = all["point"];
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].id, 8u);
    EXPECT_EQ(s[1].data, kReparse);
    EXPECT_EQ(s[2].id, 1u);
  }
  {
    // A directory gives its named streams only.
    const auto& s = all["folder"];
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].id, 4u);
    EXPECT_EQ(s[1].name, u":note:$DATA");
    EXPECT_EQ(s[1].data, (Bytes{'n', 'o', 't', 'e'}));
  }
  {
    // A directory's reparse point, and no data stream.
    const auto& s = all["junction"];
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].id, 8u);
    EXPECT_EQ(s[1].data, Junction());
  }
  // Flags: no security, only named streams.
  {
    const Pulled p = Backup(m, u"/", u"streams.txt", ntfs::backup_flags::kNoSecurity | ntfs::backup_flags::kNamedStreamsOnly);
    const auto s = Streams(p.joined.at(2));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].id, 4u);
    EXPECT_EQ(s[1].id, 4u);
  }
  // The root never shows hidden or system.
  {
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    std::unique_ptr<FileSystemDriver::BackupObject> o(root->CreateBackupObject(nullptr, 0));
    ASSERT_EQ(o->kind, 1u);
    uint8_t word[4];
    EXPECT_EQ(o->Read(word), 4u);
    EXPECT_EQ(GetLE32(word) & 0x16, 0x10u);
  }
  m.driver->FlushAll();
  EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(f.image)), before);
}

// Each entry backed up and restored under its name into a fresh volume:
// the same bytes in every stream, times, attributes, reparse data and
// descriptor, and a volume ntfsfix and ntfssecaudit accept.
TEST(NtfsBackup, EveryEntryRestoredIntoAFreshImageReadsTheSame) {
  TempDir dir("ntfs-restore");
  const Fixture f = MakeFixture(dir);
  if (!f.skip.empty()) GTEST_SKIP() << f.skip;
  const std::string target = MakeVolume(dir, "dst.img", 4096, 32);
  std::map<std::string, std::vector<TestFakes::Recorded>> records;
  {
    Mounted m(f.image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    for (const char* e : kEntries) records[e] = Backup(m, u"/", std::u16string(e, e + std::strlen(e))).Records();
  }
  {
    Mounted m(target);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    for (const char* e : kEntries) {
      SCOPED_TRACE(e);
      // Small files come in 7-byte reads, so headers and values split.
      TestFakes::ScriptedSource source(records[e], std::string(e) == "ided" ? 7 : 0x40000);
      RestoreEntryRequest request{&source, nullptr, 0};
      m.driver->RestoreEntry(root, std::u16string(e, e + std::strlen(e)), request);
    }
  }
  EXPECT_EQ(NtfsfixVerdict(target), "");
  const auto audit = RunProgram({"ntfssecaudit", "-a", target});
  EXPECT_NE((audit.out + audit.err).find("No errors were found"), std::string::npos) << audit.out << audit.err;
  for (const char* e : kEntries) {
    SCOPED_TRACE(e);
    const std::string path = std::string("/") + e;
    if (std::string(e) != "folder" && std::string(e) != "junction") EXPECT_EQ(Cat(target, path), Cat(f.image, path));
    auto lines = [](const std::string& info, const std::string& what) {
      std::istringstream in(info);
      std::vector<std::string> out;
      for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos) out.push_back(line);
      return out;
    };
    const std::string was = ToolOutput({"ntfsinfo", "-F", path, f.image});
    const std::string now = ToolOutput({"ntfsinfo", "-F", path, target});
    for (const char* field : {"File Creation Time", "File Altered Time"})
      EXPECT_EQ(lines(now, field).at(0), lines(was, field).at(0)) << field;
    // The attribute word of $STANDARD_INFORMATION; a sparse file comes
    // back sparse, its holes left holes.
    EXPECT_EQ(lines(now, "File attributes").at(0), lines(was, "File attributes").at(0));
  }
  EXPECT_EQ(Cat(target, "/streams.txt", "side"), Noise(1000, 4));
  EXPECT_EQ(Cat(target, "/streams.txt", "big"), Noise(70000, 5));
  EXPECT_EQ(CatAttribute(target, NtfsTest::InodeOf(target, "point"), "0xC0"), kReparse);
  EXPECT_EQ(CatAttribute(target, NtfsTest::InodeOf(target, "junction"), "0xC0"), Junction());
  // The junction is still a directory to the tools.
  EXPECT_NE(ToolOutput({"ntfsinfo", "-F", "/junction", target}).find("DIRECTORY"), std::string::npos);
  EXPECT_EQ(Cat(target, "/folder", "note"), (Bytes{'n', 'o', 't', 'e'}));
  // The reparse point is listed in $R.
  EXPECT_NE(ToolOutput({"ntfsinfo", "-v", "-F", "/$Extend/$Reparse", target}).find("0x8000001c"), std::string::npos);
  const std::string at = dir / "dst-mnt";
  ASSERT_EQ(Mount3g(target, at, true), "");
  for (const char* e : kEntries)
    if (std::string(e) != "point" && std::string(e) != "junction")
      EXPECT_EQ(Xattr(at + "/" + e, "system.ntfs_acl"), f.acls.at(e)) << e;
  Unmount(at);
}

}  // namespace

namespace {

// A 160-byte "$EFS" stream given to a root entry by ntfscp.
void AddEfs(const TempDir& dir, const std::string& image, const std::string& leaf) {
  Bytes efs(160, 0);
  PutLE32(efs.data(), 160);
  PutLE32(efs.data() + 64, 72);
  const std::string value = dir / "efs.bin";
  NtfsTest::WriteWholeFile(value, efs);
  EXPECT_EQ(RunProgram({"ntfscp", "-f", "-a", "0x100", "-N", "$EFS", image, value, "/" + leaf}).status, 0);
}

// A file marked encrypted the way EFS leaves one: an "$EFS" stream, the
// data attribute's encrypted flag and the attribute word's. Its bytes are
// whatever the file held; no key is involved.
std::string MakeEncrypted(const TempDir& dir, uint32_t cluster, const std::string& leaf) {
  const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "efs" + std::to_string(cluster), false, cluster);
  AddEfs(dir, image, leaf);
  const uint64_t n = NtfsTest::InodeOf(image, leaf);
  Mounted m(image);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  Bytes r = *m.driver->Table().Record(n);
  auto* data = const_cast<uint8_t*>(ntfs::FindAttributeInRecord(r.data(), static_cast<uint32_t>(r.size()), 0x80, u"", 0));
  auto* si = const_cast<uint8_t*>(ntfs::FindAttributeInRecord(r.data(), static_cast<uint32_t>(r.size()), 0x10, u"", 0));
  EXPECT_TRUE(data && si);
  if (!data || !si) return image;
  Common::PutLE16(data + 12, static_cast<uint16_t>(GetLE16(data + 12) | 0x4000));
  uint8_t* word = si + GetLE16(si + 20) + 32;
  PutLE32(word, GetLE32(word) | 0x4000);
  m.driver->Table().WriteRecord(n, r);
  m.driver->FlushAll();
  return image;
}

// The raw form of an encrypted file equals what ntfs-3g gives of it
// under efs_raw; with the plain form asked, no raw piece and no
// encrypted bit, and its data cannot be had without the key.
TEST(NtfsBackup, EncryptedFilesGiveTheRawForm) {
  TempDir dir("ntfs-backup-efs");
  const std::string image = MakeEncrypted(dir, 4096, "big.bin");
  const std::string mnt = dir / "mnt";
  std::filesystem::create_directories(mnt);
  const auto mounted = RunProgram({"ntfs-3g", "-o", "ro,efs_raw", image, mnt});
  if (mounted.status != 0) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << mounted.err;
  const Bytes raw = NtfsTest::ReadWholeFile(mnt + "/big.bin");
  Unmount(mnt);
  Mounted m(image);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  const Pulled p = Backup(m, u"/", u"big.bin");
  EXPECT_EQ(p.kinds, (std::vector<uint32_t>{1, 5, 2, 3}));
  EXPECT_NE(GetLE32(p.joined.at(1).data()) & 0x4000, 0u);
  // The stream carries no data streams, only the descriptor.
  const auto s = Streams(p.joined.at(2));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].id, 3u);
  // The raw form read from its layout: the prologue with "$EFS", the
  // stream's header, then blocks of one sector of header and the stored
  // bytes; ntfs-3g's efs_raw view gives the same stored bytes first.
  const Bytes& got = p.joined.at(3);
  ASSERT_GT(got.size(), 66u + 160 + 42);
  EXPECT_EQ(GetLE32(got.data()), 0x100u);
  EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 12), (Bytes{'R', 0, 'O', 0, 'B', 0, 'S', 0}));
  EXPECT_EQ(GetLE32(got.data() + 50), 160u + 16);
  EXPECT_EQ(GetLE32(got.data() + 66 + 64), 72u);
  size_t at = 66 + 160;
  EXPECT_EQ(GetLE32(&got[at]), 42u);
  const std::u16string name = u"::$DATA";
  for (size_t i = 0; i < name.size(); ++i) EXPECT_EQ(GetLE16(&got[at + 28 + 2 * i]), name[i]);
  at += 42;
  Bytes carried;
  uint64_t expectOffset = 0;
  while (at < got.size()) {
    const uint32_t length = GetLE32(&got[at]);
    ASSERT_GE(length, 512u);
    ASSERT_LE(at + length, got.size());
    EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(at) + 4, got.begin() + static_cast<std::ptrdiff_t>(at) + 12),
              (Bytes{'G', 0, 'U', 0, 'R', 0, 'E', 0}));
    EXPECT_EQ(GetLE64(&got[at + 16]), expectOffset);
    EXPECT_EQ(GetLE32(&got[at + 24]), 512u - 16);
    const uint32_t valid = GetLE32(&got[at + 28]);
    EXPECT_EQ(GetLE32(&got[at + 32]), valid);
    EXPECT_EQ(got[at + 40], 12);  // 4096-byte clusters
    // One range from 0 over the whole data: one size, the chunk's.
    EXPECT_EQ(GetLE16(&got[at + 42]), 1u);
    EXPECT_EQ(GetLE32(&got[at + 44]), length - 512);
    EXPECT_LE(length - 512, 128u * 512);
    carried.insert(carried.end(), got.begin() + static_cast<std::ptrdiff_t>(at) + 512,
                   got.begin() + static_cast<std::ptrdiff_t>(at) + 512 + valid);
    expectOffset += length - 512;
    at += length;
  }
  EXPECT_EQ(carried.size(), 300000u);
  ASSERT_GE(raw.size(), carried.size());
  EXPECT_TRUE(std::equal(carried.begin(), carried.end(), raw.begin()));
  EXPECT_EQ(carried, Noise(300000, 1));
  const Pulled plain = [&] {
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetEntryIterator(u"big.bin"));
    std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFileAt(it.get()));
    std::unique_ptr<FileSystemDriver::BackupObject> o(f->CreateBackupObject(ntfs::backup_flags::kPlainForm));
    Pulled out;
    Bytes buffer;
    for (int i = 0; o->kind != 0 && i < 10000; ++i) {
      const uint32_t kind = o->kind;
      buffer.assign(o->size + o->alignment, 0);
      uint8_t* b = buffer.data();
      while (reinterpret_cast<uintptr_t>(b) % o->alignment) ++b;
      uint32_t n = 0;
      const uint32_t code = CodeOf([&] { n = o->Read(b); });
      if (code) {
        out.kinds.push_back(code);
        break;
      }
      if (out.kinds.empty() || out.kinds.back() != kind) out.kinds.push_back(kind);
      out.joined[kind].insert(out.joined[kind].end(), b, b + n);
    }
    return out;
  }();
  // Attribute word without the bit, times, then the data it cannot read.
  EXPECT_EQ(plain.kinds, (std::vector<uint32_t>{1, 5, 2, 0x40014}));
  EXPECT_EQ(GetLE32(plain.joined.at(1).data()) & 0x4000, 0u);
}

}  // namespace

namespace {

// A sparse encrypted stream on 512-byte clusters needs a size list; one
// sector holds at most 117 sizes, so no chunk passes 117 units (the
// 128-sector chunk would need 128).
TEST(NtfsBackup, RawChunksKeepTheirSizeListInOneSector) {
  TempDir dir("ntfs-backup-efs-sparse");
  const std::string image = MakeVolume(dir, "s.img", 512);
  const std::string mnt = dir / "mnt";
  ASSERT_EQ(Mount3g(image, mnt, false).empty() ? "" : "skip", "") << "ntfs-3g cannot mount here (FUSE)";
  const std::string chunk = dir / "chunk";
  NtfsTest::WriteWholeFile(chunk, Noise(150000, 11));
  // Data over [0, 150000) and [300032, 450032) of 500000 bytes.
  EXPECT_EQ(RunProgram({"dd", "if=" + chunk, "of=" + mnt + "/s.bin", "bs=512", "status=none"}).status, 0);
  EXPECT_EQ(RunProgram({"dd", "if=" + chunk, "of=" + mnt + "/s.bin", "bs=512", "seek=586", "conv=notrunc", "status=none"}).status, 0);
  EXPECT_EQ(RunProgram({"truncate", "-s", "500000", mnt + "/s.bin"}).status, 0);
  const Bytes whole = NtfsTest::ReadWholeFile(mnt + "/s.bin");
  Unmount(mnt);
  ASSERT_EQ(whole.size(), 500000u);
  AddEfs(dir, image, "s.bin");
  const uint64_t n = NtfsTest::InodeOf(image, "s.bin");
  Mounted m(image);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  {
    Bytes r = *m.driver->Table().Record(n);
    auto* data = const_cast<uint8_t*>(ntfs::FindAttributeInRecord(r.data(), static_cast<uint32_t>(r.size()), 0x80, u"", 0));
    ASSERT_NE(data, nullptr);
    ASSERT_NE(GetLE16(data + 12) & 0x8000, 0) << "ntfs-3g made no sparse file";
    Common::PutLE16(data + 12, static_cast<uint16_t>(GetLE16(data + 12) | 0x4000));
    // Sparse without compression units, as Windows leaves such a file.
    data[0x22] = 0;
    m.driver->Table().WriteRecord(n, r);
  }
  const Pulled p = Backup(m, u"/", u"s.bin");
  const Bytes& got = p.joined.at(3);
  size_t at = 66 + 160 + 42;
  uint64_t offset = 0;
  Bytes rebuilt(500000, 0);
  size_t blocks = 0;
  while (at < got.size()) {
    ++blocks;
    const uint32_t length = GetLE32(&got[at]);
    const uint32_t units = GetLE16(&got[at + 42]);
    ASSERT_LE(44u + 4 * units, 512u);
    ASSERT_GE(length, 512u);
    EXPECT_EQ(GetLE64(&got[at + 16]), offset);
    EXPECT_EQ(got[at + 38], 9);  // units of one 512-byte cluster
    const uint32_t carried = length - 512;
    EXPECT_LE(carried, 117u * 512);
    uint64_t listed = 0;
    for (uint32_t i = 0; i < units; ++i) listed += GetLE32(&got[at + 44 + 4 * i]);
    EXPECT_EQ(listed, carried);
    const uint32_t valid = GetLE32(&got[at + 28]);
    // A hole carries no bytes; a data chunk its stored ones.
    if (carried) std::copy(got.begin() + static_cast<std::ptrdiff_t>(at) + 512,
                           got.begin() + static_cast<std::ptrdiff_t>(at) + 512 + std::min<uint64_t>(valid, carried),
                           rebuilt.begin() + static_cast<std::ptrdiff_t>(offset));
    // Chunks of whole sectors; the one ending the data says so.
    offset += std::max<uint64_t>(carried, valid % 512 ? (valid + 511) / 512 * 512 : valid);
    at += length;
  }
  EXPECT_EQ(at, got.size());
  EXPECT_GE(offset, 500000u);
  EXPECT_GT(blocks, 8u);
  EXPECT_EQ(rebuilt, whole);
}

}  // namespace

namespace {

// A WOF file (chunks stored as is, the provider's reparse data) backs up
// as its decompressed content and its own named streams, without the
// reparse point and the chunk stream; restored, it is a plain file.
TEST(NtfsBackup, WofFilesGiveTheirContent) {
  TempDir dir("ntfs-backup-wof");
  const std::string image = MakeVolume(dir, "w.img", 4096);
  const Bytes original = Noise(10000, 12);
  Bytes chunks(8, 0);
  PutLE32(chunks.data(), 4096);
  PutLE32(chunks.data() + 4, 8192);
  chunks.insert(chunks.end(), original.begin(), original.end());
  Bytes reparse(24, 0);
  PutLE32(reparse.data(), 0x80000017);
  Common::PutLE16(reparse.data() + 4, 16);
  PutLE32(reparse.data() + 8, 1);
  PutLE32(reparse.data() + 12, 2);
  PutLE32(reparse.data() + 16, 1);
  NtfsTest::WriteWholeFile(dir / "sized", Bytes(original.size(), 0));
  NtfsTest::WriteWholeFile(dir / "chunks", chunks);
  NtfsTest::WriteWholeFile(dir / "reparse", reparse);
  NtfsTest::WriteWholeFile(dir / "note", {'n'});
  ASSERT_EQ(RunProgram({"ntfscp", "-f", image, dir / "sized", "/wof"}).status, 0);
  ASSERT_EQ(RunProgram({"ntfscp", "-f", "-N", "WofCompressedData", image, dir / "chunks", "/wof"}).status, 0);
  ASSERT_EQ(RunProgram({"ntfscp", "-f", "-N", "note", image, dir / "note", "/wof"}).status, 0);
  ASSERT_EQ(RunProgram({"ntfscp", "-f", "-a", "0xC0", image, dir / "reparse", "/wof"}).status, 0);
  std::vector<TestFakes::Recorded> records;
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    const Pulled p = Backup(m, u"/", u"wof");
    const auto s = Streams(p.joined.at(2));
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].id, 3u);
    EXPECT_EQ(s[1].id, 1u);
    EXPECT_EQ(s[1].data, original);
    EXPECT_EQ(s[2].name, u":note:$DATA");
    records = p.Records();
  }
  const std::string target = MakeVolume(dir, "t.img", 4096);
  {
    Mounted m(target);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    TestFakes::ScriptedSource source(records, 4096);
    RestoreEntryRequest request{&source, nullptr, 0};
    m.driver->RestoreEntry(root, u"wof", request);
  }
  EXPECT_EQ(NtfsfixVerdict(target), "");
  EXPECT_EQ(Cat(target, "/wof"), original);
  EXPECT_EQ(Cat(target, "/wof", "note"), (Bytes{'n'}));
  EXPECT_EQ(RunProgram({"ntfscat", "-f", "-a", "0xC0", target, "/wof"}).status == 0, false);
  // Chunks that end before the size the file claims: the backup stops
  // with the volume's fault instead of asking the reader forever.
  NtfsTest::WriteWholeFile(dir / "longer", Bytes(3 * original.size(), 0));
  ASSERT_EQ(RunProgram({"ntfscp", "-f", image, dir / "longer", "/wof"}).status, 0);
  Mounted m(image);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  EXPECT_EQ(CodeOf([&] { Backup(m, u"/", u"wof"); }), 0x4000Du);
}

}  // namespace
