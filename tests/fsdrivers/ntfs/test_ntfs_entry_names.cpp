// Names that outgrow their record, short names, case-only renames and the
// undo of changes that fail half way, each checked by the ntfs-3g tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/mutex.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/fsdrivers/ntfs/ntfs_format_check.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using NtfsTest::Noise;
using NtfsTest::NtfsfixVerdict;
using NtfsTest::Sha256;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Names of `dir` as `ntfsls` lists them, with -x for short names.
std::set<std::string> Names(const std::string& image, const std::string& dir, bool dos = false) {
  std::vector<std::string> args{"ntfsls", "-a", "-p", dir, image};
  if (dos) args.insert(args.begin() + 1, "-x");
  std::set<std::string> out;
  std::istringstream in(ToolOutput(args));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "." && line != "..") out.insert(line);
  return out;
}

uint32_t SetBits(const std::string& bytes) {
  uint32_t n = 0;
  for (unsigned char c : bytes) n += static_cast<uint32_t>(__builtin_popcount(c));
  return n;
}
using NtfsTest::ClusterBits;
uint32_t RecordBits(const std::string& image) {
  return SetBits(ToolOutput({"ntfscat", "-i", "0", "-a", "0xb0", image}));
}

// Bytes of the directory's index buffers: a directory keeps them when
// its entries go.
uint64_t IndexAllocated(const std::string& image, const std::string& path) {
  const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
  std::smatch m;
  if (!std::regex_search(info, m, std::regex("\\$INDEX_ALLOCATION[\\s\\S]*?Allocated size:\\s*(\\d+)"))) return 0;
  return std::stoull(m[1]);
}

// The records ntfsinfo shows the attributes of `path` in.
std::set<uint64_t> RecordsOf(const std::string& image, const std::string& path) {
  const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
  std::set<uint64_t> records;
  const std::regex from(R"(from mft record (\d+))");
  for (auto m = std::sregex_iterator(info.begin(), info.end(), from); m != std::sregex_iterator(); ++m)
    records.insert(std::stoull((*m)[1]));
  return records;
}

// Whether ntfsinfo shows the unnamed data in another record than the base.
bool DataInExtension(const std::string& info) {
  std::smatch base, data;
  if (!std::regex_search(info, base, std::regex("Dumping Inode (\\d+)")) ||
      !std::regex_search(info, data, std::regex("Dumping attribute \\$DATA \\(0x80\\) from mft record (\\d+)")))
    return false;
  return base[1] != data[1];
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The link count ntfsinfo shows for `path`.
std::string Links(const std::string& image, const std::string& path) {
  std::smatch m;
  const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
  return std::regex_search(info, m, std::regex("Number of Hard Links:\\s*(\\d+)")) ? m[1].str() : "none";
}

std::string Image(const std::string& folder, const std::string& name, uint32_t sector, uint32_t cluster) {
  const std::string tree = folder + "/" + name + "-tree";
  std::filesystem::create_directories(tree + "/dir");
  NtfsTest::WriteWholeFile(tree + "/small.txt", {'o', 'l', 'd'});
  NtfsTest::WriteWholeFile(tree + "/big.bin", Noise(300000, 1));
  NtfsTest::WriteWholeFile(tree + "/dir/inner.bin", Noise(20000, 2));
  const std::string wim = folder + "/" + name + ".wim";
  EXPECT_EQ(RunProgram({"wimcapture", tree, wim}).status, 0);
  const std::string image = folder + "/" + name + ".img";
  EXPECT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  EXPECT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(sector), "-c", std::to_string(cluster), image})
                .status,
            0);
  EXPECT_EQ(RunProgram({"wimapply", wim, "1", image}).status, 0);
  return image;
}


using Dir = FileSystemDriver::DirectoryObject;

// A change through a driver over the image, /dir held beside the root.
void OnVolume(const std::string& image, uint32_t sector,
              const std::function<void(ntfs::NTFSDriver* driver, Dir* root, Dir* sub)>& change) {
  TestSupport::FileSimpleDisk::Options o = TestSupport::ScratchDisk(sector);
  o.logRequests = false;
  TestSupport::FileSimpleDisk disk(image, o);
  NtfsTest::ChangeOn(&disk, std::filesystem::file_size(image) / sector, 0x82C1, [&](ntfs::NTFSDriver* driver, Dir* root) {
    auto* sub = driver->GetDirectoryObject(u"/dir");
    DirectoryUse use(sub);
    change(driver, root, sub);
  });
}

// The long link names of file `f`, each long enough that two fill a
// 1024-byte record.
std::string LongName(char f, int i, size_t length = 200) {
  std::string s(length, f);
  s[0] = static_cast<char>('A' + i);
  return s;
}

std::string Write(FileSystemDriver::FileObject* file, const std::vector<uint8_t>& bytes) {
  uint32_t done = 0;
  file->WriteAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
  file->Flush();
  return done == bytes.size() ? "" : "short write";
}

// Grows frag.bin and its twin one cluster at a time, in turns, so that
// frag.bin's runs alternate with the twin's: a run list long enough to
// make its data attribute one of the record's large ones.
std::vector<uint8_t> MakeFragmented(Dir* root, uint32_t cluster, int runs) {
  std::unique_ptr<FileSystemDriver::FileObject> a(root->CreateFile(u"frag.bin"));
  std::unique_ptr<FileSystemDriver::FileObject> b(root->CreateFile(u"twin.bin"));
  std::vector<uint8_t> model;
  for (int i = 0; i < runs; ++i) {
    const std::vector<uint8_t> piece = Noise(cluster, 100 + static_cast<uint32_t>(i));
    uint32_t done = 0;
    a->WriteAt(piece.data(), model.size(), cluster, &done);
    EXPECT_EQ(done, cluster);
    b->WriteAt(piece.data(), uint64_t{cluster} * static_cast<uint64_t>(i), cluster, &done);
    model.insert(model.end(), piece.begin(), piece.end());
  }
  a->Flush();
  b->Flush();
  return model;
}

// Hard links with long names overflow the base record of a file with
// non-resident data and of one whose 400 resident bytes are the largest
// value: the first splits and gains an attribute list, the second (in a
// 1024-byte record) sees its data go to clusters first. Every name reads the same bytes; deleting all
// of them gives back every cluster and record.
TEST(NtfsEntryPlacement, LongLinksOverflowTheRecordAndDeleteCleanly) {
  struct Geometry {
    uint32_t sector, cluster;
    int links;
  } geometries[] = {{512, 512, 6}, {512, 4096, 6}, {512, 65536, 4}, {4096, 4096, 14}};
  const std::vector<uint8_t> mid = Noise(400, 3);
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(std::to_string(g.sector) + "/" + std::to_string(g.cluster));
    TempDir dir("ntfs-placement");
    const std::string image = Image(dir.Path(), "p", g.sector, g.cluster);
    const uint32_t clustersBefore = ClusterBits(image);
    const uint32_t recordsBefore = RecordBits(image);
    const uint64_t indexBefore = IndexAllocated(image, "/dir");
    const size_t dirRecordsBefore = RecordsOf(image, "/dir").size();
    EXPECT_EQ(CodeOf([&] {
      OnVolume(image, g.sector, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
      FileSystemDriver::FileObject* f = root->CreateFile(u"mid.bin");
      EXPECT_EQ(Write(f, mid), "");
      delete f;
      for (int i = 0; i < g.links; ++i) {
        EXPECT_EQ(CodeOf([&] { sub->CreateHardLink(U16(LongName('b', i)), root, u"big.bin"); }), 0u) << i;
        EXPECT_EQ(CodeOf([&] { sub->CreateHardLink(U16(LongName('m', i, 150)), root, u"mid.bin"); }), 0u) << i;
      }
      });
    }), 0u);
    ASSERT_EQ(NtfsfixVerdict(image), "");
    const std::set<std::string> names = Names(image, "/dir");
    for (int i = 0; i < g.links; ++i) {
      EXPECT_EQ(names.count(LongName('b', i)), 1u) << i;
      EXPECT_EQ(names.count(LongName('m', i, 150)), 1u) << i;
    }
    const std::string big = ToolOutput({"ntfsinfo", "-F", "/big.bin", image});
    EXPECT_TRUE(std::regex_search(big, std::regex("Number of Hard Links:\\s*" + std::to_string(g.links + 1)))) << big;
    EXPECT_NE(big.find("$ATTRIBUTE_LIST"), std::string::npos) << big;
    EXPECT_EQ(Count(big, "Dumping attribute $FILE_NAME"), g.links + 1) << big;
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/dir/" + LongName('b', g.links - 1)})), Sha256(Noise(300000, 1)));
    const std::string midInfo = ToolOutput({"ntfsinfo", "-F", "/mid.bin", image});
    // In a 4096-byte record 400 bytes are not large: the record splits instead.
    const std::string resident = g.sector == 512 ? "No" : "Yes";
    EXPECT_TRUE(std::regex_search(midInfo, std::regex("Dumping attribute \\$DATA[^$]*Resident:\\s*" + resident)))
        << midInfo;
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/dir/" + LongName('m', 0, 150)})), Sha256(mid));
    OnVolume(image, g.sector, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
      // Removal from the extension records and the base alike.
      for (int i = g.links - 1; i >= 0; --i) sub->DeleteFile(U16(LongName('b', i)));
      root->DeleteFile(u"big.bin");
      root->DeleteFile(u"mid.bin");
      for (int i = 0; i < g.links; ++i) sub->DeleteFile(U16(LongName('m', i, 150)));
    });
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_EQ(Names(image, "/dir"), (std::set<std::string>{"inner.bin"}));
    const uint64_t indexGrowth = (IndexAllocated(image, "/dir") - indexBefore) / g.cluster;
    EXPECT_EQ(ClusterBits(image), clustersBefore + indexGrowth - (300000 + g.cluster - 1) / g.cluster);
    // The big file's base record went, and so did every extension record;
    // the directory keeps the one its small root may have moved to when
    // its record split for a long name.
    const size_t dirRecordsGained = RecordsOf(image, "/dir").size() - dirRecordsBefore;
    EXPECT_LE(dirRecordsGained, 1u);
    EXPECT_EQ(RecordBits(image), recordsBefore - 1 + dirRecordsGained);
  }
}

