#include "hostlibs/host/dynamic_commands.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "common/serialization/xml_packet_writer.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/operation_commands.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/sizes.h"
#include "hostlibs/host/view_records.h"

namespace Host {

namespace {

// The interface version whose volume contexts carry the preferred disks.
constexpr uint64_t kDynamicContextVersion = 5;

struct LayoutName {
  const char* name;  // as the command line takes it
  const char* layout;  // the view's name
};
const LayoutName kLayouts[] = {{"simple", "LDM_VOL_SIMPLE"}, {"spanned", "LDM_VOL_SPAN"},
                               {"striped", "LDM_VOL_STRIPE"}, {"mirror", "LDM_VOL_MIRROR"},
                               {"raid5", "LDM_VOL_RAID5"}};

std::string LayoutList() {
  std::string list;
  for (const LayoutName& l : kLayouts) list += std::string(list.empty() ? "" : ", ") + l.name;
  return list;
}

// The view number of each disk, by its identifier.
std::map<std::string, size_t> DiskNumbers(const std::vector<DiskListing>& disks) {
  std::map<std::string, size_t> numbers;
  for (size_t i = 0; i < disks.size(); ++i) numbers.emplace(disks[i].id, i);
  return numbers;
}

// "0,2" as disk numbers, each once; false with the reason.
bool ParseDiskList(const std::string& text, size_t diskCount, std::vector<size_t>& out, std::string& why) {
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    uint64_t n = 0;
    if (!ParseDecimal(item, n)) {
      why = "--disks: \"" + item + "\" is no disk number";
      return false;
    }
    if (n >= diskCount) {
      why = "--disks: the view has no disk " + item + " (" + std::to_string(diskCount) + " disks)";
      return false;
    }
    for (size_t d : out)
      if (d == n) {
        why = "--disks names disk " + item + " twice";
        return false;
      }
    out.push_back(static_cast<size_t>(n));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return true;
}

std::string OptionalElement(const char* name, const std::string& value, bool set) {
  std::string element = std::string("<") + name + "><optional><is_init>" + (set ? "1" : "0") + "</is_init>";
  if (set) element += "<value>" + value + "</value>";
  return element + "</optional></" + name + ">";
}

// A volume context of `opcode` whose only fields are the volume, the
// preferred disks and what `more` adds after the base fields. `sectorSize`:
// the kinds whose record carries the field.
std::string VolumeContext(const char* opcode, const std::string& spaceId, bool sectorSize, bool haveSpaces,
                          const std::vector<std::pair<std::string, uint64_t>>& spaces, const std::string& more) {
  const std::string code = std::string("<OperationCode>") + opcode + "</OperationCode>";
  std::string impl = "<Opcode>" + code + "</Opcode>";
  for (const char* name : {"Letter", "Offset", "Size", "FileSystemType", "BlockSize"})
    impl += OptionalElement(name, "", false);
  if (sectorSize) impl += OptionalElement("SectorSize", "", false);
  for (const char* name : {"PartitionType", "Label", "LayoutType", "HumanReadableName", "Primary", "Active", "Boot",
                           "System", "HiddenType"})
    impl += OptionalElement(name, "", false);
  impl += OptionalElement("TargetSpaceId", EscapedText(spaceId), true);
  for (const char* name : {"SourceSpaceId", "ResultPartitionId", "Space", "Retained", "OperatingSystemID"})
    impl += OptionalElement(name, "", false);
  impl += PreferableSpaceField(haveSpaces, spaces);
  for (const char* name : {"ExactSpace", "MbrSpecificPartitionType", "SpacePerINode"})
    impl += OptionalElement(name, "", false);
  impl += more;
  return "<context><Context><operationCode>" + code + "</operationCode><impl>" + impl + "</impl></Context></context>";
}

// The new or changed volume Apply names in its reply's context.
std::string ResultSpace(const Packet& applyReply) {
  return Child(applyReply.Root(),
               {"reply_DiskManagerEx_Apply", "context", "Context", "impl", "ResultPartitionId", "optional", "value"})
      .Text();
}

// What Apply answered, and the volumes the answer names with whether each
// existed before.
struct Plan {
  Element before;
  Element queued;
  const Packet& reply;
  std::string spaceId;  // the volume the command names; empty for a create
  uint64_t oldSectors = 0;  // resize: the volume's size before and as asked
  uint64_t askedSectors = 0;
  mutable std::vector<std::pair<VolumeShape, bool>> shapes;
  mutable std::vector<VolumeShape> gone;  // volumes the command deletes
};

std::string WrittenLine(Element written, const VolumeShape& planned, bool existed);

// Queues `context` and prints what it would do (`planned` reads the view
// the engine would leave); with `commit` writes it and prints what the
// disks then hold of each volume the plan names.
int QueueAndCommit(Session& session, PluginComponents& components, Element view, const char* command,
                   const std::string& context, bool commit, const std::string& spaceId,
                   bool (*planned)(const Plan& plan, std::string& answer, std::string& why), uint64_t oldSectors = 0,
                   uint64_t askedSectors = 0) {
  Packet applyReply;
  int status = 0;
  const Element queued = ApplyContext(session, components, view, context, kDynamicContextVersion, applyReply, status);
  if (!queued) return status;
  const Plan plan{view, queued, applyReply, spaceId, oldSectors, askedSectors, {}, {}};
  std::string answer, why;
  if (!planned(plan, answer, why)) {
    ReportError(session, session.subject, why);
    return kFailed;
  }
  std::fputs(answer.c_str(), session.out);
  if (!commit) {
    for (const auto& [shape, existed] : plan.shapes)
      if (!existed) std::fprintf(session.err, "%s: a new volume's GUID is drawn when it is written\n", command);
    std::fprintf(session.err, "%s: queued only; nothing was written (--commit writes it)\n", command);
    return 0;
  }
  const RoutineName& perform = *FindRoutine("DiskManagerEx", "Perform");
  const std::string performText = RequestWithView(perform, queued, "");
  CallResult performed =
      Call(session, components, perform, Bytes(performText.begin(), performText.end()), kDynamicContextVersion);
  if (performed.status != 0) return performed.status;
  std::fprintf(session.out, "committed\n");
  Packet writtenReply;
  const Element written = GetView(session, components, writtenReply);
  if (!written) return kFailed;
  for (const auto& [shape, existed] : plan.shapes) std::fputs(WrittenLine(written, shape, existed).c_str(), session.out);
  for (const VolumeShape& shape : plan.gone) {
    VolumeShape still;
    std::fputs(FindVolumeShape(written, shape, false, still) ? "not on disk: the deletion; the volume is there still\n"
                                                              : "on disk: the volume is gone\n",
               session.out);
  }
  return 0;
}

// The volume a command names: --disk N --partition P of a dynamic disk.
struct NamedVolume {
  const DiskListing* disk = nullptr;
  const Extent* extent = nullptr;
  std::vector<GroupListing> groups;
  const GroupListing* group = nullptr;
  const GroupVolume* volume = nullptr;
  std::vector<SubDiskListing> subDisks;
};

bool ChooseVolume(Session& session, ChosenDisk& chosen, uint64_t diskIndex, uint64_t number, NamedVolume& v) {
  v.disk = &chosen.disks[diskIndex];
  v.extent = FindPartition(*v.disk, static_cast<uint32_t>(number));
  if (!v.extent) {
    ReportError(session, session.subject, "no partition " + std::to_string(number));
    return false;
  }
  v.groups = ListGroups(chosen.view);
  if (!FindGroupVolume(v.groups, v.extent->id, v.group, v.volume)) {
    ReportError(session, session.subject,
                "partition " + std::to_string(number) + " is no volume of a dynamic disk group");
    return false;
  }
  v.subDisks = VolumeSubDisks(chosen.view, v.extent->id);
  return true;
}

// The plex of the volume that lies on disk `diskId`; false when none does.
bool PlexOnDisk(const NamedVolume& v, const std::string& diskId, uint32_t& plex) {
  for (const SubDiskListing& s : v.subDisks)
    if (s.diskId == diskId) {
      plex = s.plex;
      return true;
    }
  return false;
}

// What the disks hold after the commit: the volume `planned` describes,
// found again by its extents, else by its GUID when it had one before (a
// new volume's GUID is drawn when it is written, and a mirror's broken-off
// plex takes the volume's GUID with it).
std::string WrittenLine(Element written, const VolumeShape& planned, bool existed) {
  VolumeShape found;
  if (!FindVolumeShape(written, planned, false, found) && !(existed && FindVolumeShape(written, planned, true, found)))
    return "not on disk: the volume the engine planned\n";
  return "on disk: volume " + VolumeShapeLine(found, true);
}

// The volume the command changes, as the engine would leave it.
bool PlannedChange(const Plan& plan, std::string& answer, std::string& why) {
  VolumeShape shape;
  if (!ReadVolumeShape(plan.queued, plan.spaceId, shape)) {
    why = "Apply: the view the engine would leave holds the volume no more";
    return false;
  }
  answer = "volume " + VolumeShapeLine(shape, true);
  plan.shapes.push_back({shape, true});
  return true;
}

// Break-mirror: the volume keeps its other plexes, and the broken-off plex
// is a new simple volume.
bool PlannedBreak(const Plan& plan, std::string& answer, std::string& why) {
  VolumeShape kept, made;
  if (!ReadVolumeShape(plan.queued, plan.spaceId, kept) ||
      !ReadVolumeShape(plan.queued, ResultSpace(plan.reply), made)) {
    why = "Apply: the view the engine would leave holds no broken-off volume";
    return false;
  }
  answer = "volume " + VolumeShapeLine(kept, true) + "new volume " + VolumeShapeLine(made, false);
  plan.shapes.push_back({kept, true});
  plan.shapes.push_back({made, false});
  return true;
}

bool PlannedDelete(const Plan& plan, std::string& answer, std::string& why) {
  VolumeShape shape, left;
  if (!ReadVolumeShape(plan.before, plan.spaceId, shape)) {
    why = "the view holds no such volume";
    return false;
  }
  if (ReadVolumeShape(plan.queued, plan.spaceId, left)) {
    why = "Apply: the view the engine would leave holds the volume still";
    return false;
  }
  answer = "delete volume " + VolumeShapeLine(shape, true);
  plan.gone.push_back(shape);
  return true;
}

bool PlannedNew(const Plan& plan, std::string& answer, std::string& why) {
  VolumeShape made;
  if (!ReadVolumeShape(plan.queued, ResultSpace(plan.reply), made)) {
    why = "Apply: the reply names no new volume in the view the engine would leave";
    return false;
  }
  answer = "new volume " + VolumeShapeLine(made, false);
  if (plan.askedSectors != 0 && made.sectors != plan.askedSectors)
    answer += "aligned: asked sectors=" + std::to_string(plan.askedSectors) + ", the engine makes sectors=" +
              std::to_string(made.sectors) + "\n";
  plan.shapes.push_back({made, false});
  return true;
}

struct VolumeCommandArguments {
  uint64_t disk = 0;
  uint64_t partition = 0;
  bool haveTo = false;
  uint64_t toDisk = 0;
  bool haveColumn = false;
  uint64_t column = 0;
  bool commit = false;
};

bool ParseVolumeCommand(Session& session, const CommandSyntax& syntax, int argc, char** argv,
                        VolumeCommandArguments& a, int& status) {
  ParsedFlags flags;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return false;
  status = kBadUsage;
  if (!RequireFlags(syntax, flags, {"--disk", "--partition"}, session.err) ||
      !NumberFlag(syntax, flags, "--disk", a.disk, session.err) ||
      !NumberFlag(syntax, flags, "--partition", a.partition, session.err) ||
      !NumberFlag(syntax, flags, "--to-disk", a.toDisk, session.err) ||
      !NumberFlag(syntax, flags, "--column", a.column, session.err))
    return false;
  if (a.partition == 0 || a.partition > UINT32_MAX) {
    BadUsage(syntax, session.err, "--partition needs a partition number from 1, not " + flags.Value("--partition"));
    return false;
  }
  a.haveTo = flags.Has("--to-disk");
  a.haveColumn = flags.Has("--column");
  a.commit = flags.Has("--commit");
  status = 0;
  return true;
}

std::vector<FlagSpec> VolumeFlags(std::vector<FlagSpec> extra) {
  std::vector<FlagSpec> flags = {{"--disk", "N", "a disk the volume lies on, as view numbers them from 0"},
                                 {"--partition", "P", "the volume, by the number view shows on that disk (from 1)"}};
  flags.insert(flags.end(), extra.begin(), extra.end());
  flags.push_back({"--commit", nullptr, "write the change; without it nothing is written"});
  return flags;
}

// The disk --to-disk names, which must be another dynamic disk of the view.
bool ChooseToDisk(Session& session, const ChosenDisk& chosen, const VolumeCommandArguments& a, std::string& diskId) {
  if (a.toDisk >= chosen.disks.size()) {
    ReportError(session, session.subject,
                "--to-disk: the view has no disk " + std::to_string(a.toDisk) + " (" +
                    std::to_string(chosen.disks.size()) + " disks)");
    return false;
  }
  const DiskListing& to = chosen.disks[a.toDisk];
  if (to.label != "ldm") {
    ReportError(session, session.subject,
                "--to-disk: disk " + std::to_string(a.toDisk) + " is no dynamic disk (its label is " + to.label + ")");
    return false;
  }
  diskId = to.id;
  return true;
}

// The volume is of one of `layouts`; else false after the line saying
// what it is, `no` what it is not.
bool HasLayout(Session& session, const NamedVolume& v, const VolumeCommandArguments& a,
               std::initializer_list<const char*> layouts, const char* no) {
  for (const char* layout : layouts)
    if (v.volume->layout == layout) return true;
  ReportError(session, session.subject,
              "partition " + std::to_string(a.partition) + " is a " + v.volume->layout + " volume, " + no);
  return false;
}

// Loads the plug-in, reads the view and the named volume.
bool Prepare(Session& session, PluginComponents& components, ChosenDisk& chosen, const VolumeCommandArguments& a,
             NamedVolume& v) {
  if (!LoadComponents(session, components)) return false;
  if (!ChooseDisk(session, components, a.disk, chosen)) return false;
  return ChooseVolume(session, chosen, a.disk, a.partition, v);
}

}  // namespace

namespace {

// The most a volume of `layout` can hold on the group's free space: on the
// named disks, or (none named) as much as the whole group offers. Counted
// before alignment, so it only bounds what the engine can make; a size
// beyond it is refused before anything is queued, with the reason.
bool SizeFits(Session& session, const ChosenDisk& chosen, const std::string& spaceId, const std::string& layout,
              const std::vector<size_t>& onDisks, const std::string& asked, uint64_t sectors) {
  const std::vector<GroupListing> groups = ListGroups(chosen.view);
  const GroupListing* group = nullptr;
  for (const GroupListing& g : groups)
    for (const std::string& id : g.freeIds)
      if (id == spaceId) group = &g;
  if (!group) return true;
  std::map<std::string, uint64_t> freeBytes;
  for (const std::string& id : group->freeIds)
    for (const SubDiskListing& s : VolumeSubDisks(chosen.view, id)) freeBytes[s.diskId] += s.size;
  const uint64_t sectorSize = chosen.disks[0].sectorSize ? chosen.disks[0].sectorSize : 512;
  std::vector<uint64_t> free;
  if (onDisks.empty()) {
    for (const auto& [disk, bytes] : freeBytes) free.push_back(bytes / sectorSize);
  } else {
    for (size_t d : onDisks) free.push_back(freeBytes[chosen.disks[d].id] / sectorSize);
  }
  if (free.empty()) free.push_back(0);
  uint64_t total = 0, least = UINT64_MAX, most = 0;
  for (uint64_t f : free) {
    total += f;
    least = std::min(least, f);
    most = std::max(most, f);
  }
  const uint64_t n = free.size();
  uint64_t room = total;
  if (!onDisks.empty()) {
    if (layout == "LDM_VOL_SIMPLE") room = n == 1 ? most : total;
    if (layout == "LDM_VOL_STRIPE") room = least * n;
    if (layout == "LDM_VOL_MIRROR") room = least;
    if (layout == "LDM_VOL_RAID5") room = n > 1 ? least * (n - 1) : 0;
  } else if (layout == "LDM_VOL_SIMPLE") {
    room = most;
  }
  if (sectors <= room) return true;
  ReportError(session, session.subject,
              "--size " + asked + " (" + std::to_string(sectors) + " sectors) is larger than the " +
                  std::to_string(room) + " sectors a volume of layout " + layout + " can take " +
                  (onDisks.empty() ? std::string("in the group's free space") : std::string("on the disks named")));
  return false;
}

}  // namespace

bool ReadVolumeShape(Element view, const std::string& spaceId, VolumeShape& shape) {
  const std::vector<GroupListing> groups = ListGroups(view);
  const GroupListing* group = nullptr;
  const GroupVolume* volume = nullptr;
  if (spaceId.empty() || !FindGroupVolume(groups, spaceId, group, volume)) return false;
  shape = VolumeShape();
  shape.spaceId = spaceId;
  shape.layout = volume->layout;
  shape.guid = volume->guid;
  shape.sectors = volume->sectors;
  const std::vector<DiskListing> disks = ListDisks(view);
  const std::map<std::string, size_t> numbers = DiskNumbers(disks);
  std::set<uint32_t> plexes;
  for (const SubDiskListing& s : VolumeSubDisks(view, spaceId)) {
    plexes.insert(s.plex);
    VolumeShape::Piece piece;
    piece.plex = s.plex;
    const auto found = numbers.find(s.diskId);
    if (found != numbers.end() && disks[found->second].sectorSize) {
      const DiskListing& d = disks[found->second];
      piece.disk = found->second;
      piece.start = s.start / d.sectorSize;
      piece.size = s.size / d.sectorSize;
      shape.sectorSize = d.sectorSize;
      for (const auto& [n, p] : NumberPartitions(d))
        if (p->id == spaceId && p->start == piece.start) piece.number = n;
    }
    shape.pieces.push_back(piece);
  }
  shape.plexes = plexes.size();
  std::sort(shape.pieces.begin(), shape.pieces.end());
  return true;
}

bool FindVolumeShape(Element view, const VolumeShape& wanted, bool byGuid, VolumeShape& found) {
  for (const GroupListing& g : ListGroups(view))
    for (const GroupVolume& v : g.volumes) {
      if (byGuid && v.guid != wanted.guid) continue;
      VolumeShape shape;
      if (!ReadVolumeShape(view, v.id, shape)) continue;
      if (!byGuid) {
        if (shape.pieces.size() != wanted.pieces.size()) continue;
        bool same = true;
        for (size_t i = 0; i < shape.pieces.size() && same; ++i)
          same = shape.pieces[i].disk == wanted.pieces[i].disk && shape.pieces[i].start == wanted.pieces[i].start &&
                 shape.pieces[i].size == wanted.pieces[i].size;
        if (!same) continue;
      }
      found = shape;
      return true;
    }
  return false;
}

std::string VolumeShapeLine(const VolumeShape& shape, bool withGuid) {
  char head[256];
  std::snprintf(head, sizeof head, "layout=%s sectors=%" PRIu64 " (%s) plexes=%zu", shape.layout.c_str(),
                shape.sectors, HumanSize(shape.sectors * shape.sectorSize).c_str(), shape.plexes);
  std::string line = head;
  if (withGuid) line += " guid=" + shape.guid;
  line += " on";
  bool first = true;
  for (const VolumeShape::Piece& p : shape.pieces) {
    line += first ? " " : ", ";
    first = false;
    if (p.disk == SIZE_MAX) {
      line += "a missing disk";
      continue;
    }
    char text[160];
    std::snprintf(text, sizeof text, "disk %zu partition %" PRIu32 " (start=%" PRIu64 " size=%" PRIu64 ")", p.disk,
                  p.number, p.start, p.size);
    line += text;
  }
  return line + "\n";
}

int CreateDynamicVolume(Session& session, PluginComponents& components, ChosenDisk& chosen,
                        const DynamicCreateArguments& a) {
  const DiskListing& disk = chosen.disks[a.disk];
  if (a.free >= disk.free.size()) {
    ReportError(session, session.subject,
                "disk " + std::to_string(a.disk) + " has no free space " + std::to_string(a.free) + " (" +
                    std::to_string(disk.free.size()) + " free spaces)");
    return kFailed;
  }
  const Extent& space = disk.free[a.free];
  bool inGroup = false;
  for (const GroupListing& g : ListGroups(chosen.view))
    for (const std::string& id : g.freeIds) inGroup = inGroup || id == space.id;
  if (!inGroup) {
    // The sectors before a dynamic disk's data area are the disk's own.
    ReportError(session, session.subject,
                "free space " + std::to_string(a.free) + " of disk " + std::to_string(a.disk) +
                    " lies outside the disk group; a volume is made in the group's free space");
    return kFailed;
  }
  const char* layout = nullptr;
  std::vector<size_t> onDisks;
  std::string why;
  if (!a.disks.empty() && !ParseDiskList(a.disks, chosen.disks.size(), onDisks, why)) {
    ReportError(session, session.subject, why);
    return kFailed;
  }
  for (size_t d : onDisks)
    if (chosen.disks[d].label != "ldm") {
      ReportError(session, session.subject,
                  "--disks: disk " + std::to_string(d) + " is no dynamic disk (its label is " + chosen.disks[d].label +
                      ")");
      return kFailed;
    }
  if (a.layout.empty()) {
    layout = onDisks.size() > 1 ? "LDM_VOL_SPAN" : "LDM_VOL_SIMPLE";
  } else {
    for (const LayoutName& l : kLayouts)
      if (a.layout == l.name) layout = l.layout;
    if (!layout) {
      ReportError(session, session.subject, "--layout: no layout \"" + a.layout + "\" (one of " + LayoutList() + ")");
      return kFailed;
    }
  }
  uint64_t sizeSectors = 0;
  if (!a.size.empty() && !ParseSectors(a.size, disk.sectorSize, true, false, sizeSectors, why)) {
    ReportError(session, session.subject, "--size: " + why);
    return kFailed;
  }
  if (sizeSectors != 0 && !SizeFits(session, chosen, space.id, layout, onDisks, a.size, sizeSectors)) return kFailed;
  CreateVolumeRequest request;
  request.spaceId = space.id;
  request.sectorSize = disk.sectorSize;
  request.sizeBytes = sizeSectors * disk.sectorSize;
  request.layout = layout;
  for (size_t d : onDisks) request.disks.emplace_back(chosen.disks[d].id, 0);
  const std::string context = CreateVolumeContextElement(request);
  return QueueAndCommit(session, components, chosen.view, "create-volume", context, a.commit, std::string(),
                        PlannedNew, 0, sizeSectors);
}

namespace {

// A resize keeps the volume where it is; the engine grows or shrinks it
// at its end, on the disks it lies on or, for a grow, on free space
// elsewhere in the group.
bool PlannedResize(const Plan& plan, std::string& answer, std::string& why) {
  if (!PlannedChange(plan, answer, why)) return false;
  const VolumeShape& now = plan.shapes.back().first;
  if (now.sectors == plan.askedSectors) return true;
  if (now.sectors == plan.oldSectors) {
    why = "--size: " + std::to_string(plan.askedSectors) + " sectors do not fit: the engine would leave the volume at " +
          std::to_string(now.sectors);
    return false;
  }
  answer += "aligned: asked sectors=" + std::to_string(plan.askedSectors) + ", the engine makes sectors=" +
            std::to_string(now.sectors) + "\n";
  return true;
}

}  // namespace

int ResizeDynamicVolume(Session& session, PluginComponents& components, ChosenDisk& chosen, uint64_t diskIndex,
                        uint64_t partition, const std::string& size, bool commit) {
  NamedVolume v;
  if (!ChooseVolume(session, chosen, diskIndex, partition, v)) return kFailed;
  uint64_t sectors = 0;
  std::string why;
  if (size.empty() || !ParseSectors(size, v.disk->sectorSize, false, false, sectors, why)) {
    ReportError(session, session.subject, size.empty() ? "a dynamic volume is resized by --size" : "--size: " + why);
    return kFailed;
  }
  if (sectors == v.volume->sectors) {
    ReportError(session, session.subject, "the volume has " + std::to_string(sectors) + " sectors already");
    return kFailed;
  }
  const std::string more;
  std::string context = VolumeContext("OPERATION_CHANGE_VOLUME", v.extent->id, true, false, {}, more);
  // The base fields carry the new size in bytes and the sector size it
  // counts in.
  const std::string unsetSize = OptionalElement("Size", "", false);
  const std::string unsetSector = OptionalElement("SectorSize", "", false);
  context.replace(context.find(unsetSize), unsetSize.size(),
                  OptionalElement("Size", std::to_string(sectors * v.disk->sectorSize), true));
  context.replace(context.find(unsetSector), unsetSector.size(),
                  OptionalElement("SectorSize", std::to_string(v.disk->sectorSize), true));
  return QueueAndCommit(session, components, chosen.view, "resize-volume", context, commit, v.extent->id,
                        PlannedResize, v.volume->sectors, sectors);
}

int DeleteDynamicVolume(Session& session, PluginComponents& components, ChosenDisk& chosen, uint64_t diskIndex,
                        uint64_t partition, const std::string& context, bool commit) {
  NamedVolume v;
  if (!ChooseVolume(session, chosen, diskIndex, partition, v)) return kFailed;
  return QueueAndCommit(session, components, chosen.view, "delete-volume", context, commit, v.extent->id,
                        PlannedDelete);
}

int SplitDynamicVolume(Session& session, PluginComponents& components, ChosenDisk& chosen, uint64_t diskIndex,
                       uint64_t partition, const std::string& size, bool commit) {
  NamedVolume v;
  if (!ChooseVolume(session, chosen, diskIndex, partition, v)) return kFailed;
  uint64_t sectors = 0;
  std::string why;
  if (!ParseSectors(size, v.disk->sectorSize, false, false, sectors, why)) {
    ReportError(session, session.subject, "--size: " + why);
    return kFailed;
  }
  const std::string more = "<Paths><list></list></Paths><TargetVolumeSize>" +
                           std::to_string(sectors * v.disk->sectorSize) + "</TargetVolumeSize>";
  const std::string context = VolumeContext("OPERATION_SPLIT_VOLUME", v.extent->id, true, false, {}, more);
  return QueueAndCommit(session, components, chosen.view, "split-volume", context, commit, v.extent->id,
                        PlannedBreak);
}

int AddMirror(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "add-mirror", "--disk N --partition P [--to-disk M] [--commit]",
      "Mirror a simple volume of a dynamic disk (or add a plex to a mirror) on another dynamic disk of its group; "
      "without --to-disk the engine picks the disk. The new plex is synchronised when the volume is next "
      "reactivated.",
      VolumeFlags({{"--to-disk", "M", "the disk the new plex goes on (default: the engine's choice)"}})};
  VolumeCommandArguments a;
  int status = 0;
  if (!ParseVolumeCommand(session, syntax, argc, argv, a, status)) return status;
  PluginComponents components;
  ChosenDisk chosen;
  NamedVolume v;
  if (!Prepare(session, components, chosen, a, v)) return kFailed;
  std::vector<std::pair<std::string, uint64_t>> spaces;
  if (a.haveTo) {
    std::string diskId;
    if (!ChooseToDisk(session, chosen, a, diskId)) return kFailed;
    // The engine takes an explicit disk as given; a plex beside another on
    // one disk would mirror nothing.
    uint32_t plex = 0;
    if (PlexOnDisk(v, diskId, plex)) {
      ReportError(session, session.subject,
                  "--to-disk: disk " + std::to_string(a.toDisk) +
                      " holds the volume already; its new plex goes on another disk");
      return kFailed;
    }
    // The engine places a plex only on the volume's own group, whatever
    // disk it is given.
    if (!GroupHoldsDisk(chosen.view, v.group->id, diskId)) {
      ReportError(session, session.subject,
                  "--to-disk: disk " + std::to_string(a.toDisk) +
                      " is not in the volume's dynamic group: migrate-disks brings its group into the volume's first (or "
                      "convert-disk --to ldm --group G, for a disk made dynamic)");
      return kFailed;
    }
    // The plex is as large as the volume.
    spaces.emplace_back(diskId, v.volume->sectors * v.disk->sectorSize);
  }
  // An empty list asks the engine to plan the plex.
  const std::string context = VolumeContext("OPERATION_ADD_MIRROR", v.extent->id, false, true, spaces, "");
  return QueueAndCommit(session, components, chosen.view, "add-mirror", context, a.commit, v.extent->id,
                        PlannedChange);
}

