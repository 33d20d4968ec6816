/*
 * Lets a test script what an operation or an observer callback does and then check what was called
 * and which error came out. The operation and the observer note each scripted call before they run
 * its script, so the record stands even when the script throws. The error helpers turn a thrown
 * Common::Error into plain codes that a test can compare.
 */
#pragma once
// Shared pieces of the command-execution tests: handles, a mapping, a
// scripted engine operation and an observer that records what it heard.
#include <boost/make_shared.hpp>
#include <functional>
#include <string>
#include <vector>

#include "api/commandbase/command_base.h"
#include "api/commands/symbol.h"
#include "api/model/interaction_hooks.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/id_object.h"
#include "engine/operations/operation.h"

namespace ExecutionTests {

// The ID is made for this call alone, and no object is handed to the registry with it.
inline Fdisk::ObjectHandle NewHandle() { return Fdisk::Registry::Instance()->GetHandle(Fdisk::NewInternalID()); }

inline Zoapi::SymbolMapping NewMapping() {
  return Zoapi::SymbolMapping(boost::make_shared<Zoapi::RandomSymbolGenerator>());
}

// Only a thrown Common::Error counts: one that `f` returns is dropped and gives 0, and other
// exceptions pass through.
template <class F>
uint32_t CodeOf(F f) {
  try {
    f();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// Outermost code first, then each reason down to the first empty error; an empty `error` gives an
// empty list.
inline std::vector<uint32_t> ChainCodes(const Common::Error& error) {
  std::vector<uint32_t> codes;
  for (Common::Error at = error; !at.Empty(); at = at.Reason()) codes.push_back(at.Code());
  return codes;
}

template <class F>
std::vector<uint32_t> ChainOf(F f) {
  try {
    f();
  } catch (const Common::Error& error) {
    return ChainCodes(error);
  }
  return {};
}

// Execute and Probe do what the test scripts.
class ScriptedOperation : public virtual Fdisk::Operations::Operation {
 public:
  std::function<Common::Error()> execute = [] { return Common::Error(); };
  std::function<Common::Error(Fdisk::NamedVars::VarContainer&)> probe = [](Fdisk::NamedVars::VarContainer&) {
    return Common::Error();
  };
  // Raised before the script runs, so a script reads 1 during the first call and can answer by
  // attempt.
  int executes = 0;
  int probes = 0;

  Common::Error Execute() override {
    ++executes;
    return execute();
  }
  Common::Error Probe(Fdisk::NamedVars::VarContainer& parameters) override {
    ++probes;
    return probe(parameters);
  }
  uint64_t GetEstimate() override { return 0; }
  void Cancel() override {}
  void SaveState(Fdisk::Operations::StateText&) override {}
  void LoadState(Fdisk::Operations::StateText&) override {}
};

class RecordingObserver : public Zoapi::CommandObserver {
 public:
  std::vector<std::string> heard;
  std::vector<uint32_t> percents;
  // The default leaves the request's answer as the caller set it.
  std::function<void(uint32_t*)> deviceLock = [](uint32_t*) {};
  std::function<void(uint32_t*)> volumeLock = [](uint32_t*) {};
  std::function<void(const Zoapi::IOErrorRequest&)> deviceIO = [](const Zoapi::IOErrorRequest&) {};
  // Filled by started and progress only, so indexes differ from `heard`: started, device-lock,
  // progress gives three entries there, two here and one in `percents`. The shared pointers keep
  // the commands alive.
  std::vector<boost::shared_ptr<Zoapi::CommandBase>> reporters;

  void OnCommandProgress(const boost::shared_ptr<Zoapi::CommandBase>& reporter, uint32_t percent) override {
    heard.push_back("progress");
    percents.push_back(percent);
    reporters.push_back(reporter);
  }
  void OnCommandStarted(const boost::shared_ptr<Zoapi::CommandBase>& reporter) override {
    heard.push_back("started");
    reporters.push_back(reporter);
  }
  void OnDeviceLockError(const Zoapi::DeviceLockErrorRequest& request) override {
    heard.push_back("device-lock");
    deviceLock(request.answer);
  }
  void OnVolumeLockError(const Zoapi::VolumeLockErrorRequest& request) override {
    heard.push_back("volume-lock");
    volumeLock(request.answer);
  }
  void OnDeviceIOError(const Zoapi::IOErrorRequest& request) override {
    heard.push_back("device-io");
    deviceIO(request);
  }
};

}  // namespace ExecutionTests
