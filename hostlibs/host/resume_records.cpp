#include "hostlibs/host/resume_records.h"

#include "hostlibs/host/partition_types.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/line_tag.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/request_context.h"
#include "hostlibs/host/sizes.h"

namespace Host {

namespace {

using Common::Resume::Record;
using RecordDisk = Common::Resume::Disk;

// The kinds of storage as the engine's sector devices name theirs.
constexpr uint32_t kStorageFile = 1;
constexpr uint32_t kStorageBlockDevice = 2;

struct Storage {
  bool known = false;
  uint32_t kind = 0;
  uint64_t first = 0;
  uint64_t second = 0;
};

Storage StorageOfStat(const struct stat& st) {
  Storage storage;
  storage.known = true;
  if (S_ISBLK(st.st_mode)) {
    storage.kind = kStorageBlockDevice;
    storage.first = static_cast<uint64_t>(st.st_rdev);
  } else {
    storage.kind = kStorageFile;
    storage.first = static_cast<uint64_t>(st.st_dev);
    storage.second = static_cast<uint64_t>(st.st_ino);
  }
  return storage;
}

Storage StorageOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return Storage();
  return StorageOfStat(st);
}

bool IsStorage(const RecordDisk& disk, const Storage& storage) {
  return storage.known && disk.originKind == storage.kind && disk.originFirst == storage.first &&
         disk.originSecond == storage.second;
}

std::vector<Storage> StoragesOf(const std::vector<DiskListing>& disks) {
  std::vector<Storage> storages;
  storages.reserve(disks.size());
  for (const DiskListing& disk : disks) storages.push_back(StorageOf(disk.image));
  return storages;
}


// A dos signature as a number, from "0x1234abcd"; false when it is none.
bool DosSignature(const std::string& text, uint64_t& value) {
  if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  value = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return true;
}

// The record's table identity ("dos:0x1234abcd", "gpt:<GUID>") is the
// disk's; a record that names none is any table's.
bool SameTable(const std::string& tableId, const DiskListing& disk) {
  if (tableId.empty()) return true;
  const size_t colon = tableId.find(':');
  if (colon == std::string::npos || tableId.compare(0, colon, disk.label) != 0) return false;
  const std::string id = tableId.substr(colon + 1);
  if (disk.label == "dos") {
    uint64_t recorded = 0, found = 0;
    return DosSignature(id, recorded) && DosSignature(disk.identifier, found) && recorded == found;
  }
  return !id.empty() && AsciiLower(id) == AsciiLower(disk.identifier);
}

std::string TableOf(const DiskListing& disk) {
  return disk.identifier.empty() ? disk.label : disk.label + ":" + disk.identifier;
}

constexpr size_t kNone = static_cast<size_t>(-1);

// Where each disk of a record lies among `disks`: its index, kNone where it
// is none of them. Storage that is a disk's but under another table (the
// image made anew since, its inode given to another file, or its table
// rewritten) is said once, and placed only where `storageOnly` asks.
std::vector<size_t> PlaceRecord(Session& session, const PendingRecord& pending, const std::vector<DiskListing>& disks,
                                const std::vector<Storage>& storages, bool storageOnly = false) {
  std::vector<size_t> places;
  for (const RecordDisk& recorded : pending.record.disks) {
    size_t place = kNone;
    for (size_t i = 0; i < disks.size() && place == kNone; ++i) {
      if (!IsStorage(recorded, storages[i])) continue;
      if (SameTable(recorded.tableId, disks[i])) {
        place = i;
        continue;
      }
      ReportError(session, pending.path,
                  "names the storage of " + disks[i].image + " with the table " + recorded.tableId +
                      ", but the disk's is " + TableOf(disks[i]) +
                      ": it is not replayed; if the disk was made anew, move the record out of " +
                      session.stateFolder);
      if (storageOnly) place = i;
    }
    places.push_back(place);
  }
  return places;
}

// The number of the partition of `disk` a record names: the partition of
// its number, else one at its old or new start; 0 for none.
uint32_t PartitionOfRecord(const Record& record, const DiskListing& disk) {
  const std::map<uint32_t, const Extent*> numbered = NumberPartitions(disk);
  const auto same = numbered.find(record.partitionNumber);
  if (same != numbered.end() && same->second->kind != "extended") return same->first;
  for (const auto& [number, p] : numbered)
    if (p->kind != "extended" && (p->start == record.oldStart || p->start == record.newStart)) return number;
  return 0;
}

// Whether a partition of one of the disks a record was placed on holds it.
bool HeldOnAPartition(const Record& record, const std::vector<size_t>& places, const std::vector<DiskListing>& disks) {
  for (const size_t i : places)
    if (i != kNone && PartitionOfRecord(record, disks[i]) != 0) return true;
  return false;
}

// The partition number the lines give for a record on that disk.
uint32_t ShownPartition(const Record& record, const DiskListing& disk) {
  const uint32_t number = PartitionOfRecord(record, disk);
  return number != 0 ? number : record.partitionNumber;
}

uint64_t RunBytes(const RecordDisk& disk) {
  uint64_t sectors = 0;
  for (const Common::Resume::Run& run : disk.runs) sectors += run.count;
  return sectors * disk.sectorSize;
}

std::string RunsText(const RecordDisk& disk) {
  const uint64_t bytes = RunBytes(disk);
  std::string text = std::to_string(disk.runs.size()) + (disk.runs.size() == 1 ? " run, " : " runs, ") +
                     std::to_string(bytes) + " bytes (" + HumanSize(bytes) + ")";
  if (!disk.fills.empty()) {
    uint64_t filled = 0;
    for (const Common::Resume::Fill& fill : disk.fills) filled += fill.count * disk.sectorSize;
    text += " and " + std::to_string(filled) + " bytes (" + HumanSize(filled) + ") of one value";
  }
  if (!disk.patches.empty()) {
    uint64_t patched = 0, changed = 0;
    for (const Common::Resume::Patch& patch : disk.patches) {
      patched += patch.count * disk.sectorSize;
      for (const Common::Resume::Change& change : patch.changes) changed += change.length;
    }
    text += " and " + std::to_string(patched) + " bytes (" + HumanSize(patched) + ") changed in " +
            std::to_string(changed) + " bytes";
  }
  if (disk.moves.empty()) return text;
  uint64_t moved = 0;
  for (const Common::Resume::Move& move : disk.moves) moved += move.count * disk.sectorSize;
  return text + " after moving " + std::to_string(moved) + " bytes (" + HumanSize(moved) + ") in place";
}

// Every byte at `offset` through `io` (pread or pwrite); 0 or the errno of
// the failure, EIO for a file that ends early.
template <typename Io, typename Pointer>
int TransferAllAt(Io io, int fd, uint64_t offset, Pointer bytes, uint64_t size) {
  while (size > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, 1u << 30));
    const ssize_t n = io(fd, bytes, chunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<uint64_t>(n);
  }
  return 0;
}

