#include "boot/uefi/load_options.h"

#include <cstring>

#include "boot/uefi/uefi_errors.h"
#include "common/endian.h"
#include "common/message_table.h"

namespace Uefi {

namespace {

// Offsets inside the hard-drive node's image.
constexpr uint32_t kHdNumber = 4;
constexpr uint32_t kHdStart = 8;
constexpr uint32_t kHdSize = 16;
constexpr uint32_t kHdSignature = 24;
constexpr uint32_t kHdMbrType = 40;
constexpr uint32_t kHdSignatureType = 41;

Common::Error NoNode(uint64_t tag) { return Common::Error(tag, kErrNoNode); }

bool IsHardDrive(const EfiDevicePath& node) {
  return node.type == kMediaType && node.subType == kHardDriveSubType;
}
bool IsFilePath(const EfiDevicePath& node) { return node.type == kMediaType && node.subType == kFilePathSubType; }

boost::shared_ptr<HardDrivePath> NewHardDrive(bool mbrTyped) {
  boost::shared_ptr<HardDrivePath> node(new HardDrivePath);
  node->type = kMediaType;
  node->subType = kHardDriveSubType;
  node->length = kHardDriveNodeLength;
  node->image[0] = kMediaType;
  node->image[1] = kHardDriveSubType;
  Common::PutLE16(node->image + 2, kHardDriveNodeLength);
  node->image[kHdMbrType] = mbrTyped ? 1 : 2;
  node->image[kHdSignatureType] = mbrTyped ? 1 : 2;
  return node;
}

}  // namespace

bool ByteReader::Take(uint32_t n, const uint8_t** bytes) {
  if (n > remaining_) {
    overrun_ = true;
    return false;
  }
  if (bytes != nullptr) *bytes = position_;
  position_ += n;
  remaining_ -= n;
  return true;
}

void ByteReader::Skip(uint32_t n) {
  if (n > remaining_) {
    overrun_ = true;
    n = remaining_;
  }
  position_ += n;
  remaining_ -= n;
}

std::u16string ByteReader::ReadString() {
  std::u16string text;
  while (remaining_ >= 2) {
    const char16_t unit = static_cast<char16_t>(Common::GetLE16(position_));
    position_ += 2;
    remaining_ -= 2;
    if (unit == 0) return text;
    text.push_back(unit);
  }
  // No NUL before the end: an odd last byte is taken along.
  Skip(remaining_);
  overrun_ = true;
  return text;
}

void AppendString(std::vector<uint8_t>& out, const std::u16string& text) {
  for (char16_t unit : text) {
    if (unit == 0) break;
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

Common::Error LoadOptions::Create(boost::shared_ptr<LoadOptions>& out) {
  out.reset(new LoadOptionsImpl);
  return Common::NoError;
}

HardDrivePath* LoadOptionsImpl::FindHardDrive() const {
  for (const auto& node : filePathList)
    if (IsHardDrive(*node)) return static_cast<HardDrivePath*>(node.get());
  return nullptr;
}

FileDevicePath* LoadOptionsImpl::FindFilePath() const {
  for (const auto& node : filePathList)
    if (IsFilePath(*node)) return static_cast<FileDevicePath*>(node.get());
  return nullptr;
}

HardDrivePath* LoadOptionsImpl::HardDriveForWrite(bool mbrTyped) {
  HardDrivePath* node = FindHardDrive();
  if (node != nullptr) return node;
  boost::shared_ptr<HardDrivePath> created = NewHardDrive(mbrTyped);
  filePathList.push_back(created);
  return created.get();
}

bool LoadOptionsImpl::HasHardDriveAndFilePath() const { return FindHardDrive() != nullptr && FindFilePath() != nullptr; }

Common::Error LoadOptionsImpl::CopyHardDrivePath(const boost::shared_ptr<LoadOptions>& other) {
  const auto* source = dynamic_cast<const LoadOptionsImpl*>(other.get());
  const HardDrivePath* theirs = source != nullptr ? source->FindHardDrive() : nullptr;
  if (theirs == nullptr) return NoNode(COMMON_LINE_TAG);
  boost::shared_ptr<HardDrivePath> copy(new HardDrivePath(*theirs));
  for (auto it = filePathList.begin(); it != filePathList.end(); ++it) {
    if (IsHardDrive(**it)) {
      filePathList.erase(it);
      break;
    }
  }
  filePathList.push_back(copy);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::GetDescription(std::u16string& out) const {
  out = description;
  return Common::NoError;
}

Common::Error LoadOptionsImpl::GetFilePath(std::u16string& out) const {
  const FileDevicePath* node = FindFilePath();
  if (node == nullptr) return NoNode(COMMON_LINE_TAG);
  out = node->pathName;
  return Common::NoError;
}

Common::Error LoadOptionsImpl::GetPartitionScheme(uint32_t& out) const {
  const HardDrivePath* node = FindHardDrive();
  if (node == nullptr) return NoNode(COMMON_LINE_TAG);
  const uint8_t kind = node->image[kHdSignatureType];
  out = kind == 1 ? kSchemeMbr : kind == 2 ? kSchemeGpt : kSchemeNeither;
  return Common::NoError;
}

Common::Error LoadOptionsImpl::GetPartitionGuid(uint8_t out[16]) const {
  uint32_t scheme = 0;
  Common::Error error = GetPartitionScheme(scheme);
  if (error.Failed()) return error;
  if (scheme != kSchemeGpt) return Common::Error(COMMON_LINE_TAG, kErrWrongScheme);
  std::memcpy(out, FindHardDrive()->image + kHdSignature, 16);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::GetMbrSignature(uint32_t& out) const {
  uint32_t scheme = 0;
  Common::Error error = GetPartitionScheme(scheme);
  if (error.Failed()) return error;
  if (scheme != kSchemeMbr) return Common::Error(COMMON_LINE_TAG, kErrWrongScheme);
  out = Common::GetLE32(FindHardDrive()->image + kHdSignature);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::GetPartitionStart(uint64_t& out) const {
  const HardDrivePath* node = FindHardDrive();
  if (node == nullptr) return NoNode(COMMON_LINE_TAG);
  out = Common::GetLE64(node->image + kHdStart);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::GetPartitionSize(uint64_t& out) const {
  const HardDrivePath* node = FindHardDrive();
  if (node == nullptr) return NoNode(COMMON_LINE_TAG);
  out = Common::GetLE64(node->image + kHdSize);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::GetPartitionNumber(uint32_t& out) const {
  const HardDrivePath* node = FindHardDrive();
  if (node == nullptr) return NoNode(COMMON_LINE_TAG);
  out = Common::GetLE32(node->image + kHdNumber);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::SetDescription(const std::u16string& text) {
  description = text;
  return Common::NoError;
}

Common::Error LoadOptionsImpl::SetFilePath(const std::u16string& path) {
  FileDevicePath* node = FindFilePath();
  if (node == nullptr) {
    boost::shared_ptr<FileDevicePath> created(new FileDevicePath);
    created->type = kMediaType;
    created->subType = kFilePathSubType;
    filePathList.push_back(created);
    node = created.get();
  }
  node->pathName = path;
  node->length = static_cast<uint16_t>(2 * path.size() + 6);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::SetPartitionGuid(const uint8_t guid[16]) {
  std::memcpy(HardDriveForWrite(false)->image + kHdSignature, guid, 16);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::SetMbrSignature(uint32_t signature) {
  Common::PutLE32(HardDriveForWrite(true)->image + kHdSignature, signature);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::SetPartitionStart(uint64_t start) {
  Common::PutLE64(HardDriveForWrite(false)->image + kHdStart, start);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::SetPartitionSize(uint64_t size) {
  Common::PutLE64(HardDriveForWrite(false)->image + kHdSize, size);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::SetPartitionNumber(uint32_t number) {
  Common::PutLE32(HardDriveForWrite(false)->image + kHdNumber, number);
  return Common::NoError;
}

Common::Error LoadOptionsImpl::Parse(ByteReader& reader) {
  const uint8_t* head = nullptr;
  if (!reader.Take(6, &head)) return Common::Error(COMMON_LINE_TAG, kErrNoNode, Common::Msg(kMsgIncorrectBootPath));
  attributes = Common::GetLE32(head);
  filePathListLength = Common::GetLE16(head + 4);
  description = reader.ReadString();
  if (reader.Overrun()) return Common::Error(COMMON_LINE_TAG, kErrNoNode, Common::Msg(kMsgIncorrectBootPath));
  if (filePathListLength == 0) return Common::NoError;

  int32_t left = filePathListLength;
  for (;;) {
    const uint32_t start = reader.Remaining();
    if (start < 4) return Common::Error(COMMON_LINE_TAG, kErrNoNode, Common::Msg(kMsgIncorrectBootPath));
    EfiDevicePath header;
    header.type = reader.Position()[0];
    header.subType = reader.Position()[1];
    header.length = Common::GetLE16(reader.Position() + 2);
    // A length below the header's own would never end the list.
    if (header.length < 4) return Common::Error(COMMON_LINE_TAG, kErrNoNode, Common::Msg(kMsgIncorrectBootPath));

    boost::shared_ptr<EfiDevicePath> node;
    if (IsHardDrive(header)) {
      boost::shared_ptr<HardDrivePath> hd(new HardDrivePath);
      static_cast<EfiDevicePath&>(*hd) = header;
      const uint8_t* image = nullptr;
      if (!reader.Take(kHardDriveNodeLength, &image))
        return Common::Error(COMMON_LINE_TAG, kErrNoNode, Common::Msg(kMsgIncorrectBootPath));
      std::memcpy(hd->image, image, kHardDriveNodeLength);
      node = hd;
    } else if (IsFilePath(header)) {
      boost::shared_ptr<FileDevicePath> file(new FileDevicePath);
      static_cast<EfiDevicePath&>(*file) = header;
      reader.Take(4);
      file->pathName = reader.ReadString();
      if (reader.Overrun()) return Common::Error(COMMON_LINE_TAG, kErrNoNode, Common::Msg(kMsgIncorrectBootPath));
      node = file;
    } else if (header.type == kEndType) {
      reader.Take(4);
    } else {
      boost::shared_ptr<CommonDevicePath> other(new CommonDevicePath);
      static_cast<EfiDevicePath&>(*other) = header;
      reader.Take(4);
      const uint8_t* data = nullptr;
      if (!reader.Take(header.length - 4u, &data))
        return Common::Error(COMMON_LINE_TAG, kErrNoNode, Common::Msg(kMsgIncorrectBootPath));
      other->data.assign(data, data + (header.length - 4u));
      node = other;
    }
    const uint32_t consumed = start - reader.Remaining();
    if (header.length > consumed) {
      reader.Skip(header.length - consumed);
      if (reader.Overrun()) return Common::Error(COMMON_LINE_TAG, kErrNoNode, Common::Msg(kMsgIncorrectBootPath));
    }
    if (node) filePathList.push_back(node);
    left -= header.length;
    if (left == 0) return Common::NoError;
    if (left < 0) return Common::Error(COMMON_LINE_TAG, kErrNoNode, Common::Msg(kMsgIncorrectBootPath));
  }
}

Common::Error LoadOptionsImpl::Serialize(std::vector<uint8_t>& out) {
  uint32_t total = 4;
  for (const auto& node : filePathList) total += node->length;
  filePathListLength = static_cast<uint16_t>(total);
  uint8_t head[6];
  Common::PutLE32(head, attributes);
  Common::PutLE16(head + 4, filePathListLength);
  out.insert(out.end(), head, head + 6);
  AppendString(out, description);
  for (const auto& node : filePathList) {
    const size_t begin = out.size();
    if (IsHardDrive(*node)) {
      const auto& hd = static_cast<const HardDrivePath&>(*node);
      out.insert(out.end(), hd.image, hd.image + kHardDriveNodeLength);
    } else {
      uint8_t header[4] = {node->type, node->subType, 0, 0};
      Common::PutLE16(header + 2, node->length);
      out.insert(out.end(), header, header + 4);
      if (IsFilePath(*node)) {
        AppendString(out, static_cast<const FileDevicePath&>(*node).pathName);
      } else {
        const auto& data = static_cast<const CommonDevicePath&>(*node).data;
        out.insert(out.end(), data.begin(), data.end());
      }
    }
    while (out.size() - begin < node->length) out.push_back(0);
  }
  static const uint8_t kEnd[4] = {kEndType, 0xFF, 0x04, 0x00};
  out.insert(out.end(), kEnd, kEnd + 4);
  return Common::NoError;
}

Common::Error CheckLoadOptions(const LoadOptionsImpl& option) {
  auto fail = [](uint64_t tag, const Common::Error& reason) {
    Common::Error error(tag, kErrIncomplete);
    if (!reason.Empty()) error.SetReason(reason);
    return error;
  };
  std::u16string text;
  Common::Error step = option.GetDescription(text);
  if (step.Failed()) return fail(COMMON_LINE_TAG, step);
  if (text.empty()) return fail(COMMON_LINE_TAG, Common::Error());
  if (!option.HasHardDriveAndFilePath()) return Common::NoError;
  step = option.GetFilePath(text);
  if (step.Failed()) return fail(COMMON_LINE_TAG, step);
  if (text.empty()) return fail(COMMON_LINE_TAG, Common::Error());
  uint8_t guid[16] = {};
  step = option.GetPartitionGuid(guid);
  bool zero = true;
  for (uint8_t b : guid) zero = zero && b == 0;
  if (step.Failed() || zero) {
    uint32_t signature = 0;
    step = option.GetMbrSignature(signature);
    if (step.Failed()) return fail(COMMON_LINE_TAG, step);
  }
  uint64_t value = 0;
  uint32_t small = 0;
  if ((step = option.GetPartitionStart(value)).Failed()) return fail(COMMON_LINE_TAG, step);
  if ((step = option.GetPartitionSize(value)).Failed()) return fail(COMMON_LINE_TAG, step);
  if ((step = option.GetPartitionNumber(small)).Failed()) return fail(COMMON_LINE_TAG, step);
  if ((step = option.GetPartitionScheme(small)).Failed()) return fail(COMMON_LINE_TAG, step);
  return Common::NoError;
}

}  // namespace Uefi
