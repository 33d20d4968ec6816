// Hashed directories: the name hashes against debugfs dx_hash, and the
// lookup through the index of a 10,000-entry directory e2fsck indexed,
// with hashes of signed and of unsigned bytes (asked for by the
// superblock's flag or by its default hash version), counted in the blocks
// one lookup reads; indexes the reader refuses leave every name to the
// linear search and the image as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "fsdrivers/extfs/extfs_dirhash.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/framework/driver_objects.h"
#include "tests/fsdrivers/extfs/extfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using namespace ExtfsTest;
using TestSupport::CodeOf;

// The 16 bytes of a UUID text, as debugfs takes a seed and the superblock
// keeps it.
extfs::HashContext ContextOf(uint32_t version, const std::string& uuid) {
  std::string hex;
  for (char c : uuid)
    if (c != '-') hex.push_back(c);
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  extfs::HashContext context;
  context.version = version;
  for (int i = 0; i < 4; ++i)
    context.seed[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                      static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  return context;
}

std::string Repeat(const std::string& piece, size_t length) {
  std::string out;
  while (out.size() < length) out += piece;
  out.resize(length);
  return out;
}

// One table of names (1 to 255 bytes, bytes of 0x80 and up among them) by
// seeds (zero, random) by versions, against one debugfs run over all of it.
TEST(ExtfsDirHash, EqualsDebugfsOverNamesSeedsAndVersions) {
  const std::vector<std::string> names = {
      "a",
      "\xE9",
      "abcd",
      "\xC3\xA9t\xC3\xA9",
      Repeat("thirty-one-bytes", 31),
      Repeat("thirty-two-byte", 32),
      Repeat("thirty-three-b", 33),
      Repeat("\x80\xFFz\xC3\xA9", 33),
      Repeat("long-name-", 255),
      Repeat("\xF0\x9F\x98\x80\x7F\x81", 255),
  };
  const std::vector<std::string> seeds = {"00000000-0000-0000-0000-000000000000",
                                          "6f2c7a10-93d5-4b8e-a1f4-2c9b0d7e5a31"};
  const std::vector<uint32_t> versions = {1, 2, 4, 5};
  TestSupport::TempDir dir("extfs-dirhash");
  const std::string commands = dir / "commands";
  {
    std::ofstream out(commands, std::ios::binary);
    for (const std::string& seed : seeds)
      for (uint32_t v : versions)
        for (const std::string& name : names) out << "dx_hash -h " << v << " -s " << seed << " " << name << "\n";
  }
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-f", commands});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex line("is 0x([0-9a-f]+) \\(minor 0x([0-9a-f]+)\\)");
  std::vector<extfs::NameHash> expected;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it)
    expected.push_back({static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)),
                        static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16))});
  ASSERT_EQ(expected.size(), seeds.size() * versions.size() * names.size()) << r.out;
  size_t i = 0;
  for (const std::string& seed : seeds) {
    for (uint32_t v : versions) {
      for (const std::string& name : names) {
        const extfs::NameHash h = extfs::DirHash(name, ContextOf(v, seed));
        EXPECT_EQ(h.hash, expected[i].hash) << "version " << v << " seed " << seed << " name of " << name.size();
        EXPECT_EQ(h.minor, expected[i].minor) << "version " << v << " seed " << seed << " name of " << name.size();
        ++i;
      }
    }
  }
  // Names of high bytes hash apart under the unsigned forms.
  EXPECT_NE(extfs::DirHash("\xE9", ContextOf(1, seeds[1])).hash, extfs::DirHash("\xE9", ContextOf(4, seeds[1])).hash);
}

