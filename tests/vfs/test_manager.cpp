// The add-on's manager, files and folders over temporary local trees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/process.h"
#include "vfs/addon/addon.h"

namespace manager_cases {

using namespace FileManagement::Addon;
namespace fs = std::filesystem;

// Collects the providers that EnumerateProviders hands over. Holding them as shared pointers lets
// LocalManager search them after the enumeration has returned.
struct Sink : VfsProviderSink {
  void Add(const boost::shared_ptr<VfsProvider>& provider) override { providers.push_back(provider); }
  std::vector<boost::shared_ptr<VfsProvider>> providers;
};

// Answers every request with default-constructed credentials, since the local tree is opened
// without a login.
struct NoCredentials : CredentialsSource {
  FileManagement::LoginCredentials GetCredentials(const std::u16string&) override { return {}; }
};

// Walks the add-on's whole chain: enumerate the providers, pick one by prefix, create its Vfs,
// then ask that for a manager. The add-on, sink and Vfs handle are locals, so the returned manager
// has to work after they are gone.
boost::shared_ptr<VfsManager> LocalManager() {
  VfsAddonImpl addon;
  Sink sink;
  addon.EnumerateProviders(sink);
  for (const auto& p : sink.providers) {
    if (p->GetPrefix() != u"avfs:/localos") continue;
    boost::shared_ptr<Vfs> vfs;
    boost::shared_ptr<VfsManager> manager;
    EXPECT_FALSE(p->CreateVfs(boost::shared_ptr<CredentialsSource>(new NoCredentials), vfs).Failed());
    EXPECT_FALSE(vfs->CreateManager(manager).Failed());
    return manager;
  }
  // ADD_FAILURE records the failure but doesn't stop the test, so each caller asserts the returned
  // pointer before using it.
  ADD_FAILURE() << "no local provider";
  return nullptr;
}

// The local path follows the prefix and a question mark, so "/dev/null" becomes
// "avfs:/localos?/dev/null".
std::u16string At(const std::string& path) { return u"avfs:/localos?" + Common::ToUtf16(path); }

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next step looks at it. An existing file is truncated first.
void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VfsManager, OpenFileTakesEveryKindButFoldersAndOpenFolderTakesFiles) {
  TestSupport::TempDir dir("corvane-vfs-manager");
  const std::string base = dir.Path();
  Put(base + "/f", "abc");
  fs::create_directory(base + "/d");
  fs::create_symlink(base + "/f", base + "/link");
  auto manager = LocalManager();
  ASSERT_TRUE(manager);
  struct Row {
    std::string path;
    uint32_t code;
  };
  // Only the folder is refused. The link is followed to its file, and a character device opens
  // like a regular file.
  const Row rows[] = {{base + "/d", 0x920017}, {base + "/f", 0}, {base + "/link", 0}, {"/dev/null", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    boost::shared_ptr<File> file;
    EXPECT_EQ(manager->OpenFile(At(row.path), file).Code(), row.code);
    EXPECT_EQ(!file, row.code != 0) << "the output is written only on success";
  }
  boost::shared_ptr<Folder> folder;
  // Opening a regular file as a folder succeeds, so success here doesn't prove that the address
  // names a directory.
  EXPECT_FALSE(manager->OpenFolder(At(base + "/f"), folder).Failed());
  EXPECT_TRUE(folder);
}

TEST(VfsManager, DeleteRemovesWhatItNamesAndKeepsANonEmptyFolderWithoutTheFlag) {
  struct Row {
    const char* name;
    bool recursive;
    bool gone;
  };
  // A missing entry counts as deleted. The full folder without the flag also answers 0 although it
  // stays, so code 0 alone doesn't tell a caller that the entry is gone.
  const Row rows[] = {{"missing", false, true}, {"file", false, true},  {"empty", false, true},
                      {"full", false, false},   {"full", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.recursive ? " -R" : ""));
    // Built inside the loop so that each row starts from the same tree; "full" is used twice and
    // the last row removes it.
    TestSupport::TempDir dir("corvane-vfs-delete");
    const std::string base = dir.Path();
    Put(base + "/file", "x");
    fs::create_directory(base + "/empty");
    fs::create_directories(base + "/full/sub");
    Put(base + "/full/sub/a", "a");
    Put(base + "/canary", "keep");
    auto manager = LocalManager();
    ASSERT_TRUE(manager);
    const std::string path = base + "/" + row.name;
    EXPECT_EQ(manager->Delete(At(path), row.recursive).Code(), 0u);
    // symlink_status looks at the entry itself and doesn't follow a link.
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), row.gone);
    if (!row.gone) {
      EXPECT_EQ(Content(base + "/full/sub/a"), "a");
    }
    EXPECT_EQ(Content(base + "/canary"), "keep");
  }
}

