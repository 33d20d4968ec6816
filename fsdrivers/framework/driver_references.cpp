#include "fsdrivers/framework/driver_references.h"

#include <cstring>

#include "common/line_tag.h"
#include "common/mutex.h"

namespace {


void StoreU64(uint32_t* words, uint64_t value) {
  words[0] = static_cast<uint32_t>(value);
  words[1] = static_cast<uint32_t>(value >> 32);
}

}  // namespace

// ---- making

FileSystemDriver::FileReference* FileSystemDriver::MakeFileReference(FileSystemDriver* driver, FileObject* object,
                                                                     bool writable, bool noLock) {
  FileReference* made = nullptr;
  try {
    const bool refused = writable ? (noLock ? object->lockHolders != 0 : object->references != 0)
                                  : (noLock ? object->writers != 0 && object->lockHolders != 0 : object->writers != 0);
    if (refused) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
    made = new FileReference(driver, object, writable, noLock);
  } catch (...) {
    if (object->references == 0) delete object;
    throw;
  }
  ++object->references;
  if (!noLock) ++object->lockHolders;
  if (writable && object->writers++ == 0) driver->writeOpenList_.PushFront(object);
  return made;
}

FileSystemDriver::IteratorReference* FileSystemDriver::MakeIteratorReference(FileSystemDriver* driver,
                                                                             IteratorObject* object) {
  IteratorReference* made = nullptr;
  try {
    made = new IteratorReference(driver, object);
  } catch (...) {
    delete object;
    throw;
  }
  if (!object) made->SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
  return made;
}

// ---- files

FileSystemDriver::FileReference::FileReference(FileSystemDriver* driver, FileObject* object, bool writable,
                                               bool noLock) noexcept
    : driver_(driver), object_(object), writable_(writable), noLock_(noLock) {
  driver_->AddRef();
}

FileSystemDriver::FileReference::~FileReference() {
  try {
    UnderOutOfMemoryGuard([&] {
      Common::MutexGuard lock(driver_->ObjectMutex());
      if (!noLock_) --object_->lockHolders;
      if (writable_ && --object_->writers == 0) {
        object_->Unlink();
        try {
          object_->Flush();
        } catch (const Common::Error&) {
          // Nobody is left to tell; the driver's next FlushAll writes what the cache holds.
        }
      }
      if (--object_->references == 0) delete object_;
    });
  } catch (...) {
    // A destructor must not throw.
  }
  ReleaseFileSystemHandler(driver_);
}

template <class F>
bool FileSystemDriver::FileReference::Guarded(F&& call) {
  try {
    UnderOutOfMemoryGuard([&] {
      Common::MutexGuard lock(driver_->ObjectMutex());
      call();
    });
    return true;
  } catch (const Common::Error& e) {
    SetError(e);
    return false;
  }
}

void FileSystemDriver::FileReference::Read(void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError()) return;
  uint32_t done = 0;
  Guarded([&] { object_->ReadAt(buffer, position_, size, &done); });
  position_ += done;
  count = done;
}

void FileSystemDriver::FileReference::Write(const void* buffer, uint32_t size, uint32_t& count) {
  count = 0;
  if (HasError()) return;
  uint32_t done = 0;
  try {
    UnderOutOfMemoryGuard([&] {
      Common::MutexGuard lock(driver_->ObjectMutex());
      object_->WriteAt(buffer, position_, size, &done);
    });
  } catch (const Common::Error& e) {
    // A full volume shows only in the short count; the file stays usable.
    if (e.Code() != Common::kErrDiskFull) SetError(e);
  }
  position_ += done;
  count = done;
}

void FileSystemDriver::FileReference::Flush() {
  if (HasError()) return;
  Guarded([&] { driver_->FlushAll(); });
}

void FileSystemDriver::FileReference::Seek(uint64_t position) {
  if (!HasError()) position_ = position;
}

uint64_t FileSystemDriver::FileReference::Tell(int64_t offset) {
  if (!HasError()) position_ += static_cast<uint64_t>(offset);
  return position_;
}

