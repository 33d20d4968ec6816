#pragma once
// What every command that works on the disks does with the plug-in: load
// its components, send one routine request with the errors reported the
// host's way, read the view, and list its disks with what the view leaves
// out.
#include <memory>
#include <string>
#include <vector>

#include "hostlibs/host/commands.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/routine_call.h"
#include "hostlibs/host/view_records.h"

namespace Host {

// Registers the plug-in's components; false after the error line.
bool LoadComponents(Session& session, PluginComponents& components);

// One request and what came back: status 0, or kFailed after one error line
// (the routine's reply packet is kept either way).
struct CallResult {
  int status;
  RoutineOutcome outcome;
};
CallResult Call(Session& session, PluginComponents& components, const RoutineName& routine, const Bytes& request,
                uint64_t version);

// When the engine asked to restart the machine or switch it off during the
// run, says so, and does it when the user allowed it and not every disk is
// an image file; the run's exit status is then kRestartNeeded (a failure
// after a finished commit keeps its own). Otherwise `status`.
int AnswerRestart(Session& session, int status, bool imagesOnly);

// The engine's error as the user reads it: its most precise text and that
// code; with -v the whole chain.
std::string ErrorLine(const Session& session, const Common::Error& error);

// Runs GetView and hands out the view record of its reply, which `reply`
// keeps; none after an error, which is printed.
Element GetView(Session& session, PluginComponents& components, Packet& reply);

// The view's disks with what the view leaves out read from the images
// themselves: each disk's image, a dos table's extended container, a GPT's
// disk GUID and entry numbers. A disk whose image cannot be read keeps what
// the view said.
std::vector<DiskListing> DescribeDisks(Session& session, Element view);

// What a command that edits one disk starts from: the view (kept by `reply`)
// and its disks described, the one asked for made the session's subject.
// Null after an error, which is printed.
struct ChosenDisk {
  Packet reply;
  Element view;
  std::vector<DiskListing> disks;
};
const DiskListing* ChooseDisk(Session& session, PluginComponents& components, uint64_t index, ChosenDisk& chosen);

}  // namespace Host
