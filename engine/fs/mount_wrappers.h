/*
 * Puts a forwarding layer between callers and the driver's directories, files and iterators.
 * WrapObject picks the WrapperImpl specialization from the static type of the pointer and gives it
 * the same handle and the same shared guard list as its parent, so what is opened through a
 * wrapper can outlive that wrapper. A call goes to the object in wrapped_, objects in its result
 * pass through Wrap, and ErrorTransfer finishes the call. In the other direction, iterators and
 * compared directories are unwrapped before the driver sees them. Identity requests to Control are
 * answered from the handle and do not reach the driver.
 */
#pragma once
// Everything a mount hands out wraps what the driver made: the wrapper keeps
// the mount's guards (the device and, for a writable tree, the file-system
// guard) and the portion's handle alive, wraps every object it returns and
// moves the wrapped object's last error onto itself after each call.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/file.h"
#include "engine/core/base/object_bases.h"

namespace OrvCommon {

// Has no operations of its own: holding a reference is the whole protocol, and the release happens
// in the derived destructor.
class Guard {
 public:
  virtual ~Guard() = default;
};

// Releases its guards front to back.
class GuardList : public Guard {
 public:
  // The loop fixes the order, which the vector's own destructor does not promise: with A appended
  // before B, A is reset first. A reset drops just this list's reference, so a guard with another
  // owner lives on.
  ~GuardList() override {
    for (std::shared_ptr<Guard>& guard : guards_) guard.reset();
  }
  // Append order is release order, so a guard that needs another one during its own release has to
  // be appended before it. Wrappers share the list, so a guard added later also covers wrappers
  // that already exist.
  void Append(std::shared_ptr<Guard> guard) { guards_.push_back(std::move(guard)); }
  size_t Size() const noexcept { return guards_.size(); }

 private:
  std::vector<std::shared_ptr<Guard>> guards_;
};

// Turns a value into a guard: it is moved in and destroyed with the holder. With a smart pointer
// as T, the object pointed to stays alive at least as long as the guard list holds this entry.
template <class T>
class GuardingHolder : public Guard {
 public:
  explicit GuardingHolder(T held) : held_(std::move(held)) {}
  const T& Held() const noexcept { return held_; }

 private:
  T held_;
};

}  // namespace OrvCommon

namespace Fdisk {
namespace Mount {

using GuardListPtr = std::shared_ptr<OrvCommon::GuardList>;

// Marks an object as a wrapper. A dynamic_cast to this template recognizes one without knowing its
// concrete class, which is what UnwrapIterator and CompareLocation rely on.
template <class X>
class InterfaceWrapper : public X {
 public:
  // The pointer is borrowed: the wrapper keeps ownership, so it must not be deleted or used after
  // the wrapper is gone.
  virtual X* GetWrapped() const = 0;
};

// Declared without a general body, so wrapping a type that has no specialization below stops the
// build instead of producing an object without guards.
template <class X>
class WrapperImpl;

// The wrapper of `object` sharing `handle` and `guards`; null stays null.
// The object goes with the wrapper (also when making it fails).
template <class Y>
Y* WrapObject(Y* object, const ObjectHandle& handle, const GuardListPtr& guards);

// The driver's own iterator behind one of ours; anything else as it is.
inline const i_dir::iterator* UnwrapIterator(const i_dir::iterator* entry) noexcept;

namespace Detail {

// The characters sit lowest byte first: 'G' is 0x47, 'S' 0x53, 'Y' 0x59 and 'P' 0x50, which gives
// 0x50595347.
constexpr uint32_t kIdentityCode = 0x50595347;  // "GSYP"

// Moves the wrapped object's last error onto the wrapper once the call is done.
struct ErrorTransfer {
  // Both members are plain references, so the wrapper and its wrapped object have to outlive the
  // call.
  file_object& to;
  file_object& from;
  // Runs after the return value has been built, and also when the call throws. The replacement is
  // unconditional: if the wrapped object holds no error, an error left on the wrapper by an
  // earlier call is cleared.
  ~ErrorTransfer() { to.ReplaceError(from.TakeError()); }
};

// Field order is the order of release backwards: the wrapped object goes
// first, then the guards, then the handle.
template <class X>
class Fields {
 protected:
  // Takes ownership of `wrapped`. Since wrapped_ is initialized last, an exception while copying
  // the handle leaves the object to the unique_ptr in WrapObject. Nothing that can throw may
  // follow it during construction, or both owners would delete the object.
  Fields(X* wrapped, const ObjectHandle& handle, GuardListPtr guards)
      : handle_(handle), guards_(std::move(guards)), wrapped_(wrapped) {}
  template <class Y>
  Y* Wrap(Y* object) const {
    // The new wrapper copies the handle and the shared pointer to the guards, so it does not
    // depend on this wrapper staying alive.
    return WrapObject(object, handle_, guards_);
  }
  // Answers the identity request itself; true when it did.
  bool AnswerIdentity(file_object& self, void* request) const noexcept {
    // The first 32-bit word of a request is its code. For null or another code nothing is written,
    // and the caller forwards the request.
    if (request == nullptr || *static_cast<const uint32_t*>(request) != kIdentityCode) return false;
    // The answer goes into the second word, so an identity request needs at least 8 bytes: the
    // code at offset 0 and the handle's number at offset 4.
    static_cast<uint32_t*>(request)[1] = handle_.GetNumber();
    // No ErrorTransfer runs for a request answered here, so an older error has to be cleared by
    // hand.
    self.ReplaceError(Common::NoError);
    return true;
  }

