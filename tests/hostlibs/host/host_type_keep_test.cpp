// resize-volume, move-volume and copy-volume keep the partition's type byte
// (a GPT partition's type GUID): a FAT32 in 0x0C stays 0x0C though it lies
// well within CHS reach, a FAT16 in 0x0E stays 0x0E. Each volume is made by
// its real tool, the types are read back with sfdisk --json, and the volume
// at its new place passes its checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"

namespace type_keep_tests {
namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 81920;  // 40 MiB
constexpr uint64_t kImageBytes = 200ull << 20;

struct Kind {
  const char* name;
  const char* label;  // dos or gpt
  const char* type;   // as sfdisk --json writes it
  const char* fs;     // fat16, fat32, ntfs, ext3
};

struct Listed {
  uint64_t start = 0, size = 0;
  std::string type;
};

std::vector<Listed> Partitions(const std::string& image) {
  const RunResult r = RunProgram({"sfdisk", "--json", image});
  std::vector<Listed> out;
  boost::property_tree::ptree tree;
  std::istringstream in(r.out);
  try {
    boost::property_tree::read_json(in, tree);
  } catch (const boost::property_tree::json_parser_error& e) {
    ADD_FAILURE() << e.what() << "\n" << r.out;
    return out;
  }
  // A table with no partitions lists none.
  const auto partitions = tree.get_child_optional("partitiontable.partitions");
  if (!partitions) return out;
  for (const auto& item : *partitions) {
    Listed l;
    l.start = item.second.get<uint64_t>("start");
    l.size = item.second.get<uint64_t>("size");
    l.type = item.second.get<std::string>("type");
    out.push_back(l);
  }
  return out;
}

class HostTypeKeep : public TestSupport::HostImageTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void Make(const Kind& k) {
    ASSERT_EQ(RunProgram({"truncate", "-s", "0", image_}).status, 0);
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), image_}).status, 0);
    const RunResult table = RunProgram({"sfdisk", "-q", image_}, std::string("label: ") + k.label + "\nstart=" +
                                                                      std::to_string(kStart) + ", size=" +
                                                                      std::to_string(kSectors) + ", type=" + k.type +
                                                                      "\n");
    ASSERT_EQ(table.status, 0) << table.err;
    const std::string volume = dir_ / "volume.img";
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kSectors * 512), volume}).status, 0);
    const std::string fs = k.fs;
    RunResult made;
    if (fs == "fat32" || fs == "fat16")
      made = RunProgram({"mkfs.fat", "-F", fs == "fat32" ? "32" : "16", "-S", "512", "-n", "KEEP", volume});
    else if (fs == "ntfs")
      made = RunProgram({"mkntfs", "-q", "-F", "-f", "-L", "KEEP", volume});
    else
      made = RunProgram({"mkfs.ext3", "-q", "-F", "-L", "KEEP", volume});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    HostTest::PutVolume(image_, volume, kStart);
  }
  // Empty when the checker of `fs` finds the volume there clean.
  std::string Check(const std::string& fs, const Listed& at) {
    const std::string copy = dir_ / "check.img";
    std::remove(copy.c_str());
    HostTest::CopyPartition(image_, at.start, at.size, copy);
    RunResult r;
    if (fs == "ntfs")
      r = RunProgram({"ntfsfix", "-n", copy});
    else if (fs == "ext3")
      r = RunProgram({"e2fsck", "-fn", copy});
    else
      r = RunProgram({"fsck.fat", "-n", copy});
    return r.status == 0 ? "" : r.out + r.err;
  }
};

