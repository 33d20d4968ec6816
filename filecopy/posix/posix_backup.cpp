#include "filecopy/posix/posix_backup.h"

#include <errno.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/endian.h"
#include "common/line_tag.h"
#include "filecopy/posix/posix_dir.h"
#include "filecopy/posix/posix_error.h"

namespace {

// The entry's path names the failure; errno rides along.
Common::Error SystemFailure(uint64_t lineTag, uint32_t code, const std::string& path) {
  const int err = errno;
  Common::Error e = PosixPathError(lineTag, code, path.c_str());
  e.SetSystemReason(err);
  return e;
}

const XAttrCalls kSystemCalls = {llistxattr, lgetxattr, lsetxattr};

constexpr const char* kCapability = "security.capability";
// u16 name length and u64 value length.
constexpr uint32_t kRecordHeader = 10;

Common::Error Corrupt(uint64_t lineTag, const std::string& path) {
  return PosixPathError(lineTag, Common::kErrFileCorrupted, path.c_str());
}

// Reads exactly `size` bytes; a chunk that ends first is "the end of the
// file".
Common::Error ReadExactly(i_file& chunk, void* buffer, uint32_t size) {
  uint32_t got = 0;
  chunk.Read(buffer, size, got);
  if (chunk.HasError()) return chunk.TakeError();
  if (got != size) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd);
  return Common::Error();
}

Common::Error WriteAll(o_file& chunk, const void* bytes, uint32_t size) {
  uint32_t put = 0;
  chunk.Write(bytes, size, put);
  if (chunk.HasError()) return chunk.TakeError();
  if (put != size) return Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
  return Common::Error();
}

}  // namespace

const XAttrCalls& SystemXAttrCalls() { return kSystemCalls; }

XAttrStream::XAttrStream(std::string path, std::string name, const XAttrCalls& calls)
    : calls_(calls),
      path_(std::move(path)),
      name_(std::move(name)),
      size_(calls_.get(path_.c_str(), name_.c_str(), nullptr, 0)) {}

void XAttrStream::Read(void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError() || position_ != 0) return;
  const ssize_t n = calls_.get(path_.c_str(), name_.c_str(), buffer, size);
  // A value longer than the buffer cannot be read in one call: ERANGE.
  if (n < 0) return SetError(SystemFailure(COMMON_LINE_TAG, Common::kErrFileRead, path_));
  count = static_cast<uint32_t>(n);
  position_ += count;
}

void XAttrStream::Write(const void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError()) return;
  if (calls_.set(path_.c_str(), name_.c_str(), buffer, size, 0) != 0)
    return SetError(SystemFailure(COMMON_LINE_TAG, Common::kErrNotSupported, path_));
  count = size;
  position_ += size;
}

uint64_t XAttrStream::Tell(int64_t offset) {
  position_ = static_cast<uint64_t>(static_cast<int64_t>(position_) + offset);
  return position_;
}

uint64_t XAttrStream::SeekEnd(uint64_t offset) {
  position_ = static_cast<uint64_t>(size_ < 0 ? 0 : size_) + offset;
  return position_;
}

void XAttrStream::Unsupported(uint64_t lineTag) { SetError(Common::FileError(lineTag, Common::kErrNotSupported)); }
void XAttrStream::SetSize(uint64_t) { Unsupported(COMMON_LINE_TAG); }
void XAttrStream::LockShared(uint64_t, uint64_t, bool) { Unsupported(COMMON_LINE_TAG); }
void XAttrStream::LockExclusive(uint64_t, uint64_t, bool) { Unsupported(COMMON_LINE_TAG); }
void XAttrStream::Unlock(uint64_t, uint64_t) { Unsupported(COMMON_LINE_TAG); }

