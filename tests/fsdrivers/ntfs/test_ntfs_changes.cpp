// Entries created, linked, renamed and deleted through the driver, each
// change checked by ntfsfix, ntfsls, ntfsinfo and ntfscat; a delete leaks
// no record and no cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/mutex.h"
#include "common/text.h"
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

struct Mounted : NtfsTest::Mounted {
  explicit Mounted(const std::string& image) : NtfsTest::Mounted(image, 0x82C) {}
};

void CreateLinkRenameDelete(uint32_t cluster) {
  TempDir dir("ntfs-changes");
  const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "c", true, cluster);
  const uint32_t bitsBefore = NtfsTest::ClusterBits(image);
  const std::set<std::string> before = NtfsTest::TreePaths(image);
  const uint64_t big = NtfsTest::RecordIn(image, "/", "big.bin");
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    ASSERT_FALSE(m.driver->ReadOnly());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    delete root->CreateFile(u"new.txt");
    root->CreateDirectory(u"made");
    auto* made = m.driver->GetDirectoryObject(u"/made");
    DirectoryUse madeUse(made);
    made->CreateHardLink(u"link.bin", root, u"big.bin");
    root->Rename(u"small.txt", made, u"moved.txt");
    struct Refusal {
      const char* what;
      std::function<void()> change;
      uint32_t code;
    } refusals[] = {
        {"existing name", [&] { delete root->CreateFile(u"NEW.TXT"); }, 0x40013},
        {"bad name", [&] { root->CreateDirectory(u"a:b"); }, 0x4000A},
        {"missing name", [&] { root->DeleteFile(u"absent"); }, 0x40011},
        {"directory as file", [&] { root->DeleteFile(u"dir"); }, 0x40008},
        {"directory not empty", [&] { root->RemoveDirectory(u"dir"); }, 0x40008},
        {"into its own subtree", [&] {
           auto* sub = m.driver->GetDirectoryObject(u"/dir/sub");
           DirectoryUse subUse(sub);
           root->Rename(u"dir", sub, u"dir");
         }, 0x40009},
        {"rename onto an existing name", [&] { root->Rename(u"new.txt", made, u"link.bin"); }, 0x40013},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(CodeOf(r.change), r.code) << r.what;
    m.driver->FlushAll();
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  std::set<std::string> expected = before;
  expected.erase("/small.txt");
  expected.insert({"/new.txt", "/made", "/made/link.bin", "/made/moved.txt"});
  EXPECT_EQ(NtfsTest::TreePaths(image), expected);
  EXPECT_EQ(ToolOutput({"ntfscat", image, "/made/moved.txt"}), "old");
  EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/made/link.bin"})), Sha256(Noise(300000, 1)));
  const std::string info = ToolOutput({"ntfsinfo", "-F", "/big.bin", image});
  EXPECT_TRUE(std::regex_search(info, std::regex("Number of Hard Links:\\s*2"))) << info;
  EXPECT_NE(info.find("link.bin"), std::string::npos) << info;
  EXPECT_EQ(NtfsTest::RecordIn(image, "/made", "link.bin"), big);

  // Deleting every name of the big file gives its clusters and record back.
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    root->DeleteFile(u"big.bin");
    auto* made = m.driver->GetDirectoryObject(u"/made");
    {
      DirectoryUse madeUse(made);
      made->DeleteFile(u"link.bin");
      made->DeleteFile(u"moved.txt");
    }
    root->DeleteFile(u"new.txt");
    m.driver->ClearNameCache();
    root->RemoveDirectory(u"made");
    m.driver->FlushAll();
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  expected = before;
  expected.erase("/small.txt");
  expected.erase("/big.bin");
  EXPECT_EQ(NtfsTest::TreePaths(image), expected);
  EXPECT_EQ(NtfsTest::ClusterBits(image), bitsBefore - (300000 + cluster - 1) / cluster);
  const std::string mftInfo = ToolOutput({"ntfsinfo", "-i", std::to_string(big), image});
  EXPECT_EQ(mftInfo.find("Number of Hard Links"), std::string::npos) << "the record is free";
}

// Index buffers of several clusters, of one, and several in one cluster.
TEST(NtfsChanges, CreateLinkRenameDeleteAsTheToolsShow) {
  for (const uint32_t cluster : {512u, 4096u, 65536u}) {
    SCOPED_TRACE(cluster);
    CreateLinkRenameDelete(cluster);
    if (HasFatalFailure()) return;
  }
}

// A rename whose old name cannot be taken out puts the new one back: the
// tree is as before and the file has one name.
TEST(NtfsChanges, FailedRenameIsUndone) {
  TempDir dir("ntfs-changes-undo");
  const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "u", false);
  const std::set<std::string> before = NtfsTest::TreePaths(image);
  const uint64_t source = NtfsTest::RecordIn(image, "/", "dir");
  const std::vector<uint8_t> boot = NtfsTest::ReadWholeFile(image);
  const uint64_t mft = Common::GetLE64(boot.data() + 0x30) * 4096;
  const int8_t size = static_cast<int8_t>(boot[0x40]);
  const uint64_t recordBytes = size > 0 ? uint64_t(size) * 4096 : uint64_t{1} << -size;
  {
    // The source directory's record refuses every write.
    auto failing = std::make_unique<NtfsTest::FailingWrites>(image, (mft + source * recordBytes) / 512, recordBytes / 512);
    auto* driver = new ntfs::NTFSDriver(failing.get(), 0, (16u << 20) / 512, 0x82E, nullptr, nullptr, 0);
    NtfsTest::HeldDriver<ntfs::NTFSDriver> held(driver);
    Common::MutexGuard lock(driver->ObjectMutex());
    auto* root = driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    auto* from = driver->GetDirectoryObject(u"/dir");
    DirectoryUse fromUse(from);
    EXPECT_NE(CodeOf([&] { from->Rename(u"inner.bin", root, u"moved.bin"); }), 0u);
    driver->FlushAll();
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(NtfsTest::TreePaths(image), before);
  const std::string info = ToolOutput({"ntfsinfo", "-F", "/dir/inner.bin", image});
  EXPECT_TRUE(std::regex_search(info, std::regex("Number of Hard Links:\\s*1"))) << info;
  EXPECT_EQ(info.find("moved.bin"), std::string::npos) << info;
}