// A data attribute whose run list is the record's largest moves to an
// extension record of its own when a long name needs the room; the list
// names it there, and deleting the file gives every cluster back.
TEST(NtfsEntryPlacement, ALargeRunListMovesToARecordOfItsOwn) {
  TempDir dir("ntfs-placement-move");
  const std::string image = Image(dir.Path(), "mv", 512, 4096);
  const uint32_t clustersBefore = ClusterBits(image);
  std::vector<uint8_t> model;
  OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir*) { model = MakeFragmented(root, 4096, 90); });
  const std::string before = ToolOutput({"ntfsinfo", "-F", "/frag.bin", image});
  ASSERT_FALSE(DataInExtension(before)) << before;
  OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir* sub) {
    sub->CreateHardLink(U16(LongName('f', 0)), root, u"frag.bin");
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  const std::string info = ToolOutput({"ntfsinfo", "-F", "/frag.bin", image});
  EXPECT_TRUE(DataInExtension(info)) << info;
  EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
  // Both names stay in the base record: only the run list moved.
  EXPECT_EQ(Count(info, "Dumping attribute $FILE_NAME (0x30) from mft record " +
                            std::regex_replace(info, std::regex("^[\\s\\S]*?Dumping Inode (\\d+)[\\s\\S]*$"), "$1")),
            2)
      << info;
  EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/dir/" + LongName('f', 0)})), Sha256(model));
  OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir* sub) {
    sub->DeleteFile(U16(LongName('f', 0)));
    root->DeleteFile(u"frag.bin");
    root->DeleteFile(u"twin.bin");
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(ClusterBits(image), clustersBefore);
}

// An open file reads its list and value again when a name moves its
// attributes to another record: it reads and writes on through the same
// object. A record object held by something else keeps its shape
// (0x40017) and only a name that fits lands.
TEST(NtfsEntryPlacement, OpenFilesAreReshapedUnderTheirObjects) {
  struct Case {
    const char* what;
    const char* file;
    std::vector<uint8_t> model;
    bool pinned;
  } cases[] = {
      {"clusters", "big.bin", Noise(300000, 1), false},
      {"resident", "small.txt", {'o', 'l', 'd'}, false},
      {"held elsewhere", "big.bin", Noise(300000, 1), true},
  };
  TempDir dir("ntfs-placement-open");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Image(dir.Path(), "o", 512, 4096);
    const uint64_t number = NtfsTest::RecordIn(image, "/", c.file);
    std::vector<uint8_t> model = c.model;
    const std::vector<uint8_t> patch = Noise(5000, 9);
    const uint64_t at = model.size() / 2;
    OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
      std::unique_ptr<FileSystemDriver::FileObject> open(root->OpenFile(U16(c.file)));
      std::shared_ptr<ntfs::FileRecord> other;
      if (c.pinned) other = driver->OpenFileRecord(number, false);
      const uint32_t links = 3;
      for (uint32_t i = 0; i < links; ++i) {
        const uint32_t code = CodeOf([&] { sub->CreateHardLink(U16(LongName('b', static_cast<int>(i))), root, U16(c.file)); });
        EXPECT_EQ(code, c.pinned && i > 0 ? 0x40017u : 0u) << i;
      }
      std::vector<uint8_t> read(model.size());
      uint32_t done = 0;
      open->ReadAt(read.data(), 0, static_cast<uint32_t>(read.size()), &done);
      EXPECT_EQ(done, model.size());
      EXPECT_TRUE(read == model) << "the open file reads what it held";
      open->WriteAt(patch.data(), at, static_cast<uint32_t>(patch.size()), &done);
      EXPECT_EQ(done, patch.size());
      open->Flush();
    });
    if (model.size() < at + patch.size()) model.resize(at + patch.size());
    std::copy(patch.begin(), patch.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, std::string("/") + c.file})), Sha256(model));
    const std::string info = ToolOutput({"ntfsinfo", "-F", std::string("/") + c.file, image});
    EXPECT_EQ(Links(image, std::string("/") + c.file), c.pinned ? "2" : "4") << info;
    EXPECT_EQ(info.find("$ATTRIBUTE_LIST") != std::string::npos, !c.pinned) << info;
    EXPECT_EQ(Names(image, "/dir").size(), c.pinned ? 2u : 4u);
    EXPECT_EQ(Sha256(ToolOutput({"icat", image, std::to_string(number)})), Sha256(model));
  }
}

// A new file written in growing pieces: its value leaves the record once
// it no longer fits and then grows in clusters. Files whose data the long
// links moved to an extension record grow there.
TEST(NtfsFileGrowth, WritesPastTheRecordMoveTheValueOut) {
  struct Geometry {
    uint32_t sector, cluster;
  } geometries[] = {{512, 512}, {512, 4096}, {4096, 4096}};
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(std::to_string(g.sector) + "/" + std::to_string(g.cluster));
    TempDir dir("ntfs-growth");
    const std::string image = Image(dir.Path(), "g", g.sector, g.cluster);
    std::vector<uint8_t> grown, bigModel = Noise(300000, 1), smallModel{'o', 'l', 'd'};
    EXPECT_EQ(CodeOf([&] {
      OnVolume(image, g.sector, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
      for (int i = 0; i < (g.sector == 512 ? 2 : 8); ++i) {
        sub->CreateHardLink(U16(LongName('b', i)), root, u"big.bin");
        sub->CreateHardLink(U16(LongName('s', i)), root, u"small.txt");
      }
      std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"grown.bin"));
      uint32_t seed = 20;
      for (const uint32_t piece : {100u, 700u, 3000u, 65536u, 65536u, 70000u}) {
        const std::vector<uint8_t> bytes = Noise(piece, seed++);
        uint32_t done = 0;
        f->WriteAt(bytes.data(), grown.size(), piece, &done);
        EXPECT_EQ(done, piece);
        grown.insert(grown.end(), bytes.begin(), bytes.end());
      }
      f->Flush();
      for (auto* model : {&bigModel, &smallModel}) {
        std::unique_ptr<FileSystemDriver::FileObject> o(root->OpenFile(model == &bigModel ? u"big.bin" : u"small.txt"));
        const std::vector<uint8_t> more = Noise(50000, seed++);
        uint32_t done = 0;
        o->WriteAt(more.data(), model->size(), static_cast<uint32_t>(more.size()), &done);
        EXPECT_EQ(done, more.size());
        model->insert(model->end(), more.begin(), more.end());
        o->Flush();
      }
      });
    }), 0u);
    EXPECT_EQ(NtfsfixVerdict(image), "");
    const std::string smallInfo = ToolOutput({"ntfsinfo", "-F", "/small.txt", image});
    EXPECT_TRUE(DataInExtension(smallInfo)) << smallInfo;
    EXPECT_TRUE(std::regex_search(smallInfo, std::regex("Dumping attribute \\$DATA[^$]*Resident:\\s*No"))) << smallInfo;
    EXPECT_TRUE(DataInExtension(ToolOutput({"ntfsinfo", "-F", "/big.bin", image})));
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/grown.bin"})), Sha256(grown));
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/big.bin"})), Sha256(bigModel));
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/dir/" + LongName('s', 0)})), Sha256(smallModel));
    const std::string info = ToolOutput({"ntfsinfo", "-F", "/grown.bin", image});
    EXPECT_TRUE(std::regex_search(info, std::regex("Dumping attribute \\$DATA[^$]*Resident:\\s*No"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("Data Size:\\s*" + std::to_string(grown.size())))) << info;
    const std::string listed = ToolOutput({"ntfsls", "-l", "-p", "/", image});
    EXPECT_TRUE(std::regex_search(listed, std::regex("\\b" + std::to_string(grown.size()) + " .* grown.bin")))
        << listed;
  }
}

uint32_t BytesUsed(const std::string& image, const std::string& path) {
  const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
  std::smatch m;
  if (!std::regex_search(info, m, std::regex("Bytes Used:\\s*(\\d+)"))) return 0;
  return static_cast<uint32_t>(std::stoul(m[1]));
}

// Links to small.txt whose names leave 16 bytes free in its 1024-byte
// record; their name lengths.
std::vector<size_t> FillSmallRecord(const std::string& image, Dir* root, Dir* sub) {
  uint32_t free = 1024 - BytesUsed(image, "/small.txt");
  std::vector<size_t> lengths;
  for (; free > 496 + 16 + 96; free -= 496) lengths.push_back(200);
  lengths.push_back((free - 16 - 90) / 2);
  for (size_t i = 0; i < lengths.size(); ++i)
    sub->CreateHardLink(U16(LongName('s', static_cast<int>(i), lengths[i])), root, u"small.txt");
  return lengths;
}

