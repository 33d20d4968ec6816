#include "api/commands/main_observer.h"

#include "api/view/executor.h"

namespace Zoapi {

void RegisterMainObserver(boost::weak_ptr<MainObserver> observer) {
  const boost::shared_ptr<Executor> executor = Executor::GetInstance();
  executor->AddMainObserver(observer);
}

void UnregisterMainObserver(boost::weak_ptr<MainObserver> observer) {
  const boost::shared_ptr<Executor> executor = Executor::GetInstance();
  executor->RemoveMainObserver(observer);
}

}  // namespace Zoapi
