// Power cuts over every boot.ini edit on FAT16 and NTFS partitions of an
// sfdisk layout, the device caching writes until a flush. Each edit writes
// the whole file once per changed line, so after a cut boot.ini must be one
// of the texts those steps write: read by our parser (which finishes a
// half-done replacement), then by mtype or ntfscat, with fsck.fat -n
// finding no more than a cut may leave. May be lost: the edit.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "boot/bootcfg/boot_ini_parser.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/framework/mount_handler.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "tests/boot/bootcfg/boot_ini_test_support.h"
#include "tests/boot/ntfs_still_clock.h"
#include "tests/fsdrivers/fat/fat_test_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace BootIniCutTest {

using BootIniTest::EntryAt;
using BootIniTest::Mounted;
using BootIniTest::Replaced;

using BootIniTest::kText;
// The CRLF is part of the needle, so replacing it adds or drops whole lines.
const std::string kXpDefault = "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n";

// In 512-byte sectors, so 1 MiB. MakeLayout's sfdisk script and the dd calls spell the 2048 out,
// so a change here must be made there too.
constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 8192;  // 4 MiB

// One edit from its starting text, and every text its steps write in
// order (the first the starting one, the last the edit's result).
struct CutCase {
  const char* name;
  // True when the edit reports success; CutOne turns false into a failed run.
  std::function<bool(qir::nt_boot_parser& parser)> edit;
  // The front text builds the disk image, the back one is what the tool must read after the uncut
  // edit, and after a cut any of them will do.
  std::vector<std::string> steps;
};

// The expected texts are put together by hand from kText, not taken from the parser. The edit
// lambdas capture nothing, so worker threads can share the cases.
std::vector<CutCase> Cases() {
  // BIOS drive 129 is 128 + 1, hence rdisk(1), and partition number 2 gives partition(2). The path
  // comes out in lower case although kText has WINDOWS.
  const std::string moved = "multi(0)disk(0)rdisk(1)partition(2)\\windows";
  // The needle runs on into the entry's name because the default line holds the same path. After
  // this first step the default still names the old path.
  const std::string deviceLine = Replaced(kText, "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP Professional\"",
                                          moved + "=\"Windows XP Professional\"");
  // The saved copy is written while the old default still stands, so a cut between the two steps
  // loses neither. kXpDefault now occurs twice, the second time as the tail of the saved line.
  const std::string savedDefault =
      Replaced(kText, kXpDefault, kXpDefault + "quorveldefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n");
  // Here too the old value is saved first. "timeout=30" then stands in both lines, which is why
  // the case below uses a needle reaching into the second line to change only the first.
  const std::string savedTimeout = Replaced(kText, "timeout=30\r\n", "timeout=30\r\nquorveltimeout=30\r\n");
  // This is the text SetDefaultSavingOld ends with. Restoring drops the current default line and
  // then turns the saved line back into it, so the middle text has no default line but still holds
  // the saved one.
  const std::string restoreDefaultFrom =
      Replaced(kText, kXpDefault, "default=c:\\\r\nquorveldefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n");
  const std::string restoreTimeoutFrom = Replaced(kText, "timeout=30\r\n", "timeout=0\r\nquorveltimeout=30\r\n");
  return {
      {"SetDevice",
       [](qir::nt_boot_parser& p) {
         std::unique_ptr<qir::nt_boot_entry> xp = EntryAt(p, 0);
         qir::BootDeviceInfo info;
         info.hasBiosDrive = info.hasPartitionNumber = true;
         info.biosDrive = 129;
         info.partitionNumber = 2;
         return xp && !xp->SetDevice(qir::kOsDevice, info).Failed();
       },
       {kText, deviceLine, Replaced(deviceLine, kXpDefault, "default=" + moved + "\r\n")}},
      {"SetDefault",
       [](qir::nt_boot_parser& p) {
         std::unique_ptr<qir::nt_boot_entry> dos = EntryAt(p, 2);
         return dos && p.SetDefault(*dos);
       },
       {kText, Replaced(kText, kXpDefault, "default=c:\\\r\n")}},
      {"SetDefaultSavingOld",
       [](qir::nt_boot_parser& p) {
         std::unique_ptr<qir::nt_boot_entry> dos = EntryAt(p, 2);
         return dos && p.SetDefaultSavingOld(*dos);
       },
       {kText, savedDefault, Replaced(savedDefault, kXpDefault, "default=c:\\\r\n")}},
      {"RestoreDefault", [](qir::nt_boot_parser& p) { return p.RestoreDefault(); },
       {restoreDefaultFrom, Replaced(restoreDefaultFrom, "default=c:\\\r\n", ""), kText}},
      {"SetTimeout", [](qir::nt_boot_parser& p) { return p.SetTimeout(5); },
       {kText, Replaced(kText, "timeout=30", "timeout=5")}},
      {"SetTimeoutSavingOld", [](qir::nt_boot_parser& p) { return p.SetTimeoutSavingOld(0); },
       {kText, savedTimeout, Replaced(savedTimeout, "timeout=30\r\nquorveltimeout", "timeout=0\r\nquorveltimeout")}},
      {"RestoreTimeout", [](qir::nt_boot_parser& p) { return p.RestoreTimeout(); },
       {restoreTimeoutFrom, Replaced(restoreTimeoutFrom, "timeout=0\r\n", ""), kText}},
  };
}

