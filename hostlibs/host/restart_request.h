#pragma once
// The engine's request to restart the machine or switch it off, as the host
// answers it: said on standard error, and carried out only when the user
// allowed it and the run reaches disks that are not image files. The
// plug-in never does either itself.
#include <cstdint>
#include <cstdio>
#include <string>

#include "hostlibs/host/request_context.h"

namespace Host {

// The mode asks for the machine switched off, not restarted.
bool AsksToPowerOff(uint32_t mode);
// The mode asks for a restart before the work could run: nothing was written.
bool AsksToRestartFirst(uint32_t mode);

struct RestartDecision {
  bool run = false;
  std::string whyNot;  // when not run
};
// `allowed`: the user gave --allow-restart; `imagesOnly`: every disk the
// device table serves is an image file, which no restart or power-off of
// the machine concerns.
RestartDecision DecideRestart(bool allowed, bool imagesOnly);

// The run's exit status after a request: `restartNeeded` for finished
// work, and for a commit that needs the restart first; a failure after a
// finished commit keeps its own status.
int StatusAfterRestartRequest(int status, uint32_t mode, int restartNeeded);

// Says on `err` what was asked ("corvane_host: COMMAND: the engine asks to
// restart the machine: REASON", or "... to power off the machine: ...") and
// what the host does about it, and runs the machine's program when the
// decision says so. Answers whether that program ran and reported success.
bool AnswerRestartRequest(FILE* err, const std::string& command, uint32_t mode, const std::string& reason,
                          const RestartDecision& decision);

}  // namespace Host