// Cuts over a create and a rename: the entries the change does not touch
// stay, the renamed file keeps at least one of its names, and ntfsfix
// accepts every state. A cut may leak the new record.
TEST(NtfsChangesPowerCuts, CreateAndRename) {
  TempDir dir("ntfs-changes-cuts");
  struct Case {
    const char* what;
    std::function<void(FileSystemDriver* driver, FileSystemDriver::DirectoryObject* root)> change;
  } cases[] = {
      {"create and mkdir",
       [](FileSystemDriver*, FileSystemDriver::DirectoryObject* root) {
         delete root->CreateFile(u"new.txt");
         root->CreateDirectory(u"made");
       }},
      {"rename across directories",
       [](FileSystemDriver* driver, FileSystemDriver::DirectoryObject* root) {
         auto* target = driver->GetDirectoryObject(u"/dir");
         DirectoryUse use(target);
         root->Rename(u"small.txt", target, u"moved.txt");
       }},
  };
  for (const uint32_t cluster : {512u, 4096u, 65536u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(cluster));
      const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "cut", true, cluster);
      TestSupport::PowerCutEdit edit;
      edit.name = c.what;
      edit.image = image;
      edit.writeCache = true;
      edit.verify = [](const std::string& img) { return NtfsfixVerdict(img); };
      edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
        return NtfsTest::CutRun(device.get(), (16u << 20) / 512, 0x82D,
                                [&](ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject* root) {
                                  c.change(driver, root);
                                });
      };
      const std::vector<TestSupport::PowerCutReader> readers = {
          {"ntfsfix",
           [](const std::string& img) { return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)}; }},
          {"ntfsls and ntfscat", [](const std::string& img) {
             TestSupport::PartitionSet set;
             bool small = false;
             for (const std::string& path : NtfsTest::TreePaths(img)) {
               const auto cat = RunProgram({"ntfscat", img, path});
               set.insert(path + " " + (cat.status == 0 ? Sha256(cat.out) : "directory"));
               if (path == "/small.txt" || path == "/dir/moved.txt") small = true;
             }
             set.insert(small ? "the small file has a name" : "the small file is gone");
             return set;
           }}};
      const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
      NtfsTest::ExpectCleanCuts(report, 3u);
    }
  }
}

// Cuts over the deletes that empty a pushed-down directory until its root
// is the leaf again: every state ntfsfix accepts, the rest of the tree
// stays byte for byte, each name left in the directory reads its file, no
// entry names a free record and no record a free cluster. A cut may leak
// the clusters and records of the files being deleted, and the file being
// deleted may be lost.
TEST(NtfsChangesPowerCuts, EmptyingCollapsesTheRoot) {
  TempDir dir("ntfs-collapse-cuts");
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree + "/d");
  NtfsTest::WriteWholeFile(tree + "/keep.bin", Noise(30000, 3));
  const int files = 80, kept = 12;
  for (int i = 0; i < files; ++i)
    NtfsTest::WriteWholeFile(tree + "/d/entry" + std::to_string(i), Noise(i % 9 == 0 ? 6000 : 40, 100 + i));
  ASSERT_EQ(RunProgram({"wimcapture", tree, dir / "t.wim"}).status, 0);
  const std::string image = dir / "c.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "4096", image}).status, 0);
  ASSERT_EQ(RunProgram({"wimapply", dir / "t.wim", "1", image}).status, 0);
  const uint64_t d = NtfsTest::RecordIn(image, "/", "d");
  // All but the last few go before the cuts.
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(512));
  NtfsTest::ChangeOn(&disk, (16u << 20) / 512, 0x82D,
                     [&](ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject*) {
                       auto* sub = driver->GetDirectoryObject(u"/d");
                       DirectoryUse use(sub);
                       for (int i = kept; i < files; ++i) {
                         const std::string n = "entry" + std::to_string(i);
                         sub->DeleteFile(std::u16string(n.begin(), n.end()));
                       }
                     });
  ASSERT_EQ(NtfsfixVerdict(image), "");
  ASSERT_GT(NtfsCheck::DirectoryRootLength(image, d), 48u) << "the root still points at buffers";
  TestSupport::PowerCutEdit edit = NtfsTest::CutEdit("emptying", image, [&](ntfs::NTFSDriver* driver,
                                                                            FileSystemDriver::DirectoryObject*) {
    auto* sub = driver->GetDirectoryObject(u"/d");
    DirectoryUse use(sub);
    for (int i = 0; i < kept; ++i) {
      const std::string n = "entry" + std::to_string(i);
      sub->DeleteFile(std::u16string(n.begin(), n.end()));
    }
  });
  edit.verify = [d](const std::string& img) {
    const uint32_t root = NtfsCheck::DirectoryRootLength(img, d);
    return NtfsfixVerdict(img) + (root == 48 ? "" : "the root is " + std::to_string(root) + " bytes, not the leaf");
  };
  const std::vector<TestSupport::PowerCutReader> readers = {
      {"ntfsfix", [](const std::string& img) { return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)}; }},
      {"the tree", [&](const std::string& img) {
         TestSupport::PartitionSet set;
         bool sound = true;
         int unreadable = 0;
         for (const std::string& path : NtfsTest::TreePaths(img)) {
           if (path == "/d") continue;
           const auto cat = RunProgram({"ntfscat", img, path});
           if (path.rfind("/d/entry", 0) == 0) {
             const int i = std::stoi(path.substr(8));
             const std::vector<uint8_t> bytes = Noise(i % 9 == 0 ? 6000 : 40, 100 + i);
             // The file being deleted may be lost: its name may stay listed
             // while the lookup no longer finds it.
             if (cat.status != 0 && i < kept && unreadable++ == 0) continue;
             if (i >= kept || cat.status != 0 || cat.out != std::string(bytes.begin(), bytes.end())) {
               sound = false;
               set.insert(path + " reads " + (cat.status != 0 ? "nothing: " + cat.err : std::to_string(cat.out.size()) + " other bytes"));
             }
             continue;
           }
           set.insert(path + " " + (cat.status == 0 ? Sha256(cat.out) : "directory"));
         }
         set.insert(sound ? "the names left read their files" : "a name left reads wrong");
         set.insert(NtfsTest::TreePaths(img).count("/d/entry0") ? "the first deleted name stays" : "the first deleted name is gone");
         return set;
       }},
      {"references", NtfsTest::CutReferences}};
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
  NtfsTest::ExpectCleanCuts(report, 3u);
}

