#include "filecopy/entry_copy_seam.h"

#include <memory>
#include <vector>

#include "common/line_tag.h"

namespace Fdisk {
namespace Files {
namespace {

constexpr uint32_t kBufferBytes = 7u << 20;
constexpr uint32_t kKindDirectory = 0x80;
constexpr uint32_t kKindSymlink = 5;
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// A metadata step the target cannot take is no failure: it keeps what it
// can.
Common::Error TakeUnlessUnsupported(file_object& object) {
  if (!object.HasError()) return Common::Error();
  Common::Error error = object.TakeError();
  if (error.Code() == Common::kErrNotSupported) return Common::Error();
  return error;
}

Common::Error CopyData(rio_dir& source, const file_identifier* id, ro_file& out) {
  std::unique_ptr<ri_file> in(source.OpenFileById(id, true));
  if (!in) return source.TakeError();
  const uint64_t size = in->GetSize();
  if (in->HasError()) return in->TakeError();
  std::vector<char> buffer(static_cast<size_t>(size < kBufferBytes ? size : kBufferBytes));
  uint64_t done = 0;
  while (done < size) {
    uint32_t count = 0;
    in->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), count);
    if (in->HasError()) return in->TakeError();
    // A source that ends before its length fails the copy rather than spin.
    if (count == 0) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
    uint32_t written = 0;
    out.Write(buffer.data(), count, written);
    if (out.HasError()) return out.TakeError();
    if (written != count) return Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
    done += count;
  }
  out.Flush();
  return out.HasError() ? out.TakeError() : Common::Error();
}

}  // namespace

Common::Error CopyEntryWithMetadata(rio_dir& source, const file_identifier* id, rio_dir& target,
                                    const std::u16string& name, uint32_t producerFlags) {
  std::unique_ptr<i_dir::iterator> entry(id != nullptr ? source.GetEntryIteratorById(id) : source.GetSelfIterator());
  if (!entry) return source.TakeError();
  if (entry->HasError()) return entry->TakeError();
  const uint32_t kind = entry->GetFileType();
  const uint32_t mode = entry->GetMode();
  const uint32_t attr[2] = {0, mode == kUnknown ? 0755u : (mode & 07777u)};
  if (id == nullptr || kind >= kKindDirectory) {
    target.CreateDirectory(name.c_str(), attr);
    if (target.HasError()) {
      Common::Error error = target.TakeError();
      if (error.Code() != Common::kErrFileExists) return error;
    }
  } else if (kind == kKindSymlink) {
    const char16_t* text = entry->GetLinkTarget();
    if (text == nullptr) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
    target.CreateSymlink(name.c_str(), text, 0, 0);
    if (target.HasError()) return target.TakeError();
  } else {
    std::unique_ptr<ro_file> out(target.CreateFile(name.c_str(), true, attr));
    if (!out) return target.TakeError();
    if ((producerFlags & kCopyWithoutData) == 0) {
      Common::Error error = CopyData(source, id, *out);
      if (error.Failed()) return error;
    }
  }
  if (kind != kKindSymlink) {
    if (mode != kUnknown) {
      target.SetPermissions(name.c_str(), mode & 07777u);
      Common::Error error = TakeUnlessUnsupported(target);
      if (error.Failed()) return error;
    }
    const uint32_t attributes = entry->GetAttributes();
    if (attributes != kUnknown) {
      target.SetFileAttributes(name.c_str(), attributes);
      Common::Error error = TakeUnlessUnsupported(target);
      if (error.Failed()) return error;
    }
  }
  if (entry->GetUid() != kUnknown && entry->GetGid() != kUnknown) {
    target.SetOwner(name.c_str(), entry->GetUid(), entry->GetGid());
    Common::Error error = TakeUnlessUnsupported(target);
    if (error.Failed()) return error;
  }
  SetTimesRequest times{ControlCode('S', 'T', 'M', 'E'), 0, name.c_str(), entry->GetModificationTime(),
                        entry->GetCreationTime(), entry->GetAccessTime()};
  if (times.modification != 0) {
    target.Control(&times);
    return TakeUnlessUnsupported(target);
  }
  return Common::Error();
}

}  // namespace Files
}  // namespace Fdisk
