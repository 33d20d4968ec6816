// Power cuts during a copy of a FAT volume to another image, blank or
// holding an old volume: the source never changes, and the target reads
// as its old volume, as nothing we accept, or as the finished copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resizer/fat/fat_processor.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/fat/fat_test_support.h"
#include "tests/support/held_back_run.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/resume_record_catcher.h"

namespace {

using namespace FatTestSupport;
using TestSupport::PartitionSet;

// Registers the processors before each create, so a test needs no setup of its own. The cast gives
// null when the kind is not a FAT processor; the caller owns the result.
std::unique_ptr<resizer::FATProcessor> NewProcessor(uint32_t kind) {
  resizer::RegisterProcessors();
  return std::unique_ptr<resizer::FATProcessor>(dynamic_cast<resizer::FATProcessor*>(resizer::CreateProcessor(kind)));
}

// One kind whose superblock read does not throw is enough. The FATs and directories are not read
// here, so a half-written volume can still be accepted, and its damage then shows in the text
// TargetReader builds.
bool AcceptedByUs(const std::string& image) {
  for (uint32_t kind : {13u, 14u}) {
    TestSupport::FileSimpleDisk disk(image, 512, false);
    auto fat = NewProcessor(kind);
    // The placement spans the whole image rather than the volume's own size: a 3 MiB image gives
    // 6144 sectors even where the volume has 2048.
    fat->SetPlacement(&disk, 512, 0, FileSize(image) / 512, nullptr, nullptr, nullptr, nullptr);
    try {
      fat->ReadSuperblock();
      return true;
    } catch (const Common::Error&) {
    }
  }
  return false;
}

// What a cut target shows: nothing when we take it for no FAT volume,
// else fsck.fat's verdict, the serial, label and every file with its
// contents' digest.
TestSupport::PowerCutReader TargetReader(const std::string& dir) {
  return {"our reader, fsck.fat and mcopy", [dir](const std::string& image) {
            PartitionSet set;
            if (!AcceptedByUs(image)) return set;
            const FsckSummary fsck = Fsck(image);
            std::string text = "fsck=" + std::to_string(fsck.status) + " files=" + std::to_string(fsck.files) + "\n";
            const auto info = Minfo(image);
            // The two sizes tell a resized volume from the old one when files, serial and label
            // are the same in both.
            text += Field(info, "serial number") + " " + Field(info, "disk label") + " small=" +
                    Field(info, "small size") + " big=" + Field(info, "big size") + "\n";
            const std::string tree = dir + "/cut-tree";
            // Every image is unpacked to the same path, so files left from the one before would be
            // digested as this one's.
            TestSupport::RunProgram({"rm", "-rf", tree});
            TestSupport::RunProgram({"mkdir", "-p", tree});
            TestSupport::RunProgram({"mcopy", "-s", "-n", "-i", image, "::/", tree});
            // Sorting makes the text independent of directory order, and -r keeps xargs from
            // hashing empty input when the volume holds no files.
            text += TestSupport::RunProgram({"sh", "-c", "cd " + tree + " && find . -type f | sort | xargs -r sha256sum"})
                        .out;
            set.insert(text);
            return set;
          }};
}

TEST(FatResizePowerCuts, CopyToAnotherImage) {
  struct Case {
    const char* name;
    bool oldVolume;  // the target holds a volume of its own
  };
  const std::vector<Case> cases = {{"blank_target", false}, {"over_an_old_volume", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSupport::TempDir dir("corvane-fat-copy-cuts");
    // With two sectors per cluster the files below take 3 and 5 clusters of 1024 bytes (3000 and
    // 5000 bytes), and the subdirectory adds a second level to the copy.
    const std::string source = MakeImage(dir.Path(), "source.img", kMiB, {"-F", "12", "-s", "2", "-n", "NEWVOL"});
    AddDirectory(source, "::/SUB");
    AddFile(source, dir.Path(), "::/ONE.TXT", 3000, 1);
    AddFile(source, dir.Path(), "::/SUB/A longer name.bin", 5000, 2);
    const std::string sourceSha = Sha256(source);
    // The target has 4096 sectors and the source 2048, so this copy also grows the volume.
    const uint64_t sectors = 2 * kMiB / 512;
    std::string target = dir / "target.img";
    if (c.oldVolume) {
      // Another cluster size, label and file make the old volume's text differ from the finished
      // copy's.
      target = MakeImage(dir.Path(), "target.img", 2 * kMiB, {"-F", "12", "-s", "1", "-n", "OLD"});
      AddFile(target, dir.Path(), "::/OLD.TXT", 700, 9);
    } else {
      // The file is created as zeros, which should give the reader an empty set until the copy is
      // acceptable.
      TestSupport::ToolOutput({"truncate", "-s", std::to_string(2 * kMiB), target});
    }

    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = target;
    edit.writeCache = true;
    // Opens the source afresh and returns the error's text, or an empty string on success. Only
    // the target goes through the device it is given.
    edit.run = [source, sectors](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      TestSupport::FileSimpleDisk from(source, 512, false);
      auto in = NewProcessor(13);
      in->SetPlacement(&from, 512, 0, kMiB / 512, nullptr, nullptr, nullptr, nullptr);
      auto out = NewProcessor(13);
      out->SetPlacement(device.get(), 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
      try {
        // The source must be read first: the target never reads a superblock of its own, and takes
        // its parameters from the source and its own placement.
        in->ReadSuperblock();
        in->ReadControlStructures(0, nullptr);
        out->CalculateParameters(resizer::OperationParameters(), in.get());
        out->Resize(*in);
      } catch (const Common::Error& e) {
        return TextOf(e);
      }
      return "";
    };
    // An empty string means the copy is good. The label is checked apart from fsck.fat, since a
    // consistent volume could still carry the wrong name.
    edit.verify = [](const std::string& image) -> std::string {
      const FsckSummary fsck = Fsck(image);
      if (fsck.status != 0) return fsck.output;
      const auto info = Minfo(image);
      if (Field(info, "disk label").find("NEWVOL") == std::string::npos) return "label lost";
      return "";
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {TargetReader(dir.Path())});
    std::string problems;
    for (const std::string& p : report.problems) problems += p + "\n";
    EXPECT_TRUE(report.problems.empty()) << report.Writes() << "\n" << problems;
    EXPECT_EQ(report.Windows(), "none");
    // The digest was taken before the first run, so a write to the source in any run would show
    // here.
    EXPECT_EQ(Sha256(source), sourceSha);
  }
}

// In place the writes are held back as the engine holds a data-moving
// change's: at every cut the volume reads old, or the complete record's
// replay gives the new one; no cut loses a file.
TEST(FatResizePowerCuts, InPlaceNoCutLosesAFile) {
  struct Case {
    const char* name;
    uint64_t destinationStart;
    uint64_t destinationSectors;
  };
  const uint64_t sectors = kMiB / 512;
  // In sectors the old volume is 0 to 2047. The targets are 0 to 4095, 0 to 1023, and 37 to 2084,
  // so each overlaps the old volume.
  const std::vector<Case> cases = {
      {"grow_x2", 0, 2 * sectors},
      {"shrink_half", 0, sectors / 2},
      {"move_up_37", 37, sectors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSupport::TempDir dir("corvane-fat-inplace-cuts");
    const std::string image = MakeImage(dir.Path(), "volume.img", kMiB, {"-F", "12", "-s", "2", "-n", "NEWVOL"});
    AddDirectory(image, "::/SUB");
    AddFile(image, dir.Path(), "::/ONE.TXT", 3000, 1);
    AddFile(image, dir.Path(), "::/SUB/A longer name.bin", 5000, 2);
    // Room for the largest target: 6144 sectors, where growing needs 4096 and moving ends at 2085.
    TestSupport::ToolOutput({"truncate", "-s", std::to_string(3 * kMiB), image});

    TestSupport::ResumeRecordCatcher catcher;
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = image;
    edit.writeCache = true;
    edit.record = catcher.Record();
    // The catcher is captured by reference and must outlive RunPowerCuts; it starts watching
    // before the held-back run begins.
    edit.run = [c, sectors, &catcher](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
      catcher.Watch(device);
      return TestSupport::RunHeldBack(
          device, TestSupport::AllBut(*device, 0, sectors), [&](Fdisk::SimpleDisk& through) -> std::string {
            // Both processors use the same `through` disk, not the device itself, so the target's
            // writes pass through the run that holds them back.
            auto in = NewProcessor(13);
            in->SetPlacement(&through, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
            auto out = NewProcessor(13);
            out->SetPlacement(&through, 512, c.destinationStart, c.destinationSectors, nullptr, nullptr, nullptr,
                              nullptr);
            try {
              in->ReadSuperblock();
              in->ReadControlStructures(0, nullptr);
              out->CalculateParameters(resizer::OperationParameters(), in.get());
              out->Resize(*in);
            } catch (const Common::Error& e) {
              return TextOf(e);
            }
            return "";
          });
    };
    // A moved volume is read where it now starts.
    const uint64_t start = c.destinationStart;
    TestSupport::PowerCutReader reader = TargetReader(dir.Path());
    if (start != 0) {
      const std::string cut = dir / "at-start.img";
      // A copy of the reader as it was; calling reader.read inside its own replacement would
      // recurse.
      const auto whole = reader.read;
      reader.read = [whole, cut, start](const std::string& whole_image) {
        PartitionSet set = whole(whole_image);
        TestSupport::RunProgram({"dd", "if=" + whole_image, "of=" + cut, "bs=512", "skip=" + std::to_string(start),
                                 "status=none"});
        // The prefix keeps a volume found at sector 37 apart from one found at sector 0, even when
        // their texts are equal. Both go into the set, so a cut image may show either or both.
        for (const std::string& s : whole(cut)) set.insert("moved " + s);
        return set;
      };
    }
    // Cuts the image at the new start before checking, as fsck.fat expects the volume at the
    // file's first byte. With start 0 this is a plain copy.
    edit.verify = [start, dir = dir.Path()](const std::string& image) -> std::string {
      const std::string cut = dir + "/verify.img";
      TestSupport::RunProgram({"dd", "if=" + image, "of=" + cut, "bs=512", "skip=" + std::to_string(start),
                               "status=none"});
      const FsckSummary fsck = Fsck(cut);
      return fsck.status == 0 ? std::string() : fsck.output;
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {reader}, true);
    std::string problems;
    for (const std::string& p : report.problems) problems += p + "\n";
    // Guards against an empty pass: with fewer than two writes there would be no point between
    // writes to cut at.
    EXPECT_GT(report.writes, 1u);
    EXPECT_TRUE(report.problems.empty()) << report.Writes() << "\n" << problems;
    EXPECT_EQ(report.Windows(), "none") << report.Writes();
  }
}

}  // namespace
