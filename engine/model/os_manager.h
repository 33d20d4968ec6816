#pragma once
// The operating systems of a computer and the manager that keeps them.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "component/mount_point.h"
#include "engine/core/id_object.h"
#include "engine/core/object_bases.h"
#include "engine/core/object_visitor.h"
#include "engine/core/wise_ptr.h"

namespace Fdisk {

class ComputerImpl;
class PortionImpl;
class ProgressObserver;

class OperatingSystem : public virtual Object, public virtual PropertyObject {
 public:
  ~OperatingSystem() override = default;
  void Accept(ObjectVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(ObjectConstVisitor& visitor) const override { visitor.Visit(*this); }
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

  // What the system's description says; OS detection fills it in. The
  // portion the system lies on is empty when it lies on none.
  virtual WiseObject<PortionImpl> GetPortion() const { return WiseObject<PortionImpl>(); }
  virtual uint32_t GetKind() const { return 0; }
  virtual std::u16string GetRootFolder() const { return std::u16string(); }

  // The mount points the system gives to the portion; none unless the
  // system's own records say so.
  virtual std::set<MountPoint> GetMountPoints(const PortionImpl& portion) const;
  // Gives the portion these mount points in this system through the
  // system's mount-point writer, unless the system's own check declines.
  // A system without a writer refuses with 0x100401.
  virtual void SetMountPoints(PortionImpl& portion, const std::set<MountPoint>& points);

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
  // Looks for the computer's systems again; the kinds that detect systems
  // answer it, the bare manager keeps what it was given.
  virtual void DetectOperatingSystems(ProgressObserver* progress) {}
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
