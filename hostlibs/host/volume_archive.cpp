/*
 * Writes and reads a backup archive: a 16-byte file header, then records, each with a 24-byte
 * header, a body of fixed fields and data runs that carry their own SHA-256 digest.
 * BackupImageBuilder's Add methods only queue records; Commit reads the source descriptors and
 * writes everything to a temporary file that is renamed into place. BackupImageReader's Load
 * checks the structure and fills lists of disks, groups and volumes that refer to their records by
 * index. The data itself is checked by ReadRun, which Validate, the sector reads and the restores
 * all go through. Sectors that no run covers read as zeros.
 */
#include "hostlibs/host/volume_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/crypto_library.h"
#include "common/endian.h"
#include "common/guid.h"
#include "common/text.h"

namespace Host {


namespace {

uint32_t Crc32(const uint8_t* bytes, size_t size) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(size)));
}

constexpr char kMark[8] = {'C', 'V', 'V', 'O', 'L', 'A', 'R', 'C'};
constexpr uint32_t kVersion = 1;
// The file header is the mark (8 bytes), version (4) and record count (4). A record header is
// kind, body length, run count and sector size (4 each) and the region's sectors (8). A run header
// is first sector (8), sector count (8) and digest (32). WriteRecord and Load must agree on these
// places.
constexpr size_t kFileHeader = 16;
constexpr size_t kRecordHeader = 24;
constexpr size_t kRunHeader = 48;
// A run is read whole into memory to check its digest: the builder cuts
// runs at this size and the reader refuses larger ones.
constexpr uint64_t kMaxRunBytes = 4u << 20;
// Zero detection works on blocks of this many bytes (or one sector, when
// sectors are larger).
constexpr uint64_t kZeroBlockBytes = 4096;
// Bodies are small fixed records; a disk's extent list is the longest.
constexpr uint32_t kMaxBody = 16u << 20;

// Body layouts past the fixed records.
constexpr size_t kComputerFirst = 0, kComputerSecond = 4, kComputerGuid = 8, kComputerName = 24,
                 kComputerNameUnits = 64, kComputerBody = 152;
// Each offset is derived from the one before, and the first from the encoded record's size, so a
// change in the middle moves all that follows and makes existing archives unreadable under the
// same kVersion. The extent list comes last because its length varies, at 16 bytes an extent.
constexpr size_t kDiskSectors = DiskRecord::kSize, kDiskLabel = kDiskSectors + 8, kDiskIdentifier = kDiskLabel + 4,
                 kDiskIdentifierBytes = 40, kDiskExtentCount = kDiskIdentifier + kDiskIdentifierBytes,
                 kDiskExtents = kDiskExtentCount + 4;
constexpr size_t kVolumeDisk = PartitionRecord::kSize, kVolumeStart = kVolumeDisk + 4, kVolumeSectors = kVolumeStart + 8,
                 kVolumeFsSectors = kVolumeSectors + 8, kVolumeFs = kVolumeFsSectors + 8, kVolumeFsBytes = 24,
                 kVolumeNumber = kVolumeFs + kVolumeFsBytes, kVolumeBody = kVolumeNumber + 4;

bool ArchiveSectorSize(uint32_t size) { return size == 512 || size == 1024 || size == 2048 || size == 4096; }

std::string SystemReason(const std::string& what) { return what + ": " + std::strerror(errno); }

// Repeats short and interrupted writes until all bytes are out. A write of zero bytes counts as
// failure, as the loop could otherwise turn forever. The position is passed with each call, so the
// descriptor's own file offset is neither used nor moved.
bool ArchiveWriteAll(int fd, const void* bytes, size_t size, uint64_t at, std::string& why) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = n < 0 ? SystemReason("write") : "write: no progress";
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// False with the reason when fewer bytes are there.
bool ArchiveReadAll(int fd, void* bytes, size_t size, uint64_t at, std::string& why) {
  uint8_t* p = static_cast<uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = SystemReason("read");
      return false;
    }
    if (n == 0) {
      why = "read: the file ends early";
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// Turns a Common::Error into false with a reason, so the callers, some of them on worker threads,
// have one way of failing to deal with. The unique_ptr frees the context on every return and does
// nothing for a null one.
bool RunDigest(const uint8_t* bytes, size_t size, uint8_t out[32], std::string& why) {
  try {
    EVP_MD_CTX* context = Common::Crypto::MdCtxNew();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> owned(context, Common::Crypto::MdCtxFree);
    unsigned int length = 0;
    if (!context || Common::Crypto::DigestInitEx(context, Common::Crypto::Sha256(), nullptr) != 1 ||
        Common::Crypto::DigestUpdate(context, bytes, size) != 1 ||
        Common::Crypto::DigestFinalEx(context, out, &length) != 1 || length != 32) {
      why = "SHA-256 failed";
      return false;
    }
    return true;
  } catch (const Common::Error& e) {
    why = "SHA-256 unavailable: " + Common::ToUtf8(e.Text());
    return false;
  }
}

// Compares the block with itself shifted by one byte: if the first byte is zero and every byte
// equals its neighbour, all are zero. An empty block counts as zero.
bool AllZero(const uint8_t* bytes, size_t size) {
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

std::string FieldText(const uint8_t* at, size_t bytes) {
  const void* end = std::memchr(at, 0, bytes);
  return std::string(reinterpret_cast<const char*>(at),
                     end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - at) : bytes);
}
// Cuts the text to leave one byte free and writes no terminator itself, so the field must have
// been zeroed before. A 40-byte field takes at most 39 bytes of text.
void PutFieldText(uint8_t* at, const std::string& text, size_t bytes) {
  const size_t n = std::min(text.size(), bytes - 1);
  std::memcpy(at, text.data(), n);
}

// Zeros over [at, at + size) of `fd`: a hole in a regular file, written
// zeros elsewhere.
bool ZeroRange(int fd, uint64_t at, uint64_t size, std::string& why) {
  if (size == 0) return true;
  // KEEP_SIZE leaves the file's length as it is. Where punching a hole fails, for instance on a
  // file system without support for it, the code falls through to writing zeros in pieces of up to
  // 1 MiB.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(size)) ==
          0)
    return true;
  static const std::vector<uint8_t> zeros(1u << 20, 0);
  while (size > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, zeros.size()));
    if (!ArchiveWriteAll(fd, zeros.data(), n, at, why)) return false;
    at += n;
    size -= n;
  }
  return true;
}

}  // namespace