// A record left with fewer free bytes than the non-resident form of its
// small resident value needs: the write makes room first (the record's
// tail goes to an extension record) and the value goes to clusters there.
TEST(NtfsFileGrowth, AFullRecordMakesRoomForTheValue) {
  TempDir dir("ntfs-growth-room");
  const std::string image = Image(dir.Path(), "r", 512, 4096);
  std::vector<size_t> lengths;
  OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir* sub) { lengths = FillSmallRecord(image, root, sub); });
  ASSERT_EQ(BytesUsed(image, "/small.txt"), 1024u - 16u);
  std::vector<uint8_t> model{'o', 'l', 'd'};
  OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir*) {
    std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"small.txt"));
    const std::vector<uint8_t> more = Noise(5000, 9);
    uint32_t done = 0;
    f->WriteAt(more.data(), 3, 5000, &done);
    EXPECT_EQ(done, 5000u);
    model.insert(model.end(), more.begin(), more.end());
    f->Flush();
    std::vector<uint8_t> back(model.size());
    f->ReadAt(back.data(), 0, static_cast<uint32_t>(back.size()), &done);
    EXPECT_EQ(back, model) << "the open file reads its moved value";
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  const std::string info = ToolOutput({"ntfsinfo", "-F", "/small.txt", image});
  EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex("Dumping attribute \\$DATA[^$]*Resident:\\s*No"))) << info;
  EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/small.txt"})), Sha256(model));
  EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/dir/" + LongName('s', 0, lengths[0])})), Sha256(model));
}

std::string Namespaces(const std::string& image, const std::string& path) {
  const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
  std::string out;
  const std::regex line("Namespace:\\s*([^\\n]*)\\n\\s*Filename:\\s*'([^']*)'");
  for (auto it = std::sregex_iterator(info.begin(), info.end(), line); it != std::sregex_iterator(); ++it)
    out += (*it)[2].str() + "=" + (*it)[1].str() + ";";
  return out;
}

// Short names join a long name, replace an earlier short name, and go
// with their long name on rename and delete; names taken or bad are
// refused with nothing written.
TEST(NtfsShortNames, SetReplacedAndRemovedWithTheirLongName) {
  TempDir dir("ntfs-short");
  const std::string image = Image(dir.Path(), "s", 512, 4096);
  const uint32_t clustersBefore = ClusterBits(image);
  const uint32_t recordsBefore = RecordBits(image);
  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
    delete root->CreateFile(u"Long File Name.txt");
    root->SetShortName(u"Long File Name.txt", u"LONGFI~1.TXT");
    // A POSIX name becomes the long half of its pair.
    root->SetShortName(u"small.txt", u"SMALL~1.TXT");
    // The driver's own listing shows the pair as one entry.
    driver->ClearNameCache();
    std::unique_ptr<FileSystemDriver::IteratorObject> it(root->GetEntryIterator(u"Long File Name.txt"));
    ASSERT_NE(it, nullptr);
    ASSERT_NE(it->GetShortName(), nullptr);
    EXPECT_EQ(std::u16string(it->GetShortName()), u"LONGFI~1.TXT");
    EXPECT_EQ(it->GetLinkCount(), 1u) << "a long name and its short name are one link";
    std::set<std::u16string> listed;
    std::unique_ptr<FileSystemDriver::IteratorObject> all(root->CreateIterator());
    for (bool more = all != nullptr; more; more = all->Next()) listed.insert(all->GetName());
    EXPECT_EQ(listed.count(u"LONGFI~1.TXT"), 0u);
    EXPECT_EQ(listed.count(u"Long File Name.txt"), 1u);
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Namespaces(image, "/Long File Name.txt"), "Long File Name.txt=Win32;LONGFI~1.TXT=DOS;");
  EXPECT_EQ(Namespaces(image, "/small.txt"), "small.txt=Win32;SMALL~1.TXT=DOS;");
  const std::set<std::string> dos = Names(image, "/", true);
  EXPECT_EQ(dos.count("LONGFI~1.TXT"), 1u);
  EXPECT_EQ(dos.count("SMALL~1.TXT"), 1u);
  EXPECT_EQ(Names(image, "/").count("LONGFI~1.TXT"), 0u) << "a short name is not listed as a long one";
  EXPECT_EQ(ToolOutput({"ntfscat", image, "/SMALL~1.TXT"}), "old");

  const std::string sha = Sha256(NtfsTest::ReadWholeFile(image));
  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
    struct Refusal {
      const char* what;
      std::u16string leaf, shortName;
      uint32_t code;
    } refusals[] = {
        {"a taken short name", u"big.bin", u"LONGFI~1.TXT", 0x40009},
        {"a taken long name", u"big.bin", u"small.txt", 0x40009},
        {"no such entry", u"absent", u"ABSENT~1", 0x40011},
        {"a bad name", u"big.bin", u"BIG:1", 0x40009},
    };
    for (const Refusal& r : refusals)
      EXPECT_EQ(CodeOf([&] { root->SetShortName(r.leaf, r.shortName); }), r.code) << r.what;
  });
  EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), sha) << "refusals write nothing";

  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
    root->SetShortName(u"Long File Name.txt", u"LONGFI~2.TXT");
    root->Rename(u"small.txt", root, u"renamed.txt");
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Namespaces(image, "/Long File Name.txt"), "Long File Name.txt=Win32;LONGFI~2.TXT=DOS;");
  EXPECT_EQ(Namespaces(image, "/renamed.txt"), "renamed.txt=POSIX;") << "a new name, with no short partner";
  const std::string links = ToolOutput({"ntfsinfo", "-F", "/renamed.txt", image});
  EXPECT_TRUE(std::regex_search(links, std::regex("Number of Hard Links:\\s*1"))) << links;
  EXPECT_EQ(Names(image, "/", true).count("LONGFI~1.TXT"), 0u);
  EXPECT_EQ(Names(image, "/", true).count("SMALL~1.TXT"), 0u);

  // Deleting by either name takes both.
  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
    root->DeleteFile(u"LONGFI~2.TXT");
    root->SetShortName(u"renamed.txt", u"RENAME~1.TXT");
    root->DeleteFile(u"renamed.txt");
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Names(image, "/"), (std::set<std::string>{"big.bin", "dir"}));
  EXPECT_EQ(Names(image, "/", true), (std::set<std::string>{"big.bin", "dir"}));
  EXPECT_EQ(ClusterBits(image), clustersBefore);
  EXPECT_EQ(RecordBits(image), recordsBefore - 1) << "small.txt's record is free, the created one too";
}

// A POSIX name becomes the Win32 half of a pair only when Win32 could hold
// it: names ntfs-3g made with characters Win32 refuses, or ending in a dot
// or a space, refuse a short name with the rename error, nothing written.
TEST(NtfsShortNames, PosixNamesWin32CannotHoldRefuseThem) {
  TempDir dir("ntfs-short-win32");
  const std::string image = dir / "w.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", image}).status, 0);
  const std::vector<std::string> refused = {"trail.", "space ", "a:b",    "q?m",    "star*", "pipe|",
                                            "lt<",    "gt>",    "say\"x", "back\\s", "ctl\x01"};
  std::vector<NtfsTest::Ntfs3gFile> files = {{"fine name", {'f'}, {}}};
  for (const std::string& n : refused) files.push_back({n, {'r'}, {}});
  const NtfsTest::Ntfs3gWrite w = NtfsTest::WriteWithNtfs3g(image, dir / "mnt", files);
  if (!w.mounted) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << w.error;
  ASSERT_EQ(w.error, "");
  for (const char* n : {"trail.", "space ", "a:b"}) ASSERT_EQ(Namespaces(image, std::string("/") + n), n + std::string("=POSIX;"));
  const std::string sha = Sha256(NtfsTest::ReadWholeFile(image));
  TestSupport::FileSimpleDisk::Options o = TestSupport::ScratchDisk(512);
  o.logRequests = false;
  TestSupport::FileSimpleDisk disk(image, o);
  NtfsTest::ChangeOn(&disk, std::filesystem::file_size(image) / 512, 0x82C3, [&](ntfs::NTFSDriver*, Dir* root) {
    for (const std::string& n : refused) {
      const Common::Error e = TestSupport::ErrorOf([&] { root->SetShortName(U16(n), u"SHORT~1"); });
      EXPECT_EQ(e.Code(), 0x40009u) << n;
      EXPECT_EQ(e.Text(), u"Error occurred while renaming the file.") << n;
    }
  });
  EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), sha) << "refusals write nothing";
  NtfsTest::ChangeOn(&disk, std::filesystem::file_size(image) / 512, 0x82C3,
                     [](ntfs::NTFSDriver*, Dir* root) { root->SetShortName(u"fine name", u"FINENA~1"); });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Namespaces(image, "/fine name"), "fine name=Win32;FINENA~1=DOS;");
}

