#pragma once
// What a client registers to hear that the engine's model was refreshed.
// The executor holds observers weakly: registering neither keeps one alive
// nor owns it.
#include <boost/weak_ptr.hpp>

namespace Zoapi {

class MainObserver {
 public:
  virtual ~MainObserver() = default;
  virtual void OnRefresh() {}
};

void RegisterMainObserver(boost::weak_ptr<MainObserver> observer);
// Removes one entry naming the observer; an expired reference removes none.
void UnregisterMainObserver(boost::weak_ptr<MainObserver> observer);

}  // namespace Zoapi
