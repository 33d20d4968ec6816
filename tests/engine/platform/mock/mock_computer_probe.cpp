// A program that links the engine the way the plug-in does, so the mock
// computer list files are named after it. It creates the master, prints the
// platform computer it was given and its disks, and prints every debug line
// the engine writes. "write" writes a pattern to sector 0 of each disk and
// reads it back; "read" prints the first byte of sector 0 of each disk.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/trace.h"
#include "engine/core/master.h"
#include "engine/core/property_keys.h"
#include "engine/platform/foreign_computer.h"
#include "engine/platform/mock_foreign_computer_reader.h"
#include "engine/platform/platform_computer.h"

namespace {

// One line per entry; the line breaks of an error chain are shown as "|".
void PrintDebugLine(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
  std::string line = Common::ToUtf8(text);
  for (char& c : line)
    if (c == '\n') c = '|';
  std::printf("debug %d %u %s\n", level, component, line.c_str());
}

int FirstByte(Fdisk::SimpleDisk& device) {
  std::vector<uint8_t> sector(device.GetSectorSize());
  if (device.IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Failed()) return -1;
  return sector[0];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "list";
  Common::AttachHostTraceSinks();
  Common::SetBelowThresholdTap(&PrintDebugLine);

  Fdisk::Master* master = Fdisk::GetMaster();
  if (master == nullptr) {
    std::fprintf(stderr, "%s: no master\n", argv[0]);
    return 1;
  }
  Fdisk::Platform::Computer* platform = static_cast<Fdisk::MasterImpl*>(master)->GetPlatformComputer();
  // The mock computer comes refreshed; the machine's is read here.
  auto* foreign = dynamic_cast<Fdisk::Platform::ForeignComputer*>(platform);
  const Common::Error refreshed = foreign != nullptr ? Common::Error() : platform->Refresh();
  std::printf("computer %s refresh 0x%X\n", Common::ToUtf8(platform->GetName()).c_str(), refreshed.Code());
  if (foreign != nullptr) {
    auto* reader = dynamic_cast<Fdisk::Platform::MockForeignComputerReader*>(foreign->GetReader().get());
    if (reader != nullptr && reader->GetScratchDirectory())
      std::printf("scratch %s\n", reader->GetScratchDirectory()->GetPath().c_str());
  }
  for (const Fdisk::WiseObject<Fdisk::Platform::Disk>& disk : platform->GetDiskList()) {
    const Fdisk::NamedVars::VarContainer& properties = disk->GetProperties();
    std::printf("disk %u size %llu sector %u model %s\n", properties.Get(Fdisk::DiskKeys::kDiskOrderNumber),
                static_cast<unsigned long long>(properties.Get(Fdisk::DiskKeys::kSize)),
                properties.Get(Fdisk::DiskKeys::kSectorSize), properties.Get(Fdisk::DiskKeys::kModel).c_str());
    Fdisk::WiseObject<Fdisk::SimpleDisk> device = disk->GetSimpleDisk().Lock();
    if (!device) continue;
    if (mode == "write") {
      std::vector<uint8_t> pattern(device->GetSectorSize(), 0xAB);
      if (device->IoOp(Fdisk::DiskOp::Write, 0, pattern.data(), 1).Failed()) {
        std::fprintf(stderr, "%s: cannot write sector 0\n", argv[0]);
        return 1;
      }
    }
    if (mode != "list") std::printf("byte %d\n", FirstByte(*device));
  }
  Fdisk::DestroyMaster();
  return 0;
}
