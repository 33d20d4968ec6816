#include "hostlibs/host/operation_commands.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/dynamic_commands.h"
#include "hostlibs/host/fat_label.h"
#include "hostlibs/host/file_system_names.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/partition_types.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/short_file_system.h"
#include "hostlibs/host/signature_probe.h"
#include "hostlibs/host/sizes.h"
#include "hostlibs/host/system_choice.h"

namespace Host {

namespace {

// The interface version the change requests speak: the type byte of a
// change context travels from version 4 on.
constexpr uint64_t kContextVersion = 5;

struct Target {
  uint64_t disk = 0;
  uint64_t partition = 0;
  bool commit = false;
  bool force = false;
  std::string type;  // set-type
  bool off = false;  // set-active
  std::string label;  // set-label, UTF-8
  bool primary = false;  // change-volume
  bool logical = false;
  std::string size;    // change-volume's resize, as the user wrote them
  std::string offset;
  const char* offsetFlag = "--offset";  // the flag the new start came by
  std::string cluster;  // resize-volume: the file system's new cluster size, as written
  const FileSystemName* fileSystem = nullptr;  // format-volume: the kind asked for
  bool haveLabel = false;  // --label given (it may be empty)
};

// The flags every one of these commands takes; `extra` adds its own.
CommandSyntax SyntaxOf(const char* command, const char* synopsis, const char* description,
                       std::vector<FlagSpec> extra,
                       const char* forceHelp = "write even over a file-system or RAID signature the view does not show") {
  std::vector<FlagSpec> flags = {
      {"--disk", "N", "the disk, as view numbers them from 0"},
      {"--partition", "P", "the partition, by the number view shows (as Linux names it, from 1)"},
  };
  flags.insert(flags.end(), extra.begin(), extra.end());
  flags.push_back({"--force", nullptr, forceHelp});
  flags.push_back({"--commit", nullptr, "write the change; without it nothing is written"});
  return CommandSyntax{command, synopsis, description, flags, 0, 0};
}

// `valuesRequired`: a command's own flag with a value (--type, --label) is
// what it changes, so it must be there.
bool ParseTarget(Session& session, const CommandSyntax& syntax, int argc, char** argv, Target& t, int& status,
                 bool valuesRequired = true) {
  ParsedFlags flags;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return false;
  status = kBadUsage;
  if (!RequireFlags(syntax, flags, {"--disk", "--partition"}, session.err)) return false;
  for (const FlagSpec& f : syntax.flags)
    if (valuesRequired && f.value && !RequireFlags(syntax, flags, {f.name}, session.err)) return false;
  for (const char* name : {"--size", "--offset", "--start", "--cluster"})
    if (flags.Has(name) && flags.Value(name).empty()) {
      BadUsage(syntax, session.err, std::string(name) + " needs a value");
      return false;
    }
  if (!TextFlag(syntax, flags, "--label", t.label, session.err)) return false;
  if (!NumberFlag(syntax, flags, "--disk", t.disk, session.err) ||
      !NumberFlag(syntax, flags, "--partition", t.partition, session.err))
    return false;
  if (t.partition == 0 || t.partition > UINT32_MAX) {
    BadUsage(syntax, session.err, "--partition needs a partition number from 1, not " + flags.Value("--partition"));
    return false;
  }
  t.commit = flags.Has("--commit");
  t.force = flags.Has("--force");
  t.off = flags.Has("--off");
  t.type = flags.Value("--type");
  t.primary = flags.Has("--primary");
  t.logical = flags.Has("--logical");
  t.size = flags.Value("--size");
  t.offset = flags.Value("--offset");
  t.cluster = flags.Value("--cluster");
  t.haveLabel = flags.Has("--label");
  if (!FileSystemFlag(syntax, flags, t.fileSystem, session.err)) return false;
  if (flags.Has("--start")) {
    // A sector number only: a start in bytes would be rounded to one
    // silently, and the table counts sectors.
    uint64_t sector = 0;
    if (!ParseDecimal(flags.Value("--start"), sector)) {
      BadUsage(syntax, session.err, "--start takes a sector number, not " + flags.Value("--start"));
      return false;
    }
    t.offset = flags.Value("--start");
    t.offsetFlag = "--start";
  }
  status = 0;
  return true;
}

}  // namespace

std::string OptionalField(const char* name, const std::string& value, bool set) {
  std::string element = std::string("<") + name + "><optional><is_init>" + (set ? "1" : "0") + "</is_init>";
  if (set) element += "<value>" + value + "</value>";
  return element + "</optional></" + name + ">";
}

std::string ContextElement(const char* opcode, const std::string& impl) {
  const std::string code = std::string("<OperationCode>") + opcode + "</OperationCode>";
  return "<context><Context><operationCode>" + code + "</operationCode><impl><Opcode>" + code + "</Opcode>" + impl +
         "</impl></Context></context>";
}

std::string MigrateDisksContext(const std::string& source, const std::string& target) {
  // The result is the engine's to fill in; the source's id stands in.
  return ContextElement("OPERATION_MIGRATE_DISKS", "<SourceGroupID>" + EscapedText(source) + "</SourceGroupID>" +
                                                       OptionalField("SourceDisks", "", false) +
                                                       OptionalField("TargetGroupID", EscapedText(target), true) +
                                                       "<ResultGroupID>" + EscapedText(source) + "</ResultGroupID>");
}

namespace {

std::string DeleteContext(const std::string& volumeId) {
  // No wipe: the engine's delete carries none.
  return ContextElement("OPERATION_DELETE_VOLUME",
                        "<VolumeID>" + EscapedText(volumeId) + "</VolumeID>" + OptionalField("WipePassCount", "", false));
}

// The one change a command asks for: a field of the change context and its
// value; every other field stays unset, so the engine makes only that change.
struct Change {
  const char* field;
  std::string value;
};

// `sectorSize`: the context carries the "SectorSize" field; a format's
// does not.
std::string FieldsContext(const char* opcode, const std::string& spaceId, const std::vector<Change>& changes,
                          bool sectorSize) {
  static const char* const kFields[] = {"Letter",
                                        "Offset",
                                        "Size",
                                        "FileSystemType",
                                        "BlockSize",
                                        "SectorSize",
                                        "PartitionType",
                                        "Label",
                                        "LayoutType",
                                        "HumanReadableName",
                                        "Primary",
                                        "Active",
                                        "Boot",
                                        "System",
                                        "HiddenType",
                                        "TargetSpaceId",
                                        "SourceSpaceId",
                                        "ResultPartitionId",
                                        "Space",
                                        "Retained",
                                        "OperatingSystemID",
                                        "PreferableSpace",
                                        "ExactSpace",
                                        "MbrSpecificPartitionType",
                                        "SpacePerINode"};
  std::string impl;
  for (const char* field : kFields) {
    if (!sectorSize && std::strcmp(field, "SectorSize") == 0) continue;
    if (std::strcmp(field, "TargetSpaceId") == 0)
      impl += OptionalField(field, EscapedText(spaceId), true);
    else {
      const Change* change = nullptr;
      for (const Change& c : changes)
        if (std::strcmp(field, c.field) == 0) change = &c;
      impl += OptionalField(field, change ? change->value : std::string(), change != nullptr);
    }
  }
  return ContextElement(opcode, impl);
}

std::string ChangesContext(const std::string& spaceId, const std::vector<Change>& changes) {
  return FieldsContext("OPERATION_CHANGE_VOLUME", spaceId, changes, true);
}

std::string ChangeContext(const std::string& spaceId, const Change& change) {
  return ChangesContext(spaceId, {change});
}

// The partition's description in the command's answer.
std::string Describe(const DiskListing& disk, uint64_t diskIndex, uint64_t number, const Extent& p) {
  char text[192];
  std::snprintf(text, sizeof text, "partition %" PRIu64 " of disk %" PRIu64 " (start=%" PRIu64 " size=%" PRIu64 ", %s)",
                number, diskIndex, p.start, p.size, HumanSize(p.size * disk.sectorSize).c_str());
  return text;
}

// The engine may write a type byte in another form than asked (0b as 0c
// past the CHS limit, 04 as 06 past 65535 sectors): the queued view says
// which, and the answer says so when it is not the one asked for.
std::string TypeNote(Element queued, uint64_t diskIndex, const std::string& id,
                     const std::string& asked) {
  const std::vector<DiskListing> disks = ListDisks(queued);
  PartitionType wanted;
  PartitionType queuedType;
  std::string why;
  if (diskIndex >= disks.size() || !ParsePartitionType("dos", asked, wanted, why)) return std::string();
  for (const Extent& p : disks[diskIndex].partitions) {
    if (p.id != id || p.typeCode.empty() || !ParsePartitionType("dos", p.typeCode, queuedType, why) ||
        queuedType.mbr == wanted.mbr)
      continue;
    char note[96];
    std::snprintf(note, sizeof note, "; the engine writes 0x%02x, the form of the type for where the partition lies",
                  queuedType.mbr);
    return note;
  }
  return std::string();
}

// What each command does, as said before and after the commit.
struct Operation {
  const char* command;
  const char* willDo;  // "delete", "hide", ...
  const char* done;    // "deleted", "hidden", ...
  // After the commit: says what the disk now holds; null for nothing more.
  void (*after)(Session& session, PluginComponents& components, const Target& t) = nullptr;
  // Reads the view the engine would leave: a line for the answer in
  // `note` (empty for none), or false with the reason to refuse.
  bool (*planned)(Element queued, const Target& t, const DiskListing& disk, const Extent& p,
                  std::string& note, std::string& why) = nullptr;
  // The command on a volume of a dynamic disk; null: as on a partition.
  int (*dynamic)(Session& session, PluginComponents& components, ChosenDisk& chosen, const Target& t) = nullptr;
  // Before anything is queued, dry run or not: false after the line that
  // says why the partition is not to be touched; null for no check.
  bool (*before)(Session& session, const DiskListing& disk, const Extent& p, const Target& t) = nullptr;
  // After the engine refused the change (its error line printed): a line
  // more on what of the request it could not take; null for none.
  void (*refused)(Session& session, PluginComponents& components, Element view, const Target& t,
                  const DiskListing& disk, const Extent& p) = nullptr;
};

// The partition `number` of the chosen disk; null after an error naming the
// image.
const Extent* ChoosePartition(Session& session, const DiskListing& disk, uint64_t number, const char* command) {
  const Extent* partition = FindPartition(disk, static_cast<uint32_t>(number));
  if (!partition) {
    ReportError(session, session.subject, "no partition " + std::to_string(number));
    return nullptr;
  }
  if (partition->kind == "extended") {
    // The engine keeps the container for itself: it goes with its last
    // logical partition.
    ReportError(session, session.subject,
                "partition " + std::to_string(number) + " is the extended container; " + command +
                    " works on the partitions themselves");
    return nullptr;
  }
  return partition;
}

// The resize that finishes a grow cut before its file system grew: to
// the partition's own extent, nothing else asked.
bool GrowsToFill(const Target& t, const DiskListing& disk, const Extent& p) {
  if (t.size.empty() || !t.cluster.empty() || t.primary || t.logical) return false;
  uint64_t size = 0, start = p.start;
  std::string why;
  if (!ParseSectors(t.size, disk.sectorSize, false, false, size, why)) return false;
  if (!t.offset.empty() && !ParseSectors(t.offset, disk.sectorSize, false, false, start, why)) return false;
  return size == p.size && start == p.start;
}

int Run(Session& session, const Operation& op, const Target& t,
        std::string (*makeContext)(const Target& t, const DiskListing& disk, const Extent& p, std::string& detail,
                                   std::string& why)) {
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* chosenDisk = ChooseDisk(session, components, t.disk, chosen);
  if (!chosenDisk) return kFailed;
  const DiskListing& disk = *chosenDisk;
  if (disk.label == "ldm" && op.dynamic) return op.dynamic(session, components, chosen, t);
  const Element view = chosen.view;
  const Extent* partition = ChoosePartition(session, disk, t.partition, op.command);
  if (!partition) return kFailed;
  if (!GrowsToFill(t, disk, *partition) && !ShortFileSystemAllowsWrite(session, t.disk, disk, *partition, t.force))
    return kFailed;
  if (op.before && !op.before(session, disk, *partition, t)) return kFailed;
  std::string detail;
  std::string why;
  const std::string context = makeContext(t, disk, *partition, detail, why);
  if (context.empty()) {
    ReportError(session, session.subject, why);
    return kFailed;
  }
  Packet applyReply;
  int status = 0;
  const Element queued = ApplyContext(session, components, view, context, kContextVersion, applyReply, status);
  if (!queued) {
    if (op.refused) op.refused(session, components, view, t, disk, *partition);
    return status;
  }
  std::string what = Describe(disk, t.disk, t.partition, *partition) + detail;
  if (!t.type.empty() && disk.label == "dos") what += TypeNote(queued, t.disk, partition->id, t.type);
  std::string planned;
  if (op.planned && !op.planned(queued, t, disk, *partition, planned, why)) {
    ReportError(session, session.subject, why);
    return kFailed;
  }
  if (!t.commit) {
    std::fprintf(session.out, "%s: will %s %s\n%s", op.command, op.willDo, what.c_str(), planned.c_str());
    std::fprintf(session.err, "%s: queued only; nothing was written (--commit writes it)\n", op.command);
    return 0;
  }
  if (!SignaturesAllowWrite(session, disk, 0, 0, t.force)) return kFailed;
  const RoutineName& perform = *FindRoutine("DiskManagerEx", "Perform");
  const std::string performText = RequestWithView(perform, queued, "");
  CallResult performed =
      Call(session, components, perform, Bytes(performText.begin(), performText.end()), kContextVersion);
  if (performed.status != 0) return performed.status;
  std::fprintf(session.out, "%s: %s %s\n%s", op.command, op.done, what.c_str(), planned.c_str());
  if (op.after) op.after(session, components, t);
  return 0;
}

std::string MakeSetLabel(const Target& t, const DiskListing&, const Extent& p, std::string& detail, std::string& why) {
  std::string stored = t.label;
  if (IsFatIdentifier(p.fileSystem) && !FatLabelAsStored(t.label, true, stored, why)) return std::string();
  detail = " from " + Common::JsonString(p.fsLabel) + " to " + Common::JsonString(stored);
  return ChangeContext(p.id, {"Label", EscapedText(t.label)});
}

// The file system's own rules may cut a label (at a byte limit, say):
// the view read again shows what landed.
void LabelOnDisk(Session& session, PluginComponents& components, const Target& t) {
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, t.disk, chosen);
  const Extent* p = disk ? FindPartition(*disk, static_cast<uint32_t>(t.partition)) : nullptr;
  if (p && p->haveFileSystem) std::fprintf(session.out, "on disk: label=%s\n", Common::JsonString(p->fsLabel).c_str());
}

// The engine aligns the extent asked for to the table's rules: the view
// read again shows where the partition landed, and with a new cluster size
// the one the file system now has.
void ExtentOnDisk(Session& session, PluginComponents& components, const Target& t) {
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, t.disk, chosen);
  const Extent* p = disk ? FindPartition(*disk, static_cast<uint32_t>(t.partition)) : nullptr;
  if (!p) return;
  std::fprintf(session.out, "on disk: start=%" PRIu64 " size=%" PRIu64 "\n", p->start, p->size);
  if (!t.cluster.empty() && p->haveFileSystem) std::fprintf(session.out, "on disk: cluster=%" PRIu64 "\n", p->blockSize);
}

