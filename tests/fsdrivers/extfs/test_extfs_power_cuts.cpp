// Power cuts over ext changes on a device that caches writes until a
// flush: after any cut e2fsck -fn reports at most wrong free counts, bitmap
// bits and link counts of the change's own blocks and inodes (never an
// entry naming a free inode, a block with two owners or a damaged map);
// untouched files read whole; the changed file reads old or new; a moved
// file is always under one of its names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/framework/processor_factory.h"
#include "tests/fsdrivers/extfs/extfs_write_support.h"
#include "tests/support/cut_volume_check.h"
#include "tests/support/file_bytes.h"
#include "tests/support/power_cut_harness.h"

namespace {

using namespace ExtfsTest;

// What e2fsck -fn reports beyond what an interrupted change may leave. A
// directory moved across parents may show under both names, or under the
// new one with ".." still naming the old parent: no journal orders these.
std::string ForbiddenProblems(const std::string& image, bool directoryMove) {
  static const std::vector<std::regex> moving = {
      std::regex("^Entry '[^']+' in .* \\([0-9]+\\) is a link to directory .* \\([0-9]+\\)\\.$"),
      std::regex("^Clear\\? no$"),
      std::regex("^'\\.\\.' in .* \\([0-9]+\\) is .* \\([0-9]+\\), should be .* \\([0-9]+\\)\\.$"),
  };
  // A new directory whose entry did not land yet.
  static const std::vector<std::regex> made = {
      std::regex("^Directories count wrong for group.*"),
      std::regex("^Unconnected directory inode [0-9]+ \\(was in /[^)]*\\)$"),
      std::regex("^'\\.\\.' in \\.\\.\\. \\([0-9]+\\) is .*, should be <The NULL inode> \\(0\\)\\.$"),
  };
  std::vector<std::regex> more = made;
  if (directoryMove) more.insert(more.end(), moving.begin(), moving.end());
  return CutLeftovers(image, more);
}

struct Watched {
  std::string path;
  std::vector<std::pair<std::string, std::string>> states;  // data, label
};

struct Scenario {
  const char* what;
  std::function<uint32_t(EntryOps& s)> edit;
  std::vector<Watched> watched;
  // Labels of which one must show (a moved file under some name).
  std::vector<std::string> oneOf;
  // Whether the names in /b are part of what is read.
  bool listB = false;
};

// The bytes of `path` as the engine reads the volume: through its replay of
// the journal when a transaction is committed there; nullopt when absent.
std::optional<std::string> EngineRead(const std::string& image, const std::string& path) {
  TestSupport::FileSimpleDisk disk(image, 512, false);
  FileSystemMountHandler* h = CreateExtfsHandler(&disk, 0, disk.SectorCount(), 0, nullptr, nullptr, 0);
  if (h == nullptr) return std::string("(no mount)");
  h->AddRef();
  Held held(h);
  std::unique_ptr<rio_dir> root(static_cast<extfs::ExtfsDriver*>(h)->OpenRoot());
  const std::u16string wide(path.begin(), path.end());
  std::unique_ptr<ri_file> f(root->OpenFile(wide.c_str(), false));
  if (!f || f->HasError()) return std::nullopt;
  std::string data(static_cast<size_t>(f->GetSize()), '\0');
  uint32_t done = 0;
  if (!data.empty()) f->Read(&data[0], static_cast<uint32_t>(data.size()), done);
  return data.substr(0, done);
}

uint32_t NextKey() {
  static uint32_t key = 0x83B00000;
  return ++key;
}

// Runs the scenarios named in `only` over a small image of 1 KiB blocks
// (ext4 unless `mkfs` names another).
void RunScenarios(const std::vector<std::string>& only,
                  const std::vector<std::string>& mkfs = {"mkfs.ext4", "-O", "^metadata_csum,^has_journal"}) {
  // With a journal, a cut leaves the old state or, after the replay, the new.
  const bool journaled = mkfs[0] == "mkfs.ext3";
  if (journaled) resizer::RegisterProcessors();
  TestSupport::TempDir dir("extfs-power");
  const std::string src = dir / "src";
  std::filesystem::create_directories(src + "/a");
  std::filesystem::create_directories(src + "/b/empty");
  const Bytes keep = Random(9000, 1), shrink = Random(30000, 2), gone = Random(12000, 3), move = Random(5000, 4);
  const Bytes fresh = Random(2500, 5);
  WriteAt(src + "/keep", keep, 0);
  WriteAt(src + "/shrink", shrink, 0);
  WriteAt(src + "/gone", gone, 0);
  WriteAt(src + "/a/move", move, 0);
  WriteAt(src + "/pre", Bytes(), 0);
  const Bytes attributed = Random(6000, 7);
  WriteAt(src + "/xa", attributed, 0);
  const std::string base = dir / "base.img";
  std::vector<std::string> options = mkfs;
  options.insert(options.end(), {"-b", "1024", "-d", src});
  Make(base, 4ull << 20, options);
  // Sixteen preallocated blocks, none written yet (extent trees only).
  const bool extents = Debugfs(base, "features").find("extent") != std::string::npos;
  if (extents) {
    TestSupport::RunProgram({"debugfs", "-w", "-R", "fallocate /pre 0 15", base});
    TestSupport::RunProgram({"debugfs", "-w", "-R", "sif /pre size 16384", base});
  }
  // An attribute too big for the inode: it goes to an attribute block.
  const std::string value(300, 'v');
  WriteAt(dir / "value", Bytes(value.begin(), value.end()), 0);
  TestSupport::RunProgram({"debugfs", "-w", "-R", "ea_set -f " + (dir / "value") + " /xa user.big", base});
  ASSERT_NE(StatField(base, "/xa", "File ACL: "), "0");
  ASSERT_EQ(FsckProblems(base), "");
  const Bytes preOld(extents ? 16384 : 0, 0), preData = Random(3000, 6);
  Bytes preNew = preOld;
  if (extents) std::copy(preData.begin(), preData.end(), preNew.begin() + 5000);
  ASSERT_EQ(FsckProblems(base), "");
  const Bytes shrunk(shrink.begin(), shrink.begin() + 7000);

  const Bytes few[3] = {Random(700, 8), Random(9000, 9), Random(14000, 10)};
  const std::vector<Scenario> scenarios = {
      // A new file lands with its first bytes: never empty.
      {"create and write", [&](EntryOps& s) { return s.Put(u"/b/new", fresh); },
       {{"/b/new", {{Text(fresh), "new file whole"}}}}, {}},
      // The last one maps blocks through an indirect block or a second extent.
      {"put a few files",
       [&](EntryOps& s) {
         uint32_t code = s.Mkdir(u"/b/few");
         const char16_t* names[3] = {u"/b/few/one", u"/b/few/two", u"/b/few/three"};
         for (int i = 0; i < 3 && code == 0; ++i) code = s.Put(names[i], few[i]);
         return code;
       },
       {{"/b/few/one", {{Text(few[0]), "first new file whole"}}},
        {"/b/few/two", {{Text(few[1]), "second new file whole"}}},
        {"/b/few/three", {{Text(few[2]), "third new file whole"}}}},
       {}},
      {"remove a tree",
       [&](EntryOps& s) {
         const uint32_t code = s.Delete(u"/a/move");
         return code != 0 ? code : s.Rmdir(u"/a");
       },
       {{"/a/move", {{Text(move), "removed file whole"}}}}, {}},
      {"truncate", [&](EntryOps& s) { return s.Truncate(u"/shrink", 7000); },
       {{"/shrink", {{Text(shrink), "shrunk file old"}, {Text(shrunk), "shrunk file new"}}}}, {}},
      {"unlink", [&](EntryOps& s) { return s.Delete(u"/gone"); }, {{"/gone", {{Text(gone), "deleted file whole"}}}},
       {}},
      {"rename across directories", [&](EntryOps& s) { return s.Move(u"/a/move", u"/b/moved"); },
       {{"/a/move", {{Text(move), "moved file at the old name"}}}, {"/b/moved", {{Text(move), "moved file at the new name"}}}},
       {"moved file at the old name", "moved file at the new name"}},
      {"move a directory", [&](EntryOps& s) { return s.Move(u"/a", u"/b/a"); },
       {{"/a/move", {{Text(move), "moved file under the old directory"}}},
        {"/b/a/move", {{Text(move), "moved file under the new directory"}}}},
       {"moved file under the old directory", "moved file under the new directory"}},
      {"write into preallocated blocks", [&](EntryOps& s) { return s.Put(u"/pre", preData, 5000, false); },
       {{"/pre", {{Text(preOld), "preallocated file old"}, {Text(preNew), "preallocated file new"}}}}, {}},
      {"unlink a file with an attribute block", [&](EntryOps& s) { return s.Delete(u"/xa"); },
       {{"/xa", {{Text(attributed), "file with attributes whole"}}}}, {}},
      {"move a directory into an empty one", [&](EntryOps& s) { return s.Move(u"/a", u"/b/empty/a"); },
       {{"/a/move", {{Text(move), "moved file under the old directory"}}},
        {"/b/empty/a/move", {{Text(move), "moved file under the new directory"}}}},
       {"moved file under the old directory", "moved file under the new directory"}},
      // In its own record when the new name fits, else beside it in the
      // same block.
      {"rename within a directory", [&](EntryOps& s) { return s.Move(u"/gone", u"/g2"); },
       {{"/gone", {{Text(gone), "renamed file at the old name"}}}, {"/g2", {{Text(gone), "renamed file at the new name"}}}},
       {"renamed file at the old name", "renamed file at the new name"}},
      {"rename within a directory to a longer name",
       [&](EntryOps& s) { return s.Move(u"/gone", u"/gone-under-a-name-too-long-for-its-record"); },
       {{"/gone", {{Text(gone), "renamed file at the old name"}}},
        {"/gone-under-a-name-too-long-for-its-record", {{Text(gone), "renamed file at the new name"}}}},
       {"renamed file at the old name", "renamed file at the new name"}},
      // As a tree copy writes new files in a batch: each under a temporary
      // name, then renamed; a final name shows only a whole file.
      {"batched files through temporary names",
       [&](EntryOps& s) {
         uint32_t batch[4] = {ControlCode('B', 'T', 'C', 'H'), 0, 0, 0};
         s.Root().Control(batch);
         uint32_t code = s.Code();
         const char16_t* names[3] = {u"/b/one", u"/b/a-final-name-longer-than-the-temporary", u"/b/three"};
         for (int i = 0; i < 3 && code == 0; ++i) {
           const std::u16string temporary = u"/b/T" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".TMP";
           code = s.Put(temporary, few[i]);
           if (code == 0) code = s.Move(temporary, names[i]);
         }
         return code;
       },
       {{"/b/one", {{Text(few[0]), "first new file whole"}}},
        {"/b/a-final-name-longer-than-the-temporary", {{Text(few[1]), "second new file whole"}}},
        {"/b/three", {{Text(few[2]), "third new file whole"}}}},
       {}},
      // A batch of transactions of a few blocks each, the log holding them
      // all until the end: a tree removed, files put where its blocks were
      // (so the log lands before data goes over a block it holds), a file
      // removed.
      {"a batch of small transactions",
       [&](EntryOps& s) {
         uint32_t batch[4] = {ControlCode('B', 'T', 'C', 'H'), 6, 0, 0};
         s.Root().Control(batch);
         uint32_t code = s.Code();
         if (code == 0) code = s.Delete(u"/a/move");
         if (code == 0) code = s.Rmdir(u"/a");
         if (code == 0) code = s.Put(u"/b/one", few[0]);
         if (code == 0) code = s.Delete(u"/gone");
         if (code == 0) code = s.Put(u"/b/two", few[1]);
         return code;
       },
       {{"/a/move", {{Text(move), "removed file whole"}}},
        {"/gone", {{Text(gone), "deleted file whole"}}},
        {"/b/one", {{Text(few[0]), "first new file whole"}}},
        {"/b/two", {{Text(few[1]), "second new file whole"}}}},
       {}},
      {"mkdir", [&](EntryOps& s) { return s.Mkdir(u"/b/made"); }, {}, {}, true},
      {"a slow symlink", [&](EntryOps& s) { return s.Symlink(u"/b/link", std::u16string(80, u'y')); }, {}, {}, true},
  };
  for (const Scenario& sc : scenarios) {
    if (std::find(only.begin(), only.end(), sc.what) == only.end()) continue;
    SCOPED_TRACE(sc.what);
    const std::string image = dir / "cut.img";
    std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
    TestSupport::PowerCutEdit edit;
    edit.name = sc.what;
    edit.image = image;
    edit.writeCache = true;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      auto* driver = new extfs::ExtfsDriver(device.get(), 0, std::filesystem::file_size(image) / 512, NextKey(),
                                            nullptr, 0);
      driver->AddRef();
      std::string result;
      {
        std::unique_ptr<rio_dir> root(driver->OpenRoot());
        EntryOps ops(root.get());
        const uint32_t code = sc.edit(ops);
        if (code != 0) result = "edit failed: " + std::to_string(code);
        if (result.empty() && ops.Flush() != 0) result = "flush failed";
      }
      driver->Release();
      return result;
    };
    std::vector<Watched> watched = sc.watched;
    watched.push_back({"/keep", {{Text(keep), "untouched file whole"}}});
    auto read = [&](const std::string& img) {
      TestSupport::PartitionSet seen;
      std::string checked = img;
      if (journaled) {
        checked = img + ".replayed";
        const std::string copied = TestSupport::CutOutRange(img, 0, std::filesystem::file_size(img), checked);
        if (!copied.empty()) seen.insert("not copied for the replay: " + copied);
        const std::string fsck = ProblemsAfterReplay(checked);
        seen.insert(fsck.empty() ? "e2fsck finds only what a cut may leave" : "e2fsck after the replay: " + fsck);
      } else {
        const std::string fsck = ForbiddenProblems(img, std::string(sc.what).rfind("move a directory", 0) == 0);
        seen.insert(fsck.empty() ? "e2fsck finds only what a cut may leave" : "e2fsck: " + fsck);
      }
      // One debugfs run dumps every watched file and lists /b.
      std::string script;
      for (size_t i = 0; i < watched.size(); ++i) {
        std::filesystem::remove(img + ".out" + std::to_string(i));
        script += "dump " + watched[i].path + " " + img + ".out" + std::to_string(i) + "\n";
      }
      script += "ls -p /b\n";
      WriteAt(img + ".script", Bytes(script.begin(), script.end()), 0);
      const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-f", img + ".script", checked});
      bool any = false;
      for (size_t i = 0; i < watched.size(); ++i) {
        const std::string out = img + ".out" + std::to_string(i);
        if (!std::filesystem::exists(out)) continue;
        const std::string data = TestSupport::FileBytes(out);
        if (journaled && EngineRead(img, watched[i].path) != data)
          seen.insert(watched[i].path + " reads otherwise through the engine's replay");
        std::string label = watched[i].path + " damaged";
        for (const auto& st : watched[i].states)
          if (data == st.first) label = st.second;
        if (!label.empty()) seen.insert(label);
        for (const std::string& o : sc.oneOf) any = any || label == o;
      }
      if (!sc.oneOf.empty()) seen.insert(any ? "moved file under some name" : "moved file lost");
      if (sc.listB) {
        std::string names = "names in /b:";
        for (const std::string& n : ListedNames(r.out)) names += " " + n;
        seen.insert(names);
      }
      return seen;
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"e2fsck and debugfs", read}}, true);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 2u) << report.Writes();
  }
}

