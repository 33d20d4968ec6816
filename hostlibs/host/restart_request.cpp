/*
 * Turns the restart mode a request left behind into an exit status, a decision and messages.
 * DecideRestart settles whether the host may act, and AnswerRestartRequest reports that decision
 * and carries it out. The functions keep no state, so the caller passes mode and decision along.
 */
#include "hostlibs/host/restart_request.h"

#include "common/probes.h"

namespace Host {

namespace {

constexpr uint32_t kRestartFirst = 1;
constexpr uint32_t kSwitchOff = 4;

}  // namespace

bool AsksToPowerOff(uint32_t mode) { return mode == kSwitchOff; }

bool AsksToRestartFirst(uint32_t mode) { return mode == kRestartFirst; }

RestartDecision DecideRestart(bool allowed, bool imagesOnly) {
  RestartDecision decision;
  // Permission is tested first, so a run without it gets that reason even when all its disks are
  // image files.
  if (!allowed) {
    decision.whyNot = "not asked to (--allow-restart lets the host do it)";
  } else if (imagesOnly) {
    decision.whyNot = "every disk of this run is an image file";
  } else {
    decision.run = true;
  }
  return decision;
}

int StatusAfterRestartRequest(int status, uint32_t mode, int restartNeeded) {
  if (mode == 0) return status;
  // The || binds tighter than ?:, so status 1 becomes restartNeeded under mode 1 but stays 1 under
  // mode 2.
  return status == 0 || AsksToRestartFirst(mode) ? restartNeeded : status;
}

bool AnswerRestartRequest(FILE* err, const std::string& command, uint32_t mode, const std::string& reason,
                          const RestartDecision& decision) {
  const bool powerOff = AsksToPowerOff(mode);
  const std::string what = powerOff ? "power off the machine" : "restart the machine";
  const std::string head = "corvane_host: " + command + ": ";
  std::fprintf(err, "%sthe engine asks to %s: %s\n", head.c_str(), what.c_str(), reason.c_str());
  if (AsksToRestartFirst(mode))
    std::fprintf(err, "%snothing was written; run the command again after the restart\n", head.c_str());
  if (!decision.run) {
    std::fprintf(err, "%sdid not %s: %s\n", head.c_str(), what.c_str(), decision.whyNot.c_str());
    return false;
  }
  std::fprintf(err, "%sgoing to %s\n", head.c_str(), what.c_str());
  // Flushed first, since buffered text could be lost once the machine goes down.
  std::fflush(err);
  const Common::Error failed = powerOff ? Common::PowerOff() : Common::TryReboot();
  if (!failed.Failed()) return true;
  std::fprintf(err, "%scannot %s: %s\n", head.c_str(), what.c_str(), DescribeError(failed).c_str());
  return false;
}

}  // namespace Host