std::string MakeDelete(const Target&, const DiskListing&, const Extent& p, std::string&, std::string&) {
  return DeleteContext(p.id);
}

std::string MakeSetType(const Target& t, const DiskListing& disk, const Extent& p, std::string& detail,
                        std::string& why) {
  PartitionType type;
  if (!ParsePartitionType(disk.label, t.type, type, why)) return std::string();
  // The change context carries a dos type byte only: the engine would answer
  // a GPT type with success and change nothing.
  if (disk.label == "gpt") {
    why = "a gpt partition's type cannot be changed: the change request carries a dos type byte only";
    return std::string();
  }
  if (disk.label != "dos") {
    why = "a " + disk.label + " partition's type cannot be set";
    return std::string();
  }
  if (IsExtendedType(type.mbr)) {
    why = "--type " + t.type + ": the extended container's type is the engine's own to give";
    return std::string();
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, " to type 0x%02x", type.mbr);
  detail = hex;
  return ChangeContext(p.id, {"MbrSpecificPartitionType", std::to_string(type.mbr)});
}

std::string MakeSetActive(const Target& t, const DiskListing& disk, const Extent& p, std::string& detail,
                          std::string& why) {
  if (disk.label != "dos") {
    why = "only a dos partition has an active flag";
    return std::string();
  }
  if (!p.primary) {
    why = "only a primary partition can be active";
    return std::string();
  }
  detail = t.off ? " not active" : " active (any other partition loses the flag)";
  return ChangeContext(p.id, {"Active", t.off ? "0" : "1"});
}

