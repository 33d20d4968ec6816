/*
 * Serves paths such as "C:\dir\" by finding the handler of the drive letter, opening the real
 * directory on that drive for the length of one call, and passing the call on. Calls about this
 * directory, its entries or ids go through OnThis; calls by name go through ByName, which opens
 * the parent and passes the last component; Rename and CreateHardLink go through TwoNames, which
 * works from the drive's root. The opening helpers set a failure first, and the inner directory's
 * error replaces it once the call is done. The list of letters itself is answered here from the
 * manager, without opening a drive.
 */
#include "mount/drivetree/drive_letter_dir.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/line_tag.h"
#include "common/text.h"

namespace {

constexpr uint32_t kRemoteOutOfMemory = 0x59002F;

// Walks from the error through its reasons until an empty one, so a code is found even when later
// layers wrapped it.
bool ChainHas(const Common::Error& error, uint32_t code) {
  for (Common::Error at = error; !at.Empty(); at = at.Reason())
    if (at.Code() == code) return true;
  return false;
}

bool IsCapital(char16_t c) { return c >= u'A' && c <= u'Z'; }

// The request must have at least four readable bytes; copying them puts no alignment demand on the
// caller's buffer.
uint32_t CodeOf(const void* request) {
  uint32_t code = 0;
  std::memcpy(&code, request, sizeof code);
  return code;
}

}  // namespace

// Takes a reference on the manager that the destructor gives back, so the manager must not be
// null. The alignment stays 1 until Control learns a sector size from a drive.
MountManager::Directory::Directory(std::u16string path, MountManager* manager)
    : windows_dir(std::move(path)), manager_(manager), alignment_(1) {
  manager_->AddRef();
}

MountManager::Directory::~Directory() { manager_->Release(); }

// Turns "C:\dir\" into the handler of index 2 and the path "/dir"; "C:\" becomes "/". The last
// character is dropped unseen, so the path must end in a backslash. A path without a capital
// letter, colon and backslash is left as it was and gives null, but a letter without a handler
// also gives null with the path already rewritten.
std::shared_ptr<MountManagerBase::DriveHandler> MountManager::Directory::SplitDrivePath(std::u16string& path) {
  if (path.size() < 3 || !IsCapital(path[0]) || path[1] != u':' || path[2] != u'\\') return nullptr;
  std::shared_ptr<MountManagerBase::DriveHandler> handler = manager_->AcquireHandler(path[0] - u'A');
  path.erase(0, 2);
  // The root is the single separator left after the erase and has to keep it.
  if (path.size() > 1) path.pop_back();
  for (char16_t& c : path)
    if (c == u'\\') c = u'/';
  return handler;
}

// Splits "C:\a\" into the parent "C:\" and the leaf "a": the search starts at index 3, before the
// closing backslash, and finds index 2, so the leaf has 5 - 2 - 2 = 1 character. Five characters
// is the shortest path that has a parent on a drive; "C:\" is refused.
bool MountManager::Directory::SplitParent(const std::u16string& full, std::u16string& parent,
                                          std::u16string& leaf) {
  if (full.size() < 5) return false;
  const size_t cut = full.rfind(u'\\', full.size() - 2);
  // "\\server\" has no parent of its own: "\\" names nothing.
  if (cut == std::u16string::npos || cut + 1 < 3) return false;
  parent = full.substr(0, cut + 1);
  leaf = full.substr(cut + 1, full.size() - cut - 2);
  return true;
}

// Rewords an out-of-memory error only for a path that starts with two backslashes, so that it is
// not read as this machine running short. The second chain check keeps an error that was already
// reworded from being replaced again.
Common::Error MountManager::Directory::Translated(const std::u16string& path, const Common::Error& error) {
  if (path.size() > 2 && path[0] == u'\\' && path[1] == u'\\' && ChainHas(error, Common::kErrNoMemory) &&
      !ChainHas(error, kRemoteOutOfMemory))
    return Common::Error(COMMON_LINE_TAG, kRemoteOutOfMemory, u"The remote host returns the 'OUT_OF_MEMORY' error.");
  return error;
}

