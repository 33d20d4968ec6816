#pragma once
// The host's volume archive: one file holding the disks and partitions a
// backup took. It starts with an 8-byte mark, a version and the record
// count; each record is its kind, body length, run count and sector size,
// the body (the fixed records of volume_archive_records.h and the place
// fields after them), then its data runs. A run is its first sector (on the
// disk for a disk's metadata, in the partition for a partition), its sector
// count and the SHA-256 of its bytes, then the bytes. Runs of zeros are not
// stored: they read, and restore, as zeros.
//
// The builder reads nothing until Commit, which writes a temporary file
// beside the archive and renames it over the name only once it is durable:
// a failed or cut backup leaves no archive. The reader's Open checks the
// whole layout before any query answers; Validate also reads every run
// against its digest.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/backup_records.h"

namespace Host {

using Common::DiskRecord;
using Common::GroupRecord;
using Common::PartitionRecord;
using Common::SectorExtent;
using Common::BuildSectorExtents;
using Common::DecodeDiskRecord;
using Common::DecodeGroupRecord;
using Common::DecodePartitionRecord;
using Common::EncodeDiskRecord;
using Common::EncodeGroupRecord;
using Common::EncodePartitionRecord;
using Common::SchemeKind;
using Common::kSchemeNone;
using Common::kSchemeRaw;
using Common::kSchemeMbr;
using Common::kSchemeApple;
using Common::kSchemeGpt;
using Common::kSchemeLdm;
using Common::kSchemeMd;

// Record kinds.
constexpr uint32_t kArchiveComputer = 1;
constexpr uint32_t kArchiveDisk = 2;
constexpr uint32_t kArchiveGroup = 3;
constexpr uint32_t kArchiveVolume = 4;

// Where a disk lies and what its table is, beside its record.
struct ArchiveDiskPlace {
  uint64_t sectors = 0;
  uint32_t label = kSchemeNone;
  std::string identifier;  // dos: "0x" and the signature; gpt: the disk GUID; at most 39 bytes
};

// Where a partition lies on its disk and what file system it holds.
struct ArchiveVolumePlace {
  uint32_t diskOrderNumber = 0;
  uint32_t number = 0;  // as Linux numbers it
  uint64_t start = 0;
  uint64_t sectors = 0;
  // The file system's own size, what a restore writes; at most `sectors`.
  uint64_t fileSystemSectors = 0;
  std::string fileSystem;  // the engine's name ("FS_EXT2FS"), at most 23 bytes
};

// Bytes done and to do, for a progress line; may be empty.
using ArchiveProgress = std::function<void(uint64_t done, uint64_t total)>;

// Where a restore writes: byte offsets and lengths are whole sectors.
class ArchiveTarget {
 public:
  virtual ~ArchiveTarget() = default;
  virtual bool Write(uint64_t offset, const void* bytes, size_t size, std::string& why) = 0;
  // Zeros over the range; a target may free it instead where it then reads
  // as zeros.
  virtual bool Zero(uint64_t offset, uint64_t size, std::string& why) = 0;
  // Every write so far is durable.
  virtual bool Flush(std::string& why) = 0;
};

// A disk or image file open for writing, not owned: a regular file's zero
// ranges become holes.
class FileArchiveTarget : public ArchiveTarget {
 public:
  explicit FileArchiveTarget(int fd) noexcept : fd_(fd) {}
  bool Write(uint64_t offset, const void* bytes, size_t size, std::string& why) override;
  bool Zero(uint64_t offset, uint64_t size, std::string& why) override;
  bool Flush(std::string& why) override;

 private:
  int fd_;
};

class BackupImageBuilder {
 public:
  void AddComputer(const std::u16string& name, const uint8_t guid[16]);
  // The disk's metadata sectors are read from `fd` (not owned) at commit.
  void AddDisk(const DiskRecord& record, const ArchiveDiskPlace& place, const std::vector<SectorExtent>& metadata,
               int fd);
  void AddGroup(const GroupRecord& record);
  // The partition's sectors are read from `fd`, its disk, at commit.
  void AddPartition(const PartitionRecord& record, const ArchiveVolumePlace& place, uint32_t sectorSize, int fd);
  // The archive the last Commit wrote; empty before.
  const std::string& GetOutputFile() const noexcept { return output_; }
  // Writes the archive at `path`; false with the reason, no file left.
  bool Commit(const std::string& path, std::string& why, const ArchiveProgress& progress = ArchiveProgress());

 private:
  struct Pending {
    uint32_t kind;
    std::vector<uint8_t> body;
    uint32_t sectorSize = 512;
    int fd = -1;
    uint64_t base = 0;                 // the first sector of the region on its disk
    std::vector<SectorExtent> ranges;  // what to read, in region sectors
  };
  // Writes at `at` and moves it past the record; `done` counts the bytes
  // read of the sources.
  bool WriteRecord(int out, const Pending& record, uint64_t& at, uint64_t& done, uint64_t total,
                   const ArchiveProgress& progress, std::string& why);

