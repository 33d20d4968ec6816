// Folder statistics over a fake tree: what counts as a file, a folder or
// nothing, reparse entries entered once per target, folders that cannot be
// opened, an early stop, and the progress packets posted only where an
// operation context runs. The network check over fake VFSes: which prefixes
// need a user name, and how often an item asks the credentials source.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/progress.h"
#include "common/text.h"
#include "hostlibs/dravenel/dravenel.h"
#include "hostlibs/dravenel/operational_context.h"
#include "tests/mount/unixtree/dmx_fake_mounter.h"
#include "tests/support/process.h"
#include "vfs/network_access.h"
#include "vfs/statistics.h"
#include "vfs/vfs.h"

namespace statistics_cases {

using DmxFakes::Node;

// Link targets of reparse entries; names of folders that refuse to open.
struct Extras {
  std::map<const Node*, std::u16string> targets;
  std::vector<std::u16string> closed;
};

class TargetIterator : public DmxFakes::Iterator {
 public:
  TargetIterator(Node* dir, const Extras& extras) : DmxFakes::Iterator(dir, nullptr), extras_(extras) {}
  const char16_t* GetLinkTarget() override {
    const auto found = extras_.targets.find(Current());
    return found == extras_.targets.end() ? nullptr : found->second.c_str();
  }

 private:
  const Extras& extras_;
};

class ExtrasDir : public DmxFakes::Dir {
 public:
  ExtrasDir(Node* node, const DmxFakes::Style& style, const Extras& extras)
      : DmxFakes::Dir(node, style, u"/"), style_(style), extras_(extras) {}
  rio_dir* OpenDirectory(const char16_t* name) override {
    std::unique_ptr<rio_dir> plain(DmxFakes::Dir::OpenDirectory(name));
    return plain ? new ExtrasDir(static_cast<DmxFakes::Dir*>(plain.get())->GetNode(), style_, extras_) : nullptr;
  }
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override {
    Node* n = const_cast<TargetIterator*>(static_cast<const TargetIterator*>(entry))->Current();
    for (const std::u16string& closed : extras_.closed)
      if (n && n->name == closed) return nullptr;
    return n ? new ExtrasDir(n, style_, extras_) : nullptr;
  }
  i_dir::iterator* CreateIterator() override { return new TargetIterator(GetNode(), extras_); }

