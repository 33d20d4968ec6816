// A clone onto a target cut at every write: the source is only read, and
// at every cut our reader refuses the target with an error record, or the
// target is the finished volume e2fsck -fn or fsck.fat -n accepts.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resizer/clone_transmitter.h"
#include "resizer/volume_description.h"
#include "tests/resizer/clone/clone_test_support.h"
#include "tests/support/power_cut_harness.h"

namespace {

using namespace CloneTestSupport;

TestSupport::PartitionSet OurView(const std::string& image, uint32_t kind) {
  TestSupport::PartitionSet seen;
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(image, 512, false);
  resizer::PartitionInformation record;
  record.Drive = &disk;
  record.Size = disk.GetMaxAbsSector() + 1;
  record.FSType = kind;
  const Common::Error error = resizer::CheckInformation(record);
  if (error.Failed()) {
    // A refusal names what is wrong; an internal error would be a fault.
    seen.insert(error.Code() == 0x70001 ? "internal error: " + TextOf(error) : "refused");
    return seen;
  }
  const std::string problem = kind == 13 ? FatCheck(image) : ExtCheck(image);
  seen.insert(problem.empty() ? "clean" : problem);
  return seen;
}

TEST(ClonePowerCuts, ATargetCutAnywhereIsRefusedOrFinished) {
  struct Case {
    const char* name;
    uint32_t kind;
    std::vector<std::string> options;
  } cases[] = {
      {"ext2", 6, {"-t", "ext2", "-b", "1024"}},
      {"ext3", 5, {"-t", "ext3", "-b", "1024", "-J", "size=1"}},
      {"fat16", 13, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir("clone-cuts");
    const std::string content = dir.Path() + "/content";
    CloneTestSupport::Run({"mkdir", "-p", content + "/a"});
    for (int i = 0; i < 3; ++i) {
      const std::string path = content + "/a/f" + std::to_string(i);
      RawImageSupport::Truncate(path, 0);
      RawImageSupport::WriteBytes(path, 0, RawImageSupport::Pattern(150000 * (i + 1), 9 + i));
    }
    const std::string source = dir.Path() + "/source.img";
    RawImageSupport::Truncate(source, 4 << 20);
    if (c.kind == 13) {
      CloneTestSupport::Run({"mkfs.fat", "-F", "16", "-s", "1", "--invariant", source});
      CloneTestSupport::Run({"mcopy", "-s", "-i", source, content + "/a", "::/"});
    } else {
      std::vector<std::string> mkfs = {"mke2fs", "-q", "-F"};
      mkfs.insert(mkfs.end(), c.options.begin(), c.options.end());
      mkfs.insert(mkfs.end(), {"-d", content, source});
      CloneTestSupport::Run(mkfs);
    }
    const std::string target = dir.Path() + "/target.img";
    RawImageSupport::Truncate(target, 4 << 20);
    const std::string before = Sha256(source);

    TestSupport::PowerCutEdit edit;
    edit.name = std::string("clone of ") + c.name;
    edit.image = target;
    bool first = true;
    edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      resizer::RegisterProcessors();
      TestSupport::FileSimpleDisk from(source, 512, false);
      resizer::PartitionInformation record;
      record.Drive = &from;
      record.Size = from.GetMaxAbsSector() + 1;
      record.FSType = c.kind;
      const Common::Error read = resizer::ReadInformation(record);
      if (read.Failed()) return "source: " + TextOf(read);
      std::unique_ptr<resizer::CloneTransmitter> transmitter;
      const Common::Error created = resizer::CloneTransmitter::Create(
          std::unique_ptr<o_file>(new ReceivingSink({Target{device.get(), 0, record.Size, 0}})), transmitter);
      if (created.Failed()) return TextOf(created);
      resizer::VolumeDescription description;
      transmitter->AddImage(1, record, description, false);
      const Common::Error committed = transmitter->Commit(nullptr, nullptr, nullptr);
      // A cut run reads back what never landed; only the uncut one must
      // succeed.
      const bool uncut = first;
      first = false;
      return uncut && committed.Failed() ? TextOf(committed) + " / " + TextOf(committed.Reason()) : "";
    };
    const TestSupport::PowerCutReader ours{"our read and fsck -n",
                                           [&](const std::string& path) { return OurView(path, c.kind); }};
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {ours}, false);
    // A cut run goes on over a device that drops its writes: its commit
    // reads back a head that never landed and stops with an error, so it
    // writes less than the uncut run. Power lost at that write ends the
    // run in truth; what counts is what every cut left on the target.
    std::string problems;
    for (const std::string& p : report.problems)
      if (p.find(" uncut") == std::string::npos || p.find("cut at ") != 0) problems += p + "\n";
    EXPECT_EQ(problems, "") << report.Writes();
    EXPECT_TRUE(report.misreadCuts.empty()) << report.Windows();
    EXPECT_GT(report.writes, 4u);
    EXPECT_EQ(Sha256(source), before);
  }
}

}  // namespace
