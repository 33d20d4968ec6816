#pragma once
// A layout computer over image files whose director is the real one
// (MakeDirector, so the MBR driver reads and writes the images) and whose
// StoreChanges writes as a real computer's does.
#include <functional>
#include <memory>
#include <string>

#include "engine/model/portion.h"
#include "engine/schemes/ps_director.h"
#include "tests/engine/model/computer_fixture.h"
#include "tests/support/process.h"

namespace ComputerTests {

class DirectedComputer : public Fakes::LayoutComputer {
 public:
  explicit DirectedComputer(Fdisk::StageImpl* stage) : LayoutComputer(stage) {}
  void UseRealDirector() { SetDirector(Fdisk::PS::MakeDirector(this, GetProperties(), 0, 0x805F)); }
  Common::Error StoreChanges() override { return GetDirector().Store(); }
  // The holder every portion gets; the base fake's when none is given.
  Fdisk::WiseObject<Fdisk::FS::Holder> CreateFileSystemHolder(
      const Fdisk::WiseObject<Fdisk::FS::IOProvider>& provider) override {
    return makeHolder ? makeHolder() : LayoutComputer::CreateFileSystemHolder(provider);
  }
  // Runs first in every ChangePortion.
  ChangeResult ChangePortion(const Fdisk::NamedVars::VarContainer& parameters) override {
    if (beforeChange) beforeChange();
    return LayoutComputer::ChangePortion(parameters);
  }
  std::function<Fdisk::WiseObject<Fdisk::FS::Holder>()> makeHolder;
  std::function<void()> beforeChange;
};

class DirectedFixture : public ComputerFixture {
 protected:
  DirectedFixture() {
    directed = new DirectedComputer(stage.get());
    computer = Fdisk::WiseObject<Fakes::LayoutComputer>(directed);
  }
  // An image laid out by sfdisk from `script`, added to the computer.
  ImageDisk& AddMbrImage(const std::string& name, const std::string& script) {
    ImageDisk& image = AddImage(name, 32768);
    const TestSupport::RunResult made = TestSupport::RunProgram({"sfdisk", "-q", "--no-reread", image.path}, script);
    EXPECT_EQ(made.status, 0) << made.err;
    return image;
  }
  // The real director over the images, and the model read from it.
  void ReadLayout() {
    directed->UseRealDirector();
    computer->GetDirector().Process(true);
    Locked([&] { computer->RefreshContents(nullptr); });
  }
  // The first portion of the model that a scheme driver placed.
  Fdisk::WiseObject<Fdisk::PortionImpl> FirstPartition(const Fdisk::ComputerImpl& on) const {
    for (const auto& entry : on.GetPortions()) {
      const Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (portion && !portion->IsFree() && portion->HasLocation() &&
          portion->GetPsPortion().GetLocation().GetEntryStart() != 0)
        return portion;
    }
    return Fdisk::WiseObject<Fdisk::PortionImpl>();
  }
  static std::string Hash(const ImageDisk& image) {
    return TestSupport::ToolOutput({"sha256sum", image.path}).substr(0, 64);
  }

  DirectedComputer* directed;
};

}  // namespace ComputerTests