// Takes the error out of the inner object and replaces ours with it, success included; that is
// what clears the failure set before opening. It has to run while the inner object is still alive.
void MountManager::Directory::TakeFrom(file_object& inner, bool translate) {
  const Common::Error taken = inner.TakeError();
  ReplaceError(translate ? Translated(PathText(), taken) : taken);
}

// Gives a failed opening the code of the operation that wanted it, for example kErrFileCreate for
// CreateFile. Only an outermost kErrFileOpen is replaced, so a more specific error from the drive
// survives; a code of 0 leaves everything as it is.
void MountManager::Directory::FailWith(uint32_t code) {
  if (code != 0 && LastError().Code() == Common::kErrFileOpen) ReplaceError(Common::FileError(COMMON_LINE_TAG, code));
}

rio_dir* MountManager::Directory::OpenOnDrive() {
  // Set before anything can fail, so that the early return below already carries an error.
  ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
  std::u16string path = PathText();
  const std::shared_ptr<MountManagerBase::DriveHandler> handler = SplitDrivePath(path);
  if (!handler) return nullptr;
  rio_dir* dir = nullptr;
  // Two statements: the directory is read only after the drive set it.
  const Common::Error error = handler->OpenDirectory(path.c_str(), dir);
  return Opened(error, dir);
}

// Settles the result of a drive's OpenDirectory: it counts as opened only with no failure and a
// directory present. A directory that came along with a failure is deleted here, and success
// without a directory is turned into kErrFileOpen. The caller owns what is returned.
rio_dir* MountManager::Directory::Opened(const Common::Error& error, rio_dir* dir) {
  if (!error.Failed() && dir) {
    ReplaceError(Common::NoError);
    return dir;
  }
  delete dir;
  ReplaceError(error.Failed() ? error : Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
  return nullptr;
}

// Like OpenOnDrive, but for the directory that contains the named object; the name is first
// combined with this directory's path. On success `leaf` holds the last component without
// separators, ready to be passed to the opened parent.
rio_dir* MountManager::Directory::OpenParentOnDrive(const char16_t* name, std::u16string& leaf) {
  ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
  std::u16string full, parent;
  if (!name || !CombinePath(name, full) || !SplitParent(full, parent, leaf)) return nullptr;
  const std::shared_ptr<MountManagerBase::DriveHandler> handler = SplitDrivePath(parent);
  if (!handler) return nullptr;
  rio_dir* dir = nullptr;
  const Common::Error error = handler->OpenDirectory(parent.c_str(), dir);
  return Opened(error, dir);
}

// Opens this directory on its drive, runs the call and takes over its error. If the opening fails
// the call is not made and R() is returned: null for a pointer, 0 for a number, so a caller tells
// a real 0 from a failure by the last error. The inner directory is deleted on return, so a file
// or iterator handed out must not depend on that object.
template <class R, class Call>
R MountManager::Directory::OnThis(Call&& call) {
  std::unique_ptr<rio_dir> dir(OpenOnDrive());
  if (!dir) return R();
  R result = call(*dir);
  TakeFrom(*dir, true);
  return result;
}

// The same for an object named by the caller, run on its parent. `failCode` matters only when the
// parent could not be opened; an error from the call itself is passed on by TakeFrom. The leaf
// pointer is valid only during the call.
template <class R, class Call>
R MountManager::Directory::ByName(const char16_t* name, uint32_t failCode, Call&& call) {
  std::u16string leaf;
  std::unique_ptr<rio_dir> dir(OpenParentOnDrive(name, leaf));
  if (!dir) {
    FailWith(failCode);
    return R();
  }
  R result = call(*dir, leaf.c_str());
  TakeFrom(*dir, true);
  return result;
}

// Runs an operation on two names through the drive's root directory, since the names may have
// different parents. Every refusal before the call reports `code`.
template <class Call>
void MountManager::Directory::TwoNames(const char16_t* first, const char16_t* second, uint32_t code, Call&& call) {
  std::u16string a, b;
  // Fewer than five characters means a drive's root or less, which can be neither renamed nor
  // linked.
  if (!first || !second || !CombinePath(first, a) || !CombinePath(second, b) || a.size() < 5 || b.size() < 5) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, code));
    return;
  }
  const std::shared_ptr<MountManagerBase::DriveHandler> handler = SplitDrivePath(a);
  // Both on one drive, or nothing is touched.
  if (!handler || SplitDrivePath(b) != handler) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, code));
    return;
  }
  // The names go to the root directory as relative ones: "C:\dir\x\" became "/dir/x" and is now
  // "dir/x".
  a.erase(0, 1);
  b.erase(0, 1);
  rio_dir* opened = nullptr;
  const Common::Error error = handler->OpenDirectory(u"/", opened);
  // Owned before the error is looked at, so a directory returned together with a failure is
  // released as well.
  std::unique_ptr<rio_dir> root(opened);
  if (error.Failed() || !root) {
    Common::Error wrapped = Common::FileError(COMMON_LINE_TAG, code);
    // The drive's own error is kept as the reason beneath the operation's code.
    wrapped.SetReason(error);
    ReplaceError(wrapped);
    return;
  }
  call(*root, a.c_str(), b.c_str());
  TakeFrom(*root, true);
}