// Every name the driver makes is POSIX, whether created, linked or
// renamed; a short name then turns it into the long half of a pair, and
// a rename leaves a pair for one POSIX name.
TEST(NtfsNewNames, AreMadePosix) {
  TempDir dir("ntfs-posix");
  const std::string image = Image(dir.Path(), "p", 512, 4096);
  OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir* sub) {
    delete root->CreateFile(u"made.txt");
    root->CreateDirectory(u"made dir");
    root->CreateHardLink(u"link.txt", sub, u"inner.bin");
    delete root->CreateFile(u"paired.txt");
    root->SetShortName(u"paired.txt", u"PAIRED~1.TXT");
    root->Rename(u"paired.txt", sub, u"moved.txt");
    root->Rename(u"made.txt", root, u"Made Again.txt");
    delete root->CreateFile(u"short.txt");
    root->SetShortName(u"short.txt", u"SHORT~1.TXT");
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  const struct {
    const char* path;
    const char* names;
  } cases[] = {
      {"/Made Again.txt", "Made Again.txt=POSIX;"},
      {"/made dir", "made dir=POSIX;"},
      {"/link.txt", "inner.bin=POSIX;link.txt=POSIX;"},
      {"/dir/moved.txt", "moved.txt=POSIX;"},
      {"/short.txt", "SHORT~1.TXT=DOS;short.txt=Win32;"},
  };
  for (const auto& c : cases) {
    std::string names = Namespaces(image, c.path);
    // The order of a record's names is not the point here.
    std::vector<std::string> parts;
    for (size_t at = 0, next; at < names.size(); at = next + 1) {
      next = names.find(';', at);
      parts.push_back(names.substr(at, next - at + 1));
    }
    std::sort(parts.begin(), parts.end());
    names.clear();
    for (const std::string& p : parts) names += p;
    EXPECT_EQ(names, c.names) << c.path;
  }
  EXPECT_EQ(Names(image, "/", true).count("PAIRED~1.TXT"), 0u) << "the short name left with its long one";
  EXPECT_EQ(Names(image, "/dir"), (std::set<std::string>{"inner.bin", "moved.txt"}));
  const std::string fls = ToolOutput({"fls", "-r", "-p", image});
  for (const char* want : {"Made Again.txt", "made dir", "link.txt", "dir/moved.txt", "short.txt"})
    EXPECT_NE(fls.find(want), std::string::npos) << want << "\n" << fls;
}

// Renames that change only the case rewrite the name where it stands, in
// the record and in the index; the same name is no change at all.
TEST(NtfsRenames, CaseOnlyRenamesRewriteTheName) {
  TempDir dir("ntfs-case");
  const std::string image = Image(dir.Path(), "c", 512, 4096);
  std::string sha;
  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
    delete root->CreateFile(u"Pair Name.txt");
    root->SetShortName(u"Pair Name.txt", u"PAIRNA~1.TXT");
  });
  sha = Sha256(NtfsTest::ReadWholeFile(image));
  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
    root->Rename(u"small.txt", root, u"small.txt");
    root->Rename(u"SMALL.TXT", root, u"small.txt");
    EXPECT_EQ(CodeOf([&] { root->Rename(u"PAIRNA~1.TXT", root, u"pairna~1.txt"); }), 0x40009u) << "a short name";
  });
  EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), sha) << "the same names are no change";
  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
    root->Rename(u"small.txt", root, u"Small.TXT");
    root->Rename(u"dir", root, u"DIR");
    root->Rename(u"pair name.txt", root, u"PAIR name.txt");
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Names(image, "/"), (std::set<std::string>{"Small.TXT", "DIR", "PAIR name.txt", "big.bin"}));
  EXPECT_EQ(Namespaces(image, "/Small.TXT"), "Small.TXT=POSIX;");
  EXPECT_EQ(Namespaces(image, "/PAIR name.txt"), "PAIR name.txt=Win32;PAIRNA~1.TXT=DOS;");
  EXPECT_EQ(Names(image, "/DIR"), (std::set<std::string>{"inner.bin"}));
  EXPECT_EQ(ToolOutput({"ntfscat", image, "/Small.TXT"}), "old");
  const std::string fls = ToolOutput({"fls", "-r", "-p", image});
  EXPECT_NE(fls.find("Small.TXT"), std::string::npos) << fls;
  EXPECT_NE(fls.find("DIR/inner.bin"), std::string::npos) << fls;
}

// A directory whose record cannot hold a second long name changes names
// where it stands, within its parent and into another one; its entries
// stay with it.
TEST(NtfsRenames, LongNamedDirectoriesRenameInPlace) {
  TempDir dir("ntfs-dir-rename");
  const std::string image = Image(dir.Path(), "d", 512, 4096);
  const std::string first = LongName('d', 0), second = LongName('e', 0), third = LongName('f', 0);
  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir*) {
    root->CreateDirectory(U16(first));
    auto* made = driver->GetDirectoryObject(U16("/" + first));
    DirectoryUse use(made);
    std::unique_ptr<FileSystemDriver::FileObject> f(made->CreateFile(u"inside.txt"));
    EXPECT_EQ(Write(f.get(), {'i', 'n'}), "");
  });
  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
    root->Rename(U16(first), root, U16(second));
    driver->ClearNameCache();
    root->Rename(U16(second), sub, U16(third));
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Names(image, "/").count(first) + Names(image, "/").count(second), 0u);
  EXPECT_EQ(Names(image, "/dir"), (std::set<std::string>{"inner.bin", third}));
  EXPECT_EQ(ToolOutput({"ntfscat", image, "/dir/" + third + "/inside.txt"}), "in");
  const std::string info = ToolOutput({"ntfsinfo", "-F", "/dir/" + third, image});
  EXPECT_EQ(Count(info, "Dumping attribute $FILE_NAME"), 1) << info;
  EXPECT_EQ(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
  EXPECT_NE(info.find("Parent directory:\t " + std::to_string(NtfsTest::RecordIn(image, "/", "dir"))), std::string::npos)
      << info;
}

// The system files and their directories refuse every entry change, with
// nothing written: a delete would otherwise take the table's own name.
TEST(NtfsChanges, SystemFilesRefuseEntryChanges) {
  TempDir dir("ntfs-system");
  const std::string image = Image(dir.Path(), "y", 512, 4096);
  const std::string sha = Sha256(NtfsTest::ReadWholeFile(image));
  OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir*) {
    struct Refusal {
      const char* what;
      std::function<void()> change;
      uint32_t code;
    } refusals[] = {
        {"delete $MFT", [&] { root->DeleteFile(u"$MFT"); }, 0x40008},
        {"delete $Bitmap", [&] { root->DeleteFile(u"$Bitmap"); }, 0x40008},
        {"remove $Extend", [&] { root->RemoveDirectory(u"$Extend"); }, 0x40008},
        {"rename $LogFile", [&] { root->Rename(u"$LogFile", root, u"log"); }, 0x40009},
        {"case of $MFT", [&] { root->Rename(u"$MFT", root, u"$mft"); }, 0x40009},
        {"link to $MFT", [&] { root->CreateHardLink(u"mft", root, u"$MFT"); }, 0x4000A},
        {"short name of $Volume", [&] { root->SetShortName(u"$Volume", u"VOLUME~1"); }, 0x40009},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(CodeOf(r.change), r.code) << r.what;
  });
  EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), sha);
}

// On a volume with no free cluster a directory whose root fills its
// record cannot push the root down: the root, emptied to make room, gets
// its entries back; a new directory or file whose entry cannot be added
// takes its record with it; a link leaves the file as it was.
TEST(NtfsChanges, FailedPushDownsKeepTheRootAndUndoTheNewEntry) {
  TempDir dir("ntfs-push-undo");
  const std::string image = Image(dir.Path(), "f", 512, 4096);
  std::set<std::string> names;
  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
    root->CreateDirectory(u"d");
    auto* d = driver->GetDirectoryObject(u"/d");
    DirectoryUse dUse(d);
    // Two entries of 304 bytes leave the record too little for the
    // allocation and bitmap attributes the push-down needs.
    for (int i = 0; i < 2; ++i) {
      names.insert(LongName('e', i, 110));
      delete d->CreateFile(U16(LongName('e', i, 110)));
    }
    std::unique_ptr<FileSystemDriver::FileObject> fill(root->CreateFile(u"fill.bin"));
    fill->SetSize(uint64_t{1} << 30);
    fill->Flush();
    uint64_t free = 1;
    driver->GetSpaceInfo(nullptr, &free, nullptr);
    EXPECT_EQ(free, 0u);
  });
  ASSERT_EQ(NtfsfixVerdict(image), "");
  ASSERT_EQ(Names(image, "/d"), names);
  const uint32_t records = RecordBits(image);
  const uint32_t clusters = ClusterBits(image);
  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
    auto* d = driver->GetDirectoryObject(u"/d");
    DirectoryUse dUse(d);
    const std::u16string third = U16(LongName('e', 2, 110));
    struct Change {
      const char* what;
      std::function<void()> run;
    } changes[] = {
        {"hard link", [&] { d->CreateHardLink(third, root, u"big.bin"); }},
        {"directory", [&] { d->CreateDirectory(third); }},
        {"file", [&] { delete d->CreateFile(third); }},
        {"rename", [&] { root->Rename(u"small.txt", d, third); }},
    };
    for (const Change& c : changes) {
      EXPECT_EQ(CodeOf(c.run), 0x40004u) << c.what;
      driver->ClearNameCache();
    }
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Names(image, "/d"), names);
  EXPECT_EQ(Names(image, "/").count("small.txt"), 1u);
  EXPECT_EQ(RecordBits(image), records) << "the new records went again";
  EXPECT_EQ(ClusterBits(image), clusters);
  for (const char* path : {"/big.bin", "/small.txt"}) {
    const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
    EXPECT_TRUE(std::regex_search(info, std::regex("Number of Hard Links:\\s*1"))) << path << "\n" << info;
    EXPECT_EQ(Count(info, "Dumping attribute $FILE_NAME"), 1) << path;
  }
}

