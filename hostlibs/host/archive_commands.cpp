/*
 * Carries out the archive commands (back up, check, list, restore) and the disk copy by writing
 * small text scripts that the disk manager plug-in runs. WithQueuedArchive is the centre: it lends
 * the host's builder or reader to the plug-in, queues the script on a view and runs a follow-up
 * step while the loans last. RunArchiveScript makes that step a "Perform", which carries the
 * script out; OpenArchive makes it a "Refresh", and a trial run makes it nothing at all. The
 * plug-in works through the lent objects during these calls, so they and what they refer to must
 * outlive them. Scripts name machine disks by the view's ids and archived ones by record index,
 * not by the numbers a user types.
 */
#include "hostlibs/host/archive_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/text.h"
#include "component/entry/archive_access.h"
#include "component/entry/interface_map.h"
#include "hostlibs/host/archive_builder_loan.h"
#include "hostlibs/host/archive_reader_loan.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/operation_commands.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/partition_types.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/routine_call.h"
#include "hostlibs/host/sizes.h"
#include "hostlibs/host/view_records.h"
#include "hostlibs/host/volume_archive.h"

namespace Host {

namespace {

const CommandSyntax kBackupSyntax{
    "backup-volume",
    "--disk N [--partition P[,P...]] ARCHIVE [--sector-by-sector] [--commit]",
    "Back a disk's partitions up into the archive file ARCHIVE (no --partition: the whole disk, its tables\n"
    "included). Runs of zeros are not stored; each stored run carries its SHA-256. Without --commit nothing is\n"
    "written.",
    {{"--disk", "N", "the disk, as view numbers it"},
     {"--partition", "LIST", "the partitions, by the numbers view shows (\"1,5\")"},
     {"--sector-by-sector", nullptr, "mark the partitions as taken sector by sector"},
     {"--commit", nullptr, "write the archive"}},
    1,
    1};

const CommandSyntax kCheckSyntax{
    "check-archive", "ARCHIVE", "Read a whole archive against its layout and every run's digest.", {}, 1, 1};

const CommandSyntax kOpenSyntax{"open-archive",
                                "ARCHIVE [--json]",
                                "List the disks and partitions an archive holds.",
                                {{"--json", nullptr, "one JSON document: {\"disks\": [...]}"}},
                                1,
                                1};

const CommandSyntax kRestoreSyntax{
    "restore-volume",
    "ARCHIVE --source-disk K [--source-partition Q] --disk N [--partition P | --free F] [--start S] [--size SIZE]"
    " [--no-stretch] [--commit]",
    "Restore an archived partition onto a partition of the same kind (in place), onto one of another kind or\n"
    "place (replaced; it keeps its own type), or into a free space; without --source-partition, the archived\n"
    "whole disk onto disk N, which must hold at least as many sectors (a larger one gets a GPT disk's or a\n"
    "dos disk's primary partitions laid out afresh, stretched to it unless --no-stretch), or with --free F\n"
    "its partitions into that free space at the distances they kept. The archive is read whole against its digests before\n"
    "anything is written. Without --commit nothing is written.",
    {{"--source-disk", "K", "the archived disk, as open-archive numbers it"},
     {"--source-partition", "Q", "the archived partition, as open-archive numbers it"},
     {"--disk", "N", "the target disk, as view numbers it"},
     {"--partition", "P", "the target partition"},
     {"--free", "F", "the target free space (without --source-partition: of all the disk's partitions)"},
     {"--start", "S", "where the restored partition starts (default: the target's start)"},
     {"--size", "SIZE", "its size (default: the target's, down to the file system's with --no-stretch)"},
     {"--no-stretch", nullptr,
      "a new partition takes just the archived file system's size, which is not grown; a whole disk goes back as it"
      " was"},
     {"--commit", nullptr, "write it"}},
    1,
    1};

// The inverse of LabelOfScheme for the five named schemes. Any other label gives kSchemeNone,
// which LabelOfScheme turns into "unknown", so an unrecognised label does not survive the way
// there and back.
uint32_t SchemeOfLabel(const std::string& label) {
  if (label == "dos") return kSchemeMbr;
  if (label == "gpt") return kSchemeGpt;
  if (label == "raw") return kSchemeRaw;
  if (label == "apple") return kSchemeApple;
  if (label == "ldm") return kSchemeLdm;
  return kSchemeNone;
}

const char* LabelOfScheme(uint32_t kind) {
  switch (kind) {
    case kSchemeMbr: return "dos";
    case kSchemeGpt: return "gpt";
    case kSchemeRaw: return "raw";
    case kSchemeApple: return "apple";
    case kSchemeLdm: return "ldm";
    default: return "unknown";
  }
}

std::string StoredGuidText(const uint8_t bytes[16]) { return Common::Guid::FromBytes(bytes).ToString(); }

// The sectors a restore writes: the file system's own size where the view
// gives it, else the whole partition.
uint64_t RestoredSectors(const DiskListing& disk, const Extent& p) {
  // Without a known file system, size or sector size there is nothing to shorten by, so the whole
  // partition counts.
  if (!p.haveFileSystem || p.fsBytes == 0 || disk.sectorSize == 0) return p.size;
  // NTFS keeps its second boot sector past the size it states, in the
  // partition's last sector: the whole partition travels.
  if (p.fileSystem == "FS_NTFS") return p.size;
  // Rounds up so that a last partly used sector is kept: 1000000 bytes in 512-byte sectors give
  // 1954, not 1953. The min keeps a file system that states more than its partition holds within
  // the partition.
  return std::min(p.size, (p.fsBytes + disk.sectorSize - 1) / disk.sectorSize);
}

// The text depends on the scheme: an MBR type is bare lower-case hex ("83", or "c" for 0x0c), a
// GPT type is its GUID, and any other scheme has no type text.
std::string StoredTypeText(const PartitionRecord& r) {
  if (r.kind == kSchemeMbr) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", r.typeId);
    return text;
  }
  if (r.kind == kSchemeGpt) return StoredGuidText(r.typeGuid);
  return "";
}

bool ParsePartitionList(const std::string& text, std::vector<uint32_t>& numbers) {
  size_t at = 0;
  // For "1,5" the first round reads "1" and moves to 2, the second reads "5" and moves to 4, past
  // the end at 3. Using <= gives the piece after a last comma to the parser too, instead of
  // dropping it unseen.
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    uint64_t n = 0;
    // Numbers start at 1 and must fit 32 bits, or the cast below would turn 4294967297 into
    // partition 1. On false the list may already hold the earlier numbers.
    if (!ParseDecimal(text.substr(at, comma - at), n) || n == 0 || n > UINT32_MAX) return false;
    numbers.push_back(static_cast<uint32_t>(n));
    at = comma + 1;
  }
  return !numbers.empty();
}