  ObjectHandle handle_;
  // The list is shared, so its guards are let go when the last holder of the list goes, not with
  // the first wrapper deleted.
  GuardListPtr guards_;
  std::unique_ptr<X> wrapped_;
};

// The read side every directory wrapper forwards; D is what its directory
// opens answer.
template <class X, class D>
class DirectoryForwarder : public InterfaceWrapper<X>, protected Fields<X> {
 protected:
  using It = i_dir::iterator;
  using Fields<X>::Wrap;
  using Fields<X>::wrapped_;
  DirectoryForwarder(X* wrapped, const ObjectHandle& handle, GuardListPtr guards)
      : Fields<X>(wrapped, handle, std::move(guards)) {}
  // Bind the result to a named local. A discarded temporary would be destroyed at the end of its
  // own statement and move the error before the call was even made.
  ErrorTransfer Transfer() { return ErrorTransfer{*this, *wrapped_}; }

 public:
  X* GetWrapped() const override { return wrapped_.get(); }

  ri_file* OpenFile(const char16_t* name, bool noLock) override {
    // Declared first and so destroyed last, after Wrap. When the driver answers null there is no
    // new wrapper to carry an error, and the reason for the failure is found on this one.
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenFile(name, noLock));
  }
  ri_file* OpenFileAt(const It* entry, bool noLock) override {
    ErrorTransfer t = Transfer();
    // The entry usually comes from CreateIterator of a wrapper and is then a wrapper itself, so it
    // is translated back first.
    return Wrap(wrapped_->OpenFileAt(UnwrapIterator(entry), noLock));
  }
  // Identifiers are handed out unwrapped, so they need no translation on the way in.
  ri_file* OpenFileById(const file_identifier* id, bool noLock) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenFileById(id, noLock));
  }
  // The result type follows D: a ri_dir tree opens ri_dir directories here and a rio_dir tree
  // opens rio_dir ones, each with the matching wrapper.
  D* OpenDirectory(const char16_t* name) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenDirectory(name));
  }
  D* OpenDirectoryAt(const It* entry) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenDirectoryAt(UnwrapIterator(entry)));
  }
  D* OpenDirectoryById(const file_identifier* id) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenDirectoryById(id));
  }
  D* OpenDirectoryPath(const char16_t** path) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenDirectoryPath(path));
  }
  D* OpenSpecialDirectory(int32_t selector) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenSpecialDirectory(selector));
  }
  // Two errors can be in play: one on the new iterator, which WrapObject moves to the iterator's
  // wrapper, and one on the directory, which the transfer moves here.
  It* CreateIterator() override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->CreateIterator());
  }
  It* GetEntryIterator(const char16_t* name) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->GetEntryIterator(name));
  }
  It* GetEntryIteratorById(const file_identifier* id) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->GetEntryIteratorById(id));
  }
  It* GetSelfIterator() override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->GetSelfIterator());
  }
  // The text is not copied; its lifetime is whatever the wrapped directory gives it.
  const char16_t* GetPath() override {
    ErrorTransfer t = Transfer();
    return wrapped_->GetPath();
  }
  uint32_t CompareLocation(i_dir* other) override;
  int32_t CompareNames(const file_identifier* first, const file_identifier* second) override {
    ErrorTransfer t = Transfer();
    return wrapped_->CompareNames(first, second);
  }
  uint32_t GetCapabilities() override {
    ErrorTransfer t = Transfer();
    return wrapped_->GetCapabilities();
  }
  void GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) override {
    ErrorTransfer t = Transfer();
    wrapped_->GetVolumeInfo(total, free, available);
  }
  void GetVolumeLabel(char16_t* buffer, uint32_t size) override {
    ErrorTransfer t = Transfer();
    wrapped_->GetVolumeLabel(buffer, size);
  }
  // A plain forward, like GetSeparator, GetReserved, GetFileType and IsHostFileSystem: without a
  // transfer the wrapper keeps the last error of the call before.
  bool IsSeparator(char16_t c) override { return wrapped_->IsSeparator(c); }
  char16_t GetSeparator() override { return wrapped_->GetSeparator(); }
  uint32_t GetReserved() override { return wrapped_->GetReserved(); }
  void Control(void* request) override;
  // The sink is handed on as it is. The wrapper keeps no reference to it and does not stand
  // between it and the driver.
  void EnableNotification(i_dir::notification* sink) override {
    ErrorTransfer t = Transfer();
    wrapped_->EnableNotification(sink);
  }
  void RearmNotification() override {
    ErrorTransfer t = Transfer();
    wrapped_->RearmNotification();
  }
  uint32_t GetFileType() override { return wrapped_->GetFileType(); }
  bool IsHostFileSystem() override { return wrapped_->IsHostFileSystem(); }
  std::pair<ri_dir*, file_identifier*> LocateEntry(const file_identifier* id) override {
    ErrorTransfer t = Transfer();
    const std::pair<ri_dir*, file_identifier*> found = wrapped_->LocateEntry(id);
    // Owns the identifier while Wrap runs, because Wrap allocates and can throw; the identifier
    // would leak otherwise. WrapObject frees the directory itself in that case.
    std::unique_ptr<file_identifier> copy(found.second);
    ri_dir* directory = Wrap(found.first);
    // Both pointers now belong to the caller: the directory in its wrapper, or null if the driver
    // gave none, and the identifier as the driver made it.
    return {directory, copy.release()};
  }
  uint32_t QueryEntryWord(const char16_t* name, bool flag) override {
    ErrorTransfer t = Transfer();
    return wrapped_->QueryEntryWord(name, flag);
  }
  std::pair<uint32_t, uint32_t> QueryPairWords(const void* argument) override {
    ErrorTransfer t = Transfer();
    return wrapped_->QueryPairWords(argument);
  }
  uint32_t QueryWord() override {
    ErrorTransfer t = Transfer();
    return wrapped_->QueryWord();
  }
};