TEST(VfsManager, CreateFileMakesAMissingFileAndKeepsAnExistingOne) {
  TestSupport::TempDir dir("corvane-vfs-create");
  const std::string base = dir.Path();
  Put(base + "/old", "content");
  auto manager = LocalManager();
  ASSERT_TRUE(manager);
  for (const char* name : {"old", "new"}) {
    SCOPED_TRACE(name);
    boost::shared_ptr<File> file;
    ASSERT_EQ(manager->CreateFile(At(base + "/" + name), file).Code(), 0u);
    ASSERT_TRUE(file);
    EXPECT_TRUE(fs::is_regular_file(base + "/" + name));
  }
  EXPECT_EQ(fs::file_size(base + "/new"), 0u);
}

TEST(VfsManager, HostileNamesAreRefusedAndNothingChanges) {
  TestSupport::TempDir dir("corvane-vfs-names");
  // The working folder sits one level below the temporary one, so a name that climbed out through
  // ".." would show up in the entry count at the end.
  const std::string base = dir.Path() + "/top";
  fs::create_directories(base + "/a/b");
  fs::create_directory(base + "/keep");
  Put(dir.Path() + "/canary", "keep");
  auto manager = LocalManager();
  ASSERT_TRUE(manager);
  // The explicit length keeps the embedded null and the "y" after it; without it the string would
  // end at "x".
  const std::u16string names[] = {u".", u"..", u"a/b", u"", std::u16string(u"x\0y", 3)};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(Common::ToUtf8(name));
    boost::shared_ptr<Folder> folder;
    // The same bad name gives different codes: 0x4000A from CreateFolder and 0x40009 from Rename.
    EXPECT_EQ(manager->CreateFolder(At(base), name, folder).Code(), 0x4000Au);
    EXPECT_FALSE(folder);
    ASSERT_FALSE(manager->OpenFolder(At(base + "/keep"), folder).Failed());
    EXPECT_EQ(folder->Rename(name).Code(), 0x40009u);
    EXPECT_TRUE(fs::is_directory(base + "/keep"));
  }
  boost::shared_ptr<Folder> folder;
  EXPECT_TRUE(manager->CreateFolder(At(base), u"a", folder).Failed()) << "an existing folder";
  ASSERT_EQ(manager->CreateFolder(At(base), u"made", folder).Code(), 0u);
  EXPECT_TRUE(fs::is_directory(base + "/made"));
  // The trailing slash is deliberate: the rename must still act on "keep" itself and leave "moved"
  // beside it.
  ASSERT_FALSE(manager->OpenFolder(At(base + "/keep/"), folder).Failed());
  ASSERT_FALSE(folder->Rename(u"moved").Failed());
  EXPECT_TRUE(fs::is_directory(base + "/moved"));
  EXPECT_FALSE(fs::exists(base + "/keep"));
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.Path())) entries += e.path().filename() != "" ? 1 : 0;
  EXPECT_EQ(entries, 2u) << "only top and the canary";
  EXPECT_EQ(Content(dir.Path() + "/canary"), "keep");
}