TEST(ExtfsPowerCuts, ACreateAndWriteLeavesNoFileOrAWholeOne) { RunScenarios({"create and write"}); }
TEST(ExtfsPowerCuts, ATruncateLeavesTheOldOrTheNewSize) { RunScenarios({"truncate"}); }
TEST(ExtfsPowerCuts, AnUnlinkLeavesTheWholeFileOrNone) { RunScenarios({"unlink"}); }
TEST(ExtfsPowerCuts, ARenameKeepsTheFileUnderOneOfItsNames) { RunScenarios({"rename across directories"}); }
TEST(ExtfsPowerCuts, ARenameWithinADirectoryShowsOneOfItsNames) {
  RunScenarios({"rename within a directory", "rename within a directory to a longer name",
                "batched files through temporary names"});
}
TEST(ExtfsPowerCuts, ADirectoryMovedAcrossParents) { RunScenarios({"move a directory"}); }
TEST(ExtfsPowerCuts, ADirectoryMovedIntoAnEmptyOne) { RunScenarios({"move a directory into an empty one"}); }
TEST(ExtfsPowerCuts, BlockMapsOnExt2GrowAndShrinkInOrder) {
  RunScenarios({"create and write", "truncate", "unlink"}, {"mkfs.ext2"});
}
TEST(ExtfsPowerCuts, AWriteIntoPreallocatedBlocksShowsOldOrNewBytes) { RunScenarios({"write into preallocated blocks"}); }
TEST(ExtfsPowerCuts, AnUnlinkGivesBackTheAttributeBlockAfterTheInode) {
  RunScenarios({"unlink a file with an attribute block"});
  RunScenarios({"unlink a file with an attribute block"}, {"mkfs.ext2"});
}
TEST(ExtfsPowerCuts, AMkdirAndASymlinkLandWholeOrNotAtAll) { RunScenarios({"mkdir", "a slow symlink"}); }
// Through the journal each change lands whole or not at all: e2fsck's
// replay leaves nothing to mend, and the engine's replay reads the same.
TEST(ExtfsPowerCuts, OnExt3EachChangeIsOneTransaction) {
  RunScenarios({"create and write", "truncate", "unlink", "rename across directories", "move a directory", "mkdir",
                "put a few files", "remove a tree", "rename within a directory"},
               {"mkfs.ext3"});
}
// In a batch a transaction holds many changes and the log many
// transactions: every cut still replays to a whole state.
TEST(ExtfsPowerCuts, OnExt3ABatchLandsInWholeTransactions) {
  RunScenarios({"batched files through temporary names", "a batch of small transactions"}, {"mkfs.ext3"});
}
// Without a journal each new file lands whole or not at all, and a removed
// tree loses its entries before its inodes and blocks.
TEST(ExtfsPowerCuts, AFewFilesPutAndATreeRemoved) {
  RunScenarios({"put a few files", "remove a tree"});
  RunScenarios({"put a few files", "remove a tree"}, {"mkfs.ext2"});
}

}  // namespace
