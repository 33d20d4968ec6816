#pragma once
// A view that stands a list of hand-built computers in for a built one, in
// list order; its own holder stays empty.
#include <boost/shared_ptr.hpp>
#include <list>
#include <vector>

#include "api/model/computer.h"
#include "api/view/view.h"

namespace Fakes {

class ComputerListView : public Zoapi::View {
 public:
  ComputerListView() : Zoapi::View(0, Zoapi::StoredCommandList()) {}

  Zoapi::Enumerator<boost::shared_ptr<const Zoapi::Computer>> EnumerateComputers() const override {
    std::list<boost::shared_ptr<const Zoapi::Computer>> list(computers.begin(), computers.end());
    return OrvCommon::MakeContainerEnumerator(list);
  }

  std::vector<boost::shared_ptr<Zoapi::Computer>> computers;
};

}  // namespace Fakes
