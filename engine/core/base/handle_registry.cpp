#include "engine/core/base/handle_registry.h"

#include <atomic>

#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"

namespace Fdisk {

namespace {

using Mode = Locking::ExclusiveOrShared;
using Guard = Locking::ScopedGuard<Mode>;

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

WiseObject<Registry::Impl::Database> DatabaseOf(const Registry::Impl* impl) {
  if (impl == nullptr || !impl->database) ThrowInternal(COMMON_LINE_TAG);
  return impl->database;
}

}  // namespace

// --- registry -----------------------------------------------------------------

Registry::Registry() : mutex_(new SharedMutex()), impl_(nullptr) {
  WiseObject<Impl::Database> database(new Impl::Database(mutex_));
  impl_ = new Impl(database);
}

Registry::~Registry() { delete impl_; }

WiseObject<Registry> Registry::Instance() {
  static Locking::Mutex<Locking::ExclusiveOnly> creationMutex;
  static WiseObject<Registry> instance;
  static std::atomic<bool> created{false};
  if (!created.load(std::memory_order_acquire)) {
    Locking::ScopedGuard<Locking::ExclusiveOnly> guard(&creationMutex);
    if (!created.load(std::memory_order_relaxed)) {
      instance = WiseObject<Registry>(new Registry());
      created.store(true, std::memory_order_release);
    }
  }
  // Empty only after the process has begun to exit.
  if (!instance) ThrowInternal(COMMON_LINE_TAG);
  return instance;
}

ObjectHandle Registry::GetHandle(InternalID id) {
  WiseObject<Registry> self = WiseFromThis();
  WiseObject<Impl::Database> database = DatabaseOf(impl_);
  ObjectHandle handle;
  {
    Guard shared(mutex_.get(), Mode::Shared);
    handle = database->FindHandle(id);
  }
  if (handle.IsValid()) return handle;
  // Never upgraded in place: another thread may have made it meanwhile.
  Guard exclusive(mutex_.get(), Mode::Exclusive);
  handle = database->FindHandle(id);
  if (handle.IsValid()) return handle;
  return database->CreateHandle(id);
}

InternalID Registry::FindId(const ObjectHandle& handle) {
  WiseObject<Registry> self = WiseFromThis();
  WiseObject<Impl::Database> database = DatabaseOf(impl_);
  Guard shared(mutex_.get(), Mode::Shared);
  return database->FindId(handle);
}

void Registry::GetSizes(size_t& ids, size_t& numbers) {
  WiseObject<Registry> self = WiseFromThis();
  WiseObject<Impl::Database> database = DatabaseOf(impl_);
  Guard shared(mutex_.get(), Mode::Shared);
  ids = database->IdCount();
  numbers = database->NumberCount();
}

InternalID Registry::ToInternalID(const ObjectHandle& handle) {
  if (!handle.IsValid()) return NullInternalID;
  ObjectHandle copy(handle);
  return Instance()->FindId(copy);
}

ObjectHandle Registry::ToObjectHandle(InternalID id) {
  if (!id.IsValid()) return ObjectHandle();
  return Instance()->GetHandle(id);
}

// --- database -------------------------------------------------------------------

ObjectHandle Registry::Impl::Database::FindHandle(InternalID id) const {
  auto it = idToHandle_.find(id);
  if (it == idToHandle_.end()) return ObjectHandle();
  // An entry whose implementation died but whose release still waits for the
  // exclusive lock answers the empty handle.
  WiseObject<ObjectHandle::Impl> impl = it->second.impl.Lock();
  if (!impl) return ObjectHandle();
  return ObjectHandle(std::move(impl));
}

ObjectHandle Registry::Impl::Database::CreateHandle(InternalID id) {
  // Numbers are unique among live implementations; 0 is the empty handle and
  // a number whose release is still pending stays taken.
  uint32_t number = nextNumber_++;
  while (number == 0 || numberToId_.count(number) != 0) number = nextNumber_++;
  WiseObject<Database> self = WiseFromThis();
  WiseObject<ObjectHandle::Impl> impl(
      new ObjectHandle::Impl(number, WiseObject<ObjectHandle::Impl::Observer>(self)));
  Entry& entry = idToHandle_[id];
  entry.impl = impl;
  entry.number = number;
  numberToId_[number] = id;
  return ObjectHandle(std::move(impl));
}

InternalID Registry::Impl::Database::FindId(const ObjectHandle& handle) const {
  if (!handle.IsValid()) return NullInternalID;
  auto it = numberToId_.find(handle.GetNumber());
  if (it == numberToId_.end())
    Error::Throw(COMMON_LINE_TAG, Codes::kIdNotFound, Common::Msg(Messages::kIdNotFound));
  return it->second;
}

void Registry::Impl::Database::Remove(uint32_t number) {
  auto it = numberToId_.find(number);
  if (it == numberToId_.end()) return;
  // A newer implementation of the same id may already have replaced the
  // entry; it stays.
  auto entry = idToHandle_.find(it->second);
  if (entry != idToHandle_.end() && entry->second.number == number) idToHandle_.erase(entry);
  numberToId_.erase(it);
  if (idToHandle_.empty()) nextNumber_ = 1;
}

void Registry::Impl::Database::OnHandleReleased(uint32_t number) {
  try {
    WiseObject<Database> self = WiseFromThis();
    Guard exclusive(mutex_.get(), Mode::Exclusive);
    Remove(number);
  } catch (const Common::Error& error) {
    Common::TraceError(4, error);
  } catch (...) {
    Common::TraceError(4, Error(COMMON_LINE_TAG, Codes::kInternalError,
                                Common::Msg(Messages::kInternalError)));
  }
}

}  // namespace Fdisk
