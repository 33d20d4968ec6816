// The host's file commands: each has --help; on images no driver of this
// build takes (sfdisk and mkfs.ext4 made them) each fails naming the image,
// the partition and the mounter's reason, and no byte changes (sha256). The
// copy out to a local folder runs over scripted trees with hostile names and
// loops: it makes nothing outside DEST.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "fsdrivers/framework/entry_requests.h"
#include "hostlibs/host/file_tree_walk.h"
#include "tests/fakes/fake_directory_base.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

RunResult Host(const std::string& image, std::vector<std::string> args) {
  args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image});
  return RunProgram(args);
}

std::string Sha256(const std::string& path) { return RunProgram({"sha256sum", path}).out.substr(0, 64); }

TEST(HostFileCommands, EachCommandHasHelp) {
  for (const char* command : {"ls", "cat", "cp-out", "put", "mkdir", "rm", "mv", "ln", "chmod", "chown", "touch"}) {
    SCOPED_TRACE(command);
    const RunResult r = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, command, "--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(command), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--partition"), std::string::npos) << r.out;
  }
}

TEST(HostFileCommands, WithoutADriverEveryCommandFailsAndWritesNothing) {
  TestSupport::TempDir dir;
  // A partition holding no file system at all: every driver declines it.
  const std::string image = dir / "blank.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "40M", image}).status, 0);
  const RunResult laid = RunProgram({"sfdisk", "-q", "--no-reread", image}, "label: dos\nstart=2048, size=65536, type=83\n");
  ASSERT_EQ(laid.status, 0) << laid.err;
  const std::string local = dir / "local.txt";
  ASSERT_EQ(RunProgram({"sh", "-c", "echo hi > " + local}).status, 0);
  const std::string before = Sha256(image);
  const std::string dest = dir / "out";
  const std::vector<std::vector<std::string>> runs = {
      {"ls", "/", "-l"},        {"cat", "/a.txt"},          {"cp-out", "/", dest},
      {"put", local, "/a.txt", "--commit"}, {"mkdir", "/d", "--commit"}, {"rm", "/a.txt", "--commit"},
      {"mv", "/a", "/b", "--commit"},      {"mkdir", "/d"},
      {"ln", "-s", "a", "/l", "--commit"}, {"ln", "/a.txt", "/h", "--commit"}, {"chmod", "600", "/a.txt", "--commit"},
      {"chown", "1:1", "/a.txt", "--commit"}, {"touch", "/a.txt", "--commit"}, {"cat", "--fork", "rsrc", "/a.txt"},
      {"put", "--fork", "rsrc", local, "/a.txt", "--commit"}};
  for (std::vector<std::string> run : runs) {
    SCOPED_TRACE(run[0]);
    run.insert(run.begin() + 1, {"--disk", "0", "--partition", "1"});
    const RunResult r = Host(image, run);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(image), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("partition 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to mount the volume using file drivers."), std::string::npos) << r.err;
    EXPECT_EQ(Sha256(image), before);
  }
  EXPECT_FALSE(std::filesystem::exists(dest));
}

// ---- the copy out, over scripted trees

struct Node {
  bool directory = false;
  std::string data;
  std::vector<std::u16string> children;  // names as the tree gives them
  std::map<std::u16string, int> at;       // name -> node
  const char16_t* link = nullptr;         // a symbolic link's target
  uint32_t special = 0;                   // a FIFO's, device's or socket's kind
  uint32_t major = 0, minor = 0;
};

uint32_t KindOf(const Node& node) {
  if (node.special != 0) return node.special;
  return node.link ? EntryKinds::kSymlink : node.directory ? EntryKinds::kDirectory : EntryKinds::kRegular;
}

class ScriptedTree;

class MemoryFile : public rio_file {
 public:
  explicit MemoryFile(std::string data) : data_(std::move(data)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = static_cast<uint32_t>(std::min<uint64_t>(size, data_.size() - at_));
    std::memcpy(buffer, data_.data() + at_, count);
    at_ += count;
    if (count == 0) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
  }
  void Write(const void*, uint32_t, uint32_t& count) override { count = 0; }
  void SetSize(uint64_t) override {}
  void Seek(uint64_t p) override { at_ = p; }
  uint64_t Tell(int64_t o) override { return at_ += o; }
  uint64_t SeekEnd(uint64_t o) override { return at_ = data_.size() + o; }

