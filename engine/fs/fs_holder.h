#pragma once
// The file-system side of a portion as the model uses it: the holder that
// caches what is known of the file system on the portion and where inside
// the portion it lies, and the lock target of its operation policy, which a
// portion's access lock takes first. The file-system layer grows the holder
// into the reader of the file system; this one keeps the place and reads
// nothing.
#include <cstdint>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/locking.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/file_system_kinds.h"
#include "resizer/partition_information.h"

namespace Fdisk {
namespace FS {

class Holder {
 public:
  // Where the file system lies, relative to the portion: [start, end) and
  // a word that travels with it.
  struct Location {
    uint64_t start = 0;
    uint64_t end = 0;
    uint32_t word = 0;
  };

  // An empty holder: the null policy and the place all 0.
  Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  virtual ~Holder() = default;

  // Forgets what was read of the file system, so the next question reads it
  // again.
  virtual void Reset() {}
  // Zeroes the place, then resets.
  virtual void Clear() {
    location_ = Location();
    Reset();
  }
  virtual Location GetLocation() const { return location_; }
  // Also re-reads.
  virtual void SetLocation(const Location& location) {
    location_ = location;
    Reset();
  }
  // The file system read to `level` (0 to 2); the empty holder knows of
  // none.
  virtual WiseObject<FileSystemImpl> GetFileSystem(uint32_t level) {
    if (!none_) none_ = CreateFileSystemImpl(resizer::PartitionInformation());
    return none_;
  }
  // A copy of the file system's information record, read first to `level`
  // when less is loaded; a failed read leaves its error in the record.
  virtual resizer::PartitionInformation GetInfo(uint32_t level = 2) {
    const WiseObject<FileSystemImpl> fileSystem = GetFileSystem(level);
    return fileSystem ? fileSystem->GetInformation() : resizer::PartitionInformation();
  }
  // The holder of a virtual computer's copy of the portion: the same place.
  virtual WiseObject<Holder> CreateVirtualCopy() const {
    WiseObject<Holder> copy(new Holder());
    copy->location_ = location_;
    return copy;
  }
  // Writes a new file system as the bag describes it; failures are thrown.
  // A holder that reads nothing cannot format: 0x100401.
  virtual void Format(NamedVars::VarContainer& parameters) {
    Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  }
  // The lock target of the holder's operation policy; the null policy's
  // does nothing.
  virtual Locking::Target<Locking::ExclusiveOrShared>& GetLockTarget() { return nullTarget_; }

 private:
  class NullTarget : public Locking::Target<Locking::ExclusiveOrShared> {
   public:
    void Lock(Locking::ExclusiveOrShared, bool) override {}
  };

  Location location_;
  NullTarget nullTarget_;
  WiseObject<FileSystemImpl> none_;
};

}  // namespace FS
}  // namespace Fdisk
