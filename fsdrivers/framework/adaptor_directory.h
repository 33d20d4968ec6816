/*
 * Turns calls on a directory path into calls on a file system driver's objects. A name is combined
 * with the directory's path, split into parent and leaf, and the parent looked up as a driver
 * object that does the work; files and iterators come back wrapped in references made with the
 * driver. Run frames nearly all of this and turns a thrown error into the pending one, so callers
 * see a null result or an error state rather than an exception. Control handles the requests that
 * have no method of their own, choosing by a four-character code.
 */
#pragma once
// What the POSIX- and Windows-style directory references share: a
// directory of the file abstraction that keeps only its path and a counted
// driver, resolves its path afresh under the object mutex for every call,
// and leaves the outcome of each operation as its pending error. The two
// styles differ in how names combine with the path, how a path splits into
// parent and leaf and how it becomes a driver path.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "common/mutex.h"
#include "fsdrivers/framework/backup_loops.h"
#include "fsdrivers/framework/driver_references.h"
#include "fsdrivers/framework/entry_requests.h"
#include "fsdrivers/framework/mount_handler.h"

// Opening a directory's files without caching; reached through the "NCDR"
// control request.
class nocache_dir : public virtual file_object {
 public:
  // Mode 0 creates or truncates, 1 opens an existing file, 2 opens or
  // creates without truncating; always for reading and writing.
  virtual rio_file* OpenUncached(const char16_t* name, uint32_t mode, bool noLock) = 0;
  virtual uint32_t GetSectorSize() = 0;
  ~nocache_dir() override = default;
};

// Control request "NCDR": the directory's nocache_dir part.
struct NoCacheRequest {
  // Has to stay first: Control reads the first word of whatever request it gets to learn its kind.
  uint32_t code;
  uint32_t reserved;
  // Filled in by Control with a pointer to the directory itself. No reference is counted, so it is
  // good only as long as that directory lives.
  nocache_dir* part;
};

// The identity of the root itself: no name, no id bytes.
class EmptyEntryIdentifier : public file_identifier {
 public:
  // Null when memory runs out, since the allocation does not throw.
  file_identifier* Clone() const override { return new (std::nothrow) EmptyEntryIdentifier; }
  const char16_t* GetName() const override { return u""; }
};

// The iterator that stands on a root and never moves.
class AdaptorRootSelfIterator : public i_dir::iterator {
 public:
  // Keeps the pointer and not a copy, so the name must outlive the iterator.
  explicit AdaptorRootSelfIterator(const char16_t* name) noexcept : name_(name) {}
  void Next() override {
    // A root has no siblings to move on to. An error already pending is kept instead of being
    // overwritten.
    if (!HasError()) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
  }
  file_identifier* GetIdentifier() override { return new (std::nothrow) EmptyEntryIdentifier; }
  const char16_t* GetName() override { return name_; }
  uint64_t GetSize() override { return 0; }
  uint64_t GetAllocatedSize() override { return 0; }
  uint32_t GetFileType() override { return EntryKinds::kRoot; }

 private:
  const char16_t* name_;
};

namespace AdaptorDetail {

// Returns the base type Common::Error, which is the type Run catches.
inline Common::Error Err(uint64_t tag, uint32_t code) { return Common::FileError(tag, code); }

// A null name counts as empty too; the order of the tests keeps it from being read.
inline bool Empty(const char16_t* name) { return !name || !name[0]; }

}  // namespace AdaptorDetail

template <class DirBase>
class AdaptorDirectory : public DirBase, public nocache_dir {
 public:
  using Driver = FileSystemDriver;
  using DirectoryObject = FileSystemDriver::DirectoryObject;
  using FileObject = FileSystemDriver::FileObject;

  // The driver must not be null. Its reference is taken in the body, after the base class is
  // built, so a base constructor that throws leaves no reference behind; the destructor gives back
  // this one.
  template <class... Args>
  explicit AdaptorDirectory(Driver* driver, Args&&... args) : DirBase(std::forward<Args>(args)...), driver_(driver) {
    driver_->AddRef();
  }
  ~AdaptorDirectory() override { ReleaseFileSystemHandler(driver_); }

  // Lends the pointer without adding a reference.
  Driver* GetDriver() const noexcept { return driver_; }

