#include "api/view/view.h"

#include "api/model/interaction_hooks.h"
#include "api/view/api_error.h"
#include "common/line_tag.h"
#include "api/commandbase/stored_command_list.h"

namespace Zoapi {
namespace {

struct DevicesOf {
  Enumerator<boost::shared_ptr<const Device>> operator()(const boost::shared_ptr<const Computer>& computer) const {
    return OrvCommon::MakeConvertingEnumerator<boost::shared_ptr<const Device>>(computer->GetDisks());
  }
};

template <class Child>
Enumerator<boost::shared_ptr<const Child>> ChainOver(const Enumerator<boost::shared_ptr<const Computer>>& computers) {
  return OrvCommon::MakeChainEnumerator(
      OrvCommon::MakeTransformEnumerator(computers, Functors::GetEnumerator<const Child>()));
}

struct Changeable {
  boost::shared_ptr<DiskSpace> operator()(const boost::shared_ptr<const DiskSpace>& space) const {
    return boost::const_pointer_cast<DiskSpace>(space);
  }
};

}  // namespace

Enumerator<boost::shared_ptr<const Device>> View::EnumerateDevices() const {
  return OrvCommon::MakeChainEnumerator(OrvCommon::MakeTransformEnumerator(EnumerateComputers(), DevicesOf()));
}

Enumerator<boost::shared_ptr<const DiskSpace>> View::EnumerateDiskSpaces() const {
  return ChainOver<DiskSpace>(EnumerateComputers());
}

boost::shared_ptr<CommandBase> View::ApplyCommand(const boost::shared_ptr<CommandBase>&, bool volatile*,
                                                  CommandObserver&) {
  ThrowError(COMMON_LINE_TAG, Codes::kNotSupported, Messages::kNotSupported);
}

boost::shared_ptr<CommandBase> View::ApplyCommand(const boost::shared_ptr<CommandBase>& command) {
  bool volatile cancel = false;
  CommandObserver observer;
  return ApplyCommand(command, &cancel, observer);
}

Enumerator<boost::shared_ptr<DiskSpace>> View::EnumerateDiskSpaces() {
  const View& constant = *this;
  return OrvCommon::MakeTransformEnumerator(constant.EnumerateDiskSpaces(), Changeable());
}

Enumerator<boost::shared_ptr<const OperatingSystem>> View::EnumerateOperatingSystems() const {
  return ChainOver<OperatingSystem>(EnumerateComputers());
}

Enumerator<boost::shared_ptr<const DiskGroup>> View::EnumerateDiskGroups() const {
  return ChainOver<DiskGroup>(EnumerateComputers());
}

StoredCommandList View::GetStoredCommandList() const { return StoredCommandList(); }

}  // namespace Zoapi
