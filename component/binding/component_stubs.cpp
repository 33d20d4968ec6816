#include "component/binding/component_stubs.h"

#include "common/line_tag.h"
#include "component/binding/binding_errors.h"
#include "component/binding/routine_impl.h"

namespace DiskManagementEx {

namespace {

using Binding::Detail::ParameterSpec;
using Binding::Detail::RoutineIdentity;
using Binding::Detail::RoutineImpl;

template <class Interface>
using Maker = std::unique_ptr<Core::Routine> (*)(const RoutineIdentity& identity,
                                                 const std::shared_ptr<Core::ReplyHandler>& handler,
                                                 Interface* component, const uint8_t* request, uint32_t size);

template <class Interface>
struct RoutineEntry {
  uint32_t number;
  const char* name;
  Maker<Interface> make;
};

// One routine object per call, its arguments read before the host sees it.
template <class Interface, class Method>
std::unique_ptr<Core::Routine> Make(const RoutineIdentity& identity, const std::shared_ptr<Core::ReplyHandler>& handler,
                                    Interface* component, Method method,
                                    const typename RoutineImpl<Interface, Method>::Specs& specs,
                                    const uint8_t* request, uint32_t size) {
  auto routine = std::make_unique<RoutineImpl<Interface, Method>>(identity, handler, component, method, specs);
  routine->LoadArguments(request, size);
  return routine;
}

constexpr uint32_t kIn = Binding::Detail::kDirectionIn;
constexpr uint32_t kOut = Binding::Detail::kDirectionOut;
constexpr uint32_t kInOut = Binding::Detail::kDirectionInOut;

#define CORVANE_ROUTINE(Interface, number, Name, ...)                                                          \
  RoutineEntry<Interface> {                                                                                    \
    number, #Name,                                                                                             \
        [](const RoutineIdentity& identity, const std::shared_ptr<Core::ReplyHandler>& handler,                \
           Interface* component, const uint8_t* request, uint32_t size) {                                      \
          return Make(identity, handler, component, &Interface::Name,                                          \
                      RoutineImpl<Interface, decltype(&Interface::Name)>::Specs{{__VA_ARGS__}}, request, size); \
        }                                                                                                      \
  }

const RoutineEntry<DiskManagerEx> kDiskManagerRoutines[] = {
    CORVANE_ROUTINE(DiskManagerEx, 1, GetView, {"view", kInOut}, {"compID", kIn}),
    CORVANE_ROUTINE(DiskManagerEx, 2, Probe, {"view", kIn}, {"context", kInOut}),
    CORVANE_ROUTINE(DiskManagerEx, 3, Apply, {"view", kInOut}, {"context", kInOut}),
    CORVANE_ROUTINE(DiskManagerEx, 4, Analyse, {"view", kIn}, {"context", kInOut}, {"analysis", kInOut}),
    CORVANE_ROUTINE(DiskManagerEx, 5, Refresh, {"view", kInOut}),
    CORVANE_ROUTINE(DiskManagerEx, 6, OptimizeCommands, {"view", kInOut}),
    CORVANE_ROUTINE(DiskManagerEx, 7, SetCheckpoint, {"view", kInOut}, {"description", kIn}),
    CORVANE_ROUTINE(DiskManagerEx, 8, IsRebootRequired, {"view", kIn}, {"mode", kInOut}),
    CORVANE_ROUTINE(DiskManagerEx, 9, SetRestoreOptions, {"view", kIn}, {"options", kIn}),
    CORVANE_ROUTINE(DiskManagerEx, 10, GetAvailableOperations, {"view", kIn}, {"id", kIn}, {"operationsIn", kIn},
                    {"operationsOut", kInOut}),
    CORVANE_ROUTINE(DiskManagerEx, 11, GetCheckpoints, {"view", kIn}, {"checkpoints", kInOut}),
    CORVANE_ROUTINE(DiskManagerEx, 12, Perform, {"view", kInOut}),
    CORVANE_ROUTINE(DiskManagerEx, 13, CheckFileSystem, {"view", kInOut}, {"context", kInOut}),
    CORVANE_ROUTINE(DiskManagerEx, 14, DefragFileSystem, {"view", kInOut}, {"context", kInOut}),
};

const RoutineEntry<SectoriaManager> kSectoriaManagerRoutines[] = {
    CORVANE_ROUTINE(SectoriaManager, 16, Read, {"view", kIn}, {"object", kIn}, {"buf", kOut}, {"start", kIn},
                    {"size", kIn}),
    CORVANE_ROUTINE(SectoriaManager, 17, Write, {"view", kIn}, {"object", kIn}, {"buf", kIn}, {"start", kIn}),
    CORVANE_ROUTINE(SectoriaManager, 18, Copy, {"view", kIn}, {"srcObject", kIn}, {"srcStart", kIn}, {"size", kIn},
                    {"tgtObject", kIn}, {"tgtStart", kIn}),
    CORVANE_ROUTINE(SectoriaManager, 19, Fill, {"view", kIn}, {"object", kIn}, {"pattern", kIn}, {"start", kIn},
                    {"size", kIn}),
    CORVANE_ROUTINE(SectoriaManager, 20, Search, {"view", kIn}, {"object", kIn}, {"searchRequest", kIn},
                    {"start", kIn}, {"size", kIn}, {"result", kOut}),
};

#undef CORVANE_ROUTINE

template <class Interface, size_t N>
const RoutineEntry<Interface>* FindEntry(const RoutineEntry<Interface> (&table)[N], uint32_t number) {
  for (const auto& entry : table)
    if (entry.number == number) return &entry;
  return nullptr;
}

template <class Interface>
struct StubTraits;

template <>
struct StubTraits<DiskManagerEx> {
  static const Core::ComponentInfo& Info() { return GetDiskManagerComponentInfo(); }
  static const RoutineEntry<DiskManagerEx>* Find(uint32_t number) { return FindEntry(kDiskManagerRoutines, number); }
  static const Binding::Detail::IncompleteRequestAnswer* WhenIncomplete(const char*) { return nullptr; }
};

template <>
struct StubTraits<SectoriaManager> {
  static const Core::ComponentInfo& Info() { return GetSectoriaManagerComponentInfo(); }
  static const RoutineEntry<SectoriaManager>* Find(uint32_t number) {
    return FindEntry(kSectoriaManagerRoutines, number);
  }
  static const Binding::Detail::IncompleteRequestAnswer* WhenIncomplete(const char* routine) {
    return Binding::Detail::SectorEditorIncompleteAnswer(routine);
  }
};

}  // namespace

template <class Interface>
const Core::ComponentInfo& RoutineStub<Interface>::GetInfo() const {
  return StubTraits<Interface>::Info();
}

template <class Interface>
std::unique_ptr<Core::Routine> RoutineStub<Interface>::GetRoutine(
    uint32_t routine, const uint8_t* request, uint32_t size, uint64_t version,
    const std::shared_ptr<Core::ReplyHandler>& handler) const {
  const auto* entry = StubTraits<Interface>::Find(routine);
  if (entry == nullptr)
    throw Common::Error(COMMON_LINE_TAG, Binding::Codes::kUnknownComponentMethod, Binding::kUnknownComponentMethodText);
  RoutineIdentity identity;
  identity.componentName = name_;
  identity.routineName = entry->name;
  identity.version = version;
  identity.whenIncomplete = StubTraits<Interface>::WhenIncomplete(entry->name);
  return entry->make(identity, handler, component_, request, size);
}

template class RoutineStub<DiskManagerEx>;
template class RoutineStub<SectoriaManager>;

}  // namespace DiskManagementEx