TEST_P(HostTypeKeep, ResizeMoveAndCopyKeepTheType) {
  const Kind& k = GetParam();
  struct Operation {
    std::vector<std::string> args;
    size_t partitions;  // listed afterwards
  };
  const std::vector<Operation> operations = {
      {{"resize-volume", "--disk", "0", "--partition", "1", "--size", "60MiB"}, 1},
      {{"resize-volume", "--disk", "0", "--partition", "1", "--start", "4096"}, 1},
      {{"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1"}, 1},
      {{"copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1"}, 2},
  };
  // The free space after the partition: a dos disk also lists the gap
  // before its first partition.
  const std::string after = std::string(k.label) == "dos" ? "1" : "0";
  for (const Operation& op : operations) {
    std::vector<std::string> args = op.args;
    if (args.back() == "1") args.back() = after;
    std::string command;
    for (const std::string& a : args) command += a + " ";
    SCOPED_TRACE(command);
    Make(k);
    args.push_back("--commit");
    const RunResult run = Host(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<Listed> listed = Partitions(image_);
    ASSERT_EQ(listed.size(), op.partitions) << run.out;
    for (const Listed& l : listed) {
      EXPECT_EQ(l.type, k.type) << "partition at " << l.start;
      EXPECT_EQ(Check(k.fs, l), "") << "partition at " << l.start;
    }
  }
}

const Kind kKinds[] = {
    {"fat16_06", "dos", "6", "fat16"},
    {"fat16_0e", "dos", "e", "fat16"},
    {"fat32_0b", "dos", "b", "fat32"},
    {"fat32_0c", "dos", "c", "fat32"},
    {"ntfs_07", "dos", "7", "ntfs"},
    {"linux_83", "dos", "83", "ext3"},
    {"gpt_basic_data", "gpt", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "fat32"},
    {"gpt_linux", "gpt", "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "ext3"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, HostTypeKeep, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// Onto another scheme's disk there is no type to keep: a copy or move into
// its free space takes the type its file system asks for there, not the
// table's default (which would call an ext3 or a FAT 0x07, a volume Windows
// offers to format). Both disks are served together; view lists the dos
// disk first.
TEST_F(HostTypeKeep, ACopyOrMoveToAnotherSchemesDiskTakesItsFileSystemsType) {
  struct Case {
    Kind source;
    const char* want;  // on the other disk, as sfdisk --json writes it
  };
  const Case cases[] = {
      {{"fat32 dos", "dos", "c", "fat32"}, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
      {{"ntfs dos", "dos", "7", "ntfs"}, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
      {{"ext3 dos", "dos", "83", "ext3"}, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
      {{"fat32 gpt", "gpt", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "fat32"}, "c"},
      {{"fat16 gpt", "gpt", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "fat16"}, "e"},
      {{"ntfs gpt", "gpt", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "ntfs"}, "7"},
      {{"ext3 gpt", "gpt", "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "ext3"}, "83"},
  };
  const std::string other = dir_ / "other.img";
  for (const Case& c : cases) {
    for (const char* command : {"copy-volume", "move-volume"}) {
      SCOPED_TRACE(std::string(c.source.name) + " " + command);
      Make(c.source);
      const bool fromDos = std::string(c.source.label) == "dos";
      std::remove(other.c_str());
      ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), other}).status, 0);
      ASSERT_EQ(RunProgram({"sfdisk", "-q", other}, fromDos ? "label: gpt\n" : "label: dos\n").status, 0);
      const RunResult run = Host({"--image", other, command, "--disk", fromDos ? "0" : "1", "--partition", "1",
                                  "--to-disk", fromDos ? "1" : "0", "--free", "0", "--commit"});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      const std::vector<Listed> source = Partitions(image_);
      EXPECT_EQ(source.size(), std::string(command) == "move-volume" ? 0u : 1u);
      std::vector<Listed> target = Partitions(other);
      target.erase(std::remove_if(target.begin(), target.end(), [](const Listed& l) { return l.type == "5"; }),
                   target.end());
      ASSERT_EQ(target.size(), 1u);
      EXPECT_EQ(target[0].type, c.want);
      // The checker over the copy where it now lies.
      const std::string copy = dir_ / "moved.img";
      std::remove(copy.c_str());
      HostTest::CopyPartition(other, target[0].start, target[0].size, copy);
      const std::string fs = c.source.fs;
      const RunResult checked = RunProgram(fs == "ntfs"   ? std::vector<std::string>{"ntfsfix", "-n", copy}
                                           : fs == "ext3" ? std::vector<std::string>{"e2fsck", "-fn", copy}
                                                          : std::vector<std::string>{"fsck.fat", "-n", copy});
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
  }
}

}  // namespace
}  // namespace type_keep_tests
