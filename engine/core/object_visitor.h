#pragma once
// The common base of the six kinds of engine object (device, portion,
// portion group, operating system, computer, archive) and the visitor over
// those kinds. Code that must tell the kinds apart hands a visitor to the
// object's Accept instead of asking for the object's type.
#include "common/orv/type_list.h"
#include "engine/core/base/object_bases.h"

namespace Fdisk {

class Device;
class Portion;
class PortionGroup;
class OperatingSystem;
class Computer;
class Archive;

using ObjectVisitor = OrvCommon::TL::Visitor<
    OrvCommon::TL::MakeTypeList<Device, Portion, PortionGroup, OperatingSystem, Computer, Archive>::Type,
    OrvCommon::TL::ObjectAccessPolicies::ByPlainReference>;
using ObjectConstVisitor = OrvCommon::TL::Visitor<
    OrvCommon::TL::MakeTypeList<const Device, const Portion, const PortionGroup, const OperatingSystem,
                                const Computer, const Archive>::Type,
    OrvCommon::TL::ObjectAccessPolicies::ByPlainReference>;

// The persistent identifier stays in its own base; the handle's operation
// is shared with HandledObject.
class Object : public virtual HandledObject, public virtual PersistentIDObject {
 public:
  ~Object() override = default;
  // Calls the visitor's visit of the object's own kind with the object.
  virtual void Accept(ObjectVisitor& visitor) = 0;
  virtual void Accept(ObjectConstVisitor& visitor) const = 0;
};

}  // namespace Fdisk
