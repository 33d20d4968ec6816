// Release flags read from etc/debian_version and home names from
// etc/passwd on ext4 file systems mke2fs -d makes; a record that counts its
// root openings shows what the cache spares.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boot/restore_linux/home_partition.h"
#include "boot/restore_linux/restore_flags.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/framework/driver_mounter.h"
#include "tests/boot/restore_linux/restore_linux_test_support.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/support/process.h"

using namespace RestoreAnywhere;

namespace {

// Forwards to the real record and counts the roots handed out.
class CountingRecord : public PartitionInfo {
 public:
  explicit CountingRecord(PartitionInfoPtr inner) : inner_(std::move(inner)) {}
  GrubLocation GetLocation() const override { return inner_->GetLocation(); }
  std::string GetDeviceName() override { return inner_->GetDeviceName(); }
  std::u16string GetLabel() override { return inner_->GetLabel(); }
  std::string GetUuid() override { return inner_->GetUuid(); }
  i_dir* GetRoot() override {
    // The count goes up before the call is forwarded, so an opening that throws or returns null is
    // counted as well.
    ++roots;
    return inner_->GetRoot();
  }
  uint32_t GetRole() const override { return inner_->GetRole(); }
  uint32_t GetFileSystemType() override { return inner_->GetFileSystemType(); }
  std::u16string GetDiskName() const override { return inner_->GetDiskName(); }
  uint32_t GetDiskSchemeType() const override { return inner_->GetDiskSchemeType(); }
  std::string GetDiskText() const override { return inner_->GetDiskText(); }
  boost::shared_ptr<PartitionID> GetPartitionID() const override { return inner_->GetPartitionID(); }
  Common::Error SetLabel(const std::u16string& label) override { return inner_->SetLabel(label); }
  void SetRole(uint32_t role) override { inner_->SetRole(role); }

  size_t roots = 0;

 private:
  PartitionInfoPtr inner_;
};

class FlagsAndHomeOnImages : public ResizeTesting::ResizeImageTest {
 protected:
  FlagsAndHomeOnImages() {
    FsDrivers::InstallDriverMounter();
    InstallExtfsDriver();
  }
  // A failed ASSERT leaves only this helper: the failure is recorded with the program's name and
  // error output, and the calling test runs on.
  void Run(const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }
  // A default ext4 of 4 MiB at `start` holding `files` (path, contents).
  void Ext4(uint64_t start, const std::vector<std::pair<std::string, std::string>>& files) {
    // The start sector is part of the folder name, so the trees of several partitions in one test
    // never mix their files.
    const std::filesystem::path tree = dir_ / ("tree" + std::to_string(start));
    std::filesystem::create_directories(tree);
    for (const auto& f : files) {
      // A file stream creates no folders, so the parent (etc for etc/passwd) has to exist before
      // the file is opened.
      std::filesystem::create_directories((tree / f.first).parent_path());
      // The temporary stream closes at the end of the statement, so the contents are written out
      // before mke2fs copies the tree.
      std::ofstream(tree / f.first, std::ios::binary) << f.second;
    }
    // mke2fs takes the offset in bytes and a size without suffix in KiB. Start 2048 becomes offset
    // 1048576, and 4096 KiB fill exactly the 8192 sectors the partition scripts set aside.
    Run({PlatformTest::SbinTool("mke2fs"), "-q", "-F", "-t", "ext4", "-d", tree.string(), "-E",
         "offset=" + std::to_string(start * 512), images[0], "4096"});
  }
  // Walks disk by disk and partition by partition, and the tests use the index as the partition's
  // place in their script. Each record starts with the Linux root role, so a test that needs home
  // candidates must change the roles itself.
  std::vector<boost::shared_ptr<CountingRecord>> Records() {
    std::vector<boost::shared_ptr<CountingRecord>> records;
    const auto computer = qir::CreateComputersWorkspace(real_, false)->get_current_computer();
    for (auto disks = computer->get_disks(); disks->is_valid(); disks->next())
      for (auto parts = disks->get()->get_partitions(); parts->is_valid(); parts->next())
        records.emplace_back(new CountingRecord(CreatePartitionInfo(parts->get(), GrubLocation(), kRoleLinuxRoot)));
    return records;
  }
};

}  // namespace

