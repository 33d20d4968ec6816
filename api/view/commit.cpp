#include "api/view/commit.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <iterator>
#include <set>

#include "api/commandbase/parameter_types.h"
#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "api/commands/observer_redirector.h"
#include "api/view/api_error.h"
#include "api/view/executor.h"
#include "api/view/loader_reactivation.h"
#include "common/cancel_flag.h"
#include "common/line_tag.h"
#include "engine/core/master.h"
#include "engine/model/device.h"
#include "engine/platform/disk_locks.h"

namespace Zoapi {
namespace {

using boost::shared_ptr;

// For the whole of a commit: the executor passes on no refreshes, the host
// services deliver no callbacks, and a host's answer to ignore failing
// locks holds no longer than the commit.
class CommitBracket {
 public:
  explicit CommitBracket(shared_ptr<Executor> executor) : executor_(std::move(executor)) {
    executor_->SuspendRefreshNotifications();
    HoldCallbacks();
  }
  CommitBracket(const CommitBracket&) = delete;
  CommitBracket& operator=(const CommitBracket&) = delete;
  ~CommitBracket() {
    Fdisk::DeviceLocking::ResetIgnoreLockFailures();
    ReleaseCallbacks();
    // A main observer failing on the resumed notification must not turn
    // the commit's own answer into a crash.
    try {
      executor_->ResumeRefreshNotifications();
    } catch (const Common::Error& error) {
      DebugLogLine() << "Zoapi::Commit - Refresh notification failed. " << error;
    }
  }

