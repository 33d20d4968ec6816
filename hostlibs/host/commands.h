#pragma once
// The host's commands: each a name and a handler that works on the loaded
// plug-in and answers the program's exit status.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "hostlibs/host/plugin_library.h"
#include "hostlibs/host/restart_request.h"

namespace Host {

// What a failed engine call names in its error line instead of the
// session's subject (empty: the subject), and what it says after the
// engine's text (empty: nothing).
struct FailureNote {
  std::string subject;
  std::string hint;
};

// How the commits of a run ended: each Perform, or a replay of a record.
struct CommitTally {
  uint32_t started = 0;
  uint32_t finished = 0;
  uint32_t cancelled = 0;  // the engine answered that it stopped before the change took effect
};

struct Session {
  PluginLibrary& plugin;
  FILE* out;
  FILE* err;
  // When set, every request and reply packet is kept there as a file of its
  // own (NN-request.xml, NN-reply.xml; a binary request as NN-request.bxml).
  std::string packetFolder;
  uint32_t packetsKept = 0;
  // The command's name, for its error lines.
  const char* command = "";
  // -v: the engine's trace and whole error chains.
  bool verbose = false;
  // The images served, in the order of the command line.
  std::vector<std::string> images;
  // What the command works on, named in its error lines: the image of the
  // disk it addresses.
  std::string subject;
  // --allow-restart: the host may restart the machine or switch it off when
  // the engine asks for it.
  bool allowRestart = false;
  // What the engine asked during the run, answered when the command is done.
  RestartRequest restart;
  // Set by a command that reads one image and writes another: the engine's
  // chain seldom names the device that failed, the command knows which of
  // its images each kind of failure lies on.
  std::function<FailureNote(const Common::Error&)> noteFailure;
  // --state-dir: where the records of interrupted data moves are kept.
  std::string stateFolder;
  // The command changes disks (it takes --commit): refused, dry run or not,
  // on a disk with an interrupted change. The disks its flags name; none
  // named stands for every disk.
  bool changing = false;
  std::vector<uint64_t> addressedDisks;
  // Set once the disks were checked for interrupted changes.
  bool interruptsChecked = false;
  // Given --commit: an interrupt is answered with what the commit left.
  bool commitRun = false;
  // The commits of the run and how they ended.
  CommitTally commits;
  // The bytes the command's commit carries, when it knows them: the
  // progress line on a terminal counts them. 0: not known.
  uint64_t workBytes = 0;
};

// The image of this run a disk of that model is; empty for a disk that is
// none of them.
std::string ImageOfModel(const Session& session, const std::string& model);

// One error line: "corvane_host: COMMAND: SUBJECT: reason" (no subject
// when `subject` is empty).
void ReportError(Session& session, const std::string& subject, const std::string& reason);

using CommandHandler = int (*)(Session& session, int argc, char** argv);

struct Command {
  const char* name;
  const char* summary;
  CommandHandler handler;
};

// Null-terminated table; the first entry is the default command.
extern const Command kCommands[];

const Command* FindCommand(const char* name);

// The command changes disks: every command that takes --commit, dry run or
// not, and call with --commit. resume is the one way on from a data move a
// cut interrupted, so it is none of them.
bool ChangesDisks(const Command& command, int argc, char** argv);

// A command's arguments hold --commit: the only runs whose images are
// served writable.
bool AsksToCommit(int argc, char** argv);

// Looks up an export and says so when it is missing.
void* RequireExport(Session& session, const char* name);

// Exit statuses: a failure of the plug-in or the engine, a bad command
// line, and work that is finished only once the machine restarts or is
// switched off, as the engine asked.
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;
constexpr int kRestartNeeded = 3;

}  // namespace Host
