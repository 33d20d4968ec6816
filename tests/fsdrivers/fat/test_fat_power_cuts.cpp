// Power cuts over FAT changes made through the adaptor, on a device that
// caches writes until a flush: after any cut fsck.fat -n reports at most
// lost clusters, a wrong free count or differing FATs; untouched files read
// whole; a created, moved or deleted entry is there whole or not at all (a
// move may show both or neither), and a defragmented file always reads
// whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/file.h"
#include "filecopy/backup_stream.h"
#include "tests/fsdrivers/fat/fat_tree_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/scratch_disk.h"

namespace {

using TestSupport::RunResult;

using FatTree::Text;

struct Watched {
  std::string path;  // mtools form, "::/A/MOVE.TXT"
  std::string data;
  std::string label;
};

struct Scenario {
  const char* what;
  // Runs over the mounted root; "" or what went wrong.
  std::function<std::string(rio_dir& root)> edit;
  std::vector<Watched> watched;
};

std::string Check(file_object& o, const char* step) {
  if (!o.HasError()) return "";
  return std::string(step) + ": " + std::to_string(o.TakeError().Code());
}

std::string WriteNew(rio_dir& root, const std::u16string& name, const std::string& data) {
  std::unique_ptr<rio_file> f(root.CreateFile(name.c_str(), false, nullptr));
  if (!f) return Check(root, "create");
  uint32_t done = 0;
  f->Write(data.data(), static_cast<uint32_t>(data.size()), done);
  if (done != data.size()) return "short write";
  return Check(*f, "write");
}

// Each watched file written into `folder` of the root, under its own name.
std::string WriteAllInto(rio_dir& root, const std::string& folder, const std::vector<Watched>& files) {
  for (const Watched& w : files) {
    const std::string e = WriteNew(root, FatTree::Wide(folder + "\\" + w.path.substr(folder.size() + 4)), w.data);
    if (!e.empty()) return e;
  }
  return "";
}

// Whether the root file's chain is one run, from the format alone.
bool Contiguous(const std::string& image, const std::string& name11) {
  const FatTest::Layout l = FatTest::ReadLayout(image, 512);
  const std::vector<uint8_t> fat = FatTest::FatCopy(image, l, 0);
  for (const std::vector<uint8_t>& e : FatTest::RootEntries(image, l, 12)) {
    if (std::string(e.begin(), e.begin() + 11) != name11) continue;
    uint32_t c = e[26] | e[27] << 8;
    for (uint64_t n = 0; n <= l.clusters; ++n) {
      const uint32_t next = FatTest::FatEntryOf(fat, 12, c);
      if (next >= 0xFF8) return true;
      if (next != c + 1) return false;
      c = next;
    }
  }
  return false;
}

// The first cluster of each free run below `below`, from the format.
std::vector<uint32_t> FreeRuns(const std::string& image, uint32_t below) {
  const FatTest::Layout l = FatTest::ReadLayout(image, 512);
  const std::vector<uint8_t> fat = FatTest::FatCopy(image, l, 0);
  std::vector<uint32_t> runs;
  for (uint32_t c = 2; c < below && c < l.clusters + 2; ++c)
    if (FatTest::FatEntryOf(fat, 32, c) == 0 && (runs.empty() || FatTest::FatEntryOf(fat, 32, c - 1) != 0))
      runs.push_back(c);
  return runs;
}

// FAT32: 1,024 entries to 4 KiB of the table, which a writer may cache and
// write as one piece. mtools takes clusters on from its last one: the
// fillers take every cluster from there up to the last of the second such
// piece but that one, and two pieces more. The free clusters left lie in
// other pieces than the ones after them, so B (in the first piece) and a
// directory made now grow into clusters whose entries lie in other pieces,
// and other sectors, than their links.
void SpreadFreeClusters(const std::string& base, const std::filesystem::path& src) {
  constexpr uint32_t kPiece = 1024, kHole = 2 * kPiece - 1;
  const FatTest::Layout l = FatTest::ReadLayout(base, 512);
  const std::vector<uint8_t> fat = FatTest::FatCopy(base, l, 0);
  uint32_t last = 2;
  for (uint32_t c = 2; c < kHole; ++c)
    if (FatTest::FatEntryOf(fat, 32, c) != 0) last = c;
  const uint32_t free = kHole - last - 1;
  FatTree::PutFile(src / "FILL1.BIN", Text(uint64_t(free) * 512, 80));
  FatTree::PutFile(src / "HOLE.BIN", Text(512, 81));
  FatTree::PutFile(src / "FILL2.BIN", Text(2 * kPiece * 512, 82));
  for (const char* item : {"FILL1.BIN", "HOLE.BIN", "FILL2.BIN"})
    ASSERT_EQ(FatTree::Mtool("mcopy", base, {(src / item).string(), "::/"}).status, 0);
  ASSERT_EQ(FatTree::Mtool("mdel", base, {"::/HOLE.BIN"}).status, 0);
  const std::vector<uint32_t> runs = FreeRuns(base, kHole + 2 * kPiece + 2);
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(runs.end() - 2, runs.end()), (std::vector<uint32_t>{kHole, kHole + 2 * kPiece + 1}))
      << "mtools placed the fillers elsewhere";
  for (size_t i = 0; i + 2 < runs.size(); ++i) EXPECT_LT(runs[i], kPiece) << "a free run in the fillers' pieces";
  const RunResult b = FatTree::Mtool("mshowfat", base, {"::/B"});
  ASSERT_EQ(b.status, 0) << b.err;
  const size_t at = b.out.find('<');
  ASSERT_NE(at, std::string::npos) << b.out;
  ASSERT_LT(std::stoul(b.out.substr(at + 1)), kPiece) << "B's chain is not in the first piece: " << b.out;
}