 private:
  std::string data_;
  uint64_t at_ = 0;
};

class NameIterator : public i_dir::iterator {
 public:
  NameIterator(const std::vector<Node>& nodes, int node) : nodes_(nodes), node_(node) {}
  void Next() override {
    if (++at_ >= nodes_[node_].children.size()) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
  }
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return nodes_[node_].children[at_].c_str(); }
  uint64_t GetSize() override { return nodes_[Child()].data.size(); }
  uint32_t GetFileType() override { return KindOf(nodes_[Child()]); }
  const char16_t* GetLinkTarget() override { return nodes_[Child()].link; }
  uint32_t GetDeviceMajor() override { return nodes_[Child()].major; }
  uint32_t GetDeviceMinor() override { return nodes_[Child()].minor; }
  bool IsNameWhole() override { return true; }
  // The node the iterator stands on.
  int Child() const { return nodes_[node_].at.at(nodes_[node_].children[at_]); }

 private:
  const std::vector<Node>& nodes_;
  int node_;
  size_t at_ = 0;
};

class SingleIterator : public i_dir::iterator {
 public:
  SingleIterator(const Node& node, std::u16string name) : node_(node), name_(std::move(name)) {}
  void Next() override { ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd)); }
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return name_.c_str(); }
  uint64_t GetSize() override { return 0; }
  uint32_t GetFileType() override { return KindOf(node_); }
  const char16_t* GetLinkTarget() override { return node_.link; }

 private:
  const Node& node_;
  std::u16string name_;
};

// With `dropsTrailingDots`, names are looked up as Windows-style trees do,
// without their trailing dots, so such a name reaches another entry.
class TreeDir : public Fakes::StubDirectory {
 public:
  TreeDir(const std::vector<Node>& nodes, int node, bool dropsTrailingDots = false)
      : nodes_(nodes), node_(node), dropsTrailingDots_(dropsTrailingDots) {}
  rio_dir* OpenDirectory(const char16_t* name) override {
    const int n = Find(name);
    if (n < 0 || !nodes_[n].directory) return Refuse<rio_dir>();
    return new TreeDir(nodes_, n, dropsTrailingDots_);
  }
  rio_dir* Duplicate() override { return new TreeDir(nodes_, node_, dropsTrailingDots_); }
  ri_file* OpenFile(const char16_t* name, bool) override { return OpenNode(Find(name)); }
  ri_file* OpenFileAt(const i_dir::iterator* entry, bool) override {
    auto* at = dynamic_cast<const NameIterator*>(entry);
    return at ? OpenNode(at->Child()) : Refuse<ri_file>();
  }
  i_dir::iterator* CreateIterator() override {
    if (nodes_[node_].children.empty()) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
      return nullptr;
    }
    return new NameIterator(nodes_, node_);
  }
  // Stands on the entry found, under its own name.
  i_dir::iterator* GetEntryIterator(const char16_t* name) override {
    std::u16string found;
    const int n = Find(name, &found);
    if (n < 0) return Refuse<i_dir::iterator>();
    return new SingleIterator(nodes_[n], found);
  }
  uint32_t CompareLocation(i_dir* other) override {
    auto* tree = dynamic_cast<TreeDir*>(other);
    return tree && tree->node_ == node_ ? 0 : 2;
  }
  // The node is the directory's identity, as an inode is on a volume.
  void Control(void* request) override {
    auto* asked = static_cast<DirectoryIdentityRequest*>(request);
    if (asked->code != ControlCode('D', 'R', 'I', 'D')) return StubDirectory::Control(request);
    asked->identity = static_cast<uint64_t>(node_);
  }
  using StubDirectory::OpenDirectoryPath;

 private:
  ri_file* OpenNode(int n) {
    if (n < 0 || nodes_[n].directory) return Refuse<ri_file>();
    return new MemoryFile(nodes_[n].data);
  }
  int Find(const char16_t* name, std::u16string* found = nullptr) const {
    std::u16string key = name;
    while (dropsTrailingDots_ && key.size() > 1 && key.back() == u'.') key.pop_back();
    auto it = nodes_[node_].at.find(key);
    if (it == nodes_[node_].at.end()) return -1;
    if (found) *found = it->first;
    return it->second;
  }
  const std::vector<Node>& nodes_;
  int node_;
  bool dropsTrailingDots_;
};