// ---- opening ----------------------------------------------------------------

ri_file* MountManager::Directory::OpenFile(const char16_t* name, bool noLock) {
  // Code 0 leaves the error of a parent that could not be opened unchanged, as it is already an
  // opening failure.
  return ByName<ri_file*>(name, 0, [&](rio_dir& d, const char16_t* leaf) { return d.OpenFile(leaf, noLock); });
}

ri_file* MountManager::Directory::OpenFileAt(const i_dir::iterator* entry, bool noLock) {
  return OnThis<ri_file*>([&](rio_dir& d) { return d.OpenFileAt(entry, noLock); });
}

ri_file* MountManager::Directory::OpenFileById(const file_identifier* id, bool noLock) {
  return OnThis<ri_file*>([&](rio_dir& d) { return d.OpenFileById(id, noLock); });
}

// Only builds the object for the combined path and touches no drive, so a directory that does not
// exist is noticed at the first call that needs it, not here. An empty combined path is accepted;
// any other must begin with a capital letter. The new object takes its own reference on the
// manager.
rio_dir* MountManager::Directory::OpenDirectory(const char16_t* name) {
  std::u16string combined;
  if (!name || !CombinePath(name, combined) || (!combined.empty() && !IsCapital(combined[0]))) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  ReplaceError(Common::NoError);
  rio_dir* made = new (std::nothrow) Directory(std::move(combined), manager_);
  if (!made) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
  return made;
}

rio_dir* MountManager::Directory::OpenDirectoryAt(const i_dir::iterator* entry) {
  auto* at = const_cast<i_dir::iterator*>(entry);
  if (!at || at->HasError()) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  const char16_t* name = at->GetName();
  // Asked again because fetching the name can itself put the iterator in error; that error is then
  // moved from the iterator to this directory.
  if (at->HasError() || !name) {
    const Common::Error taken = at->TakeError();
    ReplaceError(taken.Failed() ? taken : Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen));
    return nullptr;
  }
  return OpenDirectory(name);
}

