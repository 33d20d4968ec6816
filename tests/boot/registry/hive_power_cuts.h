#pragma once
// Power cuts over one edit of a hive file that fills an image from byte 0,
// on a device that caches writes until a flush: at every cut, and for every
// subset of the writes between two flushes, hivexml and our handles read
// each key and value as it was or as the edit left it; after the uncut run
// hivexsh takes the hive with the given script.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/boot/registry/hive_test_support.h"
#include "tests/support/power_cut_harness.h"

namespace HiveTest {

// `edit` runs over a directory holding the hive as `name`; "" or what went
// wrong.
// The values of `key` as hivexget prints them, one text per value (a value
// its printer wraps over several lines is one text).
inline View HivexgetValues(const std::string& image, const std::string& name, const std::string& key) {
  TestSupport::TempDir dir("corvane-hive-cut");
  const TestSupport::RunResult run = TestSupport::RunProgram({"hivexget", CutHiveCopy(image, dir.Path(), name), key});
  if (run.status != 0) return {"hivexget refused the hive: " + run.err};
  View values;
  std::istringstream lines(run.out);
  std::string value;
  for (std::string line; std::getline(lines, line);) {
    value += line;
    if (!value.empty() && value.back() == '\\') {
      value.pop_back();
      continue;
    }
    if (!value.empty()) values.insert(key + " " + value);
    value.clear();
  }
  return values;
}

inline void ExpectCutsReadOldOrNew(const std::string& label, const Bytes& hive, const std::string& name,
                                   const std::string& folder, const std::string& shellScript,
                                   const std::function<std::string(rio_dir& directory)>& edit,
                                   const std::vector<std::string>& hivexgetKeys = {},
                                   uint64_t kImageSize = 256 * 1024) {
  const std::string image = folder + "/image";
  Bytes bytes = hive;
  bytes.resize(kImageSize, 0);
  WriteFile(image, bytes);
  TestSupport::PowerCutEdit cut;
  cut.name = label;
  cut.image = image;
  cut.writeCache = true;
  cut.run = [&](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    DeviceDirectory directory(device, std::make_shared<uint64_t>(hive.size()));
    return edit(directory);
  };
  cut.verify = [&](const std::string& written) {
    TestSupport::TempDir check("corvane-hive-cut");
    const TestSupport::RunResult run =
        TestSupport::RunProgram({"hivexsh", CutHiveCopy(written, check.Path(), name)}, shellScript);
    if (run.status != 0) return "hivexsh refused the new hive: " + run.err;
    for (const std::string& key : hivexgetKeys) {
      const View values = HivexgetValues(written, name, key);
      if (values.empty() || values.begin()->rfind("hivexget", 0) == 0)
        return "hivexget read no values of " + key + " in the new hive: " + Join(values);
    }
    return std::string();
  };
  const auto tools = [&](const std::string& at) { return CutToolView(at, name); };
  const auto ours = [&](const std::string& at) { return CutOurView(at, name); };
  std::vector<TestSupport::PowerCutReader> readers = {{"hivexml", tools}, {"our handles", ours}};
  for (const std::string& key : hivexgetKeys)
    readers.push_back({"hivexget " + key, [&name, key](const std::string& at) { return HivexgetValues(at, name, key); }});
  const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(cut, readers, true);
  for (const std::string& p : report.problems) ADD_FAILURE() << p;
  EXPECT_GT(report.writes, 0u);
  EXPECT_EQ(report.Windows(), "none") << report.Writes();
}

}  // namespace HiveTest