// Node 0 is the root; `entries` adds (parent, name, child) links.
std::vector<Node> Tree(std::vector<Node> nodes, const std::vector<std::tuple<int, std::u16string, int>>& entries) {
  for (const auto& e : entries) {
    nodes[std::get<0>(e)].children.push_back(std::get<1>(e));
    nodes[std::get<0>(e)].at[std::get<1>(e)] = std::get<2>(e);
  }
  return nodes;
}

std::vector<std::string> Listing(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(e.path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HostFileCommands, CopyOutStaysInsideTheDestination) {
  const Node dir{true, "", {}, {}};
  const Node file{false, "data", {}, {}};
  // Each directory a new one, one below the other past any walk's bound.
  std::vector<Node> deep(300, dir);
  std::vector<std::tuple<int, std::u16string, int>> chain;
  for (int i = 0; i + 1 < static_cast<int>(deep.size()); ++i) chain.emplace_back(i, u"d", i + 1);
  const struct {
    const char* what;
    std::vector<Node> nodes;
    std::vector<std::tuple<int, std::u16string, int>> entries;
    const char* refusal;  // null: copies
  } cases[] = {
      {"a plain tree", {dir, dir, file, file}, {{0, u"sub", 1}, {1, u"f", 2}, {0, u"g", 3}}, nullptr},
      {"an empty name", {dir, file}, {{0, u"", 1}}, "refusing the entry \"\""},
      {"a dot", {dir, file}, {{0, u".", 1}}, "refusing the entry \".\""},
      {"a dot dot", {dir, dir}, {{0, u"..", 1}}, "refusing the entry \"..\""},
      {"a slash", {dir, file}, {{0, u"../escape", 1}}, "refusing the entry \"../escape\""},
      {"a loop", {dir, dir}, {{0, u"sub", 1}, {1, u"back", 0}}, "comes again on its own path"},
      {"a directory holding itself", {dir, dir}, {{0, u"sub", 1}, {1, u"self", 1}}, "comes again on its own path"},
      {"a tree nested past the bound", deep, chain, "directories nest deeper than 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir place;
    const std::vector<Node> nodes = Tree(c.nodes, c.entries);
    TreeDir root(nodes, 0);
    const std::string dest = place / "dest";
    std::string why;
    const bool copied = Host::CopyEntryOut(root, u"", dest, {}, why);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(copied) << why;
      EXPECT_EQ(Listing(dest), (std::vector<std::string>{"g", "sub", "sub/f"}));
    } else {
      EXPECT_FALSE(copied);
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
    // Nothing but DEST appeared beside it.
    for (const auto& e : std::filesystem::directory_iterator(std::string(place / "")))
      EXPECT_EQ(e.path().filename().string(), "dest");
  }
}

// Each file of a copied tree is the entry its listing gave, with that
// entry's bytes, even where its name would reach another one; a folder
// opened by such a name is refused, naming why, before it is made.
TEST(HostFileCommands, CopyOutTakesEachFileTheListingGave) {
  const Node dir{true, "", {}, {}};
  const std::vector<Node> files = Tree({dir, {false, "dotted", {}, {}}, {false, "plain", {}, {}}},
                                       {{0, u"trail.", 1}, {0, u"trail", 2}});
  TestSupport::TempDir place;
  TreeDir root(files, 0, true);
  std::string why;
  const std::string dest = place / "files";
  ASSERT_TRUE(Host::CopyEntryOut(root, u"", dest, {}, why)) << why;
  EXPECT_EQ(Listing(dest), (std::vector<std::string>{"trail", "trail."}));
  EXPECT_EQ(RunProgram({"cat", dest + "/trail."}).out, "dotted");
  EXPECT_EQ(RunProgram({"cat", dest + "/trail"}).out, "plain");

  const std::vector<Node> folders =
      Tree({dir, dir, dir, {false, "dotted", {}, {}}, {false, "plain", {}, {}}},
           {{0, u"dir.", 1}, {0, u"dir", 2}, {1, u"inner", 3}, {2, u"inner", 4}});
  TreeDir other(folders, 0, true);
  const std::string refused = place / "folders";
  EXPECT_FALSE(Host::CopyEntryOut(other, u"", refused, {}, why));
  EXPECT_NE(why.find("/dir.: the file system takes the name dir. for the entry dir and cannot reach it exactly"),
            std::string::npos)
      << why;
  EXPECT_FALSE(std::filesystem::exists(refused + "/dir."));
}

// Records the size of every read and where its buffer lies in its page; a
// file told so cannot give its size.
class RecordingFile : public MemoryFile {
 public:
  explicit RecordingFile(std::string data, bool sizeFails = false)
      : MemoryFile(std::move(data)), sizeFails_(sizeFails) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    asked.emplace_back(size, reinterpret_cast<uintptr_t>(buffer) % 4096);
    MemoryFile::Read(buffer, size, count);
  }
  uint64_t GetSize() override {
    if (!sizeFails_) return MemoryFile::GetSize();
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrAccessDenied));
    return 0;
  }
  std::vector<std::pair<uint32_t, uintptr_t>> asked;

 private:
  bool sizeFails_;
};