// A folder tree made in one batch: two folders below a new one, files
// resident, in clusters, and over many clusters.
struct BatchFile {
  const char16_t* folder;
  const char16_t* name;
  const char* path;
  uint32_t size;
};
const BatchFile kBatchFiles[] = {{u"/t", u"one.txt", "/t/one.txt", 40},
                                 {u"/t/a", u"two.bin", "/t/a/two.bin", 9000},
                                 {u"/t/a", u"three.bin", "/t/a/three.bin", 3000},
                                 {u"/t/b", u"four.bin", "/t/b/four.bin", 70000}};

void MakeBatchTree(ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject* root, bool batched) {
  if (batched) driver->BeginBatch();
  root->CreateDirectory(u"t");
  {
    auto* t = driver->GetDirectoryObject(u"/t");
    DirectoryUse use(t);
    t->CreateDirectory(u"a");
    t->CreateDirectory(u"b");
  }
  uint32_t seed = 70;
  for (const BatchFile& f : kBatchFiles) {
    auto* dir = driver->GetDirectoryObject(f.folder);
    DirectoryUse use(dir);
    std::unique_ptr<FileSystemDriver::FileObject> file(dir->CreateFile(f.name));
    const std::vector<uint8_t> bytes = Noise(f.size, seed++);
    uint32_t done = 0;
    file->WriteAt(bytes.data(), 0, f.size, &done);
    if (done != f.size) throw Common::FileError(0, Common::kErrFileWrite);
    file->Flush();
  }
  if (batched) driver->EndBatch();
}

// The flushes a change makes on a copy of `image`.
size_t FlushesOf(const std::string& image, const std::string& copy, bool batched) {
  std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> file(new TestSupport::FileSimpleDisk(copy, TestSupport::ScratchDisk(512)));
  auto* cut = new TestSupport::PowerCutDisk(file);
  const Fdisk::WiseObject<Fdisk::SimpleDisk> device(cut);
  EXPECT_EQ(NtfsTest::CutRun(device.get(), (16u << 20) / 512, 0x830,
                             [&](ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject* root) {
                               MakeBatchTree(driver, root, batched);
                             }),
            "");
  return cut->Barriers().size();
}

// Cuts over a tree made in one batch, its changes landing together behind
// a few flushes: every state ntfsfix accepts, no entry names a free record
// and no record a free cluster, the files already there stay byte for
// byte, and each file of the batch is absent, empty (made, its data not
// yet named) or whole. A cut may leak the batch's records and clusters
// (bits set that nothing names yet).
TEST(NtfsBatchPowerCuts, ATreeMadeInOneBatchLandsInOrder) {
  TempDir dir("ntfs-batch-cuts");
  for (const uint32_t cluster : {512u, 4096u, 65536u}) {
    SCOPED_TRACE("clusters of " + std::to_string(cluster));
    const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "batch" + std::to_string(cluster), true, cluster);
    // One flush for each of the many barriers alone; a handful together.
    const size_t alone = FlushesOf(image, dir / "alone.img", false);
    const size_t together = FlushesOf(image, dir / "together.img", true);
    std::cout << "  " << cluster << "-byte clusters: " << alone << " flushes alone, " << together << " in a batch\n";
    EXPECT_GT(alone, 40u);
    EXPECT_LE(together, 14u) << "alone " << alone;
    std::map<std::string, std::string> wanted;
    uint32_t seed = 70;
    for (const BatchFile& f : kBatchFiles) {
      const std::vector<uint8_t> bytes = Noise(f.size, seed++);
      wanted[f.path] = std::string(bytes.begin(), bytes.end());
    }
    TestSupport::PowerCutEdit edit = NtfsTest::CutEdit(
        "a batched tree", image, [](ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject* root) {
          MakeBatchTree(driver, root, true);
        });
    edit.verify = [&](const std::string& img) {
      std::string out = NtfsfixVerdict(img);
      for (const auto& [path, bytes] : wanted)
        if (RunProgram({"ntfscat", img, path}).out != bytes) out += " " + path + " is not whole";
      return out;
    };
    const std::vector<TestSupport::PowerCutReader> readers = {
        {"ntfsfix",
         [](const std::string& img) { return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)}; }},
        {"the tree",
         [&](const std::string& img) {
           TestSupport::PartitionSet set;
           for (const std::string& path : NtfsTest::TreePaths(img)) {
             const auto cat = RunProgram({"ntfscat", img, path});
             const auto it = wanted.find(path);
             if (it == wanted.end()) {
               set.insert(path + " " + (cat.status == 0 ? Sha256(cat.out) : "directory"));
             } else if (cat.status == 0 && cat.out == it->second) {
               set.insert(path + " whole");
             } else if (cat.status != 0 || !cat.out.empty()) {
               set.insert(path + " reads " + (cat.status != 0 ? "nothing: " + cat.err : std::to_string(cat.out.size()) + " other bytes"));
             }
           }
           return set;
         }},
        {"references", NtfsTest::CutReferences}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
    NtfsTest::ExpectCleanCuts(report, 10u);
  }
}