bool FileArchiveTarget::Write(uint64_t offset, const void* bytes, size_t size, std::string& why) {
  return ArchiveWriteAll(fd_, bytes, size, offset, why);
}

bool FileArchiveTarget::Zero(uint64_t offset, uint64_t size, std::string& why) { return ZeroRange(fd_, offset, size, why); }

bool FileArchiveTarget::Flush(std::string& why) {
  // fdatasync covers the data and what is needed to read it back, but not times and the like.
  if (::fdatasync(fd_) == 0) return true;
  why = SystemReason("flush");
  return false;
}

void BackupImageBuilder::AddComputer(const std::u16string& name, const uint8_t guid[16]) {
  Pending p;
  p.kind = kArchiveComputer;
  p.body.assign(kComputerBody, 0);
  Common::PutLE32(p.body.data() + kComputerFirst, 1);
  Common::PutLE32(p.body.data() + kComputerSecond, 0);
  std::memcpy(p.body.data() + kComputerGuid, guid, 16);
  // At most 63 units of the name are stored, so the zeroed body always keeps a terminating zero in
  // its 64-unit field.
  const size_t n = std::min(name.size(), kComputerNameUnits - 1);
  for (size_t i = 0; i < n; ++i) Common::PutLE16(p.body.data() + kComputerName + 2 * i, name[i]);
  records_.push_back(std::move(p));
}

// Only the descriptor's number is queued, so `fd` must stay open until Commit has read from it.
// The ranges in `metadata` should ascend without overlapping: WriteRecord emits runs in their
// order, and Load refuses an archive whose runs go backwards.
void BackupImageBuilder::AddDisk(const DiskRecord& record, const ArchiveDiskPlace& place,
                                 const std::vector<SectorExtent>& metadata, int fd) {
  Pending p;
  p.kind = kArchiveDisk;
  p.body = EncodeDiskRecord(record);
  p.body.resize(kDiskExtents + 16 * metadata.size(), 0);
  Common::PutLE64(p.body.data() + kDiskSectors, place.sectors);
  Common::PutLE32(p.body.data() + kDiskLabel, place.label);
  PutFieldText(p.body.data() + kDiskIdentifier, place.identifier, kDiskIdentifierBytes);
  Common::PutLE32(p.body.data() + kDiskExtentCount, static_cast<uint32_t>(metadata.size()));
  for (size_t i = 0; i < metadata.size(); ++i) {
    Common::PutLE64(p.body.data() + kDiskExtents + 16 * i, metadata[i].first);
    Common::PutLE64(p.body.data() + kDiskExtents + 16 * i + 8, metadata[i].count);
  }
  p.sectorSize = record.sectorSize;
  p.fd = fd;
  p.base = 0;
  p.ranges = metadata;
  records_.push_back(std::move(p));
}

void BackupImageBuilder::AddGroup(const GroupRecord& record) {
  Pending p;
  p.kind = kArchiveGroup;
  p.body = EncodeGroupRecord(record);
  for (const uint32_t number : record.diskOrderNumbers) {
    uint8_t b[4];
    Common::PutLE32(b, number);
    p.body.insert(p.body.end(), b, b + 4);
  }
  records_.push_back(std::move(p));
}

// Queues the whole volume as one range counted from its own first sector, with `base` moving the
// reads to its place on the disk. With a start of 2048 and 512-byte sectors, volume sector 10 is
// read at byte (2048 + 10) * 512 = 1053696 of `fd` and stored as sector 10. As with a disk, `fd`
// must stay open until Commit.
void BackupImageBuilder::AddPartition(const PartitionRecord& record, const ArchiveVolumePlace& place,
                                      uint32_t sectorSize, int fd) {
  Pending p;
  p.kind = kArchiveVolume;
  p.body = EncodePartitionRecord(record);
  p.body.resize(kVolumeBody, 0);
  Common::PutLE32(p.body.data() + kVolumeDisk, place.diskOrderNumber);
  Common::PutLE64(p.body.data() + kVolumeStart, place.start);
  Common::PutLE64(p.body.data() + kVolumeSectors, place.sectors);
  Common::PutLE64(p.body.data() + kVolumeFsSectors, place.fileSystemSectors);
  PutFieldText(p.body.data() + kVolumeFs, place.fileSystem, kVolumeFsBytes);
  Common::PutLE32(p.body.data() + kVolumeNumber, place.number);
  p.sectorSize = sectorSize;
  p.fd = fd;
  p.base = place.start;
  p.ranges = {{0, place.sectors}};
  records_.push_back(std::move(p));
}