 private:
  shared_ptr<Executor> executor_;
};

uint32_t Rank(uint32_t state) {
  switch (state) {
    case 1: return 4;
    case 4: return 3;
    case 3: return 2;
    case 2: return 1;
    case 0: return 0;
    default: return 5;
  }
}

Error Canceled(const Common::Error& reason = Common::Error()) {
  return Error(COMMON_LINE_TAG, Codes::kCanceled, Messages::kCanceled, reason);
}

// A load reads the machine; every other command may write to it.
bool WritesNothing(const CommandBase& command) {
  return dynamic_cast<const Commands::LoadLocalComputer*>(&command) != nullptr;
}

// Whether `next` goes on with the change `before` made: both name the
// same partition (a resize and the table change queued with it).
bool Continues(const CommandBase& before, const CommandBase& next) {
  const Fdisk::NamedVars::VarContainer& a = before.GetParameters();
  const Fdisk::NamedVars::VarContainer& b = next.GetParameters();
  return a.Has(VmTagPortionSymbol) && b.Has(VmTagPortionSymbol) &&
         a.Get(VmTagPortionSymbol) == b.Get(VmTagPortionSymbol);
}

Error RestartRequired() { return Error(COMMON_LINE_TAG, Codes::kRestartRequired, Messages::kRestartRequired); }

bool TopIs(const Common::Error& error, uint32_t code) { return error.Code() == code; }

}  // namespace

ViewProgressObserver& DefaultViewProgressObserver() {
  static ViewProgressObserver observer;
  return observer;
}

uint32_t GetRebootState(const View& view) {
  const uint32_t engine = view.GetLastStage()->GetRebootState();
  const bool real = view.IsReal();
  switch (engine) {
    case 0: return real ? 2 : 1;
    case 1: return real ? 3 : 1;
    case 2:
    case 3: return 0;
    case 4: return 4;
    default: return 1;
  }
}

uint32_t CombineRebootStates(uint32_t a, uint32_t b) {
  const uint32_t rankA = Rank(a);
  const uint32_t rankB = Rank(b);
  if (rankA == 5 && rankB == 5) ThrowError(COMMON_LINE_TAG, Codes::kWrongTime, Messages::kWrongTime);
  if (rankA == 5) return b;
  if (rankB == 5) return a;
  return rankA >= rankB ? a : b;
}

uint32_t Execute(View& view, const CommandList& commands, bool volatile* cancelFlag, CommandObserver& observer,
                 uint32_t* completed) {
  if (completed != nullptr) *completed = 0;
  bool volatile neverCanceled = false;
  if (!cancelFlag) cancelFlag = &neverCanceled;
  uint32_t state = GetRebootState(view);
  if (state == 2 || state == 3) throw RestartRequired();
  // The last command of a real replay that may have written.
  const CommandBase* wrote = nullptr;
  for (const CommandPtr& command : commands) {
    // A step that finishes the change the one before it wrote (a resize's
    // table change) is never cut off: a stop there would answer
    // "cancelled" over a change that has taken effect.
    const bool finishing = wrote != nullptr && Continues(*wrote, *command);
    if (!finishing && Common::CancelRequested(cancelFlag)) throw Canceled();
    try {
      ApplyCommandChecked(view, command, finishing ? &neverCanceled : cancelFlag, observer);
    } catch (const Common::Error& caught) {
      if (!ChainHasCode(caught, 0x103030)) throw;
      DebugLogLine() << "Zoapi::Execute - Operations canceled by user!";
      throw Canceled(caught);
    }
    if (view.IsReal() && !WritesNothing(*command)) wrote = command.get();
    if (GetRebootState(view) == 1) {
      DebugLogLine() << "Zoapi::Execute - Last executed command '" << command->GetName()
                     << "' requires reboot BEFORE.";
      throw RestartRequired();
    }
    state = CombineRebootStates(state, GetRebootState(view));
    if (completed != nullptr) ++*completed;
  }
  return state;
}

namespace {

// The virtual replay with locks in force: it only tells whether the queue
// can run now.
void ReplayWithLocks(View& view, const CommandList& commands, bool volatile* cancelFlag) {
  try {
    Fdisk::Master* master = Fdisk::GetMaster();
    const shared_ptr<View> locked = Executor::GetInstance()->CreateViewOnStage(false, master->CreateVirtualStage(0));
    DefaultErrorReplyingRedirector defaults(&view.GetNotifyRedirector(), 2, 2, 0);
    CommandNotifyRedirector redirector(locked, &DefaultViewProgressObserver(), &defaults,
                                       static_cast<uint32_t>(commands.size()));
    Execute(*locked, commands, cancelFlag, redirector);
  } catch (const Common::Error& caught) {
    if (TopIs(caught, Codes::kRestartRequired)) {
      DebugLogLine() << "Zoapi::Commit - Collected commands require reboot because of locks.";
      throw;
    }
    DebugLogLine() << "Zoapi::Commit - Collected commands can't be executed as virtual with enabled LOCKS by UNKNOWN "
                      "reason.";
    throw Error(COMMON_LINE_TAG, Codes::kLockedRunFailed, Messages::kLockedRunFailed, caught);
  }
}

// The symbols a failed commit's rebuilt view starts with: those of the real
// run without the ones the loads among the commands that ran gave by
// persistent id. The loads run again and give those to the machine's
// objects as the disks now hold them; kept, a symbol still naming an object
// the failed command dropped from the model would refuse the load, and
// every command queued after it would be lost. The symbols of what the
// commands that ran made stay.
SymbolMapping SymbolsAfterFailure(const SymbolMapping& ran, const CommandList& commands, uint32_t completed) {
  std::set<Symbol> loaded;
  auto command = commands.begin();
  for (uint32_t i = 0; i < completed && command != commands.end(); ++i, ++command) {
    if (dynamic_cast<const Commands::LoadLocalComputer*>(command->get()) == nullptr) continue;
    const PersistentIdSymbolMap given =
        (*command)->GetParameters().GetOr(VmTagPersistentIDToSymbolMap, PersistentIdSymbolMap());
    for (const auto& entry : given) loaded.insert(entry.second);
  }
  SymbolMapping kept(boost::make_shared<RandomSymbolGenerator>());
  for (const auto& entry : ran.GetSymbols())
    if (loaded.count(entry.second) == 0) kept.SetSymbol(entry.first, entry.second);
  return kept;
}

// Gives the caller's view the machine as it now is, with an empty queue;
// `failure`, when set, is what the caller will report, after `completed`
// of `commands` ran.
void RebuildCallerView(View& view, const shared_ptr<View>& real, const CommandList& commands, uint32_t completed,
                       Error* failure) {
  try {
    const shared_ptr<Executor> executor = Executor::GetInstance();
    // A command that failed half way may have changed the engine's model of
    // the machine but not the disks: the view is built from what they hold.
    if (failure->Code() != 0) {
      const Common::Error refreshed = Fdisk::GetMaster()->Refresh(nullptr);
      if (refreshed.Code() != 0) throw refreshed;
    }
    const Fdisk::WiseObject<Fdisk::Stage> stage = Fdisk::GetMaster()->CreateVirtualStage(1);
    shared_ptr<View> fresh;
    if (!real) {
      fresh = executor->CreateViewOnStage(view.IsReal(), stage);
    } else {
      const SymbolMapping& ran = GetCurrentSymbolMapping(real->GetStoredCommands());
      fresh = executor->BuildView(
          view.IsReal(),
          MakeStoredCommandList(stage, failure->Code() != 0 ? SymbolsAfterFailure(ran, commands, completed) : ran));
    }
    const auto& observers = view.GetNotifyRedirector().GetObservers();
    fresh->AddObservers(observers.begin(), observers.end());
    SwapViewContents(view, *fresh);
  } catch (const Common::Error& caught) {
    StoredCommandList& chain = view.GetStoredCommands();
    chain = MakeStoredCommandList(GetCurrentStage(chain), GetCurrentSymbolMapping(chain));
    const Error refresh(COMMON_LINE_TAG, Codes::kRefreshFailed, Messages::kRefreshFailed, caught);
    if (failure->Code() == 0) throw refresh;
    // The real replay's failure stays on top, the rebuild's now its reason.
    Error reported(*failure);
    reported.SetReason(refresh);
    throw reported;
  }
}

// Queues again on the rebuilt view what the real replay did not run, so that
// a retry never runs a command twice. The first that no longer applies
// ends the queue: those after it build on it.
void RequeueUnrun(View& view, const CommandList& commands, uint32_t completed) {
  auto command = commands.begin();
  std::advance(command, std::min<size_t>(completed, commands.size()));
  if (command == commands.end()) return;
  // The commands name the machine's objects through the symbols its load
  // gave them: the loads among the commands that ran go first again, and
  // they write nothing.
  // A rebuilt view that already has the machine's symbols refuses the load
  // again, and needs none.
  for (auto ran = commands.begin(); ran != command; ++ran) {
    if (dynamic_cast<const Commands::LoadLocalComputer*>(ran->get()) == nullptr) continue;
    try {
      view.ApplyCommand(*ran);
    } catch (const Common::Error& caught) {
      DebugLogLine() << "Zoapi::Commit - The machine's load is not queued again. " << caught;
    }
  }
  for (; command != commands.end(); ++command) {
    try {
      view.ApplyCommand(*command);
    } catch (const Common::Error& caught) {
      DebugLogLine() << "Zoapi::Commit - Command '" << (*command)->GetName()
                     << "' no longer applies to the machine. " << caught;
      return;
    }
  }
}

}  // namespace

uint32_t Commit(View& view, bool volatile* cancelFlag) {
  // A caller without a flag runs a commit nobody can cancel.
  bool volatile neverCanceled = false;
  if (!cancelFlag) cancelFlag = &neverCanceled;
  CommitBracket bracket(Executor::GetInstance());
  const CommandList commands = view.GetCommands();

  DebugLogLine() << "Zoapi::Commit - Check reboot-required flag...";
  if (GetRebootState(view) != 0) {
    DebugLogLine() << "Zoapi::Commit - Collected commands requires reboot - requires raw mode.";
    throw RestartRequired();
  }

  // From before the tables are read again until the view has been rebuilt
  // (the post-commit check included): no other program changes a disk
  // under the replay, and none sees one half changed.
  const Fdisk::Platform::DiskWriteLocks locks;
  Fdisk::Master* master = Fdisk::GetMaster();
  const Fdisk::WiseObject<Fdisk::Stage> realStage = master->GetRealStage();
  Common::Error refreshed;
  try {
    refreshed = master->Refresh(nullptr);
  } catch (const Common::Error& caught) {
    refreshed = caught;
  }
  if (refreshed.Code() != 0) throw Error(COMMON_LINE_TAG, Codes::kRefreshFailed, Messages::kRefreshFailed, refreshed);

  ReplayWithLocks(view, commands, cancelFlag);

  // Nothing has been written yet: a cancellation now is answered as one.
  if (Common::CancelRequested(cancelFlag)) {
    DebugLogLine() << "Zoapi::Commit - Commit was canceled by user.";
    throw Canceled();
  }
  DebugLogLine() << "Zoapi::Commit - Collected commands don't require reboot.";
  DebugLogLine() << "Zoapi::Commit - Starts real execution...";

  LoaderReactivationGuard guard(view.shared_from_this());

  uint32_t result = 0;
  uint32_t completed = 0;
  shared_ptr<View> real;
  Error failure;
  try {
    try {
      real = Executor::GetInstance()->CreateViewOnStage(true, realStage);
      NotifyRedirector& notify = view.GetNotifyRedirector();
      DefaultErrorReplyingRedirector defaults(&notify, 3, 0, 0);
      CommandNotifyRedirector redirector(real, &notify, &defaults, static_cast<uint32_t>(commands.size()));
      result = Execute(*real, commands, cancelFlag, redirector, &completed);
    } catch (const Common::Error& caught) {
      if (!TopIs(caught, Codes::kRestartRequired)) throw;
      DebugLogLine() << "Zoapi::Commit - Real execution required reboot-before. This is very strange behavior.";
      throw Error(COMMON_LINE_TAG, Codes::kEnvironmentRunFailed, Messages::kEnvironmentRunFailed,
                  Common::Error(caught.Reason()));
    }
  } catch (const Common::Error& caught) {
    DebugLogLine() << "Zoapi::Commit - Real execution failed.";
    failure = Error(COMMON_LINE_TAG, Codes::kEnvironmentRunFailed, Messages::kEnvironmentRunFailed, caught);
  }

  if (failure.Code() == 0) {
    if (Common::CancelRequested(cancelFlag)) DebugLogLine() << "Zoapi::Commit - Commit was canceled by user.";
    realStage->ResetOrdinals();
  }

  RebuildCallerView(view, real, commands, completed, &failure);
  if (failure.Code() != 0) {
    RequeueUnrun(view, commands, completed);
    throw failure;
  }
  return result;
}

RebootCheckList CheckRebootNecessity(View& view) {
  uint32_t realState = 0;
  {
    const shared_ptr<View> realView = Executor::GetInstance()->CreateView(true);
    realState = GetRebootState(*realView);
  }
  const uint32_t base = CombineRebootStates(GetRebootState(view), realState != 0 ? 1 : 0);
  RebootCheckList records;
  try {
    const shared_ptr<View> locked =
        Executor::GetInstance()->CreateViewOnStage(false, Fdisk::GetMaster()->CreateVirtualStage(0));
    const CommandHistory steps = GetCommandHistory(view);
    NotifyRedirector& notify = view.GetNotifyRedirector();
    DefaultErrorReplyingRedirector defaults(&notify, 2, 2, 0);
    CommandNotifyRedirector redirector(view.shared_from_this(), &notify, &defaults,
                                       static_cast<uint32_t>(steps.size()));
    for (const HistoryStep& step : steps) {
      bool volatile cancel = false;
      ApplyCommandChecked(*locked, step.command, &cancel, redirector);
      records.push_back(
          RebootCheck{step.before, step.command, step.after, CombineRebootStates(GetRebootState(*locked), base)});
    }
  } catch (const Common::Error& caught) {
    DebugLogLine() << "Zoapi::CheckRebootNecessity - Collected commands can't be executed as virtual with enabled "
                      "LOCKS.";
    throw Error(COMMON_LINE_TAG, Codes::kLockedRunFailed, Messages::kLockedRunFailed, caught);
  }
  return records;
}

bool IsRebootNecessary(View& view) {
  uint32_t state = 0;
  for (const RebootCheck& record : CheckRebootNecessity(view)) state = CombineRebootStates(state, record.state);
  return state != 0;
}

}  // namespace Zoapi
