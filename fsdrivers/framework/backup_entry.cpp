// One entry's backup and restore: which object of the driver serves it, and
// what stays held while the loops run without the object mutex.
#include <memory>

#include "common/line_tag.h"
#include "fsdrivers/framework/backup_loops.h"
#include "fsdrivers/framework/driver_references.h"

namespace {

// Moves a directory object's raised use along and lowers it at the end.
class HeldDirectory {
 public:
  // The raised use count is what keeps the object alive while the mutex is free: the trimming in
  // GetDirectoryObject skips objects in use, and RemoveDirectory refuses them.
  explicit HeldDirectory(FileSystemDriver::DirectoryObject* d) noexcept : d_(d) { d_->AddUse(); }
  ~HeldDirectory() { d_->ReleaseUse(); }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  void MoveTo(FileSystemDriver::DirectoryObject* other) noexcept {
    // Raised before the old one is lowered, so moving to the same object never lets its count
    // touch zero.
    other->AddUse();
    d_->ReleaseUse();
    d_ = other;
  }
  FileSystemDriver::DirectoryObject* Get() const noexcept { return d_; }

 private:
  FileSystemDriver::DirectoryObject* d_;
};

}  // namespace

void FileSystemDriver::BackupEntry(DirectoryObject* directory, IteratorObject* entry,
                                   const BackupEntryRequest& request) {
  // Takes no lock itself: RunBackupLoop gives the object mutex up and takes it back, so the caller
  // must already hold it.
  if (!SupportsBackup() || !request.writer) throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  HeldDirectory held(directory);
  // Declaration order matters: the backup object is destroyed first, then the file reference it
  // reads through, then the directory use.
  std::unique_ptr<FileReference> reader;
  std::unique_ptr<BackupObject> object;
  const uint32_t kind = entry ? entry->GetKind() : 1;
  if (entry && kind == EntryKinds::kRegular) {
    // A read reference keeps writers away while the pieces are read.
    reader.reset(MakeFileReference(this, directory->OpenFileAt(entry), false, false));
    object.reset(reader->Object()->CreateBackupObject(request.flags));
  } else if (entry && EntryKinds::IsDirectory(kind)) {
    held.MoveTo(GetDirectoryObjectById(directory->LookupDirectory(entry->GetName())));
    object.reset(held.Get()->CreateBackupObject(nullptr, request.flags));
  } else {
    // Reached for entries that are neither regular files nor directories, and for a null entry,
    // which stands for the directory itself.
    object.reset(directory->CreateBackupObject(entry, request.flags));
  }
  if (!object) throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  RunBackupLoop(*object, *request.writer, request.callback, ObjectMutex());
}

void FileSystemDriver::RestoreEntry(DirectoryObject* directory, const std::u16string& leaf,
                                    const RestoreEntryRequest& request) {
  if (!SupportsRestore() || !request.reader) throw Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
  HeldDirectory held(directory);
  // Lives outside the lambda because the restore object made from it is used long after the lambda
  // returns. RunRestoreLoop destroys that object before it returns, so the reference outlasts it.
  std::unique_ptr<FileReference> writer;
  RunRestoreLoop(*request.reader, request.callback, ObjectMutex(), [&](bool isDirectory) -> RestoreObject* {
    if (isDirectory) {
      held.Get()->CreateDirectory(leaf);
      // The new directory has to be looked up by name to learn its id. From here the use rests on
      // the new directory instead of its parent.
      held.MoveTo(GetDirectoryObjectById(held.Get()->LookupDirectory(leaf)));
      return held.Get()->CreateRestoreObject(request.flags);
    }
    writer.reset(MakeFileReference(this, held.Get()->CreateFile(leaf), true, false));
    return writer->Object()->CreateRestoreObject(request.flags);
  });
}