// Writes one record from `at` on and moves `at` past it. The header's place is skipped first and
// filled last, because the number of runs is known only once all ranges have been read.
bool BackupImageBuilder::WriteRecord(int out, const Pending& record, uint64_t& at, uint64_t& doneBytes,
                                     uint64_t total, const ArchiveProgress& progress, std::string& why) {
  const uint64_t headerAt = at;
  at += kRecordHeader;
  if (!ArchiveWriteAll(out, record.body.data(), record.body.size(), at, why)) return false;
  at += record.body.size();
  uint32_t runs = 0;
  uint64_t region = 0;
  if (record.kind == kArchiveDisk) region = Common::GetLE64(record.body.data() + kDiskSectors);
  if (record.kind == kArchiveVolume) region = Common::GetLE64(record.body.data() + kVolumeSectors);

  // The sector size is divided by for every record, also one without ranges, so it must not be
  // zero.
  const uint64_t ss = record.sectorSize;
  // With 512-byte sectors a block is 8 sectors and a buffer 8192; with 4096-byte sectors they are
  // 1 and 1024.
  const uint64_t blockSectors = std::max<uint64_t>(1, kZeroBlockBytes / ss);
  const uint64_t runSectors = kMaxRunBytes / ss;
  std::vector<uint8_t> buffer(static_cast<size_t>(runSectors * ss));
  for (const SectorExtent& range : record.ranges) {
    for (uint64_t pos = 0; pos < range.count;) {
      // Each buffer is cut into runs on its own, so no run grows past kMaxRunBytes, the limit that
      // Load enforces. Data that goes on past a buffer's end simply starts a new run.
      const uint64_t n = std::min(runSectors, range.count - pos);
      if (!ArchiveReadAll(record.fd, buffer.data(), static_cast<size_t>(n * ss), (record.base + range.first + pos) * ss, why))
        return false;
      // Runs of non-zero blocks inside this buffer.
      for (uint64_t b = 0; b < n;) {
        const uint64_t len = std::min(blockSectors, n - b);
        if (AllZero(buffer.data() + b * ss, static_cast<size_t>(len * ss))) {
          b += len;
          continue;
        }
        // The run grows block by block up to the first zero block. If sectors 0 to 7 are zero, 8
        // to 23 hold data and 24 to 31 are zero, the result is one run with first 8 and count 16,
        // taking 48 + 8192 bytes at 512 bytes a sector.
        uint64_t end = b + len;
        while (end < n) {
          const uint64_t l = std::min(blockSectors, n - end);
          if (AllZero(buffer.data() + end * ss, static_cast<size_t>(l * ss))) break;
          end += l;
        }
        uint8_t header[kRunHeader] = {};
        Common::PutLE64(header, range.first + pos + b);
        Common::PutLE64(header + 8, end - b);
        if (!RunDigest(buffer.data() + b * ss, static_cast<size_t>((end - b) * ss), header + 16, why)) return false;
        if (!ArchiveWriteAll(out, header, sizeof header, at, why) ||
            !ArchiveWriteAll(out, buffer.data() + b * ss, static_cast<size_t>((end - b) * ss), at + kRunHeader, why))
          return false;
        at += kRunHeader + (end - b) * ss;
        ++runs;
        b = end;
      }
      pos += n;
      // Counts what was read, zero blocks included, as the total in Commit does; progress thus
      // reaches the total however little is written.
      doneBytes += n * ss;
      if (progress) progress(doneBytes, total);
    }
  }
  uint8_t header[kRecordHeader] = {};
  Common::PutLE32(header, record.kind);
  Common::PutLE32(header + 4, static_cast<uint32_t>(record.body.size()));
  Common::PutLE32(header + 8, runs);
  Common::PutLE32(header + 12, record.sectorSize);
  Common::PutLE64(header + 16, region);
  return ArchiveWriteAll(out, header, sizeof header, headerAt, why);
}

// Builds the archive under a temporary name in the same folder, so the rename stays within one
// file system and replaces an older archive in one step. Until then the file at `path` is
// untouched, and each failure before the rename removes the temporary file.
bool BackupImageBuilder::Commit(const std::string& path, std::string& why, const ArchiveProgress& progress) {
  std::string temporary = path + ".partial-XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int out = ::mkstemp(name.data());
  if (out < 0) {
    why = SystemReason(path);
    return false;
  }
  temporary = name.data();
  // For failures while `out` is open. The steps after close unlink by themselves, because a second
  // close could hit a descriptor that another thread has just been given.
  auto fail = [&](const std::string& reason) {
    ::close(out);
    ::unlink(temporary.c_str());
    why = path + ": " + reason;
    return false;
  };
  uint64_t total = 0;
  for (const Pending& r : records_)
    for (const SectorExtent& e : r.ranges) total += e.count * r.sectorSize;
  uint8_t header[kFileHeader] = {};
  std::memcpy(header, kMark, sizeof kMark);
  Common::PutLE32(header + 8, kVersion);
  Common::PutLE32(header + 12, static_cast<uint32_t>(records_.size()));
  std::string reason;
  if (!ArchiveWriteAll(out, header, sizeof header, 0, reason)) return fail(reason);
  uint64_t at = kFileHeader, done = 0;
  for (const Pending& r : records_)
    if (!WriteRecord(out, r, at, done, total, progress, reason)) return fail(reason);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing contents.
  if (::fsync(out) != 0) return fail(SystemReason("fsync"));
  if (::close(out) != 0) {
    ::unlink(temporary.c_str());
    why = SystemReason(path);
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    why = SystemReason(path);
    return false;
  }
  // The rename itself is made durable through the folder.
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced is no failure: the archive is complete and in place
  // by now.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  output_ = path;
  return true;
}

BackupImageReader::~BackupImageReader() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

// The new file is opened before the old descriptor is closed, so a path that cannot be opened
// leaves the reader with the archive it had.
bool BackupImageReader::Open(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = fd;
  owned_ = true;
  return Load(why);
}

// The descriptor remains the caller's: it is not closed here or by the destructor, and must stay
// open as long as data is read.
bool BackupImageReader::OpenDescriptor(int fd, std::string& why) {
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = fd;
  owned_ = false;
  return Load(why);
}