// Positioning, sizing and control, shared by the file wrappers.
template <class X>
class FileForwarder : public InterfaceWrapper<X>, protected Fields<X> {
 protected:
  using Fields<X>::wrapped_;
  FileForwarder(X* wrapped, const ObjectHandle& handle, GuardListPtr guards)
      : Fields<X>(wrapped, handle, std::move(guards)) {}
  ErrorTransfer Transfer() { return ErrorTransfer{*this, *wrapped_}; }

 public:
  X* GetWrapped() const override { return wrapped_.get(); }
  void Control(void* request) override {
    // Has to come before the transfer is created, whose destructor would overwrite the cleared
    // error with whatever the wrapped file holds.
    if (this->AnswerIdentity(*this, request)) return;
    ErrorTransfer t = Transfer();
    wrapped_->Control(request);
  }
  // Neither position nor size is cached in the wrapper. Moving the wrapped file through GetWrapped
  // therefore also moves what is seen here.
  void Seek(uint64_t position) override {
    ErrorTransfer t = Transfer();
    wrapped_->Seek(position);
  }
  uint64_t Tell(int64_t offset) override {
    ErrorTransfer t = Transfer();
    return wrapped_->Tell(offset);
  }
  uint64_t SeekEnd(uint64_t offset) override {
    ErrorTransfer t = Transfer();
    return wrapped_->SeekEnd(offset);
  }
  void Rewind() override {
    ErrorTransfer t = Transfer();
    wrapped_->Rewind();
  }
  uint64_t GetSize() override {
    ErrorTransfer t = Transfer();
    return wrapped_->GetSize();
  }
  // Unlocking is common to the file wrappers, while taking a lock is left to the specializations:
  // LockShared in the ri_file one, LockExclusive in the ro_file one.
  void Unlock(uint64_t offset, uint64_t length) override {
    ErrorTransfer t = Transfer();
    wrapped_->Unlock(offset, length);
  }
};