uint64_t FileSystemDriver::FileReference::SeekEnd(uint64_t offset) {
  if (HasError()) return position_;
  const uint64_t size = GetSize();
  if (!HasError()) position_ = size + offset;
  return position_;
}

uint64_t FileSystemDriver::FileReference::GetSize() {
  uint64_t size = 0;
  // Asked even with an error pending.
  try {
    UnderOutOfMemoryGuard([&] {
      Common::MutexGuard lock(driver_->ObjectMutex());
      size = object_->GetSize();
    });
  } catch (const Common::Error& e) {
    SetError(e);
    return 0;
  }
  return size;
}

void FileSystemDriver::FileReference::SetSize(uint64_t size) {
  if (HasError()) return;
  Guarded([&] { object_->SetSize(size); });
}

void FileSystemDriver::FileReference::Control(void* request) {
  if (HasError()) return;
  uint32_t* words = static_cast<uint32_t*>(request);
  if (!words) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return;
  }
  const uint32_t code = words[0];
  if ((code == ControlCode('D', 'F', 'R', 'G') || code == ControlCode('S', 'F', 'T', 'M')) && !writable_) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrReadOnly));
    return;
  }
  if (code == ControlCode('G', 'S', 'E', 'C')) {
    Guarded([&] {
      uint64_t first = 0, count = 0;
      object_->GetExtent(position_, &first, &count);
      StoreU64(words + 1, first);
      StoreU64(words + 3, count);
      // The sector is the volume's own: the asker adds the volume's start.
      reinterpret_cast<uint8_t*>(request)[20] = 0;
    });
    return;
  }
  Guarded([&] { object_->Control(words); });
}

// ---- iterators

FileSystemDriver::IteratorReference::IteratorReference(FileSystemDriver* driver, IteratorObject* object) noexcept
    : driver_(driver), object_(object) {
  driver_->AddRef();
}

FileSystemDriver::IteratorReference::~IteratorReference() {
  if (object_) {
    try {
      UnderOutOfMemoryGuard([&] {
        Common::MutexGuard lock(driver_->ObjectMutex());
        delete object_;
      });
    } catch (...) {
      // A destructor must not throw.
    }
  }
  ReleaseFileSystemHandler(driver_);
}

FileSystemDriver::IteratorObject* FileSystemDriver::IteratorReference::GetObject() const {
  if (!object_) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd);
  return object_;
}

template <class R, class F>
R FileSystemDriver::IteratorReference::Ask(F&& call) {
  if (HasError()) return R();
  if (!object_) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
    return R();
  }
  R result = R();
  try {
    UnderOutOfMemoryGuard([&] {
      Common::MutexGuard lock(driver_->ObjectMutex());
      result = call(object_);
    });
  } catch (const Common::Error& e) {
    SetError(e);
    return R();
  }
  return result;
}

void FileSystemDriver::IteratorReference::Next() {
  if (HasError()) return;
  if (!object_) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
    return;
  }
  try {
    UnderOutOfMemoryGuard([&] {
      Common::MutexGuard lock(driver_->ObjectMutex());
      bool more = false;
      try {
        more = object_->Next();
      } catch (const Common::Error&) {
        delete object_;
        object_ = nullptr;
        throw;
      }
      if (!more) {
        delete object_;
        object_ = nullptr;
        throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd);
      }
    });
  } catch (const Common::Error& e) {
    SetError(e);
  }
}