// The engine hides a partition through its dos type byte; on other tables
// it would report a change it does not make.
std::string HiddenContext(const DiskListing& disk, const Extent& p, const char* mode, std::string& why) {
  if (disk.label != "dos") {
    why = "only a dos partition can be hidden or shown (by its type byte)";
    return std::string();
  }
  return ChangeContext(p.id, {"HiddenType", mode});
}

std::string MakeHide(const Target&, const DiskListing& disk, const Extent& p, std::string&, std::string& why) {
  return HiddenContext(disk, p, "HM_NORMAL", why);
}

std::string MakeShow(const Target&, const DiskListing& disk, const Extent& p, std::string&, std::string& why) {
  return HiddenContext(disk, p, "HM_NONE", why);
}

// The cluster size `text` asks for, in bytes: a power of two of at least a
// sector; false with the reason.
bool ParseClusterBytes(const std::string& text, uint64_t sectorSize, uint64_t& bytes, std::string& why) {
  // Counted in bytes: a plain number, or one with a unit (64K).
  if (!ParseSectors(text, 1, false, false, bytes, why)) {
    why = "--cluster: " + why;
    return false;
  }
  if (bytes < sectorSize) {
    why = "--cluster " + text + ": " + std::to_string(bytes) + " bytes is less than a sector (" +
          std::to_string(sectorSize) + " bytes)";
    return false;
  }
  if ((bytes & (bytes - 1)) != 0) {
    why = "--cluster " + text + ": " + std::to_string(bytes) + " bytes is not a power of two";
    return false;
  }
  if (bytes > UINT32_MAX) {
    why = "--cluster " + text + ": " + std::to_string(bytes) + " bytes is too large";
    return false;
  }
  return true;
}

// The sectors a partition may take where it lies: its own and the free
// spaces either side of it.
void RoomAround(const DiskListing& disk, const Extent& p, uint64_t& begin, uint64_t& end) {
  begin = p.start;
  end = p.start + p.size;
  for (const Extent& f : disk.free) {
    if (f.start + f.size == begin) begin = f.start;
    if (f.start == end) end = f.start + f.size;
  }
}

std::string SizeDoesNotFit(const Target& t, const DiskListing& disk, uint64_t size, uint64_t start,
                           uint64_t largest) {
  char text[256];
  std::snprintf(text, sizeof text,
                "--size %s (%" PRIu64 " sectors) does not fit: the most partition %" PRIu64
                " can take from start=%" PRIu64 " is %" PRIu64 " sectors (%s)",
                t.size.empty() ? std::to_string(size).c_str() : t.size.c_str(), size, t.partition, start, largest,
                HumanSize(largest * disk.sectorSize).c_str());
  return text;
}

// A move without --size keeps the size: the file system's, where it ends
// well short of its entry (a shift cut while its entry spanned both
// places keeps the widened entry).
uint64_t KeptSize(const DiskListing& disk, const Extent& p) {
  return FileSystemShort(disk, p) ? FileSystemSectors(disk, p) : p.size;
}