// The entry changes of the writable side, forwarded as they are.
template <class Base>
class WritableForwarder : public Base {
 protected:
  using Base::Base;
  using ErrorTransfer = Detail::ErrorTransfer;

 public:
  // The entry changes return nothing and check nothing here, so the last error on the wrapper is
  // where a caller reads the driver's refusal.
  void DeleteFile(const char16_t* name) override {
    // Built in place because WritableDirectoryBase offers no Transfer. The `this->` is needed
    // since wrapped_ lives in a base that depends on the template argument, where a bare name is
    // not looked up.
    ErrorTransfer t{*this, *this->wrapped_};
    this->wrapped_->DeleteFile(name);
  }
  void Rename(const char16_t* oldName, const char16_t* newName) override {
    ErrorTransfer t{*this, *this->wrapped_};
    this->wrapped_->Rename(oldName, newName);
  }
  void CreateHardLink(const char16_t* name, const char16_t* existingName) override {
    ErrorTransfer t{*this, *this->wrapped_};
    this->wrapped_->CreateHardLink(name, existingName);
  }
  void CreateSymlink(const char16_t* name, const char16_t* target, uint32_t first, uint32_t second) override {
    ErrorTransfer t{*this, *this->wrapped_};
    this->wrapped_->CreateSymlink(name, target, first, second);
  }
  // The attribute block passes through as an untyped pointer; its layout is a matter between the
  // caller and the driver.
  void SetAttributes(const char16_t* name, const void* attr) override {
    ErrorTransfer t{*this, *this->wrapped_};
    this->wrapped_->SetAttributes(name, attr);
  }
  void SetFileAttributes(const char16_t* name, uint32_t attributes) override {
    ErrorTransfer t{*this, *this->wrapped_};
    this->wrapped_->SetFileAttributes(name, attributes);
  }
  void SetPermissions(const char16_t* name, uint32_t mode) override {
    ErrorTransfer t{*this, *this->wrapped_};
    this->wrapped_->SetPermissions(name, mode);
  }
  void SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) override {
    ErrorTransfer t{*this, *this->wrapped_};
    this->wrapped_->SetOwner(name, uid, gid);
  }
  void CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major, uint32_t minor) override {
    ErrorTransfer t{*this, *this->wrapped_};
    this->wrapped_->CreateNode(name, kind, permissions, major, minor);
  }
  void CreateDirectory(const char16_t* name, const void* attr) override {
    ErrorTransfer t{*this, *this->wrapped_};
    this->wrapped_->CreateDirectory(name, attr);
  }
  void RemoveDirectory(const char16_t* name) override {
    ErrorTransfer t{*this, *this->wrapped_};
    this->wrapped_->RemoveDirectory(name);
  }
};

// The writable side alone.
class WritableDirectoryBase : public InterfaceWrapper<ro_dir>, protected Fields<ro_dir> {
 protected:
  // Supplies WritableForwarder with a wrapped_ and no read calls. GetWrapped is left open, so the
  // class stays abstract until WrapperImpl<ro_dir> defines it.
  WritableDirectoryBase(ro_dir* wrapped, const ObjectHandle& handle, GuardListPtr guards)
      : Fields(wrapped, handle, std::move(guards)) {}
};

}  // namespace Detail

// Adds just a constructor to DirectoryForwarder. What it opens is again a ri_file, a ri_dir or an
// iterator, so no write call becomes reachable from such a tree.
template <>
class WrapperImpl<ri_dir> : public Detail::DirectoryForwarder<ri_dir, ri_dir> {
 public:
  WrapperImpl(ri_dir* wrapped, const ObjectHandle& handle, GuardListPtr guards)
      : DirectoryForwarder(wrapped, handle, std::move(guards)) {}
};

// Stacks the entry changes on the read side. Both halves use the same wrapped_, so reads and
// changes go to one driver object.
template <>
class WrapperImpl<rio_dir> : public Detail::WritableForwarder<Detail::DirectoryForwarder<rio_dir, rio_dir>> {
 public:
  // What the driver mount builds over the root.
  WrapperImpl(rio_dir* wrapped, const ObjectHandle& handle, GuardListPtr guards)
      : WritableForwarder(wrapped, handle, std::move(guards)) {}
  using ErrorTransfer = Detail::ErrorTransfer;