rio_dir* MountManager::Directory::OpenSpecialDirectory(int32_t kind) {
  rio_dir* made = manager_->OpenSpecialDirectory(kind);
  ReplaceError(made ? Common::NoError : Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
  return made;
}

// ---- iterators ----------------------------------------------------------------

i_dir::iterator* MountManager::Directory::CreateIterator() {
  if (AtRoot()) {
    ReplaceError(Common::NoError);
    return new (std::nothrow) LetterIterator(manager_);
  }
  return OnThis<i_dir::iterator*>([](rio_dir& d) { return d.CreateIterator(); });
}

i_dir::iterator* MountManager::Directory::GetEntryIterator(const char16_t* name) {
  // The tests run in this order so that a short name is not read beyond its terminating zero.
  if (AtRoot() && name && name[0] && name[1] == u':' && name[2] == 0) {
    // Clearing bit 0x20 makes 'c' (0x63) into 'C' (0x43), so "c:" and "C:" find the same drive.
    // Other characters are turned away by IsCapital; '1' (0x31), for instance, becomes 0x11.
    const char16_t letter = static_cast<char16_t>(name[0] & ~0x20);
    if (IsCapital(letter) && manager_->HandlerOfLetter(letter)) {
      ReplaceError(Common::NoError);
      return new (std::nothrow) LetterIterator(manager_, letter);
    }
  }
  return OnThis<i_dir::iterator*>([&](rio_dir& d) { return d.GetEntryIterator(name); });
}

i_dir::iterator* MountManager::Directory::GetEntryIteratorById(const file_identifier* id) {
  const char16_t* name = id ? id->GetName() : nullptr;
  // Unlike the lookup by name, this takes the letter only as a capital.
  if (AtRoot() && name && IsCapital(name[0]) && name[1] == u':' && name[2] == 0 &&
      manager_->HandlerOfLetter(name[0])) {
    ReplaceError(Common::NoError);
    return new (std::nothrow) LetterIterator(manager_, name[0]);
  }
  return OnThis<i_dir::iterator*>([&](rio_dir& d) { return d.GetEntryIteratorById(id); });
}

i_dir::iterator* MountManager::Directory::GetSelfIterator() {
  if (AtRoot()) {
    ReplaceError(Common::NoError);
    return new (std::nothrow) windows_dir::root_iterator();
  }
  const std::u16string& path = PathText();
  // Three characters is a drive's root, "C:\", whose own entry is its letter in the list of
  // drives; the file system on it is not asked.
  if (path.size() == 3 && manager_->HandlerOfLetter(path[0])) {
    ReplaceError(Common::NoError);
    return new (std::nothrow) LetterIterator(manager_, path[0]);
  }
  return OnThis<i_dir::iterator*>([](rio_dir& d) { return d.GetSelfIterator(); });
}

// ---- questions ----------------------------------------------------------------

uint32_t MountManager::Directory::CompareLocation(i_dir* other) {
  if (!other) return 2;
  if (other == static_cast<i_dir*>(this)) return 0;
  const char16_t* text = other->GetPath();
  std::u16string mine = PathText();
  std::u16string theirs = text ? std::u16string(text) : std::u16string();
  Common::ToUpper(mine);
  Common::ToUpper(theirs);
  // A plain prefix test is enough because paths end in a backslash: "C:\A\" is no prefix of
  // "C:\AB\". The result is 0 for the same place, 1 when the other lies below this one and 2
  // otherwise, with case ignored.
  if (theirs.size() < mine.size() || theirs.compare(0, mine.size(), mine) != 0) return 2;
  return theirs.size() == mine.size() ? 0 : 1;
}

int32_t MountManager::Directory::CompareNames(const file_identifier* first, const file_identifier* second) {
  if (!AtRoot()) return OnThis<int32_t>([&](rio_dir& d) { return d.CompareNames(first, second); });
  ReplaceError(Common::NoError);
  // In the list of letters the first character decides, so C sorts before D; a missing identifier
  // counts as 0 and sorts before every letter.
  const char16_t a = first ? first->GetName()[0] : 0;
  const char16_t b = second ? second->GetName()[0] : 0;
  return a > b ? 1 : (a == b ? 0 : -1);
}

// Asks the handler alone, so the kind of drive is known without opening a directory, and the last
// error is left as it was.
uint32_t MountManager::Directory::GetFileType() {
  std::u16string path = PathText();
  const std::shared_ptr<MountManagerBase::DriveHandler> handler = SplitDrivePath(path);
  return handler ? handler->GetDriveKind() : DriveKinds::kUnknown;
}

void MountManager::Directory::GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) {
  // Cleared first, so the caller reads zeros rather than old values when the drive cannot be
  // opened.
  total = free = available = 0;
  OnThis<int>([&](rio_dir& d) {
    d.GetVolumeInfo(total, free, available);
    // OnThis has to return a value, so calls without a result return a dummy 0 here and in the
    // functions below.
    return 0;
  });
}