// A new extent: the context counts bytes, and its sector size is the one
// the engine turns them back into sectors with. A new cluster size goes
// with it, in bytes too; alone it keeps the extent.
std::string MakeResize(const Target& t, const DiskListing& disk, const Extent& p, std::string& detail,
                       std::string& why) {
  uint64_t size = KeptSize(disk, p);
  uint64_t start = p.start;
  if (!t.size.empty() && !ParseSectors(t.size, disk.sectorSize, false, false, size, why)) {
    why = "--size: " + why;
    return std::string();
  }
  if (!t.offset.empty() && !ParseSectors(t.offset, disk.sectorSize, false, false, start, why)) {
    why = std::string(t.offsetFlag) + ": " + why;
    return std::string();
  }
  uint64_t cluster = 0;
  if (!t.cluster.empty()) {
    if (!ParseClusterBytes(t.cluster, disk.sectorSize, cluster, why)) return std::string();
    if (!p.haveFileSystem) {
      why = "partition " + std::to_string(t.partition) + " holds no file system the engine reads; --cluster " +
            "sets a file system's cluster size";
      return std::string();
    }
  }
  // The partition's own extent grows a file system that does not fill it.
  if (size == p.size && start == p.start && t.cluster.empty() && !FileSystemShort(disk, p)) {
    why = "the partition lies at start=" + std::to_string(p.start) + " size=" + std::to_string(p.size) + " already";
    return std::string();
  }
  if (size > UINT64_MAX / disk.sectorSize || start > UINT64_MAX / disk.sectorSize) {
    why = "the new extent does not fit the disk's byte counts";
    return std::string();
  }
  char text[160];
  std::snprintf(text, sizeof text, " to start=%" PRIu64 " size=%" PRIu64 " (%s)", start, size,
                HumanSize(size * disk.sectorSize).c_str());
  detail = text;
  if (size == p.size && start == p.start && t.cluster.empty()) {
    std::snprintf(text, sizeof text, ", growing its file system from %" PRIu64 " sectors to fill it",
                  FileSystemSectors(disk, p));
    detail += text;
  }
  // A size beyond the room at the start the partition keeps is refused once
  // the engine has planned the room itself: its plan says where the aligned
  // room ends. A move lets the engine choose the start, as it says.
  uint64_t roomBegin = 0;
  uint64_t roomEnd = 0;
  RoomAround(disk, p, roomBegin, roomEnd);
  const uint64_t asked = start == p.start ? std::min(size, roomEnd - start) : size;
  std::vector<Change> changes = {{"SectorSize", std::to_string(disk.sectorSize)},
                                 {"Size", std::to_string(asked * disk.sectorSize)}};
  if (start != p.start) changes.push_back({"Offset", std::to_string(start * disk.sectorSize)});
  if (!t.cluster.empty()) {
    std::snprintf(text, sizeof text, " with clusters of %" PRIu64 " bytes (now %" PRIu64 ")", cluster, p.blockSize);
    detail += text;
    changes.push_back({"BlockSize", std::to_string(cluster)});
  }
  return ChangesContext(p.id, changes);
}

// The engine fits the extent asked for into the free space and the table's
// alignment, and may move or cut it to do so: where it plans another extent
// the answer says so before anything is written, and where it would leave
// the partition as it lies the request is refused rather than reported done.
bool PlannedExtent(Element queued, const Target& t, const DiskListing& disk, const Extent& p,
                   std::string& note, std::string& why) {
  uint64_t size = KeptSize(disk, p);
  uint64_t start = p.start;
  if ((!t.size.empty() && !ParseSectors(t.size, disk.sectorSize, false, false, size, why)) ||
      (!t.offset.empty() && !ParseSectors(t.offset, disk.sectorSize, false, false, start, why)))
    return false;
  const std::vector<DiskListing> disks = ListDisks(queued);
  if (t.disk >= disks.size()) return true;
  uint64_t roomBegin = 0;
  uint64_t roomEnd = 0;
  RoomAround(disk, p, roomBegin, roomEnd);
  const bool beyondRoom = start == p.start && size > roomEnd - start;
  for (const Extent& q : disks[t.disk].partitions) {
    uint64_t cluster = 0;
    if (q.id == p.id && !t.cluster.empty() && ParseClusterBytes(t.cluster, disk.sectorSize, cluster, why) &&
        q.haveFileSystem && q.blockSize != cluster) {
      // The engine takes the request and would report it done, but leaves
      // the cluster size as it is.
      why = "--cluster " + t.cluster + ": the engine would leave the blocks of " + q.fileSystem + " at " +
            std::to_string(q.blockSize) + " bytes";
      return false;
    }
    if (q.id != p.id || (q.start == start && q.size == size)) continue;
    char text[256];
    // Alignment may round a size; it never moves a start the user did not
    // give, nor cuts the size asked for. Where the engine cuts or moves
    // back, its plan ends where its aligned room does.
    const uint64_t plannedEnd = q.start + q.size;
    const bool kept = start == p.start;
    if (kept && (beyondRoom || q.start < start || q.size < size) && plannedEnd > start) {
      why = SizeDoesNotFit(t, disk, size, start, std::min(plannedEnd, roomEnd) - start);
      return false;
    }
    if (!kept && q.size < size && !(q.start == p.start && q.size == p.size)) {
      // Named from the start asked for where the engine's room reaches it.
      why = plannedEnd > start && q.start <= start ? SizeDoesNotFit(t, disk, size, start, plannedEnd - start)
                                                   : SizeDoesNotFit(t, disk, size, q.start, q.size);
      return false;
    }
    if (t.offset.empty() && q.start != p.start) {
      std::snprintf(text, sizeof text,
                    "start=%" PRIu64 " size=%" PRIu64 " does not fit: the engine would move the partition's "
                    "start to %" PRIu64 ", and a start moves only when asked",
                    start, size, q.start);
      why = text;
      return false;
    }
    if (q.start == p.start && q.size == p.size) {
      std::snprintf(text, sizeof text,
                    "start=%" PRIu64 " size=%" PRIu64 " does not fit: the engine would leave the partition at "
                    "start=%" PRIu64 " size=%" PRIu64,
                    start, size, p.start, p.size);
      why = text;
      return false;
    }
    std::snprintf(text, sizeof text,
                  "aligned: asked start=%" PRIu64 " size=%" PRIu64 ", the engine uses start=%" PRIu64
                  " size=%" PRIu64 "\n",
                  start, size, q.start, q.size);
    note = text;
    return true;
  }
  return true;
}

std::string MakeChangeVolume(const Target& t, const DiskListing& disk, const Extent& p, std::string& detail,
                             std::string& why) {
  if (!t.size.empty() || !t.offset.empty()) return MakeResize(t, disk, p, detail, why);
  if (disk.label != "dos") {
    why = "only a dos partition is primary or logical";
    return std::string();
  }
  if (t.primary == t.logical) {
    why = "give one of --primary and --logical";
    return std::string();
  }
  if (p.primary == t.primary) {
    why = std::string("partition ") + (p.primary ? "is primary" : "is logical") + " already";
    return std::string();
  }
  detail = t.primary ? " primary" : " logical";
  return ChangeContext(p.id, {"Primary", t.primary ? "1" : "0"});
}

