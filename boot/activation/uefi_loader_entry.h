#pragma once
// The firmware boot entry of the maker's loader on the ESP: "Quorvel
// loader", tagged "Restore" in its optional data, made the next boot
// through the emulated next-boot setting (the loader's job undoes it). An
// entry already tagged is reused as it is.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/error.h"

namespace LoaderActivator {

constexpr uint32_t kBootEntryNotMade = 0x5F002D;
extern const char16_t kUefiLoaderDescription[];  // "Quorvel loader"
// "Restore"; entries of older activations carry "WKLN".
const std::vector<uint8_t>& UefiLoaderEntryTag();
const std::vector<uint8_t>& OlderUefiLoaderEntryTag();

// `bootFilePath` as the entry names it: '\'-joined from the ESP's root.
Common::Error CreateUefiLoaderBootEntry(const boost::shared_ptr<qir::partition_info>& esp,
                                        const std::u16string& bootFilePath);

// A boot entry in BootOrder tagged by either tag.
bool HasTaggedUefiLoaderEntry();

}  // namespace LoaderActivator
