#pragma once
// Running one command against a view: the checks and the probe that come
// first, the analysis, the run itself (on a new virtual stage for a virtual
// view, on the devices for a real one) with the in-place refresh after it,
// the rebuild of a view from the machine as it is now, and the view's
// history step by step.
#include <boost/shared_ptr.hpp>
#include <list>
#include <set>

#include "api/commandbase/command_base.h"
#include "api/view/view.h"

namespace Zoapi {

// One step of a view's history: the view before the command, the command,
// the view after it.
struct HistoryStep {
  boost::shared_ptr<View> before;
  CommandPtr command;
  boost::shared_ptr<View> after;
};

using CommandHistory = std::list<HistoryStep>;

// A split on a virtual view needs an object that was on the machine when
// the chain began: 0x3602C0 when a queued command made it, 0x360003 when
// nothing tracks it.
void CheckCommandPreconditions(const View& view, const CommandPtr& command);
// Runs the command's probe on a throw-away copy of the current stage.
void ProbeCommand(View& view, const CommandPtr& command);
// The requested analysis items; a failing analysis is 0x36019E.
Fdisk::NamedVars::VarContainer AnalyseCommand(View& view, const CommandPtr& command,
                                              const std::set<Fdisk::AnalyzeRequest>& requests,
                                              bool volatile* cancelFlag);
// As View::ApplyCommand; a missing object becomes 0x360198, data that grew past
// a planned shrink 0x3602C4.
CommandPtr ApplyCommandChecked(View& view, const CommandPtr& command, bool volatile* cancelFlag,
                               CommandObserver& observer);
// Refreshes the master, re-applies the queue to a new view of the machine
// and swaps that content in; 0x36006A on any failure, the view unchanged
// unless the swap was reached.
void RefreshView(View& view);
// No command runs: each step's views are built over the stages the chain
// already holds.
CommandHistory GetCommandHistory(const View& view);
void SwapViewContents(View& a, View& b);
// Loads the local computer into the view once; an empty pointer when the
// load produced none.
boost::shared_ptr<LocalComputer> EnsureLocalComputer(View& view);

}  // namespace Zoapi
