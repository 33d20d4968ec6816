#pragma once
// What the power-cut tests of data moves over volumes holding files share:
// the files (tests/support/file_tree.h), each entry sfdisk lists with what lies in it, and a bounded
// choice of cuts for edits of many writes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/file_tree.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/sfdisk_entries.h"

namespace DataMovingCuts {

using TestSupport::WriteTree;

// Each entry sfdisk lists; for every one but the one at `other`, what
// `volume` says lies in it (image, start, sectors).
inline TestSupport::PowerCutReader EntriesAndFiles(
    uint64_t other, std::function<std::string(const std::string&, uint64_t, uint64_t)> volume) {
  return {"sfdisk, the checker and the files", [other, volume](const std::string& image) {
            TestSupport::PartitionSet seen;
            for (const TestSupport::SfdiskDumpEntry& e : TestSupport::SfdiskDumpEntries(image)) {
              std::string text = "start=" + std::to_string(e.start) + " size=" + std::to_string(e.size) + " type=" + e.type;
              if (e.start != other) text += " " + volume(image, e.start, e.size);
              seen.insert(text);
            }
            return seen;
          }};
}

// Bounded cuts: every segment's first and last cut and a few between, its
// subsets when it is short. Once the record is complete every cut reads
// alike (the replay gives every held-back sector), so a few of them say
// as much as all.
inline std::function<std::vector<TestSupport::CutPick>(const std::vector<TestSupport::PowerCutDisk::Write>&,
                                                       const std::vector<size_t>&)>
BoundedPick() {
  return [](const std::vector<TestSupport::PowerCutDisk::Write>& writes, const std::vector<size_t>& barriers) {
    std::vector<TestSupport::CutPick> picks(writes.size(), TestSupport::CutPick::kSkip);
    std::vector<size_t> bounds{0};
    for (size_t b : barriers)
      if (b > bounds.back() && b <= writes.size()) bounds.push_back(b);
    if (bounds.back() != writes.size()) bounds.push_back(writes.size());
    for (size_t s = 0; s + 1 < bounds.size(); ++s) {
      const size_t begin = bounds[s], end = bounds[s + 1], n = end - begin;
      const size_t step = std::max<size_t>(1, n / 4);
      for (size_t k = begin; k < end; k += step) picks[k] = TestSupport::CutPick::kCut;
      picks[end - 1] = TestSupport::CutPick::kCut;
      if (n <= 6) picks[begin] = TestSupport::CutPick::kCutAndSubsets;
    }
    return picks;
  };
}

}  // namespace DataMovingCuts
