// Two corvane_host processes changing one volume at the same moment, as a
// user with two terminals would: put beside put on every kind, put beside
// resize-volume (ext3, FAT32, NTFS; the table and, on ext3, the file
// system then hold the size the resize left), rm beside put, mkdir beside
// mv. The disk's lock lets one
// writer in at a time, from its first read to its last flush: each run
// either made its change or was refused naming the disk, exit 1; the real
// checker finds nothing wrong; and every file the kind's own reader takes
// out is the old file or the new one, exactly, with nothing else beside
// them. Half the trials let the second writer wait for the first, half
// refuse it at once, so both answers come up; the trials of a row run side
// by side, each on an image of its own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostlibs/host/host_file_volumes.h"
#include "tests/hostlibs/host/host_put_support.h"
#include "tests/support/sanitizer.h"
#include "tests/support/sfdisk_entries.h"

namespace {

using FileVolumes::Kind;
using FileVolumes::Tree;
using TestSupport::RunProgram;
using TestSupport::RunResult;

constexpr int kTrials = 8;
constexpr uint64_t kSectors = 81920;  // 40 MiB: enough clusters for FAT32 at one sector each
constexpr uint64_t kGrown = kSectors + 40960;
constexpr uint64_t kImageSectors = FileVolumes::kStart + kGrown + 2048;

enum class Pair { kPutPut, kPutResize, kRmPut, kMkdirMv };

struct Row {
  const char* name;
  Kind kind;
  Pair pair;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// One writer of a pair: its command after the image, and what its change
// makes of the tree.
struct Writer {
  std::vector<std::string> args;
  std::function<void(Tree&)> apply;
};

struct Outcome {
  RunResult run;
  bool applied = false;
};

std::string Describe(const char* which, const Outcome& o) {
  return std::string(which) + ": status " + std::to_string(o.run.status) + "\n" + o.run.out + o.run.err;
}

class HostFileWriters : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    setenv("CORVANE_REBOOT_PROGRAM", "/bin/true", 1);
    setenv("CORVANE_POWEROFF_PROGRAM", "/bin/true", 1);
    // Old files of a few sizes, one in a folder of its own; the new ones
    // are large enough that the two writers overlap.
    for (int i = 0; i < 5; ++i)
      old_["old" + std::to_string(i) + ".bin"] = PutTest::Random(3000 + 20011 * i, 10 + i);
    old_["dir/"] = "";
    for (int i = 0; i < 3; ++i) old_["dir/in" + std::to_string(i) + ".bin"] = PutTest::Random(777 * (i + 1), 20 + i);
    first_ = PutTest::Random(1500000, 31);
    second_ = PutTest::Random(1000000, 32);
    PutTest::WriteLocal(dir_ / "first", first_);
    PutTest::WriteLocal(dir_ / "second", second_);
  }

  // The two writers of the row.
  std::pair<Writer, Writer> Writers(Pair pair) {
    const std::vector<std::string> at = {"--disk", "0", "--partition", "1"};
    const auto command = [&](std::vector<std::string> words) {
      words.insert(words.begin() + 1, at.begin(), at.end());
      words.push_back("--commit");
      return words;
    };
    const std::string first = first_, second = second_;
    const Writer putNew{command({"put", dir_ / "first", "/new.bin"}), [first](Tree& t) { t["new.bin"] = first; }};
    switch (pair) {
      case Pair::kPutPut:
        // A new file beside one written over an old one.
        return {putNew,
                {command({"put", dir_ / "second", "/old1.bin"}), [second](Tree& t) { t["old1.bin"] = second; }}};
      case Pair::kPutResize:
        return {putNew, {command({"resize-volume", "--size", std::to_string(kGrown)}), [](Tree&) {}}};
      case Pair::kRmPut:
        return {{command({"rm", "/dir"}),
                 [](Tree& t) {
                   for (auto it = t.begin(); it != t.end();) it = it->first.rfind("dir/", 0) == 0 ? t.erase(it) : ++it;
                 }},
                {command({"put", dir_ / "second", "/new2.bin"}), [second](Tree& t) { t["new2.bin"] = second; }}};
      case Pair::kMkdirMv:
        return {{command({"mkdir", "/made"}), [](Tree& t) { t["made/"] = ""; }},
                {command({"mv", "/old2.bin", "/dir/moved.bin"}), [](Tree& t) {
                   t["dir/moved.bin"] = t["old2.bin"];
                   t.erase("old2.bin");
                 }}};
    }
    return {};
  }

  TestSupport::TempDir dir_{"corvane-file-writers"};
  Tree old_;
  std::string first_, second_;
};