// Works in two passes: the first walks headers, bodies and run headers to the end of the file, the
// second decodes the bodies and checks them against their headers. Run data is skipped and only
// its position kept, so a damaged run goes unnoticed until ReadRun. After a false the lists may be
// partly filled.
bool BackupImageReader::Load(std::string& why) {
  records_.clear();
  disks_.clear();
  diskByOrder_.clear();
  groups_.clear();
  volumes_.clear();
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    why = SystemReason("stat");
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  uint8_t header[kFileHeader];
  if (size_ < kFileHeader || !ArchiveReadAll(fd_, header, sizeof header, 0, why)) {
    why = "not a volume archive: shorter than its header";
    return false;
  }
  if (std::memcmp(header, kMark, sizeof kMark) != 0) {
    why = "not a volume archive: no mark";
    return false;
  }
  if (Common::GetLE32(header + 8) != kVersion) {
    why = "unknown archive version " + std::to_string(Common::GetLE32(header + 8));
    return false;
  }
  const uint32_t count = Common::GetLE32(header + 12);
  uint64_t at = kFileHeader;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string where = "record " + std::to_string(i) + ": ";
    uint8_t h[kRecordHeader];
    // `at` stays at or below `size_` throughout, so the subtraction cannot wrap. The length checks
    // below compare with the rest of the file for the same reason, where a sum with a length from
    // the file could overflow.
    if (size_ - at < kRecordHeader) {
      why = where + "past the end of the archive (cut short?)";
      return false;
    }
    if (!ArchiveReadAll(fd_, h, sizeof h, at, why)) return false;
    at += kRecordHeader;
    Record r;
    r.kind = Common::GetLE32(h);
    const uint32_t bodyLength = Common::GetLE32(h + 4);
    const uint32_t runCount = Common::GetLE32(h + 8);
    r.sectorSize = Common::GetLE32(h + 12);
    r.regionSectors = Common::GetLE64(h + 16);
    if (r.kind < kArchiveComputer || r.kind > kArchiveVolume) {
      why = where + "unknown kind " + std::to_string(r.kind);
      return false;
    }
    if (bodyLength > kMaxBody || bodyLength > size_ - at) {
      why = where + "its body runs past the end of the archive";
      return false;
    }
    r.body.resize(bodyLength);
    if (bodyLength > 0 && !ArchiveReadAll(fd_, r.body.data(), bodyLength, at, why)) return false;
    at += bodyLength;
    if ((r.kind == kArchiveDisk || r.kind == kArchiveVolume) && !ArchiveSectorSize(r.sectorSize)) {
      why = where + "sector size " + std::to_string(r.sectorSize);
      return false;
    }
    if ((r.kind == kArchiveComputer || r.kind == kArchiveGroup) && runCount != 0) {
      why = where + "data runs on a record that holds none";
      return false;
    }
    // Bounds the count before the loop uses it: with 4800 bytes left, no more than 100 run headers
    // can follow.
    if (runCount > (size_ - at) / kRunHeader) {
      why = where + "its runs go past the end of the archive (cut short?)";
      return false;
    }
    // The end of the previous run. Requiring each run to begin at or after it keeps the runs
    // sorted and apart, which the search in ReadSectors and the gap filling in the restores depend
    // on.
    uint64_t next = 0;
    for (uint32_t k = 0; k < runCount; ++k) {
      const std::string runWhere = where + "run " + std::to_string(k) + ": ";
      uint8_t rh[kRunHeader];
      if (size_ - at < kRunHeader) {
        why = runWhere + "past the end of the archive (cut short?)";
        return false;
      }
      if (!ArchiveReadAll(fd_, rh, sizeof rh, at, why)) return false;
      at += kRunHeader;
      Run run;
      run.first = Common::GetLE64(rh);
      run.count = Common::GetLE64(rh + 8);
      std::memcpy(run.digest, rh + 16, 32);
      run.at = at;
      // At 512 bytes a sector a run has 1 to 8192 sectors. The upper limit bounds the memory
      // ReadRun takes and keeps the multiplication below from overflowing.
      if (run.count == 0 || run.count > kMaxRunBytes / r.sectorSize) {
        why = runWhere + "sector count " + std::to_string(run.count);
        return false;
      }
      if (run.first < next || run.first > r.regionSectors || run.count > r.regionSectors - run.first) {
        why = runWhere + "sectors " + std::to_string(run.first) + "+" + std::to_string(run.count) +
              " out of order or past the region's end";
        return false;
      }
      const uint64_t bytes = run.count * r.sectorSize;
      if (bytes > size_ - at) {
        why = runWhere + "its bytes go past the end of the archive (cut short?)";
        return false;
      }
      at += bytes;
      next = run.first + run.count;
      r.runs.push_back(run);
    }
    records_.push_back(std::move(r));
  }
  // The records must fill the file exactly; bytes left over mean that the count in the header and
  // the contents disagree.
  if (at != size_) {
    why = "bytes after the last record";
    return false;
  }

  // The records' fields.
  for (uint32_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    const std::string where = "record " + std::to_string(i) + ": ";
    const uint8_t* b = r.body.data();
    switch (r.kind) {
      case kArchiveComputer: {
        if (r.body.size() != kComputerBody) {
          why = where + "a computer header of " + std::to_string(r.body.size()) + " bytes";
          return false;
        }
        Record& w = records_[i];
        for (size_t u = 0; u + 1 < kComputerNameUnits; ++u) {
          const uint16_t unit = Common::GetLE16(b + kComputerName + 2 * u);
          if (unit == 0) break;
          w.name.push_back(static_cast<char16_t>(unit));
        }
        break;
      }
      case kArchiveDisk: {
        // The count must match the bytes there: three extents need exactly 48 bytes after the
        // fixed part. The size test comes first, so the count is not read from beyond a short
        // body.
        if (r.body.size() < kDiskExtents ||
            Common::GetLE32(b + kDiskExtentCount) != (r.body.size() - kDiskExtents) / 16 ||
            (r.body.size() - kDiskExtents) % 16 != 0) {
          why = where + "a disk record whose extent list does not fill it";
          return false;
        }
        ArchiveDisk d;
        // The index is the record's place in records_, not in disks_. diskByOrder_ below holds the
        // place in disks_, by which FindDisk looks a disk up.
        d.index = i;
        d.record = DecodeDiskRecord(b);
        d.place.sectors = Common::GetLE64(b + kDiskSectors);
        d.place.label = Common::GetLE32(b + kDiskLabel);
        d.place.identifier = FieldText(b + kDiskIdentifier, kDiskIdentifierBytes);
        if (d.record.sectorSize != r.sectorSize || d.place.sectors != r.regionSectors) {
          why = where + "a disk record that disagrees with its header";
          return false;
        }
        if (!diskByOrder_.emplace(d.record.orderNumber, disks_.size()).second) {
          why = where + "a second disk of order number " + std::to_string(d.record.orderNumber);
          return false;
        }
        const uint32_t extents = Common::GetLE32(b + kDiskExtentCount);
        for (uint32_t e = 0; e < extents; ++e) {
          SectorExtent x{Common::GetLE64(b + kDiskExtents + 16 * e), Common::GetLE64(b + kDiskExtents + 16 * e + 8)};
          // Subtracting after the first test avoids forming first + count, which could wrap around
          // for values read from the file.
          if (x.first > d.place.sectors || x.count > d.place.sectors - x.first) {
            why = where + "a metadata extent past the disk's end";
            return false;
          }
          d.metadata.push_back(x);
        }
        disks_.push_back(std::move(d));
        break;
      }
      case kArchiveGroup: {
        uint32_t disks = 0;
        if (r.body.size() < GroupRecord::kSize) {
          why = where + "a group record of " + std::to_string(r.body.size()) + " bytes";
          return false;
        }
        ArchiveGroup g;
        g.index = i;
        g.record = DecodeGroupRecord(b, disks);
        if (disks != (r.body.size() - GroupRecord::kSize) / 4 || (r.body.size() - GroupRecord::kSize) % 4 != 0) {
          why = where + "a group record whose disk list does not fill it";
          return false;
        }
        for (uint32_t k = 0; k < disks; ++k) g.record.diskOrderNumbers.push_back(Common::GetLE32(b + 308 + 4 * k));
        groups_.push_back(std::move(g));
        break;
      }
      case kArchiveVolume: {
        if (r.body.size() != kVolumeBody) {
          why = where + "a volume record of " + std::to_string(r.body.size()) + " bytes";
          return false;
        }
        ArchiveVolume v;
        v.index = i;
        v.record = DecodePartitionRecord(b);
        v.place.diskOrderNumber = Common::GetLE32(b + kVolumeDisk);
        v.place.start = Common::GetLE64(b + kVolumeStart);
        v.place.sectors = Common::GetLE64(b + kVolumeSectors);
        v.place.fileSystemSectors = Common::GetLE64(b + kVolumeFsSectors);
        v.place.fileSystem = FieldText(b + kVolumeFs, kVolumeFsBytes);
        v.place.number = Common::GetLE32(b + kVolumeNumber);
        // RestoreDisk restores only the file system's sectors, so they may not exceed the volume.
        // An empty volume is refused because MakeTables computes a last sector as start + sectors
        // - 1.
        if (v.place.sectors != r.regionSectors || v.place.fileSystemSectors > v.place.sectors ||
            v.place.sectors == 0) {
          why = where + "a volume whose sizes disagree";
          return false;
        }
        volumes_.push_back(std::move(v));
        break;
      }
      default:
        break;
    }
  }
  // Every volume on a disk the archive holds, inside it.
  for (const ArchiveVolume& v : volumes_) {
    // Checked only after all records are decoded, so a volume may stand before its disk in the
    // file. From here on start + sectors of a volume stays within its disk and cannot overflow.
    const ArchiveDisk* d = FindDisk(v.place.diskOrderNumber);
    if (!d) {
      why = "record " + std::to_string(v.index) + ": a volume of disk " + std::to_string(v.place.diskOrderNumber) +
            ", which the archive does not hold";
      return false;
    }
    if (records_[v.index].sectorSize != d->record.sectorSize || v.place.start > d->place.sectors ||
        v.place.sectors > d->place.sectors - v.place.start) {
      why = "record " + std::to_string(v.index) + ": a volume past its disk's end";
      return false;
    }
  }
  MakeTables();
  return true;
}