// Opens the archive and checks its layout; with `whole`, every digest too.
bool OpenArchiveChecked(Session& session, const std::string& path, BackupImageReader& reader, bool whole,
                 const std::string& after = std::string()) {
  std::string why;
  // The digests are read only once the layout has been accepted; whichever step fails leaves its
  // reason in why.
  if (!reader.Open(path, why) || (whole && !reader.Validate(why))) {
    ReportError(session, path, why + after);
    return false;
  }
  return true;
}

// Owns the descriptor of a disk image for one command. It cannot be copied, since two owners would
// close the same number twice. When the open fails Get() is negative, and errno must be read
// before any other call changes it.
class OpenedImage {
 public:
  OpenedImage(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~OpenedImage() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenedImage(const OpenedImage&) = delete;
  OpenedImage& operator=(const OpenedImage&) = delete;
  int Get() const noexcept { return fd_; }
  bool Close(std::string& why) {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
      why = std::strerror(errno);
      return false;
    }
    return true;
  }

 private:
  int fd_;
};

// The number the backup's builder is lent under for one run.
constexpr uint32_t kBackupArchiveId = 1;
// Sent with both "Perform" and "Refresh", so the two requests about a queued view go out in the
// same packet version.
constexpr uint64_t kArchivePacketVersion = 5;

// Lends `builder` and `reader` (either may be null) to the plug-in under
// `id`, queues `script` on the view `viewId`, and runs `then` with the id of
// the view that holds it while the loans last; takes the loans back. A
// failure names `subject`.
bool WithQueuedArchive(Session& session, PluginComponents& components, const std::string& viewId, uint32_t id,
                       ::BackupImageBuilder* builder, ::BackupImageReader* reader, const std::string& script,
                       const std::string& subject, const std::function<bool(const std::string&)>& then) {
  // The disk manager component is asked for its archive interface by name. A missing component and
  // one without the interface both end in the null test below.
  Core::ComponentList::Entry* entry = components.Find(kDiskManagerId);
  auto* access = entry ? static_cast<ComponentManagement::ArchiveAccess*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<ComponentManagement::ArchiveAccess>()))
                       : nullptr;
  if (!access) {
    ReportError(session, subject, "the plug-in lends no archives");
    return false;
  }
  // Takes back both loans when it goes out of scope, so no way out of the function leaves the
  // plug-in holding a pointer to an object its caller is about to destroy.
  struct Loan {
    ComponentManagement::ArchiveAccess& access;
    uint32_t id;
    ~Loan() {
      (void)access.LendArchiveBuilder(id, nullptr);
      (void)access.LendArchiveReader(id, nullptr);
    }
  };
  Common::Error lent = access->LendArchiveBuilder(id, builder);
  if (!lent.Failed()) lent = access->LendArchiveReader(id, reader);
  if (lent.Failed()) {
    ReportError(session, subject, ErrorLine(session, lent));
    return false;
  }
  // Made only after both loans were granted. It stays alive through the call to then below, which
  // is what lets the follow-up step still use the archive.
  const Loan loan{*access, id};
  std::string queued;
  // The plug-in answers with the id of the view that holds the script. The steps that follow must
  // name that id, not viewId.
  const Common::Error applied = access->QueueArchiveCommands(viewId, script, queued);
  if (applied.Failed()) {
    ReportError(session, subject, ErrorLine(session, applied));
    return false;
  }
  // A follow-up that just returns true makes this a trial: the script was accepted or refused on
  // the view and nothing was performed.
  return then(queued);
}

// A view record naming the view `id`, with no computers, and the archive
// computer `source` when one is given.
std::string ViewRecordText(const std::string& id, const std::string& source = std::string()) {
  // An absent computer is written as a shared pointer whose mark is 0; it stands for both the
  // target and the source.
  const std::string none = "<shared_ptr><raw_ptr><ptr_mark>0</ptr_mark></raw_ptr></shared_ptr>";
  return "<view><Script/><SourceArchiveUri/><Target>" + none + "</Target><Source>" + none + "</Source><ID>" + id +
         "</ID><CryptoInformation/><LoginCredentials><UserName/><Password/></LoginCredentials>"
         "<VerifyBefore>0</VerifyBefore><VerifyAfter>0</VerifyAfter>" +
         (source.empty() ? std::string() : "<SourceComputerID>" + source + "</SourceComputerID>") + "</view>";
}

// The script line that opens the lent archive `id`.
std::string OpenArchiveCommand(uint32_t id) {
  // The number in the script is how the plug-in finds the loan, so it must be the id given to
  // WithQueuedArchive.
  return "OpenArchive\r\n{\r\n  VmTagArchiveExternalID(" + std::to_string(id) + ")\r\n}\r\n";
}

// Loads the plug-in and gets the machine's view, which `reply` keeps; what
// the plug-in answers after is about the archive at `path`. None after an
// error, which is printed.
Element ViewForArchive(Session& session, PluginComponents& components, Packet& reply, const std::string& path) {
  if (!LoadComponents(session, components)) return Element();
  const Element view = GetView(session, components, reply);
  // The subject changes only once the view is there, so a failure to load the plug-in or get the
  // view is not blamed on the archive.
  if (view) session.subject = path;
  return view;
}

// WithQueuedArchive, then commits what was queued with "Perform".
bool RunArchiveScript(Session& session, PluginComponents& components, const std::string& viewId, uint32_t id,
                      ::BackupImageBuilder* builder, ::BackupImageReader* reader, const std::string& script,
                      const std::string& subject) {
  return WithQueuedArchive(session, components, viewId, id, builder, reader, script, subject,
                           [&](const std::string& queued) {
                             const RoutineName& perform = *FindRoutine("DiskManagerEx", "Perform");
                             // The view record carries little more than the id: the script itself
                             // is already with the plug-in, and "Perform" only has to name the
                             // view that holds it.
                             const std::string text = RequestText(perform, ViewRecordText(queued));
                             const CallResult performed = Call(session, components, perform,
                                                               Bytes(text.begin(), text.end()), kArchivePacketVersion);
                             return performed.status == 0;
                           });
}

}  // namespace

