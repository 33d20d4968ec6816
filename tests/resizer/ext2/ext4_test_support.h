#pragma once
// What the ext4 resize tests read back: every regular file's digest from a
// tree on the host and from an image through debugfs, and dumpe2fs fields;
// the in-place resize under the cut harness and its view after the replay.
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/resizer/ext2/ext2_resize_support.h"
#include "tests/resizer/linux/linux_test_support.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"

namespace Ext4TestSupport {

using LinuxTestSupport::Sha256;

// The regular files of the tree, by path from its root.
inline std::map<std::string, std::string> TreeDigests(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink())
      out["/" + std::filesystem::relative(e.path(), root).string()] = Sha256(e.path().string());
  return out;
}

// Each file read out of the image by debugfs.
inline std::map<std::string, std::string> ImageDigests(const std::string& image,
                                                       const std::map<std::string, std::string>& paths,
                                                       const std::string& scratch) {
  std::map<std::string, std::string> out;
  for (const auto& [path, digest] : paths) {
    std::filesystem::remove(scratch);
    TestSupport::RunProgram({"debugfs", "-R", "dump " + path + " " + scratch, image});
    out[path] = std::filesystem::exists(scratch) ? Sha256(scratch) : "missing";
  }
  std::filesystem::remove(scratch);
  return out;
}

// dumpe2fs leaves out a count that is 0.
inline std::string Field(const std::map<std::string, std::string>& fields, const char* name) {
  const auto at = fields.find(name);
  return at == fields.end() ? "absent" : at->second;
}

// A small tree for the cut tests: a file, a larger one in a folder, and a
// hard link to the first. Returns the tree's folder.
inline std::string MakeCutTree(const TestSupport::TempDir& dir) {
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree + "/d");
  Ext2ResizeSupport::WriteFile(tree + "/a", 3000, 1);
  Ext2ResizeSupport::WriteFile(tree + "/d/b", 300 * 1024 + 5, 2);
  TestSupport::ToolOutput({"ln", tree + "/a", tree + "/d/a-again"});
  return tree;
}

// The volume of the whole image resized in place from `oldBytes` to
// `newBytes`, as the cut harness runs it.
inline TestSupport::PowerCutEdit InPlaceResize(const std::string& name, const std::string& image, uint64_t oldBytes,
                                              uint64_t newBytes) {
  TestSupport::PowerCutEdit edit;
  edit.name = name;
  edit.image = image;
  edit.writeCache = true;
  edit.run = [oldBytes, newBytes](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    resizer::RegisterProcessors();
    resizer::PartitionInformation src;
    src.Drive = device.get();
    src.SectorSize = 512;
    src.Size = oldBytes / 512;
    src.FSType = 4;
    resizer::PartitionInformation dst;
    dst.Drive = device.get();
    dst.SectorSize = 512;
    dst.Size = newBytes / 512;
    resizer::OperationParameters parameters;
    parameters.FSType = 4;
    uint8_t damaged = 0;
    const Common::Error error = resizer::Resize(dst, src, parameters, &damaged);
    return error.Failed() ? LinuxTestSupport::TextOf(error) : "";
  };
  return edit;
}

// A cut state as a mount would find it: the journal replayed on a copy,
// then e2fsck -fn, the block count (also gathered in `sizes`) and whether
// each expected file reads back whole.
inline TestSupport::PowerCutReader ReplayedView(const std::string& scratch,
                                                const std::map<std::string, std::string>& expected,
                                                std::set<std::string>& sizes) {
  return TestSupport::PowerCutReader{
      "e2fsck -fn after the replay, debugfs dump", [scratch, &expected, &sizes](const std::string& state) {
        const std::string copy = scratch + "/replayed.img";
        TestSupport::ToolOutput({"cp", "--sparse=always", state, copy});
        TestSupport::RunProgram({"e2fsck", "-E", "journal_only", "-y", copy});
        const Ext2ResizeSupport::Fsck fsck = Ext2ResizeSupport::CheckVolume(copy);
        TestSupport::PartitionSet seen;
        if (!Ext2ResizeSupport::FsckClean(fsck)) seen.insert("damaged: " + fsck.out);
        const std::string blocks = HostTest::Dumpe2fs(copy).at("Block count");
        sizes.insert(blocks);
        seen.insert("blocks " + blocks);
        for (const auto& [path, digest] : ImageDigests(copy, expected, scratch + "/out"))
          seen.insert(path + (digest == expected.at(path) ? " whole" : " differs"));
        std::filesystem::remove(copy);
        return seen;
      }};
}

// Every cut of the in-place resize from `oldBytes` to `newBytes` leaves,
// after the replay, a clean volume of the old or the new size holding
// every expected file whole; both sizes are seen.
inline void ExpectEveryCutOldOrNew(const std::string& name, const std::string& image, const std::string& scratch,
                                   uint64_t oldBytes, uint64_t newBytes,
                                   const std::map<std::string, std::string>& expected) {
  const std::string oldBlocks = HostTest::Dumpe2fs(image).at("Block count");
  std::set<std::string> sizes;
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(
      InPlaceResize(name, image, oldBytes, newBytes), {ReplayedView(scratch, expected, sizes)}, false);
  std::string problems;
  for (const std::string& p : report.problems) problems += p + "\n";
  EXPECT_TRUE(report.problems.empty()) << problems;
  EXPECT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes.count(oldBlocks), 1u);
  std::printf("%s: %s\n", name.c_str(), report.Writes().c_str());
}

}  // namespace Ext4TestSupport