std::string PatternOf(size_t bytes) {
  std::string content(bytes, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 4093);
  return content;
}

// Sends `file` out to `out` and gives back all `out` then holds; closes it.
std::string WriteOutAndReadBack(ri_file& file, FILE* out) {
  std::string why;
  EXPECT_TRUE(Host::WriteFileOut(file, out, why)) << why;
  std::fflush(out);
  const long size = std::ftell(out);
  std::rewind(out);
  std::string written(static_cast<size_t>(size > 0 ? size : 0), '\0');
  written.resize(std::fread(&written[0], 1, written.size(), out));
  std::fclose(out);
  return written;
}

// A file goes out four MiB at a time from one page-aligned buffer (drivers
// then read straight into it, and the kernel copies it out at full speed),
// written after what the stream already holds, also to a stream without a
// descriptor.
TEST(HostFileCommands, AFileGoesOutInMibRunsFromAnAlignedBufferAfterWhatTheStreamHolds) {
  const std::string content = PatternOf(10000000);
  for (const bool descriptor : {true, false}) {
    SCOPED_TRACE(descriptor ? "a file stream" : "a memory stream");
    std::vector<char> memory(content.size() + 64);
    FILE* out = descriptor ? std::tmpfile() : fmemopen(memory.data(), memory.size(), "w+");
    ASSERT_NE(out, nullptr);
    std::fputs("lead:", out);
    RecordingFile file(content);
    const std::string written = WriteOutAndReadBack(file, out);
    EXPECT_TRUE(written == "lead:" + content) << written.size() << " bytes";
    ASSERT_GE(file.asked.size(), 3u);
    for (const auto& [asked, offAPage] : file.asked) {
      EXPECT_EQ(asked, 4u << 20);
      EXPECT_EQ(offAPage, 0u);
    }
  }
}

// A file smaller than a run asks for a page-aligned buffer just past its
// size, so a few bytes do not grow the heap by four MiB; where its size
// cannot be told it goes out in whole runs. Either way every byte arrives.
TEST(HostFileCommands, ASmallFileGoesOutThroughABufferOfItsOwnSize) {
  constexpr uint32_t kRun = 4u << 20;
  const struct {
    size_t bytes;
    bool sizeFails;
    uint32_t ask;
  } kCases[] = {
      {0, false, 4096},           {1, false, 4096},        {3000, false, 4096},
      {4096, false, 8192},        {4097, false, 8192},     {kRun - 1, false, kRun},
      {kRun, false, kRun},        {kRun + 1, false, kRun}, {3000, true, kRun},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.sizeFails ? " bytes, size unknown" : " bytes"));
    const std::string content = PatternOf(c.bytes);
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    RecordingFile file(content, c.sizeFails);
    const std::string written = WriteOutAndReadBack(file, out);
    EXPECT_TRUE(written == content) << written.size() << " bytes";
    ASSERT_FALSE(file.asked.empty());
    for (const auto& [asked, offAPage] : file.asked) {
      EXPECT_EQ(asked, c.ask);
      EXPECT_EQ(offAPage, 0u);
    }
  }
}