// Rebuilds GPT tables in memory for a partial disk that was archived without metadata, from its
// volumes' records; ReadDiskSectors lays them over its result. A disk whose volumes don't form a
// consistent table is passed over and gets none.
void BackupImageReader::MakeTables() {
  madeTables_.clear();
  constexpr uint32_t kEntries = 128, kEntryBytes = 128;
  std::map<uint32_t, std::vector<const ArchiveVolume*>> byDisk;  // by order number
  for (const ArchiveVolume& v : volumes_) byDisk[v.place.diskOrderNumber].push_back(&v);
  for (const ArchiveDisk& disk : disks_) {
    if (!disk.record.partial || !disk.metadata.empty() || disk.place.label != kSchemeGpt) continue;
    const uint64_t ss = disk.record.sectorSize;
    // 128 entries of 128 bytes are 16384 bytes: 32 sectors of 512 bytes, or 4 of 4096. The first
    // usable sector is then 34 or 6.
    const uint64_t entrySectors = (uint64_t{kEntries} * kEntryBytes + ss - 1) / ss;
    const uint64_t sectors = disk.place.sectors;
    // Both tables take 34 and 33 sectors at 512 bytes, so 68 is the smallest disk with a usable
    // sector left. The test also keeps the subtractions in the next line from wrapping.
    if (sectors < 2 * (entrySectors + 1) + 2) continue;
    const uint64_t last = sectors - 1, firstUsable = 2 + entrySectors, lastUsable = last - 1 - entrySectors;
    // Only a table the partitions' records make whole: GPT entries, each
    // number once, inside the usable sectors and apart from each other.
    std::vector<const ArchiveVolume*> listed = byDisk[disk.record.orderNumber];
    bool whole = true;
    for (const ArchiveVolume* v : listed)
      whole = whole && v->record.kind == kSchemeGpt && v->place.number >= 1 && v->place.number <= kEntries &&
              v->place.start >= firstUsable && v->place.start <= lastUsable &&
              v->place.sectors <= lastUsable - v->place.start + 1;
    if (!whole || listed.empty()) continue;
    // Once sorted by start, comparing each volume with the one before is enough to find an
    // overlap.
    std::sort(listed.begin(), listed.end(),
              [](const ArchiveVolume* x, const ArchiveVolume* y) { return x->place.start < y->place.start; });
    // Indexed by partition number; the test above has already limited the numbers to 1 to 128,
    // hence the unused place 0.
    std::vector<bool> numbered(kEntries + 1, false);
    for (size_t i = 0; whole && i < listed.size(); ++i) {
      whole = !numbered[listed[i]->place.number] &&
              (i == 0 || listed[i - 1]->place.start + listed[i - 1]->place.sectors <= listed[i]->place.start);
      numbered[listed[i]->place.number] = true;
    }
    Common::Guid diskGuid;
    if (!whole || !Common::Guid::FromString(diskGuid, disk.place.identifier.c_str())) continue;

    std::vector<uint8_t> entries(static_cast<size_t>(entrySectors * ss), 0);
    for (const ArchiveVolume* v : listed) {
      // Partition numbers count from 1 and keep their slot: number 3 goes to byte 256, and slots
      // without a volume stay zero.
      uint8_t* e = entries.data() + (v->place.number - 1) * kEntryBytes;
      std::memcpy(e, v->record.typeGuid, 16);
      std::memcpy(e + 16, v->record.uniqueGuid, 16);
      Common::PutLE64(e + 32, v->place.start);
      // GPT stores the last sector inclusively: a start of 2048 with 204800 sectors ends at
      // 206847.
      Common::PutLE64(e + 40, v->place.start + v->place.sectors - 1);
      Common::PutLE64(e + 48, v->record.attributes);
      for (size_t u = 0; u < 36 && u < v->record.gptName.size() && v->record.gptName[u] != 0; ++u)
        Common::PutLE16(e + 56 + 2 * u, static_cast<uint16_t>(v->record.gptName[u]));
    }
    // For each sector size Load accepts, the buffer is exactly the 16384 bytes of the entry array,
    // so no padding enters the checksum.
    const uint32_t entriesCrc = Crc32(entries.data(), entries.size());
    // Fills either header; the two differ only in their own sector, the other's sector and where
    // their entries begin. `h` must point to zeroed memory, since reserved fields are not written.
    const auto header = [&](uint8_t* h, uint64_t mine, uint64_t other, uint64_t entriesAt) {
      std::memcpy(h, "EFI PART", 8);
      Common::PutLE32(h + 8, 0x00010000);
      Common::PutLE32(h + 12, 92);
      Common::PutLE64(h + 24, mine);
      Common::PutLE64(h + 32, other);
      Common::PutLE64(h + 40, firstUsable);
      Common::PutLE64(h + 48, lastUsable);
      diskGuid.ToBytes(h + 56);
      Common::PutLE64(h + 72, entriesAt);
      Common::PutLE32(h + 80, kEntries);
      Common::PutLE32(h + 84, kEntryBytes);
      Common::PutLE32(h + 88, entriesCrc);
      // Has to come last: the checksum covers the 92 header bytes with its own field still zero.
      Common::PutLE32(h + 16, Crc32(h, 92));
    };
    MadeTable& made = madeTables_[disk.index];
    made.front.assign(static_cast<size_t>((2 + entrySectors) * ss), 0);
    // The protective MBR: one entry of type 0xEE over the disk.
    uint8_t* mbr = made.front.data();
    mbr[446 + 1] = 0x00;
    mbr[446 + 2] = 0x02;
    mbr[446 + 4] = 0xEE;
    mbr[446 + 5] = mbr[446 + 6] = mbr[446 + 7] = 0xFF;
    Common::PutLE32(mbr + 446 + 8, 1);
    // The field has 32 bits, so a larger disk gets the highest value.
    Common::PutLE32(mbr + 446 + 12, static_cast<uint32_t>(std::min<uint64_t>(last, UINT32_MAX)));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    header(made.front.data() + ss, 1, last, 2);
    std::memcpy(made.front.data() + 2 * ss, entries.data(), entries.size());
    // The backup is laid out the other way round, entries first and the header in the disk's last
    // sector. On 2097152 sectors of 512 bytes the entries begin at 2097119 and the header is at
    // 2097151.
    made.backupFirst = last - entrySectors;
    made.back.assign(static_cast<size_t>((entrySectors + 1) * ss), 0);
    std::memcpy(made.back.data(), entries.data(), entries.size());
    header(made.back.data() + entrySectors * ss, last, 1, made.backupFirst);
  }
}