// A FAT12 volume for every change; a FAT16 one, whose table spans many
// sectors a cut may split, for those that link new clusters into chains.
void RunScenarios(const std::vector<std::string>& options, uint64_t kib, const std::vector<std::string>& only,
                  bool spread = false) {
  TestSupport::TempDir dir("fat-power");
  const std::string base = dir / "base.img";
  FatTest::MakeFat(base, options, kib);
  const uint32_t cluster = 512;
  const std::filesystem::path src = std::filesystem::path(dir.Path()) / "src";
  const std::string keep = Text(3 * cluster + 1, 1), move = Text(2 * cluster, 2), gone = Text(2 * cluster, 3);
  const std::string frag = Text(6 * cluster + 5, 4), fresh = Text(2 * cluster + 100, 5);
  FatTree::PutFile(src / "KEEP.TXT", keep);
  FatTree::PutFile(src / "A" / "MOVE.TXT", move);
  std::filesystem::create_directories(src / "B");
  FatTree::PutFile(src / "GONE.BIN", gone);
  FatTree::PutFile(src / "F1.BIN", Text(cluster, 6));
  FatTree::PutFile(src / "F2.BIN", Text(2 * cluster, 7));
  FatTree::PutFile(src / "FRAG.BIN", frag);
  for (const char* item : {"KEEP.TXT", "A", "B", "GONE.BIN", "F1.BIN", "F2.BIN"})
    ASSERT_EQ(FatTree::Mtool("mcopy", base, {"-s", (src / item).string(), "::/"}).status, 0);
  ASSERT_EQ(FatTree::Mtool("mdel", base, {"::/F1.BIN"}).status, 0);
  ASSERT_EQ(FatTree::Mtool("mcopy", base, {(src / "FRAG.BIN").string(), "::/"}).status, 0);
  if (spread) {
    SpreadFreeClusters(base, src);
    if (::testing::Test::HasFatalFailure()) return;
  }

  std::vector<Watched> grown;
  for (int i = 0; i < 5; ++i)
    grown.push_back({"::/B/grown entry number " + std::to_string(i) + ".txt", Text(40 + i, 50 + i),
                     "grown " + std::to_string(i)});
  // Spare names made and renamed in one batch, across three folders, one
  // of them growing for the long names.
  std::vector<std::pair<std::string, std::string>> spares = {
      {"S1.TMP", "::/First of the batch.txt"}, {"B\\S2.TMP", "::/B/second.efi"}};
  for (int i = 0; i < 3; ++i)
    spares.push_back({"A\\S" + std::to_string(3 + i) + ".TMP",
                      "::/A/a long name in the batch that takes six slots " + std::to_string(i) + ".mui"});
  std::vector<Watched> grownNew;
  for (int i = 0; i < 5; ++i)
    grownNew.push_back({"::/New And Grown/entry number " + std::to_string(i) + " of a new directory.txt",
                        Text(50 + i, 70 + i), "new folder's " + std::to_string(i)});
  std::vector<Watched> batched;
  for (size_t i = 0; i < spares.size(); ++i)
    batched.push_back({spares[i].second, Text(cluster + 37 * i, 60 + static_cast<uint32_t>(i)), "batched " + std::to_string(i)});
  const std::vector<Scenario> scenarios = {
      {"create and write", [&](rio_dir& root) { return WriteNew(root, u"New File.txt", fresh); },
       {{"::/New File.txt", fresh, "new file"}}},
      {"rename across directories",
       [&](rio_dir& root) {
         root.Rename(u"A\\MOVE.TXT", u"B\\Moved Here.txt");
         return Check(root, "rename");
       },
       {{"::/A/MOVE.TXT", move, "at the old place"}, {"::/B/Moved Here.txt", move, "at the new place"}}},
      {"move a directory",
       [&](rio_dir& root) {
         root.Rename(u"A", u"B\\A Moved");
         return Check(root, "move");
       },
       {{"::/A/MOVE.TXT", move, "under the old place"}, {"::/B/A Moved/MOVE.TXT", move, "under the new place"}}},
      {"delete",
       [&](rio_dir& root) {
         root.DeleteFile(u"GONE.BIN");
         return Check(root, "delete");
       },
       {{"::/GONE.BIN", gone, "deleted file"}}},
      {"mkdir",
       [&](rio_dir& root) {
         root.CreateDirectory(u"Made Directory", nullptr);
         if (!Check(root, "mkdir").empty()) return Check(root, "mkdir");
         return WriteNew(root, u"Made Directory\\inside.txt", fresh);
       },
       {{"::/Made Directory/inside.txt", fresh, "file in the new directory"}}},
      {"a growing directory", [&](rio_dir& root) { return WriteAllInto(root, "B", grown); }, grown},
      {"a new directory that grows",
       [&](rio_dir& root) {
         root.CreateDirectory(u"New And Grown", nullptr);
         if (!Check(root, "mkdir").empty()) return Check(root, "mkdir");
         return WriteAllInto(root, "New And Grown", grownNew);
       },
       grownNew},
      {"a batch of renames",
       [&](rio_dir& root) {
         std::vector<std::u16string> from, to;
         for (size_t i = 0; i < spares.size(); ++i) {
           const std::string e = WriteNew(root, FatTree::Wide(spares[i].first), batched[i].data);
           if (!e.empty()) return e;
           std::string name = spares[i].second.substr(3);
           for (char& c : name)
             if (c == '/') c = '\\';
           from.push_back(FatTree::Wide(spares[i].first));
           to.push_back(FatTree::Wide(name));
         }
         std::vector<const char16_t*> fromText, toText;
         for (size_t i = 0; i < from.size(); ++i) {
           fromText.push_back(from[i].c_str());
           toText.push_back(to[i].c_str());
         }
         std::vector<uint8_t> placed(from.size(), 0);
         RenameBatchRequest request{ControlCode('R', 'N', 'B', 'T'), static_cast<uint32_t>(from.size()),
                                    fromText.data(), toText.data(), placed.data()};
         root.Control(&request);
         if (!Check(root, "batch").empty()) return Check(root, "batch");
         for (uint8_t p : placed)
           if (p != 1) return std::string("a move was left");
         return std::string();
       },
       batched},
      {"defragment",
       [&](rio_dir& root) {
         std::unique_ptr<rio_file> f(root.OpenFileReadWrite(u"FRAG.BIN", false));
         if (!f) return Check(root, "open");
         uint32_t request[4] = {ControlCode('D', 'F', 'R', 'G'), static_cast<uint32_t>(frag.size()), 0, 0};
         f->Control(request);
         return Check(*f, "defragment");
       },
       {{"::/FRAG.BIN", frag, "defragmented file"}}},
  };
  for (const Scenario& s : scenarios) {
    if (!only.empty() && std::find(only.begin(), only.end(), s.what) == only.end()) continue;
    SCOPED_TRACE(s.what);
    const std::string image = dir / "cut.img";
    std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
    TestSupport::PowerCutEdit edit;
    edit.name = s.what;
    edit.image = image;
    edit.writeCache = true;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      return FatTree::WithRootOnDevice(device.get(), image, [&](rio_dir& root) {
        std::string result = s.edit(root);
        if (result.empty()) {
          uint32_t flush[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
          root.Control(flush);
          result = Check(root, "flush");
        }
        return result;
      });
    };
    std::vector<Watched> watched = s.watched;
    watched.push_back({"::/KEEP.TXT", keep, "untouched file"});
    const bool shape = std::string(s.what) == "defragment";
    auto read = [&](const std::string& img) {
      TestSupport::PartitionSet seen;
      if (shape) seen.insert(Contiguous(img, "FRAG    BIN") ? "in one run" : "in pieces");
      const std::string fsck = FatTest::FsckAfterCut(img);
      seen.insert(fsck.empty() ? "fsck sound" : "fsck: " + fsck);
      for (const Watched& w : watched) {
        const RunResult r = FatTree::Mtool("mtype", img, {w.path});
        if (r.status == 0) seen.insert(w.label + (r.out == w.data ? " whole" : " damaged"));
      }
      return seen;
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"fsck.fat and mtools", read}}, true);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    EXPECT_GT(report.writes, 2u) << report.Writes();
  }
}

