#pragma once
// The log reset before the first change of a mount: the "NTFS" client of
// each restart page of $LogFile loses its sequence numbers, so a later
// mount does not go looking for records we never wrote.
#include <cstdint>
#include <memory>
#include <vector>

namespace ntfs {

class AttributeValue;
class ClusterSource;

}  // namespace ntfs

#include "fsdrivers/ntfs/attribute.h"

namespace ntfs {

constexpr uint32_t kRestartMagic = 0x52545352;   // "RSTR"
constexpr uint32_t kCheckedMagic = 0x444B4843;   // "CHKD"
constexpr uint32_t kClientRecordBytes = 160;

// Treats the "NTFS" clients of one restart page (update sequence removed,
// `size` bytes); true when the page changed. A restart area or client
// record not wholly inside the page, or a client list that loops, is
// 0x4000D with the page untouched.
bool ResetRestartPage(uint8_t* page, uint32_t size);

// The restart pages of the unnamed data of $LogFile.
class LogFile {
 public:
  LogFile(ClusterSource& volume, std::unique_ptr<AttributeValue> data) : volume_(volume), data_(std::move(data)) {}
  // The first sound restart page at or after `offset` (whose place it
  // takes); false when there is none. Read errors pass on.
  bool FindRestartPage(uint64_t& offset, std::vector<uint8_t>& page);
  // Writes the page back with a fresh update sequence; not flushed.
  void WriteRestartPage(std::vector<uint8_t> page, uint64_t offset);

 private:
  ClusterSource& volume_;
  std::unique_ptr<AttributeValue> data_;
};

}  // namespace ntfs
