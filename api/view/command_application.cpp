#include "api/view/command_application.h"

#include <utility>

#include "api/commandbase/command_descriptions.h"
#include "api/commandbase/error_translation.h"
#include "api/commandbase/symbol_bookkeeping.h"
#include "api/commands/commands.h"
#include "api/commands/object_tracking.h"
#include "api/serialization/var_map_serializer.h"
#include "api/view/api_error.h"
#include "api/view/executor.h"
#include "api/view/view_construction.h"
#include "api/view/view_refresher.h"
#include "common/line_tag.h"
#include "common/trace.h"
#include "engine/core/master.h"
#include "engine/core/parameter_keys.h"

namespace Zoapi {
namespace {

using boost::shared_ptr;

constexpr int32_t kOrdinaryLevel = 2;

class LoadNodeDetector : public ObjectTracking::NodeVisitor {
 public:
  void Visit(const ObjectTracking::LoadNode&) override { load = true; }
  void Visit(const ObjectTracking::CreateNode&) override {}
  void Visit(const ObjectTracking::SplitNode&) override {}
  void Visit(const ObjectTracking::MergeNode&) override {}
  void Visit(const ObjectTracking::FormatNode&) override {}
  void Visit(const ObjectTracking::CopyNode&) override {}
  void Visit(const ObjectTracking::MoveNode&) override {}
  bool load = false;
};

ProviderPtr MakeProvider(const Fdisk::WiseObject<Fdisk::Stage>& stage, SymbolMapping* mapping,
                         bool volatile* cancelFlag, CommandObserver* observer) {
  return DefaultCommandExecutionDataProvider::Create(stage, mapping, cancelFlag, observer);
}

// The objects keep their identity through their symbols. The build reads
// the last record's stage and mapping alone: the view's own list serves,
// with no copy of the mapping.
void RefreshInPlace(View& view) {
  ViewRefresher refresher(view.shared_from_this());
  ConstructView(view.IsReal() ? 1 : 0, view.GetStoredCommands(), refresher);
}

// Each command in turn with the hooks of `hooksOf`'s observers, whose
// unanswered questions get 0; the commands count as one step each.
void ApplyQuietly(View& view, View& hooksOf, const CommandList& commands) {
  NotifyRedirector& notify = hooksOf.GetNotifyRedirector();
  DefaultErrorReplyingRedirector defaults(&notify, 0, 0, 0);
  CommandNotifyRedirector redirector(hooksOf.shared_from_this(), &notify, &defaults, 1);
  for (const CommandPtr& command : commands) {
    bool volatile cancel = false;
    ApplyCommandChecked(view, command, &cancel, redirector);
  }
}

// The probe on a virtual copy of the current stage with `mapping`, a copy
// of the current mapping; it leaves the copy's model as it was.
void ProbeOnStage(View& view, const CommandPtr& command, const Fdisk::WiseObject<Fdisk::Stage>& stage,
                  SymbolMapping& mapping) {
  bool volatile cancel = false;
  CommandObserver observer;
  command->Probe(MakeProvider(stage, &mapping, &cancel, &observer));
  DebugLogLine line;
  line << command->GetName() << ": ";
  // The debug line must not fail the probe of a command without a text; it
  // shows secret values hidden.
  try {
    line << Serialization::Detail::ParametersToTraceText(command->GetParameters());
  } catch (const Common::Error&) {
  }
}

}  // namespace

void CheckCommandPreconditions(const View& view, const CommandPtr& command) {
  if (view.IsReal() || command->GetName() != Commands::Split::CommandName()) return;
  const Fdisk::NamedVars::VarContainer source = command->GetParameters().Get(Fdisk::OperationKeys::Source);
  const Symbol symbol = source.Get(VmTagPortionSymbol);
  OrvCommon::Enumerator<ObjectTracking::NodePtr> nodes =
      ObjectTracking::EnumerateNodes(view.GetStoredCommands(), symbol);
  if (!nodes.IsValid()) ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  LoadNodeDetector detector;
  nodes.Current()->Accept(detector);
  if (!detector.load) ThrowError(COMMON_LINE_TAG, Codes::kCommitRequired, Messages::kCommitRequired);
}

void ProbeCommand(View& view, const CommandPtr& command) {
  CheckCommandPreconditions(view, command);
  SymbolMapping mapping = GetCurrentSymbolMapping(view.GetStoredCommands());
  ProbeOnStage(view, command, CopyCurrentStage(view.GetStoredCommands()), mapping);
}

Fdisk::NamedVars::VarContainer AnalyseCommand(View& view, const CommandPtr& command,
                                              const std::set<Fdisk::AnalyzeRequest>& requests,
                                              bool volatile* cancelFlag) {
  CheckCommandPreconditions(view, command);
  SymbolMapping mapping = GetCurrentSymbolMapping(view.GetStoredCommands());
  const Fdisk::WiseObject<Fdisk::Stage> stage = CopyCurrentStage(view.GetStoredCommands());
  CommandObserver observer;
  try {
    return command->Analyze(MakeProvider(stage, &mapping, cancelFlag, &observer), requests);
  } catch (const Common::Error& caught) {
    throw TranslateError(Error(COMMON_LINE_TAG, Codes::kAnalyzeFailed, Messages::kAnalyzeFailed), caught);
  }
}

CommandPtr View::ApplyCommand(const CommandPtr& command, bool volatile* cancelFlag, CommandObserver& observer) {
  // An opening command's identifier table numbers the disks of the view
  // refreshed below.
  const OpenedIdTableHold idTable;
  const CommandPtr clone = command->Clone();
  if (!IsReal()) {
    // Probes check and rehearse on copies of their own and leave the model
    // as it is, so the copy the probe ran on serves the run as well: one
    // copy of every disk's layout per command instead of two.
    CheckCommandPreconditions(*this, clone);
    const Fdisk::WiseObject<Fdisk::Stage> stage = CopyCurrentStage(holder_->storedCommands);
    const SymbolMapping* current = &GetCurrentSymbolMapping(holder_->storedCommands);
    const uint64_t copied = current->GetChangeCount();
    SymbolMapping mapping = *current;
    ProbeOnStage(*this, clone, stage, mapping);
    // The probe's copy serves the run unless it or the current mapping
    // changed since it was taken: one copy of every symbol per command.
    const SymbolMapping& now = GetCurrentSymbolMapping(holder_->storedCommands);
    if (&now != current || now.GetChangeCount() != copied || mapping.GetChangeCount() != copied) mapping = now;
    clone->Execute(MakeProvider(stage, &mapping, cancelFlag, &observer));
    StoreCommand(holder_->storedCommands, stage, std::move(mapping), clone);
  } else {
    ProbeCommand(*this, clone);
    SymbolMapping mapping = GetCurrentSymbolMapping(holder_->storedCommands);
    const std::u16string description = DescribeCommand(shared_from_this(), *clone, 1);
    if (!description.empty()) Common::Trace(kOrdinaryLevel, kTraceComponent, 0, description.c_str());
    const Fdisk::WiseObject<Fdisk::Stage> stage = Fdisk::GetMaster()->GetRealStage();
    clone->Execute(MakeProvider(stage, &mapping, cancelFlag, &observer));
    holder_->storedCommands = MakeStoredCommandList(stage, mapping);
  }
  RefreshInPlace(*this);
  return clone;
}

CommandPtr ApplyCommandChecked(View& view, const CommandPtr& command, bool volatile* cancelFlag,
                               CommandObserver& observer) {
  try {
    return view.ApplyCommand(command, cancelFlag, observer);
  } catch (const Common::Error& caught) {
    if (ChainHasCode(caught, 0x101C12) || ChainHasCode(caught, Codes::kIncorrectId))
      throw Error(COMMON_LINE_TAG, Codes::kMissingObject, Messages::kMissingObject, caught);
    if (ChainHasCode(caught, 0x10303A))
      throw Error(COMMON_LINE_TAG, Codes::kDataGrewBeforeShrink, Messages::kDataGrewBeforeShrink, caught);
    throw Common::Error(caught);
  }
}

void RefreshView(View& view) {
  Fdisk::Master* master = Fdisk::GetMaster();
  const Common::Error refreshed = master->Refresh(nullptr);
  if (refreshed.Code() != 0) throw Error(COMMON_LINE_TAG, Codes::kRefreshFailed, Messages::kRefreshFailed, refreshed);
  try {
    const shared_ptr<View> fresh =
        Executor::GetInstance()->CreateViewOnStage(false, master->CreateVirtualStage(1));
    const auto& observers = view.GetNotifyRedirector().GetObservers();
    fresh->AddObservers(observers.begin(), observers.end());
    // The history's commands, without building its views.
    ApplyQuietly(*fresh, view, view.GetCommands());
    SwapViewContents(view, *fresh);
  } catch (const Common::Error& caught) {
    throw Error(COMMON_LINE_TAG, Codes::kRefreshFailed, Messages::kRefreshFailed, caught);
  }
}

CommandHistory GetCommandHistory(const View& view) {
  const StoredCommandList chain = view.GetStoredCommandList();
  const shared_ptr<Executor> executor = Executor::GetInstance();
  StoredCommandList working = MakeStoredCommandList(chain.front().stage, chain.front().mapping);
  shared_ptr<View> before = executor->BuildView(false, working);
  CommandHistory history;
  for (auto record = chain.begin(); std::next(record) != chain.end(); ++record) {
    const auto next = std::next(record);
    StoreCommand(working, next->stage, next->mapping, record->command);
    const StoredCommandList copy(working);
    const shared_ptr<View> after = executor->BuildView(false, copy);
    history.push_back(HistoryStep{before, record->command, after});
    before = after;
  }
  return history;
}

void SwapViewContents(View& a, View& b) { View::ExchangeContents(a.shared_from_this(), b.shared_from_this()); }

shared_ptr<LocalComputer> EnsureLocalComputer(View& view) {
  if (!view.HasLocalComputer()) {
    const CommandPtr load(new Commands::LoadLocalComputer(Fdisk::NamedVars::VarContainer()));
    NotifyRedirector& notify = view.GetNotifyRedirector();
    DefaultErrorReplyingRedirector defaults(&notify, 0, 0, 0);
    CommandNotifyRedirector redirector(view.shared_from_this(), &notify, &defaults, 1);
    bool volatile cancel = false;
    view.ApplyCommand(load, &cancel, redirector);
  }
  return view.HasLocalComputer() ? view.GetLocalComputer() : shared_ptr<LocalComputer>();
}

}  // namespace Zoapi
