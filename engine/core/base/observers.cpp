#include "engine/core/base/observers.h"

namespace Fdisk {
namespace Observers {

// The instances the engine uses, compiled once here.
template class Recaller<MasterObserver>;
template class Recaller<StageObserver>;
template class Recaller<ComputerObserver>;
template class Proxy<MasterObserver>;
template class Proxy<StageObserver>;
template class Proxy<ComputerObserver>;
template class Subject<MasterObserver>;
template class Subject<StageObserver>;
template class Subject<ComputerObserver>;

}  // namespace Observers
}  // namespace Fdisk