TEST_F(FlagsAndHomeOnImages, DebianVersionLinesAndTheCache) {
  struct Case {
    const char* content;  // null: no file
    uint32_t flags;
  };
  // 4097 characters stand before the line end, so the match at the start must hold even when the
  // line is longer than 4096 bytes.
  const std::string longLine = "4.0" + std::string(4094, 'x') + "\n";
  // The version counts only at the start of a line: "etch 4.0" gives 0, while an empty line before
  // "4.0" or a missing line end after it does no harm. The rows keep plain pointers, so longLine
  // has to outlive them.
  const Case cases[] = {
      {"4.0\n", 3}, {"5.0.8\n", 0}, {"lenny/sid\n", 0}, {"\n4.0\n", 3},
      {"etch 4.0\n", 0}, {longLine.c_str(), 3}, {nullptr, 0}, {"4.0", 3},
  };
  const size_t n = sizeof(cases) / sizeof(cases[0]);
  std::string script;
  // Partitions lie end to end: case 0 starts at sector 2048, case 1 at 10240, and case 7 at 59392,
  // ending at 67584, which is 33 MiB.
  for (size_t i = 0; i < n; ++i)
    script += "start=" + std::to_string(2048 + i * 8192) + ", size=8192, type=L\n";
  OpenImages("gpt", {script}, 96u << 20);
  for (size_t i = 0; i < n; ++i) {
    // etc/issue puts an etc folder in each tree, so the null case tests a missing file and not a
    // missing folder.
    std::vector<std::pair<std::string, std::string>> files = {{"etc/issue", "x\n"}};
    if (cases[i].content) files.emplace_back("etc/debian_version", cases[i].content);
    Ext4(2048 + i * 8192, files);
  }
  // Taken after the last mke2fs and before the image is opened, so the comparison at the end
  // covers reading alone.
  const std::string before = TestSupport::FileSha256(images[0]);
  Open();
  const auto records = Records();
  ASSERT_EQ(records.size(), n);

  // One provider serves all the records, so a match remembered for one partition must not answer
  // for the next: case 0 gives 3 and case 1 still has to give 0.
  OSMetaProvider provider;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(provider.GetFlags(records[i]), cases[i].flags) << i;
    // Openings used by the first call. If that was 1, a remembered match leaves the count at 1 and
    // a repeated miss brings it to 2.
    const size_t first = records[i]->roots;
    EXPECT_EQ(provider.GetFlags(records[i]), cases[i].flags) << i;
    // A match is remembered; a miss reads the file again.
    EXPECT_EQ(records[i]->roots, cases[i].flags ? first : 2 * first) << i;
  }

  EXPECT_EQ(TestSupport::FileSha256(images[0]), before);
}

TEST_F(FlagsAndHomeOnImages, HomeChosenByMostUserDirectories) {
  // Two users share /home/ann, so three lines name only two different directories.
  const std::string passwd =
      "ann:x:1000:1000::/home/ann:/bin/bash\n"
      "bob:x:1001:1001::/home/bob:/bin/sh\n"
      "ann2:x:1002:1002::/home/ann:/bin/sh\n";
  OpenImages("dos",
             {"start=2048, size=8192, type=83\n"
              "start=10240, size=8192, type=83\n"
              "start=18432, size=8192, type=83\n"
              "start=26624, size=8192, type=83\n"},
             32u << 20);
  Ext4(2048, {{"etc/passwd", passwd}});
  // Only ann is a user's directory here. lost+found is no name from passwd and must not lift this
  // partition to the two matches of the next ones.
  Ext4(10240, {{"ann/x", ""}, {"lost+found/x", ""}});
  Ext4(18432, {{"ann/x", ""}, {"bob/x", ""}});
  Ext4(26624, {{"ann/x", ""}, {"bob/x", ""}});
  Open();
  const auto records = Records();
  ASSERT_EQ(records.size(), 4u);
  RecordPairs pairs;
  // Both halves of a pair are the same record, so a role set below is seen through either half.
  for (const auto& r : records) pairs.emplace_back(r, r);
  records[0]->SetRole(kRoleLinuxRoot);
  // Undoes the root role that Records gave, which would keep these three from being candidates.
  for (size_t i = 1; i < 4; ++i) records[i]->SetRole(kRoleUnknown);
  // The later equal candidate loses the tie.
  EXPECT_EQ(FindHomePartition(*records[0], pairs), records[2]);
  // Recognised partitions are never candidates.
  records[2]->SetRole(kRoleVar);
  EXPECT_EQ(FindHomePartition(*records[0], pairs), records[3]);
  records[3]->SetRole(kRoleUsr);
  // With both better partitions recognised, a single matching directory is enough to be chosen.
  EXPECT_EQ(FindHomePartition(*records[0], pairs), records[1]);
}

