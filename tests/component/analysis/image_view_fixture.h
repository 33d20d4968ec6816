#pragma once
// A planning view over the local computer the device-table stand-in serves
// from images, as the disk manager's views are, with the host records of
// that computer.
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "api/view/command_application.h"
#include "api/view/executor.h"
#include "api/view/view.h"
#include "component/packets/view.h"
#include "tests/api/view/view_testing.h"
#include "tests/component/facade/facade_testing.h"
#include "tests/support/process.h"

namespace AnalysisTesting {

inline std::string Sha256(const std::string& path) {
  return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
}

class ImageViewTest : public PlatformTest::LocalComputerTest<> {
 protected:
  // The view and records of the computer over the manifest's lines.
  void Load(const std::vector<std::string>& manifestLines) {
    SetManifest(manifestLines);
    OpenLocalComputer();
    view_ = Zoapi::Executor::GetInstance()->CreateView(false);
    ASSERT_TRUE(view_);
    const boost::shared_ptr<Zoapi::LocalComputer> computer = Zoapi::EnsureLocalComputer(*view_);
    ASSERT_TRUE(computer);
    record_.Target = FacadeTesting::LoadComputer(*computer);
  }
  void Load(const std::string& manifestLine) { Load(std::vector<std::string>{manifestLine}); }

  DiskManagementEx::View record_;
  boost::shared_ptr<Zoapi::View> view_;
};

}  // namespace AnalysisTesting
