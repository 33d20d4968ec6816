// The host's file-system commands on ReiserFS end to end over the real
// plug-in, on a dos image: create-volume --fs reiserfs formats what blkid,
// debugreiserfs and reiserfsck read, view shows its kind, label and size,
// set-label relabels it and resize-volume grows it; without --commit no
// byte changes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/hostlibs/host/host_image_test.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// Drives one ReiserFS volume through its life on a single image: formatted, viewed, relabelled,
// then grown. Each stage starts from the bytes the previous commit left, so the order of the steps
// matters and an early failure stops the rest through the ASSERTs. After each commit the partition
// is cut out of the image into a file of its own, because the ReiserFS tools are run on a bare
// volume. Their text output is then searched or compared with what the host's view reports.
class HostReiserfs : public TestSupport::HostImageTest {
 protected:
  void SetUp() override {
    HostImageTest::SetUp();
    // 256 MiB leaves room for the 96M volume and for its later growth to 160M.
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(256ull << 20), image_}).status, 0);
    // The script has a label line and no partitions, so the whole disk is free space and the new
    // volume becomes partition 1.
    const RunResult r = RunProgram({"sfdisk", "-q", image_}, "label: dos\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Takes the extent of the first table entry from sfdisk's JSON and copies those sectors out. The
  // copy is a snapshot at a fixed path, so call this again after each commit that changes the
  // image.
  std::string Partition() {
    const RunResult json = RunProgram({"sfdisk", "--json", image_});
    const RunResult r = RunProgram(
        {"python3", "-c",
         "import json, sys\np = json.load(sys.stdin)['partitiontable']['partitions'][0]\nprint(p['start'], p['size'])"},
        json.out);
    // If the script prints nothing, both values stay 0.
    uint64_t start = 0, sectors = 0;
    std::istringstream(r.out) >> start >> sectors;
    const std::string copy = dir_ / "part.img";
    HostTest::CopyPartition(image_, start, sectors, copy);
    return copy;
  }

  // Returns the text after the first "name: " up to the end of that line, or an empty string when
  // the name is absent. "Blocksize: 4096" gives "4096".
  std::string Field(const std::string& dump, const std::string& name) {
    const size_t at = dump.find(name + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    // Without a closing newline the length becomes huge and substr stops at the end of the dump.
    return dump.substr(from, dump.find('\n', from) - from);
  }
};

TEST_F(HostReiserfs, CreateViewAndRelabel) {
  const std::vector<std::string> create = {"create-volume", "--disk", "0", "--free", "0", "--size", "96M",
                                           "--fs", "reiserfs", "--label", "RF"};
  const std::string before = Sha256();
  const RunResult dry = Host(create);
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(Sha256(), before);

  std::vector<std::string> commit = create;
  commit.push_back("--commit");
  const RunResult done = Host(commit);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  std::string part = Partition();
  RunResult blkid = RunProgram({"blkid", "-p", "-o", "export", part});
  // The leading newline keeps a longer key that ends in TYPE from matching.
  EXPECT_NE(blkid.out.find("\nTYPE=reiserfs\n"), std::string::npos) << blkid.out;
  EXPECT_NE(blkid.out.find("LABEL=RF\n"), std::string::npos) << blkid.out;
  RunResult fsck = RunProgram({"reiserfsck", "--check", "-q", "-y", part}, std::string());
  // The verdict is read from the message, in either stream, and the exit status is not checked.
  EXPECT_NE((fsck.out + fsck.err).find("No corruptions found"), std::string::npos) << fsck.out << fsck.err;
  const std::string dump = RunProgram({"debugreiserfs", part}).out;

  const RunResult view = Host({"view", "--json"});
  ASSERT_EQ(view.status, 0) << view.err;
  const HostTest::ViewedFileSystem v = HostTest::ViewedFileSystems(view.out).at(1);
  EXPECT_EQ(v.filesystem, "FS_REISERFS");
  EXPECT_EQ(v.label, HostTest::Repr("RF"));
  EXPECT_EQ(std::to_string(v.blockSize), Field(dump, "Blocksize"));
  EXPECT_EQ(std::to_string(v.blocks), Field(dump, "Count of blocks on the device"));
  EXPECT_EQ(v.error, "");

  const std::vector<std::string> relabel = {"set-label", "--disk", "0", "--partition", "1", "--label", "NEWER"};
  // The baseline is hashed again because the format has changed the image.
  const std::string formatted = Sha256();
  const RunResult dryLabel = Host(relabel);
  ASSERT_EQ(dryLabel.status, 0) << dryLabel.out << dryLabel.err;
  EXPECT_EQ(Sha256(), formatted);
  std::vector<std::string> commitLabel = relabel;
  commitLabel.push_back("--commit");
  const RunResult labelled = Host(commitLabel);
  ASSERT_EQ(labelled.status, 0) << labelled.out << labelled.err;
  part = Partition();
  blkid = RunProgram({"blkid", "-p", "-o", "export", part});
  EXPECT_NE(blkid.out.find("LABEL=NEWER\n"), std::string::npos) << blkid.out;
  fsck = RunProgram({"reiserfsck", "--check", "-q", "-y", part}, std::string());
  EXPECT_NE((fsck.out + fsck.err).find("No corruptions found"), std::string::npos) << fsck.out << fsck.err;
  const HostTest::ViewedFileSystem after = HostTest::ViewedFileSystems(Host({"view", "--json"}).out).at(1);
  EXPECT_EQ(after.label, HostTest::Repr("NEWER"));

  // The data-moving path carries the volume to a larger partition.
  const RunResult grown = Host({"resize-volume", "--disk", "0", "--partition", "1", "--size", "160M", "--commit"});
  ASSERT_EQ(grown.status, 0) << grown.out << grown.err;
  part = Partition();
  fsck = RunProgram({"reiserfsck", "--check", "-q", "-y", part}, std::string());
  EXPECT_NE((fsck.out + fsck.err).find("No corruptions found"), std::string::npos) << fsck.out << fsck.err;
  const std::string grownDump = RunProgram({"debugreiserfs", part}).out;
  // The file system must fill the partition: 167772160 bytes / 4096 = 40960 blocks, up from 24576
  // at 96M.
  EXPECT_EQ(Field(grownDump, "Count of blocks on the device"), std::to_string((160ull << 20) / 4096));
  EXPECT_EQ(Field(grownDump, "LABEL"), "NEWER");
}

}  // namespace
