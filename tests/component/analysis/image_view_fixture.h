#pragma once
// A planning view over the local computer the device-table stand-in serves
// from images, as the disk manager's views are, with the host records of
// that computer.
#include <boost/shared_ptr.hpp>
#include <string>

#include "api/view/command_application.h"
#include "api/view/executor.h"
#include "api/view/view.h"
#include "component/packets/view.h"
#include "tests/api/view/view_testing.h"
#include "tests/component/facade/facade_testing.h"

namespace AnalysisTesting {

class ImageViewTest : public PlatformTest::LocalComputerTest<> {
 protected:
  // The view and records of the computer over one manifest line.
  void Load(const std::string& manifestLine) {
    SetManifest({manifestLine});
    OpenLocalComputer();
    view_ = Zoapi::Executor::GetInstance()->CreateView(false);
    ASSERT_TRUE(view_);
    const boost::shared_ptr<Zoapi::LocalComputer> computer = Zoapi::EnsureLocalComputer(*view_);
    ASSERT_TRUE(computer);
    record_.Target = FacadeTesting::LoadComputer(*computer);
  }

  DiskManagementEx::View record_;
  boost::shared_ptr<Zoapi::View> view_;
};

}  // namespace AnalysisTesting