// A new file system of the kind asked for; the label and the cluster size
// travel when given, else the engine chooses them.
std::string MakeFormat(const Target& t, const DiskListing& disk, const Extent& p, std::string& detail,
                       std::string& why) {
  std::vector<Change> changes = {{"FileSystemType", t.fileSystem->identifier}};
  detail = std::string(" as ") + t.fileSystem->name;
  if (t.haveLabel) {
    // A format keeps the letters as given, within FAT's own limits.
    std::string stored;
    if (IsFatIdentifier(t.fileSystem->identifier) && !FatLabelAsStored(t.label, false, stored, why))
      return std::string();
    changes.push_back({"Label", EscapedText(t.label)});
    detail += " labelled " + Common::JsonString(t.label);
  }
  if (!t.cluster.empty()) {
    if (std::strcmp(t.fileSystem->identifier, "FS_LINUXSWAP") == 0) {
      why = "--cluster: swap has no clusters";
      return std::string();
    }
    uint64_t cluster = 0;
    if (!ParseClusterBytes(t.cluster, disk.sectorSize, cluster, why)) return std::string();
    changes.push_back({"BlockSize", std::to_string(cluster)});
    detail += " with clusters of " + std::to_string(cluster) + " bytes";
  }
  return FieldsContext("OPERATION_FORMAT_VOLUME", p.id, changes, false);
}

// The partition in the view the engine would leave: by its id, or where
// it starts.
const Extent* QueuedPartition(Element queued, const Target& t, const Extent& p, std::vector<DiskListing>& disks) {
  disks = ListDisks(queued);
  if (t.disk >= disks.size()) return nullptr;
  for (const Extent& q : disks[t.disk].partitions)
    if (q.id == p.id) return &q;
  for (const Extent& q : disks[t.disk].partitions)
    if (q.start == p.start && q.kind != "extended") return &q;
  return nullptr;
}

// Why the host cannot look at a disk's bytes itself before a write.
std::string NotProbedBecause(const DiskListing& disk) {
  if (!disk.servedFile.empty()) return "it is read through the virtual disk " + disk.servedFile;
  return "it is no --image of this run";
}

// Like mkfs, a format does not go over what is there unasked: any
// signature libblkid finds in the partition, or a file system the engine
// reads there, stops it before anything is queued.
bool FormatAllowed(Session& session, const DiskListing& disk, const Extent& p, const Target& t) {
  if (disk.label == "ldm") {
    ReportError(session, session.subject,
                "disk " + std::to_string(t.disk) + " is a dynamic disk; format-volume formats partitions");
    return false;
  }
  if (t.force) return true;
  const std::string partition = "partition " + std::to_string(t.partition);
  const std::string where = disk.image.empty() ? session.subject : disk.image;
  if (!disk.image.empty()) {
    std::vector<Signature> found;
    std::string why;
    if (!ProbeSignatures(disk.image, p.start * disk.sectorSize, p.size * disk.sectorSize, found, why,
                         SignatureKinds::kEvery)) {
      ReportError(session, session.subject, why);
      return false;
    }
    if (!found.empty()) {
      std::string what = DescribeSignature(found.front());
      for (size_t i = 1; i < found.size(); ++i) what += " and " + DescribeSignature(found[i]);
      ReportError(session, where, partition + " holds " + what + " (use --force to format over it)");
      return false;
    }
  } else {
    std::fprintf(session.err, "%s: partition not probed for signatures: %s\n", session.command,
                 NotProbedBecause(disk).c_str());
  }
  if (p.haveFileSystem && !p.fileSystem.empty() && p.fileSystem != "FS_NONE") {
    ReportError(session, where,
                partition + " holds a file system the engine reads as " + p.fileSystem +
                    " (use --force to format over it)");
    return false;
  }
  return true;
}

// The engine plans the format before anything is written: where it would
// make another kind or other clusters than asked, the request is refused
// rather than reported done.
bool PlannedFormat(Element queued, const Target& t, const DiskListing& disk, const Extent& p, std::string& note,
                   std::string& why) {
  std::vector<DiskListing> disks;
  const Extent* q = QueuedPartition(queued, t, p, disks);
  if (!q || !q->haveFileSystem || q->fileSystem != t.fileSystem->identifier) {
    why = std::string("the engine would not make ") + t.fileSystem->name + " there" +
          (q && !q->fileSystem.empty() ? " (it plans " + q->fileSystem + ")" : std::string());
    return false;
  }
  uint64_t cluster = 0;
  if (!t.cluster.empty() && ParseClusterBytes(t.cluster, disk.sectorSize, cluster, why) && q->blockSize != cluster) {
    why = "--cluster " + t.cluster + ": the engine would make " + t.fileSystem->name + " with clusters of " +
          std::to_string(q->blockSize) + " bytes" + SmallestFormatNote(*t.fileSystem, cluster, true);
    return false;
  }
  note = "planned: filesystem=" + q->fileSystem + " label=" + Common::JsonString(q->fsLabel) +
         " cluster=" + std::to_string(q->blockSize) + "\n";
  const char* fat = disk.label == "dos" && std::strcmp(t.fileSystem->identifier, "FS_FAT16") == 0
                        ? FatKindOfDosType(q->typeCode)
                        : nullptr;
  if (fat && std::strcmp(fat, t.fileSystem->name) != 0)
    note += std::string("fs: the engine makes ") + fat + ", not " + t.fileSystem->name +
            ": the partition's cluster count decides\n";
  // The table entry follows the new kind: said before it is written.
  if (q->typeCode != p.typeCode)
    note += "type: the engine sets the partition's type to " + q->typeCode + " for " + t.fileSystem->name +
            " (now " + p.typeCode + ")\n";
  return true;
}

// The engine says only that the format is impossible: planned once more
// without the cluster size asked for (its error line kept to itself), it
// tells whether that size or the kind itself does not fit the partition.
void WhyFormatRefused(Session& session, PluginComponents& components, Element view, const Target& t,
                      const DiskListing& disk, const Extent& p) {
  const std::string partition = "partition " + std::to_string(t.partition) + " (" +
                                HumanSize(p.size * disk.sectorSize) + ", sectors of " +
                                std::to_string(disk.sectorSize) + " bytes)";
  const std::string kind = t.fileSystem->name;
  // Without --cluster the engine tries block sizes down to one sector.
  const std::string smallest =
      SmallestFormatNote(*t.fileSystem, std::max<uint64_t>(disk.sectorSize, 512), false);
  if (!t.fileSystem->makes) {
    ReportError(session, session.subject,
                "the engine cannot make " + kind + " on " + partition + ": it makes " + MadeFileSystemNameList());
    return;
  }
  if (t.cluster.empty()) {
    ReportError(session, session.subject, "the engine cannot make " + kind + " on " + partition + smallest);
    return;
  }
  Target plain = t;
  plain.cluster.clear();
  std::string detail;
  std::string why;
  const std::string context = MakeFormat(plain, disk, p, detail, why);
  FILE* quiet = std::fopen("/dev/null", "w");
  if (context.empty() || !quiet) {
    if (quiet) std::fclose(quiet);
    return;
  }
  FILE* const err = session.err;
  session.err = quiet;
  Packet reply;
  int status = 0;
  const Element planned = ApplyContext(session, components, view, context, kContextVersion, reply, status);
  session.err = err;
  std::fclose(quiet);
  std::vector<DiskListing> disks;
  const Extent* q = planned ? QueuedPartition(planned, t, p, disks) : nullptr;
  if (!q) {
    ReportError(session, session.subject, "the engine cannot make " + kind + " on " + partition + " at all" + smallest);
    return;
  }
  ReportError(session, session.subject,
              "--cluster " + t.cluster + ": " + kind + " cannot take clusters of that size on " + partition +
                  "; without --cluster the engine makes clusters of " + std::to_string(q->blockSize) + " bytes");
}

