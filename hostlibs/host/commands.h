#pragma once
// The host's commands: each a name and a handler that works on the loaded
// plug-in and answers the program's exit status.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hostlibs/host/plugin_library.h"
#include "hostlibs/host/routine_call.h"
#include "hostlibs/host/view_records.h"

namespace Host {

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
  // The images served, in the order the view lists their disks.
  std::vector<std::string> images;
  // What the command works on, named in its error lines: the image of the
  // disk it addresses (with one image, that one).
  std::string subject;
};

// The image of the view's disk `index`; empty when the disks are not
// images of this run.
std::string ImageOfDisk(const Session& session, uint64_t index);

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

// A command's arguments hold --commit: the only runs whose images are
// served writable.
bool AsksToCommit(int argc, char** argv);

// Looks up an export and says so when it is missing.
void* RequireExport(Session& session, const char* name);

class PluginComponents;

// Registers the plug-in's components; false after printing why not.
bool LoadComponents(Session& session, PluginComponents& components);

// Sends one request and prints what came back; the reply packet on success.
struct CallResult {
  int status;
  RoutineOutcome outcome;
};
CallResult Call(Session& session, PluginComponents& components, const RoutineName& routine, const Bytes& request,
                uint64_t version);

// Runs GetView and hands out the view record of its reply, which `reply`
// keeps; null after an error, which is printed.
const xml_parser::tag* GetView(Session& session, PluginComponents& components,
                               std::unique_ptr<xml_parser::tag>& reply);

// The view's disks with what the view leaves out read from the images
// themselves: each disk's image, a dos table's extended container, a GPT's
// disk GUID. A disk whose image cannot be read keeps what the view said.
std::vector<DiskListing> DescribeDisks(Session& session, const xml_parser::tag& view);

// Exit statuses: a failure of the plug-in or the engine, and a bad command
// line.
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

}  // namespace Host