uint32_t BackupImageReader::GetRecordKind(uint32_t index) const noexcept {
  return index < records_.size() ? records_[index].kind : 0;
}

// The pointer leads into the record and holds until the reader loads another archive or goes away;
// the same is true of the GUID and of what FindDisk returns.
const char16_t* BackupImageReader::GetComputerName(uint32_t index) const noexcept {
  if (index >= records_.size() || records_[index].kind != kArchiveComputer) return nullptr;
  return records_[index].name.c_str();
}

const uint8_t* BackupImageReader::GetComputerGuid(uint32_t index) const noexcept {
  if (index >= records_.size() || records_[index].kind != kArchiveComputer) return nullptr;
  return records_[index].body.data() + kComputerGuid;
}

const ArchiveDisk* BackupImageReader::FindDisk(uint32_t orderNumber) const noexcept {
  const auto found = diskByOrder_.find(orderNumber);
  return found == diskByOrder_.end() ? nullptr : &disks_[found->second];
}

// Reads the whole run even if a caller needs one sector, because the digest covers all of it. On
// false `bytes` may hold unchecked data and must not be used. Reading by position and changing no
// member lets several threads call this at once, each with its own buffer.
bool BackupImageReader::ReadRun(const Record& record, const Run& run, std::vector<uint8_t>& bytes,
                                std::string& why) const {
  bytes.resize(static_cast<size_t>(run.count * record.sectorSize));
  if (!ArchiveReadAll(fd_, bytes.data(), bytes.size(), run.at, why)) return false;
  uint8_t digest[32];
  if (!RunDigest(bytes.data(), bytes.size(), digest, why)) return false;
  if (std::memcmp(digest, run.digest, 32) != 0) {
    why = "sectors " + std::to_string(run.first) + "+" + std::to_string(run.count) + ": digest mismatch";
    return false;
  }
  return true;
}

bool BackupImageReader::Validate(std::string& why, const ArchiveProgress& progress) const {
  struct Job {
    size_t record, run;
  };
  std::vector<Job> jobs;
  uint64_t total = 0;
  for (size_t i = 0; i < records_.size(); ++i)
    for (size_t k = 0; k < records_[i].runs.size(); ++k) {
      jobs.push_back(Job{i, k});
      total += records_[i].runs[k].count * records_[i].sectorSize;
    }
  // The digests are the cost, so a few workers take the runs in turn; the
  // reason given is always that of the first bad run in file order, since
  // no run before a known failure is ever passed over.
  constexpr size_t kMostWorkers = 4;
  // hardware_concurrency may return 0, so at least one worker is planned. An archive without runs
  // gets none, and the waiting loop below then ends on its first turn.
  const size_t workers = std::min<size_t>(
      jobs.size(), std::max<size_t>(1, std::min<size_t>(kMostWorkers, std::thread::hardware_concurrency())));
  std::atomic<size_t> next{0};
  std::mutex lock;
  std::condition_variable changed;
  size_t failedAt = SIZE_MAX, finished = 0;
  uint64_t done = 0;
  std::string failure;
  const auto work = [&] {
    std::vector<uint8_t> bytes;
    for (size_t j; (j = next.fetch_add(1)) < jobs.size();) {
      {
        const std::lock_guard<std::mutex> guard(lock);
        // Jobs are handed out in ascending order, so those before a failure have already been
        // taken and will finish. If job 7 fails while job 5 is still running, a failure of job 5
        // replaces the reason; job 8, if not yet begun, is dropped.
        if (j > failedAt) break;
      }
      const Record& record = records_[jobs[j].record];
      std::string reason;
      const bool good = ReadRun(record, record.runs[jobs[j].run], bytes, reason);
      const std::lock_guard<std::mutex> guard(lock);
      if (good) {
        done += bytes.size();
      } else if (j < failedAt) {
        failedAt = j;
        failure = "record " + std::to_string(jobs[j].record) + ": run " + std::to_string(jobs[j].run) + ": " + reason;
      }
      changed.notify_all();
    }
    // Counted under the lock on the way out, also after the break, because the caller's loop waits
    // for every worker to report here.
    const std::lock_guard<std::mutex> guard(lock);
    ++finished;
    changed.notify_all();
  };
  // The caller's thread tells the progress while the workers check; when
  // no worker can be started it checks alone.
  std::vector<std::thread> helpers;
  try {
    for (size_t w = 0; w < workers; ++w) helpers.emplace_back(work);
  } catch (const std::system_error&) {
  }
  if (helpers.empty() && workers > 0) {
    // An empty thread object stands for the caller, so that helpers.size() is 1 and matches the
    // one finished count work() leaves. The join loop passes over it as not joinable.
    helpers.emplace_back();
    work();
  }
  // A listener that throws is heard no more; its exception comes out once
  // every worker has stopped.
  std::exception_ptr thrown;
  {
    std::unique_lock<std::mutex> guard(lock);
    uint64_t told = 0;
    for (;;) {
      changed.wait(guard, [&] { return finished == helpers.size() || done != told; });
      if (progress && !thrown && done != told && failedAt == SIZE_MAX) {
        const uint64_t now = done;
        // The listener is called without the lock, so a slow one does not hold up the workers.
        // `now` is copied before, as `done` may move on meanwhile.
        guard.unlock();
        try {
          progress(now, total);
        } catch (...) {
          thrown = std::current_exception();
        }
        guard.lock();
        told = now;
        // Makes the workers stop early by the same test as a bad run. The empty reason is not
        // seen, since the exception is rethrown before failedAt is looked at.
        if (thrown && failedAt == SIZE_MAX) failedAt = 0;
      } else {
        told = done;
      }
      // Waiting also for `told` to catch up ensures that the last bytes are reported if the
      // workers finish during a call of the listener.
      if (finished == helpers.size() && done == told) break;
    }
  }
  for (std::thread& helper : helpers)
    if (helper.joinable()) helper.join();
  if (thrown) std::rethrow_exception(thrown);
  if (failedAt != SIZE_MAX) {
    why = failure;
    return false;
  }
  return true;
}

