#include "engine/core/objects_collector.h"

#include "common/error.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/layout.h"
#include "engine/model/os_manager.h"

namespace Fdisk {
namespace {

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

}  // namespace

void ObjectsCollector::Collect(const WiseObject<Object>& object) {
  current_ = object;
  if (current_) current_->Accept(*this);
}

void ObjectsCollector::ThrowExpired() {
  const char16_t* text = Common::Msg(Messages::kWeakPtrExpired);
  Common::Error outer(COMMON_LINE_TAG, Codes::kWeakPtrExpired, text);
  outer.SetReason(Common::Error(COMMON_LINE_TAG, Codes::kWeakPtrExpired, text));
  throw outer;
}

void ObjectsCollector::Append() { objects_->push_back(current_); }

void ObjectsCollector::Visit(Device&) { Append(); }

void ObjectsCollector::Visit(OperatingSystem&) { Append(); }

void ObjectsCollector::Visit(Portion& portion) {
  if (portion.IsFree()) return;
  Append();
}

void ObjectsCollector::Visit(PortionGroup& group) {
  Append();
  // The group's members are kept by its one implementation.
  const PortionGroupImpl* impl = dynamic_cast<const PortionGroupImpl*>(&group);
  if (impl == nullptr) ThrowInternal(COMMON_LINE_TAG);
  for (const auto& entry : impl->GetDevices()) ObjectsCollector(*this).CollectWeak(entry.second);
  for (const auto& entry : impl->GetPortions()) ObjectsCollector(*this).CollectWeak(entry.second);
}

void ObjectsCollector::Visit(Computer& computer) {
  Append();
  for (const auto& entry : computer.EnumeratePortionGroups()) ObjectsCollector(*this).CollectWeak(entry.second);
  for (const WiseObject<OperatingSystem>& system : computer.GetOSManager().GetOperatingSystems())
    ObjectsCollector(*this).Collect(WiseObject<Object>(system));
}

void ObjectsCollector::Visit(Archive& archive) {
  Append();
  const ArchiveImpl* impl = dynamic_cast<const ArchiveImpl*>(&archive);
  if (impl == nullptr) ThrowInternal(COMMON_LINE_TAG);
  for (const auto& entry : impl->GetComputers()) ObjectsCollector(*this).CollectWeak(entry.second);
}

}  // namespace Fdisk
