#pragma once
// A layout computer over image files whose director is the real one
// (MakeDirector, so the MBR driver reads and writes the images) and whose
// StoreChanges writes as a real computer's does.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/fs/real_policy.h"
#include "engine/model/portion.h"
#include "engine/schemes/ps_director.h"
#include "tests/engine/model/computer_fixture.h"
#include "tests/support/process.h"

namespace ComputerTests {

class DirectedComputer : public Fakes::LayoutComputer {
 public:
  explicit DirectedComputer(Fdisk::StageImpl* stage) : LayoutComputer(stage) {}
  // The real computer's type mask unless another is given.
  void UseRealDirector(uint32_t mask = 0x805F) {
    SetDirector(Fdisk::PS::MakeDirector(this, GetProperties(), 0, mask));
  }
  // A director of the test's own kind, built as the real one is.
  template <class Kind>
  Kind& UseDirector(uint32_t mask = 0x805F) {
    Kind* director = new Kind(this, GetProperties(), 0, mask);
    SetDirector(std::unique_ptr<Fdisk::PS::Director>(director));
    return *director;
  }
  Common::Error StoreChanges() override { return GetDirector().Store(); }
  // The holder every portion gets: a real one over the portion's I/O when
  // asked for, else the given one, else the base fake's.
  Fdisk::WiseObject<Fdisk::FS::Holder> CreateFileSystemHolder(
      const Fdisk::WiseObject<Fdisk::FS::IOProvider>& provider) override {
    if (realHolders) return Fdisk::FS::CreateRealHolder(provider, Fdisk::FS::SectorRange());
    return makeHolder ? makeHolder() : LayoutComputer::CreateFileSystemHolder(provider);
  }
  bool realHolders = false;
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
  // An image laid out by sgdisk with `partitions` (its options).
  ImageDisk& AddGptImage(const std::string& name, const std::vector<std::string>& partitions) {
    ImageDisk& image = AddImage(name, 32768);
    std::vector<std::string> command{"sgdisk"};
    command.insert(command.end(), partitions.begin(), partitions.end());
    command.push_back(image.path);
    const TestSupport::RunResult made = TestSupport::RunProgram(command, "");
    EXPECT_EQ(made.status, 0) << made.err;
    return image;
  }
  // The first sector of GPT entry `number` and its type GUID, as sgdisk says.
  static std::pair<uint64_t, std::string> SgdiskEntry(const ImageDisk& image, int number) {
    const std::string info = TestSupport::ToolOutput({"sgdisk", "-i", std::to_string(number), image.path});
    const auto guid = info.find("Partition GUID code: ");
    const auto first = info.find("First sector: ");
    EXPECT_NE(guid, std::string::npos) << info;
    EXPECT_NE(first, std::string::npos) << info;
    if (guid == std::string::npos || first == std::string::npos) return {0, ""};
    return {std::stoull(info.substr(first + 14)), info.substr(guid + 21, 36)};
  }
  // The portion of `image` (free space or not, as `free` says) with a
  // scheme location that starts at `sector`.
  Fdisk::WiseObject<Fdisk::PortionImpl> PortionAt(const ImageDisk& image, uint64_t sector, bool free = false) const {
    for (const auto& entry : computer->GetPortions()) {
      const Fdisk::WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() != free || !portion->HasLocation()) continue;
      const std::set<Fdisk::Platform::DiskRange> extents = portion->GetExtents();
      if (extents.size() != 1) continue;
      const Fdisk::Platform::DiskRange& extent = *extents.begin();
      if (extent.GetDisk() == image.disk->GetId().GetNumber() && extent.GetBegin() == sector) return portion;
    }
    return Fdisk::WiseObject<Fdisk::PortionImpl>();
  }
  // A fresh computer over `device`, which stands in front of the image at
  // `path`, read by the real director; every portion's holder is a real
  // one. The computer belongs to `on` when given (its caller hands it to
  // that stage), else to the fixture's stage.
  ImageDisk& Over(const std::string& path, const Fdisk::WiseObject<Fdisk::SimpleDisk>& device,
                  Fdisk::StageImpl* on = nullptr) {
    images.clear();
    directed = new DirectedComputer(on != nullptr ? on : stage.get());
    computer = Fdisk::WiseObject<Fakes::LayoutComputer>(directed);
    directed->realHolders = true;
    ImageDisk image;
    image.path = path;
    image.sectors = device;
    image.platform = Fdisk::WiseObject<Fakes::FakePlatformDisk>(new Fakes::FakePlatformDisk(device));
    image.disk = Fdisk::WiseObject<Fdisk::DiskImpl>(
        new Fdisk::DiskImpl(Fdisk::WeakObject<Fdisk::Platform::Disk>(image.platform), computer.get()));
    computer->disks.emplace(image.disk->GetId(), image.disk);
    images.push_back(image);
    ReadLayout();
    if (on == nullptr) stage->local = computer;
    return images.back();
  }
  // The real director over the images, and the model read from it.
  void ReadLayout(uint32_t mask = 0x805F) {
    directed->UseRealDirector(mask);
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
