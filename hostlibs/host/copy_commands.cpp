#include "hostlibs/host/copy_commands.h"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostlibs/host/archive_commands.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/operation_commands.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/routine_call.h"
#include "hostlibs/host/short_file_system.h"
#include "hostlibs/host/sizes.h"
#include "hostlibs/host/view_records.h"

namespace Host {

namespace {

struct Transfer {
  const char* command;
  const char* opcode;
  const char* done;
};

CommandSyntax SyntaxOf(const Transfer& t) {
  return CommandSyntax{
      t.command,
      "--disk N --partition P --to-disk M --free K [--force] [--commit]",
      "Copy a partition (move-volume: and delete the old one) into a free space of the same disk or of another;\n"
      "a file system the engine reads (ext2, ext3, FAT, NTFS, HFS+, HFSX, ReiserFS) travels as the blocks it\n"
      "uses and the rest of the copy is left unwritten; contents it does not read (an ext4 with today's features,\n"
      "XFS v5, exFAT, bytes of no known kind) go over whole as raw sectors; a file system it reads but finds\n"
      "damaged is refused until its checker has mended it; an ext2, ext3, HFS+ or HFSX shrinks into a smaller\n"
      "free space.\n"
      "Without --commit nothing is written.",
      {{"--disk", "N", "the partition's disk, as view numbers them from 0"},
       {"--partition", "P", "the partition, by the number view shows (as Linux names it, from 1)"},
       {"--to-disk", "M", "the disk of the free space"},
       {"--free", "K", "the free space, as view numbers it"},
       {"--force", nullptr, "write even over a file-system or RAID signature the view does not show"},
       {"--commit", nullptr, "write it; without it nothing is written"}},
      0,
      0};
}

// ext2 and ext3 read cleanly: their processor copies the used blocks into
// a smaller volume.
bool ShrinksIntoSmallerSpace(const Extent& partition) {
  return partition.haveFileSystem && partition.fsError.empty() &&
         (partition.fileSystem == "FS_EXT2FS" || partition.fileSystem == "FS_EXT3FS");
}

// HFS+ and HFSX travel through their processor whatever the space: it
// copies the used blocks and lays the volume out for the copy's size, so a
// smaller space takes it as long as its files fit.
bool CopiesThroughProcessor(const Extent& partition) {
  return partition.haveFileSystem && partition.fsError.empty() &&
         (partition.fileSystem == "FS_HFSPLUS" || partition.fileSystem == "FS_HFSX");
}

bool ChainHolds(const Common::Error& error, const std::vector<uint32_t>& codes) {
  int depth = 0;
  for (Common::Error e = error; e.Failed() && depth < 32; e = e.Reason(), ++depth)
    for (const uint32_t code : codes)
      if (e.Code() == code) return true;
  return false;
}

// The engine's codes for a failed read and a failed write, of the resizer,
// the engine and the API, and the device layer's failed request.
const std::vector<uint32_t> kReadFailed = {0x70003, 0x10040A, 0x3602BD};
const std::vector<uint32_t> kWriteFailed = {0x70004, 0x10040B, 0x3602BE, 0x102001};
// The resizer's answers for a file system it reads but finds damaged, and
// the engine's own.
const std::vector<uint32_t> kDamaged = {0x7000B, 0x7000E, 0x7000F, 0x70011, 0x70012, 0x70013, 0x70014,
                                        0x70016, 0x70017, 0x70018, 0x70019, 0x7001A, 0x7001B, 0x7001C,
                                        0x7001D, 0x7001E, 0x70025, 0x10040C};
constexpr uint32_t kCopyFailedCode = 0x10300F;

// The kind as a user names it and the checker that repairs it.
std::pair<std::string, std::string> KindAndChecker(const std::string& fileSystem) {
  static const std::vector<std::vector<std::string>> kinds = {
      {"FS_EXT2FS", "ext2", "e2fsck -f"},   {"FS_EXT3FS", "ext3", "e2fsck -f"},
      {"FS_FAT12", "FAT", "fsck.fat"},      {"FS_FAT16", "FAT", "fsck.fat"},
      {"FS_FAT32", "FAT32", "fsck.fat"},    {"FS_NTFS", "NTFS", "chkdsk /f (or ntfsfix)"},
      {"FS_HFSPLUS", "HFS+", "fsck.hfsplus"}, {"FS_HFSX", "HFSX", "fsck.hfsplus"},
      {"FS_REISERFS", "ReiserFS", "reiserfsck"}};
  for (const std::vector<std::string>& k : kinds)
    if (k[0] == fileSystem) return {k[1], k[2]};
  return {fileSystem, "its file-system checker"};
}

// Which image a failed copy names where the device layer did not say: a
// read failed on the source, a write in the copy on its target; a file
// system found damaged (with no device failing) is the source's, and only
// its checker can mend it.
std::function<FailureNote(const Common::Error&)> CopyFailureNote(const std::string& sourceImage,
                                                                 const std::string& targetImage,
                                                                 const Extent& partition, uint64_t number) {
  return [sourceImage, targetImage, partition, number](const Common::Error& error) {
    FailureNote note;
    if (ChainHolds(error, kReadFailed)) {
      note.subject = sourceImage;
    } else if (ChainHolds(error, kWriteFailed)) {
      if (ChainHolds(error, {kCopyFailedCode})) note.subject = targetImage;
    } else if (ChainHolds(error, kDamaged)) {
      const std::pair<std::string, std::string> kind = KindAndChecker(partition.fileSystem);
      note.subject = sourceImage;
      note.hint = "; the " + kind.first + " file system of partition " + std::to_string(number) +
                  " is damaged and is not copied: check and repair it with " + kind.second + ", then copy it again";
    }
    return note;
  };
}

int Run(Session& session, const Transfer& t, int argc, char** argv) {
  const CommandSyntax syntax = SyntaxOf(t);
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  uint64_t diskIndex = 0, partitionNumber = 0, toDisk = 0, freeIndex = 0;
  if (!RequireFlags(syntax, flags, {"--disk", "--partition", "--to-disk", "--free"}, session.err) ||
      !NumberFlag(syntax, flags, "--disk", diskIndex, session.err) ||
      !NumberFlag(syntax, flags, "--partition", partitionNumber, session.err) ||
      !NumberFlag(syntax, flags, "--to-disk", toDisk, session.err) ||
      !NumberFlag(syntax, flags, "--free", freeIndex, session.err))
    return kBadUsage;
  if (partitionNumber == 0 || partitionNumber > UINT32_MAX) {
    BadUsage(syntax, session.err, "--partition needs a partition number from 1, not " + flags.Value("--partition"));
    return kBadUsage;
  }
  const bool commit = flags.Has("--commit");
  const bool force = flags.Has("--force");

  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* chosenDisk = ChooseDisk(session, components, diskIndex, chosen);
  if (!chosenDisk) return kFailed;
  const DiskListing& disk = *chosenDisk;
  if (toDisk >= chosen.disks.size()) {
    ReportError(session, session.subject, "no disk " + std::to_string(toDisk));
    return kFailed;
  }
  const DiskListing& targetDisk = chosen.disks[toDisk];
  const Extent* partition = FindPartition(disk, static_cast<uint32_t>(partitionNumber));
  if (!partition || partition->kind == "extended") {
    ReportError(session, session.subject,
                partition ? "partition " + std::to_string(partitionNumber) + " is the extended container"
                          : "no partition " + std::to_string(partitionNumber));
    return kFailed;
  }
  // A move deletes the source: it waits on a partition whose file system
  // a cut grow left short of it.
  if (std::string(t.command) == "move-volume" &&
      !ShortFileSystemAllowsWrite(session, diskIndex, disk, *partition, force))
    return kFailed;
  if (freeIndex >= targetDisk.free.size()) {
    ReportError(session, session.subject,
                "disk " + std::to_string(toDisk) + " has no free space " + std::to_string(freeIndex) + " (" +
                    std::to_string(targetDisk.free.size()) + " free spaces)");
    return kFailed;
  }
  const Extent& space = targetDisk.free[freeIndex];
  // Said here with both figures: the engine's own answer for a space too
  // small only says it found none.
  const uint64_t bytes = partition->size * disk.sectorSize;
  const uint64_t needed = (bytes + targetDisk.sectorSize - 1) / targetDisk.sectorSize;
  // A file system the engine shrinks goes into a smaller space through its
  // processor, at the space's size; the engine refuses it below what its
  // files need. Anything else travels whole as raw sectors.
  const bool throughProcessor = CopiesThroughProcessor(*partition);
  const bool shrinks = space.size < needed && (ShrinksIntoSmallerSpace(*partition) || throughProcessor);
  if (space.size < needed && !shrinks) {
    ReportError(session, targetDisk.image.empty() ? session.subject : targetDisk.image,
                "free space " + std::to_string(freeIndex) + " of disk " + std::to_string(toDisk) + " holds " +
                    std::to_string(space.size) + " sectors; partition " + std::to_string(partitionNumber) +
                    " needs " + std::to_string(needed));
    return kFailed;
  }

  const std::string sourceImage = disk.image.empty() ? session.subject : disk.image;
  session.noteFailure = CopyFailureNote(sourceImage, targetDisk.image.empty() ? sourceImage : targetDisk.image,
                                        *partition, partitionNumber);

  CreateVolumeRequest request;
  request.spaceId = space.id;
  request.sectorSize = targetDisk.sectorSize;
  // The copy as large as the volume; without it the create's rule gives it
  // the whole free space, as a shrinking copy takes it.
  request.sizeBytes = shrinks ? 0 : partition->size * disk.sectorSize;
  // No kind named: the engine gives the copy the source's own, so a file
  // system it reads travels as its used blocks and leaves the rest of the
  // target unwritten; anything else goes over sector by sector.
  request.fileSystem.clear();
  request.opcode = t.opcode;
  request.sourceSpaceId = partition->id;
  const std::string context = CreateVolumeContextElement(request);
  Packet applyReply;
  const Element queued = ApplyContext(session, components, chosen.view, context, 1, applyReply, status);
  if (!queued) return status;
  // Where the copy lies in the view the engine would leave: the new
  // partition of the target disk that stands in the free space.
  const std::vector<DiskListing> after = ListDisks(queued);
  const Extent* made = nullptr;
  if (toDisk < after.size())
    for (const Extent& p : after[toDisk].partitions)
      if (p.kind != "extended" && p.start >= space.start && p.start < space.start + space.size) made = &p;
  if (!made) {
    ReportError(session, session.subject, "Apply: the view the engine would leave has no partition in the free space");
    return kFailed;
  }
  const uint64_t start = made->start;
  const uint64_t sectors = made->size;
  std::fprintf(session.out, "%s: partition %" PRIu64 " of disk %" PRIu64 " (start=%" PRIu64 " size=%" PRIu64
                            ") to disk %" PRIu64 " start=%" PRIu64 " size=%" PRIu64 " (%s)\n",
               t.command, partitionNumber, diskIndex, partition->start, partition->size, toDisk, start, sectors,
               HumanSize(sectors * targetDisk.sectorSize).c_str());
  if (!commit) {
    std::fprintf(session.err, "%s: queued only; nothing was written (--commit writes it)\n", t.command);
    return 0;
  }
  if (!SignaturesAllowWrite(session, targetDisk, start, sectors, force)) return kFailed;
  // What travels, for the progress line: the blocks in use of a file system
  // the engine reads, else every sector.
  const bool read = partition->haveFileSystem && partition->fsError.empty() && partition->fileSystem != "FS_NONE" &&
                    partition->freeBlocks <= partition->blocks;
  session.workBytes = read ? (partition->blocks - partition->freeBlocks) * partition->blockSize : bytes;
  const RoutineName& perform = *FindRoutine("DiskManagerEx", "Perform");
  const std::string performText = RequestWithView(perform, queued, "");
  CallResult performed = Call(session, components, perform, Bytes(performText.begin(), performText.end()), 1);
  if (performed.status != 0) return performed.status;
  std::fprintf(session.out, "%s: %s\n", t.command, t.done);
  return 0;
}

}  // namespace

const CommandSyntax kCopyDiskSyntax{
    "copy-disk",
    "--disk N (--to-disk M [--exact] | --target-disk M [--clone]) [--commit]",
    "Copy every partition of disk N onto disk M, which is emptied first and given N's kind of table; contents no\n"
    "driver reads travel as raw sectors. With --target-disk the partitions travel as N's backup stream and M\n"
    "gets a dos table with one primary partition per copy, laid out from its first aligned sector and scaled to\n"
    "fill it (--clone: each at its own start and size). Without --commit nothing is written.",
    {{"--disk", "N", "the source disk, as view numbers them from 0"},
     {"--to-disk", "M", "the target disk; everything on it is lost"},
     {"--target-disk", "M", "the target disk of a streamed copy; everything on it is lost"},
     {"--clone", nullptr, "with --target-disk: every partition keeps its start and size"},
     {"--exact", nullptr,
      "every partition keeps its start and size, and a dos target takes the source's disk identifier, so the "
      "engine asks for the machine to be switched off (exit status 3); a GPT target gets a disk GUID, partition "
      "GUIDs and a protective MBR signature of its own (types, names and attributes kept)"},
     {"--force", nullptr, "write even over a file-system or RAID signature the view does not show"},
     {"--commit", nullptr, "write it; without it nothing is written"}},
    0,
    0};

int CopyDisk(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kCopyDiskSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  // --target-disk streams the copy; --to-disk copies it table and all.
  const bool streamed = flags.Has("--target-disk");
  const char* const toFlag = streamed ? "--target-disk" : "--to-disk";
  if (streamed && (flags.Has("--to-disk") || flags.Has("--exact")))
    return BadUsage(kCopyDiskSyntax, session.err, "--target-disk goes without --to-disk and --exact");
  if (!streamed && flags.Has("--clone"))
    return BadUsage(kCopyDiskSyntax, session.err, "--clone goes with --target-disk");
  uint64_t from = 0, to = 0;
  if (!RequireFlags(kCopyDiskSyntax, flags, {"--disk", toFlag}, session.err) ||
      !NumberFlag(kCopyDiskSyntax, flags, "--disk", from, session.err) ||
      !NumberFlag(kCopyDiskSyntax, flags, toFlag, to, session.err))
    return kBadUsage;
  if (from == to) {
    BadUsage(kCopyDiskSyntax, session.err, std::string("--disk and ") + toFlag + " name the same disk");
    return kBadUsage;
  }
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* source = ChooseDisk(session, components, from, chosen);
  if (!source) return kFailed;
  if (to >= chosen.disks.size()) {
    ReportError(session, session.subject, "no disk " + std::to_string(to));
    return kFailed;
  }
  const DiskListing& target = chosen.disks[to];
  // Nothing to copy would only empty the target: refused, with the disk
  // named by its image, as view numbers disks by their kind of table and
  // not by the order of the images.
  if (source->partitions.empty()) {
    ReportError(session, source->image.empty() ? session.subject : source->image,
                "disk " + std::to_string(from) + " (" + source->label + ") holds no partition to copy");
    return kFailed;
  }
  if (streamed) return CopyDiskStreamed(session, components, chosen, *source, from, target, to, flags);
  // The signature mode left unset keeps the target's own identifier.
  const std::string signature = flags.Has("--exact")
                                    ? "<optional><is_init>1</is_init><value><NtSignatureMode>NT_SIGNATURE_COPY</NtSignatureMode></value>"
                                      "</optional>"
                                    : "<optional><is_init>0</is_init></optional>";
  const std::string code = "<OperationCode>OPERATION_COPY_DISK</OperationCode>";
  const std::string context = "<context><Context><operationCode>" + code + "</operationCode><impl><Opcode>" + code +
                              "</Opcode><SourceDiskID>" + EscapedText(source->id) + "</SourceDiskID>" +
                              "<DestinationDiskID>" + EscapedText(target.id) + "</DestinationDiskID>" +
                              "<ProportionalCopy>0</ProportionalCopy><NTSignatureMode>" + signature +
                              "</NTSignatureMode></impl></Context></context>";
  Packet applyReply;
  const Element queued =
      ApplyContext(session, components, chosen.view, context, kOperationContextVersion, applyReply, status);
  if (!queued) return status;
  const std::string what = "disk " + std::to_string(from) + " (" + source->image + ": " + source->label + ", " +
                           std::to_string(source->partitions.size()) + " partitions) onto disk " + std::to_string(to) +
                           " (" + target.image + ")";
  if (!flags.Has("--commit")) {
    std::fprintf(session.out, "copy-disk: will copy %s\n", what.c_str());
    std::fprintf(session.err, "copy-disk: queued only; nothing was written (--commit writes it)\n");
    return 0;
  }
  if (!SignaturesAllowWrite(session, target, 0, 0, flags.Has("--force"))) return kFailed;
  // A disk copy reads only its source and writes only its target.
  session.noteFailure = [sourceImage = source->image, targetImage = target.image](const Common::Error& error) {
    FailureNote note;
    if (ChainHolds(error, kReadFailed))
      note.subject = sourceImage;
    else if (ChainHolds(error, kWriteFailed))
      note.subject = targetImage;
    return note;
  };
  const RoutineName& perform = *FindRoutine("DiskManagerEx", "Perform");
  const std::string performText = RequestWithView(perform, queued, "");
  const CallResult performed =
      Call(session, components, perform, Bytes(performText.begin(), performText.end()), kOperationContextVersion);
  if (performed.status != 0) return performed.status;
  std::fprintf(session.out, "copy-disk: copied %s\n", what.c_str());
  return 0;
}

int CopyVolume(Session& session, int argc, char** argv) {
  return Run(session, Transfer{"copy-volume", "OPERATION_COPY_VOLUME", "copied"}, argc, argv);
}

int MoveVolume(Session& session, int argc, char** argv) {
  return Run(session, Transfer{"move-volume", "OPERATION_MOVE_VOLUME", "moved"}, argc, argv);
}

}  // namespace Host
