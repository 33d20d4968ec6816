#pragma once
// Shared pieces of the operation framework's tests: an observer that
// records what reaches it, and a local computer over one MBR image.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/operations/observer.h"
#include "engine/operations/operation.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/support/process.h"

namespace OperationsTesting {

// The codes of an error and of its reasons, outermost first.
inline std::vector<uint32_t> Chain(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (Common::Error at = error; !at.Empty(); at = at.Reason()) codes.push_back(at.Code());
  return codes;
}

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

// An open operation that runs nothing: its record is the test's to fill.
class StubOpen : public Fdisk::Operations::OpenOperationImpl {
 public:
  explicit StubOpen(const Fdisk::WiseObject<Fdisk::StageImpl>& stage)
      : OpenOperationImpl(stage, Fdisk::NamedVars::VarContainer(), Fdisk::Operations::kRealStageKind, nullptr) {}
  Common::Error Run() override { return Common::Error(); }
  std::u16string GetStartedText() override { return u""; }
  std::u16string GetCompletedText() override { return u""; }
};

// A device's "DeviceOrderNumber" as it stands, with its identifier text.
struct DeviceNumber {
  Fdisk::ObjectHandle handle;
  std::string id;
  bool numbered = false;
  int32_t number = -1;
};

// Every live device of the computer, in the order of its table.
inline std::vector<DeviceNumber> DeviceNumbers(const Fdisk::ComputerImpl& computer) {
  std::vector<DeviceNumber> numbers;
  for (const auto& entry : computer.GetDevices()) {
    const Fdisk::WiseObject<Fdisk::DeviceImpl> device = entry.second.Lock();
    if (!device) continue;
    DeviceNumber number;
    number.handle = device->GetHandle();
    number.id = device->GetPersistentID();
    const Fdisk::NamedVars::VarContainer& properties = device->GetProperties();
    number.numbered = properties.Has(Fdisk::ComputerOpenKeys::kDeviceOrderNumber);
    if (number.numbered) number.number = properties.Get(Fdisk::ComputerOpenKeys::kDeviceOrderNumber);
    numbers.push_back(number);
  }
  return numbers;
}

inline std::string Sha256(const std::string& path) {
  return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
}

// The master's local computer over MBR images that sfdisk lays out, one
// image per script.
class ImageComputerTest : public PlatformTest::LocalComputerTest<> {
 protected:
  // The allocated portion with a scheme location whose one extent starts
  // at `start`; empty when there is none.
  static Fdisk::WiseObject<Fdisk::PortionImpl> PortionAt(const Fdisk::ComputerImpl& on, uint64_t start) {
    for (const auto& entry : on.GetPortions()) {
      const Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == start) return portion;
    }
    return Fdisk::WiseObject<Fdisk::PortionImpl>();
  }
  void OpenOver(const std::vector<std::string>& scripts) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < scripts.size(); ++i) {
      const std::string image = dir_ / ("disk" + std::to_string(i) + ".img");
      PlatformTest::MakeSparse(image, 32u << 20);
      const TestSupport::RunResult made = TestSupport::RunProgram(
          {PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image}, "label: dos\n" + scripts[i]);
      ASSERT_EQ(made.status, 0) << made.err;
      lines.push_back(image + " 512");
    }
    SetManifest(lines);
    OpenLocalComputer();
  }
};

}  // namespace OperationsTesting