void MountManager::Directory::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  // A label is answered only for a drive's root; deeper directories and the list of letters get an
  // empty text and kErrNotSupported.
  if (PathText().size() == 3) {
    OnThis<int>([&](rio_dir& d) {
      d.GetVolumeLabel(buffer, size);
      return 0;
    });
    return;
  }
  if (buffer && size != 0) buffer[0] = 0;
  ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
}

// Handles two requests here, by the code in the first four bytes, and passes the others to the
// directory on the drive. The buffer must be as large as its code requires, since no size comes
// with it.
void MountManager::Directory::Control(void* request) {
  if (!request) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return;
  }
  const uint32_t code = CodeOf(request);
  if (code == ControlCode('D', 'M', 'N', 'T')) {
    // Every drive is flushed; the first failure is kept, so that a lost
    // flush never reads as success.
    Common::Error first;
    const auto flush = [&first](MountManagerBase::DriveHandler* handler) {
      const Common::Error e = handler->Flush();
      if (e.Failed() && !first.Failed()) first = e;
    };
    // Below a letter only that drive is flushed, and a letter without a handler counts as success.
    // The shared pointer keeps the handler alive while it flushes.
    if (!AtRoot()) {
      std::u16string path = PathText();
      if (const std::shared_ptr<MountManagerBase::DriveHandler> handler = SplitDrivePath(path)) flush(handler.get());
    } else {
      for (int i = 0; i < kLetters; ++i)
        if (const auto handler = manager_->AcquireHandler(i)) flush(handler.get());
    }
    ReplaceError(first.Failed() ? first : Common::NoError);
    return;
  }
  if (code == ControlCode('G', 'S', 'Y', 'P')) {
    std::u16string path = PathText();
    const std::shared_ptr<MountManagerBase::DriveHandler> handler = SplitDrivePath(path);
    if (!handler) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
      return;
    }
    const uint32_t handle = handler->GetMountHandle();
    // The answer goes into bytes 4 to 7, right after the code, so this request needs at least
    // eight bytes.
    std::memcpy(static_cast<uint8_t*>(request) + 4, &handle, sizeof handle);
    ReplaceError(Common::NoError);
    return;
  }
  std::unique_ptr<rio_dir> dir(OpenOnDrive());
  if (!dir) {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return;
  }
  dir->Control(request);
  TakeFrom(*dir, false);
  if (code == ControlCode('N', 'C', 'D', 'R') && !HasError()) {
    // The inner directory is deleted when this function returns, so the caller is given this
    // object instead of the part the drive supplied. Its sector size is noted first, and
    // OpenUncached later obtains a fresh part for each file.
    auto* reply = static_cast<NoCacheRequest*>(request);
    if (reply->part) alignment_ = reply->part->GetSectorSize();
    reply->part = this;
  }
}

// ---- by name ----------------------------------------------------------------

ro_file* MountManager::Directory::OpenFileForWrite(const char16_t* name, bool noLock) {
  return ByName<ro_file*>(name, 0,
                          [&](rio_dir& d, const char16_t* leaf) { return d.OpenFileForWrite(leaf, noLock); });
}

ro_file* MountManager::Directory::OpenFileForWrite(const i_dir::iterator* entry, bool noLock) {
  return OnThis<ro_file*>([&](rio_dir& d) { return d.OpenFileForWrite(entry, noLock); });
}

ro_file* MountManager::Directory::OpenFileForWrite(const file_identifier* id, bool noLock) {
  return OnThis<ro_file*>([&](rio_dir& d) { return d.OpenFileForWrite(id, noLock); });
}

rio_file* MountManager::Directory::OpenFileReadWrite(const char16_t* name, bool noLock) {
  return ByName<rio_file*>(name, 0,
                           [&](rio_dir& d, const char16_t* leaf) { return d.OpenFileReadWrite(leaf, noLock); });
}

rio_file* MountManager::Directory::OpenFileReadWrite(const i_dir::iterator* entry, bool noLock) {
  return OnThis<rio_file*>([&](rio_dir& d) { return d.OpenFileReadWrite(entry, noLock); });
}

rio_file* MountManager::Directory::OpenFileReadWrite(const file_identifier* id, bool noLock) {
  return OnThis<rio_file*>([&](rio_dir& d) { return d.OpenFileReadWrite(id, noLock); });
}