 private:
  DmxFakes::Style style_;
  const Extras& extras_;
};

struct Counts {
  uint64_t bytes, files, folders;
  bool operator==(const Counts& o) const { return bytes == o.bytes && files == o.files && folders == o.folders; }
};

Counts Collect(Node& root, const Extras& extras) {
  DmxFakes::Style style;
  ExtrasDir dir(&root, style, extras);
  FileManagement::DirectoryStatisticCollector collector;
  FileManagement::WalkDirectoryTree(&dir, collector);
  return {collector.GetTotalSize(), collector.GetFilesNumber(), collector.GetFoldersNumber()};
}

TEST(DirectoryStatistics, CountsFilesFoldersAndBytesOfTheTreeBelow) {
  struct Case {
    const char* what;
    std::function<void(Node&, Extras&)> build;
    Counts want;
  };
  const Case cases[] = {
      {"an empty folder", [](Node&, Extras&) {}, {0, 0, 0}},
      {"two files and an empty folder",
       [](Node& r, Extras&) {
         r.Add(u"a", 0, 10);
         r.Add(u"b", 0, 20);
         r.Add(u"empty", 128);
       },
       {30, 2, 1}},
      {"a link counts as a file, devices, FIFOs and sockets count nothing",
       [](Node& r, Extras&) {
         r.Add(u"link", 5, 7);
         r.Add(u"chr", 1, 99);
         r.Add(u"blk", 2, 99);
         r.Add(u"fifo", 3, 99);
         r.Add(u"sock", 4, 99);
       },
       {7, 1, 0}},
      {"a container is entered but not counted",
       [](Node& r, Extras&) { r.Add(u"drive", 131)->Add(u"f", 0, 5); },
       {5, 1, 0}},
      {"reparse entries with one target are entered once",
       [](Node& r, Extras& e) {
         Node* a = r.Add(u"j1", 150);
         a->Add(u"f", 0, 4);
         Node* b = r.Add(u"j2", 151);
         b->Add(u"f", 0, 4);
         Node* c = r.Add(u"j3", 151);
         c->Add(u"g", 0, 1);
         e.targets[a] = u"C:\\target";
         e.targets[b] = u"C:\\target";
         e.targets[c] = u"C:\\other";
       },
       {5, 2, 0}},
      {"a folder that cannot be opened is skipped",
       [](Node& r, Extras& e) {
         r.Add(u"closed", 128)->Add(u"hidden", 0, 1000);
         r.Add(u"open", 128)->Add(u"seen", 0, 3);
         e.closed.push_back(u"closed");
       },
       {3, 1, 2}},
      {"nested folders",
       [](Node& r, Extras&) { r.Add(u"a", 128)->Add(u"b", 128)->Add(u"c", 128)->Add(u"f", 0, 1); },
       {1, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node root{u"", 128, 0, nullptr, {}};
    Extras extras;
    c.build(root, extras);
    const Counts got = Collect(root, extras);
    EXPECT_EQ(got.bytes, c.want.bytes);
    EXPECT_EQ(got.files, c.want.files);
    EXPECT_EQ(got.folders, c.want.folders);
  }
  FileManagement::DirectoryStatisticCollector none;
  FileManagement::WalkDirectoryTree(nullptr, none);
  EXPECT_EQ(none.GetFilesNumber(), 0u);
}

TEST(DirectoryStatistics, AVisitorAnsweringFalseEndsTheWalk) {
  Node root{u"", 128, 0, nullptr, {}};
  root.Add(u"a", 128)->Add(u"x", 0, 1);
  root.Add(u"b", 0, 1);
  struct First : FileManagement::DirectoryVisitor {
    bool Visit(i_dir&, i_dir::iterator& entry) override {
      names.push_back(entry.GetName());
      return false;
    }
    std::vector<std::u16string> names;
  } first;
  Extras extras;
  DmxFakes::Style style;
  ExtrasDir dir(&root, style, extras);
  FileManagement::WalkDirectoryTree(&dir, first);
  EXPECT_EQ(first.names, std::vector<std::u16string>{u"a"});
}

class RecordingContext : public Core::OperationalContext {
 public:
  void PostProgress(Core::ProgressRecord& record) override {
    packets.emplace_back(record.GetData().begin(), record.GetData().end());
  }
  void SetHandler(Core::OperationalHandler*) override {}
  uint64_t GetVersion() const override { return 0; }
  std::vector<std::string> packets;
};

TEST(DirectoryStatistics, PostsTheFinalCountsOnlyWhereAContextRuns) {
  Node root{u"", 128, 0, nullptr, {}};
  root.Add(u"a", 0, 10);
  root.Add(u"b", 0, 20);
  root.Add(u"d", 128);
  Extras extras;
  RecordingContext context;
  {
    // No context on this thread: nothing is posted.
    (void)Collect(root, extras);
  }
  EXPECT_TRUE(context.packets.empty());
  Core::OperationalContext* installed = &context;
  DravenelSetCurrentContext(installed);
  (void)Collect(root, extras);
  DravenelSetCurrentContext(nullptr);
  ASSERT_EQ(context.packets.size(), 1u) << "a walk shorter than a second posts once, at the end";
  const std::string& packet = context.packets.back();
  const size_t folders = packet.find("FoldersNumber"), files = packet.find("FilesNumber"),
               total = packet.find("TotalSize");
  EXPECT_NE(packet.find("FileInfoProgressData"), std::string::npos) << packet;
  EXPECT_LT(folders, files);
  EXPECT_LT(files, total);
  EXPECT_NE(packet.find(">30<"), std::string::npos) << packet;
  TestSupport::TempDir dir("corvane-vfs-packet");
  const std::string path = dir / "packet.xml";
  { std::ofstream(path, std::ios::binary) << packet; }
  const TestSupport::RunResult lint = TestSupport::RunProgram({"xmllint", "--noout", path});
  EXPECT_EQ(lint.status, 0) << lint.err << packet;
}

// A VFS with the properties and prefix given.
class FakeVfs : public FileManagement::SimpleVFSBase {
 public:
  FakeVfs(bool net, std::u16string prefix) : net_(net), prefix_(std::move(prefix)) {}
  std::u16string GetPrefix() override { return prefix_; }
  i_dir* OpenRoot() override { return nullptr; }
  void FillProperties(FileManagement::PropertyList& properties) override {
    if (net_) properties.Add(u"net", u"");
  }

 private:
  bool net_;
  std::u16string prefix_;
};

TEST(NetworkAccess, WhichVfsesNeedAUserName) {
  struct Row {
    bool net;
    std::u16string prefix;
    bool needsUser;
  };
  const Row rows[] = {
      {false, u"avfs:/localos?/etc", false},
      {false, u"", false},
      {true, u"avfs:/smb", false},
      {true, u"avfs:/smb?smb:/%23WORKGROUP", false},
      {true, u"avfs:/smb?smb:/#WORKGROUP", true},  // the fragment is the outer URI's
      {true, u"smb:/#WORKGROUP", false},
      {true, u"avfs:/smb?smb:/", true},
      {true, u"avfs:/smb?smb://host/share#x", true},
      {true, u"nfs://host/export", false},
      {true, u"avfs:/nfs?nfs://host/e", false},
      {true, u"", true},
      {true, u"%zz", true},
      {true, u"avfs:/ndas", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Common::ToUtf8(row.prefix) + (row.net ? " net" : ""));
    FakeVfs vfs(row.net, row.prefix);
    EXPECT_EQ(FileManagement::CheckNetworkAccess(vfs, {}).Code(), row.needsUser ? 0x40014u : 0u);
    EXPECT_FALSE(FileManagement::CheckNetworkAccess(vfs, {u"joe", u""}).Failed()) << "any user name goes on";
  }
}

}  // namespace statistics_cases
