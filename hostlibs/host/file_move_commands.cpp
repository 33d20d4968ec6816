// merge-volumes and split-volume on partitions of basic disks: the engine's
// file copier carries the files between the two file systems, and the
// answer says what it plans and then what the disk holds.
#include "hostlibs/host/file_move_commands.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hostlibs/host/command_line.h"
#include "hostlibs/host/dynamic_commands.h"
#include "hostlibs/host/file_change.h"
#include "hostlibs/host/file_tree_walk.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/operation_commands.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/short_file_system.h"
#include "hostlibs/host/signature_probe.h"
#include "hostlibs/host/sizes.h"
#include "hostlibs/host/view_records.h"

namespace Host {

namespace {

struct FileMoveArguments {
  uint64_t disk = 0;
  uint64_t partition = 0;
  uint64_t into = 0;           // merge: the partition that stays
  std::string size;            // split: the new partition's, as written
  std::vector<std::string> moved;  // split: the paths that go to the new partition
  bool commit = false;
  bool force = false;
};

std::vector<FlagSpec> Flags(std::vector<FlagSpec> own) {
  std::vector<FlagSpec> flags = {{"--disk", "N", "the disk, as view numbers them from 0"},
                                 {"--partition", "P", "the partition, by the number view shows (from 1)"}};
  flags.insert(flags.end(), own.begin(), own.end());
  flags.push_back({"--force", nullptr, "write even over a file-system or RAID signature the view does not show"});
  flags.push_back({"--commit", nullptr, "write the change; without it nothing is written"});
  return flags;
}

bool Parse(Session& session, const CommandSyntax& syntax, int argc, char** argv, FileMoveArguments& a,
           int& status) {
  ParsedFlags flags;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return false;
  status = kBadUsage;
  if (!RequireFlags(syntax, flags, {"--disk", "--partition"}, session.err)) return false;
  if (!NumberFlag(syntax, flags, "--disk", a.disk, session.err) ||
      !NumberFlag(syntax, flags, "--partition", a.partition, session.err))
    return false;
  if (a.partition == 0 || a.partition > UINT32_MAX) {
    BadUsage(syntax, session.err, "--partition needs a partition number from 1, not " + flags.Value("--partition"));
    return false;
  }
  a.commit = flags.Has("--commit");
  a.force = flags.Has("--force");
  status = 0;
  if (std::strcmp(syntax.command, "merge-volumes") == 0) {
    if (!RequireFlags(syntax, flags, {"--into"}, session.err) ||
        !NumberFlag(syntax, flags, "--into", a.into, session.err)) {
      status = kBadUsage;
      return false;
    }
    if (a.into == a.partition) {
      status = BadUsage(syntax, session.err, "--into names the partition being merged");
      return false;
    }
    return true;
  }
  if (!RequireFlags(syntax, flags, {"--size"}, session.err)) {
    status = kBadUsage;
    return false;
  }
  a.size = flags.Value("--size");
  if (a.size.empty()) {
    status = BadUsage(syntax, session.err, "--size needs a value");
    return false;
  }
  a.moved = flags.Values("--move");
  for (const std::string& path : a.moved)
    if (path.empty()) {
      status = BadUsage(syntax, session.err, "--move needs a path");
      return false;
    }
  return true;
}

// The partition `number` of the disk, not the extended container; null
// after the line naming the image.
const Extent* Partition(Session& session, const DiskListing& disk, uint64_t number) {
  const Extent* p = FindPartition(disk, static_cast<uint32_t>(number));
  if (!p) {
    ReportError(session, session.subject, "no partition " + std::to_string(number));
    return nullptr;
  }
  if (p->kind == "extended") {
    ReportError(session, session.subject,
                "partition " + std::to_string(number) + " is the extended container; it holds no files");
    return nullptr;
  }
  return p;
}

std::string Describe(const DiskListing& disk, uint64_t number, const Extent& p) {
  char text[192];
  std::snprintf(text, sizeof text, "partition %" PRIu64 " (start=%" PRIu64 " size=%" PRIu64 ", %s)", number,
                p.start, p.size, HumanSize(p.size * disk.sectorSize).c_str());
  return text;
}

// A partition in a line of the answer: its extent and file system, and on
// disk what the file system uses (the plan's block counts are the engine's
// estimate, not what the files will take).
std::string ExtentLine(const std::string& prefix, const DiskListing& disk, const Extent& p) {
  char text[256];
  std::snprintf(text, sizeof text, "%s: start=%" PRIu64 " size=%" PRIu64 " (%s)", prefix.c_str(), p.start, p.size,
                HumanSize(p.size * disk.sectorSize).c_str());
  std::string line = text;
  if (p.haveFileSystem) line += " filesystem=" + p.fileSystem;
  if (p.haveFileSystem && p.blockSize != 0 && prefix.rfind("on disk", 0) == 0)
    line += " used=" + HumanSize((p.blocks - std::min(p.blocks, p.freeBlocks)) * p.blockSize);
  return line + "\n";
}

// A file system the engine carries files of, else the line saying why not.
// `shrinks`: the volume gives up space for the files it sends away.
bool ReadsFiles(Session& session, const DiskListing& disk, const Extent& p, uint64_t number, bool shrinks) {
  // ext4 shrinks in place, but the split formats its new partition with
  // the source's kind, and ext4 is not formatted here.
  if (shrinks && p.haveFileSystem && p.fileSystem == "FS_EXT4FS") {
    ReportError(session, session.subject,
                "partition " + std::to_string(number) +
                    " holds ext4, which the engine resizes but does not format; a split cannot make its new partition");
    return false;
  }
  if (p.haveFileSystem && !p.fileSystem.empty() && p.fileSystem != "FS_NONE" && p.fsError.empty()) return true;
  // A kind the engine found nothing of ("Invalid format") that the disk's
  // own probe names (ext4 of today's features): named as it is.
  ProbedFileSystem probed;
  if (p.fsError.find("0x70005") != std::string::npos && !disk.image.empty() &&
      ProbeFileSystem(disk.image, p.start * disk.sectorSize, p.size * disk.sectorSize, probed) &&
      !probed.type.empty()) {
    ReportError(session, session.subject,
                "partition " + std::to_string(number) + " holds " + probed.type +
                    ", a kind the engine does not resize here; its files cannot be carried");
    return false;
  }
  ReportError(session, session.subject,
              "partition " + std::to_string(number) + " holds no file system the engine reads" +
                  (p.fsError.empty() ? std::string() : " (" + p.fsError + ")") + "; its files cannot be carried");
  return false;
}

// The partition in `view` that has the id, else the one at `start`.
const Extent* Find(Element view, uint64_t diskIndex, const std::string& id, uint64_t start,
                   std::vector<DiskListing>& disks) {
  disks = ListDisks(view);
  if (diskIndex >= disks.size()) return nullptr;
  for (const Extent& q : disks[diskIndex].partitions)
    if (q.id == id) return &q;
  for (const Extent& q : disks[diskIndex].partitions)
    if (q.start == start && q.kind != "extended") return &q;
  return nullptr;
}

// What a walk carries: the files (each a file of several names once) and
// their bytes; folders are left out, as the target may make parents.
struct Carried {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Entries of a volume's root the engine's walk leaves where they are.
bool LeftAtRoot(const std::u16string& name) {
  static const std::set<std::u16string> names{u"System Volume Information", u"RECYCLER", u"pagefile.sys",
                                              u"hiberfil.sys", u"lost+found"};
  return names.count(name) != 0;
}

constexpr int kDeepest = 256;

bool AddBelow(rio_dir& dir, bool root, int depth, Carried& carried, std::set<uint64_t>& linked, std::string& why);

// Adds the entry `it` of `dir` stands on, with all below it.
bool AddEntry(rio_dir& dir, i_dir::iterator& it, const std::u16string& name, int depth, Carried& carried,
              std::set<uint64_t>& linked, std::string& why) {
  const uint32_t kind = it.GetFileType();
  if (EntryKinds::IsDirectory(kind)) {
    std::unique_ptr<rio_dir> child(dir.OpenDirectory(name.c_str()));
    if (!child) {
      why = Common::ToUtf8JoiningPairs(name) + ": " + TakeReason(dir, "cannot be opened");
      return false;
    }
    return AddBelow(*child, false, depth + 1, carried, linked, why);
  }
  if (it.GetLinkCount() > 1 && !linked.insert(it.GetFileId()).second) return true;
  ++carried.files;
  if (kind == EntryKinds::kRegular) carried.bytes += it.GetSize();
  if (it.HasError()) {
    why = Common::ToUtf8JoiningPairs(name) + ": " + TakeReason(it, "cannot be read");
    return false;
  }
  return true;
}

bool AddBelow(rio_dir& dir, bool root, int depth, Carried& carried, std::set<uint64_t>& linked, std::string& why) {
  if (depth > kDeepest) {
    why = "the tree nests too deep";
    return false;
  }
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  if (!it) {
    const Common::Error error = dir.TakeError();
    if (error.Code() == Common::kErrFileEnd) return true;
    why = "a folder cannot be listed";
    return false;
  }
  while (!it->HasError()) {
    const char16_t* named = it->GetName();
    if (it->HasError()) break;
    const std::u16string name = named ? named : u"";
    if (name != u"." && name != u".." && !(root && LeftAtRoot(name)) &&
        !AddEntry(dir, *it, name, depth, carried, linked, why))
      return false;
    it->Next();
  }
  if (it->LastError().Code() != Common::kErrFileEnd) {
    why = TakeReason(*it, "a folder cannot be listed");
    return false;
  }
  return true;
}

// What partition `number` holds at `paths` (all of it for none), through
// the engine's drivers; false after the error line.
bool MeasurePartition(Session& session, uint64_t disk, uint64_t number, const std::vector<std::string>& paths,
                      Carried& carried) {
  FileTarget target;
  target.disk = disk;
  target.partition = number;
  MountedPartition m;
  if (!m.Open(session, target, false)) return false;
  std::set<uint64_t> linked;
  std::string why;
  bool ok = true;
  if (paths.empty()) ok = AddBelow(m.Root(), true, 0, carried, linked, why);
  for (size_t i = 0; ok && i < paths.size(); ++i) {
    std::vector<std::u16string> names;
    ok = SplitTreePath(paths[i], names, why);
    if (!ok || names.empty()) {
      // The root named: all of it.
      if (ok) ok = AddBelow(m.Root(), true, 0, carried, linked, why);
      continue;
    }
    const std::u16string leaf = names.back();
    names.pop_back();
    std::unique_ptr<rio_dir> parent = OpenTreeDirectory(m.Root(), names, why);
    std::unique_ptr<i_dir::iterator> entry(parent ? parent->GetEntryIterator(leaf.c_str()) : nullptr);
    if (parent && !entry) why = paths[i] + ": " + TakeReason(*parent, "no such entry");
    ok = entry && AddEntry(*parent, *entry, leaf, 0, carried, linked, why);
  }
  if (!ok) ReportError(session, m.Subject(), why);
  return ok;
}

std::string CarriedLine(const char* prefix, const Carried& c) {
  return std::string(prefix) + ": files=" + std::to_string(c.files) + " bytes=" + std::to_string(c.bytes) + "\n";
}

// The number view gives the partition at `start` of `disk`; 0 for none.
uint64_t NumberAt(const DiskListing& disk, uint64_t start) {
  for (const auto& [number, extent] : NumberPartitions(disk))
    if (extent->start == start && extent->kind != "extended") return number;
  return 0;
}

// Queues `context`, prints the answer `plan` makes of the view the engine
// would leave, and with --commit writes it and prints `done` of the view the
// disks then give.
int QueueAndPerform(Session& session, PluginComponents& components, ChosenDisk& chosen, const DiskListing& disk,
                    const FileMoveArguments& a, const char* command, const std::string& context,
                    const std::string& what,
                    bool (*plan)(Element view, const FileMoveArguments& a, const DiskListing& disk,
                                 const char* prefix, std::string& lines, uint64_t& landing, std::string& why),
                    uint64_t source, const std::vector<std::string>& paths) {
  Packet reply;
  int status = 0;
  const Element queued =
      ApplyContext(session, components, chosen.view, context, kOperationContextVersion, reply, status);
  if (!queued) return status;
  std::string lines, why;
  uint64_t landing = 0;
  if (!plan(queued, a, disk, "planned", lines, landing, why)) {
    ReportError(session, session.subject, why);
    return kFailed;
  }
  // What the walk is to carry, read off the source as it stands; a split
  // that names no path carries nothing.
  Carried planned;
  if (std::strcmp(command, "merge-volumes") == 0 || !paths.empty())
    if (!MeasurePartition(session, a.disk, source, paths, planned)) return kFailed;
  lines += CarriedLine("planned move", planned);
  // What the files land on holds before the run (a merge's survivor).
  Carried before;
  const uint64_t landingNumber = NumberAt(disk, landing);
  if (a.commit && landingNumber != 0 && !MeasurePartition(session, a.disk, landingNumber, {}, before)) return kFailed;
  if (!a.commit) {
    std::fprintf(session.out, "%s: will %s\n%s", command, what.c_str(), lines.c_str());
    std::fprintf(session.err, "%s: queued only; nothing was written (--commit writes it)\n", command);
    return 0;
  }
  if (!SignaturesAllowWrite(session, disk, 0, 0, a.force)) return kFailed;
  const RoutineName& perform = *FindRoutine("DiskManagerEx", "Perform");
  const std::string performText = RequestWithView(perform, queued, "");
  CallResult performed =
      Call(session, components, perform, Bytes(performText.begin(), performText.end()), kOperationContextVersion);
  if (performed.status != 0) return performed.status;
  std::fprintf(session.out, "%s: done: %s\n", command, what.c_str());
  Packet writtenReply;
  const Element written = GetView(session, components, writtenReply);
  if (!written) return kFailed;
  std::string after;
  uint64_t landed = 0;
  if (!plan(written, a, disk, "on disk", after, landed, why)) {
    ReportError(session, session.subject, "the disk now reads otherwise than planned: " + why);
    return kFailed;
  }
  std::fputs(after.c_str(), session.out);
  // What the partition the files went to holds now beyond what it held,
  // numbered as the mount numbers it (a GPT by its entry, not its start).
  const std::vector<DiskListing> now = DescribeDisks(session, written);
  const uint64_t landedNumber = a.disk < now.size() ? NumberAt(now[a.disk], landed) : 0;
  Carried moved;
  if (landedNumber == 0 || !MeasurePartition(session, a.disk, landedNumber, {}, moved)) {
    if (landedNumber == 0) ReportError(session, session.subject, "the partition the files went to is not found");
    return kFailed;
  }
  moved.files -= std::min(moved.files, before.files);
  moved.bytes -= std::min(moved.bytes, before.bytes);
  std::fputs(CarriedLine("moved", moved).c_str(), session.out);
  return 0;
}

// Partition `number` of the listing as `view` has it; null after `why`.
const Extent* InView(Element view, const FileMoveArguments& a, const DiskListing& disk, uint64_t number,
                     std::vector<DiskListing>& disks, std::string& why) {
  const Extent* before = FindPartition(disk, static_cast<uint32_t>(number));
  const Extent* now = before ? Find(view, a.disk, before->id, before->start, disks) : nullptr;
  if (!now) why = "the engine would leave no partition " + std::to_string(number);
  return now;
}

// The merged partition takes the other's space: the survivor as planned.
bool PlannedMerge(Element view, const FileMoveArguments& a, const DiskListing& disk, const char* prefix,
                  std::string& lines, uint64_t& landing, std::string& why) {
  std::vector<DiskListing> disks;
  const Extent* q = InView(view, a, disk, a.into, disks, why);
  // A survivor that took the space before it begins where the merged
  // partition did.
  const Extent* merged = q ? nullptr : FindPartition(disk, static_cast<uint32_t>(a.partition));
  if (merged && a.disk < disks.size())
    for (const Extent& e : disks[a.disk].partitions)
      if (e.start == merged->start && e.kind != "extended") q = &e;
  if (!q) return false;
  // An ext4 the engine does not grow (checksummed metadata and the like)
  // would keep its size and leave the merged space unused.
  const Extent* before = FindPartition(disk, static_cast<uint32_t>(a.into));
  const Extent* gone = FindPartition(disk, static_cast<uint32_t>(a.partition));
  if (before && gone && before->haveFileSystem && before->fileSystem == "FS_EXT4FS" &&
      q->size < before->size + gone->size) {
    why = "partition " + std::to_string(a.into) +
          " holds ext4 with features the engine does not grow (metadata_csum, meta_bg, bigalloc, sparse_super2, "
          "no journal); its files cannot be carried";
    return false;
  }
  why.clear();
  lines = ExtentLine(prefix, disk, *q);
  landing = q->start;
  return true;
}

bool PlannedSplit(Element view, const FileMoveArguments& a, const DiskListing& disk, const char* prefix,
                  std::string& lines, uint64_t& landing, std::string& why) {
  std::vector<DiskListing> disks;
  const Extent* q = InView(view, a, disk, a.partition, disks, why);
  if (!q) return false;
  const Extent& source = *FindPartition(disk, static_cast<uint32_t>(a.partition));
  // The new partition lies in what the shrunk one gave up, after the
  // gap its table needs there (a logical one's EBR).
  const Extent* made = nullptr;
  for (const Extent& r : disks[a.disk].partitions)
    if (r.kind != "extended" && r.start >= q->start + q->size && (!made || r.start < made->start) &&
        r.start < source.start + source.size)
      made = &r;
  if (!made) {
    why = "the engine would make no new partition after partition " + std::to_string(a.partition);
    return false;
  }
  lines = ExtentLine(prefix, disk, *q) + ExtentLine(std::string(prefix) + " new", disk, *made);
  landing = made->start;
  return true;
}

// The separator the engine's walk takes on a file system of the kind:
// the Windows kinds' trees separate with a backslash.
char PathSeparatorOf(const std::string& fileSystem) {
  return fileSystem.rfind("FS_FAT", 0) == 0 || fileSystem == "FS_NTFS" || fileSystem == "FS_REFS" ? '\\' : '/';
}

// The paths the user gave ("docs/a", "/docs"), in the form the engine's
// walk takes them: from the volume's root without a leading separator,
// each '/' the volume's own separator.
std::vector<std::string> EnginePaths(const std::vector<std::string>& given, char separator) {
  std::vector<std::string> paths;
  for (std::string path : given) {
    size_t lead = 0;
    while (lead < path.size() && path[lead] == '/') ++lead;
    path.erase(0, lead);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (char& c : path)
      if (c == '/') c = separator;
    paths.push_back(path);
  }
  return paths;
}

}  // namespace

int MergeVolumes(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "merge-volumes", "--disk N --partition P --into Q [--force] [--commit]",
      "Merge partition P into its neighbour Q on the same disk: P's files, with their metadata, move into a "
      "folder of Q named after P, P goes, and Q's file system grows over P's space.",
      Flags({{"--into", "Q", "the partition that stays and takes P's files and space"}})};
  FileMoveArguments a;
  int status = 0;
  if (!Parse(session, syntax, argc, argv, a, status)) return status;
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, a.disk, chosen);
  if (!disk) return kFailed;
  const Extent* p = Partition(session, *disk, a.partition);
  const Extent* q = p ? Partition(session, *disk, a.into) : nullptr;
  // The merged volume goes whole and the survivor only grows.
  if (!q || !ReadsFiles(session, *disk, *p, a.partition, false) || !ReadsFiles(session, *disk, *q, a.into, false))
    return kFailed;
  if (!ShortFileSystemAllowsWrite(session, a.disk, *disk, *p, a.force) ||
      !ShortFileSystemAllowsWrite(session, a.disk, *disk, *q, a.force))
    return kFailed;
  std::string impl;
  // The merge's record carries no sector size.
  for (const char* name : {"Letter", "Offset", "Size", "FileSystemType", "BlockSize", "PartitionType", "Label",
                           "LayoutType", "HumanReadableName", "Primary", "Active", "Boot", "System", "HiddenType"})
    impl += OptionalField(name, "", false);
  impl += OptionalField("TargetSpaceId", EscapedText(q->id), true) + OptionalField("SourceSpaceId", EscapedText(p->id), true);
  for (const char* name : {"ResultPartitionId", "Space", "Retained", "OperatingSystemID", "PreferableSpace",
                           "ExactSpace", "MbrSpecificPartitionType", "SpacePerINode"})
    impl += OptionalField(name, "", false);
  const std::string what = "merge " + Describe(*disk, a.partition, *p) + " into " + Describe(*disk, a.into, *q) +
                           " of disk " + std::to_string(a.disk);
  return QueueAndPerform(session, components, chosen, *disk, a, syntax.command,
                         ContextElement("OPERATION_MERGE_VOLUMES", impl), what, PlannedMerge, a.partition, {});
}

