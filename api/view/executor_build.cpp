#include "api/view/executor.h"
#include "api/view/view.h"

namespace Zoapi {

// The view over the chain, owned by the executor; its computers and
// archives are what the build puts into it.
boost::shared_ptr<View> Executor::BuildView(bool real, const StoredCommandList& storedCommands) {
  const boost::shared_ptr<View> view(new View(real ? 1 : 0, storedCommands));
  view->SetOwner(GetInstance());
  return view;
}

}  // namespace Zoapi
