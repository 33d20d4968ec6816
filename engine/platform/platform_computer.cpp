#include "engine/platform/platform_computer.h"

#include <atomic>
#include <mutex>

#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/property_keys.h"
#include "engine/platform/foreign_computer.h"
#include "engine/platform/linux_computer.h"
#include "engine/platform/mock_foreign_computer_reader.h"

namespace Fdisk {
namespace Platform {
namespace {

std::atomic<Detail::LocalComputerFactory> g_localComputerFactory{nullptr};

constexpr uint32_t kUnsupportedSectorSizeMessage = 2283;

std::recursive_mutex& DispatcherMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

Computer*& DispatcherSlot() {
  static Computer* computer = nullptr;
  return computer;
}

}  // namespace

OSDescription Computer::GetCurrentOS() const {
  OSDescription description;
  description.name = u"Undefined OS";
  return description;
}

Common::Error Computer::Ioctl(IoctlPlatformBase& request) {
  return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
}

void Computer::AddObserver(const WeakObject<Observer>& observer) {
  std::lock_guard<std::mutex> guard(observersMutex_);
  observers_.emplace(observer.Block(), observer);
}

void Computer::RemoveObserver(const WeakObject<Observer>& observer) {
  std::lock_guard<std::mutex> guard(observersMutex_);
  observers_.erase(observer.Block());
}

std::list<WeakObject<Disk>> Computer::GetDisks() {
  std::list<WeakObject<Disk>> disks;
  for (const WiseObject<Disk>& disk : GetDiskList()) disks.push_back(WeakObject<Disk>(disk));
  return disks;
}

void Computer::NotifyDisksChanged() {
  std::map<const void*, WeakObject<Observer>> copy;
  {
    std::lock_guard<std::mutex> guard(observersMutex_);
    copy = observers_;
  }
  for (const auto& entry : copy)
    if (WiseObject<Observer> observer = entry.second.Lock()) observer->OnDisksChanged();
  Notify(&ComputerObserver::OnChanged);
}

Common::Error CommonComputer::EnumerateDisks(std::vector<WiseObject<SimpleDisk>>& disks) {
  disks.clear();
  for (const WiseObject<Disk>& disk : disks_)
    if (WiseObject<SimpleDisk> device = disk->GetSimpleDisk().Lock()) disks.push_back(device);
  return Common::Error();
}

Common::Error CommonComputer::RefreshDisks() {
  kept_ = disks_;
  const Common::Error built = BuildDisks();
  FilterSectorSizes();
  Reconcile();
  return built;
}

void CommonComputer::FilterSectorSizes() {
  DiskList staying;
  for (const WiseObject<Disk>& disk : disks_) {
    const uint32_t sectorSize = disk->GetProperties().GetRequired(DiskKeys::kSectorSize, COMMON_LINE_TAG);
    if (sectorSize == 512 || sectorSize == 4096) {
      staying.push_back(disk);
      continue;
    }
    const uint32_t order = disk->GetProperties().GetRequired(DiskKeys::kDiskOrderNumber, COMMON_LINE_TAG);
    FormatMessage text(Common::Msg(kUnsupportedSectorSizeMessage));
    text << static_cast<uint64_t>(order) << sectorSize;
    Log::Wrn::Out() << text.Text();
  }
  disks_.swap(staying);
}

void CommonComputer::Reconcile() {
  if (disks_.empty()) {
    kept_.clear();
    return;
  }
  for (WiseObject<Disk>& fresh : disks_) {
    const uint32_t order = fresh->GetProperties().GetRequired(DiskKeys::kDiskOrderNumber, COMMON_LINE_TAG);
    for (auto old = kept_.begin(); old != kept_.end(); ++old) {
      if ((*old)->GetProperties().GetRequired(DiskKeys::kDiskOrderNumber, COMMON_LINE_TAG) != order) continue;
      // The old object stays, with its id and device, and takes the new
      // properties.
      fresh.swap(*old);
      fresh->GetProperties() = (*old)->GetProperties();
      kept_.erase(old);
      break;
    }
  }
  kept_.clear();
}

void ComputerDispatcher::SetComputer(Computer* computer) {
  std::lock_guard<std::recursive_mutex> guard(DispatcherMutex());
  DispatcherSlot() = computer;
}

void ComputerDispatcher::ClearComputer(Computer* computer) {
  std::lock_guard<std::recursive_mutex> guard(DispatcherMutex());
  if (DispatcherSlot() == computer) DispatcherSlot() = nullptr;
}

Computer* ComputerDispatcher::GetComputer() {
  std::lock_guard<std::recursive_mutex> guard(DispatcherMutex());
  return DispatcherSlot();
}

void ComputerDispatcher::Dispatch(Callback& callback) {
  std::lock_guard<std::recursive_mutex> guard(DispatcherMutex());
  if (Computer* computer = DispatcherSlot()) callback.Invoke(*computer);
}

std::unique_ptr<Computer> CreateLocalComputer() {
  Detail::LocalComputerFactory factory = g_localComputerFactory.load(std::memory_order_acquire);
  if (factory != nullptr) return factory();
  // A failure to build an active reader leaves the engine without a
  // computer: the user asked for the mock one.
  std::shared_ptr<MockForeignComputerReader> reader = std::make_shared<MockForeignComputerReader>();
  std::unique_ptr<ForeignComputer> mock(new ForeignComputer(reader));
  // Only the disks it ends up with decide.
  (void)mock->Refresh();
  const size_t count = mock->GetDiskList().size();
  if (count == 0) return std::unique_ptr<Computer>(LinuxComputer::Create().release());
  Log::Inf::Out() << "The mock computer of " << reader->GetVolatileListPath() << " and "
                  << reader->GetPersistentListPath() << " stands in for the local machine: "
                  << std::to_string(count) << (count == 1 ? " disk" : " disks");
  return std::unique_ptr<Computer>(mock.release());
}

namespace Detail {
void SetLocalComputerFactory(LocalComputerFactory factory) noexcept {
  g_localComputerFactory.store(factory, std::memory_order_release);
}
}  // namespace Detail

}  // namespace Platform
}  // namespace Fdisk