// Every path of the volume with the sha256 of what ntfscat gives for it.
TestSupport::PartitionSet TreeTexts(const std::string& image, bool* small) {
  TestSupport::PartitionSet set;
  for (const std::string& path : NtfsTest::TreePaths(image)) {
    const auto cat = RunProgram({"ntfscat", image, path});
    set.insert(path + " " + (cat.status == 0 ? Sha256(cat.out) : "directory"));
    if (path == "/small.txt" || path == "/SMALL.txt" || path.rfind("/dir/S", 0) == 0) *small = true;
  }
  return set;
}

// A file of /dir with `links` long links, made by ntfs-3g: with 40 it
// keeps its attribute list in clusters. With `holes`, the volume is full
// but for that many single free clusters apart from each other. Empty
// when FUSE is missing here.
std::string ListInClustersImage(const std::string& folder, const std::string& name, int links = 40, int holes = 0) {
  const std::string image = folder + "/" + name + ".img";
  EXPECT_EQ(RunProgram({"truncate", "-s", holes > 200 ? "32M" : "16M", image}).status, 0);
  EXPECT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", image}).status, 0);
  const std::string at = folder + "/" + name + "-mnt";
  std::filesystem::create_directories(at);
  if (RunProgram({"ntfs-3g", image, at}).status != 0) return "";
  std::filesystem::create_directories(at + "/dir");
  NtfsTest::WriteWholeFile(at + "/dir/f", {'l', 'i', 's', 't'});
  for (int i = 0; i < links; ++i)
    std::filesystem::create_hard_link(at + "/dir/f", at + "/dir/" + LongName('l', i % 26, 180) + std::to_string(i));
  if (holes > 0) {
    std::filesystem::create_directories(at + "/c");
    for (int i = 0; i < 2 * holes; ++i) NtfsTest::WriteWholeFile(at + "/c/" + std::to_string(i), Noise(4096, 7));
    {
      const std::vector<uint8_t> block(1 << 16, 0x5A);
      std::ofstream fill(at + "/fill", std::ios::binary);
      while (fill.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size())))
        fill.flush();
    }
    for (int i = 1; i < 2 * holes; i += 2) std::filesystem::remove(at + "/c/" + std::to_string(i));
  }
  EXPECT_EQ(RunProgram({"fusermount", "-u", at}).status, 0);
  return image;
}

std::string ListedImage(const std::string& folder, const std::string& name) {
  return ListInClustersImage(folder, name);
}

// The directory of a volume whose record its root fills: "/full
// directory" and then files in it whose entries leave 16 bytes of its
// record free, the root still resident and alone (ntfs-3g pushes a root
// down long before, so the driver fills it).
const char kFull[] = "full directory";
std::string FullDirectoryImage(const std::string& folder, const std::string& name, uint32_t sector = 512,
                               uint32_t cluster = 4096) {
  const std::string image = Image(folder, name, sector, cluster);
  OnVolume(image, sector, [&](ntfs::NTFSDriver*, Dir* root, Dir*) { root->CreateDirectory(U16(kFull)); });
  const std::string info = ToolOutput({"ntfsinfo", "-F", std::string("/") + kFull, image});
  std::smatch used, allocated;
  if (!std::regex_search(info, used, std::regex("Bytes Used:\\s*(\\d+)")) ||
      !std::regex_search(info, allocated, std::regex("Bytes Allocated:\\s*(\\d+)"))) {
    ADD_FAILURE() << info;
    return "";
  }
  // Entries are 16 + 66 + 2 x name length bytes, 88 to 592.
  int64_t room = std::stoll(allocated[1]) - std::stoll(used[1]) - 16;
  OnVolume(image, sector, [&](ntfs::NTFSDriver* driver, Dir*, Dir*) {
    auto* d = driver->GetDirectoryObject(U16(std::string("/") + kFull));
    DirectoryUse use(d);
    for (int i = 0; room >= 88; ++i) {
      const int64_t entry = room >= 592 + 88 || room == 592 ? 592 : room > 592 ? room - 88 : room;
      std::string leaf = std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
      leaf.resize(static_cast<size_t>((entry - 82) / 2), 'x');
      std::unique_ptr<FileSystemDriver::FileObject> f(d->CreateFile(U16(leaf)));
      room -= entry;
    }
  });
  return image;
}

std::string FullDirectory(const std::string& folder, const std::string& name) { return FullDirectoryImage(folder, name); }


bool ListInClusters(const std::string& image, const std::string& path) {
  const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
  return std::regex_search(info, std::regex("Dumping attribute \\$ATTRIBUTE_LIST[^\\n]*\\n\\s*Resident:\\s*No"));
}

// Runs the cuts with the ntfsfix reader first; every cut leaves the old
// or the new state.
void ExpectCutsLandOldOrNew(const TestSupport::PowerCutEdit& edit, std::vector<TestSupport::PowerCutReader> readers) {
  readers.insert(readers.begin(), {"ntfsfix", [](const std::string& img) {
                                     return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)};
                                   }});
  // Never allowed, whatever the cut: a name of a free record, a record
  // naming a free cluster.
  readers.push_back({"dangling references", [](const std::string& img) {
                       const std::vector<std::string> p = NtfsCheck::DanglingReferences(img);
                       return p.empty() ? TestSupport::PartitionSet{"none"} : TestSupport::PartitionSet(p.begin(), p.end());
                     }});
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  NtfsTest::ExpectCleanCuts(report, 1u);
}

// Cuts over every new writer: a link that splits a record or sends a
// value to clusters, a resident value growing out, a short name, a
// case-only rename, the delete of a split file, names added to and taken
// from a file whose list lies in clusters. Files the change does not
// touch stay; the changed one is old or new. A cut may leak the new
// extension record or clusters.
TEST(NtfsEntryPlacementPowerCuts, EveryNewWriterLandsOldOrNew) {
  TempDir dir("ntfs-placement-cuts");
  struct Case {
    const char* what;
    std::function<void(const std::string& image, Dir* root, Dir* sub)> prepare;
    std::function<void(Dir* root, Dir* sub)> change;
    // Another volume than the usual tree; empty when it cannot be made.
    std::function<std::string(const std::string& folder, const std::string& name)> volume = nullptr;
  } cases[] = {
      {"a long link splits the record",
       [](const std::string&, Dir* root, Dir* sub) { sub->CreateHardLink(U16(LongName('b', 0)), root, u"big.bin"); },
       [](Dir* root, Dir* sub) { sub->CreateHardLink(U16(LongName('b', 1)), root, u"big.bin"); }},
      {"a long link sends resident data to clusters",
       [](const std::string&, Dir* root, Dir*) {
         std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"mid.bin"));
         EXPECT_EQ(Write(f.get(), Noise(400, 3)), "");
       },
       [](Dir* root, Dir* sub) { sub->CreateHardLink(U16(LongName('m', 0)), root, u"mid.bin"); }},
      {"a long link moves a large run list out",
       [](const std::string&, Dir* root, Dir*) { MakeFragmented(root, 4096, 90); },
       [](Dir* root, Dir* sub) { sub->CreateHardLink(U16(LongName('f', 0)), root, u"frag.bin"); }},
      {"a write makes room in a full record",
       [](const std::string& image, Dir* root, Dir* sub) { FillSmallRecord(image, root, sub); },
       [](Dir* root, Dir*) {
         std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"small.txt"));
         EXPECT_EQ(Write(f.get(), Noise(5000, 4)), "");
       }},
      {"a resident value grows out of its record", [](const std::string&, Dir*, Dir*) {},
       [](Dir* root, Dir*) {
         std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"small.txt"));
         EXPECT_EQ(Write(f.get(), Noise(5000, 4)), "");
       }},
      {"a long-named directory renamed in place",
       [](const std::string&, Dir* root, Dir*) { root->CreateDirectory(U16(LongName('d', 0))); },
       [](Dir* root, Dir* sub) { root->Rename(U16(LongName('d', 0)), sub, U16(LongName('e', 0))); }},
      {"a short name", [](const std::string&, Dir*, Dir*) {}, [](Dir* root, Dir*) { root->SetShortName(u"small.txt", u"SMALL~1.TXT"); }},
      {"a case-only rename", [](const std::string&, Dir*, Dir*) {}, [](Dir* root, Dir*) { root->Rename(u"small.txt", root, u"SMALL.txt"); }},
      {"the delete of a split file",
       [](const std::string&, Dir* root, Dir* sub) {
         for (int i = 0; i < 2; ++i) sub->CreateHardLink(U16(LongName('b', i)), root, u"big.bin");
       },
       [](Dir* root, Dir* sub) {
         for (int i = 0; i < 2; ++i) sub->DeleteFile(U16(LongName('b', i)));
         root->DeleteFile(u"big.bin");
       }},
      {"a link added to a file whose list lies in clusters", [](const std::string&, Dir*, Dir*) {},
       [](Dir* root, Dir* sub) { root->CreateHardLink(u"new link", sub, u"f"); }, ListedImage},
      {"a link taken from a file whose list lies in clusters", [](const std::string&, Dir*, Dir*) {},
       [](Dir*, Dir* sub) { sub->DeleteFile(U16(LongName('l', 3, 180) + "3")); }, ListedImage},
      {"a short name splits a full directory record", [](const std::string&, Dir*, Dir*) {},
       [](Dir* root, Dir*) { root->SetShortName(U16(kFull), u"FULLDI~1"); }, FullDirectory},
      {"a root away from its base record pushes down",
       [](const std::string&, Dir* root, Dir*) { root->SetShortName(U16(kFull), u"FULLDI~1"); },
       [](Dir* root, Dir*) {
         auto* d = static_cast<ntfs::NTFSDirectory*>(root)->Ntfs()->GetDirectoryObject(U16(std::string("/") + kFull));
         DirectoryUse use(d);
         d->CreateHardLink(U16(LongName('k', 0)), root, u"small.txt");
       },
       FullDirectory},
      {"a split directory with two names moves", [](const std::string&, Dir* root, Dir*) { root->SetShortName(U16(kFull), u"FULLDI~1"); },
       [](Dir* root, Dir* sub) { root->Rename(U16(kFull), sub, u"moved"); }, FullDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = c.volume ? c.volume(dir.Path(), "cut") : Image(dir.Path(), "cut", 512, 4096);
    if (image.empty()) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE)";
    OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir* sub) {
      c.prepare(image, root, sub);
    });
    ASSERT_EQ(NtfsfixVerdict(image), "");
    TestSupport::PowerCutEdit edit;
    edit.name = c.what;
    edit.image = image;
    edit.writeCache = true;
    edit.verify = [](const std::string& img) { return NtfsfixVerdict(img); };
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
      return NtfsTest::CutRun(device.get(), (16u << 20) / 512, 0x82C2, [&](ntfs::NTFSDriver* driver, Dir* root) {
        auto* sub = driver->GetDirectoryObject(u"/dir");
        DirectoryUse subUse(sub);
        c.change(root, sub);
      });
    };
    const std::vector<TestSupport::PowerCutReader> readers = {
        {"ntfsls and ntfscat",
         [](const std::string& img) {
           bool small = false;
           TestSupport::PartitionSet set = TreeTexts(img, &small);
           set.insert(small ? "the small file has a name" : "the small file is gone");
           return set;
         }},
        {"short names", [](const std::string& img) {
           const std::set<std::string> names = Names(img, "/", true);
           return TestSupport::PartitionSet(names.begin(), names.end());
         }}};
    ExpectCutsLandOldOrNew(edit, readers);
  }
}

}  // namespace

