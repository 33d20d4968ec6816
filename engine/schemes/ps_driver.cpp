#include "engine/schemes/ps_driver.h"

#include <utility>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/schemes/ps_driver_kinds.h"

namespace Fdisk {
namespace PS {

const PortionMap SharedPortionMap::kEmpty;

PortionMap& SharedPortionMap::Mutable() {
  // The owner that changes its map holds its director's lock, and copies of
  // it are only taken under that lock: a map held once stays held once.
  if (!map_) {
    map_ = WiseObject<PortionMap>(new PortionMap());
  } else if (!map_.unique()) {
    map_ = WiseObject<PortionMap>(new PortionMap(*map_));
  }
  return *map_;
}

void SharedPortionMap::Assign(PortionMap map) {
  if (map_ && map_.unique()) {
    map_->swap(map);
    return;
  }
  map_ = WiseObject<PortionMap>(new PortionMap(std::move(map)));
}

DriverVisitor::~DriverVisitor() = default;
void DriverVisitor::Visit(MbrDriver& driver) { Visit(static_cast<PlainDriver&>(driver)); }
void DriverVisitor::Visit(const MbrDriver& driver) { Visit(static_cast<const PlainDriver&>(driver)); }
void DriverVisitor::Visit(GptDriver& driver) { Visit(static_cast<PlainDriver&>(driver)); }
void DriverVisitor::Visit(const GptDriver& driver) { Visit(static_cast<const PlainDriver&>(driver)); }
void DriverVisitor::Visit(AppleDriver& driver) { Visit(static_cast<PlainDriver&>(driver)); }
void DriverVisitor::Visit(const AppleDriver& driver) { Visit(static_cast<const PlainDriver&>(driver)); }

Driver::Location::~Location() = default;

Driver::Driver() = default;
Driver::Driver(const Driver& other) : IdObject(other), PropertyObjectImpl(other), computer_(other.computer_) {}
Driver::~Driver() = default;

std::unique_ptr<Driver> Driver::CloneForPortion(uint32_t) const { return Clone(); }

const PortionMap& Driver::GetPortions() const {
  Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

Driver::DiskIdentifierMap Driver::GetDiskIdentifiers(const std::list<uint32_t>&) const { return {}; }

Common::Error Driver::RenewDiskIdentifiers(const std::set<uint32_t>&) { return Common::Error(); }

Driver::PortionIdMap Driver::MapPortions(const PortionMap&, const PortionMap&) const { return {}; }

bool Driver::IsAvailable() const {
  Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

Common::Error Driver::Reset() {
  return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

Common::Error Driver::Retain(DirectorImpl&, NamedVars::VarContainer&) {
  return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
}

Common::Error Driver::SetDiskIdentifier(InternalID, const std::string&) { return Common::Error(); }

Driver::WeakObjectList Driver::GetWeakObjects() const {
  // Each entry is copied by the weak-copy rule: a gone object leaves a null
  // reference in its place.
  WeakObjectList copy;
  for (const auto& entry : weakObjects_) copy.push_back(entry);
  return copy;
}

void Driver::SetComputer(const WeakObject<ComputerImpl>& computer) { computer_ = computer; }

}  // namespace PS
}  // namespace Fdisk
