#include "vfs/addon/files.h"

#include "common/line_tag.h"
#include "common/trace.h"

namespace FileManagement {
namespace Addon {

namespace {

constexpr uint32_t kErrRead = 0x920019;
constexpr uint32_t kErrWrite = 0x92001A;
constexpr uint32_t kErrWriteMode = 0x920031;

Common::Error Wrapped(uint32_t code, const char16_t* text, const Common::Error& inner) {
  Common::Error outer(COMMON_LINE_TAG, code, text);
  outer.SetReason(inner);
  return outer;
}

}  // namespace


bool IsPlainEntryName(i_dir& dir, const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c == u'\0' || c == u'/' || dir.IsSeparator(c)) return false;
  return true;
}

Common::Error FileImpl::GetReader(std::unique_ptr<FileReader>& reader) {
  try {
    std::unique_ptr<ri_file> file(dir_->OpenFile(path_.c_str(), false));
    CheckOpened(*dir_, file.get());
    reader.reset(new FileReaderImpl(std::move(file)));
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error FileImpl::GetWriter(std::unique_ptr<FileWriter>& writer) {
  try {
    std::unique_ptr<ro_file> file(WritablePart(*dir_).OpenFileForWrite(path_.c_str(), false));
    CheckOpened(WritablePart(*dir_), file.get());
    writer.reset(new FileWriterImpl(std::move(file)));
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error FolderImpl::Rename(const std::u16string& newName) {
  try {
    if (!IsPlainEntryName(*dir_, newName)) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileRename);
    std::u16string path = path_;
    if (!path.empty() && dir_->IsSeparator(path.back())) path.pop_back();
    const char16_t* last = path.c_str();
    std::unique_ptr<i_dir> holder(dir_->OpenDirectoryPath(&last));
    CheckOpened(*dir_, holder.get());
    rio_dir& writable = WritablePart(*holder);
    writable.Rename(last, newName.c_str());
    ThrowPendingError(&writable);
    std::unique_ptr<i_dir> renamed(holder->OpenDirectory(newName.c_str()));
    CheckOpened(*holder, renamed.get());
    const char16_t* now = renamed->GetPath();
    path_ = now ? std::u16string(now) : path.substr(0, last - path.c_str()) + newName;
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error FileReaderImpl::Read(uint64_t offset, uint32_t size, std::vector<uint8_t>& buffer) {
  try {
    const uint32_t chunk = size >= 1 && size < kReadChunk ? size : kReadChunk;
    // Bytes added are 0; a buffer already that long is not filled again.
    buffer.resize(chunk);
    file_->Seek(offset);
    uint32_t count = 0;
    file_->Read(buffer.data(), chunk, count);
    buffer.resize(count < chunk ? count : chunk);
    if (file_->HasError())
      return Wrapped(kErrRead, u"Unknown error occurred while reading the file.", file_->TakeError());
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error FileWriterImpl::Write(uint64_t offset, uint32_t mode, const std::vector<uint8_t>& data) {
  try {
    switch (mode) {
      case 0: file_->Seek(offset); break;
      case 1: (void)file_->SeekEnd(0); break;
      case 2:
        file_->SetSize(offset);
        if (!file_->HasError()) file_->Seek(offset);
        break;
      default: return Common::Error(COMMON_LINE_TAG, kErrWriteMode, u"The write mode value is invalid.");
    }
    if (file_->HasError()) return file_->TakeError();
    if (data.empty()) return Common::Error();
    uint32_t written = 0;
    file_->Write(data.data(), static_cast<uint32_t>(data.size()), written);
    if (!file_->HasError() && written != data.size()) {
      const Common::Error full = Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
      Common::TraceError(1, full);
      return Wrapped(kErrWrite, u"Unknown error occurred while writing the file.", full);
    }
    if (file_->HasError())
      return Wrapped(kErrWrite, u"Unknown error occurred while writing the file.", file_->TakeError());
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error FileWriterImpl::Flush() {
  try {
    file_->Flush();
    if (file_->HasError())
      return Wrapped(kErrWrite, u"Unknown error occurred while writing the file.", file_->TakeError());
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

}  // namespace Addon
}  // namespace FileManagement
