#include "filecopy/posix/posix_backup.h"

#include <errno.h>
#include <sys/xattr.h>

#include "common/line_tag.h"
#include "filecopy/posix/posix_dir.h"

namespace {

Common::Error SystemFailure(uint64_t lineTag, uint32_t code) {
  const int err = errno;
  Common::Error e = Common::FileError(lineTag, code);
  e.SetSystemReason(err);
  return e;
}

}  // namespace

XAttrStream::XAttrStream(std::string path, std::string name)
    : path_(std::move(path)), name_(std::move(name)), size_(lgetxattr(path_.c_str(), name_.c_str(), nullptr, 0)) {}

void XAttrStream::Read(void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError() || position_ != 0) return;
  const ssize_t n = lgetxattr(path_.c_str(), name_.c_str(), buffer, size);
  // A value longer than the buffer cannot be read in one call: ERANGE.
  if (n < 0) return SetError(SystemFailure(COMMON_LINE_TAG, Common::kErrFileRead));
  count = static_cast<uint32_t>(n);
  position_ += count;
}

void XAttrStream::Write(const void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError()) return;
  if (lsetxattr(path_.c_str(), name_.c_str(), buffer, size, 0) != 0)
    return SetError(SystemFailure(COMMON_LINE_TAG, Common::kErrNotSupported));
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

Common::Error PosixEntryRequest(posix_dir&, void*) {
  // Until the chunk streams are here, the entry copy takes the generic way.
  return Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
}
