#pragma once
// What the mock computer tests share: list files beside a module path in a
// scratch folder, and the debug lines the engine writes while a tap lives.
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/trace.h"
#include "tests/support/process.h"

namespace MockTest {

// A module path in its own scratch folder: "<folder>/libmodule.so".
class ModuleFolder {
 public:
  std::string Module() const { return dir_ / "libmodule.so"; }
  std::string VolatileList() const { return Module() + ".mock.txt"; }
  std::string PersistentList() const { return Module() + ".mock.persistent.txt"; }
  const std::string& Path() const { return dir_.Path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TestSupport::TempDir dir_{"corvane-mock"};
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives the file a modification time of its own, so no clock granularity can
// hide a change.
inline void SetTime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The level-1 lines of the engine (component 16) while it lives.
class DebugLines {
 public:
  DebugLines() {
    Lines().clear();
    Common::SetBelowThresholdTap(&Tap);
  }
  ~DebugLines() { Common::SetBelowThresholdTap(nullptr); }
  const std::vector<std::string>& Get() const { return Lines(); }
  // The lines that begin with `prefix`.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines())
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
  }

 private:
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Tap(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
    if (level == 1 && component == 16) Lines().push_back(Common::ToUtf8(text));
  }
};

}  // namespace MockTest
