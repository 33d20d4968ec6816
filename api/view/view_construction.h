#pragma once
// Turning the engine model of one stage into a view: the walk over its
// computers (and the archives its stored commands opened), the binding of
// device spaces to their devices and the owner links.
#include <boost/shared_ptr.hpp>
#include <list>

#include "api/model/computer.h"

namespace Zoapi {

// Links every device space of the computer's disk spaces to the computer's
// disk of the space's device symbol; a symbol without a disk: 0x3600CC.
void BindDeviceSpaces(const boost::shared_ptr<Computer>& computer);

// Sets the owner of every object of the list, in order.
template <class List, class Owner>
void SetOwners(const List& objects, const boost::shared_ptr<Owner>& owner) {
  for (const auto& object : objects) object->SetOwner(owner);
}

}  // namespace Zoapi
