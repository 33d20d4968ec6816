/*
 * Copies an entry by one of two ways. A directory already present under the name has its metadata
 * set in place through calls on the target tree; everything else goes through the backup stream,
 * which builds the entry. Errors are held by the tree or iterator until taken, so each step is
 * followed by a check before the next one.
 */
#include "filecopy/entry_copy_seam.h"

#include <memory>

#include "filecopy/entry_copy.h"

namespace Fdisk {
namespace Files {
namespace {

constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// A metadata step the target cannot take is no failure: it keeps what it
// can.
Common::Error TakeUnlessUnsupported(file_object& object) {
  if (!object.HasError()) return Common::Error();
  Common::Error error = object.TakeError();
  if (error.Code() == Common::kErrNotSupported) return Common::Error();
  return error;
}

// Lookup failure counts as no directory. The tree's error is taken and dropped so that the
// metadata steps that follow do not report it as their own.
bool IsDirectoryOn(rio_dir& tree, const std::u16string& name) {
  std::unique_ptr<i_dir::iterator> at(tree.GetEntryIterator(name.c_str()));
  (void)tree.TakeError();
  return at && !at->HasError() && EntryKinds::IsDirectory(at->GetFileType());
}

// The source directory's permissions, attributes, owner and times onto a
// directory the target holds already: the stream would only make it anew.
Common::Error TakeDirectoryMetadata(i_dir::iterator& entry, rio_dir& target, const std::u16string& name) {
  const uint32_t mode = entry.GetMode();
  if (mode != kUnknown) {
    // Only the permission bits go over: a mode of 040755 is passed as 0755, without the file type.
    target.SetPermissions(name.c_str(), mode & 07777u);
    Common::Error error = TakeUnlessUnsupported(target);
    if (error.Failed()) return error;
  }
  const uint32_t attributes = entry.GetAttributes();
  if (attributes != kUnknown) {
    target.SetFileAttributes(name.c_str(), attributes);
    Common::Error error = TakeUnlessUnsupported(target);
    if (error.Failed()) return error;
  }
  if (entry.GetUid() != kUnknown && entry.GetGid() != kUnknown) {
    target.SetOwner(name.c_str(), entry.GetUid(), entry.GetGid());
    Common::Error error = TakeUnlessUnsupported(target);
    if (error.Failed()) return error;
  }
  SetTimesRequest times{ControlCode('S', 'T', 'M', 'E'), 0, name.c_str(), entry.GetModificationTime(),
                        entry.GetCreationTime(), entry.GetAccessTime()};
  // A modification time of zero counts as unknown, and then the creation and access times are not
  // set either.
  if (times.modification == 0) return Common::Error();
  target.Control(&times);
  return TakeUnlessUnsupported(target);
}

}  // namespace

Common::Error CopyEntryWithMetadata(rio_dir& source, const file_identifier* id, rio_dir& target,
                                    const std::u16string& name, uint32_t producerFlags, ProducerWorker* worker) {
  std::unique_ptr<i_dir::iterator> entry(id != nullptr ? source.GetEntryIteratorById(id) : source.GetSelfIterator());
  if (!entry) return source.TakeError();
  if (entry->HasError()) return entry->TakeError();
  // A null id means the source directory itself, so its type is not asked.
  if ((id == nullptr || EntryKinds::IsDirectory(entry->GetFileType())) && IsDirectoryOn(target, name))
    return TakeDirectoryMetadata(*entry, target, name);
  // Needed only as an argument: the entry is built directly under its own name.
  bool pending = false;
  return CopyEntryThroughBackupStream(&source, id, &target, name.c_str(), false, pending, nullptr, 0, producerFlags,
                                      worker);
}

}  // namespace Files
}  // namespace Fdisk
