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
// needs one before, is 0x36006B; a cancellation 0x360199. `completed`, when
// given, counts the commands that ran to their end, also when one fails.
// No cancel flag is never cancelled. On a real view a command that names
// the partition the command before it changed (a resize's table change)
// finishes that change and is never cancelled.
uint32_t Execute(View& view, const CommandList& commands, bool volatile* cancelFlag, CommandObserver& observer,
                 uint32_t* completed = nullptr);
// The state the real replay leaves. A cancellation before the real replay
// is 0x360199 with nothing written; a failed or cancelled real replay
// 0x360191 over the command's error, the view rebuilt from the machine all
// the same and holding, queued, only the commands that did not run. Every
// disk is held exclusively (Platform::DiskWriteLocks) from before the tables
// are read again until the view is rebuilt; a disk another program holds
// past the wait is its busy error, nothing written.
uint32_t Commit(View& view, bool volatile* cancelFlag);
RebootCheckList CheckRebootNecessity(View& view);
// True when any queued command implies a restart.
bool IsRebootNecessary(View& view);

}  // namespace Zoapi