// Sectors are counted from the start of the record's region, which for a volume is its own first
// sector. On false the buffer may be partly filled.
bool BackupImageReader::ReadSectors(uint32_t index, uint64_t first, uint64_t count, uint8_t* buffer,
                                    std::string& why) const {
  if (index >= records_.size()) {
    why = "no record " + std::to_string(index);
    return false;
  }
  const Record& r = records_[index];
  if (first > r.regionSectors || count > r.regionSectors - first) {
    why = "sectors past the region's end";
    return false;
  }
  // Gaps between runs are the zeros the builder left out, so the buffer is cleared first and only
  // the runs are copied over it.
  std::memset(buffer, 0, static_cast<size_t>(count * r.sectorSize));
  // The first run that ends past `first`.
  auto it = std::upper_bound(r.runs.begin(), r.runs.end(), first,
                             [](uint64_t sector, const Run& run) { return sector < run.first + run.count; });
  std::vector<uint8_t> bytes;
  for (; it != r.runs.end() && it->first < first + count; ++it) {
    if (!ReadRun(r, *it, bytes, why)) return false;
    // The part of the run inside the request. For sectors 20 to 49 and a run of 8 to 23, sectors
    // 20 to 23 are copied, from 12 sectors into the run to the start of the buffer.
    const uint64_t from = std::max(first, it->first), to = std::min(first + count, it->first + it->count);
    std::memcpy(buffer + (from - first) * r.sectorSize, bytes.data() + (from - it->first) * r.sectorSize,
                static_cast<size_t>((to - from) * r.sectorSize));
  }
  return true;
}

// Puts a disk's view together in layers: the disk record's own runs, then each volume's sectors
// over them, then a made table if there is one. A volume's part is replaced as a whole, zeros
// included, because ReadSectors clears the range it fills.
bool BackupImageReader::ReadDiskSectors(const ArchiveDisk& disk, uint64_t first, uint64_t count, uint8_t* buffer,
                                        std::string& why) const {
  if (!ReadSectors(disk.index, first, count, buffer, why)) return false;
  const uint32_t sectorSize = records_[disk.index].sectorSize;
  const uint64_t end = first + count;
  for (const ArchiveVolume& v : volumes_) {
    const Record& r = records_[v.index];
    if (v.place.diskOrderNumber != disk.record.orderNumber || r.sectorSize != sectorSize || v.place.start >= end)
      continue;
    const uint64_t held = std::min(r.regionSectors, UINT64_MAX - v.place.start);
    const uint64_t from = std::max(first, v.place.start), to = std::min(end, v.place.start + held);
    if (from >= to) continue;
    if (!ReadSectors(v.index, from - v.place.start, to - from, buffer + (from - first) * sectorSize, why))
      return false;
  }
  const auto made = madeTables_.find(disk.index);
  if (made == madeTables_.end()) return true;
  // The made table over what those sectors read (zeros: nothing else lies
  // there).
  const auto overlay = [&](uint64_t at, const std::vector<uint8_t>& bytes) {
    // Clips the table to the request. Reading sectors 33 to 36 with a front part of 34 sectors
    // copies only sector 33.
    const uint64_t from = std::max(first, at), to = std::min(end, at + bytes.size() / sectorSize);
    if (from < to)
      std::memcpy(buffer + (from - first) * sectorSize, bytes.data() + (from - at) * sectorSize,
                  static_cast<size_t>((to - from) * sectorSize));
  };
  overlay(0, made->second.front);
  overlay(made->second.backupFirst, made->second.back);
  return true;
}