  using DirectoryForwarder::OpenDirectoryPath;
  // The overload for a single string, beside the `const char16_t**` form that the
  // using-declaration above keeps visible. The cast to o_dir makes the call resolve in that
  // interface, and the ro_dir it returns gets the ro_dir wrapper.
  ro_dir* OpenDirectoryPath(const char16_t* path) override {
    ErrorTransfer t = Transfer();
    return Wrap(static_cast<o_dir*>(wrapped_.get())->OpenDirectoryPath(path));
  }
  // The copy shares the handle and guards with this wrapper but owns its own driver directory, so
  // either one can be deleted first.
  rio_dir* Duplicate() override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->Duplicate());
  }
  // The three overloads differ in how the entry is named; just the iterator form has to be
  // translated for the driver.
  ro_file* OpenFileForWrite(const char16_t* name, bool noLock) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenFileForWrite(name, noLock));
  }
  ro_file* OpenFileForWrite(const It* entry, bool noLock) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenFileForWrite(UnwrapIterator(entry), noLock));
  }
  ro_file* OpenFileForWrite(const file_identifier* id, bool noLock) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenFileForWrite(id, noLock));
  }
  rio_file* OpenFileReadWrite(const char16_t* name, bool noLock) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenFileReadWrite(name, noLock));
  }
  rio_file* OpenFileReadWrite(const It* entry, bool noLock) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenFileReadWrite(UnwrapIterator(entry), noLock));
  }
  rio_file* OpenFileReadWrite(const file_identifier* id, bool noLock) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->OpenFileReadWrite(id, noLock));
  }
  // Returns a file for both reading and writing, while CreateFile of the ro_dir wrapper returns a
  // ro_file.
  rio_file* CreateFile(const char16_t* name, bool noLock, const void* attr) override {
    ErrorTransfer t = Transfer();
    return Wrap(wrapped_->CreateFile(name, noLock, attr));
  }
};

// Entries are reached by name or path alone in this specialization, so no iterator has to be
// unwrapped.
template <>
class WrapperImpl<ro_dir> : public Detail::WritableForwarder<Detail::WritableDirectoryBase> {
 public:
  WrapperImpl(ro_dir* wrapped, const ObjectHandle& handle, GuardListPtr guards)
      : WritableForwarder(wrapped, handle, std::move(guards)) {}
  ro_dir* GetWrapped() const override { return wrapped_.get(); }

  ro_file* OpenFileForWrite(const char16_t* name, bool noLock) override {
    Detail::ErrorTransfer t{*this, *wrapped_};
    return Wrap(wrapped_->OpenFileForWrite(name, noLock));
  }
  ro_file* CreateFile(const char16_t* name, bool noLock, const void* attr) override {
    Detail::ErrorTransfer t{*this, *wrapped_};
    return Wrap(wrapped_->CreateFile(name, noLock, attr));
  }
  ro_dir* OpenDirectory(const char16_t* name) override {
    Detail::ErrorTransfer t{*this, *wrapped_};
    return Wrap(wrapped_->OpenDirectory(name));
  }
  ro_dir* OpenDirectoryPath(const char16_t* path) override {
    Detail::ErrorTransfer t{*this, *wrapped_};
    return Wrap(wrapped_->OpenDirectoryPath(path));
  }
  void Control(void* request) override {
    if (AnswerIdentity(*this, request)) return;
    Detail::ErrorTransfer t{*this, *wrapped_};
    wrapped_->Control(request);
  }
};

template <>
class WrapperImpl<ri_file> : public Detail::FileForwarder<ri_file> {
 public:
  WrapperImpl(ri_file* wrapped, const ObjectHandle& handle, GuardListPtr guards)
      : FileForwarder(wrapped, handle, std::move(guards)) {}
  // `count` is filled in by the wrapped file directly. The call returns nothing, so check the
  // wrapper's last error before relying on the count; the same holds for Write.
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    Detail::ErrorTransfer t = Transfer();
    wrapped_->Read(buffer, size, count);
  }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    Detail::ErrorTransfer t = Transfer();
    wrapped_->LockShared(offset, length, wait);
  }
};

