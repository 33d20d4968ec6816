// The volume-request stub answers "not supported" for every request it is
// not told to carry out.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/platform/volume.h"

namespace {

// Sends each request through Accept to two visitors, the plain stub and one that overrides only
// the label overload. Accept picks the Visit overload from the request's own type, so a loop over
// base pointers still reaches the right one. The label request is kept out of the loop because the
// two visitors answer it differently.
class OnlyLabels : public Fdisk::VolumeIoctl::VisitorStub {
 public:
  using Fdisk::VolumeIoctl::VisitorStub::Visit;
  Common::Error Visit(Fdisk::SetVolLabel&) override { return Common::Error(); }
};

TEST(VolumeRequestStub, EveryRequestNotOverriddenIsNotSupported) {
  std::vector<std::unique_ptr<Fdisk::VolumeIoctl>> requests;
  requests.emplace_back(new Fdisk::EnableSystemRestore(true));
  requests.emplace_back(new Fdisk::CheckSystemRestore());
  requests.emplace_back(new Fdisk::GetVolParams(false));
  requests.emplace_back(new Fdisk::SetVolLetter());
  requests.emplace_back(new Fdisk::SetVolPath());
  requests.emplace_back(new Fdisk::DismountVolume());
  requests.emplace_back(new Fdisk::DismountRealVolume());
  requests.emplace_back(new Fdisk::UnhideVolume());
  requests.emplace_back(new Fdisk::ResizeVolume(100));
  Fdisk::VolumeIoctl::VisitorStub stub;
  OnlyLabels labels;
  for (const auto& request : requests) {
    // The refusal comes back as a returned error, with nothing thrown, so both its code and its
    // text can be compared.
    const Common::Error answer = request->Accept(stub);
    EXPECT_EQ(answer.Code(), 0x100C07u);
    EXPECT_EQ(answer.Text(), u"The operation is not supported.");
    EXPECT_EQ(request->Accept(labels).Code(), 0x100C07u);
  }
  Fdisk::SetVolLabel label(u"DATA");
  EXPECT_EQ(label.Accept(stub).Code(), 0x100C07u);
  EXPECT_FALSE(label.Accept(labels).Failed());
}

}  // namespace
