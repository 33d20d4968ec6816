/*
 * Runs the host's commands: a table maps names to functions, and the functions kept here inspect
 * the plug-in, send raw requests, show the disks, create volumes and move dynamic disk groups.
 * Each parses its flags first, then loads the components. The two changing commands read a view,
 * send Apply with that view and a context, and hand the view from the reply to Perform when
 * --commit is given; without it they stop after Apply, with nothing written. Results go to the
 * session's output stream, errors and warnings to its error stream. Helpers at the end serve the
 * dispatcher and other commands.
 */
#include "hostlibs/host/commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "hostlibs/host/boot_commands.h"
#include "hostlibs/host/loader_commands.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/copy_commands.h"
#include "hostlibs/host/disk_headers.h"
#include "hostlibs/host/dynamic_commands.h"
#include "hostlibs/host/drive_commands.h"
#include "hostlibs/host/copy_files_commands.h"
#include "hostlibs/host/file_commands.h"
#include "hostlibs/host/file_move_commands.h"
#include "hostlibs/host/install_loader_command.h"
#include "hostlibs/host/loader_files_command.h"
#include "hostlibs/host/vfs_change_commands.h"
#include "hostlibs/host/vfs_commands.h"
#include "hostlibs/host/link_commands.h"
#include "hostlibs/host/net_commands.h"
#include "hostlibs/host/fat_label.h"
#include "hostlibs/host/file_system_names.h"
#include "hostlibs/host/gpt_copies.h"
#include "hostlibs/host/grub_config_command.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/image_manifest.h"
#include "hostlibs/host/operation_commands.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/partition_types.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/request_context.h"
#include "hostlibs/host/resume_records.h"
#include "hostlibs/host/routine_call.h"
#include "hostlibs/host/sector_commands.h"
#include "hostlibs/host/create_vmdk_command.h"
#include "hostlibs/host/set_letter_command.h"
#include "hostlibs/host/short_file_system.h"
#include "hostlibs/host/sizes.h"
#include "hostlibs/host/system_choice.h"
#include "hostlibs/host/view_records.h"
#include "hostlibs/host/view_systems.h"
#include "hostlibs/host/convert_commands.h"
#include "hostlibs/host/archive_commands.h"

