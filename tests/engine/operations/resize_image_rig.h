#pragma once
// The master's local computer over MBR or GPT images that sfdisk lays out,
// with the lookups and the factory runs the resize tests share: a portion
// by its start, the bag that names it, a resize made by the stage's own
// factory, and the table's entries as sfdisk dumps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/portion.h"
#include "engine/operations/algorithm_factory.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "tests/engine/operations/operations_testing.h"
#include "tests/support/process.h"

namespace ResizeTesting {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

class ResizeImageTest : public OperationsTesting::ImageComputerTest {
 public:
  static Bag Request(uint64_t start, uint64_t size) {
    Bag request;
    (void)request.Set(Fdisk::PS::DefaultKeys::kStart, start);
    (void)request.Set(Fdisk::PS::DefaultKeys::kSize, size);
    return request;
  }

 protected:
  // One image per script, each of `bytes`, laid out under `label` ("dos" or
  // "gpt"); each script's images may be filled by `fill` before the
  // computer opens.
  void OpenImages(const std::string& label, const std::vector<std::string>& scripts, uint64_t bytes = 32u << 20) {
    images.clear();
    std::vector<std::string> lines;
    for (size_t i = 0; i < scripts.size(); ++i) {
      const std::string image = dir_ / ("disk" + std::to_string(i) + ".img");
      PlatformTest::MakeSparse(image, bytes);
      const TestSupport::RunResult made = TestSupport::RunProgram(
          {PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image}, "label: " + label + "\n" + scripts[i]);
      ASSERT_EQ(made.status, 0) << made.err;
      images.push_back(image);
      lines.push_back(image + " 512");
    }
    SetManifest(lines);
  }
  void Open() { OpenLocalComputer(); }

  // A virtual stage over a copy of the local computer.
  WiseObject<Fdisk::ComputerImpl> OpenVirtual() {
    planning = Fdisk::DynamicPointerCast<Fdisk::StageImpl>(master_->CreateVirtualStage(1));
    EXPECT_TRUE(planning);
    if (!planning) return WiseObject<Fdisk::ComputerImpl>();
    EXPECT_EQ(planning->OpenLocalComputer(nullptr).Code(), 0u);
    return planning->GetLocalComputerImpl().Lock();
  }

  // The portion (free or not, as asked) whose single extent begins at
  // `start` on the `disk`-th image.
  static WiseObject<Fdisk::PortionImpl> PortionAt(const Fdisk::ComputerImpl& on, uint64_t start, bool free = false,
                                                  size_t disk = 0) {
    std::vector<uint32_t> disks;
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() != 1) continue;
      const uint32_t id = extents.begin()->GetDisk();
      if (std::find(disks.begin(), disks.end(), id) == disks.end()) disks.push_back(id);
    }
    std::sort(disks.begin(), disks.end());
    for (const auto& entry : on.GetPortions()) {
      const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
      if (!portion || portion->IsFree() != free || !portion->HasLocation()) continue;
      const auto extents = portion->GetExtents();
      if (extents.size() == 1 && extents.begin()->GetBegin() == start && disk < disks.size() &&
          extents.begin()->GetDisk() == disks[disk])
        return portion;
    }
    return WiseObject<Fdisk::PortionImpl>();
  }
  static Bag BagFor(const Fdisk::ComputerImpl& on, const Fdisk::PortionImpl& portion) {
    Bag bag;
    Fdisk::SetComputerVars(bag, on);
    Fdisk::SetPortionVars(bag, portion);
    // What the commands give every layout change: the 1 MiB alignment.
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  Bag BagAt(const Fdisk::ComputerImpl& on, uint64_t start, bool free = false, size_t disk = 0) {
    const WiseObject<Fdisk::PortionImpl> portion = PortionAt(on, start, free, disk);
    EXPECT_TRUE(portion) << "no portion at " << start;
    return portion ? BagFor(on, *portion) : Bag();
  }
  // The algorithm the stage's factory makes for the portion and the request.
  static std::unique_ptr<Fdisk::Operations::ResizeBase> Make(Fdisk::StageImpl& on, const Bag& portion,
                                                             const Bag& request) {
    const std::unique_ptr<Fdisk::Operations::AbstractFactory> factory =
        on.IsVirtual() ? Fdisk::Operations::CreateVirtualFactory(&on) : Fdisk::Operations::CreateRealFactory(&on);
    return factory->MakeResizeBase(portion, request);
  }

  // The entries of the `disk`-th image, without the header that names the
  // image and its identifier.
  std::string Dump(size_t disk = 0) const {
    const std::string dump = TestSupport::ToolOutput({"sfdisk", "--dump", images.at(disk)});
    std::istringstream lines(dump);
    std::string entries;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("start=") == std::string::npos) continue;
      std::string entry = line.substr(line.find(':') + 1);
      // The GPT's entry identifiers are new with every image.
      const size_t uuid = entry.find(", uuid=");
      if (uuid != std::string::npos) entry.erase(uuid, entry.find(',', uuid + 2) - uuid);
      entries += entry + "\n";
    }
    return entries;
  }

  std::vector<std::string> images;
  WiseObject<Fdisk::StageImpl> planning;
};

}  // namespace ResizeTesting