struct Volume {
  bool ntfs;
  const char* name;
};

// The layout with the volume at 1 MiB holding `text` as boot.ini.
void MakeLayout(const Volume& volume, const std::string& folder, const std::string& text, const std::string& disk) {
  const std::string part = folder + "/part.img", local = folder + "/boot.ini";
  // The temporary stream closes at the end of the statement, so the file is complete before a tool
  // reads it. Binary mode keeps the CRLFs as they are.
  std::ofstream(local, std::ios::binary) << text;
  // A failed ASSERT returns from this lambda alone and the commands after it still run; CutOne
  // asks HasFatalFailure afterwards.
  auto run = [](const std::vector<std::string>& argv) {
    const TestSupport::RunResult r = TestSupport::RunProgram(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
  };
  if (volume.ntfs) {
    run({"truncate", "-s", std::to_string(kSectors * 512), part});
    run({"mkntfs", "-F", "-Q", part});
    run({"ntfscp", "-f", part, local, "boot.ini"});
  } else {
    // The size is in KiB, 8192 / 2 = 4096. One sector per cluster gives about 8000 clusters, above
    // the 4085 that FAT16 needs; larger clusters could make it FAT12.
    FatTest::MakeFat(part, {"-F", "16", "-s", "1"}, kSectors / 2);
    ASSERT_EQ(FatTest::Mtools("mcopy", part, {local, "::/boot.ini"}).status, 0);
    // Set after the copy, so that the edits have to replace a read-only, hidden system file.
    ASSERT_EQ(FatTest::Mtools("mattrib", part, {"+r", "+h", "+s", "::/boot.ini"}).status, 0);
  }
  // 2048 + 8192 + 2048 sectors are 6 MiB: the volume with 1 MiB free on either side.
  run({"truncate", "-s", std::to_string((kStart + kSectors + 2048) * 512), disk});
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {"sfdisk", "-q", disk}, "label: dos\nstart=2048, size=" + std::to_string(kSectors) +
                                  (volume.ntfs ? ", type=7\n" : ", type=6\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Without notrunc dd would cut off the free space behind the volume. Blocks of zeros may be
  // skipped because the fresh image reads as zeros there.
  run({"dd", "if=" + part, "of=" + disk, "bs=512", "seek=2048", "conv=notrunc,sparse", "status=none"});
  std::filesystem::remove(part);
}

// Every cut of one edit on one volume kind; the problems found.
std::vector<std::string> CutOne(const Volume& volume, const CutCase& c) {
  TestSupport::TempDir dir(std::string("corvane-bootini-cut-") + volume.name);
  const std::string disk = dir / "disk.img";
  MakeLayout(volume, dir.Path(), c.steps.front(), disk);
  // The flag belongs to the whole running test, so a layout that fails in one worker also stops
  // the jobs that reach this line later.
  if (::testing::Test::HasFatalFailure()) return {"the layout was not made"};

  // Any step's text reads the same, so that a cut between two steps is no
  // third layout; the edit's own result adds a mark, so the uncut run shows.
  auto note = [&](TestSupport::PartitionSet& seen, const std::string& reader, const std::string& text) {
    // With SetTimeout, the starting text gives one string and the text with timeout=5 gives two,
    // the second being the mark.
    bool whole = false;
    for (const std::string& step : c.steps) whole = whole || text == step;
    seen.insert(reader + (whole ? ": a step's whole text" : ": other: " + text));
    if (text == c.steps.back()) seen.insert(reader + ": the edit's text");
  };
  TestSupport::PowerCutEdit edit;
  edit.name = std::string(c.name) + " on " + volume.name;
  edit.image = disk;
  edit.writeCache = true;
  edit.sampledSubsets = 24;
  edit.subsetSeed = 0xB007;
  edit.pick = TestSupport::SampleLongSegments;
  edit.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    // The edit goes through the partition's place on the whole disk, while the reader below mounts
    // the cut-out volume at sector 0.
    Mounted m(device.get(), kStart, kSectors);
    if (!m.Root()) return "not mounted";
    // Declared after the mount, so it is released before the volume goes away.
    boost::shared_ptr<qir::nt_boot_parser> parser = qir::CreateBootIniParser(m.Root());
    if (!parser) return "no parser";
    return c.edit(*parser) ? "" : "the edit failed";
  };
  const std::string part = dir / "read.img";
  auto cutOut = [&](const std::string& image) {
    std::filesystem::remove(part);
    TestSupport::RunProgram({"dd", "if=" + image, "of=" + part, "bs=512", "skip=2048",
                             "count=" + std::to_string(kSectors), "conv=sparse", "status=none"});
  };
  edit.verify = [&](const std::string& image) -> std::string {
    cutOut(image);
    const TestSupport::RunResult r = volume.ntfs ? TestSupport::RunProgram({"ntfscat", part, "boot.ini"})
                                                 : FatTest::Mtools("mtype", part, {"::/boot.ini"});
    return r.out == c.steps.back() ? "" : "the tool reads " + r.out;
  };
  auto read = [&](const std::string& image) {
    TestSupport::PartitionSet seen;
    cutOut(image);
    if (!volume.ntfs) {
      // The check comes before our parser opens the volume, since finishing a replacement could
      // change what the cut left.
      const std::string fsck = FatTest::FsckAfterCut(part);
      seen.insert(fsck.empty() ? "fsck sound" : "fsck: " + fsck);
    }
    {
      // The block ends the parser, the mount and the disk, in that order, before the tool opens
      // the same file.
      TestSupport::FileSimpleDisk copy(part, TestSupport::ScratchDisk(512));
      Mounted m(&copy, 0, kSectors);
      boost::shared_ptr<qir::nt_boot_parser> parser = m.Root() ? qir::CreateBootIniParser(m.Root()) : nullptr;
      if (!m.Root())
        seen.insert("no volume");
      else if (!parser)
        seen.insert("no boot.ini");
      else
        note(seen, "ours", static_cast<qir::bootini_parser_impl&>(*parser).Text());
    }
    const TestSupport::RunResult typed = volume.ntfs ? TestSupport::RunProgram({"ntfscat", part, "boot.ini"})
                                                     : FatTest::Mtools("mtype", part, {"::/boot.ini"});
    // A failed read gets a string of its own, so a missing file is not taken for an empty one.
    if (typed.status == 0)
      note(seen, "tool", typed.out);
    else
      seen.insert("tool: none");
    return seen;
  };
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"ours and the tools", read}}, true);
  std::vector<std::string> problems;
  for (const std::string& p : report.problems) problems.push_back(edit.name + ": " + p);
  // With fewer than two writes there is no point between writes to cut at, so such a run counts as
  // a problem.
  if (report.writes < 2) problems.push_back(edit.name + ": only " + report.Writes());
  return problems;
}