// Backs up a whole disk or chosen partitions. The view supplies the partitions and their places,
// the script tells the engine what to take, and the engine then describes it to the lent
// EngineArchiveBuilder, whose commit writes the file. Mistakes in the command line return
// kBadUsage and later failures kFailed.
int BackupVolume(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  // False means the command ends here, with the exit code that ParseFlags put in status.
  if (!ParseFlags(kBackupSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  if (!RequireFlags(kBackupSyntax, flags, {"--disk"}, session.err)) return kBadUsage;
  uint64_t diskNumber = 0;
  if (!NumberFlag(kBackupSyntax, flags, "--disk", diskNumber, session.err)) return kBadUsage;
  std::vector<uint32_t> numbers;
  // An absent flag leaves numbers empty, and empty is what the code below takes to mean the whole
  // disk.
  if (flags.Has("--partition") && !ParsePartitionList(flags.Value("--partition"), numbers))
    return BadUsage(kBackupSyntax, session.err, "--partition needs partition numbers from 1, as \"1,5\"");
  const std::string archive = flags.Positional()[0];
  const bool sectorBySector = flags.Has("--sector-by-sector");

  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, diskNumber, chosen);
  if (!disk) return kFailed;
  std::vector<std::pair<uint32_t, const Extent*>> chosenPartitions;
  if (numbers.empty()) {
    // An extended partition is only a container for logical ones, which have entries of their own,
    // so it is neither listed nor counted.
    for (const auto& [number, p] : NumberPartitions(*disk))
      if (p->kind != "extended") chosenPartitions.emplace_back(number, p);
  } else {
    for (const uint32_t n : numbers) {
      // A number named by the user must exist and hold data, or the whole command fails; nothing
      // is skipped quietly as it is for a whole disk.
      const Extent* p = FindPartition(*disk, n);
      if (!p || p->kind == "extended") {
        ReportError(session, session.subject, "no partition " + std::to_string(n) + " with data");
        return kFailed;
      }
      chosenPartitions.emplace_back(n, p);
    }
  }
  const bool whole = numbers.empty();
  // The trial run reports from the view alone: it neither opens the image nor queues a script, so
  // a refusal by the engine shows up only with --commit.
  if (!flags.Has("--commit")) {
    std::fprintf(session.out, "backup-volume: will back up %s of disk %" PRIu64 " (%s: %s) into %s\n",
                 whole ? "the whole" : (std::to_string(chosenPartitions.size()) + " partitions").c_str(), diskNumber,
                 disk->image.c_str(), disk->label.c_str(), archive.c_str());
    for (const auto& [n, p] : chosenPartitions)
      std::fprintf(session.out, "  partition %" PRIu32 ": start %" PRIu64 ", %" PRIu64 " sectors, %s\n", n, p->start,
                   p->size, p->fileSystem.empty() ? "no file system" : p->fileSystem.c_str());
    std::fprintf(session.err, "backup-volume: nothing was written (--commit writes the archive)\n");
    return 0;
  }

  // The builder is given this descriptor without owning it, so source must stay open until
  // RunArchiveScript has returned.
  OpenedImage source(disk->image, O_RDONLY);
  if (source.Get() < 0) {
    ReportError(session, disk->image, std::strerror(errno));
    return kFailed;
  }
  BackupImageBuilder builder;
  uint8_t guid[16] = {};
  Common::Guid id;
  if (Common::Guid::Generate(id)) id.ToBytes(guid);
  builder.AddComputer(u"corvane_host", guid);
  // The engine's backup describes the disk and its partitions; where each
  // partition lies and what it holds comes from this view.
  std::map<uint64_t, std::pair<uint32_t, const Extent*>> byStart;
  // The start sector is the link between the two descriptions: the engine names a partition by
  // where it starts, and this map gives the view's number and details for it.
  for (const auto& [n, p] : chosenPartitions) byStart[p->start] = {n, p};
  const DiskListing& listed = *disk;
  // The placer keeps references to byStart and listed, which live until the end of this function
  // and so outlast the backup.
  EngineArchiveBuilder loan(builder, archive, source.Get(), {disk->sectors, SchemeOfLabel(disk->label), disk->identifier},
                            [&](uint64_t start, ArchiveVolumePlace& place, std::string& why) {
                              const auto found = byStart.find(start);
                              if (found == byStart.end()) {
                                why = "the engine named a partition at sector " + std::to_string(start) +
                                      " that the view does not list";
                                return false;
                              }
                              const Extent& p = *found->second.second;
                              place.number = found->second.first;
                              place.start = p.start;
                              place.sectors = p.size;
                              // The partition's full size is stored beside this count, so a later
                              // restore can tell the space it had from the sectors its file system
                              // needs.
                              place.fileSystemSectors = RestoredSectors(listed, p);
                              place.fileSystem = p.fileSystem;
                              return true;
                            });
  // The image has no geometry of its own: the usual 255 heads of 63
  // sectors; no firmware lists it.
  DiskRecord implied;
  implied.sectorSize = static_cast<uint32_t>(disk->sectorSize);
  // 255 * 63 is 16065 sectors to a cylinder, and the division drops the rest: a disk of 2097152
  // sectors has 130 full cylinders.
  const uint64_t cylinders = disk->sectors / (255 * 63);
  // Sectors per track sit in the low byte and the highest head number in the next one, counted
  // from 0, hence 254 for 255 heads. Together they make 0xFE3F.
  implied.locus[0] = 63 | (254u << 8);
  implied.locus[1] = static_cast<uint32_t>(cylinders);
  implied.locus[2] = static_cast<uint32_t>(cylinders >> 32);
  // The last two words hold the number of the last sector, not the count, low half first: 2097152
  // sectors give 2097151 and 0.
  implied.locus[3] = static_cast<uint32_t>(disk->sectors - 1);
  implied.locus[4] = static_cast<uint32_t>((disk->sectors - 1) >> 32);
  implied.biosNumber = 0x100;
  implied.model = disk->model;
  implied.physicalName = Common::ToUtf16(disk->image);
  loan.SetImpliedDisk(implied);
  std::string script = "CreateArchive\r\n{\r\n  VmTagArchiveExternalID(" + std::to_string(kBackupArchiveId) + ")\r\n";
  if (whole) {
    // Naming the device lets the engine choose the disk's partitions and take its tables; the list
    // in the other branch names partitions alone.
    script += "  VmTagDeviceSymbol(" + disk->id + ")\r\n";
  } else {
    script += "  VmTagPortionSymbolList(";
    // Each partition goes in parentheses inside the list's own, by the view's id and not by the
    // number the user gave.
    for (const auto& [n, p] : chosenPartitions) script += "\r\n    (" + p->id + ")";
    script += ")\r\n";
  }
  if (sectorBySector) script += "  SectorBySector(true)\r\n";
  script += "}\r\n";
  // Partitions named one by one are all backed up or none is; of a whole
  // disk the engine leaves out what holds no data of its own (a GPT's
  // reserved partitions).
  if (!whole)
    loan.SetCommitCheck([&](const std::vector<std::string>& described, std::string& why) {
      // Counts what the engine really described. With three partitions named and two described the
      // check fails, and because it runs inside the commit the archive is never begun.
      const size_t taken = static_cast<size_t>(std::count(described.begin(), described.end(), "partition"));
      if (taken == chosenPartitions.size()) return true;
      why = "the engine backs up " + std::to_string(taken) + " of the " + std::to_string(chosenPartitions.size()) +
            " partitions named (a reserved partition holds no data to back up); no archive was written";
      return false;
    });
  // Only the builder is lent, since a backup reads no archive. Errors name the disk's image, not
  // the archive file.
  if (!RunArchiveScript(session, components, chosen.view.Child("ID").Text(), kBackupArchiveId, &loan, nullptr, script,
                        disk->image))
    return kFailed;
  const std::vector<std::string>& described = loan.Described();
  // For a whole disk this can be lower than the number of partitions in the view, so the message
  // counts what was described and not what was chosen.
  const size_t partitions = static_cast<size_t>(std::count(described.begin(), described.end(), "partition"));
  std::fprintf(session.out, "backup-volume: backed up %zu partitions of disk %" PRIu64 " (%s) into %s\n",
               partitions, diskNumber, disk->image.c_str(), archive.c_str());
  return 0;
}

// Checks an archive in two stages: the host's reader first opens it and accepts its layout, then
// the plug-in runs a script that reads the stored data through that same reader.
int CheckArchive(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kCheckSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  const std::string path = flags.Positional()[0];
  BackupImageReader reader;
  // The digests are not asked for here, as the script below has them read; asking here as well
  // would read the whole archive twice.
  if (!OpenArchiveChecked(session, path, reader, false)) return kFailed;
  // The plug-in opens the archive through the reader and has it read
  // every run against its digest.
  PluginComponents components;
  Packet viewReply;
  const Element view = ViewForArchive(session, components, viewReply, path);
  if (!view) return kFailed;
  // Wraps the reader without taking it over, so both must stay alive until the script has run.
  EngineArchiveReader lent(reader);
  const std::string id = std::to_string(kBackupArchiveId);
  // The script opens the archive first, because the check names it by the id under which it was
  // opened.
  const std::string script = OpenArchiveCommand(kBackupArchiveId) +
                             "CheckArchive\r\n{\r\n  VmTagArchiveExternalID(" + id + ")\r\n}\r\n";
  if (!RunArchiveScript(session, components, view.Child("ID").Text(), kBackupArchiveId, nullptr, &lent, script, path))
    return kFailed;
  std::fprintf(session.out, "check-archive: %s: sound (%zu disks, %zu partitions)\n", path.c_str(),
               reader.Disks().size(), reader.Volumes().size());
  return 0;
}

namespace {

// The archive's computer header: the last one, as the engine takes it; empty
// when the archive holds none.
std::string ArchiveComputerText(const BackupImageReader& reader) {
  // Each computer record overwrites the text of the one before, so the last one with a GUID wins.
  std::string text;
  for (uint32_t i = 0; i < reader.GetRecordCount(); ++i)
    if (reader.GetRecordKind(i) == kArchiveComputer)
      if (const uint8_t* guid = reader.GetComputerGuid(i)) text = StoredGuidText(guid);
  return text;
}

// The archive's disk the engine lists as `listed`: the first not taken yet
// of its sector size and count.
const ArchiveDisk* StoredDiskOf(const BackupImageReader& reader, const DiskListing& listed,
                                std::vector<bool>& taken) {
  // Size alone cannot tell two equal disks apart. The taken marks make them pair up in order: with
  // two records of 2048 sectors, the first such disk listed gets the first record and the second
  // gets the other.
  const std::vector<ArchiveDisk>& disks = reader.Disks();
  for (size_t i = 0; i < disks.size(); ++i)
    if (!taken[i] && disks[i].record.sectorSize == listed.sectorSize && disks[i].place.sectors == listed.sectors) {
      taken[i] = true;
      return &disks[i];
    }
  return nullptr;
}

}  // namespace

// The engine opens the archive through the lent reader and lists the
// computer it holds, as the view lists the machine's: its disks and the
// partitions their tables hold. What the view does not carry (the numbers
// a restore is told by, whether a disk was taken whole, the sectors each
// file system holds, a disk's signature) is the archive's own record.
int OpenArchive(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kOpenSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  const std::string path = flags.Positional()[0];
  BackupImageReader reader;
  if (!OpenArchiveChecked(session, path, reader, false)) return kFailed;
  // Fetched before the plug-in is loaded, because the "Refresh" request has to name this computer
  // for its disks to appear as the view's source.
  const std::string computer = ArchiveComputerText(reader);
  if (computer.empty()) {
    ReportError(session, path, "the archive holds no computer");
    return kFailed;
  }
  PluginComponents components;
  Packet viewReply;
  const Element view = ViewForArchive(session, components, viewReply, path);
  if (!view) return kFailed;
  EngineArchiveReader lent(reader);
  const std::string script = OpenArchiveCommand(kBackupArchiveId);
  Packet refreshed;
  Element opened;
  // Here the follow-up step is a "Refresh", which only reads: its reply is parsed inside the step
  // while the reader is still lent.
  const bool listed = WithQueuedArchive(
      session, components, view.Child("ID").Text(), kBackupArchiveId, nullptr, &lent, script, path,
      [&](const std::string& queued) {
        const RoutineName& refresh = *FindRoutine("DiskManagerEx", "Refresh");
        const std::string text = RequestText(refresh, ViewRecordText(queued, computer));
        CallResult r = Call(session, components, refresh, Bytes(text.begin(), text.end()), kArchivePacketVersion);
        if (r.status != 0) return false;
        std::string why;
        // The packet is declared outside the step because the view taken from it is used long
        // after the step has ended.
        if (!ParsePacket(std::move(r.outcome.reply), refreshed, why)) {
          ReportError(session, path, "Refresh: " + why);
          return false;
        }
        opened = ReplyView(refreshed, "Refresh");
        return true;
      });
  if (!listed) return kFailed;
  // The reply may be a proper view whose source pointer is empty; that is reported as an error and
  // not shown as an archive without disks.
  if (!opened || !Child(opened, {"Source", "shared_ptr", "raw_ptr", "ptr_value"})) {
    ReportError(session, path, "the engine lists no computer of the archive");
    return kFailed;
  }
  const std::vector<DiskListing> disks = ListDisks(opened, "Source");
  // One mark for each archived disk, kept over the whole loop so that no record is given to two
  // listed disks.
  std::vector<bool> taken(reader.Disks().size(), false);
  const bool json = flags.Has("--json");
  std::string out = json ? "{\"disks\": [" : "";
  bool firstDisk = true;
  // Each group record is a disk the engine lists without sectors of its
  // own (its volumes are shown under the disk they lay on); past those, a
  // disk without a record is the engine's fault.
  size_t unrecorded = 0;
  for (const DiskListing& d : disks) {
    const ArchiveDisk* stored = StoredDiskOf(reader, d, taken);
    // The count rises only for disks without a record. With one group in the archive the first
    // such disk is passed over and a second one is an error.
    if (!stored && ++unrecorded <= reader.Groups().size()) continue;
    if (!stored) {
      ReportError(session, path, "the engine lists a disk of " + std::to_string(d.sectors) +
                                     " sectors that the archive holds no record of");
      return kFailed;
    }
    // The view carries no disk signature or GPT disk GUID: the archive's
    // record of it.
    const std::string& identifier = stored->place.identifier;
    // A disk of selected partitions was stored without its tables: the
    // engine reads it as raw.
    const std::string label =
        d.label.empty() || stored->record.partial ? LabelOfScheme(stored->place.label) : d.label;
    if (json) {
      // The number shown is the archive's own order number, which is what --source-disk expects
      // later.
      out += std::string(firstDisk ? "\n" : ",\n") + "  {\"disk\": " + std::to_string(stored->record.orderNumber) +
             ", \"sectorsize\": " + std::to_string(d.sectorSize) + ", \"sectors\": " + std::to_string(d.sectors) +
             ", \"label\": " + Common::JsonString(label) + ", \"id\": " + Common::JsonString(identifier) +
             ", \"model\": " + Common::JsonString(d.model) +
             ", \"whole\": " + (stored->record.partial ? "false" : "true") + ",\n   \"partitions\": [";
    } else {
      out += "disk " + std::to_string(stored->record.orderNumber) + ": " + label + " " + identifier + ", " +
             std::to_string(d.sectors) + " sectors of " + std::to_string(d.sectorSize) + " bytes" +
             (stored->record.partial ? ", selected partitions" : ", whole disk") + "\n";
    }
    firstDisk = false;
    // The partitions the engine reads off the stored disk; a disk whose
    // tables were not taken (selected partitions) shows none, and lists
    // what the archive records of it.
    struct Listed {
      const ArchiveVolume* stored;
      uint64_t start, size;
      std::string type, name, uuid;
      bool bootable;
    };
    std::vector<Listed> rows;
    // One mark for each volume in the archive. The second pass below uses them to add just those
    // that the disk's own tables did not show.
    std::vector<bool> shown(reader.Volumes().size(), false);
    for (const Extent& p : d.partitions) {
      if (p.kind == "extended") continue;
      for (size_t i = 0; i < reader.Volumes().size(); ++i) {
        const ArchiveVolume& v = reader.Volumes()[i];
        // A partition and its record belong together when disk and start sector agree. A partition
        // without a record gets no row, since there would be nothing to restore.
        if (shown[i] || v.place.diskOrderNumber != stored->record.orderNumber || v.place.start != p.start) continue;
        shown[i] = true;
        // The type read from the stored table comes first; the archived record fills in only when
        // the table gives none.
        rows.push_back({&v, p.start, p.size, p.typeCode.empty() ? StoredTypeText(v.record) : p.typeCode, p.name,
                        p.uuid, p.bootable});
        break;
      }
    }
    for (size_t i = 0; i < reader.Volumes().size(); ++i) {
      const ArchiveVolume& v = reader.Volumes()[i];
      if (shown[i] || v.place.diskOrderNumber != stored->record.orderNumber) continue;
      // Only GPT records carry a name and an id of their own, so these stay empty for the other
      // schemes.
      rows.push_back({&v, v.place.start, v.place.sectors, StoredTypeText(v.record),
                      v.record.kind == kSchemeGpt ? Common::ToUtf8(v.record.gptName) : std::string(),
                      v.record.kind == kSchemeGpt ? StoredGuidText(v.record.uniqueGuid) : std::string(),
                      v.record.active});
    }
    // The two passes append separately, so rows from the records would otherwise follow all rows
    // from the tables whatever their place on the disk.
    std::stable_sort(rows.begin(), rows.end(), [](const Listed& x, const Listed& y) { return x.start < y.start; });
    bool firstPartition = true;
    for (const Listed& row : rows) {
      const ArchiveVolumePlace& place = row.stored->place;
      if (json) {
        // The number, file system and its sectors come from the archive's record; place, size and
        // type come from the row, which may have been read from the stored table.
        out += std::string(firstPartition ? "\n" : ",\n") + "    {\"number\": " + std::to_string(place.number) +
               ", \"start\": " + std::to_string(row.start) + ", \"size\": " + std::to_string(row.size) +
               ", \"type\": " + Common::JsonString(row.type) + ", \"name\": " + Common::JsonString(row.name) +
               ", \"uuid\": " + Common::JsonString(row.uuid) + ", \"bootable\": " + (row.bootable ? "true" : "false") +
               ", \"filesystem\": " + Common::JsonString(place.fileSystem) +
               ", \"fssectors\": " + std::to_string(place.fileSystemSectors) + "}";
      } else {
        out += "  partition " + std::to_string(place.number) + ": start " + std::to_string(row.start) + ", " +
               std::to_string(row.size) + " sectors, type " + row.type +
               (place.fileSystem.empty() ? std::string() : ", " + place.fileSystem) + ", file system " +
               std::to_string(place.fileSystemSectors) + " sectors" + (row.name.empty() ? "" : ", name " + row.name) +
               "\n";
      }
      firstPartition = false;
    }
    if (json) out += "]}";
  }
  if (json) out += "\n]}\n";
  // The text is printed in one go after every disk has been matched, so an error part way leaves
  // no half list or broken JSON on the output.
  std::fputs(out.c_str(), session.out);
  return 0;
}

namespace {

// What a restore was asked to do, settled before the target disk is looked at. The two pointers
// lead into the reader's lists, so the reader must outlive the plan. source stays null when a
// whole disk or all of its partitions are restored.
struct ArchiveRestorePlan {
  std::string archive;
  const ArchiveDisk* sourceDisk = nullptr;
  const ArchiveVolume* source = nullptr;
  uint64_t disk = 0;
  bool commit = false;
  bool noStretch = false;
};

// Checks first that the archived disk can go onto the target, then hands the work to the engine.
// The checks need no plug-in, so they apply to a trial run as well.
int RestoreWholeDisk(Session& session, PluginComponents& components, const std::string& viewId,
                     const BackupImageReader& reader, const ArchiveRestorePlan& plan, const DiskListing& target) {
  const ArchiveDisk& source = *plan.sourceDisk;
  if (source.record.partial) {
    ReportError(session, plan.archive, "disk " + std::to_string(source.record.orderNumber) +
                                           " holds selected partitions, not the whole disk: name one with "
                                           "--source-partition; nothing was written");
    return kFailed;
  }
  // Both sector counts are compared directly below, which makes sense only when the sectors are of
  // one size.
  if (target.sectorSize != source.record.sectorSize) {
    ReportError(session, target.image, "sectors of " + std::to_string(target.sectorSize) + " bytes, the archive's of " +
                                           std::to_string(source.record.sectorSize) + "; nothing was written");
    return kFailed;
  }
  if (target.sectors < source.place.sectors) {
    ReportError(session, target.image, std::to_string(target.sectors) + " sectors, fewer than the archived disk's " +
                                           std::to_string(source.place.sectors) + "; nothing was written");
    return kFailed;
  }
  // Onto a larger disk the engine lays a dos or GPT disk's partitions out
  // afresh, stretched to it; otherwise the disk goes back as it was.
  const bool basic = source.place.label == kSchemeMbr || source.place.label == kSchemeGpt;
  // From 1000 sectors onto 2000 a dos or GPT disk is stretched; with --no-stretch, onto an equal
  // disk, or under any other scheme it is not.
  const bool stretch = basic && !plan.noStretch && target.sectors > source.place.sectors;
  // A GPT keeps its second header in the disk's last sector: on a larger
  // disk the archived one would lie inside it, which no reader accepts.
  if (!stretch && source.place.label == kSchemeGpt && target.sectors != source.place.sectors) {
    ReportError(session, target.image, std::to_string(target.sectors) + " sectors; a GPT disk restores onto a disk of " +
                                           "its own size, " + std::to_string(source.place.sectors) +
                                           " sectors, with --no-stretch (without it its partitions are laid out"
                                           " afresh); nothing was written");
    return kFailed;
  }
  EngineArchiveReader lent(reader);
  const std::string id = std::to_string(kBackupArchiveId);
  // The archive's disk is named by its record index, which need not be the order number the user
  // typed; the target is named by the view's id.
  std::string script = OpenArchiveCommand(kBackupArchiveId) + "Restore\r\n{\r\n  VmTagArchiveExternalID(" + id +
                       ")\r\n  VmTagArchiveDiskRecord(" + std::to_string(source.index) + ")\r\n  VmTagDeviceSymbol(" +
                       target.id + ")\r\n";
  // Sent whenever the user asked for it, whether or not the target is larger.
  if (plan.noStretch) script += "  NoStretch(true)\r\n";
  script += "}\r\n";
  if (!plan.commit) {
    // A layout made afresh is tried on the view first: its refusals come
    // without a write.
    if (stretch && !WithQueuedArchive(session, components, viewId, kBackupArchiveId, nullptr, &lent, script,
                                      target.image, [](const std::string&) { return true; }))
      return kFailed;
    std::fprintf(session.out, "restore-volume: will restore disk %" PRIu32 " of %s onto disk %" PRIu64 " (%s)\n",
                 source.record.orderNumber, plan.archive.c_str(), plan.disk, target.image.c_str());
    std::fprintf(session.err, "restore-volume: nothing was written (--commit writes it)\n");
    return 0;
  }
  // The engine restores the archive's disk onto the view's: the plug-in
  // opens the archive through the lent reader and writes with it.
  if (!RunArchiveScript(session, components, viewId, kBackupArchiveId, nullptr, &lent, script, target.image))
    return kFailed;
  std::fprintf(session.out, "restore-volume: restored disk %" PRIu32 " of %s onto disk %" PRIu64 " (%s)\n",
               source.record.orderNumber, plan.archive.c_str(), plan.disk, target.image.c_str());
  return 0;
}

// An archived disk's partitions into a free space of disk N, by the
// engine: the span they took on their disk must fit the space.
int RestorePartitionsInto(Session& session, PluginComponents& components, Element view,
                          const BackupImageReader& reader, const ArchiveRestorePlan& plan, const DiskListing& target,
                          const ParsedFlags& flags) {
  const ArchiveDisk& source = *plan.sourceDisk;
  // The start and sizes in the archive are counted in its own sectors, so they would mean other
  // places on a disk with a different sector size.
  if (target.sectorSize != source.record.sectorSize) {
    ReportError(session, target.image, "sectors of " + std::to_string(target.sectorSize) + " bytes, the archive's of " +
                                           std::to_string(source.record.sectorSize) + "; nothing was written");
    return kFailed;
  }
  uint64_t number = 0, start = 0;
  std::string why;
  if (!NumberFlag(kRestoreSyntax, flags, "--free", number, session.err)) return kBadUsage;
  if (flags.Has("--start") && !ParseSectors(flags.Value("--start"), target.sectorSize, false, true, start, why))
    return BadUsage(kRestoreSyntax, session.err, "--start: " + why);
  // Free spaces are counted from 0, unlike partitions: with two of them, 0 and 1 are accepted and
  // 2 is refused.
  if (number >= target.free.size()) {
    ReportError(session, target.image, "no free space " + std::to_string(number));
    return kFailed;
  }
  const Extent& space = target.free[number];
  EngineArchiveReader lent(reader);
  const std::string id = std::to_string(kBackupArchiveId);
  // The span and its fit are left to the engine; the script gives only the record, the target disk
  // and the first sector of the space.
  std::string script = OpenArchiveCommand(kBackupArchiveId) + "Restore\r\n{\r\n  VmTagArchiveExternalID(" + id +
                       ")\r\n  VmTagArchiveDiskRecord(" + std::to_string(source.index) +
                       ")\r\n  VmTagComputerSymbol(" + TargetComputerId(view) + ")\r\n  VmTagDeviceSymbol(" +
                       target.id + ")\r\n  VmTagFreeSpaceSector(" + std::to_string(space.start) + ")\r\n";
  // Sent only when the flag was given, since a start of 0 would read as a real position; without
  // the line the engine chooses the place.
  if (flags.Has("--start")) script += "  Start(" + std::to_string(start) + ")\r\n";
  script += "}\r\n";
  const std::string what = "the partitions of disk " + std::to_string(source.record.orderNumber) + " of " + plan.archive;
  if (!plan.commit) {
    // The trial run queues the same script that a commit would perform, so a space that is too
    // small is reported now.
    if (!WithQueuedArchive(session, components, view.Child("ID").Text(), kBackupArchiveId, nullptr, &lent, script,
                           target.image, [](const std::string&) { return true; }))
      return kFailed;
    std::fprintf(session.out, "restore-volume: will restore %s into free space %" PRIu64 " of disk %" PRIu64 " (%s)\n",
                 what.c_str(), number, plan.disk, target.image.c_str());
    std::fprintf(session.err, "restore-volume: nothing was written (--commit writes it)\n");
    return 0;
  }
  if (!RunArchiveScript(session, components, view.Child("ID").Text(), kBackupArchiveId, nullptr, &lent, script,
                        target.image))
    return kFailed;
  std::fprintf(session.out, "restore-volume: restored %s into free space %" PRIu64 " of disk %" PRIu64 " (%s)\n",
               what.c_str(), number, plan.disk, target.image.c_str());
  return 0;
}

}  // namespace

// Copies one disk onto another with the same queue and perform steps as the archive commands. No
// archive takes part, so both loans are null and the script has no line to open one.
int CopyDiskStreamed(Session& session, PluginComponents& components, const ChosenDisk& chosen,
                     const DiskListing& source, uint64_t from, const DiskListing& target, uint64_t to,
                     const ParsedFlags& flags) {
  const bool clone = flags.Has("--clone");
  // The engine plans the copy on the view first: a target without room for
  // it is refused there, by the target's name, before anything is written.
  const std::string targetImage = target.image.empty() ? session.subject : target.image;
  std::string script = "Copy2\r\n{\r\n  VmTagDeviceSymbol(" + source.id + ")\r\n  VmTagDeviceSymbolList(\r\n    (" +
                       target.id + "))\r\n";
  // Without --clone the partitions are scaled to the target; with it each one keeps its start and
  // size.
  if (!clone) script += "  ProportionalCopy(true)\r\n";
  script += "}\r\n";
  const std::string what = "disk " + std::to_string(from) + " (" + source.image + ": " + source.label + ", " +
                           std::to_string(source.partitions.size()) + " partitions) onto disk " + std::to_string(to) +
                           " (" + target.image + ")" + (clone ? ", each partition at its own start and size" : "");
  const std::string viewId = chosen.view.Child("ID").Text();
  // Later messages that go by the session's subject then name the disk to be written and not the
  // one last looked at.
  session.subject = targetImage;
  if (!flags.Has("--commit")) {
    if (!WithQueuedArchive(session, components, viewId, kBackupArchiveId, nullptr, nullptr, script, targetImage,
                           [](const std::string&) { return true; }))
      return kFailed;
    std::fprintf(session.out, "copy-disk: will copy %s\n", what.c_str());
    std::fprintf(session.err, "copy-disk: queued only; nothing was written (--commit writes it)\n");
    return 0;
  }
  // Looks for signatures already on the target, and --force is passed on to it. It comes after the
  // trial run's return, so a trial does not report what it would refuse.
  if (!SignaturesAllowWrite(session, target, 0, 0, flags.Has("--force"))) return kFailed;
  if (!RunArchiveScript(session, components, viewId, kBackupArchiveId, nullptr, nullptr, script, targetImage))
    return kFailed;
  std::fprintf(session.out, "copy-disk: copied %s\n", what.c_str());
  return 0;
}

// Restores a whole archived disk, all its partitions into a free space, or one partition. The
// order matters: flags first, then the archive read in full, then the machine's view, then a
// choice of one of three paths. The single partition is handled here and the other two in their
// own functions.
int RestoreVolume(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kRestoreSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  if (!RequireFlags(kRestoreSyntax, flags, {"--source-disk", "--disk"}, session.err) ||
      !ExclusiveFlags(kRestoreSyntax, flags, {"--partition", "--free"}, session.err))
    return kBadUsage;
  ArchiveRestorePlan plan;
  plan.archive = flags.Positional()[0];
  plan.commit = flags.Has("--commit");
  plan.noStretch = flags.Has("--no-stretch");
  // Both stay 0 when their flag is absent, so the tests below ask whether the flag was given and
  // not whether the number is 0.
  uint64_t sourceDisk = 0, sourcePartition = 0;
  if (!NumberFlag(kRestoreSyntax, flags, "--source-disk", sourceDisk, session.err) ||
      !NumberFlag(kRestoreSyntax, flags, "--source-partition", sourcePartition, session.err) ||
      !NumberFlag(kRestoreSyntax, flags, "--disk", plan.disk, session.err))
    return kBadUsage;
  // No source partition and a free space: the disk's partitions go into
  // that space, one after another as they lay on their disk.
  const bool wholeDisk = !flags.Has("--source-partition") && !flags.Has("--free");
  // --free alone means all partitions, --source-partition means a single one, and neither means
  // the whole disk. The two conditions cannot both hold.
  const bool allPartitions = !flags.Has("--source-partition") && flags.Has("--free");
  if (wholeDisk || allPartitions) {
    // A flag that has no meaning for the chosen path is refused, not ignored, so nobody takes a
    // size to have been applied when it was not.
    for (const char* f : {"--partition", "--size"})
      if (flags.Has(f))
        return BadUsage(kRestoreSyntax, session.err, std::string(f) + " is for a partition: give --source-partition");
    if (allPartitions && flags.Has("--no-stretch"))
      return BadUsage(kRestoreSyntax, session.err, "--no-stretch is for a partition or a whole disk");
    if (wholeDisk && flags.Has("--start"))
      return BadUsage(kRestoreSyntax, session.err, "--start is for a partition or a free space");
  } else if (!flags.Has("--partition") && !flags.Has("--free")) {
    return BadUsage(kRestoreSyntax, session.err, "give the target: --partition P or --free F");
  }

  // Everything the archive holds is read against its digests before the
  // first change.
  BackupImageReader reader;
  // Reads every stored run before the plug-in is even loaded, so a damaged archive ends the
  // command while the target is untouched.
  if (!OpenArchiveChecked(session, plan.archive, reader, true, "; nothing was written")) return kFailed;
  // The range test goes before the cast, which would otherwise turn 4294967296 into disk 0 and
  // restore the wrong one.
  plan.sourceDisk = sourceDisk <= UINT32_MAX ? reader.FindDisk(static_cast<uint32_t>(sourceDisk)) : nullptr;
  if (!plan.sourceDisk) {
    ReportError(session, plan.archive, "no disk " + std::to_string(sourceDisk) + " in the archive");
    return kFailed;
  }
  if (!wholeDisk && !allPartitions) {
    // Partition numbers repeat from disk to disk, so disk and number must both match.
    for (const ArchiveVolume& v : reader.Volumes())
      if (v.place.diskOrderNumber == sourceDisk && v.place.number == sourcePartition) plan.source = &v;
    if (!plan.source) {
      ReportError(session, plan.archive,
                  "no partition " + std::to_string(sourcePartition) + " of disk " + std::to_string(sourceDisk) +
                      " in the archive");
      return kFailed;
    }
  }

  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  const DiskListing* target = ChooseDisk(session, components, plan.disk, chosen);
  if (!target) return kFailed;
  // The whole disk path goes by the view's id alone; the others also need the view itself, to name
  // the target computer.
  if (wholeDisk) return RestoreWholeDisk(session, components, chosen.view.Child("ID").Text(), reader, plan, *target);

  if (allPartitions) return RestorePartitionsInto(session, components, chosen.view, reader, plan, *target, flags);
  // A disk archived without its tables shows the plug-in no partitions to
  // restore from, unless the reader makes it a GPT from the records.
  if (plan.sourceDisk->record.partial && plan.sourceDisk->metadata.empty() &&
      !reader.ReadsWithMadeTable(*plan.sourceDisk)) {
    ReportError(session, plan.archive, "disk " + std::to_string(sourceDisk) +
                                           " was archived without its tables, which the plug-in reads its partitions"
                                           " from; nothing was written");
    return kFailed;
  }

  const ArchiveVolume& source = *plan.source;
  const uint64_t fsSectors = source.place.fileSystemSectors;
  const uint64_t ss = target->sectorSize;
  // A partition's place and size are stored as sector counts, which hold only for sectors of the
  // same length.
  if (ss != plan.sourceDisk->record.sectorSize) {
    ReportError(session, target->image, "sectors of " + std::to_string(ss) + " bytes, the archive's of " +
                                            std::to_string(plan.sourceDisk->record.sectorSize) +
                                            "; nothing was written");
    return kFailed;
  }
  uint64_t start = 0, size = 0;
  std::string why;
  // The target's sector size is what turns the given text into sectors; start and size are kept in
  // sectors from here on.
  if (flags.Has("--start") && !ParseSectors(flags.Value("--start"), ss, false, true, start, why))
    return BadUsage(kRestoreSyntax, session.err, "--start: " + why);
  if (flags.Has("--size") && !ParseSectors(flags.Value("--size"), ss, true, false, size, why))
    return BadUsage(kRestoreSyntax, session.err, "--size: " + why);

  // The target: a partition or a free space, and the space the restored
  // partition will start in (the partition and the free spaces either side
  // of it). The engine decides the region.
  const Extent* existing = nullptr;
  // The half-open range of sectors in which the restored partition is looked for after the commit.
  // It takes no part in the script.
  uint64_t spaceStart = 0, spaceEnd = 0;
  size_t freeNumber = 0;
  if (flags.Has("--partition")) {
    uint64_t number = 0;
    if (!NumberFlag(kRestoreSyntax, flags, "--partition", number, session.err)) return kBadUsage;
    // The range test keeps a number too large for 32 bits from being cut down to that of a real
    // partition.
    existing = number <= UINT32_MAX ? FindPartition(*target, static_cast<uint32_t>(number)) : nullptr;
    if (!existing || existing->kind == "extended") {
      ReportError(session, target->image, "no partition " + std::to_string(number) + " to restore onto");
      return kFailed;
    }
    spaceStart = existing->start;
    spaceEnd = existing->start + existing->size;
    // Widens the range over free neighbours, as the restored partition may start before or after
    // the old one. A partition at 2048 to 3048 with free space 1024 to 2048 before it and 3048 to
    // 3548 behind it gives 1024 to 3548.
    for (const Extent& f : target->free) {
      if (f.start + f.size == spaceStart) spaceStart = f.start;
      if (f.start == spaceEnd) spaceEnd = f.start + f.size;
    }
  } else {
    uint64_t number = 0;
    if (!NumberFlag(kRestoreSyntax, flags, "--free", number, session.err)) return kBadUsage;
    if (number >= target->free.size()) {
      ReportError(session, target->image, "no free space " + std::to_string(number));
      return kFailed;
    }
    freeNumber = static_cast<size_t>(number);
    // A free space is its own range: no partition can start inside it before the restore.
    spaceStart = target->free[freeNumber].start;
    spaceEnd = spaceStart + target->free[freeNumber].size;
  }
  const std::string what = "partition " + std::to_string(source.place.number) + " of disk " +
                           std::to_string(source.place.diskOrderNumber) + " of " + plan.archive;
  // The engine lays the partition out and writes it through the lent
  // reader: queued on the view it is tried on the model first, and the
  // layout is tried on a copy before the first change, so a refusal comes
  // before anything is written.
  EngineArchiveReader lent(reader);
  const std::string id = std::to_string(kBackupArchiveId);
  // A free space is named by its first sector: the archive's opening
  // refreshes the view, which makes its free spaces anew.
  const std::string targetLine = existing ? "  VmTagPortionSymbol(" + existing->id + ")\r\n"
                                          : "  VmTagDeviceSymbol(" + target->id + ")\r\n  VmTagFreeSpaceSector(" +
                                                std::to_string(target->free[freeNumber].start) + ")\r\n";
  // The volume record's index tells the engine what to restore and targetLine where to. Like the
  // disk's, the index is the archive's own and not the partition number shown to the user.
  std::string script = OpenArchiveCommand(kBackupArchiveId) + "Restore\r\n{\r\n  VmTagArchiveExternalID(" + id +
                       ")\r\n  VmTagArchiveVolumeRecord(" + std::to_string(source.index) +
                       ")\r\n  VmTagComputerSymbol(" + TargetComputerId(chosen.view) + ")\r\n" + targetLine;
  // Start and size are sent only when given, so that their initial 0 is not taken for a request;
  // the engine otherwise goes by the target.
  if (flags.Has("--start")) script += "  Start(" + std::to_string(start) + ")\r\n";
  if (flags.Has("--size")) script += "  Size(" + std::to_string(size) + ")\r\n";
  if (flags.Has("--no-stretch")) script += "  NoStretch(true)\r\n";
  script += "}\r\n";
  if (!plan.commit) {
    // Queued on the view alone, the engine's refusals come without a write.
    if (!WithQueuedArchive(session, components, chosen.view.Child("ID").Text(), kBackupArchiveId, nullptr, &lent,
                           script, target->image, [](const std::string&) { return true; }))
      return kFailed;
    const std::string onto = existing ? "partition " + std::to_string(existing->number)
                                      : "free space " + std::to_string(freeNumber);
    // The count shown is the file system's sectors as archived, which can be fewer than the
    // partition will have.
    std::fprintf(session.out, "restore-volume: will restore %s (%" PRIu64 " sectors) onto %s of disk %" PRIu64
                              " (%s)\n",
                 what.c_str(), fsSectors, onto.c_str(), plan.disk, target->image.c_str());
    std::fprintf(session.err, "restore-volume: nothing was written (--commit writes it)\n");
    return 0;
  }

  // On failure the command ends before the search below, so a partition left from before is not
  // reported as the restored one.
  if (!RunArchiveScript(session, components, chosen.view.Child("ID").Text(), kBackupArchiveId, nullptr, &lent, script,
                        target->image))
    return kFailed;
  // Where the partition lies now, as the engine placed it: the one
  // partition starting in the space, which held only the target partition
  // and free sectors.
  ChosenDisk placed;
  // The earlier listing was made before the write, so the disk is read again. A second ChosenDisk
  // holds it, because target and existing still point into the first.
  const DiskListing* now = ChooseDisk(session, components, plan.disk, placed);
  if (!now) return kFailed;
  const Extent* restored = nullptr;
  // Takes the first partition listed whose start lies in the range. Extended ones are passed over,
  // since a container can start in the range just before the logical partition that was restored.
  for (const Extent& p : now->partitions)
    if (!restored && p.kind != "extended" && p.start >= spaceStart && p.start < spaceEnd) restored = &p;
  if (!restored) {
    ReportError(session, target->image, "the restored partition is not in the view");
    return kFailed;
  }
  // Reports the number from the new view, because a replaced partition need not keep the old one
  // and a restore into free space had none until now.
  std::fprintf(session.out, "restore-volume: restored %s onto partition %" PRIu32 " of disk %" PRIu64 " (%s)\n",
               what.c_str(), restored->number, plan.disk, now->image.c_str());
  return 0;
}

}  // namespace Host
