#include "vfs/addon/files.h"

#include "common/line_tag.h"
#include "filecopy/backup_stream.h"
#include "filecopy/posix/posix_file.h"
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

// "RPLC" to a folder: its entry `name` takes the place of `replaced` in
// one step; 0x4000E where the tree cannot.
struct ReplaceNamesRequest {
  uint32_t code;
  uint32_t reserved;
  const char16_t* name;
  const char16_t* replaced;
};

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
    // The folder and the plain name the file has there, for a rewrite
    // through a spare.
    std::u16string leaf = path_;
    while (!leaf.empty() && dir_->IsSeparator(leaf.back())) leaf.pop_back();
    size_t cut = leaf.size();
    while (cut > 0 && !dir_->IsSeparator(leaf[cut - 1])) --cut;
    leaf.erase(0, cut);
    std::unique_ptr<i_dir> folder(dir_->OpenDirectory(u"."));
    if (!folder || folder->HasError()) folder.reset();
    dir_->TakeError();
    FileWriterImpl::Kept kept;
    if (folder && IsPlainEntryName(*folder, leaf)) {
      std::unique_ptr<i_dir::iterator> entry(folder->GetEntryIterator(leaf.c_str()));
      if (entry && !entry->HasError() && entry->GetFileType() == EntryKinds::kRegular && entry->GetLinkCount() == 1) {
        kept.singleName = true;
        kept.mode = entry->GetMode();
        kept.uid = entry->GetUid();
        kept.gid = entry->GetGid();
      }
      if (entry && entry->HasError()) kept.singleName = false;
      folder->TakeError();
    }
    writer.reset(new FileWriterImpl(std::move(file), std::move(folder), leaf, kept));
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
  const uint32_t chunk = size >= 1 && size < kReadChunk ? size : kReadChunk;
  // Bytes added are 0; a buffer already that long is not filled again.
  buffer.resize(chunk);
  uint32_t count = 0;
  const Common::Error failed = ReadInto(offset, size, buffer.data(), count);
  buffer.resize(count < chunk ? count : chunk);
  return failed;
}

Common::Error FileReaderImpl::ReadInto(uint64_t offset, uint32_t size, uint8_t* into, uint32_t& count) {
  count = 0;
  try {
    const uint32_t chunk = size >= 1 && size < kReadChunk ? size : kReadChunk;
    file_->Seek(offset);
    file_->Read(into, chunk, count);
    if (count > chunk) count = chunk;
    if (file_->HasError())
      return Wrapped(kErrRead, u"Unknown error occurred while reading the file.", file_->TakeError());
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

int FileReaderImpl::LocalDescriptor() {
  const posix_file* local = dynamic_cast<const posix_file*>(file_.get());
  return local ? local->Descriptor() : -1;
}

FileWriterImpl::~FileWriterImpl() {
  // A rewrite never switched in leaves the file as it was.
  if (spare_.empty()) return;
  file_.reset();
  DropSpare();
}

bool FileWriterImpl::StartSpare() {
  if (!folder_ || !kept_.singleName) return false;
  rio_dir* writable = nullptr;
  try {
    writable = &WritablePart(*folder_);
  } catch (const Common::Error&) {
    return false;
  }
  const std::u16string spare = u"." + leaf_ + u".put~";
  std::unique_ptr<ro_file> made(writable->CreateFile(spare.c_str(), false, nullptr));
  if (!made || made->HasError()) {
    writable->TakeError();
    return false;
  }
  spare_ = spare;
  // The copy keeps the file's permissions and owner where the tree keeps
  // them; one it cannot give them stays unused, the writes in place.
  if (kept_.mode != 0xFFFFFFFFu) writable->SetPermissions(spare.c_str(), kept_.mode & 07777);
  if (!writable->HasError() && kept_.uid != 0xFFFFFFFFu && kept_.gid != 0xFFFFFFFFu)
    writable->SetOwner(spare.c_str(), kept_.uid, kept_.gid);
  if (writable->HasError() && writable->LastError().Code() != Common::kErrNotSupported) {
    writable->TakeError();
    made.reset();
    DropSpare();
    return false;
  }
  writable->TakeError();
  file_ = std::move(made);
  return true;
}

void FileWriterImpl::DropSpare() {
  try {
    rio_dir& writable = WritablePart(*folder_);
    writable.DeleteFile(spare_.c_str());
    writable.TakeError();
  } catch (const Common::Error&) {
  }
  spare_.clear();
}

Common::Error FileWriterImpl::Write(uint64_t offset, uint32_t mode, const std::vector<uint8_t>& data) {
  try {
    if (!written_ && mode == 2 && offset == 0) (void)StartSpare();
    written_ = true;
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
    if (spare_.empty()) return Common::Error();
    // The spare is whole and behind a barrier: it takes the file's name.
    rio_dir& writable = WritablePart(*folder_);
    ReplaceNamesRequest request{ControlCode('R', 'P', 'L', 'C'), 0, spare_.c_str(), leaf_.c_str()};
    writable.Control(&request);
    if (writable.HasError() && writable.LastError().Code() == Common::kErrNotSupported) {
      // A rename that takes an existing name (the host's own tree) is the
      // one step; a tree that refuses it has the old file go first.
      writable.TakeError();
      writable.Rename(spare_.c_str(), leaf_.c_str());
      if (writable.HasError() && writable.LastError().Code() == Common::kErrFileExists) {
        writable.TakeError();
        writable.DeleteFile(leaf_.c_str());
        if (!writable.HasError()) writable.Rename(spare_.c_str(), leaf_.c_str());
      }
    }
    if (writable.HasError()) {
      const Common::Error failed = writable.TakeError();
      file_.reset();
      DropSpare();
      return Wrapped(kErrWrite, u"Unknown error occurred while writing the file.", failed);
    }
    spare_.clear();
    // The second barrier covers the switch: the file, then the folder that
    // holds the new name (a tree whose file flush covers both says so).
    file_->Flush();
    if (file_->HasError())
      return Wrapped(kErrWrite, u"Unknown error occurred while writing the file.", file_->TakeError());
    SyncRequest folderSync{ControlCode('S', 'Y', 'N', 'C'), SyncRequest::kFolder, nullptr};
    writable.Control(&folderSync);
    if (writable.HasError()) {
      const Common::Error failed = writable.TakeError();
      if (failed.Code() != Common::kErrNotSupported)
        return Wrapped(kErrWrite, u"Unknown error occurred while writing the file.", failed);
    }
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

}  // namespace Addon
}  // namespace FileManagement