  // ---- open by name, iterator or identifier

  ri_file* OpenFile(const char16_t* name, bool noLock) override { return OpenByName(name, false, noLock); }
  // The open methods differ in how they name the file and in the writable flag. Opening for write
  // and for read-write take the same path and differ only in the interface returned.
  ri_file* OpenFileAt(const i_dir::iterator* entry, bool noLock) override { return OpenByIterator(entry, false, noLock); }
  ri_file* OpenFileById(const file_identifier* id, bool noLock) override { return OpenById(id, false, noLock); }
  ro_file* OpenFileForWrite(const char16_t* name, bool noLock) override { return OpenByName(name, true, noLock); }
  ro_file* OpenFileForWrite(const i_dir::iterator* entry, bool noLock) override {
    return OpenByIterator(entry, true, noLock);
  }
  ro_file* OpenFileForWrite(const file_identifier* id, bool noLock) override { return OpenById(id, true, noLock); }
  rio_file* OpenFileReadWrite(const char16_t* name, bool noLock) override { return OpenByName(name, true, noLock); }
  rio_file* OpenFileReadWrite(const i_dir::iterator* entry, bool noLock) override {
    return OpenByIterator(entry, true, noLock);
  }
  rio_file* OpenFileReadWrite(const file_identifier* id, bool noLock) override { return OpenById(id, true, noLock); }

  // The parent of the combined name is used, so a relative path can create a file in a folder
  // below. The last argument is ignored.
  rio_file* CreateFile(const char16_t* name, bool noLock, const void*) override {
    return Create(name, noLock, Common::kErrFileCreate, /*truncate=*/true, /*open=*/false, /*parentOfName=*/true);
  }

