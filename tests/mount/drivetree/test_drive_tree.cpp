// The drive-letter tree over drives that count: Windows-style paths, the
// letter table and its iterator, and the directory that routes every call
// to the drive of its letter.
#include <gtest/gtest.h>

#include <memory>

#include "filecopy/file_identifier.h"
#include "tests/mount/drivetree/drive_tree_rig.h"

namespace {

using DriveTreeRig::CountingDrive;
using DriveTreeRig::Log;
using DriveTreeRig::TestManager;

TEST(DrivePaths, CombineAgainstTheTable) {
  struct Case {
    const char16_t* current;
    const char16_t* path;
    bool ok;
    const char16_t* result;
  } cases[] = {
      {u"C:\\Data\\", u"..\\x", true, u"C:\\x\\"},
      {u"C:\\Data\\", u"\\y", true, u"C:\\y\\"},
      {u"C:\\Data\\", u"d:", true, u"D:\\"},
      {u"C:\\Data\\", u"c:z", true, u"C:\\Data\\z\\"},
      {u"C:\\Data\\", u"C:\\a:b", false, nullptr},
      {u"", u"C:", true, u"C:\\"},
      {u"", u"a", false, nullptr},
      {u"", u".", true, u""},
      {u"", u"C:\\..", true, u""},
      {u"C:\\", u"\\\\?\\UNC\\srv\\share\\f", true, u"\\\\srv\\share\\f\\"},
      {u"C:\\", u"\\\\?\\c:", true, u"C:\\"},
      {u"C:\\", u"\\\\?\\", false, nullptr},
      {u"C:\\", u"\\\\", false, nullptr},
      {u"C:\\", u"\\\\srv", true, u"\\\\srv\\"},
      {u"\\\\srv\\share\\dir\\", u"\\z", true, u"\\\\srv\\share\\z\\"},
      {u"\\\\srv\\", u"\\z", false, nullptr},
      // The edge cases.
      {u"C:\\", u"name. .", true, u"C:\\name\\"},
      {u"C:\\", u"...", false, nullptr},
      {u"C:\\", u"..\\x", false, nullptr},
      {u"", u"", false, nullptr},
      {u"C:\\", u"a\x01" u"b", false, nullptr},
      {u"C:\\", u"\\\\?\\dev", true, u"\\\\?\\dev\\"},
      {u"\\\\srv\\share\\", u"..", true, u"\\\\srv\\"},
      {u"\\\\srv\\", u"..", true, u""},
  };
  for (const auto& c : cases) {
    std::u16string out = u"unchanged";
    EXPECT_EQ(CombineWindowsPath(c.current, out, c.path, false), c.ok) << DriveTreeRig::Narrow(c.path);
    EXPECT_EQ(out, c.ok ? std::u16string(c.result) : u"unchanged") << DriveTreeRig::Narrow(c.path);
  }
  std::u16string out;
  EXPECT_FALSE(CombineWindowsPath(u"C:\\", out, std::u16string(256, u'n').c_str(), false));
  EXPECT_TRUE(CombineWindowsPath(u"C:\\", out, std::u16string(255, u'n').c_str(), false));

  struct Name {
    const char16_t* name;
    bool drive;
    bool valid;
  } names[] = {{u"c:", true, true},  {u"C:\\", true, false}, {u" . ", false, false},
               {u"a.b", false, true}, {u"a:b", false, false}, {u"", false, false}};
  for (const auto& n : names) EXPECT_EQ(IsValidFileName(n.name, n.drive), n.valid) << DriveTreeRig::Narrow(n.name);

  windows_dir::root_iterator root;
  EXPECT_EQ(root.GetKind(), 138u);
  EXPECT_EQ(std::u16string(root.GetName()), u"");
  EXPECT_EQ(root.GetIdentifier(), nullptr);
}

TEST(DriveTree, LettersKindsAndSplitting) {
  Log log;
  TestManager manager;
  {
    MountManager::LetterIterator none(&manager);
    EXPECT_EQ(none.LastError().Code(), Common::kErrFileEnd);
    EXPECT_EQ(none.GetName(), nullptr);
    EXPECT_EQ(manager.GetFreeLetters(), 0x3FFFFFFu);
  }
  CountingDrive c(log, 'C'), z(log, 'Z', 133);
  manager.Put('C', &c);
  manager.Put('Z', &z);
  EXPECT_EQ(manager.GetFreeLetters(), 0x3FFFFFFu & ~(1u << 2) & ~(1u << 25));
  {
    MountManager::LetterIterator it(&manager);
    std::vector<std::pair<std::u16string, uint32_t>> seen;
    for (; !it.HasError(); it.Next()) seen.emplace_back(it.GetName(), it.GetKind());
    EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, uint32_t>>{{u"C:", 131}, {u"Z:", 133}}));
    EXPECT_EQ(it.LastError().Code(), Common::kErrFileEnd);
    EXPECT_EQ(it.GetKind(), 137u);
    EXPECT_EQ(it.GetSubdirectoriesFlag(), 2u);
    EXPECT_EQ(manager.Uses(), 1u);
  }
  EXPECT_EQ(manager.Uses(), 0u);

  std::unique_ptr<rio_dir> root(manager.OpenSpecialDirectory(138));
  ASSERT_TRUE(root);
  EXPECT_EQ(manager.OpenSpecialDirectory(137), nullptr);
  EXPECT_EQ(manager.OpenSpecialDirectory(139), nullptr);
  auto* tree = static_cast<MountManager::Directory*>(root.get());
  struct Split {
    const char16_t* path;
    MountManagerBase::DriveHandler* handler;
    const char16_t* rest;
  } splits[] = {{u"C:\\", &c, u"/"},         {u"C:", nullptr, u"C:"},   {u"c:\\", nullptr, u"c:\\"},
                {u"C:/", nullptr, u"C:/"},   {u"C:\\data\\logs\\", &c, u"/data/logs"},
                {u"D:\\x\\", nullptr, u"/x"}};
  for (const auto& s : splits) {
    std::u16string path = s.path;
    EXPECT_EQ(tree->SplitDrivePath(path).get(), s.handler) << DriveTreeRig::Narrow(s.path);
    EXPECT_EQ(path, s.rest) << DriveTreeRig::Narrow(s.path);
  }
  struct Kind {
    const char16_t* path;
    uint32_t kind;
  } kinds[] = {{u".", 137}, {u"C:\\", 131}, {u"Z:\\a", 133}, {u"D:\\", 137}};
  for (const auto& k : kinds) {
    std::unique_ptr<rio_dir> dir(root->OpenDirectory(k.path));
    ASSERT_TRUE(dir) << DriveTreeRig::Narrow(k.path);
    EXPECT_EQ(dir->GetFileType(), k.kind) << DriveTreeRig::Narrow(k.path);
  }
  std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->GetKind(), 138u);
  EXPECT_EQ(std::u16string(self->GetName()), u"");
  EXPECT_EQ(c.opens + z.opens, 0) << "nothing above asks a drive";
}

