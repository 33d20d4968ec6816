#pragma once
// Comparing load options and finding the boot entries that point at a
// partition and file. The second option decides what is compared.
#include <boost/shared_ptr.hpp>
#include <vector>

#include "boot/uefi/boot_entry.h"
#include "boot/uefi/load_options.h"
#include "common/error.h"

namespace Uefi {

bool MatchLoadOptions(const boost::shared_ptr<LoadOptions>& a, const boost::shared_ptr<LoadOptions>& b);
// False unless b names both a file and a partition.
bool MatchLoadOptionsStrict(const boost::shared_ptr<LoadOptions>& a, const boost::shared_ptr<LoadOptions>& b);
Common::Error FindBootEntry(const boost::shared_ptr<LoadOptions>& option, boost::shared_ptr<BootEntry>& out);
// Appends; success also when nothing matched.
Common::Error FindBootEntries(const boost::shared_ptr<LoadOptions>& option,
                              std::vector<boost::shared_ptr<BootEntry>>& out);

}  // namespace Uefi
