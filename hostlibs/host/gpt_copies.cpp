#include "hostlibs/host/gpt_copies.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "common/endian.h"

namespace Host {

namespace {

constexpr uint32_t kHeaderBytes = 92;
constexpr uint32_t kEntryBytes = 128;
// The engine's bound on an array it reads.
constexpr uint64_t kMaxArrayBytes = 32u << 20;

struct Header {
  uint32_t revision = 0;
  uint64_t myLba = 0;
  uint64_t alternateLba = 0;
  uint64_t firstUsable = 0;
  uint64_t lastUsable = 0;
  uint8_t diskGuid[16] = {};
  uint64_t entryLba = 0;
  uint32_t entryCount = 0;
  uint32_t entrySize = 0;
  uint32_t arrayCrc = 0;
};

class Disk {
 public:
  Disk(const std::string& path, uint64_t sectorSize)
      : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)), size_(sectorSize) {
    if (fd_ < 0 || size_ < kHeaderBytes) return;
    const off_t end = lseek(fd_, 0, SEEK_END);
    if (end > 0 && static_cast<uint64_t>(end) >= 2 * size_) last_ = static_cast<uint64_t>(end) / size_ - 1;
  }
  ~Disk() {
    if (fd_ >= 0) close(fd_);
  }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  // 0 when the disk cannot hold a GPT.
  uint64_t LastSector() const { return last_; }

  // A header at `lba` and its array, when both pass the engine's checks.
  bool ReadCopy(uint64_t lba, Header& header) const {
    if (lba == 0 || lba > last_) return false;
    std::vector<uint8_t> sector(static_cast<size_t>(size_));
    if (!Read(lba, sector.size(), sector.data()) || std::memcmp(sector.data(), "EFI PART", 8) != 0) return false;
    const uint32_t headerSize = Common::GetLE32(&sector[12]);
    if (headerSize < kHeaderBytes || headerSize > size_) return false;
    const uint32_t headerCrc = Common::GetLE32(&sector[16]);
    std::memset(&sector[16], 0, 4);
    if (Crc(sector.data(), headerSize) != headerCrc) return false;
    header.revision = Common::GetLE32(&sector[8]);
    header.myLba = Common::GetLE64(&sector[24]);
    header.alternateLba = Common::GetLE64(&sector[32]);
    header.firstUsable = Common::GetLE64(&sector[40]);
    header.lastUsable = Common::GetLE64(&sector[48]);
    std::memcpy(header.diskGuid, &sector[56], sizeof header.diskGuid);
    header.entryLba = Common::GetLE64(&sector[72]);
    header.entryCount = Common::GetLE32(&sector[80]);
    header.entrySize = Common::GetLE32(&sector[84]);
    header.arrayCrc = Common::GetLE32(&sector[88]);
    if (header.entrySize < kEntryBytes) return false;
    const uint64_t bytes = static_cast<uint64_t>(header.entryCount) * header.entrySize;
    const uint64_t sectors = bytes / size_ + (bytes % size_ != 0 ? 1 : 0);
    if (bytes > kMaxArrayBytes || header.entryLba > last_ || sectors > last_ - header.entryLba + 1) return false;
    std::vector<uint8_t> array(static_cast<size_t>(bytes));
    if (bytes != 0 && !Read(header.entryLba, array.size(), array.data())) return false;
    return Crc(array.data(), array.size()) == header.arrayCrc;
  }

 private:
  static uint32_t Crc(const uint8_t* bytes, size_t size) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(size)));
  }

  bool Read(uint64_t lba, size_t bytes, uint8_t* into) const {
    size_t done = 0;
    while (done < bytes) {
      const ssize_t n = pread(fd_, into + done, bytes - done, static_cast<off_t>(lba * size_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_;
  uint64_t size_;
  uint64_t last_ = 0;
};

bool Alike(const Header& p, const Header& a) {
  return a.revision == p.revision && a.myLba == p.alternateLba && a.alternateLba == p.myLba &&
         a.firstUsable == p.firstUsable && a.lastUsable == p.lastUsable &&
         std::memcmp(a.diskGuid, p.diskGuid, sizeof a.diskGuid) == 0 && a.entryCount == p.entryCount &&
         a.entrySize == p.entrySize && a.arrayCrc == p.arrayCrc;
}

}  // namespace

GptCopies ReadGptCopies(const std::string& path, uint64_t sectorSize) {
  const Disk disk(path, sectorSize);
  const uint64_t last = disk.LastSector();
  if (last == 0) return GptCopies::kUnread;
  Header primary;
  Header backup;
  if (!disk.ReadCopy(1, primary)) return disk.ReadCopy(last, backup) ? GptCopies::kPrimaryDamaged : GptCopies::kUnread;
  // The backup where the primary places it, as the engine writes it there.
  if (primary.alternateLba == 1 || !disk.ReadCopy(primary.alternateLba, backup)) return GptCopies::kBackupDamaged;
  return Alike(primary, backup) ? GptCopies::kAgree : GptCopies::kDiffer;
}

std::string GptCopiesLine(size_t number, GptCopies copies) {
  const char* what = nullptr;
  const char* used = "primary";
  switch (copies) {
    case GptCopies::kDiffer:
      what = "the primary and backup GPT differ";
      break;
    case GptCopies::kPrimaryDamaged:
      what = "the primary GPT is damaged";
      used = "backup";
      break;
    case GptCopies::kBackupDamaged:
      what = "the backup GPT is damaged";
      break;
    case GptCopies::kUnread:
    case GptCopies::kAgree:
      return "";
  }
  return "disk " + std::to_string(number) + ": " + what + ": the " + used +
         " is in use, and the next commit that changes the table writes both copies from it\n";
}

std::string GptCopiesNotes(const std::vector<DiskListing>& disks) {
  std::string notes;
  for (size_t n = 0; n < disks.size(); ++n)
    if (disks[n].label == "gpt" && !disks[n].image.empty())
      notes += GptCopiesLine(n, ReadGptCopies(disks[n].image, disks[n].sectorSize));
  return notes;
}

}  // namespace Host