TEST(DriveTree, ResolutionRoutesAndRefuses) {
  Log log;
  TestManager manager;
  CountingDrive c(log, 'C'), d(log, 'D');
  manager.Put('C', &c);
  manager.Put('D', &d);
  std::unique_ptr<rio_dir> root(manager.OpenSpecialDirectory(138));
  std::unique_ptr<rio_dir> data(root->OpenDirectory(u"C:\\data"));
  ASSERT_TRUE(data);
  struct Step {
    const char* what;
    std::function<void()> call;
    rio_dir* on;
    uint32_t code;
    std::vector<std::string> calls;
  } steps[] = {
      {"open a plain name at the root", [&] { delete root->OpenFile(u"x", false); }, root.get(), 0x40007, {}},
      {"delete a plain name at the root", [&] { root->DeleteFile(u"x"); }, root.get(), 0x40008, {}},
      {"create a plain name at the root", [&] { delete root->CreateFile(u"x", false, nullptr); }, root.get(), 0x4000A,
       {}},
      {"rename across drives", [&] { data->Rename(u"a", u"D:\\b"); }, data.get(), 0x40009, {}},
      {"open below a letter", [&] { delete data->OpenFile(u"f", false); }, data.get(), 0x4000E,
       {"open C /data", "OpenFile C/data f"}},
      {"delete by a full path", [&] { data->DeleteFile(u"D:\\x\\y"); }, data.get(), 0x4000E,
       {"open D /x", "DeleteFile D/x y"}},
      {"rename on one drive", [&] { data->Rename(u"a", u"\\b\\c"); }, data.get(), 0x4000E,
       {"open C /", "Rename C/ data/a b/c"}},
      {"the letter at the root, either case", [&] { delete root->GetEntryIterator(u"c:"); }, root.get(), 0, {}},
      {"the identifier form takes no lower case",
       [&] {
         the_identifier id(u"c:", nullptr, 0);
         delete root->GetEntryIteratorById(&id);
       },
       root.get(), 0x40007, {}},
      {"a letter without a drive", [&] {
         std::unique_ptr<rio_dir> e(root->OpenDirectory(u"E:\\"));
         ASSERT_TRUE(e);
         delete e->CreateIterator();
         EXPECT_EQ(e->LastError().Code(), 0x40007u);
       },
       root.get(), 0, {}},
      {"GSYP at the root", [&] {
         uint32_t request[4] = {ControlCode('G', 'S', 'Y', 'P')};
         root->Control(request);
       },
       root.get(), 0x4000E, {}},
      {"DMNT at the root flushes every drive", [&] {
         uint32_t request[4] = {ControlCode('D', 'M', 'N', 'T')};
         root->Control(request);
       },
       root.get(), 0, {"flush C", "flush D"}},
  };
  for (auto& s : steps) {
    log.calls.clear();
    s.on->TakeError();
    s.call();
    EXPECT_EQ(s.on->LastError().Code(), s.code) << s.what;
    EXPECT_EQ(log.calls, s.calls) << s.what;
  }
  // A drive whose flush fails: the others are flushed all the same, and
  // the failure is what "DMNT" answers.
  c.failFlush = true;
  log.calls.clear();
  uint32_t unmount[4] = {ControlCode('D', 'M', 'N', 'T')};
  root->Control(unmount);
  EXPECT_EQ(root->LastError().Code(), Common::kErrFileWrite);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"flush C", "flush D"}));
  c.failFlush = false;
  std::unique_ptr<i_dir::iterator> onC(root->GetEntryIterator(u"c:"));
  ASSERT_TRUE(onC);
  EXPECT_EQ(std::u16string(onC->GetName()), u"C:");

  uint32_t handle[4] = {ControlCode('G', 'S', 'Y', 'P')};
  data->Control(handle);
  EXPECT_EQ(handle[1], 0x50u + 'C');

  auto* dataDir = static_cast<MountManager::Directory*>(data.get());
  EXPECT_EQ(dataDir->GetSectorSize(), 1u);
  NoCacheRequest ncdr{ControlCode('N', 'C', 'D', 'R'), 0, nullptr};
  data->Control(&ncdr);
  EXPECT_FALSE(data->HasError());
  EXPECT_EQ(dataDir->GetSectorSize(), 4096u);
  EXPECT_EQ(ncdr.part, static_cast<nocache_dir*>(dataDir));

  // Below a letter a drive's out-of-memory error passes unchanged; on a
  // network path it is the remote host's.
  c.answer = 0x40006;
  data->TakeError();
  delete data->OpenFile(u"f", false);
  EXPECT_EQ(data->LastError().Code(), Common::kErrFileRead);
  EXPECT_EQ(data->LastError().Reason().Code(), Common::kErrNoMemory);
  const Common::Error remote = MountManager::Directory::Translated(u"\\\\srv\\share\\", data->LastError());
  EXPECT_EQ(remote.Code(), 0x59002Fu);
  EXPECT_TRUE(remote.Reason().Empty());
  EXPECT_EQ(MountManager::Directory::Translated(u"\\\\srv\\share\\", remote).Code(), 0x59002Fu);
  EXPECT_EQ(MountManager::Directory::Translated(u"\\\\", data->LastError()).Code(), Common::kErrFileRead);

  // A drive that answers no directory and no error: the open error.
  c.answerNothing = true;
  data->TakeError();
  delete data->CreateIterator();
  EXPECT_EQ(data->LastError().Code(), Common::kErrFileOpen);
  c.answerNothing = false;
  // A drive that refuses to open answers its own error, never replaced.
  c.refuseOpen = true;
  data->DeleteFile(u"x");
  EXPECT_EQ(data->LastError().Code(), Common::kErrFileLock);
  EXPECT_EQ(manager.Uses(), 3u) << "the root, the data directory and the iterator";
}

}  // namespace