Common::Error WriteExtendedAttributes(const std::string& path, o_file& chunk, const XAttrCalls& calls) {
  const ssize_t listed = calls.list(path.c_str(), nullptr, 0);
  if (listed <= 0) return Common::Error();
  std::vector<char> names(static_cast<size_t>(listed));
  // A list that changed between the two calls is passed over like one that
  // cannot be read.
  if (calls.list(path.c_str(), names.data(), names.size()) != listed) return Common::Error();
  std::unique_ptr<uint8_t[]> value(new (std::nothrow) uint8_t[kXAttrReadSize]);
  if (!value) return Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory);
  for (size_t at = 0; at < names.size();) {
    const size_t end = std::find(names.begin() + static_cast<std::ptrdiff_t>(at), names.end(), '\0') - names.begin();
    const std::string name(names.data() + at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    XAttrStream stream(path, name, calls);
    if (stream.ValueSize() < 0) {
      errno = ENODATA;
      return SystemFailure(COMMON_LINE_TAG, Common::kErrFileRead, path);
    }
    std::vector<uint8_t> header(kRecordHeader + name.size() + 1);
    Common::PutLE16(header.data(), static_cast<uint16_t>(name.size() + 1));
    Common::PutLE64(header.data() + 2, static_cast<uint64_t>(stream.ValueSize()));
    memcpy(header.data() + kRecordHeader, name.c_str(), name.size() + 1);
    Common::Error e = WriteAll(chunk, header.data(), static_cast<uint32_t>(header.size()));
    if (e.Failed()) return e;
    uint32_t got = 0;
    stream.Read(value.get(), kXAttrReadSize, got);
    if (stream.HasError()) return stream.TakeError();
    // The value changed since its size was taken: the record would lie.
    if (got != static_cast<uint64_t>(stream.ValueSize())) return Corrupt(COMMON_LINE_TAG, path);
    e = WriteAll(chunk, value.get(), got);
    if (e.Failed()) return e;
  }
  return Common::Error();
}

Common::Error XAttrApplier::Set(const std::string& name, const std::string& value) {
  XAttrStream stream(path_, name, calls_);
  uint32_t put = 0;
  stream.Write(value.data(), static_cast<uint32_t>(value.size()), put);
  return stream.TakeError();
}

Common::Error XAttrApplier::Apply(i_file& chunk) {
  for (;;) {
    uint8_t header[kRecordHeader + 1];
    uint32_t got = 0;
    chunk.Read(header, sizeof header, got);
    if (chunk.HasError()) return chunk.TakeError();
    if (got == 0) return Common::Error();
    if (got < sizeof header) return Corrupt(COMMON_LINE_TAG, path_);
    const uint16_t nameLength = Common::GetLE16(header);
    const uint64_t valueLength = Common::GetLE64(header + 2);
    if (nameLength == 0 || valueLength > kXAttrValueLimit) return Corrupt(COMMON_LINE_TAG, path_);
    std::string name(nameLength, '\0');
    name[0] = static_cast<char>(header[kRecordHeader]);
    if (nameLength > 1) {
      const Common::Error e = ReadExactly(chunk, &name[1], nameLength - 1u);
      if (e.Failed()) return e;
    }
    // The name ends with its NUL and holds no other.
    if (name.back() != '\0' || name.find('\0') != name.size() - 1 || name.size() == 1)
      return Corrupt(COMMON_LINE_TAG, path_);
    name.pop_back();
    std::string value(static_cast<size_t>(valueLength), '\0');
    for (uint64_t done = 0; done < valueLength;) {
      const uint32_t block = static_cast<uint32_t>(std::min<uint64_t>(valueLength - done, kXAttrReadSize));
      const Common::Error e = ReadExactly(chunk, &value[static_cast<size_t>(done)], block);
      if (e.Failed()) return e;
      done += block;
    }
    if (valueLength == 0) continue;
    if (name == kCapability) {
      heldBack_ = true;
      capability_ = value;
      continue;
    }
    const Common::Error e = Set(name, value);
    if (e.Failed()) return e;
  }
}

Common::Error XAttrApplier::Finish() {
  if (!heldBack_) return Common::Error();
  heldBack_ = false;
  return Set(kCapability, capability_);
}

Common::Error PosixEntryRequest(posix_dir&, void*) {
  // Until the chunk streams are here, the entry copy takes the generic way.
  return Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
}