namespace {

// Names added, moved and removed on a file whose attribute list lies in
// clusters: the list is rewritten into fresh clusters and the old ones
// are freed; the last name frees the list's clusters with the records.
TEST(NtfsListInClusters, EntryChangesRewriteTheList) {
  TempDir dir("ntfs-list-clusters");
  const std::string image = ListInClustersImage(dir.Path(), "l");
  if (image.empty()) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE)";
  ASSERT_TRUE(ListInClusters(image, "/dir/f"));
  ASSERT_EQ(NtfsfixVerdict(image), "");
  const uint32_t clusters = ClusterBits(image);
  const uint32_t records = RecordBits(image);
  const std::string gone = LongName('l', 5, 180) + "5", moved = LongName('l', 6, 180) + "6";
  OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir* sub) {
    root->CreateHardLink(u"new link", sub, u"f");
    sub->DeleteFile(U16(gone));
    sub->Rename(U16(moved), root, u"moved");
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_TRUE(ListInClusters(image, "/dir/f")) << "the list stays in clusters";
  EXPECT_EQ(Links(image, "/dir/f"), "41");
  EXPECT_EQ(ToolOutput({"ntfscat", image, "/new link"}), "list");
  EXPECT_EQ(ToolOutput({"ntfscat", image, "/moved"}), "list");
  const std::set<std::string> names = Names(image, "/dir");
  EXPECT_EQ(names.size(), 39u) << "f and its 40 links, less the two gone";
  EXPECT_EQ(names.count(gone) + names.count(moved), 0u);
  const std::string fls = ToolOutput({"fls", "-r", "-p", image});
  EXPECT_NE(fls.find("new link"), std::string::npos) << fls;
  EXPECT_EQ(fls.find(gone), std::string::npos) << fls;
  EXPECT_EQ(ClusterBits(image), clusters) << "the old list's clusters went as the new ones came";
  const uint32_t recordsBefore = RecordBits(image);
  EXPECT_GE(recordsBefore, records);

  std::vector<std::string> left(names.begin(), names.end());
  OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir* sub) {
    for (const std::string& n : left) sub->DeleteFile(U16(n));
    root->DeleteFile(u"new link");
    root->DeleteFile(u"moved");
  });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_TRUE(Names(image, "/dir").empty());
  EXPECT_EQ(ClusterBits(image), clusters - 1) << "the list's cluster is free";
  EXPECT_LT(RecordBits(image), recordsBefore);
}

}  // namespace

namespace {

// Grows /dir/f by `clusters`, `step` at a time; on a volume whose free
// clusters lie apart each is a run of its own. The model follows.
void Grow(Dir* sub, std::vector<uint8_t>& model, int clusters, int step) {
  std::unique_ptr<FileSystemDriver::FileObject> f(sub->OpenFile(u"f"));
  for (int i = 0; i < clusters; i += step) {
    const std::vector<uint8_t> piece = Noise(4096u * static_cast<uint32_t>(step), 1000u + static_cast<uint32_t>(i));
    uint32_t done = 0;
    f->WriteAt(piece.data(), model.size(), static_cast<uint32_t>(piece.size()), &done);
    ASSERT_EQ(done, piece.size());
    model.insert(model.end(), piece.begin(), piece.end());
  }
  f->Flush();
}

int DataPieces(const std::string& image, const std::string& path) {
  return Count(ToolOutput({"ntfsinfo", "-F", path, image}), "Dumping attribute $DATA");
}

// A file with many names grown by fragmented writes until its data
// spills into pieces of extension records, then cut back: a list already
// in clusters is rewritten into fresh ones, a resident one that no
// longer fits beside the base piece moves there.
TEST(NtfsListInClusters, PiecesGrowAndGo) {
  TempDir dir("ntfs-list-pieces");
  struct Case {
    const char* what;
    // Links ntfs-3g makes (it keeps a list in clusters), then ours: one
    // fills the base record without a list.
    int links;
    int ours;
    bool startsInClusters;
    int runs;
  } cases[] = {{"the list lies in clusters", 40, 0, true, 600}, {"the list outgrows the base record", 0, 1, false, 900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = ListInClustersImage(dir.Path(), "p" + std::to_string(c.links), c.links, c.runs + 8);
    if (image.empty()) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE)";
    OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir* sub) {
      for (int i = 0; i < c.ours; ++i) root->CreateHardLink(U16(LongName('o', i, 180)), sub, u"f");
    });
    ASSERT_EQ(ListInClusters(image, "/dir/f"), c.startsInClusters);
    ASSERT_EQ(ToolOutput({"ntfsinfo", "-F", "/dir/f", image}).find("$ATTRIBUTE_LIST") == std::string::npos, c.links == 0);
    ASSERT_EQ(NtfsfixVerdict(image), "");
    std::vector<uint8_t> model{'l', 'i', 's', 't'};
    OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir*, Dir* sub) {
      ASSERT_EQ(CodeOf([&] { Grow(sub, model, c.runs, 75); }), 0u) << model.size() / 4096 << " clusters";
    });
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_TRUE(ListInClusters(image, "/dir/f"));
    const int grown = DataPieces(image, "/dir/f");
    EXPECT_GE(grown, 2) << ToolOutput({"ntfsinfo", "-F", "/dir/f", image});
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/dir/f"})), Sha256(model));
    EXPECT_EQ(Links(image, "/dir/f"), std::to_string(c.links + c.ours + 1));

    const uint64_t cut = 4096u * 3 + 123;
    OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir*, Dir* sub) {
      std::unique_ptr<FileSystemDriver::FileObject> f(sub->OpenFile(u"f"));
      EXPECT_EQ(CodeOf([&] {
                  f->SetSize(cut);
                  f->Flush();
                }),
                0u);
    });
    model.resize(cut);
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_TRUE(ListInClusters(image, "/dir/f"));
    EXPECT_LT(DataPieces(image, "/dir/f"), grown);
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/dir/f"})), Sha256(model));
    EXPECT_EQ(Links(image, "/dir/f"), std::to_string(c.links + c.ours + 1));
  }
}

// The record number ntfsinfo dumps the value's first piece from, beside
// the base record's.
std::pair<std::string, std::string> DataRecord(const std::string& image, const std::string& path) {
  const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
  std::smatch inode, data;
  std::regex_search(info, inode, std::regex("Dumping Inode (\\d+)"));
  std::regex_search(info, data, std::regex("Dumping attribute \\$DATA \\(0x80\\) from mft record (\\d+)"));
  return {inode.size() > 1 ? inode[1].str() : "none", data.size() > 1 ? data[1].str() : "none"};
}