TEST_P(HostFileWriters, EachChangeIsMadeWholeOrRefusedNamingTheDisk) {
  const Row& row = GetParam();
  const std::string folder = dir_ / "tree";
  FileVolumes::WriteTree(folder, old_);
  if (HasFatalFailure()) return;
  const std::string base = dir_ / "base.img";
  FileVolumes::MakeImage(row.kind, base, kImageSectors, kSectors, folder, dir_.Path());
  if (HasFatalFailure()) return;
  {
    // The tools' own volume reads back as made, before any writer runs.
    const std::string scratch = dir_ / "base-check";
    std::filesystem::create_directories(scratch);
    const std::string volume = FileVolumes::Cut(base, kSectors, scratch + "/volume.img");
    ASSERT_EQ(FileVolumes::Complaints(row.kind, volume), "");
    ASSERT_TRUE(FileVolumes::ReadAll(row.kind, volume, scratch) == old_) << "the made volume reads back otherwise";
  }
  const auto [a, b] = Writers(row.pair);

  std::mutex mutex;
  std::vector<std::string> problems;
  int bothApplied = 0, oneRefused = 0;
  std::atomic<int> next{0};
  auto worker = [&, a = a, b = b](unsigned id) {
    const std::string scratch = dir_ / ("worker" + std::to_string(id));
    std::filesystem::create_directories(scratch);
    const std::string image = scratch + "/disk.img";
    for (int trial = next++; trial < kTrials; trial = next++) {
      std::string problem;
      if (RunProgram({"cp", "--sparse=always", base, image}).status != 0) problem = "cannot copy the image";
      const std::string busy =
          "The disk '" + std::filesystem::canonical(image).string() + "' is in use by another program.";
      // Odd trials wait for no other program's hold: the later writer is
      // refused; even ones wait, and both changes are made.
      std::vector<std::string> prefix = {"env"};
      if (trial % 2 == 1) prefix.push_back("CORVANE_DISK_LOCK_SECONDS=0");
      prefix.insert(prefix.end(), {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--image", image});
      const auto run = [&](const Writer& w, Outcome& o) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), w.args.begin(), w.args.end());
        o.run = RunProgram(argv);
      };
      Outcome first, second;
      if (problem.empty()) {
        std::thread other([&] { run(b, second); });
        run(a, first);
        other.join();
      }
      Tree expected = old_;
      for (const auto& [which, w, o] : {std::tuple<const char*, const Writer*, Outcome*>{"first", &a, &first},
                                        std::tuple<const char*, const Writer*, Outcome*>{"second", &b, &second}}) {
        if (!problem.empty()) break;
        o->applied = o->run.status == 0;
        if (o->applied) {
          w->apply(expected);
        } else if (o->run.status != 1 || o->run.err.find(busy) == std::string::npos) {
          problem = std::string(which) + " was neither made nor refused naming the disk";
        }
      }
      if (problem.empty() && !first.applied && !second.applied) problem = "both were refused";
      const uint64_t sectors = row.pair == Pair::kPutResize && second.applied ? kGrown : kSectors;
      if (problem.empty() && row.pair == Pair::kPutResize) {
        // The table and the file system both hold the size the resize left.
        const std::vector<TestSupport::SfdiskDumpEntry> entries = TestSupport::SfdiskDumpEntries(image);
        if (entries.size() != 1 || entries[0].start != FileVolumes::kStart || entries[0].size != sectors)
          problem = "partition 1 is not " + std::to_string(sectors) + " sectors from " +
                    std::to_string(FileVolumes::kStart);
      }
      const std::string volume = FileVolumes::Cut(image, sectors, scratch + "/volume.img");
      if (problem.empty()) {
        const std::string complaints = FileVolumes::Complaints(row.kind, volume);
        if (!complaints.empty()) problem = "the checker: " + complaints;
      }
      if (problem.empty() && row.pair == Pair::kPutResize &&
          (row.kind == Kind::kExt2 || row.kind == Kind::kExt3)) {
        std::map<std::string, std::string> f = HostTest::Dumpe2fs(volume);
        if (std::stoull("0" + f["Block count"]) * std::stoull("0" + f["Block size"]) != sectors * 512)
          problem = "the file system is " + f["Block count"] + " blocks of " + f["Block size"] + ", not the partition";
      }
      if (problem.empty()) {
        const Tree now = FileVolumes::ReadAll(row.kind, volume, scratch);
        for (const auto& [path, bytes] : expected) {
          const auto found = now.find(path);
          if (found == now.end())
            problem += path + " is missing; ";
          else if (found->second != bytes)
            problem += path + " reads " + std::to_string(found->second.size()) + " other bytes; ";
        }
        for (const auto& entry : now)
          if (expected.count(entry.first) == 0) problem += entry.first + " is there besides; ";
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (first.applied && second.applied)
        ++bothApplied;
      else if (first.applied || second.applied)
        ++oneRefused;
      if (!problem.empty())
        problems.push_back("trial " + std::to_string(trial) + ": " + problem + "\n" + Describe("first", first) +
                           Describe("second", second));
    }
  };
  const unsigned workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency() / 2));
  std::vector<std::thread> threads;
  for (unsigned id = 0; id < workers; ++id) threads.emplace_back(worker, id);
  for (std::thread& t : threads) t.join();
  std::cout << "[file writers] " << row.name << ": " << bothApplied << " trials both made, " << oneRefused
            << " one refused\n";
  for (const std::string& p : problems) ADD_FAILURE() << p;
  // Waiting, the later writer always gets its turn.
  EXPECT_GE(bothApplied, kTrials / 2);
}

const Row kRows[] = {
    {"put_put_ext2", Kind::kExt2, Pair::kPutPut},        {"put_put_ext3", Kind::kExt3, Pair::kPutPut},
    {"put_put_fat16", Kind::kFat16, Pair::kPutPut},      {"put_put_fat32", Kind::kFat32, Pair::kPutPut},
    {"put_put_ntfs", Kind::kNtfs, Pair::kPutPut},        {"put_put_hfsplus", Kind::kHfsPlus, Pair::kPutPut},
    {"put_resize_ext3", Kind::kExt3, Pair::kPutResize},  {"put_resize_fat32", Kind::kFat32, Pair::kPutResize},
    {"put_resize_ntfs", Kind::kNtfs, Pair::kPutResize},  {"rm_put_ext3", Kind::kExt3, Pair::kRmPut},
    {"rm_put_fat32", Kind::kFat32, Pair::kRmPut},        {"mkdir_mv_ntfs", Kind::kNtfs, Pair::kMkdirMv},
    {"mkdir_mv_hfsplus", Kind::kHfsPlus, Pair::kMkdirMv},
};
INSTANTIATE_TEST_SUITE_P(Pairs, HostFileWriters, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