// Writes the first `sectors` sectors of a volume to the target from byte `offset` on, zeroing the
// gaps between runs. Runs are checked one at a time, so a bad one stops the restore with the
// earlier parts already written.
bool BackupImageReader::Restore(uint32_t index, ArchiveTarget& target, uint64_t offset, uint64_t sectors,
                                bool /*newSerial*/, std::string& why, const ArchiveProgress& progress) const {
  if (index >= records_.size() || records_[index].kind != kArchiveVolume) {
    why = "record " + std::to_string(index) + " is no volume";
    return false;
  }
  const Record& r = records_[index];
  if (sectors > r.regionSectors) {
    why = "more sectors than the volume holds";
    return false;
  }
  const uint64_t ss = r.sectorSize;
  size_t runs = 0;
  while (runs < r.runs.size() && r.runs[runs].first < sectors) ++runs;
  // The next run is read and checked on a helper thread while this one is
  // written; the target sees the same requests in the same order, and only
  // checked bytes.
  std::vector<uint8_t> bytes, ahead;
  // Separate from `why`, which the target may set while the helper is still reading. The helper's
  // results are only looked at after settle().
  std::string aheadWhy;
  bool aheadRead = false;
  std::thread fetching;
  // Whatever way this ends, the helper has stopped before what it fills goes.
  struct Joined {
    // Declared after the buffers and the thread, this is destroyed before them. It joins on early
    // returns, where destroying a joinable thread would end the program.
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{fetching};
  const auto fetch = [&](size_t k) {
    // An exception leaving a thread's function would end the program, so it is turned into a
    // failed read.
    try {
      aheadRead = ReadRun(r, r.runs[k], ahead, aheadWhy);
    } catch (const std::exception& e) {
      aheadRead = false;
      aheadWhy = e.what();
    }
  };
  const auto settle = [&] {
    if (fetching.joinable()) fetching.join();
  };
  const auto startFetch = [&](size_t k) {
    try {
      fetching = std::thread(fetch, k);
    } catch (const std::system_error&) {
      // Without a helper the run is read here and now; settle() then finds nothing to join and the
      // loop works the same.
      fetch(k);
    }
  };
  uint64_t pos = 0;
  if (runs > 0) startFetch(0);
  for (size_t k = 0; k < runs; ++k) {
    const Run& run = r.runs[k];
    if (!target.Zero(offset + pos * ss, (run.first - pos) * ss, why)) return false;
    settle();
    if (!aheadRead) {
      why = aheadWhy;
      return false;
    }
    // The order matters: after settle() the helper no longer touches `ahead`, and the swap must
    // come before the next fetch starts to fill it. The swap also reuses both allocations.
    bytes.swap(ahead);
    if (k + 1 < runs) startFetch(k + 1);
    // The last run may reach past the part asked for: a run of 8 to 23 with `sectors` at 20 gives
    // 12 sectors.
    const uint64_t n = std::min(run.count, sectors - run.first);
    if (!target.Write(offset + run.first * ss, bytes.data(), static_cast<size_t>(n * ss), why)) return false;
    pos = run.first + n;
    if (progress) progress(pos * ss, sectors * ss);
  }
  // Zeroes what lies after the last run, or the whole range when there was no run, and counts as
  // done only once the target has flushed.
  if (!target.Zero(offset + pos * ss, (sectors - pos) * ss, why) || !target.Flush(why)) return false;
  if (progress) progress(sectors * ss, sectors * ss);
  return true;
}

// Writes the disk record's runs at their places from the start of the target, then zeroes the
// parts of the metadata extents that no run covers. Sectors outside the extents and runs are left
// as they are.
bool BackupImageReader::RestoreMetadata(uint32_t index, ArchiveTarget& target, std::string& why) const {
  if (index >= records_.size() || records_[index].kind != kArchiveDisk) {
    why = "record " + std::to_string(index) + " is no disk";
    return false;
  }
  const Record& r = records_[index];
  const ArchiveDisk* disk = nullptr;
  for (const ArchiveDisk& d : disks_)
    if (d.index == index) disk = &d;
  std::vector<uint8_t> bytes;
  for (const Run& run : r.runs) {
    if (!ReadRun(r, run, bytes, why)) return false;
    if (!target.Write(run.first * r.sectorSize, bytes.data(), bytes.size(), why)) return false;
  }
  if (!target.Flush(why)) return false;
  // The gaps between runs inside each extent; runs and extents are both
  // sorted, so one pass covers them.
  std::vector<SectorExtent> extents = disk ? disk->metadata : std::vector<SectorExtent>();
  std::sort(extents.begin(), extents.end(),
            [](const SectorExtent& a, const SectorExtent& b) { return a.first < b.first; });
  size_t k = 0;
  for (const SectorExtent& e : extents) {
    // `pos` is the first sector of the extent not yet dealt with. For an extent of 0 to 33 with
    // runs 0 to 7 and 16 to 23, sectors 8 to 15 are zeroed in the loop and 24 to 33 after it.
    uint64_t pos = e.first;
    const uint64_t end = e.first + e.count;
    while (k < r.runs.size() && r.runs[k].first + r.runs[k].count <= pos) ++k;
    for (size_t j = k; j < r.runs.size() && r.runs[j].first < end; ++j) {
      if (r.runs[j].first > pos && !target.Zero(pos * r.sectorSize, (r.runs[j].first - pos) * r.sectorSize, why))
        return false;
      pos = std::max(pos, r.runs[j].first + r.runs[j].count);
    }
    if (pos < end && !target.Zero(pos * r.sectorSize, (end - pos) * r.sectorSize, why)) return false;
  }
  if (!target.Flush(why)) return false;
  return true;
}

// Restores the disk's volumes first and its metadata last, so the archived tables are written only
// when every volume's contents are there. The target stands for the whole disk, starting at byte
// 0.
bool BackupImageReader::RestoreDisk(const ArchiveDisk& disk, ArchiveTarget& target, std::string& failed,
                                    std::string& why, const ArchiveProgress& progress) const {
  const uint64_t ss = disk.record.sectorSize;
  uint64_t total = 0, before = 0;
  for (const ArchiveVolume& v : volumes_)
    if (v.place.diskOrderNumber == disk.record.orderNumber) total += v.place.fileSystemSectors * ss;
  ArchiveProgress each;
  // Restore counts from zero for each volume; adding the bytes of the volumes before gives one
  // rising figure. After a volume of 100 MiB, a second of 50 MiB reports from 100 up to 150 MiB.
  if (progress) each = [&](uint64_t done, uint64_t) { progress(before + done, total); };
  for (const ArchiveVolume& v : volumes_) {
    if (v.place.diskOrderNumber != disk.record.orderNumber) continue;
    const bool restored = Restore(v.index, target, v.place.start * ss, v.place.fileSystemSectors, false, why, each);
    before += v.place.fileSystemSectors * ss;
    if (!restored) {
      failed = "partition " + std::to_string(v.place.number);
      return false;
    }
  }
  // Set before the attempt, so it is also there after success; only the return value tells whether
  // anything failed.
  failed = "tables";
  return RestoreMetadata(disk.index, target, why);
}

}  // namespace Host