// What a partition the engine takes for no file system holds, in words:
// "ext4 (label "data")" as libblkid finds it, or "raw sectors".
std::string UnreadContents(const DiskListing& disk, const Extent& p) {
  ProbedFileSystem found;
  if (disk.image.empty() || !ProbeFileSystem(disk.image, p.start * disk.sectorSize, p.size * disk.sectorSize, found))
    return "raw sectors";
  return found.type + (found.label.empty() ? std::string() : " (label " + Common::JsonString(found.label) + ")");
}

bool EngineReadsNone(const Extent& p) {
  return !p.haveFileSystem || p.fileSystem.empty() || p.fileSystem == "FS_NONE" || !p.fsError.empty();
}

// What the partition holds and how far the engine reads it, for a refusal:
// "ext4 (label "four"), which the engine reads but does not change".
std::string WhatEngineReads(const DiskListing& disk, const Extent& p) {
  if (EngineReadsNone(p)) return UnreadContents(disk, p) + ", which the engine does not read";
  const std::string label = p.fsLabel.empty() ? std::string() : " (label " + Common::JsonString(p.fsLabel) + ")";
  return PlainNameOf(p.fileSystem, p.blocks).type + label + ", which the engine reads but does not change";
}

// The engine's refusal of a label names no reason: where it reads no file
// system there, that is the reason.
void WhyLabelRefused(Session& session, PluginComponents&, Element, const Target& t, const DiskListing& disk,
                     const Extent& p) {
  if (!EngineReadsNone(p) && !ReadOnlyHere(p.fileSystem)) return;
  ReportError(session, session.subject,
              "partition " + std::to_string(t.partition) + " holds " + WhatEngineReads(disk, p) +
                  ": it cannot set a label there; it sets the labels of " +
                  MadeFileSystemNameList());
}

// Nor does its refusal of a shrink or move of contents it does not read:
// those travel whole, so only a grow or a move of the same size works.
void WhyExtentRefused(Session& session, PluginComponents&, Element, const Target& t, const DiskListing& disk,
                      const Extent& p) {
  if ((!EngineReadsNone(p) && !ReadOnlyHere(p.fileSystem)) || t.size.empty()) return;
  // An ext4 shrinks in place; the engine's refusal gives its own reason.
  if (!EngineReadsNone(p) && p.fileSystem == "FS_EXT4FS") return;
  uint64_t sectors = 0;
  std::string why;
  if (!ParseSectors(t.size, disk.sectorSize, false, false, sectors, why) || sectors >= p.size) return;
  ReportError(session, session.subject,
              "partition " + std::to_string(t.partition) + " holds " + WhatEngineReads(disk, p) +
                  ": it cannot shrink it from " + HumanSize(p.size * disk.sectorSize) +
                  " to " + HumanSize(sectors * disk.sectorSize) +
                  " without cutting it; it can grow it or move it at its size");
}

// What landed, as the disk now reads.
void FormatOnDisk(Session& session, PluginComponents& components, const Target& t) {
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, t.disk, chosen);
  const Extent* p = disk ? FindPartition(*disk, static_cast<uint32_t>(t.partition)) : nullptr;
  if (p && p->haveFileSystem)
    std::fprintf(session.out, "on disk: filesystem=%s label=%s cluster=%" PRIu64 "\n", p->fileSystem.c_str(),
                 Common::JsonString(p->fsLabel).c_str(), p->blockSize);
}

int RunParsed(Session& session, int argc, char** argv, const CommandSyntax& syntax, const Operation& op,
              std::string (*make)(const Target&, const DiskListing&, const Extent&, std::string&, std::string&)) {
  Target t;
  int status = 0;
  if (!ParseTarget(session, syntax, argc, argv, t, status)) return status;
  return Run(session, op, t, make);
}

const char kTargetSynopsis[] = "--disk N --partition P [--force] [--commit]";

// A dynamic volume is resized as a whole and stays where it starts.
int ResizeDynamic(Session& session, PluginComponents& components, ChosenDisk& chosen, const Target& t) {
  if (!t.offset.empty() || !t.cluster.empty()) {
    ReportError(session, session.subject,
                std::string(t.offset.empty() ? "--cluster" : t.offsetFlag) +
                    ": a dynamic volume is resized by --size alone and keeps its start");
    return kFailed;
  }
  return ResizeDynamicVolume(session, components, chosen, t.disk, t.partition, t.size, t.commit);
}

}  // namespace

namespace {

// Every piece of a dynamic volume goes with it, on each of its disks.
int DeleteDynamic(Session& session, PluginComponents& components, ChosenDisk& chosen, const Target& t) {
  const Extent* p = FindPartition(chosen.disks[t.disk], static_cast<uint32_t>(t.partition));
  if (!p) {
    ReportError(session, session.subject, "no partition " + std::to_string(t.partition));
    return kFailed;
  }
  return DeleteDynamicVolume(session, components, chosen, t.disk, t.partition, DeleteContext(p->id), t.commit);
}

}  // namespace

int DeleteVolume(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      SyntaxOf("delete-volume", kTargetSynopsis,
               "Delete a partition; on a dynamic disk, the volume (every piece of it, on each of its disks).", {});
  return RunParsed(session, argc, argv, syntax, {"delete-volume", "delete", "deleted", nullptr, nullptr, DeleteDynamic},
                   MakeDelete);
}

int SetType(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      SyntaxOf("set-type", "--disk N --partition P --type T [--force] [--commit]", "Set a partition's type.",
               {{"--type", "T", "a dos type byte in hex, a GPT type GUID, or linux, swap, uefi, home, lvm, raid"}});
  return RunParsed(session, argc, argv, syntax, {"set-type", "set the type of", "set the type of"}, MakeSetType);
}

int SetLabel(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      SyntaxOf("set-label", "--disk N --partition P --label TEXT [--force] [--commit]",
               "Set the label of the file system on a partition; the file system's own rules cut or refuse it.",
               {{"--label", "TEXT", "the new label (UTF-8; empty clears it)"}});
  Operation op{"set-label", "relabel", "relabelled", LabelOnDisk};
  op.refused = WhyLabelRefused;
  return RunParsed(session, argc, argv, syntax, op, MakeSetLabel);
}

