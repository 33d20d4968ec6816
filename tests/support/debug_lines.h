#pragma once
// The engine's debug lines, as the tap below the trace threshold sees them.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/trace.h"

namespace TestSupport {

// The engine's debug lines while a Lines lives.
class Lines {
 public:
  Lines() {
    Take();
    Common::SetBelowThresholdTap(&Tap);
  }
  ~Lines() { Common::SetBelowThresholdTap(nullptr); }
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(Mutex());
    std::vector<std::string> lines;
    lines.swap(All());
    return lines;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& All() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Tap(int32_t, uint32_t, uint32_t, const char16_t* text) {
    if (text == nullptr) return;
    const std::u16string line(text);
    std::lock_guard<std::mutex> guard(Mutex());
    All().emplace_back(line.begin(), line.end());
  }
};

inline bool Holds(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace TestSupport
