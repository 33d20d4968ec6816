// The operating-system reader over the detection layer.
#include "engine/model/os_reader.h"

#include <atomic>
#include <map>
#include <memory>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "boot/os/os_objects.h"
#include "boot/qir/os_detection.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/model/computer.h"
#include "engine/model/os_kinds.h"
#include "engine/model/portion.h"

namespace Fdisk {
namespace {

class OSesHolderImpl : public OSReader::OSesHolder {
 public:
  OSesHolderImpl(std::list<WiseObject<OperatingSystemImpl>> systems, WiseObject<OperatingSystemImpl> active)
      : systems_(std::move(systems)), active_(std::move(active)) {}
  std::unique_ptr<OSesHolder> Clone() const override {
    return std::unique_ptr<OSesHolder>(new OSesHolderImpl(systems_, active_));
  }
  bool IsEmpty() const override { return systems_.empty(); }
  const std::list<WiseObject<OperatingSystemImpl>>& GetOperatingSystems() const override { return systems_; }
  WiseObject<OperatingSystemImpl> GetActiveOperatingSystem() const override { return active_; }

 private:
  std::list<WiseObject<OperatingSystemImpl>> systems_;
  WiseObject<OperatingSystemImpl> active_;
};

// Windows roots compare without regard to ASCII letter case.
std::u16string Upper(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return text;
}

std::atomic<uint64_t> portionsLooked{0};

// The id of the first portion, in id order, whose identity an entry's
// declares equal; 0 when none is. An identity of the engine's own kind is
// equal exactly to the portions of its handle number, so those are found
// by number, the portions read in id order only as far as a lookup needs;
// an identity of another kind is tried against each portion in turn.
class PortionFinder {
 public:
  explicit PortionFinder(ComputerImpl::PortionIdMap portions) : portions_(std::move(portions)), next_(portions_.begin()) {}

  InternalID Match(const qir::partition_info& partition) {
    const boost::shared_ptr<qir::partition_identifier> wanted = partition.get_identifier();
    if (!wanted) return InternalID();
    if (typeid(*wanted) != typeid(qir::zo2_partition_identifier)) return Walk(*wanted);
    const uint32_t number = static_cast<const qir::zo2_partition_identifier&>(*wanted).GetHandle().GetNumber();
    const auto known = byHandle_.find(number);
    if (known != byHandle_.end()) return known->second;
    for (; next_ != portions_.end(); ++next_) {
      const uint32_t seen = HandleOf(next_->second).GetNumber();
      byHandle_.emplace(seen, next_->first);
      if (seen == number) return (next_++)->first;
    }
    return InternalID();
  }

 private:
  static ObjectHandle HandleOf(const WeakObject<PortionImpl>& weak) {
    portionsLooked.fetch_add(1, std::memory_order_relaxed);
    return weak.LockOrThrow(COMMON_LINE_TAG)->GetHandle();
  }

  InternalID Walk(const qir::partition_identifier& wanted) const {
    for (const auto& entry : portions_)
      if (wanted.equals(qir::zo2_partition_identifier(HandleOf(entry.second)))) return entry.first;
    return InternalID();
  }

  const ComputerImpl::PortionIdMap portions_;
  ComputerImpl::PortionIdMap::const_iterator next_;
  std::map<uint32_t, InternalID> byHandle_;
};

struct Entry {
  OperatingSystemDescription description;
  std::list<std::u16string> aliases;
};

}  // namespace

uint64_t OSReaderImpl::PortionsLooked() noexcept { return portionsLooked.load(std::memory_order_relaxed); }

std::unique_ptr<OSReaderImpl> OSReaderImpl::Create(ComputerImpl* computer) {
  return std::unique_ptr<OSReaderImpl>(new OSReaderImpl(computer));
}

std::unique_ptr<OSReader::OSesHolder> OSReaderImpl::Read() {
  if (computer_ == nullptr) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
  const WiseObject<ComputerImpl> computer = computer_->GetWeakSelf().Lock();
  if (!computer) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
  if (computer.get() != computer_)
    Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));

  // The reader's computer only looks: its sector and boot-record writes fail.
  const boost::shared_ptr<qir::computer_info> info(new qir::zo2_computer_info(computer, true, 0));
  const boost::shared_ptr<qir::os_iterator> iterator = qir::CreateOsIterator(info, qir::DiskFilter());

  std::vector<Entry> found;
  // The portions as the first entry that names partitions finds them.
  std::unique_ptr<PortionFinder> finder;
  for (; iterator->IsValid(); iterator->Next()) {
    const boost::shared_ptr<qir::os_info> os = iterator->Current();
    if (!os || !IsWindowsOsKind(os->GetOsType())) continue;
    const boost::shared_ptr<qir::partition_info> boot = os->GetBootPartition();
    const boost::shared_ptr<qir::partition_info> system = os->GetSystemPartition();
    // An entry that names no partition cannot be tied to the layout.
    if (!boot || !system) continue;
    if (!finder) finder.reset(new PortionFinder(computer->GetPortions()));
    const InternalID bootId = finder->Match(*boot);
    const InternalID systemId = finder->Match(*system);
    found.push_back(Entry{OperatingSystemDescription(os->GetName(),
                                                     OperatingSystemDescription::SystemPlace{systemId, os->GetSystemRoot()},
                                                     bootId, os->GetOsType(), {}, false),
                          {}});
  }

  // One installation described several times keeps every name, its own
  // first, in detection order.
  std::vector<Entry> merged;
  // The place an installation is told by, its root in upper case.
  std::map<std::tuple<uint32_t, uint32_t, std::u16string>, size_t> owners;
  for (Entry& entry : found) {
    const OperatingSystemDescription& x = entry.description;
    const auto place = owners.emplace(
        std::make_tuple(x.GetSystem().partition.GetNumber(), x.GetKind(), Upper(x.GetSystem().root)), merged.size());
    if (!place.second) {
      merged[place.first->second].aliases.push_back(x.GetName());
      continue;
    }
    entry.aliases.push_back(x.GetName());
    merged.push_back(std::move(entry));
  }

  std::list<WiseObject<OperatingSystemImpl>> systems;
  WiseObject<OperatingSystemImpl> active;
  const std::optional<OSLocation> online = computer->GetOnlineOSLocation();
  for (const Entry& entry : merged) {
    const OperatingSystemDescription& d = entry.description;
    OperatingSystemDescription description(d.GetName(), d.GetSystem(), d.GetBootPartition(), d.GetKind(),
                                           entry.aliases, false, d.GetExtra());
    description.SetShownRoot(d.GetShownRoot());
    // An installation on no portion of the computer fails the read.
    const WiseObject<PortionImpl> portion = computer->FindPortionById(d.GetSystem().partition).LockOrThrow(COMMON_LINE_TAG);
    const OSLocation location(computer->GetHandle(), portion->GetHandle(), d.GetSystem().root);
    if (online && *online == location) {
      active = WiseObject<OperatingSystemImpl>(new OperatingSystemActiveOsReal(computer.get(), description));
      systems.push_back(active);
    } else {
      systems.push_back(WiseObject<OperatingSystemImpl>(new OperatingSystemOfflineOsReal(computer.get(), description)));
    }
  }
  return std::unique_ptr<OSesHolder>(new OSesHolderImpl(std::move(systems), std::move(active)));
}

}  // namespace Fdisk
