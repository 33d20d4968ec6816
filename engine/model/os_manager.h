#pragma once
// The operating systems of a computer and the manager that keeps them.
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "engine/core/id_object.h"
#include "engine/core/object_bases.h"
#include "engine/core/wise_ptr.h"

namespace Fdisk {

class ComputerImpl;

class OperatingSystem : public virtual HandledObject, public virtual PropertyObject {
 public:
  ~OperatingSystem() override = default;
};

class OperatingSystemImpl : public virtual OperatingSystem,
                            public HandledObjectImpl,
                            public PropertyObjectImpl,
                            public EnableWiseFromThis<OperatingSystemImpl> {
 public:
  explicit OperatingSystemImpl(ComputerImpl* computer) : computer_(computer) {}
  // The copy for `computer`, with the source's id and handle.
  OperatingSystemImpl(const OperatingSystemImpl& source, ComputerImpl* computer)
      : HandledObjectImpl(source.GetHandle()), PropertyObjectImpl(source), computer_(computer) {
    SetId(source.GetId());
  }

  virtual WiseObject<OperatingSystemImpl> CopyFor(ComputerImpl* computer) const {
    return WiseObject<OperatingSystemImpl>(new OperatingSystemImpl(*this, computer));
  }

  ComputerImpl* GetComputer() const noexcept { return computer_; }

 private:
  ComputerImpl* computer_;
};

class OSManager {
 public:
  virtual ~OSManager() = default;
  virtual std::list<WiseObject<OperatingSystem>> GetOperatingSystems() const = 0;
};

class OSManagerImpl : public OSManager {
 public:
  using SystemMap = std::map<InternalID, WeakObject<OperatingSystemImpl>>;

  OSManagerImpl() = default;
  // Copies of the source's systems for `computer`; the designated one is
  // the copy of the source's designated system.
  OSManagerImpl(const OSManagerImpl& source, ComputerImpl* computer);
  OSManagerImpl& operator=(const OSManagerImpl&) = delete;

  std::list<WiseObject<OperatingSystem>> GetOperatingSystems() const override;
  SystemMap GetOperatingSystemImpls() const;
  WiseObject<OperatingSystemImpl> GetDesignatedOperatingSystem() const;

  void AddOperatingSystem(const WiseObject<OperatingSystemImpl>& system);
  // Empty designates none.
  void SetDesignatedOperatingSystem(const WiseObject<OperatingSystemImpl>& system);

 private:
  mutable std::mutex mutex_;
  std::map<InternalID, WiseObject<OperatingSystemImpl>> systems_;
  WiseObject<OperatingSystemImpl> designated_;
};

}  // namespace Fdisk
