/*
 * Clears the sequence numbers of the "NTFS" client in the restart pages of $LogFile, once per
 * driver object. ResetLogFile finds up to two pages through LogFile, edits them in memory with
 * ResetRestartPage, and writes them back only after both have been examined, ending with a sync.
 * Pages are edited with their update sequence removed, and WriteRestartPage puts one back before
 * writing. A failure leaves logReset_ unset, so the next call starts over.
 */
#include "fsdrivers/ntfs/ntfs_logfile_reset.h"

#include <cstring>

#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_errors.h"
#include "fsdrivers/ntfs/update_sequence.h"
#include "fsdrivers/ntfs/volume.h"

namespace ntfs {

namespace {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE64;

constexpr uint64_t kLogRecord = 2;
constexpr uint32_t kSmallestPage = 512;
constexpr uint32_t kLargestPage = 65536;
constexpr uint32_t kPageSizeAt = 0x10;
constexpr uint32_t kAreaOffsetAt = 0x18;
constexpr uint32_t kMinorAt = 0x1A;
constexpr uint32_t kMajorAt = 0x1C;
constexpr uint32_t kSmallestArrayOffset = 0x1E;
constexpr uint32_t kFirstClientAt = 0x0C;
constexpr uint32_t kArrayOffsetAt = 0x16;
constexpr uint32_t kDefaultArrayOffset = 0x28;
constexpr uint32_t kNextClientAt = 0x12;
constexpr uint32_t kNameLengthAt = 0x1C;
constexpr uint32_t kNameAt = 0x20;
constexpr uint16_t kNoClient = 0xFFFF;

// The name length is in bytes: four UTF-16 units make 8.
bool IsNtfsClient(const uint8_t* client) {
  static const uint8_t name[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
  return GetLE32(client + kNameLengthAt) == 8 && std::memcmp(client + kNameAt, name, 8) == 0;
}

}  // namespace

// Works in two passes, first collecting the offsets of the clients and then changing them, so a
// corrupt list raises its error before a byte is written.
bool ResetRestartPage(uint8_t* page, uint32_t size) {
  if (size < kMajorAt + 2) NTFS_CORRUPTED();
  const uint32_t area = GetLE16(page + kAreaOffsetAt);
  // This one bound covers the area's fields used below: the 8 bytes at its start, the first client
  // at 0x0C and the array offset at 0x16.
  if (area + kArrayOffsetAt + 2 > size) NTFS_CORRUPTED();
  const bool ownArray = GetLE16(page + kMajorAt) == 1 && GetLE16(page + kMinorAt) != 0;
  const uint32_t array = area + (ownArray ? GetLE16(page + area + kArrayOffsetAt) : kDefaultArrayOffset);
  // Every client on the list is checked before any is touched, and the
  // list cannot name more clients than the page holds.
  std::vector<uint32_t> clients;
  // Bounds the walk of the list. With size 4096 and the array at 112, (4096 - 112) / 160 gives
  // room for 24 clients; a list that loops reaches a 25th step and is reported as corrupt.
  const uint32_t room = array < size ? (size - array) / kClientRecordBytes : 0;
  for (uint16_t i = GetLE16(page + area + kFirstClientAt); i != kNoClient;) {
    if (clients.size() >= room) NTFS_CORRUPTED();
    const uint64_t at = array + uint64_t{kClientRecordBytes} * i;
    if (at + kClientRecordBytes > size) NTFS_CORRUPTED();
    clients.push_back(static_cast<uint32_t>(at));
    i = GetLE16(page + at + kNextClientAt);
  }
  bool changed = false;
  for (uint32_t at : clients) {
    uint8_t* client = page + at;
    if (!IsNtfsClient(client)) continue;
    const uint64_t oldest = GetLE64(client), restart = GetLE64(client + 8);
    // Already cleared, so the page does not count as changed and a second reset writes nothing for
    // this client.
    if (oldest == 0 && restart == 0) continue;
    if (oldest != 0) {
      // The area's first 8 bytes, its current sequence number, take the smaller of the two values
      // before both are wiped: 900 and 1000 leave 900. If restart is 0 the minimum is 0 and the
      // field keeps what it had.
      const uint64_t smaller = std::min(oldest, restart);
      if (smaller != 0) PutLE64(page + area, smaller);
    }
    PutLE64(client, 0);
    PutLE64(client + 8, 0);
    changed = true;
  }
  return changed;
}

// Probes 0, 512, 1024 and so on up to 65536, skipping places before `offset`. Only 512 bytes are
// read until the magic and the page size look right; the size must be a power of two from 512 to
// 65536 and the page must end inside the data. A candidate that fails these tests is passed over,
// while a short read raises an error.
bool LogFile::FindRestartPage(uint64_t& offset, std::vector<uint8_t>& page) {
  const uint64_t size = data_->Size();
  std::vector<uint8_t> head(kSmallestPage);
  // A restart page starts at 0 or at a power of two a page size could be.
  for (uint64_t at = 0; at <= kLargestPage; at = at == 0 ? kSmallestPage : at * 2) {
    if (at < offset) continue;
    if (at + kSmallestPage > size) break;
    if (data_->Read(volume_, at, head.data(), kSmallestPage) != kSmallestPage) Throw(COMMON_LINE_TAG, Common::kErrFileRead);
    const uint32_t magic = GetLE32(head.data());
    if (magic != kRestartMagic && magic != kCheckedMagic) continue;
    const uint32_t pageSize = GetLE32(head.data() + kPageSizeAt);
    if (pageSize < kSmallestPage || pageSize > kLargestPage || (pageSize & (pageSize - 1)) != 0 ||
        at + pageSize > size)
      continue;
    std::vector<uint8_t> bytes(pageSize);
    if (data_->Read(volume_, at, bytes.data(), pageSize) != pageSize) Throw(COMMON_LINE_TAG, Common::kErrFileRead);
    try {
      RemoveFixups(bytes.data(), kSmallestArrayOffset, pageSize);
    } catch (const Common::Error&) {
      continue;  // a torn page is no restart page; the other one may be
    }
    offset = at;
    page = std::move(bytes);
    return true;
  }
  return false;
}

// Takes the page by value because the fixups alter the bytes that go to disk.
void LogFile::WriteRestartPage(std::vector<uint8_t> page, uint64_t offset) {
  ApplyFixups(page.data(), static_cast<uint32_t>(page.size()));
  data_->WriteInPlace(volume_, offset, page.data(), static_cast<uint32_t>(page.size()));
}

void NTFSDriver::ResetLogFile() {
  // A call that arrives while a reset is running returns at once, so the writes below cannot start
  // another one. Busy drops the flag on every way out, exceptions included.
  if (logReset_ || resettingLog_) return;
  struct Busy {
    explicit Busy(bool& b) : flag(b) { flag = true; }
    ~Busy() { flag = false; }
    bool& flag;
  } busy(resettingLog_);
  FileRecord record(*mft_, kLogRecord);
  auto data = record.GetAttribute(kAttrData, u"");
  if (!data) NTFS_CORRUPTED();
  LogFile log(*volume_, std::move(data));
  struct Changed {
    uint64_t offset;
    std::vector<uint8_t> page;
  };
  std::vector<Changed> changed;
  uint64_t offset = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> page;
    if (!log.FindRestartPage(offset, page)) break;
    const uint64_t at = offset;
    const uint32_t size = static_cast<uint32_t>(page.size());
    // A "CHKD" page is left as it is, but its size still tells where to look for the second page.
    if (GetLE32(page.data()) == kRestartMagic && GetLE32(page.data() + kPageSizeAt) == size &&
        ResetRestartPage(page.data(), size))
      changed.push_back({at, std::move(page)});
    // The second search is made only after a page at 0, and begins right behind it: a 4096-byte
    // page at 0 moves the start to 4096. A page first found further on ends the search.
    if (at != 0) break;
    offset = size;
  }
  if (!changed.empty()) {
    // The restart pages land alone, before any other byte of the change.
    const uint32_t saved = CurrentWriteClass();
    SetWriteClass(kClassData);
    try {
      for (Changed& c : changed) log.WriteRestartPage(std::move(c.page), c.offset);
      // WriteRestartPage does not flush, so this sync is what puts the pages on disk before the
      // caller's change.
      RunSync();
    } catch (const Common::Error& e) {
      // The caller's write class is put back on the failing path too. The error that leaves here
      // is a write error carrying the first one as its reason.
      SetWriteClass(saved);
      Common::Error failed = Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
      if (e.Failed()) failed.SetReason(e);
      throw failed;
    }
    SetWriteClass(saved);
  }
  // Also reached when no restart page was found or none needed a change; the search is not
  // repeated then.
  logReset_ = true;
}

}  // namespace ntfs