namespace {

// Remove-mirror and break-mirror: the plex that lies on the named disk.
int RunPlexCommand(Session& session, const CommandSyntax& syntax, int argc, char** argv, const char* opcode,
                   bool breakOff) {
  VolumeCommandArguments a;
  int status = 0;
  if (!ParseVolumeCommand(session, syntax, argc, argv, a, status)) return status;
  PluginComponents components;
  ChosenDisk chosen;
  NamedVolume v;
  if (!Prepare(session, components, chosen, a, v)) return kFailed;
  if (!HasLayout(session, v, a, {"LDM_VOL_MIRROR", "LDM_VOL_RAID01"}, "no mirror")) return kFailed;
  uint32_t plex = 0;
  if (!PlexOnDisk(v, v.disk->id, plex)) {
    ReportError(session, session.subject, "no plex of the volume lies on disk " + std::to_string(a.disk));
    return kFailed;
  }
  const std::string more = "<PlexIndex>" + std::to_string(plex) + "</PlexIndex>";
  const std::string context = VolumeContext(opcode, v.extent->id, false, false, {}, more);
  return QueueAndCommit(session, components, chosen.view, syntax.command, context, a.commit, v.extent->id,
                        breakOff ? PlannedBreak : PlannedChange);
}

}  // namespace