file_identifier* FileSystemDriver::IteratorReference::GetIdentifier() {
  return Ask<file_identifier*>([](IteratorObject* o) { return o->GetIdentifier(); });
}
const char16_t* FileSystemDriver::IteratorReference::GetName() {
  return Ask<const char16_t*>([](IteratorObject* o) { return o->GetName(); });
}
const char16_t* FileSystemDriver::IteratorReference::GetShortName() {
  return Ask<const char16_t*>([](IteratorObject* o) { return o->GetShortName(); });
}
uint64_t FileSystemDriver::IteratorReference::GetSize() {
  return Ask<uint64_t>([](IteratorObject* o) { return o->GetSize(); });
}
uint64_t FileSystemDriver::IteratorReference::GetAllocatedSize() {
  return Ask<uint64_t>([](IteratorObject* o) { return o->GetAllocatedSize(); });
}
uint32_t FileSystemDriver::IteratorReference::GetFileType() {
  return Ask<uint32_t>([](IteratorObject* o) { return o->GetKind(); });
}
uint64_t FileSystemDriver::IteratorReference::GetModificationTime() {
  return Ask<uint64_t>([](IteratorObject* o) { return o->GetModificationTime(); });
}
uint64_t FileSystemDriver::IteratorReference::GetChangeTime() {
  return Ask<uint64_t>([](IteratorObject* o) { return o->GetChangeTime(); });
}
uint64_t FileSystemDriver::IteratorReference::GetCreationTime() {
  return Ask<uint64_t>([](IteratorObject* o) { return o->GetCreationTime(); });
}
uint64_t FileSystemDriver::IteratorReference::GetAccessTime() {
  return Ask<uint64_t>([](IteratorObject* o) { return o->GetAccessTime(); });
}
uint32_t FileSystemDriver::IteratorReference::GetAttributes() {
  return Ask<uint32_t>([](IteratorObject* o) { return o->GetAttributes(); });
}
uint32_t FileSystemDriver::IteratorReference::GetMode() {
  return Ask<uint32_t>([](IteratorObject* o) { return o->GetMode(); });
}
bool FileSystemDriver::IteratorReference::IsHidden() {
  return Ask<bool>([](IteratorObject* o) { return o->IsHidden(); });
}
uint32_t FileSystemDriver::IteratorReference::GetUid() {
  return Ask<uint32_t>([](IteratorObject* o) { return o->GetUid(); });
}
uint32_t FileSystemDriver::IteratorReference::GetGid() {
  return Ask<uint32_t>([](IteratorObject* o) { return o->GetGid(); });
}
uint32_t FileSystemDriver::IteratorReference::GetLinkCount() {
  return Ask<uint32_t>([](IteratorObject* o) { return o->GetLinkCount(); });
}
uint32_t FileSystemDriver::IteratorReference::GetDeviceMajor() {
  return Ask<uint32_t>([](IteratorObject* o) { return o->GetDeviceMajor(); });
}
uint32_t FileSystemDriver::IteratorReference::GetDeviceMinor() {
  return Ask<uint32_t>([](IteratorObject* o) { return o->GetDeviceMinor(); });
}
uint64_t FileSystemDriver::IteratorReference::GetFileId() {
  return Ask<uint64_t>([](IteratorObject* o) { return o->GetFileId(); });
}
const char16_t* FileSystemDriver::IteratorReference::GetLinkTarget() {
  return Ask<const char16_t*>([](IteratorObject* o) { return o->GetLinkTarget(); });
}
bool FileSystemDriver::IteratorReference::IsNameWhole() {
  return Ask<bool>([](IteratorObject* o) { return o->IsNameWhole(); });
}

void FileSystemDriver::IteratorReference::Control(void* request) {
  if (HasError()) return;
  if (!object_) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
    return;
  }
  auto* asked = static_cast<SecurityRequest*>(request);
  if (!asked || asked->code != ControlCode('G', 'R', 'S', 'Q')) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return;
  }
  Ask<int>([&](IteratorObject* o) {
    asked->size = o->GetSecurity(&asked->record);
    return 0;
  });
}

namespace DriverReferences {

FileSystemDriver::IteratorObject* ObjectOf(FileSystemDriver* driver, const i_dir::iterator* entry) {
  const auto* ref = dynamic_cast<const FileSystemDriver::IteratorReference*>(entry);
  // Only an iterator this driver handed out leads to one of its objects.
  if (!ref || ref->Driver() != driver) throw Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  return ref->GetObject();
}

}  // namespace DriverReferences