// Cuts over a batch that writes into clusters a file already has (its data
// straight to the device, only its record cached): the record naming the
// longer file must not land before the bytes it names, so the file reads
// at its old length or whole, never the new length over old bytes.
TEST(NtfsBatchPowerCuts, DataInClustersAlreadyHeldLandsBeforeItsRecord) {
  struct Case {
    uint32_t cluster;
    uint32_t offset;
    uint32_t size;
  };
  // dir/inner.bin holds 20000 bytes: each write stays in its last cluster.
  const Case cases[] = {{512, 20000, 480}, {4096, 20000, 400}, {65536, 1000, 40000}};
  TempDir dir("ntfs-batch-held");
  for (const Case& c : cases) {
    SCOPED_TRACE("clusters of " + std::to_string(c.cluster));
    const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "held" + std::to_string(c.cluster), false, c.cluster);
    const std::vector<uint8_t> oldBytes = Noise(20000, 2);
    const std::vector<uint8_t> piece = Noise(c.size, 77);
    std::vector<uint8_t> newBytes = oldBytes;
    newBytes.resize(std::max<size_t>(oldBytes.size(), c.offset + c.size));
    std::copy(piece.begin(), piece.end(), newBytes.begin() + c.offset);
    const std::string before(oldBytes.begin(), oldBytes.end()), after(newBytes.begin(), newBytes.end());
    TestSupport::PowerCutEdit edit = NtfsTest::CutEdit(
        "writing into held clusters", image, [&](ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject*) {
          driver->BeginBatch();
          {
            auto* d = driver->GetDirectoryObject(u"/dir");
            DirectoryUse use(d);
            std::unique_ptr<FileSystemDriver::FileObject> f(d->OpenFile(u"inner.bin"));
            uint32_t done = 0;
            f->WriteAt(piece.data(), c.offset, c.size, &done);
            if (done != c.size) throw Common::FileError(0, Common::kErrFileWrite);
            f->Flush();
          }
          driver->EndBatch();
        });
    const std::vector<TestSupport::PowerCutReader> readers = {
        {"ntfsfix",
         [](const std::string& img) { return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)}; }},
        {"the file",
         [&](const std::string& img) {
           const auto cat = RunProgram({"ntfscat", img, "/dir/inner.bin"});
           if (cat.status != 0) return TestSupport::PartitionSet{"unreadable: " + cat.err};
           // Bytes rewritten in place may land before the record does.
           if (cat.out == before || cat.out == after.substr(0, before.size()))
             return TestSupport::PartitionSet{"the old length"};
           if (cat.out == after) return TestSupport::PartitionSet{"new"};
           return TestSupport::PartitionSet{std::to_string(cat.out.size()) + " bytes, neither old nor new"};
         }},
        {"references", NtfsTest::CutReferences}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
    NtfsTest::ExpectCleanCuts(report, 1u);
    std::cout << "  " << c.cluster << "-byte clusters: " << report.Writes() << "\n";
  }
}

// `count` small files made in one batch in a new folder /m.
void MakeManyFiles(ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject* root, int count) {
  driver->BeginBatch();
  root->CreateDirectory(u"m");
  auto* m = driver->GetDirectoryObject(u"/m");
  DirectoryUse use(m);
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<FileSystemDriver::FileObject> file(m->CreateFile(Common::ToUtf16("file" + std::to_string(i))));
    const std::vector<uint8_t> bytes = Noise(40, 500 + static_cast<uint32_t>(i));
    uint32_t done = 0;
    file->WriteAt(bytes.data(), 0, 40, &done);
    if (done != 40) throw Common::FileError(0, Common::kErrFileWrite);
    file->Flush();
  }
  driver->EndBatch();
}

// The table's data size as ntfsinfo shows it.
uint64_t TableBytes(const std::string& image) {
  const std::string info = ToolOutput({"ntfsinfo", "-i", "0", image});
  const size_t data = info.find("Dumping attribute $DATA");
  const size_t at = info.find("Data size:", data == std::string::npos ? 0 : data);
  if (data == std::string::npos || at == std::string::npos) return 0;
  return std::stoull(info.substr(at + 10));
}

struct ListedRun {
  uint64_t vcn, lcn, length;
};

// The runs ntfsinfo lists ("VCN LCN length" in hex) in its dump of the
// first `attribute`, up to the next thing it dumps.
std::vector<ListedRun> ListedRuns(const std::vector<std::string>& ntfsinfo, const std::string& attribute) {
  const std::string info = ToolOutput(ntfsinfo);
  const size_t from = info.find("Dumping attribute " + attribute);
  if (from == std::string::npos) return {};
  const size_t to = info.find("Dumping", from + 1);
  std::istringstream lines(info.substr(from, to == std::string::npos ? std::string::npos : to - from));
  const std::regex run("\\s*0x([0-9a-f]+)\\s+0x([0-9a-f]+)\\s+0x([0-9a-f]+)\\s*");
  std::vector<ListedRun> runs;
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, m, run))
      runs.push_back({std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16)});
  return runs;
}

// The table's runs: {vcn, length} each.
std::vector<std::pair<uint64_t, uint64_t>> TableRuns(const std::string& image) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const ListedRun& r : ListedRuns({"ntfsinfo", "-v", "-i", "0", image}, "$DATA")) runs.push_back({r.vcn, r.length});
  return runs;
}