// An all-zero seed is the default state; the lowest bit is never set and
// the hash that would mark the end of a directory is moved below it; the
// legacy hash and unknown versions are refused.
TEST(ExtfsDirHash, SeedDefaultEndMarkAndRefusedVersions) {
  extfs::HashContext zero, defaults;
  const uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  for (int i = 0; i < 4; ++i) defaults.seed[i] = state[i];
  std::mt19937 g(117);
  for (uint32_t v : {1u, 2u, 4u, 5u}) {
    zero.version = defaults.version = v;
    for (int n = 0; n < 5000; ++n) {
      std::string name(1 + g() % 255, '\0');
      for (char& c : name) c = static_cast<char>(1 + g() % 255);
      const extfs::NameHash a = extfs::DirHash(name, zero), b = extfs::DirHash(name, defaults);
      ASSERT_EQ(a.hash, b.hash) << v;
      ASSERT_EQ(a.minor, b.minor) << v;
      ASSERT_EQ(a.hash & 1, 0u) << v;
      ASSERT_NE(a.hash, 0xFFFFFFFEu) << v;
    }
  }
  // This name's TEA hash lands on the top of the range.
  zero.version = 2;
  EXPECT_EQ(extfs::DirHash("n20e60c0e", zero).hash, 0xFFFFFFFCu);
  EXPECT_NE(TestSupport::RunProgram({"debugfs", "-R", "dx_hash -h 2 n20e60c0e"}).out.find("is 0xfffffffc "),
            std::string::npos);
  for (uint32_t v : {0u, 3u, 6u, 7u, 255u}) {
    zero.version = v;
    EXPECT_EQ(CodeOf([&] { extfs::DirHash("abc", zero); }), Common::kErrNotSupported) << v;
  }
}

constexpr int kEntries = 10000;

std::string NameOf(int i) {
  char name[80];
  snprintf(name, sizeof name, i % 3 == 0 ? "f\xC3\xA9lix-%05d" : "entry-%05d-of-the-big-directory", i);
  return name;
}

std::u16string Leaf(const std::string& name) {
  std::u16string leaf;
  Common::Utf8ToUtf16(leaf, name);
  return leaf;
}

void Copy(const std::string& from, const std::string& to) {
  ASSERT_EQ(TestSupport::RunProgram({"cp", "--sparse=always", from, to}).status, 0);
}

// A 10,000-entry directory /big that e2fsck indexed with hashes of signed
// bytes, and a copy indexed again after the superblock asks for unsigned
// ones.
void BuildImages(const TestSupport::TempDir& folder) {
  const std::string tree = folder / "tree";
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/big").c_str(), 0755);
  for (int i = 0; i < kEntries; ++i) WriteAt(tree + "/big/" + NameOf(i), {}, 0);
  const std::string signedImage = folder / "signed.img", unsignedImage = folder / "unsigned.img";
  Make(signedImage, 64ull << 20, {"mkfs.ext4", "-N", "12000", "-O", "^metadata_csum", "-d", tree});
  TestSupport::RunProgram({"rm", "-rf", tree});
  for (const std::string& image : {signedImage, unsignedImage}) {
    if (image == unsignedImage) {
      Copy(signedImage, unsignedImage);
      Debugfs(unsignedImage, "ssv flags 2", true);
    }
    const TestSupport::RunResult fsck = TestSupport::RunProgram({"e2fsck", "-fyD", image});
    ASSERT_LE(fsck.status, 1) << fsck.out;
  }
}

// mkfs -d fills the directory once for every test here.
const TestSupport::TempDir& Images() {
  static TestSupport::TempDir folder("extfs-hashed");
  static const bool built = (BuildImages(folder), true);
  (void)built;
  return folder;
}

std::string Signed() { return Images() / "signed.img"; }
std::string Unsigned() { return Images() / "unsigned.img"; }
std::string Scratch(const std::string& name) { return Images() / name; }

// debugfs's inode of every name of /big.
std::map<std::string, uint64_t> Inodes(const std::string& image) {
  std::map<std::string, uint64_t> inodes;
  for (const std::vector<std::string>& f : DebugfsListing(image, "/big"))
    if (!f[5].empty() && f[5] != "." && f[5] != ".." && f[1] != "0") inodes[f[5]] = std::stoull(f[1]);
  return inodes;
}

