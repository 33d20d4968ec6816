#include "api/view/view.h"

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

}  // namespace

Enumerator<boost::shared_ptr<const Device>> View::EnumerateDevices() const {
  return OrvCommon::MakeChainEnumerator(OrvCommon::MakeTransformEnumerator(EnumerateComputers(), DevicesOf()));
}

Enumerator<boost::shared_ptr<const DiskSpace>> View::EnumerateDiskSpaces() const {
  return ChainOver<DiskSpace>(EnumerateComputers());
}

Enumerator<boost::shared_ptr<const OperatingSystem>> View::EnumerateOperatingSystems() const {
  return ChainOver<OperatingSystem>(EnumerateComputers());
}

Enumerator<boost::shared_ptr<const DiskGroup>> View::EnumerateDiskGroups() const {
  return ChainOver<DiskGroup>(EnumerateComputers());
}

StoredCommandList View::GetStoredCommandList() const { return StoredCommandList(); }

}  // namespace Zoapi