namespace Host {

namespace {

using GetPluginVersionFunction = int32_t (*)();

const CommandSyntax kInfoSyntax{"info", "", "Load the plug-in and show its interface version.", {}};

int Info(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kInfoSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  // The export comes back as a plain address and is cast to the signature this host expects. A
  // null address has already been reported by RequireExport, so the caller just returns.
  auto getVersion = reinterpret_cast<GetPluginVersionFunction>(
      RequireExport(session, "ComponentGetPluginVersion"));
  if (!getVersion) return kFailed;
  RequestContext context("ComponentGetPluginVersion");
  int32_t version;
  {
    // The block bounds the life of the installed context: it covers the plug-in call and is gone
    // before the host prints.
    ScopedRequestContext installed(context);
    version = getVersion();
  }
  std::fprintf(session.out, "plugin version %d\n", static_cast<int>(version));
  // The number is printed before this check, so a user with an unsupported plug-in still sees its
  // version on standard output, and the exit status tells that the host cannot use it.
  if (version != kSupportedPluginVersion) {
    ReportError(session, "", "unsupported plugin version " + std::to_string(version) + " (this host speaks " +
                                 std::to_string(kSupportedPluginVersion) + ")");
    return kFailed;
  }
  return 0;
}

// The interfaces a host may ask a component for, by the names the interface
// maps are keyed with. The disk manager's routine interface is reached only
// through its stub, so its map must not answer for it.
const char* const kInterfaceNames[] = {
    "PN6Common13DynamicCasterE",
    "PN19ComponentManagement9ComponentE",
    "PN16DiskManagementEx18DiskManagerMounterE",
    "PN16DiskManagementEx15SectoriaManagerE",
    "PN16RebootManagement13RebootManagerE",
    "PN16DiskManagementEx13DiskManagerExE",
};

const CommandSyntax kComponentsSyntax{"components", "", "Register the plug-in's components and list them.", {}};

// Walks the registered list and asks each component for each interface name in turn. The first
// line of a component shows its id, description, version and whether the list pairs it with a
// stub; the second shows which names it answered.
int Components(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kComponentsSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  for (Core::ComponentList::Entry& entry : components.List()) {
    ComponentManagement::Component& c = *entry.first;
    std::fprintf(session.out, "%" PRIu32 " \"%s\" %" PRIu64 ".%" PRIu64 " %s\n", c.GetId(),
                 c.GetDescription().c_str(), c.GetMajorVersion(), c.GetMinorVersion(),
                 entry.second ? "stub" : "no stub");
    std::string answered;
    for (const char* name : kInterfaceNames) {
      // Cast is used purely as a yes-or-no question here; the pointer it gives is not kept. The
      // separator goes before each name but the first, so the line has no trailing space.
      if (c.Cast(name)) answered += std::string(answered.empty() ? "" : " ") + name;
    }
    std::fprintf(session.out, "  casts: %s\n", answered.c_str());
  }
  std::fprintf(session.out, "add-ons %zu\n", components.Addons().size());
  return 0;
}

// Reads in binary so that packet bytes arrive unchanged. On failure `why` names the path; `data`
// may hold a partial read after a read error, so callers must not use it then.
bool ReadWholeFile(const std::string& path, std::string& data, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    why = path + ": read error";
    return false;
  }
  return true;
}

// A reply may be binary and hold zero bytes, so it is written by length, not as a C string. A
// newline is added only when the last byte is not one already; an empty reply prints nothing.
void PrintReply(Session& session, const Bytes& reply) {
  std::fwrite(reply.data(), 1, reply.size(), session.out);
  if (!reply.empty() && reply.back() != '\n') std::fputc('\n', session.out);
}

// The two numbers at the end demand exactly two bare arguments, which is what lets CallCommand
// index the component and the routine without checking.
const CommandSyntax kCallSyntax{
    "call",
    "COMPONENT ROUTINE [--request FILE] [--bxml] [--version N] [--commit]",
    "Send one request to a routine (by name, or by number) and print the reply packet.",
    {{"--request", "FILE", "the request packet (default: the routine's arguments at their defaults)"},
     {"--bxml", nullptr, "send the request in the runtime's binary form"},
     {"--version", "N", "the interface version the request travels with (default 1)"},
     {"--commit", nullptr, "serve the images writable, for a routine that writes"}},
    2,
    2};

// Settles the routine, the version and the request bytes before it loads the plug-in's components,
// so a wrong name or an unreadable request file fails early. The exit status is the call's own,
// whether or not a reply was printed.
int CallCommand(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kCallSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  const std::string component = flags.Positional()[0];
  const std::string name = flags.Positional()[1];
  // A number is sent as given, so a host can see how a stub answers one it
  // does not know.
  RoutineName byNumber{nullptr, 0, nullptr};
  // Names are tried first; a number is considered only when the lookup fails and the component is
  // one of the two named below. "DiskManagerEx 7" is sent as routine 7 if no routine has the name
  // "7", while a number above 4294967295 is refused as unknown.
  const RoutineName* routine = FindRoutine(component, name);
  uint64_t number = 0;
  if (!routine && (component == "DiskManagerEx" || component == "SectoriaManager") && ParseDecimal(name, number) &&
      number <= UINT32_MAX) {
    // The entry holds bare pointers: the component comes from string literals and the routine's
    // name from the local `name`, which lives until the call is over.
    byNumber = {component == "DiskManagerEx" ? "DiskManagerEx" : "SectoriaManager", static_cast<uint32_t>(number),
                name.c_str()};
    routine = &byNumber;
  }
  if (!routine) return BadUsage(kCallSyntax, session.err, "no routine " + name + " of component " + component);
  uint64_t version = 1;
  if (!NumberFlag(kCallSyntax, flags, "--version", version, session.err)) return kBadUsage;
  const std::string requestFile = flags.Value("--request");
  // Without a file the request carries no arguments: each keeps its default.
  std::string text = RequestText(*routine, "");
  std::string why;
  if (!requestFile.empty() && !ReadWholeFile(requestFile, text, why)) {
    ReportError(session, "", why);
    return kFailed;
  }
  // Starts as the plain text; --bxml replaces it with the binary form. Whichever it ends as goes
  // out unchanged in the call.
  Bytes request(text.begin(), text.end());
  if (flags.Has("--bxml") && !ToBinaryPacket(text, request, why)) {
    ReportError(session, requestFile.empty() ? "request" : requestFile, why);
    return kFailed;
  }
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  // A routine that may write is refused on a disk whose data move a cut
  // interrupted, as every changing command is: the view's read tells.
  if (flags.Has("--commit")) {
    // The view is read for its success or failure alone. Its reply goes with this block, and the
    // user's own request is sent as it was built.
    Packet viewReply;
    if (!GetView(session, components, viewReply)) return kFailed;
  }
  CallResult r = Call(session, components, *routine, request, version);
  // A failed routine still answers with its reply packet.
  if (r.outcome.replies) PrintReply(session, r.outcome.reply);
  return r.status;
}

// The components of the view, kept until the process ends: the engine's
// model goes with the process, where releasing it object by object would
// cost a sixteenth of the run. Nothing of a view waits to be written.
PluginComponents& ComponentsKeptUntilExit() {
  // The static is a pointer, so the process's exit runs no destructor for the object behind it. A
  // static object in its place would be torn down at exit. The first call makes it, later calls
  // answer the same one.
  static PluginComponents* const kept = new PluginComponents();
  return *kept;
}

const CommandSyntax kViewSyntax{
    "view",
    "[--json]",
    "Show the disks with their partitions (numbered as Linux names them) and free spaces.",
    {{"--json", nullptr, "one JSON document: {\"disks\": [...]}"}}};

namespace {

std::string Upper(std::string text) {
  // The lambda takes an unsigned char because toupper is undefined for negative values, which
  // plain char can hold. GUIDs go through here on both sides of a comparison, so the case they
  // were written in does not matter.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A byte copy of a GPT disk (dd) repeats its GUIDs; the engine reads the
// GPT of one of them only, and the other shows its protective entry alone.
// Said once per such disk, on stderr, with both images; nothing is written.
void WarnGptTwins(Session& session, const std::vector<DiskListing>& disks) {
  // Maps each GUID to the disk that shows it, as pointers into `disks`, so the vector must not
  // change while the map is in use.
  std::unordered_map<std::string, const DiskListing*> owners;  // disk and partition GUIDs of the GPT disks
  for (const DiskListing& disk : disks) {
    if (disk.label != "gpt") continue;
    // The first disk to bring a GUID stays its owner, since emplace does not overwrite. If two
    // listed GPT disks shared one, the warning would name the earlier.
    owners.emplace(Upper(disk.identifier), &disk);
    for (const Extent& p : disk.partitions)
      if (!p.uuid.empty()) owners.emplace(Upper(p.uuid), &disk);
  }
  // With no readable GPT among the disks nothing can be repeated, and no image has to be opened.
  if (owners.empty()) return;
  for (const DiskListing& disk : disks) {
    // Narrows the search to disks that look like an unread GPT: a dos table whose single entry has
    // type ee, with an image to read. The rest are passed over without touching their images.
    if (disk.label != "dos" || disk.image.empty() || disk.partitions.size() != 1 ||
        disk.partitions.front().typeCode != "ee")
      continue;
    DiskHeaders headers;
    std::string why;
    // The view does not show this disk's GUIDs, so they are read from its image. A disk whose
    // headers cannot be read, or that has no GPT disk GUID, is skipped silently, as this is a
    // warning and not a check the command depends on.
    if (!ReadDiskHeaders(disk.image, disk.sectorSize, headers, why) || headers.gptDiskGuid.empty()) continue;
    const DiskListing* twin = nullptr;
    std::string repeated;
    // The disk GUID is tried first, then the partition GUIDs until one matches. A copy that was
    // given a new disk GUID but kept its partitions' GUIDs is therefore still noticed. The first
    // match ends the search, so a disk gets one warning however many GUIDs it repeats.
    auto found = owners.find(Upper(headers.gptDiskGuid));
    if (found != owners.end()) {
      twin = found->second;
      repeated = "disk GUID " + Upper(headers.gptDiskGuid);
    }
    for (const auto& entry : headers.gptNumbers) {
      if (twin != nullptr) break;
      found = owners.find(Upper(entry.first));
      if (found != owners.end()) {
        twin = found->second;
        repeated = "partition GUID " + Upper(entry.first);
      }
    }
    if (twin == nullptr) continue;
    std::fprintf(session.err,
                 "corvane_host: view: warning: %s holds a GPT that repeats the %s of %s (a byte copy?): a GUID "
                 "may be on one disk only, so its GPT is not read and it shows only its protective dos entry; give "
                 "it new GUIDs (sgdisk -G) or leave one of them out\n",
                 disk.image.c_str(), repeated.c_str(), twin->image.c_str());
  }
}

}  // namespace

// Reads the view once, copies what the listing needs out of it, adds what the view itself does not
// tell, and prints one text. The listing is complete before its first byte goes out, so a failed
// read of the view prints no half listing.
int View(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kViewSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  PluginComponents& components = ComponentsKeptUntilExit();
  if (!LoadComponents(session, components)) return kFailed;
  // These three outlive the block below and hold what is kept of the view once the reply is gone.
  std::vector<DiskListing> disks;
  std::vector<GroupListing> groups;
  std::vector<SystemListing> systems;
  {
    // The reply and its tree are the largest blocks of the process: gone
    // before the listing is written, their memory serves it.
    Packet reply;
    const Element view = GetView(session, components, reply);
    if (!view) return kFailed;
    disks = DescribeDisks(session, view);
    groups = ListGroups(view);
    // Takes the disks and groups already listed, so it has to come last of the three.
    systems = ListSystems(view, disks, groups);
  }
  // Goes to the error stream, so JSON on standard output stays one clean document. This and the
  // next two steps work on the finished disk list and come before the text is built from it.
  WarnGptTwins(session, disks);
  MarkInterrupted(session, disks);
  ProbeUnreadFileSystems(disks);
  // The JSON form is wrapped step by step: the disks first, then the groups added to that text,
  // then the systems. The text form joins separate sections and has the notes on GPT copies, which
  // the JSON branch does not add.
  const std::string listing =
      flags.Has("--json") ? WithSystemsJson(WithGroupsJson(DisksAsJson(disks), groups), systems)
                          : DisksAsText(disks) + GptCopiesNotes(disks) + GroupsAsText(groups) + SystemsAsText(systems);
  std::fputs(listing.c_str(), session.out);
  if (!flags.Has("--json")) PrintShortFileSystems(session.out, disks);
  return 0;
}

// The synopsis shows two forms, one for partitions and one for dynamic disks. The syntax accepts
// the flags of both; which of them fit is known once the disk's label is read, so CreateVolume
// makes that check.
const CommandSyntax kCreateSyntax{
    "create-volume",
    "--disk N (--free K | --start S) [--size SIZE] [--type T] [--primary | --logical] [--fs KIND [--label TEXT]]"
    " [--os S] [--force] [--commit]\n"
    "       --disk N --free K [--size SIZE] [--layout L] [--disks LIST] [--commit]  (a dynamic disk)",
    "Create a partition in a free space, bare or formatted; on a dynamic disk, a volume of the free space's group\n"
    "on the disks --disks names, or where the engine places it. SIZE and S: a plain number counts sectors; with a unit\n"
    "it counts bytes (K, M, G, T, P and KiB, MiB, ... are powers of 1024, so 1M = 1MiB; KB, MB, ... powers of\n"
    "1000), rounded down to whole sectors; a size may open with \"+\". Without --commit nothing is written.",
    {{"--disk", "N", "the disk, as view numbers it"},
     {"--free", "K", "the free space, as view numbers it"},
     {"--start", "S",
      "the free space that holds sector S, and the start: S where it lies on the disk's alignment (1 MiB "
      "boundaries, a cylinder layout's cylinders), else the boundary below S inside that free space"},
     {"--size", "SIZE", "the partition's size (default: the rest of the free space)"},
     {"--type", "T", "dos: a type byte in hex, or linux, swap, uefi, lvm, raid (default: the engine's, 7)"},
     {"--primary", nullptr, "dos: a primary partition"},
     {"--logical", nullptr, "dos: a logical partition (in the extended container; one is made if needed)"},
     {"--fs", "KIND",
      "format it: ext2, ext3, fat12, fat16, fat32, ntfs, reiserfs, hfsplus, hfsx or swap (fat12 and fat16 are one "
      "kind to the engine)"},
     {"--label", "TEXT", "the new file system's label"},
     {"--os", "S",
      "the operating system whose alignment places the partition, as view numbers the systems or by its id "
      "(default: the running one)"},
     {"--force", nullptr, "write even over a file-system or RAID signature the view does not show"},
     {"--layout", "L", "dynamic disks: simple, spanned, striped, mirror or raid5 (default: simple, or spanned "
                       "over several --disks)"},
     {"--disks", "LIST", "dynamic disks: the disks the volume lies on, as view numbers them (\"0,1,2\"; default: "
                         "the engine places it)"},
     {"--commit", nullptr, "write it"}}};

// What the command line asked for, before the disk is known. Start and size stay as text because a
// value with a unit turns into sectors only with the disk's sector size: 1M is 2048 sectors of 512
// bytes but 256 of 4096.
struct CreateVolumeArguments {
  uint64_t disk = 0;
  uint64_t free = 0;
  // Tells "--free 0", the first free space, from no --free at all; the number alone cannot.
  bool haveFree = false;
  std::string start;  // as written
  std::string size;   // as written; empty: the whole free space
  std::string type;   // as written
  bool commit = false;
  bool primary = false;
  bool logical = false;
  const FileSystemName* fileSystem = nullptr;  // null: a bare partition
  bool haveLabel = false;
  std::string label;
  std::string os;  // the view's system id; empty: the running one
  std::string layout;  // dynamic disks
  std::string disks;
  bool dynamicOnly = false;  // --layout or --disks given
  // A flag a dynamic volume does not take, as given; empty for none.
  std::string partitionOnly;
};

// A size with a unit may be less than one sector of 512 bytes and still be
// one of a disk with smaller ones: only a plain zero is refused at once.
bool HasUnit(const std::string& text) { return text.find_first_not_of("+0123456789") != std::string::npos; }

// Checks what can be checked without a disk. The first problem found prints its line and ends the
// parse, so the order of the checks decides which of several errors the user sees.
bool ParseCreateVolume(Session& session, int argc, char** argv, CreateVolumeArguments& a, int& status) {
  ParsedFlags flags;
  if (!ParseFlags(kCreateSyntax, argc, argv, flags, session.out, session.err, status)) return false;
  // ParseFlags left 0 here; from this line on each early return means a bad command line, and the
  // status is cleared again only at the end.
  status = kBadUsage;
  if (!RequireFlags(kCreateSyntax, flags, {"--disk"}, session.err) ||
      !ExclusiveFlags(kCreateSyntax, flags, {"--free", "--start"}, session.err) ||
      !ExclusiveFlags(kCreateSyntax, flags, {"--primary", "--logical"}, session.err) ||
      !NumberFlag(kCreateSyntax, flags, "--disk", a.disk, session.err) ||
      !NumberFlag(kCreateSyntax, flags, "--free", a.free, session.err))
    return false;
  if (!flags.Has("--free") && !flags.Has("--start")) {
    BadUsage(kCreateSyntax, session.err, "missing flag: --free K or --start S");
    return false;
  }
  a.haveFree = flags.Has("--free");
  a.start = flags.Value("--start");
  a.size = flags.Value("--size");
  a.type = flags.Value("--type");
  // "--size=" passes ParseFlags with an empty value. An empty size later means the whole free
  // space, so it must be refused here or a slip would create the largest partition possible.
  if (flags.Has("--size") && a.size.empty()) {
    BadUsage(kCreateSyntax, session.err, "--size needs a value (SIZE)");
    return false;
  }
  if (!FileSystemFlag(kCreateSyntax, flags, a.fileSystem, session.err, true)) return false;
  // A label belongs to a file system, so it is refused when no --fs came with it. CreateVolume
  // relies on this: it uses `a.fileSystem` without a null check wherever a label was given.
  if (flags.Has("--label") && !a.fileSystem) {
    BadUsage(kCreateSyntax, session.err, "--label needs --fs: a bare partition has no label");
    return false;
  }
  if (!TextFlag(kCreateSyntax, flags, "--label", a.label, session.err)) return false;
  a.haveLabel = flags.Has("--label");
  a.os = flags.Value("--os");
  // An empty text stands for the running system further on, so an empty value given by hand is
  // refused and not taken for the default.
  if (flags.Has("--os") && a.os.empty()) {
    BadUsage(kCreateSyntax, session.err, "--os needs a value (S)");
    return false;
  }
  a.commit = flags.Has("--commit");
  a.primary = flags.Has("--primary");
  a.logical = flags.Has("--logical");
  a.layout = flags.Value("--layout");
  a.disks = flags.Value("--disks");
  a.dynamicOnly = flags.Has("--layout") || flags.Has("--disks");
  // Keeps the first match in the order of this list, not of the command line: "--fs ntfs --start
  // 2048" is remembered as --start. One name is enough for the message a dynamic disk gives.
  for (const char* name : {"--start", "--type", "--primary", "--logical", "--fs", "--label", "--os"})
    if (a.partitionOnly.empty() && flags.Has(name)) a.partitionOnly = name;
  // Units need the disk's sector size; the text is read once the view is
  // there, but a text that is no size at all is a bad command line.
  std::string why;
  uint64_t ignored = 0;
  if (flags.Has("--start") && !ParseSectors(a.start, 512, false, true, ignored, why)) {
    BadUsage(kCreateSyntax, session.err, "--start: " + why);
    return false;
  }
  // With a unit the result may round down to zero sectors at 512 bytes, and HasUnit lets that
  // through. The later reading with the real sector size has no such allowance.
  if (flags.Has("--size") && !ParseSectors(a.size, 512, true, HasUnit(a.size), ignored, why)) {
    BadUsage(kCreateSyntax, session.err, "--size: " + why);
    return false;
  }
  status = 0;
  return true;
}

// After a failed commit the disks, read again, tell whether the asked
// partition was written: "on disk: ..." or "not on disk: ...".
void ReportWhatIsOnDisk(Session& session, PluginComponents& components, uint64_t diskIndex, uint64_t start,
                        uint64_t size) {
  // A fresh read, independent of the views used for the failed commit. If it fails too, no line is
  // printed about the partition, since neither answer would be known to be true.
  Packet reply;
  const Element view = GetView(session, components, reply);
  if (!view) return;
  const std::vector<DiskListing> disks = ListDisks(view);
  bool written = false;
  // A disk index past the end of the new list leaves `written` false. Otherwise start and size
  // must both match exactly; a partition at the same start with another size does not count as the
  // one asked for.
  if (diskIndex < disks.size())
    for (const Extent& p : disks[diskIndex].partitions) written = written || (p.start == start && p.size == size);
  std::fprintf(session.out, "%s: create-volume start=%" PRIu64 " size=%" PRIu64 "\n",
               written ? "on disk" : "not on disk", start, size);
}

// The partition of `disk` at `start`, with its number; null when none.
const Extent* PartitionAt(const DiskListing& disk, uint64_t start, uint32_t& number) {
  // Walks the numbered partitions so that the number comes with the match. An extended container
  // is skipped, so it is never taken for the new partition. `number` is left alone when nothing
  // matches. The pointer leads into `disk`, which must stay alive and unchanged while it is used.
  for (const auto& [n, p] : NumberPartitions(disk)) {
    if (p->start == start && p->kind != "extended") {
      number = n;
      return p;
    }
  }
  return nullptr;
}

// The partition's own identifier: its unique GUID on a GPT, else the
// device name it has.
std::string OwnId(const DiskListing& disk, const Extent& p, uint32_t number) {
  // A GUID of zeros counts as no GUID, so such a partition falls through to the device name.
  if (!p.uuid.empty() && p.uuid != "00000000-0000-0000-0000-000000000000") return p.uuid;
  return PartitionDeviceName(disk.image.empty() ? "disk" + std::to_string(number) : disk.image, number);
}

// What the engine will format the new partition with, as its Apply reply
// tells: the kind by the name --fs takes, and the label it keeps.
struct FormatAnswer {
  std::string kind;
  std::string label;
  std::string note;  // a line of its own when the kind is not the one asked for
};

// Starts from what was asked and corrects it with what the Apply reply and the planned partition
// show. `made` may be null when the partition was not found in the queued view; then a FAT kind
// stays as asked and the note leaves it open.
FormatAnswer AnswerOfFormat(const Packet& applyReply, const FileSystemName& asked,
                            const CreateVolumeArguments& a, const Extent* made) {
  FormatAnswer answer{asked.name, a.label, std::string()};
  // The label in the reply wins over the typed one; the typed one stays when the reply has none.
  std::string kept;
  if (CreatedLabel(applyReply, kept)) answer.label = kept;
  // Kinds with another identifier are settled by their name alone. Just this one needs the look at
  // the partition's type that follows. The std::string makes it a comparison of text and not of
  // pointers.
  if (std::string(asked.identifier) != "FS_FAT16") return answer;
  // FAT12 and FAT16 are one kind: the cluster count of the planned format
  // decides, and the type byte the engine gives the partition shows which.
  const char* fat = made ? FatKindOfDosType(made->typeCode) : nullptr;
  if (fat) {
    answer.kind = fat;
    // Asked fat12 on a partition whose type byte reads as fat16: the kind becomes fat16 and the
    // note says so. When both agree the note stays empty and no extra line is printed.
    if (answer.kind != asked.name)
      answer.note = "fs: the engine makes " + answer.kind + ", not " + asked.name +
                    ": the partition's cluster count decides";
  } else {
    answer.note = "fs: fat12 or fat16, as the partition's cluster count decides";
  }
  return answer;
}

// The most clusters a FAT12 has: 4085 and more read as FAT16.
constexpr uint64_t kMaxFat12Clusters = 4084;

// A kind with a hard size limit formats only the front of a partition
// larger than it (a FAT16 stops near 4 GiB), and the engine makes FAT16
// where FAT12 was asked and cannot hold the clusters: refused with the
// kind's limit rather than leaving the rest of the partition unformatted or
// another kind on it. False with the reason.
bool FileSystemFills(const CreateVolumeArguments& a, const FormatAnswer& format, const Extent& made,
                     uint64_t sectorSize, std::string& why) {
  // Partition sizes are counted in sectors, file-system sizes in bytes; from here on the
  // comparison is in bytes.
  const uint64_t bytes = made.size * sectorSize;
  const std::string asked = a.fileSystem->name;
  // Only this direction is refused. Asking for fat16 and getting fat12 passes, and the note of
  // AnswerOfFormat tells the user.
  if (asked == "fat12" && format.kind == "fat16") {
    why = "--fs fat12: a fat12 holds at most " + std::to_string(kMaxFat12Clusters) + " clusters; on " +
          HumanSize(bytes) + " the engine plans " + std::to_string(made.blocks) + " clusters of " +
          std::to_string(made.blockSize) + " bytes, a fat16: give a smaller --size, or --fs fat16";
    return false;
  }
  // Without a planned file system or its size there is nothing to compare, and one that covers the
  // partition fills it. The subtraction below depends on this line, as it would wrap if the file
  // system were the larger.
  if (!made.haveFileSystem || made.fsBytes == 0 || made.fsBytes >= bytes) return true;
  // A file system may leave a last part-cluster unused, and a little more
  // for its own alignment; a kind at its limit leaves far more.
  const uint64_t slack = std::max<uint64_t>(uint64_t(1) << 20, 2 * made.blockSize);
  if (bytes - made.fsBytes <= slack) return true;
  // The message turns the limit into a size the user can type. With 512-byte sectors, an 8 GiB
  // partition and a file system of 4 GiB leave 4 GiB unused, far above the slack, and the advice
  // reads "--size 8388608 or less".
  why = "--fs " + asked + ": a " + format.kind + " holds at most " + HumanSize(made.fsBytes) + " (" +
        std::to_string(made.fsBytes / sectorSize) + " sectors) here; the partition would be " + HumanSize(bytes) +
        " (" + std::to_string(made.size) + " sectors): give --size " + std::to_string(made.fsBytes / sectorSize) +
        " or less";
  return false;
}

// Goes from the typed arguments to a checked request, lets the engine plan it with Apply, checks
// the plan against what was asked, and prints it. A refusal up to that point leaves the disks as
// they were. With --commit the planned view then goes to Perform, and the disks are read once more
// to show the result.
int CreateVolume(Session& session, int argc, char** argv) {
  CreateVolumeArguments a;
  int status = 0;
  if (!ParseCreateVolume(session, argc, argv, a, status)) return status;
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* chosenDisk = ChooseDisk(session, components, a.disk, chosen);
  if (!chosenDisk) return kFailed;
  const DiskListing& disk = *chosenDisk;
  const Element view = chosen.view;
  // A dynamic disk leaves this function here. The partition flags are refused by name before the
  // hand-over, since DynamicCreateArguments has no place for them and they would be lost without a
  // word.
  if (disk.label == "ldm") {
    if (!a.partitionOnly.empty()) {
      ReportError(session, session.subject, a.partitionOnly + " is for partitions; disk " + std::to_string(a.disk) +
                                                " is a dynamic disk, whose volumes take --size, --layout and --disks");
      return kFailed;
    }
    if (!a.haveFree) {
      ReportError(session, session.subject, "a volume of a dynamic disk is made in a free space: give --free K");
      return kFailed;
    }
    DynamicCreateArguments dynamic;
    dynamic.disk = a.disk;
    dynamic.free = a.free;
    dynamic.size = a.size;
    dynamic.layout = a.layout;
    dynamic.disks = a.disks;
    dynamic.commit = a.commit;
    return CreateDynamicVolume(session, components, chosen, dynamic);
  }
  // The counterpart for disks with a partition table: layout and disk list mean nothing there, so
  // they are refused rather than ignored.
  if (a.dynamicOnly) {
    ReportError(session, session.subject,
                "--layout and --disks are for dynamic disks; this disk's label is " + disk.label);
    return kFailed;
  }
  // What a FAT volume will hold, refused here when FAT cannot hold it.
  std::string storedLabel = a.label;
  std::string labelWhy;
  if (a.haveLabel && IsFatIdentifier(a.fileSystem->identifier) && !FatLabelAsStored(a.label, false, storedLabel, labelWhy)) {
    ReportError(session, session.subject, labelWhy);
    return kFailed;
  }
  const bool dos = disk.label == "dos";
  if ((a.primary || a.logical) && !dos) {
    ReportError(session, session.subject,
                std::string(a.primary ? "--primary" : "--logical") + " is for dos tables; this disk's is " + disk.label);
    return kFailed;
  }
  uint64_t startSector = 0;
  std::string why;
  if (!a.start.empty() && !ParseSectors(a.start, disk.sectorSize, false, true, startSector, why)) {
    ReportError(session, session.subject, "--start: " + why);
    return kFailed;
  }
  // The free space: by its number, or the one that holds the start.
  const Extent* space = nullptr;
  if (a.haveFree) {
    // Free spaces are numbered from 0, so with 3 of them 0 to 2 are valid. The check comes before
    // the list is indexed below.
    if (a.free >= disk.free.size()) {
      ReportError(session, session.subject,
                  "disk " + std::to_string(a.disk) + " has no free space " + std::to_string(a.free) + " (" +
                      std::to_string(disk.free.size()) + " free spaces)");
      return kFailed;
    }
    space = &disk.free[a.free];
  } else {
    // A free space of 1000 sectors at 2048 holds 2048 to 3047, and 3048 is outside. The test
    // subtracts after it knows the start is not below the space, so it cannot wrap, where adding
    // start and size could.
    for (const Extent& f : disk.free)
      if (f.start <= startSector && startSector - f.start < f.size) space = &f;
    if (!space) {
      ReportError(session, session.subject,
                  "--start " + a.start + ": sector " + std::to_string(startSector) + " lies in no free space");
      return kFailed;
    }
  }
  // From here on this is the start that was asked for: the given sector, or the beginning of the
  // free space. It is later compared with the start the engine chose.
  const uint64_t offsetSectors = a.start.empty() ? space->start : startSector;
  // Counts from the asked start to the end of the space. A space of 100000 sectors at 2048 with a
  // start of 4096 leaves 2048 + 100000 - 4096 = 97952.
  const uint64_t room = space->start + space->size - offsetSectors;
  // Stays 0 when no size was given, and goes into the request like that to mean the rest of the
  // free space.
  uint64_t sizeSectors = 0;
  if (!a.size.empty()) {
    if (!ParseSectors(a.size, disk.sectorSize, true, false, sizeSectors, why)) {
      ReportError(session, session.subject, "--size: " + why);
      return kFailed;
    }
    // Refused before the engine is asked, so the message can give both numbers. A size that fits
    // here may still fail once aligned, which is checked again after Apply.
    if (sizeSectors > room) {
      ReportError(session, session.subject,
                  "--size " + a.size + " (" + std::to_string(sizeSectors) + " sectors) is larger than the " +
                      std::to_string(room) + " sectors free " + (a.start.empty() ? "in the free space" : "from --start"));
      return kFailed;
    }
  }
  PartitionType type;
  bool haveType = false;
  if (!a.type.empty()) {
    if (!dos) {
      // The create request carries a dos type byte only; a GPT partition is
      // made with the engine's default type.
      ReportError(session, session.subject,
                  "--type: a new partition on a " + disk.label + " disk takes the engine's default type");
      return kFailed;
    }
    if (!ParsePartitionType(disk.label, a.type, type, why)) {
      ReportError(session, session.subject, "--type: " + why);
      return kFailed;
    }
    // The container is not something to ask for by type: it comes along with a logical partition
    // when one is needed.
    if (IsExtendedType(type.mbr)) {
      ReportError(session, session.subject,
                  "--type " + a.type + ": the engine makes the extended container itself (ask for --logical)");
      return kFailed;
    }
    haveType = true;
  }
  // On a dos table the engine would otherwise make a logical volume in a new
  // container; inside the extended partition, or once every slot of the MBR
  // is taken (the extended partition holds one), a logical one is the only
  // kind left to ask for. --logical asks for it in any case.
  size_t slots = 0;
  bool extended = false;
  for (const Extent& p : disk.partitions) {
    // The container's own entry is passed over and its slot added once below, or it would count
    // twice. Logical partitions take no slot themselves but prove that a container exists.
    if (p.kind == "extended") continue;
    slots += p.primary ? 1 : 0;
    extended = extended || !p.primary;
  }
  // A container without logical partitions shows itself through a free space inside it. Two
  // primaries and such a container make three slots, so one more primary fits; three primaries and
  // a container make four, and none does.
  for (const Extent& f : disk.free) extended = extended || f.inExtended;
  slots += extended ? 1 : 0;
  // An explicit --primary that cannot be met is an error. Without the flag the same situation
  // quietly becomes a logical partition on the next step.
  if (a.primary && (space->inExtended || slots >= 4)) {
    ReportError(session, session.subject,
                space->inExtended ? "--primary: the free space lies inside the extended container"
                                  : "--primary: every slot of the MBR is taken");
    return kFailed;
  }
  // A primary is the default where it is possible: with three primaries and no container the
  // fourth slot is used. On a table that is not dos this is false.
  const bool primary = dos && !space->inExtended && slots < 4 && !a.logical;
  CreateVolumeRequest request;
  request.spaceId = space->id;
  request.sectorSize = disk.sectorSize;
  // Sectors become bytes here; the reply's offset and size are divided back into sectors after
  // Apply.
  request.sizeBytes = sizeSectors * disk.sectorSize;
  request.primary = primary;
  // An offset goes along only when --start was given, so with --free alone the engine places the
  // partition in the space itself.
  if (!a.start.empty()) {
    request.haveOffset = true;
    request.offsetBytes = offsetSectors * disk.sectorSize;
  }
  request.haveMbrType = haveType;
  request.mbrType = type.mbr;
  if (a.fileSystem) request.fileSystem = a.fileSystem->identifier;
  request.haveLabel = a.haveLabel;
  request.label = a.label;
  // Without --os the system id in the request is left at its default, which stands for the running
  // system.
  if (!a.os.empty() && !ChooseSystem(view, std::string(), a.os, request.operatingSystemId, why)) {
    ReportError(session, session.subject, why);
    return kFailed;
  }
  // A whole-disk signature is named before the engine refuses the disk.
  if (a.commit && !SignaturesAllowWrite(session, disk, 0, 0, AsksToForce(argc, argv))) return kFailed;
  // The context describes the partition to make; the request pairs it with the view it applies to,
  // so the space id in it refers to that same view.
  const std::string context = CreateVolumeContextElement(request);
  const std::string applyText = RequestWithView(*FindRoutine("DiskManagerEx", "Apply"), view, context);
  // A request with a type byte travels with interface version 4, others with version 1.
  CallResult applied = Call(session, components, *FindRoutine("DiskManagerEx", "Apply"),
                            Bytes(applyText.begin(), applyText.end()), haveType ? 4 : 1);
  if (applied.status != 0) {
    // The engine says only that the format is impossible; where the
    // partition is too small for the kind, the size it needs is named.
    const uint64_t asked = (a.size.empty() ? room : sizeSectors) * disk.sectorSize;
    const std::string small =
        a.fileSystem ? TooSmallForKind(*a.fileSystem, std::max<uint64_t>(disk.sectorSize, 512), asked) : "";
    // An empty answer means size was not the reason, and then nothing is added. The status
    // returned is the engine's in both cases.
    if (!small.empty()) ReportError(session, session.subject, small);
    return applied.status;
  }
  Packet applyReply;
  // The reply's bytes are moved into the packet, so `applied` must not be used for them
  // afterwards.
  if (!ParsePacket(std::move(applied.outcome.reply), applyReply, why)) {
    ReportError(session, session.subject, "Apply: " + why);
    return kFailed;
  }
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string partition;
  // This is the view as it would be after the change. Perform needs it further down, so the packet
  // it was taken from stays in scope until the end of the function.
  const Element queued = ReplyView(applyReply, "Apply");
  if (!queued || !CreatedExtent(applyReply, offset, size, partition)) {
    ReportError(session, session.subject, "Apply: the reply holds no view record or no new partition");
    return kFailed;
  }
  // Back to sectors of this disk: an offset of 1048576 bytes is sector 2048 with 512-byte sectors
  // and 256 with 4096.
  const uint64_t start = offset / disk.sectorSize;
  const uint64_t sectors = size / disk.sectorSize;
  // The number and id the partition has in the view the engine would
  // leave.
  std::vector<DiskListing> after = ListDisks(queued);
  uint32_t number = 0;
  const Extent* made = nullptr;
  if (a.disk < after.size()) {
    // The image is carried over from the chosen disk because OwnId builds the device name from it,
    // and the printed id should name the same disk the user picked.
    after[a.disk].image = disk.image;
    // May stay null, when the disk or the partition is not found in the queued view; the lines
    // below print less in that case and do not fail.
    made = PartitionAt(after[a.disk], start, number);
  }
  // A GPT partition's unique GUID is drawn when it is written (the commit
  // draws its own), so only the committed one is printed, below.
  const bool drawnOnWrite = disk.label == "gpt";
  // Alignment may round a size up; the engine cuts one only where the
  // aligned room ends, which is a size that does not fit.
  if (!a.size.empty() && sectors < sizeSectors) {
    ReportError(session, session.subject,
                "--size " + a.size + " (" + std::to_string(sizeSectors) + " sectors) does not fit once aligned: the "
                "most a new partition there can take from start=" + std::to_string(start) + " is " +
                std::to_string(sectors) + " sectors (" + HumanSize(size) + "); nothing was written");
    return kFailed;
  }
  // Needs the planned partition, which carries the size the file system would get; without it the
  // check is skipped.
  if (a.fileSystem && made && !FileSystemFills(a, AnswerOfFormat(applyReply, *a.fileSystem, a, made), *made,
                                                disk.sectorSize, why)) {
    ReportError(session, session.subject, why + "; nothing was written");
    return kFailed;
  }
  std::fprintf(session.out, "new partition start=%" PRIu64 " size=%" PRIu64 " (%s)", start, sectors,
               HumanSize(size).c_str());
  // On a GPT the id is left out here, since the one in the plan is not the one that will be
  // written. Elsewhere, a partition not found in the view is named by the text CreatedExtent gave.
  if (!drawnOnWrite)
    std::fprintf(session.out, " id=%s", made ? OwnId(after[a.disk], *made, number).c_str() : partition.c_str());
  if (made) std::fprintf(session.out, " number=%" PRIu32, number);
  if (made && !made->kind.empty()) std::fprintf(session.out, " kind=%s type=%s", made->kind.c_str(), made->typeCode.c_str());
  if (a.fileSystem) {
    FormatAnswer format = AnswerOfFormat(applyReply, *a.fileSystem, a, made);
    // For FAT the stored form takes the place of both the typed label and the one from the reply,
    // so the user reads what the volume will hold.
    if (a.haveLabel && IsFatIdentifier(a.fileSystem->identifier)) format.label = storedLabel;
    // The label is quoted as a JSON string, so spaces, quotes and control characters in it cannot
    // break up the line.
    std::fprintf(session.out, " fs=%s label=%s", format.kind.c_str(), Common::JsonString(format.label).c_str());
    std::fputc('\n', session.out);
    if (!format.note.empty()) std::fprintf(session.out, "%s\n", format.note.c_str());
  } else {
    std::fputc('\n', session.out);
  }
  const uint64_t askedSize = a.size.empty() ? room : sizeSectors;
  // Printed when either number differs. A start of 3000 placed on the boundary below it shows as
  // "asked start=3000" and "the engine uses start=2048". Without --size the asked size is the
  // room, so alignment at the end of the space shows as well.
  if (start != offsetSectors || sectors != askedSize)
    std::fprintf(session.out,
                 "aligned: asked start=%" PRIu64 " size=%" PRIu64 ", the engine uses start=%" PRIu64 " size=%" PRIu64
                 "\n",
                 offsetSectors, askedSize, start, sectors);
  // The dry run ends here with status 0. Its plan is on standard output and these remarks on the
  // error stream, so a script reading the plan does not meet them.
  if (!a.commit) {
    if (drawnOnWrite) std::fprintf(session.err, "create-volume: its unique GUID is drawn when it is written\n");
    std::fprintf(session.err, "create-volume: queued only; nothing was written (--commit writes it)\n");
    return 0;
  }
  // Now the planned range is known, so signatures inside the new partition are looked for as well.
  // It has to come before Perform, after which they may be overwritten.
  if (!SignaturesAllowWrite(session, disk, start, sectors, AsksToForce(argc, argv))) return kFailed;
  // Perform gets the view Apply answered, not the one read at the start, and an empty context: the
  // change is already part of that view.
  const std::string performText = RequestWithView(*FindRoutine("DiskManagerEx", "Perform"), queued, "");
  CallResult performed = Call(session, components, *FindRoutine("DiskManagerEx", "Perform"),
                              Bytes(performText.begin(), performText.end()), 1);
  if (performed.status != 0) {
    // A failed write may have got as far as the partition, so the disks are asked. The status
    // stays that of the failure whatever they say.
    ReportWhatIsOnDisk(session, components, a.disk, start, sectors);
    return performed.status;
  }
  std::fprintf(session.out, "committed\n");
  // What was written, as the disk now says: a GPT's unique GUID is drawn
  // anew by each run.
  Packet writtenReply;
  // The write has succeeded by now, so a failed read at this point leaves out the line but keeps
  // status 0.
  if (const Element written = GetView(session, components, writtenReply)) {
    const std::vector<DiskListing> now = DescribeDisks(session, written);
    if (a.disk < now.size())
      if (const Extent* p = PartitionAt(now[a.disk], start, number)) {
        std::fprintf(session.out, "on disk: number=%" PRIu32 " id=%s", number, OwnId(now[a.disk], *p, number).c_str());
        // The file system as the engine now reads it, label as it landed.
        if (a.fileSystem)
          std::fprintf(session.out, " filesystem=%s label=%s", p->fileSystem.c_str(),
                       Common::JsonString(p->fsLabel).c_str());
        std::fputc('\n', session.out);
      }
  }
  return 0;
}

const CommandSyntax kMigrateDisksSyntax{
    "migrate-disks",
    "--group N --into M [--commit]",
    "Move the disks of dynamic group N into dynamic group M, as view numbers the groups.",
    {{"--group", "N", "the group whose disks move"},
     {"--into", "M", "the group that takes them"},
     {"--commit", nullptr, "write it"}}};

// Follows the same path as CreateVolume, Apply and then Perform, but names groups instead of disks
// and leaves the checks on the disks' content to the engine.
int MigrateDisks(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kMigrateDisksSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  uint64_t from = 0, into = 0;
  if (!RequireFlags(kMigrateDisksSyntax, flags, {"--group", "--into"}, session.err) ||
      !NumberFlag(kMigrateDisksSyntax, flags, "--group", from, session.err) ||
      !NumberFlag(kMigrateDisksSyntax, flags, "--into", into, session.err))
    return kBadUsage;
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  Packet reply;
  const Element view = GetView(session, components, reply);
  if (!view) return kFailed;
  const std::vector<GroupListing> groups = ListGroups(view);
  // The numbers are positions in the view's list: with two groups 0 and 1 are valid and must
  // differ. This check comes before the list is indexed, and with fewer than two groups it refuses
  // every pair.
  if (from >= groups.size() || into >= groups.size() || from == into) {
    ReportError(session, "migrate-disks",
                "--group and --into must name two different groups of the " + std::to_string(groups.size()) +
                    " the view lists");
    return kFailed;
  }
  const GroupListing& source = groups[from];
  const GroupListing& target = groups[into];
  // The request names the groups by their ids in this view; the GUIDs are used for the messages,
  // where they let a user recognize a group whose number may change.
  const std::string context = MigrateDisksContext(source.id, target.id);
  Packet applyReply;
  // A null answer has set `status`, which is returned as it is. `applyReply` is kept here because
  // `queued` is read from it until Perform's request has been built.
  const Element queued = ApplyContext(session, components, view, context, kOperationContextVersion, applyReply, status);
  if (!queued) return status;
  // Built once from the view before the move, so the dry run and the commit describe the same
  // groups with the same numbers.
  const std::string what = "the disks of group " + std::to_string(from) + " (" + source.guid + ") into group " +
                           std::to_string(into) + " (" + target.guid + ")";
  if (!flags.Has("--commit")) {
    std::fprintf(session.out, "migrate-disks: will move %s\n", what.c_str());
    std::fprintf(session.err, "migrate-disks: queued only; nothing was written (--commit writes it)\n");
    return 0;
  }
  const RoutineName& perform = *FindRoutine("DiskManagerEx", "Perform");
  const std::string performText = RequestWithView(perform, queued, "");
  // Perform travels with the same interface version as Apply did, as both deal with the same
  // queued operation.
  const CallResult performed =
      Call(session, components, perform, Bytes(performText.begin(), performText.end()), kOperationContextVersion);
  if (performed.status != 0) return performed.status;
  std::fprintf(session.out, "migrate-disks: moved %s\n", what.c_str());
  return 0;
}

}  // namespace

// The dispatcher's table: name, help text and function. The help text is more than help, because
// ChangesDisks looks for the exact text "[--commit]" in it; rewording that part changes how a
// command is treated. The row of nulls ends the table for FindCommand and must stay last.
const Command kCommands[] = {
    {"info", "load the plug-in and show its interface version", Info},
    {"components", "register the plug-in's components and list them", Components},
    {"call", "COMPONENT ROUTINE [--request FILE] [--bxml] [--version N] [--commit]: send one request, print the reply",
     CallCommand},
    {"view", "[--json]: show the disks with their partitions and free spaces", View},
    {"boot-entries",
     "[--json] [--add --disk N --partition P --loader PATH [--description TEXT] [--at-front] | --remove NUM | "
     "--first NUM | --next NUM [--fake] | --clear-next [--fake]] [--commit]: list or change the firmware boot entries "
     "(changes need --machine DIR)",
     BootEntries},
    {"boot-loaders",
     "[--disk N] [--json]: list the GRUB legacy installations of the BIOS disks and the loaders on the ESPs",
     BootLoaders},
    {"activate-loader",
     "--disk N [--esp E [--directory PATH]] [--to-disk M] --partition P [--commit]: re-activate GRUB legacy, or a "
     "loader on an ESP, onto a partition",
     ActivateLoader},
    {"create-volume",
     "--disk N (--free K | --start S) [--size SIZE] [--type T] [--primary | --logical] [--fs KIND [--label TEXT]] "
     "[--os S] [--commit]: create a partition; on a dynamic disk --free K [--size SIZE] [--layout L] [--disks LIST] "
     "[--commit]: a volume",
     CreateVolume},
    {"delete-volume", "--disk N --partition P [--force] [--commit]: delete a partition", DeleteVolume},
    {"set-type", "--disk N --partition P --type T [--force] [--commit]: set a partition's type", SetType},
    {"set-active", "--disk N --partition P [--off] [--force] [--commit]: set or clear the active flag", SetActive},
    {"hide", "--disk N --partition P [--force] [--commit]: hide a partition", Hide},
    {"show", "--disk N --partition P [--force] [--commit]: show a hidden partition", Show},
    {"set-label", "--disk N --partition P --label TEXT [--force] [--commit]: set a file system's label", SetLabel},
    {"format-volume",
     "--disk N --partition P --fs KIND [--label TEXT] [--cluster BYTES] [--force] [--commit]: put a new file system "
     "on a partition",
     FormatVolume},
    {"change-volume",
     "--disk N --partition P (--primary | --logical | --size SIZE [--offset START]) [--force] [--commit]: make a "
     "partition primary or logical, or resize or move it",
     ChangeVolume},
    {"resize-volume",
     "--disk N --partition P [--start X] [--size SIZE] [--cluster BYTES] [--force] [--commit]: resize or move a "
     "partition",
     ResizeVolume},
    {"merge-volumes", "--disk N --partition P --into Q [--force] [--commit]: merge a partition into another",
     MergeVolumes},
    {"split-volume",
     "--disk N --partition P --size SIZE [--move PATH]... [--force] [--commit]: split a partition in two",
     SplitVolume},
    {"copy-volume", "--disk N --partition P --to-disk M --free K [--force] [--commit]: copy a partition into a free space",
     CopyVolume},
    {"move-volume", "--disk N --partition P --to-disk M --free K [--force] [--commit]: move a partition into a free space",
     MoveVolume},
    {"add-mirror", "--disk N --partition P [--to-disk M] [--commit]: mirror a dynamic volume on another disk",
     AddMirror},
    {"remove-mirror", "--disk N --partition P [--commit]: remove a dynamic mirror's plex on disk N", RemoveMirror},
    {"break-mirror", "--disk N --partition P [--commit]: break a dynamic mirror's plex on disk N off as a new volume",
     BreakMirror},
    {"repair-column", "--disk N --partition P --to-disk M [--column C] [--commit]: rebuild a RAID-5 column on disk M",
     RepairColumn},
    {"drive-ls",
     "[PATH] [-l] [-R]: list the drive letters, or a directory of a drive ('C:\\data'; on the Linux boot media "
     "'sdb1:/docs')",
     DriveList},
    {"drive-cat", "PATH: print a file of a drive ('C:\\data\\notes.txt'; on the Linux boot media 'sdb1:/a.txt')",
     DriveCat},
    {"ls", "--disk N --partition P PATH [-l] [-R]: list a directory of a partition's file system", ListFiles},
    {"grub-config",
     "--disk N --partition P [--file PATH] [--json] [--entry K --set-kernel|--set-initrd|--set-root|--add-root V] "
     "[--commit]: show or edit a GRUB or ELILO configuration",
     GrubConfig},
    {"cat", "--disk N --partition P PATH [--fork NAME]: print a file (or its named fork) of a partition's file system",
     CatFile},
    {"cp-out", "--disk N --partition P PATH DEST [--no-sync]: copy a file or tree out to DEST", CopyOut},
    {"put", "--disk N --partition P SRC PATH [-R] [--fork NAME] [--commit]: copy a local file into a partition's "
     "file system (or into a file's named fork), or with -R a folder",
     PutFile},
    {"mkdir", "--disk N --partition P PATH [--commit]: make a directory in a partition's file system", MakeDirectory},
    {"rm", "--disk N --partition P PATH [--commit]: remove a file or tree from a partition's file system", RemoveEntry},
    {"mv", "--disk N --partition P OLD NEW [--commit]: move a file or tree within a partition's file system", MoveEntry},
    {"short-name", "--disk N --partition P PATH NAME [--commit]: give a file or directory a short name", SetShortName},
    {"get-security", "--disk N --partition P PATH: print an entry's security descriptor in hex", GetSecurity},
    {"set-security", "--disk N --partition P PATH --descriptor-file FILE [--commit]: set an entry's security "
     "descriptor", SetSecurity},
    {"backup", "--disk N --partition P PATH ARCHIVE: back one entry up with all its data into a local archive",
     BackupEntry},
    {"restore", "--disk N --partition P ARCHIVE PATH [--commit]: restore an archived entry as PATH", RestoreEntry},
    {"vfs-ls", "URI [-l] [-R] [--disk N --partition P]: list the place a URI names", VfsList},
    {"loader-files", "[--json] [--cat NAME | --put NAME=SRC [--commit]]: list, print or rewrite the files of the "
     "maker's installed loader", LoaderFiles},
    {"install-loader", "--files FOLDER [...] [--commit] | --recover --disk N --partition P [--commit] | --rollback "
     "[--commit]: install the maker's loader on the BIOS machine, point sector 0 at it again, or write back the "
     "sector 0 it replaced", InstallLoader},
    {"vfs-providers", ": the URI prefixes the file-management add-on offers, with their flags", VfsProviders},
    {"vfs-du", "URI: count the files, folders and bytes of the tree a URI names", VfsUsage},
    {"vfs-info", "URI: every property of the item a URI names", VfsInfo},
    {"vfs-watch", "URI [--seconds S]: one line per change notice of the folder a URI names", VfsWatch},
    {"vfs-cat", "URI: print the file a URI names", VfsCat},
    {"vfs-put", "SRC URI [--append] [--commit]: write a local file into the file a URI names", VfsPut},
    {"vfs-mkdir", "URI NAME [--commit]: make a folder in the folder a URI names", VfsMkdir},
    {"vfs-rm", "URI [-R] [--commit]: remove the entry a URI names", VfsRemove},
    {"vfs-mv", "URI NEWNAME [--commit]: rename the folder a URI names", VfsMove},
    // Network shares.
    {"net-ls", "WHERE [-l]: list a share URI (smb://..., nfs://...) or a network path (net, \\\\HOST\\share)",
     NetList},
    {"net-cat", "WHERE FILE: print a file of a share directory", NetCat},
    // Files between two partitions' file systems, or a partition's and a folder.
    {"copy-files", "(--disk N --partition P | --from-folder DIR) [PATH] (--to-disk M --to-partition Q [--to PATH] | "
     "--to-folder DIR) [--commit]: copy a file or tree into another partition's file system or a folder with all "
     "its metadata", CopyFilesBetweenPartitions},
    // Links and what an entry carries besides its data.
    {"ln", "--disk N --partition P [-s] TARGET PATH [--commit]: make a hard or (-s) symbolic link", MakeLink},
    {"chmod", "--disk N --partition P MODE PATH [--commit]: set an entry's permission bits (octal)", ChangeMode},
    {"chown", "--disk N --partition P UID[:GID] PATH [--commit]: set an entry's owner and group", ChangeOwner},
    {"touch", "--disk N --partition P PATH [--mtime T] [--atime T] [--crtime T] [--commit]: set an entry's times",
     TouchEntry},
    {"clear-disk", "--disk N [--force] [--commit]: delete every partition of a disk and drop its table", ClearDisk},
    {"configure-os", "(--primary-group G | --clear-primary-group) [--os S] [--commit]: set or clear a system's "
     "primary dynamic group", ConfigureOperatingSystem},
    {"set-letter", "--disk N --partition P (--letter L | --no-letter) --os ID [--commit]: give or take a "
     "partition's drive letter in a Windows system", SetLetter},
    {"migrate-disks", "--group N --into M [--commit]: move a dynamic group's disks into another group", MigrateDisks},
    {"convert-disk", "--disk N --to dos|gpt|ldm|raw [--force] [--commit]: convert a disk, keeping its volumes",
     ConvertDisk},
    {"copy-disk", "--disk N (--to-disk M [--exact] | --target-disk M [--clone]) [--commit]: copy a whole disk onto another, emptied first", CopyDisk},
    {"backup-volume", "--disk N [--partition P[,P...]] ARCHIVE [--sector-by-sector] [--commit]: back partitions or "
     "a whole disk up into an archive file", BackupVolume},
    {"check-archive", "ARCHIVE: read an archive whole against its digests", CheckArchive},
    {"open-archive", "ARCHIVE [--json]: list the disks and partitions an archive holds", OpenArchive},
    {"restore-volume", "ARCHIVE --source-disk K [--source-partition Q] --disk N [--partition P | --free F] [--start S] "
     "[--size SIZE] [--no-stretch] [--commit]: restore an archived partition or disk", RestoreVolume},
    {"resume", "--disk N --partition P [--commit | --abandon]: finish a data move a cut interrupted", ResumeCommand},
    // Raw bytes of a disk or a partition.
    {"sectors", "(read | write | fill | search | copy) --disk N [--partition P] --at POS ... [--commit]: read, "
     "write, fill, search or copy raw bytes (sectors COMMAND --help)", SectorsCommand},
    // Virtual disk images.
    {"create-vmdk", "PATH --size SIZE [--adapter ide|buslogic|lsilogic] [--flat] [--split] [--vmfs|--esx2] "
     "[--commit]: make a new VMDK image (without --commit list its files)", CreateVmdkCommand},
    {nullptr, nullptr, nullptr},
};

// Compares whole names with case, so "View" or "vie" finds nothing and gives null. The walk stops
// at the row without a name.
const Command* FindCommand(const char* name) {
  for (const Command* c = kCommands; c->name; ++c) {
    if (std::strcmp(c->name, name) == 0) return c;
  }
  return nullptr;
}

// Tells from the table whether a command belongs to those that write. For most it is a property of
// the command and not of this run: delete-volume answers true with or without --commit, view
// answers false. The three named ones are exceptions and have to be tested before the help text is
// searched.
bool ChangesDisks(const Command& command, int argc, char** argv) {
  // This command can send a reading or a writing routine, so the flag on the line decides. The
  // same holds for "sectors", whose reads and writes share one name.
  if (std::strcmp(command.name, "call") == 0) return AsksToCommit(argc, argv);
  // Answers false even with --commit, so a caller cannot learn from here that this command may
  // write.
  if (std::strcmp(command.name, "resume") == 0) return false;
  if (std::strcmp(command.name, "sectors") == 0) return AsksToCommit(argc, argv);
  return std::strstr(command.summary, "[--commit]") != nullptr;
}

// Works on the raw arguments, so it can be asked before a command has parsed them. It matches the
// bare word anywhere, also where it stands as another flag's value. "--commit=x" does not match,
// and ParseFlags refuses a value on a switch.
bool AsksToCommit(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--commit") == 0) return true;
  }
  return false;
}

// Looks a name up in the plug-in and reports the miss itself, with the plug-in's path. Callers
// test for null and return without a second message.
void* RequireExport(Session& session, const char* name) {
  void* address = session.plugin.Find(name);
  if (!address) ReportError(session, "", session.plugin.Path() + ": not exported: " + name);
  return address;
}

// Goes from a disk's model text back to the image behind it by building the model of each image's
// position and comparing. An empty answer means that no image of the session has this model.
std::string ImageOfModel(const Session& session, const std::string& model) {
  for (size_t i = 0; i < session.images.size(); ++i)
    if (model == ImageModel(i)) return session.images[i];
  return std::string();
}

void ReportError(Session& session, const std::string& subject, const std::string& reason) {
  // With a subject the line reads "corvane_host: view: SUBJECT: reason"; an empty one drops out
  // together with its colon. The joined text is a temporary that lives until the fprintf call is
  // done, so its pointer is valid there but could not be kept for a later statement.
  std::fprintf(session.err, "corvane_host: %s: %s%s\n", session.command,
               subject.empty() ? "" : (subject + ": ").c_str(), reason.c_str());
}

}  // namespace Host