TEST(VfsFile, ReadsInChunksAndWritesByMode) {
  TestSupport::TempDir dir("corvane-vfs-rw");
  const std::string path = dir.Path() + "/f";
  std::string bytes(3000000, '\0');
  // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern along the file, so data
  // read from a wrong offset is unlikely to match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  Put(path, bytes);
  auto manager = LocalManager();
  ASSERT_TRUE(manager);
  boost::shared_ptr<File> file;
  ASSERT_FALSE(manager->OpenFile(At(path), file).Failed());
  std::unique_ptr<FileReader> reader;
  ASSERT_FALSE(file->GetReader(reader).Failed());
  struct ReadRow {
    uint64_t offset;
    uint32_t size;
    size_t got;
  };
  // One read returns at most 1024000 bytes, and size 0 asks for that maximum. At 2999990 only 10
  // of the 100 bytes requested remain, and a read at or past the end succeeds with none.
  const ReadRow reads[] = {{0, 0, 1024000},       {10, 5000000, 1024000}, {1, 1023999, 1023999},
                           {2999990, 100, 10},    {3000000, 5, 0},        {4000000, 5, 0}};
  for (const ReadRow& row : reads) {
    SCOPED_TRACE(std::to_string(row.offset) + "+" + std::to_string(row.size));
    // Starts with three stale bytes, so the size check shows that Read replaces the contents and
    // doesn't append.
    std::vector<uint8_t> buffer(3, 9);
    ASSERT_FALSE(reader->Read(row.offset, row.size, buffer).Failed());
    ASSERT_EQ(buffer.size(), row.got);
    // The offset is clamped because substr throws past the end; 4000000 becomes 3000000 and yields
    // an empty string.
    EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) ==
                bytes.substr(std::min<size_t>(row.offset, bytes.size()), row.got));
    // Into the caller's memory: the same bytes, nothing past the chunk.
    std::vector<uint8_t> room(1024000 + 64, 0xA5);
    uint32_t count = 7;
    ASSERT_FALSE(reader->ReadInto(row.offset, row.size, room.data(), count).Failed());
    ASSERT_EQ(count, row.got);
    EXPECT_TRUE(std::string(room.begin(), room.begin() + count) ==
                bytes.substr(std::min<size_t>(row.offset, bytes.size()), row.got));
    // The part of the buffer ReadInto may touch follows the requested size, not the count: for 100
    // bytes at 2999990 the count is 10, and the fill must be intact from byte 100 on.
    const size_t chunk = row.size >= 1 && row.size < 1024000 ? row.size : 1024000;
    EXPECT_TRUE(std::all_of(room.begin() + chunk, room.end(), [](uint8_t b) { return b == 0xA5; }));
  }
  std::unique_ptr<FileWriter> writer;
  ASSERT_FALSE(file->GetWriter(writer).Failed());
  struct WriteRow {
    uint64_t offset;
    uint32_t mode;
    std::string data;
    uint32_t code;
    std::string after;
  };
  // Rows build on each other, so their order matters. Mode 0 overwrites in place, mode 1 appends
  // whatever the offset, and mode 2 cuts the file at the offset before writing: "hELlo!" cut at 3
  // plus "p" gives "hELp". Mode 3 is refused and changes nothing.
  const WriteRow writes[] = {{0, 2, "", 0, ""},          {0, 0, "hello", 0, "hello"}, {1, 0, "EL", 0, "hELlo"},
                             {0, 1, "!", 0, "hELlo!"},   {3, 2, "p", 0, "hELp"},      {0, 3, "zz", 0x920031, "hELp"}};
  for (const WriteRow& row : writes) {
    SCOPED_TRACE("mode " + std::to_string(row.mode) + " " + row.data);
    EXPECT_EQ(writer->Write(row.offset, row.mode, std::vector<uint8_t>(row.data.begin(), row.data.end())).Code(),
              row.code);
    // Read through a separate stream before any Flush, so each write must already be visible to
    // other readers.
    EXPECT_EQ(Content(path), row.after);
  }
  EXPECT_EQ(writer->Flush().Code(), 0u);
  EXPECT_EQ(Content(path), "hELp");
}

TEST(VfsFile, AFullDiskIsAWriteErrorWithTheDiskFullInside) {
  auto manager = LocalManager();
  ASSERT_TRUE(manager);
  boost::shared_ptr<File> file;
  // On Linux this device opens normally but fails every write with "no space left", which produces
  // the error without filling a real disk.
  ASSERT_FALSE(manager->OpenFile(At("/dev/full"), file).Failed());
  std::unique_ptr<FileWriter> writer;
  ASSERT_FALSE(file->GetWriter(writer).Failed());
  const Common::Error failed = writer->Write(0, 0, std::vector<uint8_t>(4096, 1));
  // The outer code reports the failed write and the nested reason carries the disk-full cause;
  // Write itself must return both, without waiting for Flush.
  EXPECT_EQ(failed.Code(), 0x92001Au);
  EXPECT_EQ(failed.Reason().Code(), 0x40004u);
}

}  // namespace manager_cases