int WriteAllAt(int fd, uint64_t offset, const uint8_t* bytes, uint64_t size) {
  return TransferAllAt(pwrite, fd, offset, bytes, size);
}

int ReadAllAt(int fd, uint64_t offset, uint8_t* bytes, uint64_t size) {
  return TransferAllAt(pread, fd, offset, bytes, size);
}

// An image opened for the replay: its storage checked against the record's
// and held exclusively, as partitioning tools hold a disk they change.
struct OpenedImage {
  int fd = -1;
  ~OpenedImage() {
    if (fd >= 0) close(fd);
  }
};

bool OpenForReplay(const std::string& image, const RecordDisk& recorded, OpenedImage& opened, std::string& why) {
  opened.fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (opened.fd < 0) {
    why = std::string("cannot open it to write: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(opened.fd, &st) != 0) {
    why = std::string("cannot examine it: ") + std::strerror(errno);
    return false;
  }
  // The path may name other storage now than when the view was read.
  if (!IsStorage(recorded, StorageOfStat(st))) {
    why = "it is no longer the storage the record names";
    return false;
  }
  if (flock(opened.fd, LOCK_EX | LOCK_NB) != 0) {
    why = errno == EWOULDBLOCK ? "another program holds the disk" : std::string("cannot lock it: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Whether every disk of `record` is at hand by the path it names and a
// replay would change nothing on it: the change ran whole and a cut
// brought its record back before its removal held.
bool FinishedOnItsDisks(const std::string& path, const Record& record) {
  if (record.disks.empty()) return false;
  for (const RecordDisk& recorded : record.disks) {
    if (recorded.originKind != kStorageFile && recorded.originKind != kStorageBlockDevice) return false;
    OpenedImage image;
    image.fd = open(recorded.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (image.fd < 0 || fstat(image.fd, &st) != 0 || !IsStorage(recorded, StorageOfStat(st))) return false;
    const int fd = image.fd;
    const uint32_t sectorSize = recorded.sectorSize;
    bool nothing = false;
    const Common::Error checked = Common::Resume::ReplayChangesNothing(
        path, recorded,
        [fd, sectorSize](uint64_t first, uint64_t count, void* bytes) -> Common::Error {
          if (ReadAllAt(fd, first * sectorSize, static_cast<uint8_t*>(bytes), count * sectorSize) == 0)
            return Common::Error();
          return Common::Error(COMMON_LINE_TAG, Common::kSystemErrorCode);
        },
        nothing);
    if (checked.Failed() || !nothing) return false;
  }
  return true;
}

// The part files of the folder no process holds open for writing: changes
// cut before their record was complete.
// A change that runs holds its file locked; one that is gone does not.
bool NotHeld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool unheld = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return unheld;
}

std::vector<std::string> StalePartFiles(const std::string& folder) {
  std::vector<std::string> stale;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return stale;
  const std::string suffix = Common::Resume::kPartSuffix;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string path = folder + "/" + name;
    if (NotHeld(path)) stale.push_back(path);
  }
  closedir(dir);
  std::sort(stale.begin(), stale.end());
  return stale;
}

const CommandSyntax kResumeSyntax{
    "resume",
    "--disk N --partition P [--commit | --abandon]",
    "Finish a data move a cut interrupted, from its record in the state folder (--state-dir), on the partition\n"
    "view names it on. Without --commit it says what the record would write and writes nothing. --abandon drops\n"
    "the part files of changes cut before their record was complete (their old state is whole), records that\n"
    "cannot be used and the record of a change that had finished; a complete record cannot be abandoned, as the\n"
    "disk may hold part of the new state already.",
    {{"--disk", "N", "the disk, as view numbers them from 0"},
     {"--partition", "P", "the partition view names the interrupted change on"},
     {"--commit", nullptr, "write the record's sectors, then remove it"},
     {"--abandon", nullptr, "remove the part files of changes that never completed their record, and records that cannot be used"}}};

// Records no reader can replay: a cut while a record's name and bytes were
// flushed together leaves one whose digest fails, and its change never wrote.
// One a running change still holds is left alone.
std::vector<std::string> UnusableRecords(const std::string& folder) {
  std::vector<std::string> unusable;
  for (const std::string& path : Common::Resume::ListRecords(folder)) {
    Common::Resume::Record record;
    if (!Common::Resume::ReadRecord(path, record).Failed()) continue;
    if (NotHeld(path)) unusable.push_back(path);
  }
  return unusable;
}

// `what` says what became of the partition's change.
int Abandon(Session& session, const std::string& what) {
  const std::vector<std::string> stale = StalePartFiles(session.stateFolder);
  const std::vector<std::string> unusable = UnusableRecords(session.stateFolder);
  for (const std::vector<std::string>* list : {&stale, &unusable})
    for (const std::string& path : *list) {
      const Common::Error removed = Common::Resume::RemoveRecord(path);
      if (removed.Failed()) {
        ReportError(session, path, ErrorLine(session, removed));
        return kFailed;
      }
    }
  std::string also;
  if (!unusable.empty())
    also = "; " + std::to_string(unusable.size()) + " record" + (unusable.size() == 1 ? "" : "s") +
           " that cannot be used removed";
  std::fprintf(session.out, "resume: %s; %zu part file%s of changes cut before their record was complete removed%s\n",
               what.c_str(), stale.size(), stale.size() == 1 ? "" : "s", also.c_str());
  return 0;
}

}  // namespace

std::string InterruptedLine(const Record& record, size_t disk, uint32_t partition) {
  return "interrupted " + record.operation + " (step " + std::to_string(record.step) + " of " +
         std::to_string(record.steps) + "): run `corvane_host resume --disk " + std::to_string(disk) +
         " --partition " + std::to_string(partition) + "`";
}

std::vector<PendingRecord> ReadPendingRecords(Session& session, std::vector<PendingRecord>* finished) {
  std::vector<PendingRecord> records;
  // What the listing finds missing stays missing after a cut: a record
  // the engine dropped may not be flushed away yet.
  const Common::Error flushed = Common::Resume::FlushListing(session.stateFolder);
  if (flushed.Failed()) ReportError(session, session.stateFolder, ErrorLine(session, flushed));
  for (const std::string& path : Common::Resume::ListRecords(session.stateFolder)) {
    PendingRecord pending;
    pending.path = path;
    const Common::Error read = Common::Resume::ReadRecord(path, pending.record);
    if (read.Failed()) {
      ReportError(session, path, "a resume record that cannot be used, never replayed: " + ErrorLine(session, read));
      continue;
    }
    if (FinishedOnItsDisks(path, pending.record)) {
      // Names nothing; a view or a dry run leaves the folder as it found it.
      const Common::Error removed = session.commitRun ? Common::Resume::RemoveRecord(path) : Common::Error();
      if (!removed.Failed()) {
        if (session.commitRun)
          std::fprintf(session.err, "%s: the record of a %s that had finished, removed\n", path.c_str(),
                       pending.record.operation.c_str());
        if (finished != nullptr) finished->push_back(std::move(pending));
        continue;
      }
      ReportError(session, path, ErrorLine(session, removed));
    }
    // An address names storage of the process that wrote the record only.
    for (const RecordDisk& recorded : pending.record.disks)
      if (recorded.originKind != kStorageFile && recorded.originKind != kStorageBlockDevice)
        ReportError(session, path,
                    "names a disk (" + (recorded.path.empty() ? std::string("no path") : recorded.path) +
                        ") by storage only the program that wrote it knew: no disk of this run can be matched to it");
    records.push_back(std::move(pending));
  }
  return records;
}

void MarkInterrupted(Session& session, std::vector<DiskListing>& disks) {
  const std::vector<PendingRecord> records = ReadPendingRecords(session);
  if (records.empty()) return;
  const std::vector<Storage> storages = StoragesOf(disks);
  for (const PendingRecord& pending : records) {
    const std::vector<size_t> places = PlaceRecord(session, pending, disks, storages);
    // A move across disks lists its volume on one disk at a time: its line
    // goes where a partition holds it, on the others only when none does.
    const bool anyListed = HeldOnAPartition(pending.record, places, disks);
    for (const size_t i : places) {
      if (i == kNone) continue;
      DiskListing& disk = disks[i];
      const uint32_t number = PartitionOfRecord(pending.record, disk);
      if (number == 0 && anyListed) continue;
      const std::string line = InterruptedLine(pending.record, i, number != 0 ? number : pending.record.partitionNumber);
      Extent* marked = nullptr;
      if (const Extent* p = number != 0 ? FindPartition(disk, number) : nullptr)
        marked = &disk.partitions[static_cast<size_t>(p - disk.partitions.data())];
      if (marked && marked->interrupted.empty())
        marked->interrupted = line;
      else
        disk.interrupted.push_back(line);
    }
  }
}

std::vector<uint64_t> DisksNamed(int argc, char** argv) {
  std::vector<uint64_t> named;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (i + 1 < argc) {
      value = argv[i + 1];
    }
    if (arg != "--disk" && arg != "--to-disk" && arg != "--disks") continue;
    for (size_t from = 0; from <= value.size();) {
      const size_t comma = arg == "--disks" ? std::min(value.find(',', from), value.size()) : value.size();
      uint64_t number = 0;
      if (ParseDecimal(value.substr(from, comma - from), number)) named.push_back(number);
      from = comma + 1;
    }
  }
  return named;
}

namespace {

// Whether a record names the storage of an image this run serves: only such
// a record costs a look at the disks.
bool AnyOfTheRun(const Session& session, const std::vector<PendingRecord>& records) {
  std::vector<Storage> served;
  for (const std::string& image : session.images) served.push_back(StorageOf(image));
  for (const PendingRecord& pending : records)
    for (const RecordDisk& recorded : pending.record.disks)
      for (const Storage& storage : served)
        if (IsStorage(recorded, storage)) return true;
  return false;
}

}  // namespace

bool ChangeAllowed(Session& session, Element view) {
  if (!session.changing || session.interruptsChecked) return true;
  session.interruptsChecked = true;
  const std::vector<PendingRecord> records = ReadPendingRecords(session);
  if (records.empty() || !AnyOfTheRun(session, records)) return true;
  const std::vector<DiskListing> disks = DescribeDisks(session, view);
  const std::vector<Storage> storages = StoragesOf(disks);
  // A volume of a dynamic disk may lie on every dynamic disk of the run.
  std::vector<bool> addressed(disks.size(), session.addressedDisks.empty());
  bool dynamic = false;
  for (const uint64_t n : session.addressedDisks)
    if (n < disks.size()) {
      addressed[n] = true;
      dynamic = dynamic || disks[n].label == "ldm";
    }
  for (size_t i = 0; i < disks.size(); ++i) addressed[i] = addressed[i] || (dynamic && disks[i].label == "ldm");
  // Refused on the storage alone: a disk whose table was rewritten since
  // may still hold half of a data move.
  for (const PendingRecord& pending : records) {
    const std::vector<size_t> places = PlaceRecord(session, pending, disks, storages, true);
    bool refused = false;
    for (const size_t i : places) refused = refused || (i != kNone && addressed[i]);
    if (!refused) continue;
    // The line names the disk whose partition holds the volume, as view does.
    size_t shown = kNone;
    for (const size_t i : places)
      if (i != kNone && (shown == kNone || (PartitionOfRecord(pending.record, disks[shown]) == 0 &&
                                            PartitionOfRecord(pending.record, disks[i]) != 0)))
        shown = i;
    ReportError(session, disks[shown].image,
                InterruptedLine(pending.record, shown, ShownPartition(pending.record, disks[shown])));
    return false;
  }
  return true;
}

void NameChangesLeft(Session& session) {
  session.interruptsChecked = true;
  const std::vector<PendingRecord> records = ReadPendingRecords(session);
  if (records.empty() || !AnyOfTheRun(session, records)) return;
  PluginComponents components;
  if (!LoadComponents(session, components)) return;
  Packet reply;
  const Element view = GetView(session, components, reply);
  if (!view) return;
  const std::vector<DiskListing> disks = DescribeDisks(session, view);
  const std::vector<Storage> storages = StoragesOf(disks);
  for (const PendingRecord& pending : records) {
    const std::vector<size_t> places = PlaceRecord(session, pending, disks, storages, true);
    const bool anyListed = HeldOnAPartition(pending.record, places, disks);
    for (const size_t i : places) {
      if (i == kNone || (anyListed && PartitionOfRecord(pending.record, disks[i]) == 0)) continue;
      ReportError(session, disks[i].image, InterruptedLine(pending.record, i, ShownPartition(pending.record, disks[i])));
      break;
    }
  }
}

int ResumeCommand(Session& session, int argc, char** argv) {
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(kResumeSyntax, argc, argv, flags, session.out, session.err, status)) return status;
  uint64_t diskIndex = 0, partition = 0;
  if (!RequireFlags(kResumeSyntax, flags, {"--disk", "--partition"}, session.err) ||
      !ExclusiveFlags(kResumeSyntax, flags, {"--commit", "--abandon"}, session.err) ||
      !NumberFlag(kResumeSyntax, flags, "--disk", diskIndex, session.err) ||
      !NumberFlag(kResumeSyntax, flags, "--partition", partition, session.err))
    return kBadUsage;
  if (partition == 0 || partition > UINT32_MAX)
    return BadUsage(kResumeSyntax, session.err,
                    "--partition needs a partition number from 1, not " + flags.Value("--partition"));
  const bool commit = flags.Has("--commit");
  const bool abandon = flags.Has("--abandon");
  std::vector<PendingRecord> finished;
  const std::vector<PendingRecord> records = ReadPendingRecords(session, &finished);
  PluginComponents components;
  if (!LoadComponents(session, components)) return kFailed;
  ChosenDisk chosen;
  if (!ChooseDisk(session, components, diskIndex, chosen)) return kFailed;
  const std::vector<DiskListing>& disks = chosen.disks;
  const std::vector<Storage> storages = StoragesOf(disks);

  // The records of that partition of that disk.
  std::vector<std::pair<const PendingRecord*, std::vector<size_t>>> found;
  for (const PendingRecord& pending : records) {
    std::vector<size_t> places = PlaceRecord(session, pending, disks, storages);
    for (const size_t i : places)
      if (i == diskIndex && (ShownPartition(pending.record, disks[i]) == partition ||
                             pending.record.partitionNumber == partition)) {
        found.emplace_back(&pending, std::move(places));
        break;
      }
  }
  // A change that ran whole, whose record a cut brought back: there is
  // nothing left to write, and its record goes by --commit or --abandon.
  // Such a record names no partition in the view (a move's source may be
  // gone), so one of the disk answers any partition none names.
  const PendingRecord* done = nullptr;
  for (const PendingRecord& pending : finished)
    for (const RecordDisk& recorded : pending.record.disks) {
      if (diskIndex >= disks.size() || !IsStorage(recorded, storages[diskIndex])) continue;
      const bool named = ShownPartition(pending.record, disks[diskIndex]) == partition ||
                         pending.record.partitionNumber == partition;
      if (done == nullptr || named) done = &pending;
    }
  if (found.empty() && done != nullptr) {
    const std::string what = "the " + done->record.operation + " recorded in " + done->path +
                             " had finished before it was cut, nothing is left to write";
    if (abandon) {
      const Common::Error removed = Common::Resume::RemoveRecord(done->path);
      if (removed.Failed()) {
        ReportError(session, done->path, ErrorLine(session, removed));
        return kFailed;
      }
      return Abandon(session, what + ", its record removed");
    }
    std::fprintf(session.out, "resume: %s%s\n", what.c_str(),
                 commit ? ", its record removed" : " (--commit removes its record)");
    if (commit) std::fprintf(session.out, "finished\n");
    return 0;
  }
  if (found.empty()) {
    if (abandon)
      return Abandon(session, "no complete record names partition " + std::to_string(partition) + " of disk " +
                                  std::to_string(diskIndex) + ": its old state is whole");
    ReportError(session, session.subject,
                "no interrupted change on partition " + std::to_string(partition) + " of disk " +
                    std::to_string(diskIndex) + " (state folder " + session.stateFolder + ")");
    return kFailed;
  }
  if (found.size() > 1) {
    std::string paths;
    for (const auto& f : found) paths += " " + f.first->path;
    ReportError(session, session.subject,
                std::to_string(found.size()) + " records name partition " + std::to_string(partition) +
                    ", which one is meant cannot be told; nothing was written:" + paths);
    return kFailed;
  }
  const PendingRecord& pending = *found.front().first;
  const std::vector<size_t>& places = found.front().second;
  const Record& record = pending.record;
  if (abandon) {
    ReportError(session, session.subject,
                "cannot abandon: the record " + pending.path +
                    " is complete, and the disk may hold part of the new state already: run `corvane_host resume "
                    "--disk " + std::to_string(diskIndex) + " --partition " + std::to_string(partition) +
                    " --commit`");
    return kFailed;
  }
  // Every disk the record writes is one of this run, as the record saw it.
  for (size_t k = 0; k < record.disks.size(); ++k) {
    const RecordDisk& recorded = record.disks[k];
    if (places[k] == kNone) {
      ReportError(session, session.subject,
                  "the record " + pending.path + " also writes " + recorded.path +
                      ", which this run does not serve (give its image with --image); nothing was written");
      return kFailed;
    }
    const DiskListing& disk = disks[places[k]];
    if (recorded.sectorSize != disk.sectorSize || recorded.sectorCount != disk.sectors) {
      ReportError(session, disk.image,
                  "the record " + pending.path + " was made for " + std::to_string(recorded.sectorCount) +
                      " sectors of " + std::to_string(recorded.sectorSize) + " bytes, the disk is served as " +
                      std::to_string(disk.sectors) + " sectors of " + std::to_string(disk.sectorSize) +
                      " bytes; nothing was written");
      return kFailed;
    }
  }
  std::fprintf(session.out, "resume: interrupted %s (step %" PRIu32 " of %" PRIu32 ") of partition %" PRIu64
               " of disk %" PRIu64 ", recorded in %s\n",
               record.operation.c_str(), record.step, record.steps, partition, diskIndex, pending.path.c_str());
  if (!commit) {
    for (size_t k = 0; k < record.disks.size(); ++k)
      std::fprintf(session.out, "resume: would write %s to disk %zu (%s)\n", RunsText(record.disks[k]).c_str(),
                   places[k], disks[places[k]].image.c_str());
    std::fprintf(session.err, "resume: nothing was written (--commit writes it)\n");
    return 0;
  }

  // Each image opened, checked and held before the first byte goes.
  std::vector<std::unique_ptr<OpenedImage>> opened;
  for (size_t k = 0; k < record.disks.size(); ++k) {
    opened.emplace_back(new OpenedImage());
    std::string why;
    if (!OpenForReplay(disks[places[k]].image, record.disks[k], *opened.back(), why)) {
      ReportError(session, disks[places[k]].image, why + "; nothing was written");
      return kFailed;
    }
  }
  ++session.commits.started;
  for (size_t k = 0; k < record.disks.size(); ++k) {
    const RecordDisk& recorded = record.disks[k];
    const std::string& image = disks[places[k]].image;
    const int fd = opened[k]->fd;
    std::string why;
    const auto write = [&](uint64_t first, uint64_t count, const void* bytes) -> Common::Error {
      const int err = WriteAllAt(fd, first * recorded.sectorSize, static_cast<const uint8_t*>(bytes),
                                 count * recorded.sectorSize);
      if (err == 0) return Common::Error();
      why = "cannot write sectors " + std::to_string(first) + " to " + std::to_string(first + count - 1) + ": " +
            std::strerror(err);
      return Common::Error(COMMON_LINE_TAG, Common::kSystemErrorCode);
    };
    const auto flush = [&]() -> Common::Error {
      if (fdatasync(fd) == 0) return Common::Error();
      why = std::string("cannot flush the writes: ") + std::strerror(errno);
      return Common::Error(COMMON_LINE_TAG, Common::kSystemErrorCode);
    };
    const auto read = [&](uint64_t first, uint64_t count, void* bytes) -> Common::Error {
      const int err = ReadAllAt(fd, first * recorded.sectorSize, static_cast<uint8_t*>(bytes), count * recorded.sectorSize);
      if (err == 0) return Common::Error();
      why = "cannot read sectors " + std::to_string(first) + " to " + std::to_string(first + count - 1) + ": " +
            std::strerror(err);
      return Common::Error(COMMON_LINE_TAG, Common::kSystemErrorCode);
    };
    const Common::Error replayed = Common::Resume::ReplayDisk(pending.path, recorded, write, flush, read);
    if (replayed.Failed()) {
      // The replay writes the same bytes again: a second run finishes it.
      ReportError(session, image,
                  (why.empty() ? ErrorLine(session, replayed) : why) + "; the record " + pending.path +
                      " is kept: run resume again");
      return kFailed;
    }
    std::fprintf(session.out, "resume: wrote %s to disk %zu (%s)\n", RunsText(recorded).c_str(), places[k],
                 image.c_str());
  }
  const Common::Error removed = Common::Resume::RemoveRecord(pending.path);
  if (removed.Failed()) {
    ReportError(session, pending.path,
                "the disk holds the new state, but the record cannot be removed: " + ErrorLine(session, removed));
    return kFailed;
  }
  opened.clear();
  ++session.commits.finished;
  // The disks as view now shows them.
  ChosenDisk after;
  if (!ChooseDisk(session, components, diskIndex, after)) return kFailed;
  MarkInterrupted(session, after.disks);
  std::vector<size_t> shown(places.begin(), places.end());
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  for (const size_t i : shown)
    if (i < after.disks.size()) std::fputs(DiskAsText(after.disks[i], i).c_str(), session.out);
  std::fprintf(session.out, "finished\n");
  return 0;
}

}  // namespace Host