template <>
class WrapperImpl<ro_file> : public Detail::FileForwarder<ro_file> {
 public:
  WrapperImpl(ro_file* wrapped, const ObjectHandle& handle, GuardListPtr guards)
      : FileForwarder(wrapped, handle, std::move(guards)) {}
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    Detail::ErrorTransfer t = Transfer();
    wrapped_->Write(buffer, size, count);
  }
  void Flush() override {
    Detail::ErrorTransfer t = Transfer();
    wrapped_->Flush();
  }
  void SetSize(uint64_t size) override {
    Detail::ErrorTransfer t = Transfer();
    wrapped_->SetSize(size);
  }
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override {
    Detail::ErrorTransfer t = Transfer();
    wrapped_->LockExclusive(offset, length, wait);
  }
};

// Locks of a read-write file are not passed on: both answer "not supported".
template <>
class WrapperImpl<rio_file> : public Detail::FileForwarder<rio_file> {
 public:
  WrapperImpl(rio_file* wrapped, const ObjectHandle& handle, GuardListPtr guards)
      : FileForwarder(wrapped, handle, std::move(guards)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    Detail::ErrorTransfer t = Transfer();
    wrapped_->Read(buffer, size, count);
  }
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    Detail::ErrorTransfer t = Transfer();
    wrapped_->Write(buffer, size, count);
  }
  // Passed on: otherwise a flush through the read-write file writes nothing.
  void Flush() override {
    Detail::ErrorTransfer t = Transfer();
    wrapped_->Flush();
  }
  void SetSize(uint64_t size) override {
    Detail::ErrorTransfer t = Transfer();
    wrapped_->SetSize(size);
  }
};

// Iterators are wrapped too, so one kept after the rest of the tree still
// holds the device it reads.
template <>
class WrapperImpl<i_dir::iterator> : public InterfaceWrapper<i_dir::iterator>,
                                     protected Detail::Fields<i_dir::iterator> {
 public:
  WrapperImpl(i_dir::iterator* wrapped, const ObjectHandle& handle, GuardListPtr guards)
      : Fields(wrapped, handle, std::move(guards)) {}
  i_dir::iterator* GetWrapped() const override { return wrapped_.get(); }

  void Control(void* request) override {
    if (AnswerIdentity(*this, request)) return;
    Forward([&] { wrapped_->Control(request); });
  }
  // Check the wrapper's error right after this call. The next getter ends in its own transfer and
  // replaces the error, so a failure reported by Next could go unnoticed.
  void Next() override { Forward([&] { wrapped_->Next(); }); }
  // The identifier is returned without a wrapper and holds neither handle nor guards.
  file_identifier* GetIdentifier() override { return Forward([&] { return wrapped_->GetIdentifier(); }); }
  // No string is copied by this or the other text getters; the pointer is the one the driver's
  // iterator returned.
  const char16_t* GetName() override { return Forward([&] { return wrapped_->GetName(); }); }
  const char16_t* GetShortName() override { return Forward([&] { return wrapped_->GetShortName(); }); }
  const char16_t* GetDisplayName() override { return Forward([&] { return wrapped_->GetDisplayName(); }); }
  const char16_t* GetPrincipalName() override { return Forward([&] { return wrapped_->GetPrincipalName(); }); }
  uint64_t GetSize() override { return Forward([&] { return wrapped_->GetSize(); }); }
  uint64_t GetAllocatedSize() override { return Forward([&] { return wrapped_->GetAllocatedSize(); }); }
  uint32_t GetFileType() override { return Forward([&] { return wrapped_->GetFileType(); }); }
  uint64_t GetModificationTime() override { return Forward([&] { return wrapped_->GetModificationTime(); }); }
  uint64_t GetChangeTime() override { return Forward([&] { return wrapped_->GetChangeTime(); }); }
  uint64_t GetCreationTime() override { return Forward([&] { return wrapped_->GetCreationTime(); }); }
  uint64_t GetAccessTime() override { return Forward([&] { return wrapped_->GetAccessTime(); }); }
  uint32_t GetAttributes() override { return Forward([&] { return wrapped_->GetAttributes(); }); }
  uint32_t GetMode() override { return Forward([&] { return wrapped_->GetMode(); }); }
  bool IsHidden() override { return Forward([&] { return wrapped_->IsHidden(); }); }
  uint32_t GetUid() override { return Forward([&] { return wrapped_->GetUid(); }); }
  uint32_t GetGid() override { return Forward([&] { return wrapped_->GetGid(); }); }
  uint64_t GetReserved20() override { return Forward([&] { return wrapped_->GetReserved20(); }); }
  uint32_t GetLinkCount() override { return Forward([&] { return wrapped_->GetLinkCount(); }); }
  uint32_t GetDeviceMajor() override { return Forward([&] { return wrapped_->GetDeviceMajor(); }); }
  uint32_t GetDeviceMinor() override { return Forward([&] { return wrapped_->GetDeviceMinor(); }); }
  uint32_t GetSubdirectoriesFlag() override { return Forward([&] { return wrapped_->GetSubdirectoriesFlag(); }); }
  uint64_t GetFileId() override { return Forward([&] { return wrapped_->GetFileId(); }); }
  const char16_t* GetLinkTarget() override { return Forward([&] { return wrapped_->GetLinkTarget(); }); }
  bool IsNameWhole() override { return Forward([&] { return wrapped_->IsNameWhole(); }); }

 private:
  // Evaluates the call first and moves the error when `t` goes out of scope. Returning a void
  // expression is allowed, so Next and Control take the same path as the getters.
  template <class F>
  auto Forward(F&& call) -> decltype(call()) {
    Detail::ErrorTransfer t{*this, *wrapped_};
    return call();
  }
};