int FormatVolume(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      SyntaxOf("format-volume",
               "--disk N --partition P --fs KIND [--label TEXT] [--cluster BYTES] [--force] [--commit]",
               "Put a new, empty file system on a partition; what it held is lost. Like mkfs it refuses a "
               "partition that holds a file system or another signature unless --force is given. The partition "
               "keeps its place in the table; its type becomes the new kind's, as the dry run says.",
               {{"--fs", "KIND", "the new file system: ext2, ext3, fat16, fat32, ntfs, ... as create-volume takes"},
                {"--label", "TEXT", "its label (UTF-8; default: none)"},
                {"--cluster", "BYTES", "its cluster (block) size in bytes (4096, 64K, ...; default: the engine's)"}},
               "format over what the partition holds, and write even over a signature the view does not show");
  Target t;
  int status = 0;
  if (!ParseTarget(session, syntax, argc, argv, t, status, false)) return status;
  if (!t.fileSystem) return BadUsage(syntax, session.err, "missing flag: --fs KIND");
  // A text that is no size at all is a bad command line; whether the kind
  // takes the size is the engine's to say.
  uint64_t bytes = 0;
  std::string why;
  if (!t.cluster.empty() && !ParseSectors(t.cluster, 1, false, false, bytes, why))
    return BadUsage(syntax, session.err, "--cluster: " + why);
  Operation op{"format-volume", "format", "formatted", FormatOnDisk, PlannedFormat};
  op.before = FormatAllowed;
  op.refused = WhyFormatRefused;
  return Run(session, op, t, MakeFormat);
}

int SetActive(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax = SyntaxOf(
      "set-active", "--disk N --partition P [--off] [--force] [--commit]",
      "Mark a primary dos partition active (bootable); the flag leaves every other partition. --off clears it.",
      {{"--off", nullptr, "clear the active flag instead"}});
  return RunParsed(session, argc, argv, syntax, {"set-active", "mark", "marked"}, MakeSetActive);
}

int Hide(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      SyntaxOf("hide", kTargetSynopsis,
               "Hide a dos partition: its type byte takes the hidden variant (07 -> 17, 0c -> 1c).", {});
  return RunParsed(session, argc, argv, syntax, {"hide", "hide", "hid"}, MakeHide);
}

int Show(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax = SyntaxOf(
      "show", kTargetSynopsis, "Show a hidden dos partition: its type byte loses the hidden variant (17 -> 07).", {});
  return RunParsed(session, argc, argv, syntax, {"show", "show", "showed"}, MakeShow);
}

int ChangeVolume(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      SyntaxOf("change-volume",
               "--disk N --partition P (--primary | --logical | --size SIZE [--offset START]) [--force] [--commit]",
               "Make a dos partition primary or logical. A logical one needs an EBR before it: where none fits, "
               "its file system moves past the EBR first, or the change is refused. With --size or --offset the "
               "partition is resized or moved, with the file system on it where the engine can carry it.",
               {{"--primary", nullptr, "make the partition primary"},
                {"--logical", nullptr, "make it logical"},
                {"--size", "SIZE", "the partition's new size (sectors, or bytes with a unit as create-volume takes)"},
                {"--offset", "START", "the partition's new first sector (sectors, or bytes with a unit)"}});
  Target t;
  int status = 0;
  if (!ParseTarget(session, syntax, argc, argv, t, status, false)) return status;
  const bool resize = !t.size.empty() || !t.offset.empty();
  if (resize && (t.primary || t.logical))
    return BadUsage(syntax, session.err, "--size and --offset change the extent only; give --primary or --logical alone");
  if (!resize && t.primary == t.logical)
    return BadUsage(syntax, session.err, "give one of --primary and --logical, or --size/--offset");
  if (resize) {
    Operation op{"change-volume", "change", "changed", ExtentOnDisk, PlannedExtent, ResizeDynamic};
    op.refused = WhyExtentRefused;
    return Run(session, op, t, MakeChangeVolume);
  }
  return Run(session, {"change-volume", "make", "made"}, t, MakeChangeVolume);
}

int ResizeVolume(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      SyntaxOf("resize-volume",
               "--disk N --partition P [--start X] [--size SIZE] [--cluster BYTES] [--force] [--commit]",
               "Resize or move a partition, with what it holds where the engine can carry it. A grow takes free "
               "space beside the partition; a move keeps the size unless --size is given too. --cluster gives "
               "the file system another cluster size on the way, or in place when nothing else changes. A "
               "volume of a dynamic disk takes --size alone: the volume's new size, grown or shrunk at its end "
               "with its file system.",
               {{"--start", "X", "the partition's new first sector"},
                {"--size", "SIZE", "the partition's new size (sectors, or bytes with a unit as create-volume takes)"},
                {"--cluster", "BYTES", "the file system's new cluster size in bytes (4096, 64K, ...)"}});
  Target t;
  int status = 0;
  if (!ParseTarget(session, syntax, argc, argv, t, status, false)) return status;
  if (t.size.empty() && t.offset.empty() && t.cluster.empty())
    return BadUsage(syntax, session.err, "give --start, --size, --cluster or more than one");
  Operation op{"resize-volume", "change", "changed", ExtentOnDisk, PlannedExtent, ResizeDynamic};
  op.refused = WhyExtentRefused;
  return Run(session, op, t, MakeResize);
}

bool FileSystemFlag(const CommandSyntax& syntax, const ParsedFlags& flags, const FileSystemName*& kind, FILE* err,
                    bool madeOnly) {
  if (!flags.Has("--fs")) return true;
  const std::string asked = flags.Value("--fs");
  kind = FindFileSystemName(asked);
  // Refused before any request: the engine would only answer "Invalid
  // format" or "Format impossible" for these.
  if (kind && (!kind->identifier || (madeOnly && !kind->makes))) {
    BadUsage(syntax, err,
             "--fs " + asked + ": the engine does not make " + asked + " file systems; it makes " +
                 MadeFileSystemNameList());
    kind = nullptr;
    return false;
  }
  if (kind) return true;
  BadUsage(syntax, err,
           "--fs: no file system \"" + asked + "\" (one of " + MadeFileSystemNameList() + ")");
  return false;
}

bool AsksToForce(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "--force") == 0) return true;
  return false;
}

bool SignaturesAllowWrite(Session& session, const DiskListing& disk, uint64_t start, uint64_t size, bool force) {
  if (force) return true;
  if (disk.image.empty()) {
    // A disk the caller's own manifest serves: the host does not know its
    // file, so it cannot look first, and says so.
    std::fprintf(session.err, "%s: disk not probed for signatures: %s\n", session.command,
                 NotProbedBecause(disk).c_str());
    return true;
  }
  std::vector<Signature> found;
  std::string why;
  // A signature whose magic lies inside a partition the view shows belongs
  // to that partition; the engine knows it is there. The extended
  // container is no partition of its own.
  auto shown = [&](const Signature& s) {
    for (const Extent& p : disk.partitions)
      if (p.kind != "extended" && s.offset >= p.start * disk.sectorSize &&
          s.offset < (p.start + p.size) * disk.sectorSize)
        return true;
    return false;
  };
  if (!ProbeSignatures(disk.image, 0, 0, found, why)) {
    ReportError(session, session.subject, why);
    return false;
  }
  for (const Signature& s : found) {
    if (shown(s)) continue;
    ReportError(session, disk.image, "holds " + DescribeSignature(s) + " (use --force to write over it)");
    return false;
  }
  if (size == 0) return true;
  if (!ProbeSignatures(disk.image, start * disk.sectorSize, size * disk.sectorSize, found, why)) {
    ReportError(session, session.subject, why);
    return false;
  }
  if (!found.empty()) {
    ReportError(
        session, disk.image,
        "the new partition's range holds " + DescribeSignature(found.front()) + " (use --force to write over it)");
    return false;
  }
  return true;
}

