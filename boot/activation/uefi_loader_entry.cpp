#include "boot/activation/uefi_loader_entry.h"

#include "boot/restore/uefi_boot_entry.h"
#include "boot/uefi/boot_entry.h"
#include "boot/uefi/boot_order.h"
#include "boot/uefi/load_options.h"
#include "boot/uefi/uefi_errors.h"
#include "common/line_tag.h"

namespace LoaderActivator {
namespace {

Common::Error EntryNotMade(uint64_t tag, const Common::Error& reason) {
  Common::Error error(tag, kBootEntryNotMade);
  error.SetReason(reason);
  return error;
}

}  // namespace

const char16_t kUefiLoaderDescription[] = u"Quorvel loader";

const std::vector<uint8_t>& UefiLoaderEntryTag() {
  static const std::vector<uint8_t> tag{'R', 'e', 's', 't', 'o', 'r', 'e'};
  return tag;
}

const std::vector<uint8_t>& OlderUefiLoaderEntryTag() {
  static const std::vector<uint8_t> tag{'W', 'K', 'L', 'N'};
  return tag;
}

Common::Error CreateUefiLoaderBootEntry(const boost::shared_ptr<qir::partition_info>& esp,
                                        const std::u16string& bootFilePath) {
  boost::shared_ptr<Uefi::LoadOptions> option;
  Common::Error e = Uefi::LoadOptions::Create(option);
  // The hard-drive node names the ESP by its own table number.
  if (!e.Failed()) e = qir::RetargetLoadOption(option, esp);
  if (!e.Failed()) e = option->SetFilePath(bootFilePath);
  if (!e.Failed()) e = option->SetDescription(kUefiLoaderDescription);
  if (e.Failed()) return EntryNotMade(COMMON_LINE_TAG, e);
  boost::shared_ptr<Uefi::BootOrder> order;
  e = Uefi::BootOrder::Create(order);
  if (e.Failed()) return EntryNotMade(COMMON_LINE_TAG, e);
  boost::shared_ptr<Uefi::BootEntry> entry;
  e = Uefi::FindBootEntryByOptionalData(UefiLoaderEntryTag(), entry);
  if (e.Code() == Uefi::kErrNotFound) {
    e = order->CreateNewEntry(entry);
    if (!e.Failed()) e = entry->SetLoadOptions(option);
    if (!e.Failed()) e = entry->SetOptionalData(UefiLoaderEntryTag());
  }
  if (e.Failed()) return EntryNotMade(COMMON_LINE_TAG, e);
  e = entry->Save();
  if (e.Failed()) return EntryNotMade(COMMON_LINE_TAG, e);
  boost::shared_ptr<Uefi::BootNext> next;
  e = Uefi::BootNext::Create(next, false);
  if (!e.Failed()) e = next->Set(entry);
  if (e.Failed()) return EntryNotMade(COMMON_LINE_TAG, e);
  return Common::Error();
}

bool HasTaggedUefiLoaderEntry() {
  for (const std::vector<uint8_t>* tag : {&UefiLoaderEntryTag(), &OlderUefiLoaderEntryTag()}) {
    boost::shared_ptr<Uefi::BootEntry> entry;
    if (!Uefi::FindBootEntryByOptionalData(*tag, entry).Failed() && entry) return true;
  }
  return false;
}

}  // namespace LoaderActivator
