// The disk manager's firmware boot variables: the host's boot-entry
// commands over the UEFI variable code.
#include <algorithm>
#include <cstring>

#include "boot/uefi/boot_entry.h"
#include "boot/uefi/boot_order.h"
#include "boot/uefi/load_options.h"
#include "boot/uefi/smbios_vendor.h"
#include "boot/uefi/uefi_errors.h"
#include "common/endian.h"
#include "common/text.h"
#include "component/diskmanager/disk_manager_local.h"

namespace DiskManagementEx {

using ComponentManagement::BootEntryRecord;
using ComponentManagement::BootVariables;
using ComponentManagement::NewBootEntry;

namespace {

bool HasTag(const std::vector<uint8_t>& data) {
  return std::search(data.begin(), data.end(), Uefi::kFakeBootNextTag.begin(), Uefi::kFakeBootNextTag.end()) !=
         data.end();
}

// The entry of that number that exists, or kErrNotFound.
Common::Error ExistingEntry(uint16_t number, boost::shared_ptr<Uefi::BootEntry>& entry) {
  Uefi::BootEntry::Create(number, entry);
  if (!entry->Exists()) return Common::Error(COMMON_LINE_TAG, Uefi::kErrNotFound);
  return Common::NoError;
}

void Describe(Uefi::BootEntry& entry, BootEntryRecord& record) {
  auto* impl = dynamic_cast<Uefi::BootEntryImpl*>(&entry);
  record.number = entry.GetNumber();
  if (impl != nullptr) Common::Utf16ToUtf8(record.variable, impl->VariableName());
  boost::shared_ptr<Uefi::LoadOptions> option;
  record.readError = entry.GetLoadOptions(option);
  if (record.readError.Failed()) return;
  entry.GetOptionalData(record.optionalData);
  record.fakeNext = HasTag(record.optionalData);
  const auto* parsed = dynamic_cast<const Uefi::LoadOptionsImpl*>(option.get());
  if (parsed != nullptr) record.attributes = parsed->attributes;
  option->GetDescription(record.description);
  record.hasFilePath = !option->GetFilePath(record.filePath).Failed();
  record.hasHardDrive = !option->GetPartitionScheme(record.scheme).Failed();
  if (!record.hasHardDrive) return;
  option->GetPartitionNumber(record.partitionNumber);
  option->GetPartitionStart(record.partitionStart);
  option->GetPartitionSize(record.partitionSize);
  if (record.scheme == Uefi::kSchemeGpt) {
    option->GetPartitionGuid(record.signature);
  } else if (record.scheme == Uefi::kSchemeMbr) {
    uint32_t signature = 0;
    option->GetMbrSignature(signature);
    Common::PutLE32(record.signature, signature);
  }
}

}  // namespace

Common::Error DiskManagerLocal::ReadBootVariables(BootVariables& out) {
  // The machine folder may have changed since the last command.
  Uefi::ResetEfivarsDirectory();
  out = BootVariables();
  boost::shared_ptr<Uefi::BootOrder> order;
  Common::Error error = Uefi::BootOrder::Create(order);
  if (error.Failed()) return error;
  auto orderVariable = Uefi::Variable::Create(Uefi::EfiGlobalVariableGuid, u"BootOrder", 0);
  out.haveOrder = orderVariable->Exists();
  for (const auto& entry : *order) out.order.push_back(entry->GetNumber());
  auto next = Uefi::Variable::Create(Uefi::EfiGlobalVariableGuid, u"BootNext", 0);
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!next->GetData(data, size).Failed() && size >= 2) {
    out.haveNext = true;
    out.next = Common::GetLE16(data);
  }
  boost::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
  error = Uefi::BootEntriesEnumerator::Create(enumerator);
  if (error.Failed()) return error;
  std::vector<std::string> seen;
  for (const auto& entry : *enumerator) {
    BootEntryRecord record;
    Describe(*entry, record);
    // Two names leading to one variable are listed once.
    if (std::find(seen.begin(), seen.end(), record.variable) != seen.end()) continue;
    seen.push_back(record.variable);
    out.entries.push_back(record);
    for (const auto& variant : entry->GetCaseVariants()) {
      BootEntryRecord other;
      Describe(*variant, other);
      if (std::find(seen.begin(), seen.end(), other.variable) != seen.end()) continue;
      seen.push_back(other.variable);
      out.entries.push_back(other);
    }
  }
  out.notHewlettPackard = Uefi::IsNotHewlettPackardSystem();
  return Common::NoError;
}

Common::Error DiskManagerLocal::AddBootEntry(const NewBootEntry& request, uint16_t& number) {
  Uefi::ResetEfivarsDirectory();
  boost::shared_ptr<Uefi::BootOrder> order;
  Common::Error error = Uefi::BootOrder::Create(order);
  if (error.Failed()) return error;
  boost::shared_ptr<Uefi::BootEntry> entry;
  if ((error = order->CreateNewEntry(entry)).Failed()) return error;
  boost::shared_ptr<Uefi::LoadOptions> option;
  if ((error = entry->GetLoadOptions(option)).Failed()) return error;
  option->SetDescription(request.description);
  // An MBR node must be made by its signature before any other field.
  if (request.gpt)
    option->SetPartitionGuid(request.partitionGuid);
  else
    option->SetMbrSignature(request.mbrSignature);
  option->SetPartitionNumber(request.partitionNumber);
  option->SetPartitionStart(request.partitionStart);
  option->SetPartitionSize(request.partitionSize);
  option->SetFilePath(request.loader);
  if ((error = entry->Save()).Failed()) return error;
  number = entry->GetNumber();
  return order->Insert(request.atFront ? order->begin() : order->end(), entry);
}

Common::Error DiskManagerLocal::RemoveBootEntry(uint16_t number) {
  Uefi::ResetEfivarsDirectory();
  boost::shared_ptr<Uefi::BootEntry> entry;
  Common::Error error = ExistingEntry(number, entry);
  if (error.Failed()) return error;
  return Uefi::RemoveBootEntry(entry);
}

Common::Error DiskManagerLocal::MoveBootEntryFirst(uint16_t number) {
  Uefi::ResetEfivarsDirectory();
  boost::shared_ptr<Uefi::BootEntry> entry;
  Common::Error error = ExistingEntry(number, entry);
  if (error.Failed()) return error;
  boost::shared_ptr<Uefi::BootOrder> order;
  if ((error = Uefi::BootOrder::Create(order)).Failed()) return error;
  return order->Insert(order->begin(), entry);
}

Common::Error DiskManagerLocal::SetBootNext(uint16_t number, bool fake) {
  Uefi::ResetEfivarsDirectory();
  boost::shared_ptr<Uefi::BootEntry> entry;
  Common::Error error = ExistingEntry(number, entry);
  if (error.Failed()) return error;
  boost::shared_ptr<Uefi::BootNext> next;
  Uefi::BootNext::Create(next, !fake);
  return next->Set(entry);
}

Common::Error DiskManagerLocal::ClearBootNext(bool fake) {
  Uefi::ResetEfivarsDirectory();
  if (fake) {
    boost::shared_ptr<Uefi::BootNext> next;
    Uefi::BootNext::Create(next, false);
    return next->Clear();
  }
  Uefi::BootNextImpl next;
  return next.DeleteVariable();
}

}  // namespace DiskManagementEx