  rio_file* OpenUncached(const char16_t* name, uint32_t mode, bool noLock) override {
    // Mode 1 is the only one that insists on an existing file, so its failures count as open
    // errors and the others as create errors. A mode other than 0 and 1 behaves as 2.
    const uint32_t failCode = mode == 1 ? Common::kErrFileOpen : Common::kErrFileCreate;
    // Checked here because Create is told to look up this directory and not the name's own parent;
    // a path with several parts would lose all but its leaf.
    if (!IsEntryName(name)) {
      this->ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, failCode));
      return nullptr;
    }
    return Create(name, noLock, failCode, mode == 0, mode == 1, /*parentOfName=*/false);
  }
  uint32_t GetSectorSize() override { return driver_->SectorSize(); }

  // ---- enumeration

  i_dir::iterator* CreateIterator() override {
    // Stays null if anything below throws, so null together with the pending error is the sign of
    // failure.
    i_dir::iterator* made = nullptr;
    Run([&] {
      Common::MutexGuard lock(driver_->ObjectMutex());
      made = Driver::MakeIteratorReference(driver_, Lookup(OwnPath())->CreateIterator());
    });
    return made;
  }

  i_dir::iterator* GetEntryIterator(const char16_t* name) override {
    i_dir::iterator* made = nullptr;
    Run([&] {
      if (!IsEntryName(name)) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen);
      std::u16string full, parent, leaf;
      Combine(name, Common::kErrFileOpen, full);
      // Only the leaf, in the form the style gives it, is needed; the lookup goes to this
      // directory, where a plain name must be.
      SplitEntry(full, parent, leaf);
      Common::MutexGuard lock(driver_->ObjectMutex());
      made = Driver::MakeIteratorReference(driver_, Lookup(OwnPath())->GetEntryIterator(leaf));
    });
    return made;
  }

  i_dir::iterator* GetEntryIteratorById(const file_identifier* id) override {
    // Refused before the lock is taken, as there is nothing to look up.
    if (!id) {
      this->ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen));
      return nullptr;
    }
    i_dir::iterator* made = nullptr;
    Run([&] {
      Common::MutexGuard lock(driver_->ObjectMutex());
      made = Driver::MakeIteratorReference(driver_, Lookup(OwnPath())->GetEntryIteratorById(id));
    });
    return made;
  }

  i_dir::iterator* GetSelfIterator() override {
    i_dir::iterator* made = nullptr;
    Run([&] {
      // The root has no entry in any parent, so it gets a fixed iterator. Any other directory is
      // found by its leaf in its parent, and that entry's iterator is returned.
      if (IsRoot()) {
        made = new AdaptorRootSelfIterator(RootName());
        return;
      }
      std::u16string parent, leaf;
      SplitEntry(OwnPath(), parent, leaf);
      Common::MutexGuard lock(driver_->ObjectMutex());
      made = Driver::MakeIteratorReference(driver_, Lookup(parent)->GetEntryIterator(leaf));
    });
    return made;
  }

  // The name an iterator gives is opened as one entry of this directory: a
  // volume's own "..", "." or a name holding a separator must not lead out.
  rio_dir* OpenDirectoryAt(const i_dir::iterator* entry) override {
    if (!entry || entry->HasError()) {
      this->ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen));
      return nullptr;
    }
    // The cast is needed because GetName is not a const method of iterators.
    const char16_t* name = const_cast<i_dir::iterator*>(entry)->GetName();
    if (!IsEntryName(name)) {
      this->ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen));
      return nullptr;
    }
    return this->OpenDirectory(name);
  }

  // Runs outside the guarded frame: it takes no lock here and leaves the pending error as it was.
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override {
    return driver_->CompareNames(first, second);
  }

  void GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) override {
    // All three numbers become 0 on failure, so a caller never sees figures filled in halfway.
    if (!Run([&] {
          Common::MutexGuard lock(driver_->ObjectMutex());
          driver_->GetSpaceInfo(&total, &free, &available);
        }))
      total = free = available = 0;
  }

  void GetVolumeLabel(char16_t* buffer, uint32_t size) override {
    // By default only the root has a label. Elsewhere the call reports that it is not supported
    // and still leaves an empty string if there is room for one.
    if (!HoldsLabel()) {
      this->ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrNotSupported));
      if (size != 0 && buffer) buffer[0] = 0;
      return;
    }
    // With no room for even the terminator nothing is written, and the call counts as a success.
    if (size == 0) {
      this->ReplaceError(Common::Error());
      return;
    }
    // A failed read may have left part of a label behind, so the buffer is cut to an empty string.
    if (!Run([&] {
          Common::MutexGuard lock(driver_->ObjectMutex());
          driver_->GetVolumeLabel(buffer, size);
        }) &&
        buffer)
      buffer[0] = 0;
  }

  // ---- entry changes

  void DeleteFile(const char16_t* name) override {
    OnParent(name, Common::kErrFileDelete, [](DirectoryObject* d, const std::u16string& leaf) { d->DeleteFile(leaf); });
  }

  void CreateDirectory(const char16_t* name, const void*) override {
    OnParent(name, Common::kErrFileCreate,
             [](DirectoryObject* d, const std::u16string& leaf) { d->CreateDirectory(leaf); });
    // OnParent has just set the pending error. A missing parent folder shows up there as not
    // found, which is reported as a failed creation, as Create does for files.
    if (this->LastError().Code() == Common::kErrFileNotFound)
      this->ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileCreate));
  }

  // Both names are combined with this directory's path and go to the driver as full paths in its
  // own form. RunOnPaths takes no object mutex around the call, unlike OnParent.
  void Rename(const char16_t* oldName, const char16_t* newName) override {
    RunOnPaths(oldName, newName, Common::kErrFileRename,
               [&](const std::u16string& a, const std::u16string& b) { driver_->Rename(a, b); });
  }

  // The new name comes first and the existing file second, and they reach the driver in that
  // order.
  void CreateHardLink(const char16_t* name, const char16_t* existingName) override {
    RunOnPaths(name, existingName, Common::kErrFileCreate,
               [&](const std::u16string& a, const std::u16string& b) { driver_->CreateHardLink(a, b); });
  }

  void CreateSymlink(const char16_t* name, const char16_t* target, uint32_t, uint32_t) override {
    Run([&] {
      if (AdaptorDetail::Empty(name) || AdaptorDetail::Empty(target))
        throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileCreate);
      std::u16string full;
      Combine(name, Common::kErrFileCreate, full);
      // Only the link's own name is combined with the path. The target is stored text and goes on
      // unchanged, so it may be relative or name something that does not exist.
      driver_->CreateSymlink(ToDriverForm(full), std::u16string(target));
    });
  }

  void RemoveDirectory(const char16_t* name) override {
    Run([&] {
      if (AdaptorDetail::Empty(name)) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileDelete);
      std::u16string full;
      Combine(name, Common::kErrFileDelete, full);
      // Tested after combining, because a name that is not empty can still lead to the root.
      if (IsRootPath(full)) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileDelete);
      driver_->RemoveDirectory(ToDriverForm(full));
    });
  }

  // Reads the first word as the code and the rest as the structure that belongs to it, so a wrong
  // code makes it misread the caller's memory. The object mutex is held for the whole request,
  // which is why the branches use OnNamedEntry, which does not lock, and not OnParent.
  void Control(void* request) override {
    Run([&] {
      uint32_t* words = static_cast<uint32_t*>(request);
      if (!words) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrNotSupported);
      Common::MutexGuard lock(driver_->ObjectMutex());
      const uint32_t code = words[0];
      if (code == ControlCode('N', 'C', 'D', 'R')) {
        // The assignment converts to the nocache_dir base, whose address may differ from that of
        // the whole object; a cast through void* would lose that.
        static_cast<NoCacheRequest*>(request)->part = this;
      } else if (code == ControlCode('S', 'R', 'S', 'Q')) {
        auto* asked = static_cast<SetSecurityRequest*>(request);
        // A null name means this directory itself, passed on as an empty leaf. A name that is
        // present but empty is refused by OnNamedEntry.
        if (!asked->name) {
          DirectoryObject* d = Lookup(OwnPath());
          DirectoryUse hold(d);
          d->SetSecurity(std::u16string(), asked->record, asked->size);
        } else {
          OnNamedEntry(asked->name, [&](DirectoryObject* d, const std::u16string& leaf) {
            d->SetSecurity(leaf, asked->record, asked->size);
          });
        }
      } else if (code == ControlCode('G', 'R', 'S', 'Q')) {
        auto* asked = static_cast<SecurityRequest*>(request);
        // Cleared before the lookup, so that a failure leaves no old pointer with the caller.
        asked->record = nullptr;
        asked->size = 0;
        DirectoryObject* d = Lookup(OwnPath());
        DirectoryUse hold(d);
        // The answer goes through a local and is handed over only once the driver has returned.
        void* record = nullptr;
        const uint32_t size = d->GetSecurity(&record);
        asked->record = record;
        asked->size = size;
      } else if (code == ControlCode('S', 'T', 'M', 'E')) {
        auto* asked = static_cast<SetTimesRequest*>(request);
        OnNamedEntry(asked->name, [&](DirectoryObject* d, const std::u16string& leaf) {
          d->SetTimes(leaf, asked->modification, asked->creation, asked->access);
        });
      } else if (code == ControlCode('S', 'X', 'A', 'T')) {
        auto* asked = static_cast<SetExtendedAttributeRequest*>(request);
        // An attribute needs a name, and its value may be null only when its size is 0.
        if (!asked->attribute || !asked->attribute[0] || (asked->size != 0 && !asked->value))
          throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileWrite);
        OnNamedEntry(asked->name, [&](DirectoryObject* d, const std::u16string& leaf) {
          d->SetExtendedAttribute(leaf, asked->attribute, asked->value, asked->size);
        });
      } else if (code == ControlCode('O', 'F', 'R', 'K')) {
        auto* asked = static_cast<OpenForkRequest*>(request);
        // Stays null unless the fork opens. The reference made for it is writable.
        asked->file = nullptr;
        if (AdaptorDetail::Empty(asked->fork)) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen);
        OnNamedEntry(asked->name, [&](DirectoryObject* d, const std::u16string& leaf) {
          asked->file = Wrap(d->OpenFork(leaf, asked->fork), true, false);
        });
      } else if (code == ControlCode('R', 'E', 'P', 'P')) {
        auto* asked = static_cast<ReparseDataRequest*>(request);
        // Zero until the read has succeeded, so a failed request never claims bytes in the buffer.
        asked->length = 0;
        if (!asked->buffer) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileRead);
        OnNamedEntry(asked->name, [&](DirectoryObject* d, const std::u16string& leaf) {
          asked->length = d->ReadReparseData(leaf, asked->buffer, asked->size);
        });
      } else if (code == ControlCode('R', 'P', 'L', 'C')) {
        auto* asked = static_cast<ReplaceRequest*>(request);
        // Both must be plain names, so both lie in this directory and the second split sets parent
        // to the same path as the first. The entry called name takes the place of the one called
        // replaced.
        if (!IsEntryName(asked->name) || !IsEntryName(asked->replaced))
          throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileRename);
        std::u16string full, parent, leaf, replaced;
        Combine(asked->replaced, Common::kErrFileRename, full);
        SplitEntry(full, parent, replaced);
        Combine(asked->name, Common::kErrFileRename, full);
        SplitEntry(full, parent, leaf);
        DirectoryObject* d = Lookup(parent);
        DirectoryUse hold(d);
        d->ReplaceFile(leaf, replaced);
      } else if (code == ControlCode('D', 'R', 'I', 'D')) {
        static_cast<DirectoryIdentityRequest*>(request)->identity = Lookup(OwnPath())->Id();
      } else if (code == ControlCode('E', 'X', 'P', 'N')) {
        DirectoryObject* d = Lookup(OwnPath());
        DirectoryUse hold(d);
        // The second word of the request is the number passed on, so the request must be at least
        // two words long.
        d->ExpectEntries(words[1]);
      } else if (code == ControlCode('R', 'N', 'B', 'T')) {
        RenameBatch(*static_cast<RenameBatchRequest*>(request));
      } else if (code == ControlCode('B', 'K', 'U', 'P')) {
        Backup(*static_cast<BackupControlRequest*>(request));
      } else if (code == ControlCode('R', 'S', 'T', 'R')) {
        auto* asked = static_cast<RestoreControlRequest*>(request);
        std::u16string full, parent, leaf;
        if (!IsEntryName(asked->name)) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileNotFound);
        Combine(asked->name, Common::kErrFileNotFound, full);
        SplitEntry(full, parent, leaf);
        // The target folder is this directory; the split serves only to get the leaf.
        driver_->RestoreEntry(Lookup(OwnPath()), leaf, asked->restore);
      } else if (!StyleControl(code, request)) {
        // Reached when neither the codes above nor the style knew the request. A style is asked
        // only after the shared codes, so it cannot redefine one of them.
        driver_->Control(words);
      }
    });
  }

 protected:
  // ---- what each style decides
  virtual const std::u16string& OwnPath() const = 0;
  // Speaks of this directory, while IsRootPath judges any full path that Combine has made.
  virtual bool IsRoot() const = 0;
  virtual bool HoldsLabel() const { return IsRoot(); }
  virtual bool IsRootPath(const std::u16string& path) const = 0;
  // The root's own iterator keeps this pointer, so the text must outlive that iterator.
  virtual const char16_t* RootName() const = 0;
  // One plain entry name of this directory.
  virtual bool IsEntryName(const char16_t* name) const = 0;
  // The full path of `name` below this directory; throws `failCode` when it
  // cannot be combined or names nothing.
  virtual void Combine(const char16_t* name, uint32_t failCode, std::u16string& full) const = 0;
  // Takes a full path from Combine; the parent it gives must be a path that Lookup accepts.
  virtual void SplitEntry(const std::u16string& full, std::u16string& parent, std::u16string& leaf) const = 0;
  virtual std::u16string ToDriverForm(const std::u16string& path) const = 0;
  // The directory object of a path of this style; the mutex is held.
  virtual DirectoryObject* Lookup(const std::u16string& path) = 0;
  // A control code of one style only; false when the style has none.
  virtual bool StyleControl(uint32_t code, void* request) = 0;

  // The guarded frame: out-of-memory guard, the call, and its outcome as
  // the pending error (cleared on success).
  template <class F>
  bool Run(F&& call) {
    try {
      UnderOutOfMemoryGuard(call);
    } catch (const Common::Error& e) {
      // Only Common::Error is handled; an exception of another type passes on to the caller.
      this->ReplaceError(e);
      return false;
    }
    // A success wipes out an earlier error, so the outcome of one call has to be read before the
    // next.
    this->ReplaceError(Common::Error());
    return true;
  }

  // Under the held mutex: the entry `name` names (a relative path allowed),
  // its parent's directory object held for the call.
  template <class F>
  void OnNamedEntry(const char16_t* name, F&& call) {
    if (AdaptorDetail::Empty(name)) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen);
    std::u16string full, parent, leaf;
    Combine(name, Common::kErrFileOpen, full);
    SplitEntry(full, parent, leaf);
    DirectoryObject* d = Lookup(parent);
    // Made right after the lookup, so the directory object counts as in use until the call is
    // over, even when it throws.
    DirectoryUse hold(d);
    call(d, leaf);
  }

  // "RNBT" under the held mutex: each pair's folder looked up once and held
  // while the driver renames.
  void RenameBatch(RenameBatchRequest& asked) {
    // The three arrays may be missing only for an empty batch.
    if (asked.count != 0 && (!asked.from || !asked.to || !asked.placed))
      throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileRename);
    std::vector<Driver::FolderRename> moves;
    // Pairs can be skipped, so positions in moves and in the request drift apart. If the second of
    // three pairs has an empty name, asker holds 0 and 2, and the result of moves[1] goes to
    // placed[2].
    std::vector<uint32_t> asker;
    std::map<std::u16string, DirectoryObject*> folders;
    // Lives until the method returns, so no folder object in moves is let go while the driver
    // still works with it.
    std::vector<std::unique_ptr<DirectoryUse>> holds;
    for (uint32_t i = 0; i < asked.count; ++i) {
      asked.placed[i] = 0;
      if (AdaptorDetail::Empty(asked.from[i]) || AdaptorDetail::Empty(asked.to[i])) continue;
      std::u16string from, to, fromParent, toParent, fromLeaf, toLeaf;
      Combine(asked.from[i], Common::kErrFileRename, from);
      Combine(asked.to[i], Common::kErrFileRename, to);
      SplitEntry(from, fromParent, fromLeaf);
      SplitEntry(to, toParent, toLeaf);
      // The batch renames within one folder. A pair that would move a file elsewhere stays marked
      // as not placed, without failing the rest.
      if (fromParent != toParent || fromLeaf.empty() || toLeaf.empty()) continue;
      auto folder = folders.find(fromParent);
      if (folder == folders.end()) {
        DirectoryObject* d = Lookup(fromParent);
        holds.emplace_back(new DirectoryUse(d));
        folder = folders.emplace(fromParent, d).first;
      }
      moves.push_back({folder->second, fromLeaf, toLeaf, false});
      asker.push_back(i);
    }
    const auto tell = [&] {
      for (size_t k = 0; k < moves.size(); ++k) asked.placed[asker[k]] = moves[k].placed ? 1 : 0;
    };
    try {
      if (!moves.empty()) driver_->RenameInFolders(moves);
    } catch (...) {
      // The driver may have placed some names before it failed, so the results are told in this
      // case too.
      tell();
      throw;
    }
    tell();
  }

  template <class F>
  void OnParent(const char16_t* name, uint32_t failCode, F&& call) {
    Run([&] {
      // Names are checked and combined before the mutex is taken; only the lookup and the driver's
      // work run under it.
      if (AdaptorDetail::Empty(name)) throw AdaptorDetail::Err(COMMON_LINE_TAG, failCode);
      std::u16string full, parent, leaf;
      Combine(name, failCode, full);
      SplitEntry(full, parent, leaf);
      Common::MutexGuard lock(driver_->ObjectMutex());
      call(Lookup(parent), leaf);
    });
  }

  // One counted reference, held for as long as this object lives.
  Driver* driver_;

 private:
  // The mutex is held.
  void Backup(const BackupControlRequest& asked) {
    // There are three cases: an identifier picks an entry of this directory; the root is backed up
    // with no entry at all, as it has none; any other directory is named by its own entry in its
    // parent, so that its parent's object is the one passed on.
    DirectoryObject* d = nullptr;
    std::unique_ptr<FileSystemDriver::IteratorObject> entry;
    if (asked.entry) {
      d = Lookup(OwnPath());
      entry.reset(d->GetEntryIteratorById(asked.entry));
    } else if (IsRoot()) {
      d = Lookup(OwnPath());
    } else {
      std::u16string parent, leaf;
      SplitEntry(OwnPath(), parent, leaf);
      d = Lookup(parent);
      entry.reset(d->GetEntryIterator(leaf));
    }
    driver_->BackupEntry(d, entry.get(), asked.backup);
  }

  template <class F>
  void RunOnPaths(const char16_t* first, const char16_t* second, uint32_t failCode, F&& call) {
    Run([&] {
      if (AdaptorDetail::Empty(first) || AdaptorDetail::Empty(second))
        throw AdaptorDetail::Err(COMMON_LINE_TAG, failCode);
      std::u16string a, b;
      Combine(first, failCode, a);
      Combine(second, failCode, b);
      call(ToDriverForm(a), ToDriverForm(b));
    });
  }

  // Combines the driver's file object with the access asked for into the reference that callers
  // receive.
  FileSystemDriver::FileReference* Wrap(FileObject* object, bool writable, bool noLock) {
    return Driver::MakeFileReference(driver_, object, writable, noLock);
  }

  FileSystemDriver::FileReference* OpenByName(const char16_t* name, bool writable, bool noLock) {
    FileSystemDriver::FileReference* made = nullptr;
    Run([&] {
      if (AdaptorDetail::Empty(name)) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen);
      std::u16string full, parent, leaf;
      Combine(name, Common::kErrFileOpen, full);
      SplitEntry(full, parent, leaf);
      Common::MutexGuard lock(driver_->ObjectMutex());
      // The file is opened and wrapped under one hold of the mutex.
      made = Wrap(Lookup(parent)->OpenFile(leaf), writable, noLock);
    });
    return made;
  }

  FileSystemDriver::FileReference* OpenByIterator(const i_dir::iterator* entry, bool writable, bool noLock) {
    FileSystemDriver::FileReference* made = nullptr;
    Run([&] {
      if (!entry) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen);
      Common::MutexGuard lock(driver_->ObjectMutex());
      // Only an iterator of this driver leads to one of its objects.
      FileSystemDriver::IteratorObject* object = DriverReferences::ObjectOf(driver_, entry);
      made = Wrap(Lookup(OwnPath())->OpenFileAt(object), writable, noLock);
    });
    return made;
  }

  FileSystemDriver::FileReference* OpenById(const file_identifier* id, bool writable, bool noLock) {
    FileSystemDriver::FileReference* made = nullptr;
    Run([&] {
      if (!id) throw AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileOpen);
      Common::MutexGuard lock(driver_->ObjectMutex());
      made = Wrap(Lookup(OwnPath())->OpenFileById(id), writable, noLock);
    });
    return made;
  }

  // CreateFile (the parent of a relative name) and OpenUncached (a plain
  // name of this directory): writable, truncated when asked, outside the mutex.
  FileSystemDriver::FileReference* Create(const char16_t* name, bool noLock, uint32_t failCode, bool truncate,
                                          bool open, bool parentOfName) {
    FileSystemDriver::FileReference* made = nullptr;
    const bool ok = Run([&] {
      if (AdaptorDetail::Empty(name)) throw AdaptorDetail::Err(COMMON_LINE_TAG, failCode);
      std::u16string full, parent, leaf;
      Combine(name, failCode, full);
      SplitEntry(full, parent, leaf);
      Common::MutexGuard lock(driver_->ObjectMutex());
      // CreateFile follows the name to its parent, while OpenUncached stays in this directory,
      // having let only plain names through.
      DirectoryObject* d = Lookup(parentOfName ? parent : OwnPath());
      made = Wrap(open ? d->OpenFile(leaf) : d->CreateFile(leaf), true, noLock);
    });
    if (!ok) {
      // A missing parent folder would read as not found; when creating, that becomes a create
      // failure. A plain open keeps not found, so the caller can tell an absent file from other
      // errors.
      if (!open && this->LastError().Code() == Common::kErrFileNotFound)
        this->ReplaceError(AdaptorDetail::Err(COMMON_LINE_TAG, Common::kErrFileCreate));
      return nullptr;
    }
    // The lock ended with the call above, so the new size is set through the reference as any
    // caller would do it.
    if (truncate) {
      static_cast<ro_file*>(made)->SetSize(0);
      if (made->HasError()) {
        // The error is moved to the directory before the reference goes, since the caller gets
        // null and could not ask the file. What was created or opened on the volume is not undone
        // here.
        this->ReplaceError(made->TakeError());
        delete made;
        return nullptr;
      }
    }
    return made;
  }
};