TEST(FatPowerCuts, EveryCutLeavesTheOldOrTheNewEntriesAndASoundVolume) {
  RunScenarios({"-F", "12", "-S", "512", "-s", "1"}, 1000, {});
}

TEST(FatPowerCuts, ChainsSpanningTableSectorsLandInOrder) {
  RunScenarios({"-F", "16", "-S", "512", "-s", "1"}, 8000, {"a growing directory"});
}

// A growing directory whose link and new cluster lie in different FAT
// sectors: one already named on the disk syncs its growth, one no entry
// names yet does not need to.
TEST(FatPowerCuts, DirectoriesGrowingAcrossTableSectorsStaySound) {
  RunScenarios({"-F", "32", "-S", "512", "-s", "1"}, 34000, {"a growing directory", "a new directory that grows"},
               true);
}

// Where the caller's buffer lies in memory never changes what reaches the
// device: whole clusters from an unaligned buffer are written as from an
// aligned one, so a rerun of an edit writes alike and its cuts pair with the
// first run's writes. Each placement gives back the data and a sound volume.
TEST(FatPowerCuts, TheWritesDoNotDependOnTheBuffersPlaceInMemory) {
  TestSupport::TempDir dir("fat-aligned");
  const std::string base = dir / "base.img", image = dir / "run.img";
  FatTest::MakeFat(base, {"-F", "16", "-S", "512", "-s", "1"}, 8000);
  // Pieces of whole clusters, one of them over 1 MiB, and a tail that ends
  // inside a cluster.
  const std::string data = Text(3 * 512 + (1u << 20) + 2 * 512 + 77, 9);
  const size_t pieces[] = {3 * 512, (1u << 20) + 2 * 512, 77};
  std::vector<std::string> first;
  for (const size_t shift : {size_t(0), size_t(1), size_t(3), size_t(256), size_t(511)}) {
    SCOPED_TRACE("buffer " + std::to_string(shift) + " bytes past a sector boundary");
    std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
    std::vector<uint8_t> room(data.size() + 1024);
    const uintptr_t at = reinterpret_cast<uintptr_t>(room.data());
    uint8_t* held = room.data() + ((at + 511) / 512 * 512 - at) + shift;
    std::memcpy(held, data.data(), data.size());
    const Fdisk::WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512)));
    TestSupport::PowerCutDisk* cut = new TestSupport::PowerCutDisk(file);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(cut);
    const std::string result = FatTree::WithRootOnDevice(device.get(), image, [&](rio_dir& root) -> std::string {
      std::unique_ptr<rio_file> f(root.CreateFile(u"DATA.BIN", false, nullptr));
      if (!f) return Check(root, "create");
      size_t from = 0;
      for (const size_t n : pieces) {
        uint32_t done = 0;
        f->Write(held + from, static_cast<uint32_t>(n), done);
        if (done != n) return "short write";
        from += n;
      }
      if (!Check(*f, "write").empty()) return Check(*f, "write");
      f.reset();
      uint32_t flush[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
      root.Control(flush);
      return Check(root, "flush");
    });
    ASSERT_EQ(result, "");
    std::vector<std::string> writes;
    for (const TestSupport::PowerCutDisk::Write& w : cut->Writes())
      writes.push_back(std::to_string(w.first) + "+" + std::to_string(w.count));
    if (shift == 0)
      first = writes;
    else
      EXPECT_EQ(writes, first);
    EXPECT_EQ(FatTest::FsckAfterCut(image), "");
    const RunResult back = FatTree::Mtool("mtype", image, {"::/DATA.BIN"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == data) << "the file reads back " << back.out.size() << " bytes, not as written";
  }
}

}  // namespace