// /s with `count` files of 4500 bytes (nine 512-byte clusters each), every
// other one then deleted: free space in gaps of an odd number of clusters,
// each still wide enough for an index buffer.
void MakeOddGaps(const std::string& image, int count) {
  Mounted m(image);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  auto* root = m.driver->GetDirectoryObject(u"/");
  DirectoryUse use(root);
  root->CreateDirectory(u"s");
  auto* s = m.driver->GetDirectoryObject(u"/s");
  DirectoryUse sUse(s);
  for (int i = 0; i < count; ++i) {
    const std::vector<uint8_t> bytes = Noise(4500, 700 + static_cast<uint32_t>(i));
    std::unique_ptr<FileSystemDriver::FileObject> f(s->CreateFile(Common::ToUtf16("g" + std::to_string(i))));
    uint32_t done = 0;
    f->WriteAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
    if (done != bytes.size()) throw Common::FileError(0, Common::kErrFileWrite);
    f->Flush();
  }
  m.driver->FlushAll();
  for (int i = 0; i < count; i += 2) s->DeleteFile(Common::ToUtf16("g" + std::to_string(i)));
  m.driver->FlushAll();
}

// On 512-byte clusters a 1 KiB record spans two clusters: the table grown
// into gaps of nine clusters takes eight of each, so no record straddles two
// runs (two writes, torn by a cut between them).
TEST(NtfsChanges, ATableGrownIntoOddGapsKeepsEachRecordInOneRun) {
  TempDir dir("ntfs-record-runs");
  const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "gaps", false, 512);
  constexpr int kGapFiles = 160, kFiles = 200;
  MakeOddGaps(image, kGapFiles);
  ASSERT_EQ(NtfsfixVerdict(image), "");
  const uint64_t tableBefore = TableBytes(image);
  const size_t runsBefore = TableRuns(image).size();
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    MakeManyFiles(m.driver, root, kFiles);
    m.driver->FlushAll();
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_GT(TableBytes(image), tableBefore);
  const std::vector<std::pair<uint64_t, uint64_t>> runs = TableRuns(image);
  // The growth went into the gaps, a run per gap.
  std::string listed;
  for (const auto& r : runs) listed += " " + std::to_string(r.first) + "+" + std::to_string(r.second);
  EXPECT_GT(runs.size(), runsBefore + 4) << listed;
  for (const auto& r : runs) EXPECT_EQ((r.first | r.second) % 2, 0u) << "run at vcn " << r.first << " of " << r.second;
  const std::set<std::string> paths = NtfsTest::TreePaths(image);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(paths.count("/m/file" + std::to_string(i)), 1u) << i;
  for (int i = 1; i < kGapFiles; i += 2) EXPECT_EQ(paths.count("/s/g" + std::to_string(i)), 1u) << i;
  for (int i : {1, kGapFiles - 1})
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/s/g" + std::to_string(i)})),
              Sha256(Noise(4500, 700 + static_cast<uint32_t>(i))))
        << i;
}