// Stands after the specializations because its body creates a WrapperImpl<Y> and needs the
// complete type.
template <class Y>
Y* WrapObject(Y* object, const ObjectHandle& handle, const GuardListPtr& guards) {
  // Wrappers use wrapped_ without testing it, so null must never get into one.
  if (object == nullptr) return nullptr;
  std::unique_ptr<Y> owned(object);
  Y* wrapper = new WrapperImpl<Y>(owned.get(), handle, guards);
  // The wrapper is now the sole owner, and `object` remains usable as a borrowed pointer for the
  // error check.
  owned.release();
  // An object born with an error (the listing of an empty folder stands at
  // its end) shows it at once, as the driver's own object does: a caller
  // that asks HasError first must not read on.
  if (object->HasError()) wrapper->ReplaceError(object->TakeError());
  return wrapper;
}

namespace Detail {

template <class X, class D>
uint32_t DirectoryForwarder<X, D>::CompareLocation(i_dir* other) {
  // Compare the driver's directories, whatever wrappers they sit in.
  while (other != nullptr) {
    // Takes off one layer per round. A wrapper around a wrapper around a driver directory needs
    // two rounds, and the third ends the loop.
    if (auto* read = dynamic_cast<InterfaceWrapper<ri_dir>*>(other)) {
      other = read->GetWrapped();
    } else if (auto* both = dynamic_cast<InterfaceWrapper<rio_dir>*>(other)) {
      other = both->GetWrapped();
    } else {
      break;
    }
  }
  // Null is answered with 2 without asking the driver, and the wrapper's last error stays as it
  // was.
  if (other == nullptr) return 2;
  ErrorTransfer t = Transfer();
  return wrapped_->CompareLocation(other);
}

template <class X, class D>
void DirectoryForwarder<X, D>::Control(void* request) {
  if (this->AnswerIdentity(*this, request)) return;
  ErrorTransfer t = Transfer();
  // A null request is not answered above and gets this far, so it is tested before its code is
  // read; the driver then receives it through the last line.
  if (request != nullptr && *static_cast<const uint32_t*>(request) == ControlCode('G', 'P', 'H', 'L')) {
    // The driver knows only its own iterators.
    auto* asked = static_cast<FirstSectorRequest*>(request);
    // The structure belongs to the caller. Its iterator is swapped for the driver's own during the
    // call and put back afterwards, so the caller finds the wrapper it passed in.
    const i_dir::iterator* given = asked->entry;
    asked->entry = UnwrapIterator(given);
    wrapped_->Control(request);
    asked->entry = given;
    return;
  }
  wrapped_->Control(request);
}

}  // namespace Detail

inline const i_dir::iterator* UnwrapIterator(const i_dir::iterator* entry) noexcept {
  // Casting null gives null, so a null entry is returned as null. One layer is removed, which is
  // what one Wrap adds.
  const auto* ours = dynamic_cast<const InterfaceWrapper<i_dir::iterator>*>(entry);
  return ours != nullptr ? ours->GetWrapped() : entry;
}

}  // namespace Mount
}  // namespace Fdisk
