#pragma once
// Shared pieces of the operation framework's tests: the engine's level-1
// lines while a tap lives, and an observer that records what reaches it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/trace.h"
#include "engine/core/base/named_vars.h"
#include "engine/model/device.h"
#include "engine/operations/observer.h"

namespace OperationsTesting {

// The level-1 lines of the engine (component 16) while it lives.
class DebugTap {
 public:
  DebugTap() {
    Lines().clear();
    Common::SetBelowThresholdTap(&Tap);
  }
  ~DebugTap() { Common::SetBelowThresholdTap(nullptr); }
  DebugTap(const DebugTap&) = delete;
  DebugTap& operator=(const DebugTap&) = delete;

  const std::vector<std::string>& Get() const { return Lines(); }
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
    if (level != 1 || component != 16 || text == nullptr) return;
    std::string line;
    for (const char16_t* c = text; *c != 0; ++c) line += *c < 0x80 ? static_cast<char>(*c) : '?';
    Lines().push_back(line);
  }
};

class RecordingObserver : public Fdisk::Operations::Observer {
 public:
  bool OnDeviceLockError(const Fdisk::Callback::DeviceLockErrorInfo& info) override {
    ++lockQuestions;
    if (lockAnswer < 0) return false;
    *info.answer = lockAnswer;
    return true;
  }
  bool OnVolumeLockError(const Fdisk::Callback::VolumeLockErrorInfo&) override { return ++volumeQuestions, true; }
  bool OnDeviceIOError(const Fdisk::Callback::DeviceIOErrorInfo&) override { return ++ioQuestions, true; }
  void OnProgress(uint64_t done, uint64_t total) override { progress.emplace_back(done, total); }
  uint32_t OnEvent(uint32_t event, const Fdisk::NamedVars::VarContainer& data,
                   Fdisk::NamedVars::VarContainer&) override {
    events.emplace_back(event, data);
    return eventAnswer;
  }

  int lockAnswer = -1;  // -1: leave the question unanswered
  uint32_t eventAnswer = 5;
  int lockQuestions = 0;
  int volumeQuestions = 0;
  int ioQuestions = 0;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::vector<std::pair<uint32_t, Fdisk::NamedVars::VarContainer>> events;
};

}  // namespace OperationsTesting
