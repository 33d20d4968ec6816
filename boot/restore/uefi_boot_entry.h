#pragma once
// A firmware boot entry for a loader file on an EFI system partition, made
// first in BootOrder. Only the machine the program runs on is edited, and
// only when it starts through UEFI and its SMBIOS vendor is
// "Hewlett-Packard"; every other machine is left as it is.
#include <cstdint>
#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/uefi/load_options.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace qir {

constexpr uint32_t kEspMissingCode = 0x39000E;
constexpr uint32_t kBootEntryFailedCode = 0x390012;
constexpr uint32_t kFirmwareUefi = 1;

// What the model does not answer of a computer: whether it is the local
// one and how it starts (0 BIOS, 1 UEFI). The engine-backed model answers
// "local" for the current computer and 0 for its firmware; tests put their
// own answers in.
struct UefiComputerFacts {
  bool local = false;
  uint32_t firmware = 0;
};
using UefiComputerQuery = std::function<UefiComputerFacts(const computer_info&)>;
UefiComputerFacts QueryUefiComputer(const computer_info& computer);
// Null brings the engine-backed answers back.
void SetUefiComputerQuery(UefiComputerQuery query);
// The vendor test, replaceable the same way (null: the SMBIOS reading).
void SetHewlettPackardQuery(std::function<bool()> query);
bool IsHewlettPackardMachine();

// Puts the ESP's hard-drive node into `option`: GPT partition GUID or MBR
// signature, start, size and the partition's number in its table.
Common::Error RetargetLoadOption(const boost::shared_ptr<Uefi::LoadOptions>& option,
                                 const boost::shared_ptr<partition_info>& esp);

// `loaderPath` is '\'-joined and starts with '\'.
Common::Error EnsureUefiBootEntry(const boost::shared_ptr<partition_info>& esp, const std::u16string& loaderPath,
                                  const std::u16string& description);

// True when the error or one of its reasons carries `code`.
bool ErrorChainHas(const Common::Error& error, uint32_t code);

}  // namespace qir
