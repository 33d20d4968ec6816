#pragma once
// A failing routine's answer to the host: the routine's own error on top,
// the component error of a well-known API condition below it when the
// caught chain holds one, then the caught chain unchanged.
#include "common/error.h"

namespace DiskManagementEx {

// Neither argument is changed; never fails.
Common::Error TranslateError(const Common::Error& routineError, const Common::Error& caught);
// True when the chain holds the busy code 0x9500B3.
bool HasBusyError(const Common::Error& error);
// A chain that holds the busy code comes back with its top record rebuilt
// as a return-code record; any other error comes back as it is.
Common::Error MarkBusyAsReturnCode(const Common::Error& error);

}  // namespace DiskManagementEx
