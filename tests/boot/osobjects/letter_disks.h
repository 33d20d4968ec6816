#pragma once
// The disks the letter tests give letters on, opened as the local
// computer: disk 0 an sfdisk-made MBR disk of known signature with a
// partition at 2048 and one at 8192, disk 1 a GPT disk with two partitions
// of known GUIDs at the same places.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/portion.h"
#include "tests/engine/operations/resize_image_rig.h"

namespace MountedDevicesTest {

constexpr char kMbrLabel[] = "0x12345678";
constexpr uint32_t kMbrSignature = 0x12345678;  // 305419896
constexpr char kGptFirst[] = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
constexpr char kGptSecond[] = "11223344-5566-4778-899A-ABBCCDDEEFF0";

class LetterDisks : public ResizeTesting::ResizeImageTest {
 protected:
  void SetUp() override {
    ResizeTesting::ResizeImageTest::SetUp();
    OpenTwo();
  }
  void OpenTwo() {
    images.clear();
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"dos", std::string("label-id: ") + kMbrLabel + "\n2048,4096,7\n8192,4096,7\n"},
        {"gpt", std::string("start=2048,size=4096,uuid=") + kGptFirst + "\nstart=8192,size=4096,uuid=" + kGptSecond +
                    "\n"}};
    std::vector<std::string> lines;
    for (size_t i = 0; i < scripts.size(); ++i) {
      const std::string image = dir_ / ("disk" + std::to_string(i) + ".img");
      PlatformTest::MakeSparse(image, 16u << 20);
      const TestSupport::RunResult made = TestSupport::RunProgram(
          {PlatformTest::SbinTool("sfdisk"), "-q", "--no-reread", image},
          "label: " + scripts[i].first + "\n" + scripts[i].second);
      ASSERT_EQ(made.status, 0) << made.err;
      images.push_back(image);
      lines.push_back(image + " 512");
    }
    SetManifest(lines);
    Open();
  }
  Fdisk::WiseObject<Fdisk::PortionImpl> Mbr(uint64_t start) { return PortionAt(*local_, start, false, 0); }
  Fdisk::WiseObject<Fdisk::PortionImpl> Gpt(uint64_t start) { return PortionAt(*local_, start, false, 1); }
};

}  // namespace MountedDevicesTest