// A small file whose names push its data out of the base record, then
// grown by fragmented writes over several pieces and cut back: the first
// piece leaves its record for new ones, which the list names.
TEST(NtfsListInClusters, PiecesGrowAwayFromTheBase) {
  TempDir dir("ntfs-list-away");
  struct Case {
    const char* what;
    int links;  // ours, 180 characters each
    int runs;
  } cases[] = {{"the data shares its record", 3, 600}, {"the list goes to clusters too", 12, 900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = ListInClustersImage(dir.Path(), "away" + std::to_string(c.links), 0, c.runs + 8);
    if (image.empty()) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE)";
    OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir* sub) {
      for (int i = 0; i < c.links; ++i) root->CreateHardLink(U16(LongName('o', i, 180)), sub, u"f");
    });
    const auto where = DataRecord(image, "/dir/f");
    ASSERT_NE(where.second, where.first) << "the data left the base record";
    ASSERT_EQ(NtfsfixVerdict(image), "");
    std::vector<uint8_t> model{'l', 'i', 's', 't'};
    OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir*, Dir* sub) {
      ASSERT_EQ(CodeOf([&] { Grow(sub, model, c.runs, 75); }), 0u) << model.size() / 4096 << " clusters";
    });
    EXPECT_EQ(NtfsfixVerdict(image), "");
    const int grown = DataPieces(image, "/dir/f");
    EXPECT_GE(grown, 2) << ToolOutput({"ntfsinfo", "-F", "/dir/f", image});
    EXPECT_NE(DataRecord(image, "/dir/f").second, where.first);
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/dir/f"})), Sha256(model));
    EXPECT_EQ(Links(image, "/dir/f"), std::to_string(c.links + 1));

    for (const uint64_t cut : {uint64_t{4096} * 200 + 5, uint64_t{4096} * 3 + 123, uint64_t{0}}) {
      OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir*, Dir* sub) {
        std::unique_ptr<FileSystemDriver::FileObject> f(sub->OpenFile(u"f"));
        EXPECT_EQ(CodeOf([&] {
                    f->SetSize(cut);
                    f->Flush();
                  }),
                  0u);
      });
      model.resize(cut);
      EXPECT_EQ(NtfsfixVerdict(image), "") << cut;
      EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/dir/f"})), Sha256(model)) << cut;
      EXPECT_EQ(Links(image, "/dir/f"), std::to_string(c.links + 1));
    }
    EXPECT_EQ(DataPieces(image, "/dir/f"), 1);
  }
}

// Cuts over a write that grows the last piece of a value: under a list in
// clusters the piece moves to a new record and the list to fresh
// clusters; with the first piece away from the base record that piece
// moves to a new record too. The file reads old or new, the volume stays
// sound; a cut may leak the new record or clusters.
TEST(NtfsListInClusters, GrowthLandsOldOrNew) {
  TempDir dir("ntfs-list-pieces-cuts");
  struct Case {
    const char* what;
    int links;  // ours, 180 characters each
    int runs;
    bool listInClusters;
    uint32_t cacheKey;
  } cases[] = {{"growth under a list in clusters", 1, 900, true, 0x82C3},
               {"growth away from the base record", 3, 600, false, 0x82C4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = ListInClustersImage(dir.Path(), "cut" + std::to_string(c.links), 0, c.runs + 12);
    if (image.empty()) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE)";
    std::vector<uint8_t> model{'l', 'i', 's', 't'};
    OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir* sub) {
      for (int i = 0; i < c.links; ++i) root->CreateHardLink(U16(LongName('o', i, 180)), sub, u"f");
      Grow(sub, model, c.runs, 75);
    });
    ASSERT_EQ(NtfsfixVerdict(image), "");
    ASSERT_EQ(ListInClusters(image, "/dir/f"), c.listInClusters);
    const auto where = DataRecord(image, "/dir/f");
    ASSERT_EQ(where.second != where.first, !c.listInClusters) << "where the first piece lies";
    TestSupport::PowerCutEdit edit;
    edit.name = c.what;
    edit.image = image;
    edit.writeCache = true;
    edit.verify = [&](const std::string& img) {
      if (c.listInClusters && !ListInClusters(img, "/dir/f")) return std::string("the list left its clusters");
      return NtfsfixVerdict(img);
    };
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
      return NtfsTest::CutRun(device.get(), (32u << 20) / 512, c.cacheKey, [&](ntfs::NTFSDriver* driver, Dir*) {
        auto* sub = driver->GetDirectoryObject(u"/dir");
        DirectoryUse subUse(sub);
        std::vector<uint8_t> grown = model;
        Grow(sub, grown, 3, 3);
      });
    };
    const std::vector<TestSupport::PowerCutReader> readers = {
        {"ntfscat and ntfsinfo", [](const std::string& img) {
           return TestSupport::PartitionSet{"f " + Sha256(ToolOutput({"ntfscat", img, "/dir/f"})),
                                            std::string("list in clusters ") + (ListInClusters(img, "/dir/f") ? "yes" : "no"),
                                            "links " + Links(img, "/dir/f")};
         }}};
    ExpectCutsLandOldOrNew(edit, readers);
  }
}

}  // namespace

namespace {

// The record number each attribute of `path` lies in, as ntfsinfo dumps it.
std::multimap<std::string, std::string> AttributeRecords(const std::string& image, const std::string& path) {
  const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
  std::multimap<std::string, std::string> out;
  const std::regex dump("Dumping attribute (\\$[A-Z_]+) \\(0x[0-9a-f]+\\) from mft record (\\d+)");
  for (std::sregex_iterator it(info.begin(), info.end(), dump), end; it != end; ++it) out.emplace((*it)[1], (*it)[2]);
  return out;
}

std::string BaseRecordOf(const std::string& image, const std::string& path) {
  std::smatch m;
  const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
  return std::regex_search(info, m, std::regex("Dumping Inode (\\d+)")) ? m[1].str() : "none";
}

// A directory whose root fills its record takes a short name (its record
// makes room: the tail with the root goes to an extension record under a
// new list), a case-only rename and a subdirectory in that root, then an
// entry that pushes the root down (the allocation and
// bitmap placed through the list while the root stays away), a rename
// across directories keeping one POSIX name, and at last the removal of
// everything in it and of itself: every bit comes back.
TEST(NtfsDirectoryRecords, FullDirectoryRecordsMakeRoom) {
  struct Geometry {
    uint32_t sector, cluster;
  } geometries[] = {{512, 512}, {512, 4096}, {512, 65536}, {4096, 4096}};
  TempDir dir("ntfs-full-dir");
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(std::to_string(g.sector) + "/" + std::to_string(g.cluster));
    const std::string image = FullDirectoryImage(dir.Path(), "g" + std::to_string(g.cluster), g.sector, g.cluster);
    ASSERT_FALSE(image.empty());
    const std::string full = std::string("/") + kFull;
    ASSERT_EQ(NtfsfixVerdict(image), "");
    const std::set<std::string> filled = Names(image, full);
    ASSERT_GE(filled.size(), 1u);
    ASSERT_EQ(AttributeRecords(image, full).count("$INDEX_ALLOCATION"), 0u) << "the root is alone";
    ASSERT_TRUE(std::regex_search(ToolOutput({"ntfsinfo", "-F", full, image}), std::regex("Bytes Used:\\s*(1008|4080) ")));
    const uint32_t clusters = ClusterBits(image), records = RecordBits(image);

    OnVolume(image, g.sector, [&](ntfs::NTFSDriver*, Dir* root, Dir*) { root->SetShortName(U16(kFull), u"FULLDI~1"); });
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_EQ(NtfsCheck::DanglingReferences(image), std::vector<std::string>{});
    EXPECT_EQ(Names(image, "/", true).count("FULLDI~1"), 1u);
    EXPECT_EQ(Names(image, full), filled);
    std::string info = ToolOutput({"ntfsinfo", "-F", full, image});
    EXPECT_EQ(Count(info, "Namespace:\t\t Win32\n"), 1) << info;
    EXPECT_EQ(Count(info, "Namespace:\t\t DOS\n"), 1) << info;
    auto where = AttributeRecords(image, full);
    const std::string base = BaseRecordOf(image, full);
    ASSERT_EQ(where.count("$ATTRIBUTE_LIST"), 1u) << info;
    ASSERT_EQ(where.count("$INDEX_ROOT"), 1u) << info;
    EXPECT_NE(where.find("$INDEX_ROOT")->second, base) << "the root moved to an extension record\n" << info;
    EXPECT_EQ(RecordBits(image), records + 1);

    // An entry of the root away from its base record changes case in
    // place, and a new directory takes its root's shape from it.
    const std::string first = *filled.begin();
    std::string upper = first;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    OnVolume(image, g.sector, [&](ntfs::NTFSDriver* driver, Dir*, Dir*) {
      auto* d = driver->GetDirectoryObject(U16(full));
      DirectoryUse use(d);
      d->Rename(U16(first), d, U16(upper));
      d->CreateDirectory(u"sub");
    });
    std::set<std::string> expected = filled;
    expected.erase(first);
    expected.insert(upper);
    expected.insert("sub");
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_EQ(NtfsCheck::DanglingReferences(image), std::vector<std::string>{});
    EXPECT_EQ(Names(image, full), expected);
    EXPECT_TRUE(Names(image, full + "/sub").empty());

    // A long entry more: the root, alone in its extension record, pushes
    // down; its allocation and bitmap land in the base record.
    const std::string link = LongName('k', 0) + ".txt";
    OnVolume(image, g.sector, [&](ntfs::NTFSDriver* driver, Dir* root, Dir*) {
      auto* d = driver->GetDirectoryObject(U16(full));
      DirectoryUse use(d);
      d->CreateHardLink(U16(link), root, u"small.txt");
    });
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_EQ(NtfsCheck::DanglingReferences(image), std::vector<std::string>{});
    expected.insert(link);
    EXPECT_EQ(Names(image, full), expected);
    EXPECT_EQ(ToolOutput({"ntfscat", image, full + "/" + link}), "old");
    EXPECT_EQ(Links(image, "/small.txt"), "2");
    where = AttributeRecords(image, full);
    ASSERT_EQ(where.count("$INDEX_ALLOCATION"), 1u);
    EXPECT_EQ(where.count("$BITMAP"), 1u);
    EXPECT_NE(where.find("$INDEX_ROOT")->second, base);
    EXPECT_GT(ClusterBits(image), clusters);
    const std::string fls = ToolOutput({"fls", "-r", "-p", image});
    for (const std::string& n : expected) EXPECT_NE(fls.find(std::string(kFull) + "/" + n), std::string::npos) << n;

    // Moved with its pair of names: one POSIX name in /dir stays.
    OnVolume(image, g.sector, [&](ntfs::NTFSDriver*, Dir* root, Dir* sub) { root->Rename(U16(kFull), sub, u"moved"); });
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_EQ(NtfsCheck::DanglingReferences(image), std::vector<std::string>{});
    EXPECT_EQ(Names(image, "/", true).count("FULLDI~1") + Names(image, "/").count(kFull), 0u);
    EXPECT_EQ(Names(image, "/dir/moved"), expected);
    info = ToolOutput({"ntfsinfo", "-F", "/dir/moved", image});
    EXPECT_EQ(Count(info, "Dumping attribute $FILE_NAME"), 1) << info;
    EXPECT_EQ(Count(info, "Namespace:\t\t POSIX\n"), 1) << info;

    OnVolume(image, g.sector, [&](ntfs::NTFSDriver* driver, Dir*, Dir* sub) {
      {
        auto* d = driver->GetDirectoryObject(u"/dir/moved");
        DirectoryUse use(d);
        for (const std::string& n : expected) n == "sub" ? d->RemoveDirectory(U16(n)) : d->DeleteFile(U16(n));
      }
      sub->RemoveDirectory(u"moved");
    });
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_EQ(NtfsCheck::DanglingReferences(image), std::vector<std::string>{});
    EXPECT_EQ(Names(image, "/dir"), (std::set<std::string>{"inner.bin"}));
    EXPECT_EQ(ToolOutput({"ntfscat", image, "/small.txt"}), "old");
    EXPECT_EQ(Links(image, "/small.txt"), "1");
    EXPECT_EQ(ClusterBits(image), clusters) << "the index buffers went with the directory";
    EXPECT_EQ(RecordBits(image), records - 1 - static_cast<uint32_t>(filled.size()))
        << "the directory, its extension record, its files and its subdirectory";
  }
}

