#pragma once
// Installs the clone transmitter's and receiver's factories, where no other
// is installed yet (a test's stand-in stays).

namespace resizer {

void RegisterCloneFactories();

}  // namespace resizer