int RemoveMirror(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "remove-mirror", "--disk N --partition P [--commit]",
      "Remove the plex of a mirrored dynamic volume that lies on disk N; the volume keeps its other plexes.",
      VolumeFlags({})};
  return RunPlexCommand(session, syntax, argc, argv, "OPERATION_REMOVE_MIRROR", false);
}

int BreakMirror(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "break-mirror", "--disk N --partition P [--commit]",
      "Break the plex of a mirrored dynamic volume that lies on disk N off as a new simple volume with the same "
      "data; the volume keeps its other plexes.",
      VolumeFlags({})};
  return RunPlexCommand(session, syntax, argc, argv, "OPERATION_BREAK_MIRROR", true);
}

int RepairColumn(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "repair-column", "--disk N --partition P --to-disk M [--column C] [--commit]",
      "Rebuild a column of a RAID-5 dynamic volume on disk M, after the disk that held it went missing or "
      "failed; the column's data comes back from the others when the volume is next reactivated.",
      VolumeFlags({{"--to-disk", "M", "the disk the column is rebuilt on"},
                   {"--column", "C", "the column, from 0 (default: the one the engine finds missing)"}})};
  VolumeCommandArguments a;
  int status = 0;
  if (!ParseVolumeCommand(session, syntax, argc, argv, a, status)) return status;
  if (!a.haveTo) return BadUsage(syntax, session.err, "missing flag: --to-disk M");
  PluginComponents components;
  ChosenDisk chosen;
  NamedVolume v;
  if (!Prepare(session, components, chosen, a, v)) return kFailed;
  if (!HasLayout(session, v, a, {"LDM_VOL_RAID5", "LDM_VOL_RAID5NT4"}, "no RAID-5")) return kFailed;
  std::string diskId;
  if (!ChooseToDisk(session, chosen, a, diskId)) return kFailed;
  const std::string more = OptionalElement("ColumnIndex", std::to_string(a.column), a.haveColumn);
  const std::string context =
      VolumeContext("OPERATION_REPAIR_COLUMN", v.extent->id, false, true, {{diskId, 0}}, more);
  return QueueAndCommit(session, components, chosen.view, "repair-column", context, a.commit, v.extent->id,
                        PlannedChange);
}

}  // namespace Host