// On 512-byte clusters a 4 KiB index buffer spans eight clusters. When the
// only stretches that wide lie before the allocation cursor, a growing
// index still takes them (around from the volume's start), each buffer in
// one run, rather than scattered clusters past the cursor.
TEST(NtfsChanges, AnIndexGrowsIntoWholeStretchesBeforeTheCursor) {
  TempDir dir("ntfs-index-wrap");
  const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "wrap", false, 512);
  // Wide enough for the index and for the table's growth in a batch, which
  // takes from the cursor on.
  constexpr uint64_t kStretch = 4096;
  ntfs::Extent stretch{0, 0};
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    ntfs::Bitmap& clusters = m.driver->Table().Clusters();
    // Every free cluster taken, then given back as one stretch and, around
    // it, gaps of three clusters between held ones.
    uint32_t got = 0;
    const uint64_t freeCount = clusters.GetFreeCount();
    const std::vector<ntfs::Extent> taken = clusters.Allocate(static_cast<uint32_t>(freeCount), &got, false, true);
    ASSERT_EQ(got, freeCount);
    for (const ntfs::Extent& e : taken)
      if (stretch.count == 0 && e.count >= kStretch) stretch = {e.first, static_cast<uint32_t>(kStretch)};
    ASSERT_EQ(stretch.count, kStretch);
    std::vector<ntfs::Extent> held, gaps{stretch};
    uint32_t freeBelow = stretch.count;
    uint64_t n = 0;
    for (const ntfs::Extent& e : taken)
      for (uint64_t c = e.first; c < e.first + e.count; ++c) {
        if (c >= stretch.first && c < stretch.first + stretch.count) continue;
        if (n++ % 4 == 3) {
          held.push_back({c, 1});
          continue;
        }
        gaps.push_back({c, 1});
        if (c < stretch.first) ++freeBelow;
      }
    clusters.FreeExtents(gaps);
    // The cursor moved just past the stretch.
    clusters.Allocate(freeBelow, &got, false, false);
    ASSERT_EQ(clusters.Cursor(), stretch.first + stretch.count);
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    MakeManyFiles(m.driver, root, 300);
    clusters.FreeExtents(held);
    m.driver->FlushAll();
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  const std::vector<ListedRun> runs = ListedRuns({"ntfsinfo", "-v", "-F", "/m", image}, "$INDEX_ALLOCATION");
  std::string listed;
  for (const ListedRun& r : runs) listed += " " + std::to_string(r.vcn) + "@" + std::to_string(r.lcn) + "+" + std::to_string(r.length);
  ASSERT_FALSE(runs.empty());
  EXPECT_GE(runs.back().vcn + runs.back().length, 32u) << listed;
  for (const ListedRun& r : runs) {
    EXPECT_EQ((r.vcn | r.length) % 8, 0u) << listed;
    EXPECT_GE(r.lcn, stretch.first) << listed;
    EXPECT_LE(r.lcn + r.length, stretch.first + stretch.count) << listed;
  }
  const std::set<std::string> paths = NtfsTest::TreePaths(image);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(paths.count("/m/file" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/big.bin"})), Sha256(Noise(300000, 1)));
}

// Each cluster size is a test of its own: they run side by side.
struct MirrorCase {
  uint32_t cluster;
  int files;
  size_t flushes;  // at most
};

class NtfsBatchMirrorPowerCuts : public ::testing::TestWithParam<MirrorCase> {};

// A batch that grows the table (its record and bitmap change): each record
// of the table's first four and its mirror copy land in one step, so only
// the states inside such a step may show the two differing; every other
// cut state ntfsfix accepts, names no free record or cluster, and keeps the
// files already there.
TEST_P(NtfsBatchMirrorPowerCuts, ATableGrowingInABatchKeepsItsMirrorWithinOneStep) {
  TempDir dir("ntfs-batch-mirror");
  {
    const MirrorCase& c = GetParam();
    SCOPED_TRACE("clusters of " + std::to_string(c.cluster) + ", " + std::to_string(c.files) + " files");
    const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "mirror" + std::to_string(c.cluster), true, c.cluster);
    const NtfsTest::RootChange change = [&c](ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject* root) {
      MakeManyFiles(driver, root, c.files);
    };
    size_t flushes = 0;
    TestSupport::PowerCutEdit edit = NtfsTest::CutEdit("a batch growing the table", image, change);
    edit.misreadWindows = NtfsTest::MirrorSteps(image, dir / "steps.img", change, &flushes);
    std::string steps;
    for (const auto& w : edit.misreadWindows) steps += " " + std::to_string(w.first) + "-" + std::to_string(w.second);
    std::cout << "  " << c.cluster << "-byte clusters: " << flushes << " flushes, mirror steps" << steps << "\n";
    EXPECT_FALSE(edit.misreadWindows.empty());
    // Each such step holds a record and its copy, nothing else.
    for (const auto& w : edit.misreadWindows) EXPECT_EQ(w.second - w.first, 1u) << steps;
    EXPECT_LE(flushes, c.flushes);
    const uint64_t tableBefore = TableBytes(image);
    edit.verify = [&](const std::string& img) {
      std::string out = NtfsfixVerdict(img);
      if (TableBytes(img) <= tableBefore) out += " the table did not grow";
      const std::set<std::string> paths = NtfsTest::TreePaths(img);
      for (int i = 0; i < c.files; ++i)
        if (!paths.count("/m/file" + std::to_string(i))) out += " /m/file" + std::to_string(i) + " is missing";
      for (int i : {0, c.files - 1}) {
        const std::vector<uint8_t> bytes = Noise(40, 500 + static_cast<uint32_t>(i));
        if (RunProgram({"ntfscat", img, "/m/file" + std::to_string(i)}).out != std::string(bytes.begin(), bytes.end()))
          out += " /m/file" + std::to_string(i) + " is not whole";
      }
      return out;
    };
    // Inside a mirror step the tools may refuse the volume: the readers
    // then say so instead of reading. ntfsfix reads each state first.
    NtfsTest::MountsOnce mounts;
    const std::vector<TestSupport::PowerCutReader> readers = {
        {"ntfsfix",
         [&mounts](const std::string& img) {
           mounts.Next();
           return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)};
         }},
        {"the names",
         [&](const std::string& img) {
           return mounts(img) ? NtfsTest::TreePaths(img) : TestSupport::PartitionSet{"refused"};
         }},
        {"the files there before",
         [&](const std::string& img) {
           if (!mounts(img)) return TestSupport::PartitionSet{"refused"};
           TestSupport::PartitionSet set;
           for (const char* path : {"/small.txt", "/big.bin", "/dir/inner.bin"})
             set.insert(std::string(path) + " " + Sha256(RunProgram({"ntfscat", img, path}).out));
           return set;
         }},
        {"references", [&](const std::string& img) {
           return mounts(img) ? NtfsTest::CutReferences(img) : TestSupport::PartitionSet{"refused"};
         }}};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
    NtfsTest::ExpectCleanCuts(report, 10u);
    std::cout << "  misread cuts: " << report.Windows() << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsBatchMirrorPowerCuts,
                         ::testing::Values(MirrorCase{512, 48, 20}, MirrorCase{4096, 48, 20}, MirrorCase{65536, 36, 16}),
                         [](const ::testing::TestParamInfo<MirrorCase>& info) {
                           return "c" + std::to_string(info.param.cluster);
                         });

// Long names: a folder's index of them splits again and again.
std::string LongName(int i) { return std::string(200, 'n') + " " + std::to_string(1000 + (i * 37) % 1000); }

// Files `from` to `from + count` of those names in /g.
void AddLongNamedFiles(FileSystemDriver::DirectoryObject* g, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    std::unique_ptr<FileSystemDriver::FileObject> file(g->CreateFile(Common::ToUtf16(LongName(i))));
    const std::vector<uint8_t> bytes = Noise(40, 900 + static_cast<uint32_t>(i));
    uint32_t done = 0;
    file->WriteAt(bytes.data(), 0, 40, &done);
    if (done != 40) throw Common::FileError(0, Common::kErrFileWrite);
    file->Flush();
  }
}

// `count` of them made in one batch in a new folder /g. With `expected`,
// /g is told first how many names come.
void MakeLongNamedFiles(ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject* root, int count,
                        bool expected = false) {
  driver->BeginBatch();
  root->CreateDirectory(u"g");
  auto* g = driver->GetDirectoryObject(u"/g");
  DirectoryUse use(g);
  if (expected) g->ExpectEntries(static_cast<uint64_t>(count));
  AddLongNamedFiles(g, 0, count);
  driver->EndBatch();
}