TEST(BootIniEditPowerCuts, EveryCutLeavesOneOfTheStepsTexts) {
  InstallFATDriver();
  ntfs::InstallNTFSDriver();
  const NtfsTest::StillClock clock;
  // The jobs point into this vector, so it must neither grow nor go away before the workers are
  // done.
  const std::vector<CutCase> cases = Cases();
  const Volume volumes[] = {{false, "FAT16"}, {true, "NTFS"}};
  std::vector<std::pair<Volume, const CutCase*>> jobs;
  for (const Volume& volume : volumes)
    for (const CutCase& c : cases) jobs.emplace_back(volume, &c);
  // The edits run side by side, a few at a time, each on images of its own.
  std::atomic<size_t> next{0};
  // Sized beforehand: each worker writes only the elements whose index it drew, so no lock is
  // needed.
  std::vector<std::vector<std::string>> problems(jobs.size());
  auto worker = [&] {
    // Each index is handed out once. Seven edits on two volumes make 14 jobs, and the counter ends
    // at 18 because each of the four workers draws one index past the end.
    for (size_t i = next++; i < jobs.size(); i = next++) problems[i] = CutOne(jobs[i].first, *jobs[i].second);
  };
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 4; ++w) workers.push_back(std::async(std::launch::async, worker));
  // Waits for the worker and rethrows what it threw. The clock, the cases and the results are
  // locals that the threads may use until then.
  for (auto& w : workers) w.get();
  // Reported from the test's own thread and in job order, whichever worker finished first.
  for (const auto& found : problems)
    for (const std::string& problem : found) ADD_FAILURE() << problem;
}

}  // namespace BootIniCutTest