  std::vector<Pending> records_;
  std::string output_;
};

struct ArchiveDisk {
  uint32_t index = 0;  // the record's
  DiskRecord record;
  ArchiveDiskPlace place;
  std::vector<SectorExtent> metadata;
};
struct ArchiveGroup {
  uint32_t index = 0;
  GroupRecord record;
};
struct ArchiveVolume {
  uint32_t index = 0;
  PartitionRecord record;
  ArchiveVolumePlace place;
};

class BackupImageReader {
 public:
  BackupImageReader() = default;
  ~BackupImageReader();
  BackupImageReader(const BackupImageReader&) = delete;
  BackupImageReader& operator=(const BackupImageReader&) = delete;

  // Opens and checks the layout; false with the reason.
  bool Open(const std::string& path, std::string& why);
  // The same over an open descriptor it does not own.
  bool OpenDescriptor(int fd, std::string& why);

  uint32_t GetRecordCount() const noexcept { return static_cast<uint32_t>(records_.size()); }
  // 0 past the last record.
  uint32_t GetRecordKind(uint32_t index) const noexcept;
  // NUL-terminated, or null for a record that is no computer header.
  const char16_t* GetComputerName(uint32_t index) const noexcept;
  const uint8_t* GetComputerGuid(uint32_t index) const noexcept;

  const std::vector<ArchiveDisk>& Disks() const noexcept { return disks_; }
  const std::vector<ArchiveGroup>& Groups() const noexcept { return groups_; }
  const std::vector<ArchiveVolume>& Volumes() const noexcept { return volumes_; }
  // The disk of that order number, or null.
  const ArchiveDisk* FindDisk(uint32_t orderNumber) const noexcept;

  // Reads every run against its digest, a few runs at a time; false with
  // the reason, naming the record and the run of the first bad run in the
  // file. The progress is told on the caller's thread.
  bool Validate(std::string& why, const ArchiveProgress& progress = ArchiveProgress()) const;

  // `count` sectors of the record's region from `first` into `buffer`;
  // sectors the archive does not hold read as zeros.
  bool ReadSectors(uint32_t index, uint64_t first, uint64_t count, uint8_t* buffer, std::string& why) const;
  // The same over a disk's region with its partitions in it: the disk
  // record holds only the tables, each volume record its partition's
  // sectors from the partition's start. A GPT disk of selected partitions
  // was stored without its tables: it reads with a GPT made from its
  // partitions' records (their numbers, types, GUIDs, names and places),
  // so that each can be found and restored.
  bool ReadDiskSectors(const ArchiveDisk& disk, uint64_t first, uint64_t count, uint8_t* buffer,
                       std::string& why) const;
  // Whether the disk reads with a GPT made from its partitions' records.
  bool ReadsWithMadeTable(const ArchiveDisk& disk) const { return madeTables_.count(disk.index) != 0; }

  // Writes the first `sectors` sectors of the record's region to `target`
  // at byte `offset`, zeros where no run is stored, each run checked
  // against its digest before it is written; then flushes. A restore that
  // wants a new file-system serial says so; this archive keeps the serial
  // it holds.
  bool Restore(uint32_t index, ArchiveTarget& target, uint64_t offset, uint64_t sectors, bool newSerial,
               std::string& why, const ArchiveProgress& progress = ArchiveProgress()) const;
  // A disk record's metadata onto `fd`: each run to its own sectors, then
  // zeros over the rest of the record's extents, each step flushed. A cut
  // between the two leaves the archive's tables over stale gaps.
  bool RestoreMetadata(uint32_t index, ArchiveTarget& target, std::string& why) const;
  // A whole disk of the archive: each of its partitions at its own start
  // (Restore), then its tables (RestoreMetadata), so that a cut before the
  // tables leaves the target's old ones. `failed` names what failed.
  // Progress counts the partitions' bytes.
  bool RestoreDisk(const ArchiveDisk& disk, ArchiveTarget& target, std::string& failed, std::string& why,
                   const ArchiveProgress& progress = ArchiveProgress()) const;

 private:
  struct Run {
    uint64_t first, count;
    uint64_t at;  // of the bytes in the file
    uint8_t digest[32];
  };
  struct Record {
    uint32_t kind;
    uint32_t sectorSize;
    uint64_t regionSectors;
    std::vector<uint8_t> body;
    std::u16string name;  // computer headers
    std::vector<Run> runs;
  };
  // The table a disk of selected GPT partitions is read with.
  struct MadeTable {
    uint64_t backupFirst = 0;  // the backup entries' first sector
    std::vector<uint8_t> front, back;  // sector 0 to the primary entries' end; the backup entries and header
  };
  bool Load(std::string& why);
  void MakeTables();
  bool ReadRun(const Record& record, const Run& run, std::vector<uint8_t>& bytes, std::string& why) const;

  int fd_ = -1;
  bool owned_ = false;
  uint64_t size_ = 0;
  std::vector<Record> records_;
  std::vector<ArchiveDisk> disks_;
  std::map<uint32_t, size_t> diskByOrder_;  // order number -> index in disks_
  std::vector<ArchiveGroup> groups_;
  std::vector<ArchiveVolume> volumes_;
  std::map<uint32_t, MadeTable> madeTables_;  // disk record index -> its table
};

}  // namespace Host