Element ApplyContext(Session& session, PluginComponents& components, Element view, const std::string& context,
                     uint64_t version, Packet& reply, int& status) {
  const RoutineName& apply = *FindRoutine("DiskManagerEx", "Apply");
  const std::string applyText = RequestWithView(apply, view, context);
  CallResult applied = Call(session, components, apply, Bytes(applyText.begin(), applyText.end()), version);
  status = applied.status;
  if (applied.status != 0) return Element();
  std::string why;
  status = kFailed;
  if (!ParsePacket(std::move(applied.outcome.reply), reply, why)) {
    ReportError(session, session.subject, "Apply: " + why);
    return Element();
  }
  const Element queued = ReplyView(reply, "Apply");
  if (!queued) {
    ReportError(session, session.subject, "Apply: the reply holds no view record");
    return Element();
  }
  status = 0;
  return queued;
}


int ClearDisk(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "clear-disk",
      "--disk N [--force] [--commit]",
      "Empty a disk: delete every partition and volume that lies on it (a dynamic volume with the parts it has "
      "on other disks) and drop its partition table or dynamic-disk layer.",
      {{"--disk", "N", "the disk, as view numbers them from 0"},
       {"--force", nullptr, "write even over a file-system or RAID signature the view does not show"},
       {"--commit", nullptr, "write the change; without it nothing is written"}},
      0,
      0};
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  if (!RequireFlags(syntax, flags, {"--disk"}, session.err)) return kBadUsage;
  Target t;
  if (!NumberFlag(syntax, flags, "--disk", t.disk, session.err)) return kBadUsage;
  t.commit = flags.Has("--commit");
  t.force = flags.Has("--force");
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, t.disk, chosen);
  if (!disk) return kFailed;
  const std::string context = ContextElement(
      "OPERATION_CLEAR_DISK", "<DiskID>" + EscapedText(disk->id) + "</DiskID>" + OptionalField("WipePassCount", "", false));
  Packet applyReply;
  const Element queued = ApplyContext(session, components, chosen.view, context, kContextVersion, applyReply, status);
  if (!queued) return status;
  char what[160];
  std::snprintf(what, sizeof what, "disk %" PRIu64 " (%s, %zu partitions)", t.disk, disk->label.c_str(),
                disk->partitions.size());
  if (!t.commit) {
    std::fprintf(session.out, "clear-disk: will clear %s\n", what);
    std::fprintf(session.err, "clear-disk: queued only; nothing was written (--commit writes it)\n");
    return 0;
  }
  if (!SignaturesAllowWrite(session, *disk, 0, 0, t.force)) return kFailed;
  const RoutineName& perform = *FindRoutine("DiskManagerEx", "Perform");
  const std::string performText = RequestWithView(perform, queued, "");
  CallResult performed =
      Call(session, components, perform, Bytes(performText.begin(), performText.end()), kContextVersion);
  if (performed.status != 0) return performed.status;
  std::fprintf(session.out, "clear-disk: cleared %s\n", what);
  return 0;
}


int ConfigureOperatingSystem(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "configure-os",
      "(--primary-group G | --clear-primary-group) [--os S] [--commit]",
      "Set or clear an operating system's primary dynamic group. For the running Windows system the group's "
      "disks are imported anew, keeping its volumes' mount points.",
      {{"--primary-group", "G", "the dynamic group, as view numbers the groups from 0"},
       {"--clear-primary-group", nullptr, "record no primary group"},
       {"--os", "S", "the operating system, as view numbers the systems or by its id; the running one when not given"},
       {"--commit", nullptr, "write the change; without it nothing is written"}},
      0,
      0};
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  const bool clear = flags.Has("--clear-primary-group");
  if (clear == flags.Has("--primary-group"))
    return BadUsage(syntax, session.err, "give one of --primary-group and --clear-primary-group");
  uint64_t groupIndex = 0;
  if (!clear && !NumberFlag(syntax, flags, "--primary-group", groupIndex, session.err)) return kBadUsage;
  const bool commit = flags.Has("--commit");
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, 0, chosen);
  if (!disk) return kFailed;
  std::string system;
  std::string why;
  if (!ChooseSystem(chosen.view, disk->image, flags.Value("--os"), system, why)) {
    ReportError(session, session.subject, why);
    return kFailed;
  }
  std::string group;
  if (!clear) {
    const std::vector<GroupListing> groups = ListGroups(chosen.view);
    if (groupIndex >= groups.size()) {
      ReportError(session, session.subject,
                  disk->image + ": the view lists " + std::to_string(groups.size()) + " dynamic groups, not group " +
                      std::to_string(groupIndex));
      return kFailed;
    }
    group = groups[groupIndex].id;
  }
  const std::string context =
      ContextElement("OPERATION_CONFIGURE_OPERATING_SYSTEM", "<OperatingSystemID>" + EscapedText(system) +
                                                                 "</OperatingSystemID>" +
                                                                 OptionalField("PrimaryDynamicGroupID", group, !clear));
  Packet applyReply;
  const Element queued = ApplyContext(session, components, chosen.view, context, kContextVersion, applyReply, status);
  if (!queued) return status;
  const std::string what = clear ? "clear the primary group of " + system
                                 : "make group " + std::to_string(groupIndex) + " the primary group of " + system;
  if (!commit) {
    std::fprintf(session.out, "configure-os: will %s\n", what.c_str());
    std::fprintf(session.err, "configure-os: queued only; nothing was written (--commit writes it)\n");
    return 0;
  }
  const int performed = PerformQueued(session, components, queued, kContextVersion);
  if (performed != 0) return performed;
  std::fprintf(session.out, "configure-os: done: %s\n", what.c_str());
  return 0;
}

std::string LetterContext(const std::string& spaceId, unsigned letter, const std::string& system) {
  return ChangesContext(spaceId, {{"Letter", std::to_string(letter)}, {"OperatingSystemID", EscapedText(system)}});
}

int PerformQueued(Session& session, PluginComponents& components, Element queued, uint64_t version) {
  const RoutineName& perform = *FindRoutine("DiskManagerEx", "Perform");
  const std::string performText = RequestWithView(perform, queued, "");
  return Call(session, components, perform, Bytes(performText.begin(), performText.end()), version).status;
}

}  // namespace Host
