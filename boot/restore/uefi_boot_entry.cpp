#include "boot/restore/uefi_boot_entry.h"

#include <memory>
#include <mutex>

#include "boot/detect/partition_file_utils.h"
#include "boot/restore/esp_fixer_base.h"
#include "boot/uefi/boot_entry.h"
#include "boot/uefi/boot_order.h"
#include "boot/uefi/load_option_matching.h"
#include "boot/uefi/smbios_vendor.h"
#include "boot/uefi/uefi_errors.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace qir {
namespace {

struct UefiQueries {
  std::mutex mutex;
  UefiComputerQuery computer;
  std::function<bool()> vendor;
};

UefiQueries& TheUefiQueries() {
  static UefiQueries queries;
  return queries;
}

UefiComputerFacts EngineUefiFacts(const computer_info& computer) {
  UefiComputerFacts facts;
  facts.local = computer.is_current() && !computer.is_offline();
  facts.firmware = 0;
  return facts;
}

Common::Error BootEntryWrapped(uint64_t tag, const Common::Error& cause) {
  Common::Error error(tag, kBootEntryFailedCode);
  error.SetReason(cause);
  return error;
}

bool EspIsGpt(const partition_info& partition) {
  const boost::shared_ptr<disk_info> disk = partition.get_disk();
  return !(partition.get_partition_guid() == Guid()) || (disk && disk->get_scheme_type() == 8);
}

}  // namespace

UefiComputerFacts QueryUefiComputer(const computer_info& computer) {
  UefiComputerQuery query;
  {
    std::lock_guard<std::mutex> guard(TheUefiQueries().mutex);
    query = TheUefiQueries().computer;
  }
  return query ? query(computer) : EngineUefiFacts(computer);
}

void SetUefiComputerQuery(UefiComputerQuery query) {
  std::lock_guard<std::mutex> guard(TheUefiQueries().mutex);
  TheUefiQueries().computer = std::move(query);
}

void SetHewlettPackardQuery(std::function<bool()> query) {
  std::lock_guard<std::mutex> guard(TheUefiQueries().mutex);
  TheUefiQueries().vendor = std::move(query);
}

bool IsHewlettPackardMachine() {
  std::function<bool()> query;
  {
    std::lock_guard<std::mutex> guard(TheUefiQueries().mutex);
    query = TheUefiQueries().vendor;
  }
  return query ? query() : !Uefi::IsNotHewlettPackardSystem();
}

bool ErrorChainHas(const Common::Error& error, uint32_t code) {
  for (Common::Error at = error; at.Code() != 0; at = at.Reason())
    if (at.Code() == code) return true;
  return false;
}

Common::Error RetargetLoadOption(const boost::shared_ptr<Uefi::LoadOptions>& option,
                                 const boost::shared_ptr<partition_info>& esp) {
  if (!option || !esp) return Common::Error(COMMON_LINE_TAG, kEspMissingCode);
  Common::Error e;
  if (EspIsGpt(*esp)) {
    uint8_t guid[16] = {};
    esp->get_partition_guid().ToBytes(guid);
    e = option->SetPartitionGuid(guid);
  } else {
    const boost::shared_ptr<disk_info> disk = esp->get_disk();
    e = option->SetMbrSignature(disk ? disk->get_nt_signature() : 0);
  }
  if (!e.Failed()) e = option->SetPartitionStart(esp->get_start());
  if (!e.Failed()) e = option->SetPartitionSize(esp->get_size());
  // The number the partition has in its table, not a fixed 1.
  if (!e.Failed()) e = option->SetPartitionNumber(esp->get_linux_number());
  return e;
}

Common::Error EnsureUefiBootEntry(const boost::shared_ptr<partition_info>& esp, const std::u16string& loaderPath,
                                  const std::u16string& description) {
  const boost::shared_ptr<disk_info> disk = esp ? esp->get_disk() : nullptr;
  const boost::shared_ptr<computer_info> computer = disk ? disk->get_computer() : nullptr;
  if (!computer) return Common::Error();
  const UefiComputerFacts facts = QueryUefiComputer(*computer);
  if (!facts.local || facts.firmware != kFirmwareUefi) return Common::Error();
  if (!IsHewlettPackardMachine()) return Common::Error();
  {
    rio_dir* root = esp->mount();
    if (root == nullptr) return Common::Error(COMMON_LINE_TAG, kEspMissingCode);
    const bool present = PartitionFileExists(*root, EspRelativePath(loaderPath).c_str());
    ReleaseMountedDirectory(root);
    if (!present) return Common::Error(COMMON_LINE_TAG, kEspMissingCode);
  }
  boost::shared_ptr<Uefi::LoadOptions> option;
  Common::Error e = Uefi::LoadOptions::Create(option);
  if (e.Failed()) return BootEntryWrapped(COMMON_LINE_TAG, e);
  e = RetargetLoadOption(option, esp);
  if (e.Failed()) return BootEntryWrapped(COMMON_LINE_TAG, e);
  e = option->SetFilePath(loaderPath);
  if (e.Failed()) return BootEntryWrapped(COMMON_LINE_TAG, e);
  e = option->SetDescription(description);
  if (e.Failed()) return BootEntryWrapped(COMMON_LINE_TAG, e);
  boost::shared_ptr<Uefi::BootEntry> found;
  e = Uefi::FindBootEntry(option, found);
  if (e.Failed() && e.Code() != Uefi::kErrNotFound) return BootEntryWrapped(COMMON_LINE_TAG, e);
  if (e.Code() == Uefi::kErrNotFound) found.reset();
  boost::shared_ptr<Uefi::BootOrder> order;
  e = Uefi::BootOrder::Create(order);
  if (e.Failed()) return BootEntryWrapped(COMMON_LINE_TAG, e);
  boost::shared_ptr<Uefi::BootEntriesEnumerator> entries;
  e = Uefi::BootEntriesEnumerator::Create(entries);
  if (e.Failed()) return BootEntryWrapped(COMMON_LINE_TAG, e);
  if (!found) {
    e = entries->CreateNewEntry(found);
    if (!e.Failed()) e = found->SetLoadOptions(option);
    if (!e.Failed()) e = found->Save();
    if (e.Failed()) return BootEntryWrapped(COMMON_LINE_TAG, e);
  } else {
    e = order->Remove(found);
    if (e.Failed()) return BootEntryWrapped(COMMON_LINE_TAG, e);
  }
  e = order->Insert(order->begin(), found);
  if (e.Failed()) return BootEntryWrapped(COMMON_LINE_TAG, e);
  return Common::Error();
}

}  // namespace qir
