#include "engine/operations/copy_target.h"

#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/portion.h"
#include "engine/operations/format_ext_start.h"
#include "engine/operations/location_info.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace SnapshotSupport {
namespace {

constexpr uint32_t kFileCorrupted = 0x4000D;
constexpr uint32_t kFileCorruptedMessage = 3445;  // "The file is corrupted."
constexpr uint32_t kNotEnoughSpace = 0x103003;
constexpr uint32_t kNotEnoughSpaceMessage = 1007;  // "Not enough space to carry out the operation."
constexpr uint32_t kVirtualCopyStop = 0x103024;
constexpr uint32_t kVirtualCopyStopMessage = 3167;  // "TEXT_FDISK_ERROR_OP_COPY2"
// The length field and at least one byte of content.
constexpr uint32_t kShortestRecord = 5;
constexpr uint32_t kMaxCountedRecords = 1023;

Common::Error Corrupted(uint64_t tag) { return Common::Error(tag, kFileCorrupted, Common::Msg(kFileCorruptedMessage)); }

// A length the stream cannot carry: too short to hold content, or longer
// than any record a transmitter sends, which no buffer is made for.
bool IsBadLength(uint32_t length) { return length < kShortestRecord || length > resizer::kMaxCloneRecordBytes; }

}  // namespace

CopyTargetBase::CopyTargetBase(std::unique_ptr<DataReaderInfo> reader)
    : reader_(std::move(reader)), buffer_(new uint8_t[4]) {}

CopyTargetBase::~CopyTargetBase() {
  buffer_.reset();
  reader_.reset();
}

void CopyTargetBase::AddTarget(const WeakObject<PortionImpl>& portion) { reader_->AddTarget(portion); }

bool CopyTargetBase::Keep(const Common::Error& result) {
  if (!result.Failed()) return true;
  SetError(result);
  return false;
}

void CopyTargetBase::Write(const void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError()) return;
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    if (buffered_ == 0 && size >= 4) {
      const uint32_t length = Common::GetLE32(data);
      if (IsBadLength(length)) {
        SetError(Corrupted(COMMON_LINE_TAG));
        return;
      }
      if (length <= size) {
        // A whole record in the input goes to the receiver in place.
        if (!Keep(reader_->ProcessRecord(data, length))) return;
        data += length;
        size -= length;
        count += length;
        continue;
      }
    }
    const uint32_t limit = buffered_ < 4 ? 4 : Common::GetLE32(buffer_.get());
    const uint32_t n = size < limit - buffered_ ? size : limit - buffered_;
    std::memcpy(buffer_.get() + buffered_, data, n);
    buffered_ += n;
    if (buffered_ >= 4) {
      const uint32_t length = Common::GetLE32(buffer_.get());
      if (IsBadLength(length)) {
        SetError(Corrupted(COMMON_LINE_TAG));
        return;
      }
      if (buffered_ >= length) {
        buffered_ = 0;
        if (!Keep(reader_->ProcessRecord(buffer_.get(), length))) return;
      } else if (length > capacity_) {
        // Only the length field is buffered when a longer record begins.
        std::unique_ptr<uint8_t[]> grown(new uint8_t[length]);
        Common::PutLE32(grown.get(), length);
        buffer_ = std::move(grown);
        capacity_ = length;
      }
    }
    data += n;
    size -= n;
    count += n;
  }
}

void CopyTargetBase::Flush() {
  if (HasError()) return;
  Keep(reader_->Finish());
}

CopyTargetBase::DataReaderInfo::~DataReaderInfo() {
  receiver_.reset();
  devices_.clear();
}

Common::Error CopyTargetBase::DataReaderInfo::ProcessRecord(const uint8_t* record, uint32_t length) {
  if (!receiver_) {
    std::unique_ptr<MulticastImageReceiver> created;
    const Common::Error error = resizer::CreateCloneReceiver(record, length, created);
    if (error.Failed() || !created) return error;
    receiver_ = std::move(created);
    return AttachTargets();
  }
  if (recordCount_ < kMaxCountedRecords) ++recordCount_;
  return receiver_->ReceivePacket(record, length);
}

Common::Error CopyTargetBase::DataReaderInfo::AttachTargets() {
  uint32_t index = 0;
  for (const WeakObject<PortionImpl>& target : targets_) {
    const Common::Error error = AttachTarget(index++, target);
    if (error.Failed()) return error;
  }
  return Common::Error();
}

Common::Error CopyTargetBase::DataReaderInfo::AttachTarget(uint32_t index, const WeakObject<PortionImpl>& target) {
  resizer::PartitionInformation information;
  information.Clear();
  resizer::OperationParameters parameters;
  parameters.Clear();
  uint64_t required = 0;
  resizer::VolumeDescription description;
  const Common::Error described = receiver_->GetImageInfo(index, information, description, required);
  if (described.Failed()) return described;

  const WiseObject<PortionImpl> portion(target);
  const LocationImpl* location = portion->GetLocation();
  const uint64_t size = location != nullptr ? Operations::LocationInfo(*location).GetSize() : 0;
  if (size < required) return Common::Error(COMMON_LINE_TAG, kNotEnoughSpace, Common::Msg(kNotEnoughSpaceMessage));

  const WiseObject<SimpleDisk> device(portion->GetSimpleDisk());
  // The receiver writes the region its target record names.
  information.Drive = device.get();
  information.Start = 0;
  information.Size = size;
  // Stored negated, as the processor takes it: the region starts at 0, so
  // the copy's boot sector then names its entry's own start as its hidden
  // sectors (un-negated, a copy at 36864 was told 0xFFFF7000).
  parameters.ExtPartitionStart =
      0u - static_cast<uint32_t>(Operations::GetFormatExtPartitionStart(portion->GetPsPortion().GetLocation()));
  attachMark_ = 0xFFFFFFFF;
  devices_.push_back(device);
  return receiver_->SetTarget(index, information, parameters);
}

Common::Error CopyTargetBase::DataReaderInfo::Finish() {
  if (!receiver_) return Common::Error();
  return receiver_->Commit(nullptr);
}

CopyTarget::CopyTarget() : CopyTargetBase(std::unique_ptr<DataReaderInfo>(new DataReaderInfo())) {}

CopyTarget::CopyTarget(const WeakObject<PortionImpl>& target)
    : CopyTargetBase(std::unique_ptr<DataReaderInfo>(new DataReaderInfo(target))) {}

CopyTargetVirtual::CopyTargetVirtual()
    : CopyTargetBase(std::unique_ptr<DataReaderInfo>(new DataReaderInfoVirtual())) {}

Common::Error CopyTargetVirtual::DataReaderInfoVirtual::AttachTargets() {
  const Common::Error attached = DataReaderInfo::AttachTargets();
  if (attached.Failed()) return attached;
  return Common::Error(COMMON_LINE_TAG, kVirtualCopyStop, Common::Msg(kVirtualCopyStopMessage));
}

}  // namespace SnapshotSupport
}  // namespace Fdisk
