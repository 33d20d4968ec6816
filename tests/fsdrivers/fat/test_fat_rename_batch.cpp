// The batch of renames from spare names ("RNBT") on volumes made by
// mkfs.fat and read back by mtools and fsck.fat: which moves the driver
// takes, what it leaves for the caller, and that the names it gives read
// as the files the spare names held.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filecopy/backup_stream.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"

namespace {

using FatTree::Text;

// One rename of the batch and its expected fate. With placed true the new name must read as the
// old file; with it false the spare name must still stand, if a file was put there.
struct Move {
  std::string from, to;  // below the root, "\\" between folders
  bool placed;
};

// One volume, the files on it and the batch sent to it. mkfs and kib go to MakeFat as they are, so
// a row picks its own FAT width, cluster size and root size.
struct Row {
  const char* what;
  std::vector<std::string> mkfs;
  uint64_t kib;
  // Files put before the batch by mcopy, mtools form ("A/S1.TMP").
  std::vector<std::string> files;
  std::vector<Move> moves;
};

// mtools wants "::" and forward slashes, so "A\\S2.TMP" becomes "::/A/S2.TMP".
std::string ToMtools(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return "::/" + path;
}

TEST(FatRenameBatch, TakesTheMovesItCanAndLeavesTheRestAsTheyWere) {
  std::vector<std::string> many;
  std::vector<Move> grown;
  // Each long name here has 56 or 57 characters, which makes five pieces of 13 plus the short
  // entry, six slots. Twelve of them need 72 slots, while one 512-byte cluster of the folder holds
  // 16.
  for (int i = 0; i < 12; ++i) {
    many.push_back("G/S" + std::to_string(i) + ".TMP");
    grown.push_back({"G\\S" + std::to_string(i) + ".TMP",
                     "G\\a long name that takes several slots of the folder " + std::to_string(i) + ".efi", true});
  }
  std::vector<std::string> rootFull;
  // Sixteen short entries leave at most 16 of the root's 32 free. Each long name of that row takes
  // 12 slots, so one would fit and both would not; the row expects neither to be placed.
  for (int i = 0; i < 16; ++i) rootFull.push_back("R" + std::to_string(i) + ".TMP");
  // A move that stays does not stop the others: in the FAT12 row S3.TMP is placed after three
  // moves that are not. "One.txt" and "one.TXT" are one name, since FAT compares names without
  // case.
  const std::vector<Row> rows = {
      {"three folders in one batch", {"-F", "32", "-s", "1"}, 40000,
       {"S1.TMP", "A/S2.TMP", "A/B/S3.TMP"},
       {{"S1.TMP", "bootmgfw.efi", true}, {"A\\S2.TMP", "A\\Second name.mui", true},
        {"A\\B\\S3.TMP", "A\\B\\x.dat", true}}},
      {"a folder that grows for the names", {"-F", "32", "-s", "1"}, 40000, many, grown},
      {"a name already taken stays for the caller", {"-F", "16", "-s", "1"}, 8000,
       {"S1.TMP", "S2.TMP", "taken.txt"},
       {{"S1.TMP", "taken.txt", false}, {"S2.TMP", "free.txt", true}}},
      {"two moves to one name: the second stays", {"-F", "16", "-s", "1"}, 8000,
       {"S1.TMP", "S2.TMP"},
       {{"S1.TMP", "One.txt", true}, {"S2.TMP", "one.TXT", false}}},
      {"a spare name missing, a folder and two folders stay", {"-F", "12", "-s", "1"}, 1000,
       {"S1.TMP", "D/S2.TMP", "S3.TMP"},
       {{"NONE.TMP", "none.txt", false}, {"D", "renamed folder", false}, {"S1.TMP", "D\\elsewhere.txt", false},
        {"S3.TMP", "kept.txt", true}}},
      // A root of 32 entries: the spare names hold half, the two long names
      // need more than the other half.
      {"a fixed root without room stays for the caller", {"-F", "16", "-s", "1", "-r", "32"}, 8000, rootFull,
       {{"R0.TMP", std::string(110, 'a') + " the first long name.bin", false},
        {"R1.TMP", std::string(110, 'b') + " the second long name.bin", false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::TempDir dir("fat-rename-batch");
    const std::string image = dir / "v.img";
    FatTest::MakeFat(image, row.mkfs, row.kib);
    // A fatal failure inside a helper only leaves the helper, so the test has to stop itself here.
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> contents;
    for (size_t i = 0; i < row.files.size(); ++i) {
      const std::filesystem::path local = std::filesystem::path(dir.Path()) / ("f" + std::to_string(i));
      // Length and seed both change with i (700, 1000, 1300 bytes and so on), so one file's text
      // cannot pass for another's.
      contents.push_back(Text(700 + 300 * i, static_cast<uint32_t>(i + 1)));
      FatTree::PutFile(local, contents.back());
      const std::string target = "::/" + row.files[i];
      // Each folder on the way, once.
      for (size_t slash = row.files[i].find('/'); slash != std::string::npos; slash = row.files[i].find('/', slash + 1))
        FatTree::Mtool("mmd", image, {"-D", "s", "::/" + row.files[i].substr(0, slash)});
      ASSERT_EQ(FatTree::Mtool("mcopy", image, {local.string(), target}).status, 0) << target;
    }
    // Gives the bytes put under a spare name. The result is empty for a name that was not put as a
    // file, such as NONE.TMP or the folder D, and the checks at the end use that to skip it.
    const auto contentOf = [&](const std::string& from) {
      std::string path = from;
      for (char& c : path)
        if (c == '\\') c = '/';
      for (size_t i = 0; i < row.files.size(); ++i)
        if (row.files[i] == path) return contents[i];
      return std::string();
    };
    {
      // The mount lives only in this block, so it is gone before fsck.fat and mtools open the
      // image.
      FatTree::Mounted mounted(image, 512, true);
      ASSERT_NE(mounted.Root(), nullptr);
      // All strings are stored before a pointer to any is taken below: a growing vector moves its
      // strings, and pointers taken earlier would dangle.
      std::vector<std::u16string> from, to;
      for (const Move& m : row.moves) {
        from.push_back(FatTree::Wide(m.from));
        to.push_back(FatTree::Wide(m.to));
      }
      std::vector<const char16_t*> fromText, toText;
      for (size_t i = 0; i < row.moves.size(); ++i) {
        fromText.push_back(from[i].c_str());
        toText.push_back(to[i].c_str());
      }
      // 7 is neither answer, so a move the driver gives no answer for fails the check below.
      std::vector<uint8_t> placed(row.moves.size(), 7);
      RenameBatchRequest request{ControlCode('R', 'N', 'B', 'T'), static_cast<uint32_t>(row.moves.size()),
                                 fromText.data(), toText.data(), placed.data()};
      mounted.Root()->Control(&request);
      // Moves left for the caller are no error of the request, not even when the whole batch
      // stays.
      ASSERT_FALSE(mounted.Root()->TakeError().Failed());
      for (size_t i = 0; i < row.moves.size(); ++i) EXPECT_EQ(placed[i], row.moves[i].placed ? 1 : 0) << i;
      uint32_t flush[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
      mounted.Root()->Control(flush);
      ASSERT_FALSE(mounted.Root()->TakeError().Failed());
    }
    // With -n fsck.fat only checks and repairs nothing, so the volume is judged as the driver left
    // it.
    const TestSupport::RunResult fsck = TestSupport::RunProgram({"fsck.fat", "-n", image});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    for (const Move& m : row.moves) {
      const TestSupport::RunResult at = FatTree::Mtool("mtype", image, {ToMtools(m.to)});
      const TestSupport::RunResult spare = FatTree::Mtool("mtype", image, {ToMtools(m.from)});
      const std::string data = contentOf(m.from);
      if (m.placed) {
        EXPECT_EQ(at.status, 0) << m.to;
        EXPECT_EQ(at.out, data) << m.to;
        EXPECT_NE(spare.status, 0) << m.from << " still stands";
      } else if (!data.empty()) {
        // Only the spare name is looked at for a move that stayed. Its target may rightly exist
        // with other bytes, as taken.txt and One.txt do.
        EXPECT_EQ(spare.status, 0) << m.from << " went";
        EXPECT_EQ(spare.out, data) << m.from;
      }
    }
  }
}

}  // namespace
