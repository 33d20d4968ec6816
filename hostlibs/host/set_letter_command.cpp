/*
 * Resolves a disk, a partition, a letter and a Windows system from the command line, then turns
 * them into one queued operation on the view. ChooseDisk supplies the view that the system list
 * and ApplyContext both work on, so the partition and the system come from the same picture.
 * Letter 0 stands for "no letter" from the parsing through the comparison to the operation
 * context. The operation is queued in both modes, and PerformQueued runs only with --commit.
 */
#include "hostlibs/host/set_letter_command.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "hostlibs/host/command_line.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/operation_commands.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/view_records.h"
#include "hostlibs/host/view_systems.h"

namespace Host {
namespace {

// Passed to both ApplyContext and PerformQueued, so that the context is queued and performed under
// one version.
constexpr uint64_t kContextVersion = kOperationContextVersion;

const CommandSyntax kSetLetterSyntax{
    "set-letter",
    "--disk N --partition P (--letter L | --no-letter) --os ID [--commit]",
    "Give a partition a drive letter in a Windows system of the view, or take its letter away. An offline "
    "installation keeps the change in its registry for its next start.",
    {{"--disk", "N", "the disk, as view numbers it"},
     {"--partition", "P", "the partition, as view numbers it"},
     {"--letter", "L", "the drive letter, C to Z (a letter the system gives no other volume)"},
     {"--no-letter", nullptr, "take the partition's letter away"},
     {"--os", "ID", "the operating system: its id in the view, or its number there (system N); ids are new in "
                    "every run"},
     {"--commit", nullptr, "write the change; without it nothing is written"}},
    0,
    0};

// The letter of the system the partition holds now; 0 for none.
char LetterNow(const SystemListing& system, uint64_t disk, uint64_t partition) {
  // Disk and partition must both match, by the view's numbers; the first match decides.
  for (const SystemListing::Letter& held : system.letters)
    if (held.disk == static_cast<int>(disk) && held.partition == static_cast<int>(partition)) return held.letter;
  return 0;
}

}  // namespace

// Bad flags give kBadUsage, while a value that reads but fits nothing in the view, or a letter
// outside C to Z, gives kFailed after an error line.
int SetLetter(Session& session, int argc, char** argv) {
  const CommandSyntax& syntax = kSetLetterSyntax;
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  if (!RequireFlags(syntax, flags, {"--disk", "--partition", "--os"}, session.err)) return kBadUsage;
  const bool take = flags.Has("--no-letter");
  // The two flags are equal when both or neither are given, so one comparison refuses both cases.
  if (take == flags.Has("--letter")) return BadUsage(syntax, session.err, "give one of --letter and --no-letter");
  uint64_t diskIndex = 0, number = 0;
  if (!NumberFlag(syntax, flags, "--disk", diskIndex, session.err) ||
      !NumberFlag(syntax, flags, "--partition", number, session.err))
    return kBadUsage;
  const bool commit = flags.Has("--commit");
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, diskIndex, chosen);
  if (!disk) return kFailed;
  // Error lines name the disk's own image when it has one, else the session's subject.
  const std::string where = disk->image.empty() ? session.subject : disk->image;

  char letter = 0;
  if (!take) {
    const std::string asked = flags.Value("--letter");
    // Text that is empty or longer than one character becomes 0, which falls below 'C' and is
    // refused by the range check. "e" becomes 'E'; "E:" has two characters and is refused.
    const char upper = asked.size() == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(asked[0]))) : 0;
    if (upper < 'C' || upper > 'Z') {
      ReportError(session, where, "--letter " + asked + ": a drive letter is one letter from C to Z");
      return kFailed;
    }
    letter = upper;
  }
  const std::map<uint32_t, const Extent*> partitions = NumberPartitions(*disk);
  const auto found = partitions.find(static_cast<uint32_t>(number));
  if (found == partitions.end()) {
    ReportError(session, where, "disk " + std::to_string(diskIndex) + " has no partition " + std::to_string(number));
    return kFailed;
  }
  const std::string system = flags.Value("--os");
  const std::vector<SystemListing> systems = ListSystems(chosen.view, ListDisks(chosen.view));
  // An exact id is tried first, so a number is read as a list position only when no id equals it.
  auto listed = std::find_if(systems.begin(), systems.end(), [&](const SystemListing& s) { return s.id == system; });
  // At most three digits are accepted, which keeps std::stoul from throwing; the size comparison
  // then keeps the iterator inside the list. With two systems, "1" picks the second and "2" is
  // refused.
  if (listed == systems.end() && !system.empty() && system.size() < 4 &&
      std::all_of(system.begin(), system.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      std::stoul(system) < systems.size())
    listed = systems.begin() + static_cast<std::ptrdiff_t>(std::stoul(system));
  if (listed == systems.end()) {
    ReportError(session, where, "the view lists no operating system " + system);
    return kFailed;
  }
  if (listed->type != "windows") {
    ReportError(session, where, "operating system " + system + " is no Windows system; only Windows keeps letters");
    return kFailed;
  }
  const char now = LetterNow(*listed, diskIndex, number);
  const std::string partition = "partition " + std::to_string(number) + " of disk " + std::to_string(diskIndex);
  // Covers both directions: a letter the partition already holds, and --no-letter where none is
  // held (0 equals 0). Past this point the request is a real change, so when `letter` is 0, `now`
  // is a letter that can be printed.
  if (now == letter) {
    ReportError(session, where,
                partition + (letter == 0 ? " has no letter" : std::string(" has the letter ") + letter + ": already") +
                    " in system " + system);
    return kFailed;
  }
  // Worded to follow both "will" and "done:", so the preview and the final line share it.
  const std::string what = letter == 0 ? "take the letter " + std::string(1, now) + ": of " + partition + " away"
                                       : "give " + partition + " the letter " + std::string(1, letter) + ":" +
                                             (now != 0 ? std::string(" (it has ") + now + ":)" : std::string());
  // For --no-letter the context carries 0 as its letter. The system goes in by its listed id, even
  // when the user gave its number.
  const std::string context = LetterContext(found->second->id, static_cast<unsigned char>(letter), listed->id);
  Packet applyReply;
  // Queuing happens without --commit too, so a request that cannot be queued fails in a preview as
  // well, with the status ApplyContext set.
  const Element queued = ApplyContext(session, components, chosen.view, context, kContextVersion, applyReply, status);
  if (!queued) return status;
  if (!commit) {
    std::fprintf(session.out, "set-letter: will %s in system %s\n", what.c_str(), system.c_str());
    // The notice goes to the error stream, so the output stream holds just the line that says what
    // would be done.
    std::fprintf(session.err, "set-letter: queued only; nothing was written (--commit writes it)\n");
    return 0;
  }
  const int performed = PerformQueued(session, components, queued, kContextVersion);
  if (performed != 0) return performed;
  std::fprintf(session.out, "set-letter: done: %s in system %s\n", what.c_str(), system.c_str());
  return 0;
}

}  // namespace Host