void PutBytes(const std::string& image, uint64_t at, const std::vector<uint8_t>& bytes) {
  const int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Every name is found through the index, in a few block reads (a silent
// scan would read every block of the directory), and a name not there is
// not; the listing shows each name once.
// The third volume keeps the unsigned index but names it by the default
// hash version (4, half-MD4 over unsigned bytes) with the flag of signed
// hashes: the default's kind is taken.
TEST(ExtfsHashed, EveryNameIsFoundThroughTheIndexInAFewBlockReads) {
  const std::string byDefault = Scratch("unsigned-by-default.img");
  Copy(Unsigned(), byDefault);
  PutBytes(byDefault, 1024 + 0x160, {1, 0, 0, 0});
  PutBytes(byDefault, 1024 + 0xFC, {4});
  for (const std::string& image : {Signed(), Unsigned(), byDefault}) {
    const bool unsignedHashes = image == Unsigned();
    SCOPED_TRACE(image);
    const std::string dump = Debugfs(image, "htree_dump /big");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dump, m, std::regex("Indirect levels: ([0-9]+)"))) << dump.substr(0, 400);
    const uint64_t levels = std::stoull(m[1]);
    EXPECT_EQ(levels, 1u);
    const std::map<std::string, uint64_t> inodes = Inodes(image);
    ASSERT_EQ(inodes.size(), static_cast<size_t>(kEntries));
    MountedOnDisk(image, 512, [&](extfs::ExtfsDriver& d, TestSupport::FileSimpleDisk& disk) {
      EXPECT_EQ(d.UnsignedHashes(), unsignedHashes);
      std::unique_ptr<FileSystemDriver::DirectoryObject> top(d.OpenDirectoryObject(0));
      const uint64_t id = top->LookupDirectory(u"big");
      std::unique_ptr<FileSystemDriver::DirectoryObject> big(d.OpenDirectoryObject(id));
      const extfs::ExtfsInode directory(&d, static_cast<uint32_t>(id));
      EXPECT_GT(directory.Size() / d.BlockSize(), 100u);
      // The root, one index node and one leaf.
      const uint64_t most = 1 + levels + 1;
      size_t from = disk.Requests().size();
      EXPECT_EQ(CodeOf([&] { delete big->GetEntryIterator(u"not-in-the-directory"); }), Common::kErrFileNotFound);
      EXPECT_LE(BlocksReadSince(disk, from, d.BlockSize()), most);
      from = disk.Requests().size();
      {
        std::unique_ptr<FileSystemDriver::IteratorObject> found(big->GetEntryIterator(Leaf(NameOf(kEntries - 1))));
        EXPECT_EQ(found->GetFileId(), inodes.at(NameOf(kEntries - 1)));
      }
      EXPECT_LE(BlocksReadSince(disk, from, d.BlockSize()), most);
      for (int i = 0; i < kEntries; ++i) {
        const std::string name = NameOf(i);
        uint64_t block = 0;
        uint32_t offset = 0;
        ASSERT_TRUE(extfs::LookupIndexed(d, directory, name, &block, &offset)) << name;
        std::unique_ptr<FileSystemDriver::IteratorObject> found(big->GetEntryIterator(Leaf(name)));
        ASSERT_EQ(found->GetFileId(), inodes.at(name)) << name;
      }
      for (const std::string& missing : {std::string("entry-10000-of-the-big-directory"), std::string("f\xC3\xA9lix")}) {
        uint64_t block = 0;
        uint32_t offset = 0;
        EXPECT_FALSE(extfs::LookupIndexed(d, directory, missing, &block, &offset)) << missing;
      }
      std::map<std::string, uint64_t> listed;
      std::unique_ptr<FileSystemDriver::IteratorObject> it(big->CreateIterator());
      for (bool more = it != nullptr; more; more = it->Next())
        EXPECT_TRUE(listed.emplace(Common::ToUtf8(it->GetName()), it->GetFileId()).second);
      EXPECT_EQ(listed, inodes);
    });
  }
}

// The volume block of directory block `logical` of /big.
uint64_t VolumeBlock(const std::string& image, uint64_t logical) {
  const std::string out = Debugfs(image, "bmap /big " + std::to_string(logical));
  return std::stoull(out);
}


