#include "boot/bootcfg/bcd_device.h"

#include <algorithm>

#include "common/endian.h"
#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"

namespace qir {
namespace {

namespace L = BcdDeviceLayout;
namespace C = BcdDeviceCodes;

constexpr uint32_t kMsgFormat = 4581;
constexpr uint32_t kMsgLayout = 4582;
constexpr uint32_t kMsgMismatch = 4583;

const uint8_t* At(const BcdBytes& bytes, uint32_t offset) {
  return reinterpret_cast<const uint8_t*>(bytes.data()) + offset;
}
uint8_t* At(BcdBytes& bytes, uint32_t offset) { return reinterpret_cast<uint8_t*>(bytes.data()) + offset; }
uint32_t Word(const BcdBytes& bytes, uint32_t offset) { return Common::GetLE32(At(bytes, offset)); }

Common::Error Fail(uint64_t lineTag, uint32_t code, uint32_t message) {
  return Common::Error(lineTag, code, Common::Msg(message));
}

enum class Style { kGpt, kMbr, kOther };

Style StyleOf(const BcdBytes& bytes) {
  const uint32_t word = Word(bytes, L::kStyleWordOffset);
  const uint32_t style = Word(bytes, L::kStyleOffset);
  if (word == 0 && style == L::kGptStyle) return Style::kGpt;
  if (word == 0 && style == L::kMbrStyle) return Style::kMbr;
  return Style::kOther;
}

Common::Guid GuidAt(const BcdBytes& bytes, uint32_t offset) { return Common::Guid::FromBytes(At(bytes, offset)); }

// The nested partition device of an outer form, or false when there is none.
bool NestedRange(const BcdBytes& bytes, uint32_t& offset) {
  const uint32_t type = Word(bytes, L::kTypeOffset);
  const uint32_t flags = Word(bytes, L::kFlagsOffset);
  if (type == L::kLocateType && flags == 0 && bytes.size() >= L::kLocateNestedMinimum) {
    offset = L::kLocateNestedOffset;
    return true;
  }
  if (type == L::kRamDiskType && flags == L::kRamDiskFlags && bytes.size() >= L::kRamDiskNestedMinimum) {
    offset = L::kRamDiskNestedOffset;
    return true;
  }
  return false;
}

BcdBytes Nested(const BcdBytes& bytes, uint32_t offset) {
  return BcdBytes(bytes.begin() + offset, bytes.begin() + offset + L::kPartitionSize);
}

void ParseDevice(const BcdBytes& bytes, BootDeviceInfo& info, int depth) {
  if (!IsValidBcdDevice(bytes)) return;
  const uint32_t type = Word(bytes, L::kTypeOffset);
  const uint32_t flags = Word(bytes, L::kFlagsOffset);
  const bool partitionSized = bytes.size() >= L::kPartitionSize;
  if (type == L::kPartitionExType && flags == 0 && partitionSized) {
    const Style style = StyleOf(bytes);
    if (style == Style::kGpt) {
      info.hasDiskId = true;
      info.diskId = GuidAt(bytes, L::kDiskOffset);
      info.hasPartitionId = true;
      info.partitionId = GuidAt(bytes, L::kPartitionOffset);
    } else if (style == Style::kMbr) {
      info.hasDiskSignature = true;
      info.diskSignature = Word(bytes, L::kDiskOffset);
      info.hasPartitionStart = true;
      info.partitionStart = Common::GetLE64(At(bytes, L::kPartitionOffset)) >> 9;
    }
    return;
  }
  if (type == L::kPartitionType && flags == 0 && partitionSized) {
    if (StyleOf(bytes) == Style::kMbr) {
      info.hasDiskSignature = true;
      info.diskSignature = Word(bytes, L::kDiskOffset);
      info.hasPartitionNumber = true;
      info.partitionNumber = Word(bytes, L::kPartitionOffset);
    }
    return;
  }
  uint32_t offset = 0;
  // One level of nesting is all the forms have; a nested outer form is
  // not followed further.
  if (depth == 0 && NestedRange(bytes, offset)) ParseDevice(Nested(bytes, offset), info, depth + 1);
}

Common::Error UpdateDevice(BcdBytes& bytes, const BootDeviceInfo& info, int depth) {
  if (!IsValidBcdDevice(bytes)) {
    const bool typed = bytes.size() >= L::kFlagsOffset + 4;
    return FormatBcdDeviceTypeError(COMMON_LINE_TAG, typed ? Word(bytes, L::kTypeOffset) : 0,
                                    typed ? Word(bytes, L::kFlagsOffset) : 0);
  }
  const uint32_t type = Word(bytes, L::kTypeOffset);
  const uint32_t flags = Word(bytes, L::kFlagsOffset);
  if (type == L::kPartitionExType && flags == 0) {
    if (bytes.size() < L::kPartitionSize) return Fail(COMMON_LINE_TAG, C::kFormatNotSupported, kMsgFormat);
    const Style style = StyleOf(bytes);
    if (style == Style::kGpt) {
      if (info.hasDiskSignature || info.hasPartitionStart)
        return Fail(COMMON_LINE_TAG, C::kLayoutMismatch, kMsgLayout);
      if (info.hasDiskId) info.diskId.ToBytes(At(bytes, L::kDiskOffset));
      if (info.hasPartitionId) info.partitionId.ToBytes(At(bytes, L::kPartitionOffset));
    } else if (style == Style::kMbr) {
      if (info.hasDiskId || info.hasPartitionId) return Fail(COMMON_LINE_TAG, C::kLayoutMismatch, kMsgLayout);
      if (info.hasDiskSignature) Common::PutLE32(At(bytes, L::kDiskOffset), info.diskSignature);
      if (info.hasPartitionStart) Common::PutLE64(At(bytes, L::kPartitionOffset), info.partitionStart * 512u);
    } else {
      return Fail(COMMON_LINE_TAG, C::kFormatNotSupported, kMsgFormat);
    }
    if (info.hasBiosDrive || info.hasPartitionNumber) return Fail(COMMON_LINE_TAG, C::kTypeMismatch, kMsgMismatch);
    return Common::Error();
  }
  if (type == L::kPartitionType && flags == 0) {
    if (bytes.size() < L::kPartitionSize) return Fail(COMMON_LINE_TAG, C::kFormatNotSupported, kMsgFormat);
    const Style style = StyleOf(bytes);
    if (style == Style::kGpt) return Fail(COMMON_LINE_TAG, C::kLayoutMismatch, kMsgLayout);
    if (style != Style::kMbr) return Fail(COMMON_LINE_TAG, C::kFormatNotSupported, kMsgFormat);
    if (info.hasBiosDrive || info.hasPartitionStart || info.hasDiskId || info.hasPartitionId)
      return Fail(COMMON_LINE_TAG, C::kTypeMismatch, kMsgMismatch);
    if (info.hasDiskSignature) Common::PutLE32(At(bytes, L::kDiskOffset), info.diskSignature);
    if (info.hasPartitionNumber) Common::PutLE32(At(bytes, L::kPartitionOffset), info.partitionNumber);
    return Common::Error();
  }
  const bool locate = type == L::kLocateType && flags == 0;
  const bool ramDisk = type == L::kRamDiskType && flags == L::kRamDiskFlags;
  if ((locate || ramDisk) && depth == 0) {
    uint32_t offset = 0;
    if (!NestedRange(bytes, offset)) return Fail(COMMON_LINE_TAG, C::kFormatNotSupported, kMsgFormat);
    BcdBytes nested = Nested(bytes, offset);
    Common::Error result = UpdateDevice(nested, info, depth + 1);
    if (!result.Failed()) std::copy(nested.begin(), nested.end(), bytes.begin() + offset);
    return result;
  }
  return FormatBcdDeviceTypeError(COMMON_LINE_TAG, type, flags);
}

}  // namespace

bool IsValidBcdDevice(const BcdBytes& bytes) {
  if (bytes.size() < L::kHeaderSize) return false;
  return static_cast<uint64_t>(Word(bytes, L::kSizeOffset)) + 16u == bytes.size() &&
         Word(bytes, L::kReservedOffset) == 0;
}

void ParseBcdDevice(const BcdBytes& bytes, BootDeviceInfo& info) { ParseDevice(bytes, info, 0); }

Common::Error UpdateBcdDevice(BcdBytes& bytes, const BootDeviceInfo& info) {
  if (!info.AnySet()) return Common::Error();
  return UpdateDevice(bytes, info, 0);
}

Common::Error BuildBcdDevice(BcdBytes& bytes, uint32_t type, uint32_t flags, uint32_t styleWord, uint32_t style) {
  if (flags != 0 || (type != L::kPartitionType && type != L::kPartitionExType))
    return FormatBcdDeviceTypeError(COMMON_LINE_TAG, type, flags);
  bytes.assign(L::kPartitionSize, 0);
  Common::PutLE32(At(bytes, L::kTypeOffset), type);
  Common::PutLE32(At(bytes, L::kFlagsOffset), flags);
  Common::PutLE32(At(bytes, L::kSizeOffset), L::kPartitionSize - 16);
  Common::PutLE32(At(bytes, L::kStyleWordOffset), styleWord);
  Common::PutLE32(At(bytes, L::kStyleOffset), style);
  return Common::Error();
}

void ClassifyBcdDevice(const BcdBytes& bytes, BcdDeviceKind& kind) {
  kind.Clear();
  if (!IsValidBcdDevice(bytes)) return;
  const uint32_t type = Word(bytes, L::kTypeOffset);
  const uint32_t flags = Word(bytes, L::kFlagsOffset);
  kind.isBootDevice = type == L::kBootDeviceType && flags == 0;
  kind.mustLocate = type == L::kLocateType && flags == 0 && bytes.size() < L::kLocateNestedMinimum;
  kind.isRamDiskOnFile = type == L::kRamDiskType && flags == L::kRamDiskFlags;
  kind.isLocatedRamDisk = type == L::kLocateType && flags == 0 && bytes.size() >= L::kLocateNestedMinimum;
}

Common::Error FormatBcdDeviceTypeError(uint64_t lineTag, uint32_t type, uint32_t flags) {
  constexpr uint32_t kMsgType = 4584;
  Fdisk::FormatMessage text(Common::Msg(kMsgType));
  text << (static_cast<uint64_t>(flags) << 32 | type);
  return Common::Error(lineTag, BcdDeviceCodes::kTypeNotSupported, text.Text().c_str());
}

}  // namespace qir