TEST_F(FlagsAndHomeOnImages, HugeSparsePasswdGivesNoHomeNames) {
  OpenImages("dos", {"start=2048, size=16384, type=83\n"
                     "start=18432, size=8192, type=83\n"}, 32u << 20);
  const std::filesystem::path tree = dir_ / "sparse";
  std::filesystem::create_directories(tree / "etc");
  {
    std::ofstream(tree / "etc/passwd", std::ios::binary) << "ann:x:1000:1000::/home/ann:/bin/bash\n";
  }
  // 1 GiB, all but its first line a hole.
  std::filesystem::resize_file(tree / "etc/passwd", 1u << 30);
  // The file system has 8 MiB, the 16384 sectors of the first partition, so the 1 GiB file fits
  // only because its hole takes no blocks.
  Run({PlatformTest::SbinTool("mke2fs"), "-q", "-F", "-t", "ext4", "-d", tree.string(), "-E",
       "offset=" + std::to_string(2048 * 512), images[0], "8192"});
  std::filesystem::remove_all(tree);
  // This partition holds a directory for ann, the one user in the file. Had passwd been read, it
  // would be found, so the empty result below comes from the size limit.
  Ext4(18432, {{"ann/x", ""}});
  Open();
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  records[1]->SetRole(kRoleUnknown);
  RecordPairs pairs{{records[0], records[0]}, {records[1], records[1]}};
  RestoreLinuxTest::TraceCapture trace;
  EXPECT_FALSE(FindHomePartition(*records[0], pairs));
  const std::vector<std::string> lines = trace.Texts(29);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "etc/passwd is too large; no home names read"), lines.end());
}

TEST(HomeNames, PasswdLines) {
  struct Case {
    const char* passwd;
    std::vector<std::u16string> names;
  } cases[] = {
      {"ann:x:1000:1000::/home/ann:/bin/bash\nbob:x:1001:1001::/home/bob:/bin/sh\n", {u"ann", u"bob"}},
      {"ann:x:1:1::/home/ann/:/bin/sh\n", {u"ann/"}},
      {"x:x:1:1::/home/:/bin/sh\n", {u""}},
      {"s:x:1:1::/home/staff/ann:/bin/sh\n", {u"staff/ann"}},
      {"root:x:0:0:root:/root:/bin/bash\nnohome:/home/nothing-after\n", {}},
      {"a::/home/\xC3\xA9:\n", {u"\u00c3\u00a9"}},
      {"", {}},
  };
  // A name is what stands between "/home/" and the next colon, taken as it is: a trailing slash
  // stays, "/home/" alone gives an empty name, and a line with no colon after the path gives none.
  // Bytes are widened one by one, so the two UTF-8 bytes of one letter become two characters.
  for (const Case& c : cases) EXPECT_EQ(HomeNamesOf(c.passwd), c.names) << c.passwd;
  // A separator at the end yields a last empty field, and an empty text yields one empty field, so
  // the result is not empty in either case.
  EXPECT_EQ(SplitString("a:b:", ':'), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(SplitString("", ':'), (std::vector<std::string>{""}));
}