TEST(HostFileCommands, LocalNames) {
  // A tree's names end at their NUL, so one holding it is refused where a
  // local name is made.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a\0b", 3), std::string("/")})
    EXPECT_FALSE(Host::IsSafeLocalName(bad)) << bad;
  for (const std::string& good : {std::string("a"), std::string("..."), std::string(".hidden"), std::string("a b")})
    EXPECT_TRUE(Host::IsSafeLocalName(good)) << good;
}

TEST(HostFileCommands, TreePaths) {
  const struct {
    const char* path;
    std::vector<std::u16string> names;
    bool refused;
  } cases[] = {{"/", {}, false},           {"", {}, false},          {"/a//b/", {u"a", u"b"}, false},
               {"a/b", {u"a", u"b"}, false}, {"/a/../b", {}, true},   {"./a", {}, true},
               {"/a/.", {}, true},          {"/\xff", {}, true},     {"/...", {u"..."}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::u16string> names;
    std::string why;
    EXPECT_EQ(Host::SplitTreePath(c.path, names, why), !c.refused);
    if (!c.refused) EXPECT_EQ(names, c.names);
    if (c.refused) EXPECT_NE(why.find(c.path), std::string::npos) << why;
  }
}

TEST(HostFileCommands, CopyOutRefusesAnExistingTarget) {
  TestSupport::TempDir place;
  const std::vector<Node> nodes = Tree({{true, "", {}, {}}, {false, "new", {}, {}}}, {{0, u"f", 1}});
  TreeDir root(nodes, 0);
  const std::string dest = place / "there";
  ASSERT_EQ(RunProgram({"sh", "-c", "echo old > " + dest}).status, 0);
  std::string why;
  EXPECT_FALSE(Host::CopyEntryOut(root, u"f", dest, {}, why));
  EXPECT_NE(why.find(dest), std::string::npos) << why;
  EXPECT_EQ(RunProgram({"cat", dest}).out, "old\n");
  // A link in DEST's place is not followed either.
  const std::string link = place / "link";
  ASSERT_EQ(symlink("/nonexistent-target", link.c_str()), 0);
  EXPECT_FALSE(Host::CopyEntryOut(root, u"f", link, {}, why));
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-target"));
  // A file copies to a fresh name.
  EXPECT_TRUE(Host::CopyEntryOut(root, u"f", std::string(place / "fresh"), {}, why)) << why;
  EXPECT_EQ(RunProgram({"cat", std::string(place / "fresh")}).out, "new");
}

// A link is copied as a link holding its target's text, whatever it points
// at: nothing it names is read, made or written, in DEST or outside.
TEST(HostFileCommands, CopyOutMakesLinksWithoutFollowingThem) {
  TestSupport::TempDir place;
  const std::string outside = place / "outside";
  ASSERT_EQ(RunProgram({"mkdir", outside}).status, 0);
  std::u16string outsideFile;
  ASSERT_TRUE(Common::Utf8ToUtf16(outsideFile, outside + "/victim"));
  Node up{false, "", {}, {}, u"../.."};
  Node away{false, "", {}, {}, outsideFile.c_str()};
  Node inside{false, "", {}, {}, u"sub/f"};
  Node empty{false, "", {}, {}, u""};
  const Node dir{true, "", {}, {}};
  const Node file{false, "data", {}, {}};
  const std::vector<Node> nodes =
      Tree({dir, up, away, inside, dir, file}, {{0, u"up", 1}, {0, u"away", 2}, {0, u"in", 3}, {0, u"sub", 4}, {4, u"f", 5}});
  TreeDir root(nodes, 0);
  std::string why;
  const std::string dest = place / "tree";
  ASSERT_TRUE(Host::CopyEntryOut(root, u"", dest, {}, why)) << why;
  EXPECT_EQ(Listing(dest), (std::vector<std::string>{"away", "in", "sub", "sub/f", "up"}));
  const struct {
    const char* name;
    std::string target;
  } links[] = {{"up", "../.."}, {"away", outside + "/victim"}, {"in", "sub/f"}};
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    const std::string path = dest + "/" + l.name;
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(std::filesystem::read_symlink(path).string(), l.target);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside + "/victim")));
  // One link on its own, as DEST; a link already there is not followed.
  const std::string one = place / "one";
  ASSERT_TRUE(Host::CopyEntryOut(root, u"away", one, {false}, why)) << why;
  EXPECT_EQ(std::filesystem::read_symlink(one).string(), outside + "/victim");
  EXPECT_FALSE(Host::CopyEntryOut(root, u"sub", one, {}, why));
  EXPECT_NE(why.find("File exists"), std::string::npos) << why;
  EXPECT_FALSE(Host::CopyEntryOut(root, u"in", one, {}, why));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // A link with no target is no link to make.
  const std::vector<Node> bad = Tree({dir, empty}, {{0, u"void", 1}});
  TreeDir badRoot(bad, 0);
  EXPECT_FALSE(Host::CopyEntryOut(badRoot, u"", std::string(place / "bad"), {}, why));
  EXPECT_NE(why.find("void: refusing the link's target"), std::string::npos) << why;
}