// What /g's index buffers show: every buffer the tree names is marked in
// use, every marked one is a whole buffer; once the batch ended (`ended`)
// the marked ones are exactly the named ones and those grown ahead and
// left over are whole free buffers.
TestSupport::PartitionSet GrownBuffers(const std::string& img, bool ended) {
  const uint64_t g = NtfsTest::RecordIn(img, "/", "g");
  if (g == 0) return {"no /g"};
  const NtfsCheck::IndexBuffers b = NtfsCheck::DirectoryBuffers(img, g);
  TestSupport::PartitionSet set;
  if (!b.readable) set.insert("the tree of /g cannot be walked");
  for (uint64_t i : b.named)
    if (!b.marked.count(i)) set.insert("buffer " + std::to_string(i) + " named but free");
  for (uint64_t i : b.marked)
    if (!b.wellFormed.count(i)) set.insert("buffer " + std::to_string(i) + " marked but not whole");
  if (ended) {
    for (uint64_t i : b.marked)
      if (!b.named.count(i)) set.insert("buffer " + std::to_string(i) + " marked, named by nothing");
    for (uint64_t i = 0; i < b.count; ++i)
      if (!b.wellFormed.count(i)) set.insert("buffer " + std::to_string(i) + " not whole");
  }
  return set;
}

// What a cut state of a batch over /g shows: ntfsfix's verdict, the names
// and the files there before, and /g's buffers with every reference (the
// tools may refuse the volume inside a step of the table's mirror).
std::vector<TestSupport::PowerCutReader> GrownIndexReaders() {
  const auto mounts = [](const std::string& img) { return RunProgram({"ntfsls", "-p", "/", img}).status == 0; };
  return {{"ntfsfix", [](const std::string& img) { return TestSupport::PartitionSet{"ntfsfix: " + NtfsfixVerdict(img)}; }},
          {"the names and the files there before",
           [=](const std::string& img) {
             if (!mounts(img)) return TestSupport::PartitionSet{"refused"};
             TestSupport::PartitionSet set = NtfsTest::TreePaths(img);
             for (const char* path : {"/small.txt", "/big.bin", "/dir/inner.bin"})
               set.insert(std::string(path) + " " + Sha256(RunProgram({"ntfscat", img, path}).out));
             return set;
           }},
          {"the buffers of /g and the references", [=](const std::string& img) {
             if (!mounts(img)) return TestSupport::PartitionSet{"refused"};
             TestSupport::PartitionSet set = NtfsTest::CutReferences(img);
             if (NtfsTest::RecordIn(img, "/", "g") != 0)
               for (const std::string& p : GrownBuffers(img, false)) set.insert(p);
             return set;
           }}};
}

// Cuts over a batch whose folder index splits many times, taking buffers
// its allocation grew ahead (bits set, nothing naming them) and growing
// again: every state ntfsfix accepts, no buffer the tree names is free, no
// marked buffer is torn, no entry names a free record, and the files there
// before stay. A cut may leak buffers grown ahead; the finished batch
// leaves them free and whole. The table grows too: inside its mirror's
// steps the tools may refuse the volume.
// The cuts of that batch of `files` on `cluster`-byte clusters (told the
// count first when `expected`); its flush count and /g's buffers once it
// ended out.
void CutGrownIndex(const TempDir& dir, uint32_t cluster, int files, bool expected, size_t* flushCount,
                   NtfsCheck::IndexBuffers* buffers) {
  const int kFiles = files;
  {
    const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "ahead" + std::to_string(cluster), true, cluster);
    const NtfsTest::RootChange change = [=](ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject* root) {
      MakeLongNamedFiles(driver, root, kFiles, expected);
    };
    const std::string copy = dir / "ahead-flushes.img";
    size_t flushes = 0;
    TestSupport::PowerCutEdit edit = NtfsTest::CutEdit("a batch growing an index ahead", image, change);
    edit.misreadWindows = NtfsTest::MirrorSteps(image, copy, change, &flushes);
    const uint64_t g = NtfsTest::RecordIn(copy, "/", "g");
    const NtfsCheck::IndexBuffers grown = NtfsCheck::DirectoryBuffers(copy, g);
    std::cout << "  " << cluster << "-byte clusters: " << flushes << " flushes, " << grown.named.size()
              << " buffers named of " << grown.count << "\n";
    *flushCount = flushes;
    *buffers = grown;
    EXPECT_LE(flushes, 32u);
    // One split after another took a buffer grown ahead.
    EXPECT_GT(grown.named.size(), 4u);
    EXPECT_GT(grown.count, grown.named.size());
    const TestSupport::PartitionSet left = GrownBuffers(copy, true);
    EXPECT_TRUE(left.empty()) << *left.begin();
    edit.verify = [&](const std::string& img) {
      std::string out = NtfsfixVerdict(img);
      const std::set<std::string> paths = NtfsTest::TreePaths(img);
      for (int i = 0; i < kFiles; ++i) {
        if (!paths.count("/g/" + LongName(i))) out += " /g/" + LongName(i) + " is missing";
        const std::vector<uint8_t> bytes = Noise(40, 900 + static_cast<uint32_t>(i));
        if (i % 7 == 0 && RunProgram({"ntfscat", img, "/g/" + LongName(i)}).out != std::string(bytes.begin(), bytes.end()))
          out += " /g/" + LongName(i) + " is not whole";
      }
      for (const std::string& p : GrownBuffers(img, true)) out += " " + p;
      return out;
    };
    const std::vector<TestSupport::PowerCutReader> readers = GrownIndexReaders();
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, readers);
    NtfsTest::ExpectCleanCuts(report, 10u);
    std::cout << "  misread cuts: " << report.Windows() << "\n";
  }
}

