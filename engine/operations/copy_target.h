#pragma once
// The sink of a clone stream: an output file that takes the stream in pieces
// of any size, cuts it back into its length-prefixed records and hands each
// to a clone receiver, which writes the volumes onto the target portions.
// The first record builds the receiver; every target is then checked for
// room and attached. Errors become the file's last error, after which
// Write and Flush do nothing; an expired target is thrown (0x100C01).
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "engine/core/base/wise_ptr.h"
#include "resizer/clone_receiver.h"

namespace Fdisk {

class PortionImpl;
class SimpleDisk;

namespace SnapshotSupport {

class CopyTargetBase : public o_file {
 public:
  class DataReaderInfo;

  ~CopyTargetBase() override;

  // Volume i of the stream goes to the i-th target added; call before the
  // first Write.
  void AddTarget(const WeakObject<PortionImpl>& portion);
  void Write(const void* buffer, uint32_t size, uint32_t& count) override;
  // Lets the receiver finish; without a record written, nothing to do.
  void Flush() override;

  // What the stream has left in the object, for its checks.
  uint32_t GetBufferCapacity() const noexcept { return capacity_; }
  const DataReaderInfo& GetReader() const noexcept { return *reader_; }

 protected:
  explicit CopyTargetBase(std::unique_ptr<DataReaderInfo> reader);

 private:
  // Records a failure; false when there was one.
  bool Keep(const Common::Error& result);

  std::unique_ptr<DataReaderInfo> reader_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t capacity_ = 4;
  uint32_t buffered_ = 0;
};

class CopyTargetBase::DataReaderInfo {
 public:
  DataReaderInfo() = default;
  explicit DataReaderInfo(const WeakObject<PortionImpl>& target) { targets_.push_back(target); }
  DataReaderInfo(const DataReaderInfo&) = delete;
  DataReaderInfo& operator=(const DataReaderInfo&) = delete;
  virtual ~DataReaderInfo();

  virtual void AddTarget(const WeakObject<PortionImpl>& target) { targets_.push_back(target); }
  // Checks that the target has room for volume `index` and tells the
  // receiver to write it there.
  virtual Common::Error AttachTarget(uint32_t index, const WeakObject<PortionImpl>& target);
  // Every target in order; the first failure ends the walk.
  virtual Common::Error AttachTargets();

  // The first record builds the receiver and attaches the targets; every
  // later one goes to the receiver.
  Common::Error ProcessRecord(const uint8_t* record, uint32_t length);
  Common::Error Finish();

  uint32_t GetRecordCount() const noexcept { return recordCount_; }
  uint32_t GetAttachMark() const noexcept { return attachMark_; }
  bool HasReceiver() const noexcept { return receiver_ != nullptr; }

 protected:
  // The receiver the first record built; null before.
  MulticastImageReceiver* GetReceiver() const noexcept { return receiver_.get(); }

 private:
  std::list<WeakObject<PortionImpl>> targets_;
  std::unique_ptr<MulticastImageReceiver> receiver_;
  uint32_t attachMark_ = 0;
  uint32_t recordCount_ = 0;
  // The target devices the receiver writes through, held while it may.
  std::vector<WiseObject<SimpleDisk>> devices_;
};

class CopyTarget : public CopyTargetBase {
 public:
  CopyTarget();
  explicit CopyTarget(const WeakObject<PortionImpl>& target);
};

// Checks the targets and then stops the stream with 0x103024: a virtual
// stage validates a copy without writing.
class CopyTargetVirtual : public CopyTargetBase {
 public:
  class DataReaderInfoVirtual;
  CopyTargetVirtual();
};

class CopyTargetVirtual::DataReaderInfoVirtual : public CopyTargetBase::DataReaderInfo {
 public:
  Common::Error AttachTargets() override;
};

}  // namespace SnapshotSupport
}  // namespace Fdisk