// FIFOs and sockets are made by anyone, devices with the right to make
// them; without it each device is named as skipped and the rest copied,
// and with nowhere to name it the copy fails naming it.
TEST(HostFileCommands, CopyOutMakesSpecialFilesAndNamesDevicesItCannotMake) {
  const Node dir{true, "", {}, {}};
  Node fifo{false, "", {}, {}, nullptr, EntryKinds::kFifo};
  Node sock{false, "", {}, {}, nullptr, EntryKinds::kSocket};
  Node chr{false, "", {}, {}, nullptr, EntryKinds::kCharDevice, 1, 3};
  Node blk{false, "", {}, {}, nullptr, EntryKinds::kBlockDevice, 7, 2};
  const std::vector<Node> nodes = Tree({dir, fifo, sock, chr, blk, dir, {false, "after", {}, {}}},
                                       {{0, u"fifo", 1}, {0, u"sock", 2}, {0, u"null", 3}, {0, u"loop", 4},
                                        {0, u"sub", 5}, {5, u"f", 6}});
  TreeDir root(nodes, 0);
  const struct {
    const char* what;
    bool makeDevices;
    std::vector<std::string> made;
    std::vector<std::string> skipped;
  } cases[] = {
      {"with the right", true, {"fifo", "loop", "null", "sock", "sub", "sub/f"}, {}},
      {"without it", false, {"fifo", "sock", "sub", "sub/f"}, {"null", "loop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.makeDevices && geteuid() != 0) continue;
    TestSupport::TempDir place;
    const std::string dest = place / "dest";
    std::vector<std::string> skipped;
    Host::CopyOptions options;
    options.makeDevices = c.makeDevices;
    options.skipped = &skipped;
    std::string why;
    ASSERT_TRUE(Host::CopyEntryOut(root, u"", dest, options, why)) << why;
    EXPECT_EQ(Listing(dest), c.made);
    std::vector<std::string> expected;
    for (const std::string& name : c.skipped) expected.push_back(dest + "/" + name);
    EXPECT_EQ(skipped, expected);
    const struct {
      const char* name;
      mode_t type;
      unsigned major, minor;
    } kinds[] = {{"fifo", S_IFIFO, 0, 0}, {"sock", S_IFSOCK, 0, 0}, {"null", S_IFCHR, 1, 3}, {"loop", S_IFBLK, 7, 2}};
    for (const auto& k : kinds) {
      struct stat st {};
      if (lstat((dest + "/" + k.name).c_str(), &st) != 0) continue;
      EXPECT_EQ(st.st_mode & S_IFMT, k.type) << k.name;
      if (k.type == S_IFCHR || k.type == S_IFBLK) EXPECT_EQ(st.st_rdev, makedev(k.major, k.minor)) << k.name;
    }
    EXPECT_EQ(RunProgram({"cat", dest + "/sub/f"}).out, "after");
  }
  TestSupport::TempDir place;
  Host::CopyOptions nowhere;
  nowhere.makeDevices = false;
  std::string why;
  EXPECT_FALSE(Host::CopyEntryOut(root, u"", std::string(place / "dest"), nowhere, why));
  EXPECT_NE(why.find("/null: a device is made only with the right to make devices"), std::string::npos) << why;
}

}  // namespace