// On 512-byte clusters a 4 KiB buffer spans eight clusters: one straddling
// two runs would land in two writes, torn by a cut between them.
TEST(NtfsBatchPowerCuts, AnIndexGrownAheadLandsInOrder) {
  TempDir dir("ntfs-batch-ahead");
  for (const uint32_t cluster : {512u, 4096u, 65536u}) {
    SCOPED_TRACE("clusters of " + std::to_string(cluster));
    size_t flushes = 0;
    NtfsCheck::IndexBuffers buffers;
    CutGrownIndex(dir, cluster, 30, false, &flushes, &buffers);
  }
}

// Told how many names come, /g grows once, at its first split, for all of
// them: fewer flushes than growing step by step, its buffers as sound under
// every cut, and after the batch the ones never named are whole and free.
TEST(NtfsBatchPowerCuts, ExpectedNamesGrowTheIndexOnceInOrder) {
  TempDir dir("ntfs-batch-expected");
  // On 4 KiB clusters (on 64 KiB ones a first growth fills a cluster anyway).
  size_t stepwise = 0, once = 0;
  NtfsCheck::IndexBuffers grown, told;
  CutGrownIndex(dir, 4096, 30, false, &stepwise, &grown);
  CutGrownIndex(dir, 4096, 30, true, &once, &told);
  EXPECT_LT(once, stepwise);
  // No more buffers than growing step by step would leave.
  EXPECT_LE(told.count, grown.count);
}

// A later batch over /g, whose first batch left buffers grown ahead free
// again (bits clear): a split takes one, setting its bit in /g's record,
// then rewrites the parent buffer, already named by the tree, to name it.
// The bit lands first under every cut: no state shows a named buffer free,
// which a later split could take again over live entries.
TEST(NtfsBatchPowerCuts, ASplitTakingAFreedBufferMarksItBeforeItsParentNamesIt) {
  TempDir dir("ntfs-batch-freed");
  constexpr int kBefore = 30, kAdded = 10;
  const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "freed", true, 4096);
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    MakeLongNamedFiles(m.driver, root, kBefore);
  }
  const NtfsCheck::IndexBuffers before = NtfsCheck::DirectoryBuffers(image, NtfsTest::RecordIn(image, "/", "g"));
  ASSERT_TRUE(before.readable);
  ASSERT_GT(before.count, before.marked.size() + 1);
  ASSERT_GT(before.named.size(), 4u) << "the tree has buffers above its leaves";
  const NtfsTest::RootChange change = [](ntfs::NTFSDriver* driver, FileSystemDriver::DirectoryObject*) {
    driver->BeginBatch();
    auto* g = driver->GetDirectoryObject(u"/g");
    DirectoryUse use(g);
    AddLongNamedFiles(g, kBefore, kAdded);
    driver->EndBatch();
  };
  size_t flushes = 0;
  TestSupport::PowerCutEdit edit = NtfsTest::CutEdit("a later batch taking freed buffers", image, change);
  const std::string copy = dir / "freed-flushes.img";
  edit.misreadWindows = NtfsTest::MirrorSteps(image, copy, change, &flushes);
  // The splits took freed buffers, not new ones.
  const NtfsCheck::IndexBuffers after = NtfsCheck::DirectoryBuffers(copy, NtfsTest::RecordIn(copy, "/", "g"));
  EXPECT_GT(after.named.size(), before.named.size());
  EXPECT_EQ(after.count, before.count);
  std::cout << "  " << flushes << " flushes, " << before.named.size() << " then " << after.named.size()
            << " buffers named of " << after.count << "\n";
  edit.verify = [&](const std::string& img) {
    std::string out = NtfsfixVerdict(img);
    const std::set<std::string> paths = NtfsTest::TreePaths(img);
    for (int i = 0; i < kBefore + kAdded; ++i)
      if (!paths.count("/g/" + LongName(i))) out += " /g/" + LongName(i) + " is missing";
    for (const std::string& p : GrownBuffers(img, true)) out += " " + p;
    return out;
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, GrownIndexReaders());
  NtfsTest::ExpectCleanCuts(report, 10u);
}

}  // namespace

namespace {

// Many new files with data of their own on 512-byte clusters: the table
// grows 16 records ahead, not a cluster (one record) at a time between the
// files' clusters. Before, each growth added a run and the
// volume answered "disk full" after about 1,300 files with most of it free.
TEST(NtfsChanges, ManyFilesGrowTheTableInFewRuns) {
  TempDir dir("ntfs-many");
  const std::string image = dir.Path() + "/many.img";
  ASSERT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  ASSERT_EQ(RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", "512", image}).status, 0);
  constexpr int kFiles = 1600;
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    root->CreateDirectory(u"many");
    auto* many = m.driver->GetDirectoryObject(u"/many");
    DirectoryUse manyUse(many);
    int i = 0;
    try {
      for (; i < kFiles; ++i) {
        const std::vector<uint8_t> bytes = Noise(1500, static_cast<uint32_t>(i));
        std::unique_ptr<FileSystemDriver::FileObject> f(many->CreateFile(Common::ToUtf16("f" + std::to_string(i))));
        uint32_t done = 0;
        f->WriteAt(bytes.data(), 0, static_cast<uint32_t>(bytes.size()), &done);
        ASSERT_EQ(done, bytes.size()) << i;
        f->Flush();
      }
      m.driver->FlushAll();
    } catch (const Common::Error& e) {
      FAIL() << "file " << i << ": error 0x" << std::hex << e.Code();
    }
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(NtfsTest::TreePaths(image).size(), size_t{kFiles} + 1);
  for (int i : {0, kFiles / 2, kFiles - 1})
    EXPECT_EQ(Sha256(ToolOutput({"ntfscat", image, "/many/f" + std::to_string(i)})),
              Sha256(Noise(1500, static_cast<uint32_t>(i))))
        << i;
  const size_t count = TableRuns(image).size();
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, size_t{kFiles / 8});
}

}  // namespace
