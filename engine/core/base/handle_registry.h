#pragma once
// The process-wide object-handle registry: turns ids into handles and back.
// It keeps one shared handle implementation per id while any handle of it is
// alive and forgets the pair when the last one goes. Handle numbers are
// meaningful only while the handles that carry them live.
#include <cstdint>
#include <map>

#include "engine/core/base/id_object.h"
#include "engine/core/base/locking.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

class Registry : public EnableWiseFromThis<Registry> {
 public:
  using SharedMutex = Locking::Mutex<Locking::ExclusiveOrShared>;

  class Impl;

  // The registry, created on the first call.
  static WiseObject<Registry> Instance();

  // The live handle of the id, or a new one. The id is not the null id.
  ObjectHandle GetHandle(InternalID id);
  // The id the handle was made for; 0 for the empty handle. An unknown
  // number throws 0x101C04.
  InternalID FindId(const ObjectHandle& handle);

  // The empty handle gives the null id without touching the registry.
  static InternalID ToInternalID(const ObjectHandle& handle);
  // The null id gives the empty handle.
  static ObjectHandle ToObjectHandle(InternalID id);

  // Numbers of live entries in the two maps; for tests and diagnostics.
  void GetSizes(size_t& ids, size_t& numbers);
  // The registry's reader/writer lock (shared with its database).
  const WiseObject<SharedMutex>& GetMutex() const noexcept { return mutex_; }

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

 private:
  Registry();

  WiseObject<SharedMutex> mutex_;
  Impl* impl_;
};

class Registry::Impl {
 public:
  class Database;

  explicit Impl(const WiseObject<Database>& database) : database(database) {}
  WiseObject<Database> database;
};

class Registry::Impl::Database : public EnableWiseFromThis<Database>,
                                 public ObjectHandle::Impl::Observer {
 public:
  explicit Database(const WiseObject<SharedMutex>& mutex) : mutex_(mutex), nextNumber_(1) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  virtual ~Database() = default;

  // All but OnHandleReleased expect the registry's mutex held: FindHandle
  // shared or exclusive, FindId shared, CreateHandle and Remove exclusive.
  ObjectHandle FindHandle(InternalID id) const;
  ObjectHandle CreateHandle(InternalID id);
  InternalID FindId(const ObjectHandle& handle) const;
  void Remove(uint32_t number);

  // Takes the exclusive lock itself; runs on whatever thread dropped the
  // last handle of the number.
  void OnHandleReleased(uint32_t number) override;

  const WiseObject<SharedMutex>& GetMutex() const noexcept { return mutex_; }
  size_t IdCount() const noexcept { return idToHandle_.size(); }
  size_t NumberCount() const noexcept { return numberToId_.size(); }

 private:
  // The number is kept beside the weak reference so a late release can tell
  // whether the entry still names its implementation without touching it.
  struct Entry {
    WeakObject<ObjectHandle::Impl> impl;
    uint32_t number;
  };

  WiseObject<SharedMutex> mutex_;
  std::map<InternalID, Entry> idToHandle_;
  std::map<uint32_t, InternalID> numberToId_;
  uint32_t nextNumber_;
};

}  // namespace Fdisk