// A directory object nobody uses does not keep its record's shape: a
// short name that moves the full directory's root to an extension record
// lands, and the same object then lists and adds entries through the new
// list. One with a listing under way still refuses (0x40017).
TEST(NtfsDirectoryRecords, IdleDirectoryObjectsFollowTheirRecordsShape) {
  TempDir dir("ntfs-idle-dir");
  for (const bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "listing" : "idle");
    const std::string image = FullDirectoryImage(dir.Path(), listing ? "l" : "i");
    ASSERT_FALSE(image.empty());
    const std::string full = std::string("/") + kFull;
    const std::set<std::string> filled = Names(image, full);
    OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir* root, Dir*) {
      Dir* d = driver->GetDirectoryObject(U16(full));
      std::unique_ptr<FileSystemDriver::IteratorObject> it(d->CreateIterator());
      ASSERT_TRUE(it);
      if (!listing) it.reset();
      EXPECT_EQ(CodeOf([&] { root->SetShortName(U16(kFull), u"FULLDI~1"); }), listing ? 0x40017u : 0u);
      it.reset();
      DirectoryUse use(d);
      std::set<std::string> seen;
      std::unique_ptr<FileSystemDriver::IteratorObject> walk(d->CreateIterator());
      for (bool more = walk != nullptr; more; more = walk->Next()) {
        const std::u16string name = walk->GetName();
        seen.insert(std::string(name.begin(), name.end()));
      }
      walk.reset();
      EXPECT_EQ(seen, filled);
      std::unique_ptr<FileSystemDriver::FileObject> f(d->CreateFile(u"added.txt"));
      EXPECT_EQ(Write(f.get(), {'a', 'd'}), "");
    });
    EXPECT_EQ(NtfsfixVerdict(image), "");
    EXPECT_EQ(NtfsCheck::DanglingReferences(image), std::vector<std::string>{});
    std::set<std::string> expected = filled;
    expected.insert("added.txt");
    EXPECT_EQ(Names(image, full), expected);
    EXPECT_EQ(ToolOutput({"ntfscat", image, full + "/added.txt"}), "ad");
    EXPECT_EQ(Names(image, "/", true).count("FULLDI~1"), listing ? 0u : 1u);
    const std::string info = ToolOutput({"ntfsinfo", "-F", full, image});
    EXPECT_EQ(info.find("$ATTRIBUTE_LIST") != std::string::npos, !listing) << info;
  }
}

}  // namespace

namespace {

// The format checker the cut runs read by sees what it is for: an entry
// whose record went free and a record whose cluster went free.
TEST(NtfsFormatCheck, FindsNamesOfFreeRecordsAndRecordsOfFreeClusters) {
  TempDir dir("ntfs-format-check");
  const std::string image = Image(dir.Path(), "c", 512, 4096);
  EXPECT_EQ(NtfsCheck::DanglingReferences(image), std::vector<std::string>{});
  const uint64_t small = NtfsTest::RecordIn(image, "/", "small.txt");
  const uint64_t inner = NtfsTest::RecordIn(image, "/dir", "inner.bin");
  uint64_t lcn = 0;
  OnVolume(image, 512, [&](ntfs::NTFSDriver* driver, Dir*, Dir*) {
    ntfs::Mft& mft = driver->Table();
    {
      ntfs::FileRecord file(mft, inner);
      lcn = file.GetAttribute(ntfs::kAttrData, u"")->Runs().begin()->lcn;
    }
    mft.Clusters().Free(lcn, 1);
    mft.FreeRecord(small);
    mft.Volume().Flush();
  });
  const std::vector<std::string> found = NtfsCheck::DanglingReferences(image);
  EXPECT_EQ(found, (std::vector<std::string>{"record " + std::to_string(inner) + " names free cluster " + std::to_string(lcn),
                                             "directory 5 names record " + std::to_string(small) + " not in use"}));
}

}  // namespace

namespace {

// A volume whose attribute definitions let a directory's root leave its
// record: the root stays resident all the same, and the full record makes
// room by moving its tail.
TEST(NtfsDirectoryRecords, RootsStayResidentWhateverTheDefinitionsSay) {
  TempDir dir("ntfs-root-resident");
  const std::string image = FullDirectoryImage(dir.Path(), "r");
  ASSERT_FALSE(image.empty());
  {
    // The $INDEX_ROOT definition (the ninth of 160 bytes) loses its flags.
    NtfsCheck::Volume v(image);
    ASSERT_TRUE(v.Good());
    const std::vector<uint8_t> record = v.Record(4);
    std::vector<NtfsCheck::Run> runs;
    for (const uint8_t* a : NtfsCheck::Volume::Attributes(record))
      if (Common::GetLE32(a) == 0x80 && a[8]) runs = NtfsCheck::Volume::PieceRuns(a);
    ASSERT_FALSE(runs.empty());
    const uint64_t at = runs[0].lcn * v.ClusterSize() + 8 * 160;
    ASSERT_EQ(Common::GetLE32(v.Read(at + 128, 4).data()), 0x90u);
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at + 140));
    const char zero[4] = {};
    f.write(zero, 4);
  }
  const std::string full = std::string("/") + kFull;
  const std::set<std::string> filled = Names(image, full);
  OnVolume(image, 512, [&](ntfs::NTFSDriver*, Dir* root, Dir*) { root->SetShortName(U16(kFull), u"FULLDI~1"); });
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(NtfsCheck::DanglingReferences(image), std::vector<std::string>{});
  const std::string info = ToolOutput({"ntfsinfo", "-F", full, image});
  EXPECT_TRUE(std::regex_search(info, std::regex("Dumping attribute \\$INDEX_ROOT[^\\n]*\\n\\s*Resident:\\s*Yes"))) << info;
  EXPECT_EQ(AttributeRecords(image, full).count("$INDEX_ALLOCATION"), 0u) << info;
  EXPECT_EQ(Names(image, full), filled);
  EXPECT_EQ(Names(image, "/", true).count("FULLDI~1"), 1u);
}

}  // namespace
