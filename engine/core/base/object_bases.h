#pragma once
// Abstract bases of engine objects and the client-visible handle value. A
// handle names an object by a number that the object-handle registry maps to
// the object's id, so one handle names the object on every stage.
#include <cstdint>
#include <mutex>
#include <string>

#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {

// The persistent identifier of an engine object: an 8-bit text, ordered byte
// by byte.
using PersistentID = std::string;

class ObjectHandle {
 public:
  class Impl;

  // The empty, invalid handle (number 0).
  ObjectHandle() noexcept : number_(0) {}
  explicit ObjectHandle(const WiseObject<Impl>& impl) noexcept;
  explicit ObjectHandle(WiseObject<Impl>&& impl) noexcept;

  uint32_t GetNumber() const noexcept { return number_; }
  bool IsValid() const noexcept { return number_ != 0; }
  // The shared implementation; empty for the empty handle.
  const WiseObject<Impl>& GetImpl() const noexcept { return impl_; }

  friend bool operator==(const ObjectHandle& a, const ObjectHandle& b) noexcept {
    return a.number_ == b.number_;
  }
  friend bool operator!=(const ObjectHandle& a, const ObjectHandle& b) noexcept {
    return a.number_ != b.number_;
  }
  friend bool operator<(const ObjectHandle& a, const ObjectHandle& b) noexcept {
    return a.number_ < b.number_;
  }

 private:
  uint32_t number_;
  WiseObject<Impl> impl_;
};

// One per live handle number; made only by the registry. Its death tells the
// registry to forget the number.
class ObjectHandle::Impl {
 public:
  class Observer {
   public:
    virtual void OnHandleReleased(uint32_t number) = 0;

   protected:
    ~Observer() = default;
  };

  Impl(uint32_t number, const WiseObject<Observer>& observer) noexcept
      : number_(number), observer_(observer) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  uint32_t GetNumber() const noexcept { return number_; }

 private:
  uint32_t number_;
  WiseObject<Observer> observer_;
};

inline ObjectHandle::ObjectHandle(const WiseObject<Impl>& impl) noexcept
    : number_(impl ? impl->GetNumber() : 0), impl_(impl) {}
inline ObjectHandle::ObjectHandle(WiseObject<Impl>&& impl) noexcept
    : number_(impl ? impl->GetNumber() : 0), impl_(std::move(impl)) {}

class HandledObject {
 public:
  virtual ~HandledObject() = default;
  virtual ObjectHandle GetHandle() const = 0;
};

class PersistentIDObject {
 public:
  virtual ~PersistentIDObject() = default;
  virtual PersistentID GetPersistentID() const = 0;
};

class PropertyObject {
 public:
  virtual ~PropertyObject() = default;
  virtual const NamedVars::VarContainer& GetProperties() const = 0;
  virtual NamedVars::VarContainer& GetProperties() = 0;
};

// Keeps the object's properties in its own bag; both forms answer the same
// container, nothing is copied.
class PropertyObjectImpl : public virtual PropertyObject {
 public:
  PropertyObjectImpl() = default;
  PropertyObjectImpl(const PropertyObjectImpl& other) : PropertyObject(other), properties_(other.properties_) {}
  PropertyObjectImpl& operator=(const PropertyObjectImpl& other) {
    properties_ = other.properties_;
    return *this;
  }
  ~PropertyObjectImpl() override { properties_.Clear(); }

  const NamedVars::VarContainer& GetProperties() const override { return properties_; }
  NamedVars::VarContainer& GetProperties() override { return properties_; }

 private:
  NamedVars::VarContainer properties_;
};

// Keeps the object's handle once asked for it, so the number lives as long
// as the object. The id comes from the object's IdObject part.
class HandledObjectImpl : public virtual HandledObject, public virtual IdObject {
 public:
  HandledObjectImpl() noexcept = default;
  // Takes over another object's handle (and the caller gives it that
  // object's id).
  explicit HandledObjectImpl(const ObjectHandle& handle) noexcept : handle_(handle) {}
  HandledObjectImpl(const HandledObjectImpl& other) noexcept
      : HandledObject(other), IdObject(other), handle_(other.StoredHandle()) {}
  HandledObjectImpl& operator=(const HandledObjectImpl&) = delete;
  ~HandledObjectImpl() override = default;

  ObjectHandle GetHandle() const override;
  // Adopts another object's handle and the id the registry holds for it, so
  // a copy on another stage answers to the source's handle.
  void SetHandle(const ObjectHandle& handle);

 private:
  ObjectHandle StoredHandle() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return handle_;
  }

  // Two threads may ask a fresh object for its handle at once.
  mutable std::mutex mutex_;
  mutable ObjectHandle handle_;
};

namespace FS {

struct Geometry {
  uint32_t sectorSize;
  uint64_t sectorCount;
};

// Sector size and count of a sector device (anything with GetSectorSize and
// GetMaxAbsSector); a null device is an internal error.
template <class Disk>
Geometry GetGeometry(const WiseObject<Disk>& disk) {
  if (!disk) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  Geometry g;
  g.sectorSize = static_cast<uint32_t>(disk->GetSectorSize());
  g.sectorCount = static_cast<uint64_t>(disk->GetMaxAbsSector()) + 1u;
  return g;
}

// Geometry of the device a provider gives for access mode 0.
template <class Provider>
Geometry GetSourceGeometry(const WiseObject<Provider>& provider) {
  if (!provider) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  auto disk = provider->GetDisk(0u);
  return GetGeometry(disk);
}

}  // namespace FS

}  // namespace Fdisk
