// The services that reach into a volume's file system: browsing its tree
// through a copy of the view with the disks held around it, and the check
// and defragmentation, which this system does not perform.
#include <boost/make_shared.hpp>

#include "api/model/disk_space.h"
#include "api/view/view.h"
#include "api/view/api_error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "component/diskmanager/detail/routine_frame.h"
#include "component/diskmanager/disk_manager_local.h"
#include "component/facade/facade_errors.h"
#include "component/facade/facade_utils.h"
#include "engine/platform/disk_locks.h"
#include "mount/drivetree/drive_tree_root.h"

namespace DiskManagementEx {

namespace {

constexpr uint32_t kMountMode = 2;
constexpr uint32_t kDriverMode = 1;
// What the translation makes of the API's "perform first": an expected
// answer, not worth a trace.
constexpr uint32_t kPerformRequired = 0x9500A9;

[[noreturn]] void ThrowNotSupported() {
  throw Common::Error(COMMON_LINE_TAG, Codes::kNotSupported, Common::Msg(Messages::kNotSupported));
}

// The check and the defragmentation refuse alike once a context is given.
template <class ContextPtr>
[[noreturn]] void RefuseFileSystemWork(Common::SharedMutex& lock, const ContextPtr& context) {
  OperationGuard guard(lock);
  if (!context) ThrowInvalidParameters(COMMON_LINE_TAG);
  ThrowNotSupported();
}

}  // namespace

Common::Error DiskManagerLocal::Mount(const View& record, const Guid& volume, uint32_t argument,
                                      boost::shared_ptr<rio_dir>& root) {
  try {
    OperationGuard lock(operationLock_);
    const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
    views_.Store(copy);
    const boost::shared_ptr<Zoapi::Volume> found = FindViewVolume(copy, volume);
    RequireNotNull(found, COMMON_LINE_TAG);
    // Through the volume's own mount provider.
    root = found->Mount(kMountMode, argument);
    return Common::Error();
  } catch (const Common::Error& caught) {
    const Common::Error result = Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kMountFailed,
                                                    u"Failed to mount the volume.", caught);
    if (!Zoapi::ChainHasCode(result, kPerformRequired)) Detail::TraceIfError(result);
    return result;
  }
}

Common::Error DiskManagerLocal::MountVolume(const std::string& viewId, const std::string& spaceId, bool writable,
                                            boost::shared_ptr<rio_dir>& root) {
  try {
    View record;
    Guid id;
    if (!Guid::FromString(record.ID, viewId.c_str()) || !Guid::FromString(id, spaceId.c_str()))
      ThrowInvalidParameters(COMMON_LINE_TAG);
    OperationGuard lock(operationLock_);
    const boost::shared_ptr<Zoapi::View> copy = views_.GetOrCreate(record)->Rebuild();
    const boost::shared_ptr<Zoapi::Volume> found = FindViewVolume(copy, id);
    RequireNotNull(found, COMMON_LINE_TAG);
    // The program's own drivers; the caller reads the mounter's own error.
    root = found->Mount(kDriverMode, writable ? 1 : 0);
    return Common::Error();
  } catch (const Common::Error& caught) {
    return caught;
  }
}

Common::Error DiskManagerLocal::HoldDisks(bool exclusive, boost::shared_ptr<void>& hold) {
  try {
    hold = boost::make_shared<Fdisk::Platform::DiskLocks>(exclusive);
    return Common::Error();
  } catch (const Common::Error& caught) {
    return caught;
  }
}

Common::Error DiskManagerLocal::OpenDriveTree(bool writable, boost::shared_ptr<rio_dir>& root) {
  try {
    root.reset(OpenDriveTreeRoot(writable));
    return Common::Error();
  } catch (const Common::Error& caught) {
    return caught;
  }
}

Common::Error DiskManagerLocal::CheckFileSystem(View&, boost::shared_ptr<CheckFileSystemContext>& context) {
  try {
    RefuseFileSystemWork(operationLock_, context);
  } catch (const Common::Error& caught) {
    return Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kCheckFailed,
                              u"Failed to check the file system.", caught);
  }
}

Common::Error DiskManagerLocal::DefragFileSystem(View&, boost::shared_ptr<DefragFileSystemContext>& context) {
  try {
    RefuseFileSystemWork(operationLock_, context);
  } catch (const Common::Error& caught) {
    return Detail::Translated(COMMON_LINE_TAG, Detail::RoutineCodes::kDefragFailed,
                              u"Failed to defragment the file system.", caught);
  }
}

}  // namespace DiskManagementEx
