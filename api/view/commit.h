#pragma once
// Turning a view's queue into real changes. Commit replays the queue on a
// fresh virtual stage with device and volume locks in force to learn
// whether a restart is needed first, then on the real stage, and rebuilds
// the caller's view from the machine as it then is. Execute is the replay
// both passes share; CheckRebootNecessity answers, changing nothing, what
// restart each queued command implies.
//
// Reboot states: 0 none, 1 before the commands, 2 after them, 3 after them
// and not to be skipped, 4 shut down.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>

#include "api/view/command_application.h"
#include "api/view/view.h"

namespace Zoapi {

struct RebootCheck {
  boost::shared_ptr<View> before;
  CommandPtr command;
  boost::shared_ptr<View> after;
  uint32_t state;
};

using RebootCheckList = std::list<RebootCheck>;

// The observer whose notifications do nothing, for runs nobody watches.
ViewProgressObserver& DefaultViewProgressObserver();

uint32_t GetRebootState(const View& view);
// Ranked 1, 4, 3, 2, 0; 0x360001 when neither is a reboot state.
uint32_t CombineRebootStates(uint32_t a, uint32_t b);
// Applies the commands in order and combines the states they leave; a
// view that already needs a restart after commands, or a command that
// needs one before, is 0x36006B; a cancellation 0x360199. A null flag is
// never set.
uint32_t Execute(View& view, const CommandList& commands, bool volatile* cancelFlag, CommandObserver& observer);
// The state the real replay leaves. A cancellation before the real replay
// is 0x360199 with nothing written; a failed real replay 0x360191 over the
// command's error, the view rebuilt all the same. A null flag is never set.
uint32_t Commit(View& view, bool volatile* cancelFlag);
RebootCheckList CheckRebootNecessity(View& view);
// True when any queued command implies a restart.
bool IsRebootNecessary(View& view);

}  // namespace Zoapi
