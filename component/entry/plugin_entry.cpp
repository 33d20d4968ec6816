// Entry points the host calls after loading the plug-in. Nothing handed to
// the host is remembered here: every call makes new objects.
#include "component/entry/plugin_entry.h"

#include <memory>

#include "common/trace.h"
#include "component/binding/component_stubs.h"
#include "component/diskmanager/disk_manager_local.h"
#include "component/entry/reboot_manager.h"
#include "component/sectoria/sectoria_manager_local.h"
#include "vfs/addon/addon.h"

namespace {

// The host's event-trace library gets its sinks once per process, on the
// first call the host makes into the plug-in, before anything can trace.
void AttachTraceSinksOnce() { (void)Common::AttachHostTraceSinks(); }

// Both objects go to the list together; a failure before that destroys
// whatever the registration made.
template <class Object>
void Finish(Core::ComponentList& list, std::unique_ptr<Object>& object, Core::ComponentList::StubHolder& stub) {
  Core::ComponentList::ComponentHolder component(object.release());
  list.Append(component, stub);
}

// The stub holds the object's routine interface; `Extra` is the one further
// interface the host may ask the component for.
template <class Object, class Stub, class Extra>
void RegisterWithStub(Core::ComponentList& list, uint32_t id, const char* name) {
  std::unique_ptr<Object> object(new Object);
  Core::ComponentList::StubHolder stub(new Stub(object.get(), id, name));
  object->template RegisterInterface<ComponentManagement::Component>();
  object->template RegisterInterface<Extra>();
  Finish(list, object, stub);
}

void RegisterDiskManager(Core::ComponentList& list) {
  RegisterWithStub<DiskManagementEx::DiskManagerLocal, DiskManagementEx::DiskManagerExComponentStub,
                   DiskManagementEx::DiskManagerMounter>(list, DiskManagementEx::kDiskManagerComponentId,
                                                         DiskManagementEx::kDiskManagerComponentName);
}

void RegisterSectoriaManager(Core::ComponentList& list) {
  RegisterWithStub<DiskManagementEx::SectoriaManagerLocal, DiskManagementEx::SectoriaManagerComponentStub,
                   DiskManagementEx::SectoriaManager>(list, DiskManagementEx::kSectoriaManagerComponentId,
                                                      DiskManagementEx::kSectoriaManagerComponentName);
}

void RegisterRebootManager(Core::ComponentList& list) {
  std::unique_ptr<RebootManagement::RebootManagerImpl> object(new RebootManagement::RebootManagerImpl);
  Core::ComponentList::StubHolder none;
  object->RegisterInterface<ComponentManagement::Component>();
  object->RegisterInterface<RebootManagement::RebootManager>();
  Finish(list, object, none);
}

}  // namespace

int32_t ComponentGetPluginVersion() {
  AttachTraceSinksOnce();
  return 1;
}

void ComponentInitializePlugin(Core::ComponentList& list) {
  AttachTraceSinksOnce();
  RegisterDiskManager(list);
  RegisterSectoriaManager(list);
  RegisterRebootManager(list);
}

void LoadAddons(Core::AddonRegistry& registry) {
  AttachTraceSinksOnce();
  using Object = FileManagement::Addon::VfsAddonImpl;
  std::unique_ptr<Object> object(new Object);
  // The host takes the add-on by emptying the holder; one it leaves is ours.
  std::unique_ptr<Core::Addon> holder(object.release());
  registry.Add(holder);
}
