/*
 * Carries out a conversion of one disk to another partition scheme in two engine calls:
 * ApplyContext queues the change on the loaded view, and Perform writes it when --commit is given.
 * The flags are checked first, so a bad command line returns kBadUsage before the components are
 * loaded. The chosen disk and group are then looked up in the view, and their ids, not their
 * numbers, go into the context. The view that comes back from the first call serves both as the
 * printed plan and as the body of the second.
 */
#include "hostlibs/host/convert_commands.h"

#include <cstdio>
#include <string>

#include "hostlibs/host/command_line.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/operation_commands.h"
#include "hostlibs/host/routine_call.h"
#include "hostlibs/host/view_records.h"

namespace Host {

namespace {

// The interface version the operation contexts are written for.
constexpr uint64_t kContextVersion = 5;

// The context's scheme text for a table name the user gives.
const char* SchemeText(const std::string& name) {
  // The match is exact and case-sensitive. Aliases fold into one scheme here, so later checks
  // compare only the PS_ text: "dynamic" and "ldm" both give PS_LDM. A null answer makes the
  // caller report bad usage.
  if (name == "dos" || name == "mbr") return "PS_MBR";
  if (name == "gpt") return "PS_GPT";
  if (name == "ldm" || name == "dynamic") return "PS_LDM";
  if (name == "raw") return "PS_RAW";
  return nullptr;
}

// `groupId` empty: a dynamic disk makes a group of its own.
std::string ConvertContext(const std::string& diskId, const char* scheme, const std::string& groupId) {
  const std::string code = "<OperationCode>OPERATION_CONVERT_DISK</OperationCode>";
  // An optional field is always present in the context: is_init 0 marks it unset and carries no
  // value, is_init 1 is followed by the value.
  const std::string target =
      groupId.empty() ? "<optional><is_init>0</is_init></optional>"
                      : "<optional><is_init>1</is_init><value>" + EscapedText(groupId) + "</value></optional>";
  // Both ids are escaped because they are spliced into XML as text; the scheme needs no escaping,
  // being one of the constants from SchemeText.
  const std::string impl = "<DiskID>" + EscapedText(diskId) + "</DiskID><PsType><optional><is_init>1</is_init><value>" +
                           scheme + "</value></optional></PsType><TargetGroupID>" + target +
                           "</TargetGroupID><OperatingSystemID><optional><is_init>0</is_init></optional>"
                           "</OperatingSystemID><ResultGroupID>00000000-0000-0000-0000-000000000000</ResultGroupID>";
  // This context is the one whose opcode comes after its fields.
  return "<context><Context><operationCode>" + code + "</operationCode><impl>" + impl + "<Opcode>" + code +
         "</Opcode></impl></Context></context>";
}

// The prefix goes on every line, so planned and written layouts stay distinguishable in the
// output. The casts match %llu whatever type uint64_t is on the platform.
void PrintPartitions(FILE* out, const char* prefix, const DiskListing& disk) {
  std::fprintf(out, "%s label=%s\n", prefix, disk.label.c_str());
  for (const Extent& p : disk.partitions)
    std::fprintf(out, "%s start=%llu size=%llu\n", prefix, static_cast<unsigned long long>(p.start),
                 static_cast<unsigned long long>(p.size));
}

}  // namespace

int ConvertDisk(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "convert-disk",
      "--disk N --to dos|gpt|ldm|raw [--group G] [--force] [--commit]",
      "Convert a disk to another partition scheme and keep its volumes: those the new scheme cannot keep in "
      "place are moved, file system and all, and made again. To raw the volumes are not made again. A disk "
      "made dynamic joins group G, or without --group makes a group of its own.",
      {{"--disk", "N", "the disk, as view numbers them from 0"},
       {"--to", "SCHEME", "dos, gpt, ldm (a dynamic disk) or raw"},
       {"--group", "G", "with --to ldm: the dynamic group the disk joins, as view numbers the groups"},
       {"--force", nullptr, "write even over a file-system or RAID signature the view does not show"},
       {"--commit", nullptr, "write the change; without it nothing is written"}},
      0,
      0};
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  if (!RequireFlags(syntax, flags, {"--disk", "--to"}, session.err)) return kBadUsage;
  uint64_t index = 0;
  if (!NumberFlag(syntax, flags, "--disk", index, session.err)) return kBadUsage;
  const char* scheme = SchemeText(flags.Value("--to"));
  if (scheme == nullptr) return BadUsage(syntax, session.err, "--to takes dos, gpt, ldm or raw, not " + flags.Value("--to"));

  uint64_t groupNumber = 0;
  const bool joining = flags.Has("--group");
  // Tests the mapped scheme, so --to dynamic accepts a group as --to ldm does. The std::string
  // makes this a comparison of text rather than of pointers.
  if (joining && std::string(scheme) != "PS_LDM") return BadUsage(syntax, session.err, "--group is for --to ldm");
  if (joining && !NumberFlag(syntax, flags, "--group", groupNumber, session.err)) return kBadUsage;

  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, index, chosen);
  if (!disk) return kFailed;
  std::string groupId;
  if (joining) {
    const std::vector<GroupListing> groups = ListGroups(chosen.view);
    // Groups count from 0: with two listed, 0 and 1 pass and 2 is refused. This has to wait for
    // the view, which alone knows how many there are.
    if (groupNumber >= groups.size()) {
      ReportError(session, disk->image,
                  "--group: the view lists " + std::to_string(groups.size()) + " dynamic groups, no group " +
                      std::to_string(groupNumber));
      return kFailed;
    }
    groupId = groups[groupNumber].id;
  }
  Packet applyReply;
  const Element queued = ApplyContext(session, components, chosen.view, ConvertContext(disk->id, scheme, groupId),
                                      kContextVersion, applyReply, status);
  // An empty element means the engine call failed, and status already holds the exit status to
  // return.
  if (!queued) return status;
  const std::vector<DiskListing> planned = ListDisks(queued);
  const std::string what = "disk " + std::to_string(index) + " from " + disk->label + " to " + flags.Value("--to");
  if (!flags.Has("--commit")) {
    std::fprintf(session.out, "convert-disk: will convert %s\n", what.c_str());
    if (index < planned.size()) PrintPartitions(session.out, "planned:", planned[index]);
    std::fprintf(session.err, "convert-disk: queued only; nothing was written (--commit writes it)\n");
    return 0;
  }
  // Asked only on the commit path and before Perform, so a dry run is never refused for a
  // signature.
  if (!SignaturesAllowWrite(session, *disk, 0, 0, flags.Has("--force"))) return kFailed;
  const RoutineName& perform = *FindRoutine("DiskManagerEx", "Perform");
  // Perform is given the queued view, not chosen.view, which does not contain the conversion.
  const std::string performText = RequestWithView(perform, queued, "");
  CallResult performed =
      Call(session, components, perform, Bytes(performText.begin(), performText.end()), kContextVersion);
  if (performed.status != 0) return performed.status;
  std::fprintf(session.out, "convert-disk: converted %s\n", what.c_str());
  // The view numbers disks by their tables' kinds: the converted one is
  // found again by its image, not by its old number.
  const std::string image = disk->image;
  ChosenDisk after;
  // Index 0 only serves to load a fresh listing; the loop below searches all its disks. A failure
  // here still returns 0, since the conversion itself has already succeeded and only the closing
  // printout is lost.
  if (!ChooseDisk(session, components, 0, after)) return 0;
  for (const DiskListing& now : after.disks)
    if (now.image == image) PrintPartitions(session.out, "on disk:", now);
  return 0;
}

}  // namespace Host
