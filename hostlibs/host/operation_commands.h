#pragma once
// The commands that change one existing partition: delete-volume, set-type,
// set-active, hide, show, set-label, format-volume, change-volume and
// resize-volume. Each names the partition by --disk N and
// --partition P (the number view shows), has the engine queue the change
// (Apply) and prints it; only --commit has it written (Perform).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "hostlibs/host/command_line.h"
#include "hostlibs/host/commands.h"
#include "hostlibs/host/file_system_names.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/view_records.h"

namespace Host {

int DeleteVolume(Session& session, int argc, char** argv);
// Empties a disk through the Clear command.
int ClearDisk(Session& session, int argc, char** argv);
// Sets or clears an operating system's primary dynamic group.
int ConfigureOperatingSystem(Session& session, int argc, char** argv);
int SetType(Session& session, int argc, char** argv);
int SetActive(Session& session, int argc, char** argv);
int Hide(Session& session, int argc, char** argv);
int Show(Session& session, int argc, char** argv);
int SetLabel(Session& session, int argc, char** argv);
// Puts a new file system on a partition (--fs, --label, --cluster).
int FormatVolume(Session& session, int argc, char** argv);
// Turns a dos partition primary or logical.
int ChangeVolume(Session& session, int argc, char** argv);
// Resizes or moves a partition (--start, --size); change-volume's --size and
// --offset do the same.
int ResizeVolume(Session& session, int argc, char** argv);

// Before a commit writes to `disk`: false, after one line naming what was
// found, when the disk's image holds a file-system or RAID signature outside
// every partition the view shows, or the range [start, start + size) (in
// sectors; size 0 for none) holds one. `force` writes over them.
bool SignaturesAllowWrite(Session& session, const DiskListing& disk, uint64_t start, uint64_t size, bool force);

// The kind --fs names, when given; false after the usage line for a name
// no kind has, a kind the engine has no word for, or, with `madeOnly`, a
// kind it does not make.
bool FileSystemFlag(const CommandSyntax& syntax, const ParsedFlags& flags, const FileSystemName*& kind, FILE* err,
                    bool madeOnly = false);

// The command's arguments hold --force.
bool AsksToForce(int argc, char** argv);

// Apply of `context` over `view` at interface `version`: the view the engine
// would leave (kept by `reply`), or none after the error line, with the
// exit status in `status`.
Element ApplyContext(Session& session, PluginComponents& components, Element view, const std::string& context,
                     uint64_t version, Packet& reply, int& status);

// Perform of the changes `queued` holds (the view ApplyContext gave): 0,
// or the exit status after the error line.
int PerformQueued(Session& session, PluginComponents& components, Element queued, uint64_t version);

// A context field: `<name><optional>...</optional></name>`, set or not.
std::string OptionalField(const char* name, const std::string& value, bool set);
// The operation context of `opcode` whose fields `impl` holds in order.
std::string ContextElement(const char* opcode, const std::string& impl);

// The interface version the operation contexts travel with.
constexpr uint64_t kOperationContextVersion = 5;
// The context that moves the disks of the group of view id `source` into
// the group of view id `target`.
std::string MigrateDisksContext(const std::string& source, const std::string& target);
// The change-volume context that gives the space of view id `spaceId` the
// drive letter of code `letter` (0 takes it away) in the system of view id
// `system`.
std::string LetterContext(const std::string& spaceId, unsigned letter, const std::string& system);

}  // namespace Host