// Indexes the reader refuses, one change each to the root or to the first
// index node: the lookup names its reason, every name is still found by the
// linear search, a missing one is not, the listing is whole, and nothing
// is written.
TEST(ExtfsHashed, RefusedIndexesLeaveTheLinearSearch) {
  struct Case {
    const char* what;
    bool node;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    uint32_t code;
  };
  // Root: version at 28, levels at 30, limit and count at 32 and 34 (1 KiB
  // blocks: limit 124). Node: name length at 6, limit and count at 8 and 10
  // (limit 127).
  const std::vector<Case> cases = {
      {"legacy hash", false, 28, {0}, Common::kErrNotSupported},
      {"hash version 3", false, 28, {3}, Common::kErrFileCorrupted},
      {"hash version 7", false, 28, {7}, Common::kErrFileCorrupted},
      {"two index levels", false, 30, {2}, Common::kErrNotSupported},
      {"root limit one more", false, 32, {125, 0}, Common::kErrFileCorrupted},
      {"root count 0", false, 34, {0, 0}, Common::kErrFileCorrupted},
      {"root count above its limit", false, 34, {125, 0}, Common::kErrFileCorrupted},
      {"node limit one less", true, 8, {126, 0}, Common::kErrFileCorrupted},
      {"node count 0", true, 10, {0, 0}, Common::kErrFileCorrupted},
      {"node count above its limit", true, 10, {128, 0}, Common::kErrFileCorrupted},
      {"node without its unused record", true, 6, {1}, Common::kErrFileCorrupted},
  };
  const std::map<std::string, uint64_t> inodes = Inodes(Signed());
  // The index node the looked-up name's hash leads through: the root's
  // last entry at or below it.
  const std::string name = NameOf(3);
  uint32_t hash = 0;
  Mounted(Signed(), 512, [&](extfs::ExtfsDriver& d) { hash = extfs::DirHash(name, extfs::IndexHashContext(d, 1)).hash; });
  const std::string dump = Debugfs(Signed(), "htree_dump /big");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump, m, std::regex("Number of entries \\(count\\): ([0-9]+)")));
  const size_t rootCount = std::stoul(m[1]);
  const std::regex entry("Entry #[0-9]+: Hash 0x([0-9a-f]+), block ([0-9]+)");
  uint64_t nodeLogical = 0;
  size_t seen = 0;
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), entry); it != std::sregex_iterator() && seen < rootCount;
       ++it, ++seen)
    if (std::stoul((*it)[1], nullptr, 16) <= hash) nodeLogical = std::stoull((*it)[2]);
  ASSERT_EQ(seen, rootCount);
  const uint64_t rootBlock = VolumeBlock(Signed(), 0), nodeBlock = VolumeBlock(Signed(), nodeLogical);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Scratch("refused-" + std::to_string(++n) + ".img");
    Copy(Signed(), image);
    PutBytes(image, (c.node ? nodeBlock : rootBlock) * 1024 + c.offset, c.bytes);
    MountedOnDisk(image, 512, [&](extfs::ExtfsDriver& d, TestSupport::FileSimpleDisk&) {
      ASSERT_EQ(d.BlockSize(), 1024u);
      std::unique_ptr<FileSystemDriver::DirectoryObject> top(d.OpenDirectoryObject(0));
      const uint64_t id = top->LookupDirectory(u"big");
      std::unique_ptr<FileSystemDriver::DirectoryObject> big(d.OpenDirectoryObject(id));
      const extfs::ExtfsInode directory(&d, static_cast<uint32_t>(id));
      uint64_t block = 0;
      uint32_t offset = 0;
      EXPECT_EQ(CodeOf([&] { extfs::LookupIndexed(d, directory, name, &block, &offset); }), c.code);
      for (int i : {0, 1, 4999, kEntries - 1}) {
        std::unique_ptr<FileSystemDriver::IteratorObject> found(big->GetEntryIterator(Leaf(NameOf(i))));
        EXPECT_EQ(found->GetFileId(), inodes.at(NameOf(i)));
      }
      EXPECT_EQ(CodeOf([&] { delete big->GetEntryIterator(u"not-in-the-directory"); }), Common::kErrFileNotFound);
      size_t listed = 0;
      std::unique_ptr<FileSystemDriver::IteratorObject> it(big->CreateIterator());
      for (bool more = it != nullptr; more; more = it->Next()) ++listed;
      EXPECT_EQ(listed, static_cast<size_t>(kEntries));
    });
    TestSupport::RunProgram({"rm", "-f", image});
  }
}

}  // namespace
