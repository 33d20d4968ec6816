#include "api/view/view_construction.h"

#include <map>
#include <utility>
#include <vector>

#include "api/commands/commands.h"
#include "api/model/disk_space_detection.h"
#include "api/serialization/var_map_serializer.h"
#include "api/view/api_error.h"
#include "api/view/device_creators.h"
#include "api/view/disk_space_creators.h"
#include "api/view/executor.h"
#include "api/view/os_creator.h"
#include "api/view/view_build_context.h"
#include "api/view/view_builder.h"
#include "common/line_tag.h"
#include "common/trace.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"

namespace Zoapi {
namespace {

// Whether each disk a group's pieces were linked to is still the disk of
// its symbol: the pieces are linked then as a new linking would link them.
bool LinkedToTheSameDisks(const GroupBuildNote& note, const std::map<Symbol, boost::shared_ptr<Disk>>& disks) {
  for (const auto& entry : note.disks) {
    const auto now = disks.find(entry.first);
    if (now == disks.end() || now->second != entry.second.lock()) return false;
  }
  return true;
}

// Devices, groups, disks and systems of one engine computer, handed to the
// builder's computer operation `create` and owned by the made computer.
template <class Create>
auto AssembleComputer(ViewBuildContext& context, ViewBuilderBase& builder, const Fdisk::ComputerImpl& engine,
                      Create create) {
  const DeviceList devices = CreateDevices(context, engine, builder);
  const DiskGroupList groups = CreateDiskGroups(context, engine, builder, devices);
  const DiskList disks = SelectDisks(engine, devices);
  const OperatingSystemRecord systems = OperatingSystemCreator::Create(context, engine, builder, groups, disks);
  const auto computer = create(context.GetSymbol(engine.GetHandle()), disks, groups, systems);
  BindDeviceSpaces(computer);
  SetOwners(disks, computer);
  SetOwners(groups, computer);
  SetOwners(systems.systems, computer);
  return computer;
}

ArchiveComputerRecord DescribeArchiveComputer(const Fdisk::ComputerArchiveImpl& computer) {
  ArchiveComputerRecord record;
  record.name = computer.GetName();
  (void)Common::Guid::FromString(record.guid, computer.GetGuidText().c_str());
  return record;
}

boost::shared_ptr<Archive> BuildArchive(ViewBuildContext& context, const Fdisk::StageImpl& stage, Symbol symbol,
                                        ViewBuilderBase& builder) {
  const Fdisk::ObjectHandle handle = context.ResolveSymbol(symbol);
  const Fdisk::StageImpl::ArchiveIdMap archives = stage.GetArchiveImpls();
  const auto found = archives.find(Fdisk::Registry::ToInternalID(handle));
  // A later stored command closed it.
  if (found == archives.end()) ThrowError(COMMON_LINE_TAG, Codes::kArchiveNotFound, Messages::kArchiveNotFound);
  const Fdisk::WiseObject<Fdisk::ArchiveImpl> archive(found->second);
  ArchiveComputerList computers;
  for (const auto& entry : archive->GetComputers()) {
    const Fdisk::WiseObject<Fdisk::ComputerArchiveImpl> engine(entry.second);
    const ArchiveComputerRecord description = DescribeArchiveComputer(*engine);
    computers.push_back(AssembleComputer(
        context, builder, *engine,
        [&](Symbol s, const DiskList& d, const DiskGroupList& g, const OperatingSystemRecord& o) {
          return builder.CreateArchiveComputer(s, d, g, description, o);
        }));
  }
  const boost::shared_ptr<Archive> made = builder.CreateArchive(context.GetSymbol(handle), computers);
  SetOwners(computers, made);
  return made;
}

}  // namespace

boost::shared_ptr<View> ConstructView(uint32_t real, const StoredCommandList& commands, ViewBuilderBase& builder) {
  if (commands.empty()) ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  const Fdisk::WiseObject<Fdisk::StageImpl> stage = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(commands.back().stage);
  if (!stage) ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
  const boost::shared_ptr<View> view = builder.CreateView(real, commands);
  view->SetOwner(Executor::GetInstance());
  ViewBuildContext context(&commands.back().mapping);
  const CommandList stored = view->GetCommands();
  const StageObjects objects = BuildStageObjects(context, stage, real, WantsLocalComputer(stored, real),
                                                 OpenedArchives(stored), builder, view);
  // A view that shows no local computer this time keeps the one it had.
  if (objects.local) view->SetLocalComputer(objects.local);
  view->SetForeignComputers(objects.foreign);
  view->SetArchives(objects.archives);
  LogStoredCommands(view->GetId(), stored);
  return view;
}

bool WantsLocalComputer(const CommandList& commands, uint32_t real) {
  for (const CommandPtr& command : commands)
    if (command->GetName() == Commands::LoadLocalComputer::CommandName()) return true;
  return real == 1;
}

std::list<Symbol> OpenedArchives(const CommandList& commands) {
  std::list<Symbol> symbols;
  for (const CommandPtr& command : commands) {
    if (command->GetName() != Commands::OpenArchive::CommandName()) continue;
    symbols.push_back(static_cast<const Commands::OpenArchive&>(*command).GetResultSymbol());
  }
  return symbols;
}

void LogStoredCommands(const Common::Guid& viewId, const CommandList& commands) {
  // Every refresh lists the whole history: not written out, it is not made.
  if (!Common::TraceReaches(kDebugLevel)) return;
  DebugLogLine() << "Zoapi: View " << Common::Guid::ToString(viewId) << " was updated. Stored commands list is:";
  for (const CommandPtr& command : commands)
    DebugLogLine() << command->GetName() << ": "
                   << Serialization::Detail::ParametersToTraceText(command->GetParameters());
}

// The disks by symbol once per computer, the first of a symbol as the
// lookup by symbol finds it, so a computer of many disks and pieces is not
// walked once per piece.
void BindDeviceSpaces(const boost::shared_ptr<Computer>& computer) {
  std::map<Symbol, boost::shared_ptr<Disk>> disks;
  for (auto all = computer->GetDisks(); all.IsValid(); all.Next())
    disks.emplace(all.Current()->GetSymbol(), all.Current());
  for (auto groups = computer->GetDiskGroups(); groups.IsValid(); groups.Next()) {
    const boost::shared_ptr<DiskGroup> group = groups.Current();
    const GroupBuildNote* const note = group->GetBuildNote().get();
    if (note != nullptr && note->linked && LinkedToTheSameDisks(*note, disks)) continue;
    std::vector<std::pair<Symbol, boost::weak_ptr<Disk>>> linked;
    // A disk's pieces follow each other: most name the disk the one before
    // named.
    auto last = disks.end();
    for (auto spaces = group->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
      for (auto pieces = spaces.Current()->GetDeviceSpaces(); pieces.IsValid(); pieces.Next()) {
        const boost::shared_ptr<DeviceSpace> piece = pieces.Current();
        const Symbol symbol = piece->GetSymbol();
        if (last == disks.end() || !(last->first == symbol)) {
          last = disks.find(symbol);
          if (last == disks.end()) ThrowError(COMMON_LINE_TAG, Codes::kDiskNotFound, Messages::kDiskNotFound);
          if (note != nullptr) linked.emplace_back(last->first, last->second);
        }
        piece->SetDevice(last->second);
      }
    }
    if (note == nullptr) continue;
    note->disks = std::move(linked);
    note->linked = true;
  }
}

StageObjects BuildStageObjects(ViewBuildContext& context, const Fdisk::WiseObject<Fdisk::StageImpl>& stage,
                               uint32_t real, bool localWanted, const std::list<Symbol>& openedArchives,
                               ViewBuilderBase& builder, const boost::shared_ptr<View>& view) {
  StageObjects objects;
  if (localWanted) {
    const Fdisk::WiseObject<Fdisk::ComputerImpl> local = stage->GetLocalComputerImpl().Lock();
    if (!local && real != 1) ThrowError(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Messages::kWeakPtrExpired);
    if (local) {
      objects.local = AssembleComputer(
          context, builder, *local,
          [&builder](Symbol s, const DiskList& d, const DiskGroupList& g, const OperatingSystemRecord& o) {
            return builder.CreateLocalComputer(s, d, g, o);
          });
      objects.local->SetOwner(view);
    }
  }
  for (const auto& entry : stage->GetForeignComputerImpls()) {
    const Fdisk::WiseObject<Fdisk::ComputerImpl> foreign = entry.second.Lock();
    if (!foreign) ThrowError(COMMON_LINE_TAG, Codes::kWeakPtrExpired, Messages::kWeakPtrExpired);
    objects.foreign.push_back(AssembleComputer(
        context, builder, *foreign,
        [&builder](Symbol s, const DiskList& d, const DiskGroupList& g, const OperatingSystemRecord& o) {
          return builder.CreateForeignComputer(s, d, g, o);
        }));
    objects.foreign.back()->SetOwner(view);
  }
  for (const Symbol& symbol : openedArchives) {
    objects.archives.push_back(BuildArchive(context, *stage, symbol, builder));
    objects.archives.back()->SetOwner(view);
  }
  return objects;
}

}  // namespace Zoapi