rio_file* MountManager::Directory::CreateFile(const char16_t* name, bool noLock, const void* attr) {
  return ByName<rio_file*>(name, Common::kErrFileCreate,
                           [&](rio_dir& d, const char16_t* leaf) { return d.CreateFile(leaf, noLock, attr); });
}

void MountManager::Directory::DeleteFile(const char16_t* name) {
  ByName<int>(name, Common::kErrFileDelete, [&](rio_dir& d, const char16_t* leaf) {
    d.DeleteFile(leaf);
    return 0;
  });
}

void MountManager::Directory::Rename(const char16_t* oldName, const char16_t* newName) {
  // Names on two different drives fail with kErrFileRename before either is touched; nothing is
  // copied across.
  TwoNames(oldName, newName, Common::kErrFileRename,
           [](rio_dir& root, const char16_t* a, const char16_t* b) { root.Rename(a, b); });
}

void MountManager::Directory::CreateHardLink(const char16_t* name, const char16_t* existingName) {
  TwoNames(name, existingName, Common::kErrFileCreate,
           [](rio_dir& root, const char16_t* a, const char16_t* b) { root.CreateHardLink(a, b); });
}

void MountManager::Directory::CreateSymlink(const char16_t* name, const char16_t* target, uint32_t first,
                                            uint32_t second) {
  // Only the link's own name is resolved to a drive and parent; the target text is passed on
  // exactly as given.
  ByName<int>(name, Common::kErrFileCreate, [&](rio_dir& d, const char16_t* leaf) {
    d.CreateSymlink(leaf, target, first, second);
    return 0;
  });
}

void MountManager::Directory::CreateDirectory(const char16_t* name, const void* attr) {
  ByName<int>(name, 0, [&](rio_dir& d, const char16_t* leaf) {
    d.CreateDirectory(leaf, attr);
    return 0;
  });
}

void MountManager::Directory::RemoveDirectory(const char16_t* name) {
  ByName<int>(name, Common::kErrFileDelete, [&](rio_dir& d, const char16_t* leaf) {
    d.RemoveDirectory(leaf);
    return 0;
  });
}

void MountManager::Directory::SetFileAttributes(const char16_t* name, uint32_t attributes) {
  ByName<int>(name, 0, [&](rio_dir& d, const char16_t* leaf) {
    d.SetFileAttributes(leaf, attributes);
    return 0;
  });
}

void MountManager::Directory::SetPermissions(const char16_t* name, uint32_t mode) {
  ByName<int>(name, 0, [&](rio_dir& d, const char16_t* leaf) {
    d.SetPermissions(leaf, mode);
    return 0;
  });
}

void MountManager::Directory::SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) {
  ByName<int>(name, 0, [&](rio_dir& d, const char16_t* leaf) {
    d.SetOwner(leaf, uid, gid);
    return 0;
  });
}

void MountManager::Directory::CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major,
                                         uint32_t minor) {
  ByName<int>(name, Common::kErrFileCreate, [&](rio_dir& d, const char16_t* leaf) {
    d.CreateNode(leaf, kind, permissions, major, minor);
    return 0;
  });
}

// Opens the directory anew and asks it for its uncached part, then opens the file through that
// part. The name is passed on whole, because it is this directory that was opened and not the
// parent of the file.
rio_file* MountManager::Directory::OpenUncached(const char16_t* name, uint32_t mode, bool noLock) {
  std::unique_ptr<rio_dir> dir(OpenOnDrive());
  if (!dir) return nullptr;
  NoCacheRequest request{ControlCode('N', 'C', 'D', 'R'), 0, nullptr};
  dir->Control(&request);
  TakeFrom(*dir, false);
  // The part started as null, so a directory that reports no error yet supplies none is recognised
  // and answered with kErrNotSupported.
  if (HasError() || !request.part) {
    if (!HasError()) ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return nullptr;
  }
  rio_file* file = request.part->OpenUncached(name, mode, noLock);
  // The opening was done by the part, so its error is the one to take, and `dir` must stay alive
  // until then.
  TakeFrom(*request.part, false);
  return file;
}