int SplitVolume(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "split-volume", "--disk N --partition P --size SIZE [--move PATH]... [--force] [--commit]",
      "Split a new partition of SIZE off the end of partition P, with a file system of P's kind; the files and "
      "folders --move names go into it with their metadata, at the same paths. On a dynamic disk the volume's "
      "file system shrinks and its last SIZE becomes a new volume with an empty file system of the same kind; no "
      "files move.",
      Flags({{"--size", "SIZE", "the new partition's size (sectors, or bytes with a unit as create-volume takes)"},
             {"--move", "PATH", "a file or folder of P, from its root, that goes to the new partition (repeatable)",
              true}})};
  FileMoveArguments a;
  int status = 0;
  if (!Parse(session, syntax, argc, argv, a, status)) return status;
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, a.disk, chosen);
  if (!disk) return kFailed;
  // A dynamic volume splits by its records, with no file to move.
  if (disk->label == "ldm") {
    if (!a.moved.empty()) {
      ReportError(session, session.subject, "--move: a dynamic volume splits without moving files");
      return kFailed;
    }
    return SplitDynamicVolume(session, components, chosen, a.disk, a.partition, a.size, a.commit);
  }
  const Extent* p = Partition(session, *disk, a.partition);
  if (!p) return kFailed;
  uint64_t size = 0;
  std::string why;
  if (!ParseSectors(a.size, disk->sectorSize, false, false, size, why)) {
    ReportError(session, session.subject, "--size: " + why);
    return kFailed;
  }
  if (size >= p->size) {
    ReportError(session, session.subject,
                "--size: " + std::to_string(size) + " sectors do not leave partition " + std::to_string(a.partition) +
                    " any of its " + std::to_string(p->size));
    return kFailed;
  }
  if (!ReadsFiles(session, *disk, *p, a.partition, true) || !ShortFileSystemAllowsWrite(session, a.disk, *disk, *p, a.force))
    return kFailed;
  std::string paths = "<Paths><list>";
  for (const std::string& path : EnginePaths(a.moved, PathSeparatorOf(p->fileSystem))) paths += "<item>" + EscapedText(path) + "</item>";
  paths += "</list></Paths><TargetVolumeSize>" + std::to_string(size * disk->sectorSize) + "</TargetVolumeSize>";
  std::string impl;
  for (const char* name : {"Letter", "Offset", "Size", "FileSystemType", "BlockSize"})
    impl += OptionalField(name, "", false);
  impl += OptionalField("SectorSize", std::to_string(disk->sectorSize), true);
  for (const char* name : {"PartitionType", "Label", "LayoutType", "HumanReadableName", "Primary", "Active", "Boot",
                           "System", "HiddenType"})
    impl += OptionalField(name, "", false);
  impl += OptionalField("TargetSpaceId", EscapedText(p->id), true);
  for (const char* name : {"SourceSpaceId", "ResultPartitionId", "Space", "Retained", "OperatingSystemID",
                           "PreferableSpace", "ExactSpace", "MbrSpecificPartitionType", "SpacePerINode"})
    impl += OptionalField(name, "", false);
  std::string what = "split " + HumanSize(size * disk->sectorSize) + " off " + Describe(*disk, a.partition, *p) +
                     " of disk " + std::to_string(a.disk);
  what += a.moved.empty() ? std::string(", moving no files") : ", moving " + std::to_string(a.moved.size()) +
                                                                  (a.moved.size() == 1 ? " path" : " paths");
  return QueueAndPerform(session, components, chosen, *disk, a, syntax.command,
                         ContextElement("OPERATION_SPLIT_VOLUME", impl + paths), what, PlannedSplit, a.partition,
                         a.moved);
}

}  // namespace Host
