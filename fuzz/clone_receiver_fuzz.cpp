// libFuzzer target of the clone receiver: the input's first byte sizes the
// targets and says whether to commit, the rest is a clone stream cut at its
// length fields. The receiver writes onto a memory disk of guarded regions:
// a write outside the targets, or a byte of the guard changed, aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "engine/platform/simple_disk.h"
#include "resizer/clone_receiver.h"
#include "resizer/framework/processor_factory.h"

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint64_t kSectors = 1024;
constexpr uint8_t kGuard = 0xA5;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Region {
  uint64_t start;
  uint64_t size;
};

// Both targets live on this one disk, and IoOp is the only method that changes its bytes.
class GuardedDisk : public Fdisk::SimpleDisk {
 public:
  explicit GuardedDisk(std::vector<Region> targets)
      : bytes_(kSectors * kSectorSize, kGuard), targets_(std::move(targets)) {
    SetGeometry(kSectorSize, kSectors - 1, Fdisk::Locus{63, 15, 0});
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    // Other operations report success and touch nothing, so their ranges go unchecked.
    if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write) return Common::Error();
    // Comparing against the remainder keeps a huge count from wrapping, which the sum in the write
    // check below relies on.
    Check(first <= kSectors && count <= kSectors - first);
    uint8_t* at = bytes_.data() + first * kSectorSize;
    if (op == Fdisk::DiskOp::Write) {
      bool inside = false;
      // The whole write must fit in one target; one that runs from the first into the gap aborts
      // even if it ends in the second.
      for (const Region& r : targets_) inside |= first >= r.start && first + count <= r.start + r.size;
      Check(inside);
      // A write without a buffer still has its range checked but changes no byte.
      if (buffer != nullptr) std::memcpy(at, buffer, count * kSectorSize);
    } else if (buffer != nullptr) {
      std::memcpy(buffer, at, count * kSectorSize);
    }
    return Common::Error();
  }
  // Every byte outside the targets still holds the guard.
  bool GuardsHold() const {
    for (uint64_t s = 0; s < kSectors; ++s) {
      bool inside = false;
      for (const Region& r : targets_) inside |= s >= r.start && s < r.start + r.size;
      if (inside) continue;
      for (uint32_t i = 0; i < kSectorSize; ++i)
        if (bytes_[s * kSectorSize + i] != kGuard) return false;
    }
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<Region> targets_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  resizer::RegisterProcessors();
  // The low seven bits give 16 to 397 sectors, so the second target ends by sector 842 of 1024.
  // For 0x85 the size is 31 with commit set: targets cover 32 to 62 and 79 to 109, with 16 guard
  // sectors between.
  const uint64_t targetSize = 16 + (data[0] & 0x7F) * 3;
  const bool commit = (data[0] & 0x80) != 0;
  const std::vector<Region> targets = {{32, targetSize}, {48 + targetSize, targetSize}};
  GuardedDisk disk(targets);
  std::unique_ptr<MulticastImageReceiver> receiver;
  size_t at = 1;
  while (size - at >= 4) {
    const uint32_t length = Common::GetLE32(data + at);
    // The length counts its own four bytes. Refusing short ones keeps the loop advancing, and the
    // upper bound keeps at from passing size, so size - at cannot wrap.
    if (length < 5 || length > size - at) break;
    const uint8_t* packet = data + at;
    at += length;
    if (!receiver) {
      if (resizer::CreateCloneReceiver(packet, length, receiver).Failed()) {
        Check(receiver == nullptr);
        break;
      }
      // The stream decides the image count; images past the second get no target.
      for (uint32_t i = 0; i < receiver->GetImageCount() && i < targets.size(); ++i) {
        resizer::PartitionInformation information;
        resizer::VolumeDescription description;
        uint64_t required = 0;
        (void)receiver->GetImageInfo(i, information, description, required);
        resizer::PartitionInformation target;
        target.Drive = &disk;
        target.Start = targets[i].start;
        target.Size = targets[i].size;
        resizer::OperationParameters parameters;
        parameters.Clear();
        (void)receiver->SetTarget(i, target, parameters);
      }
      // The first record only creates the receiver; later ones go to ReceivePacket, whose failures
      // do not end the loop.
      continue;
    }
    (void)receiver->ReceivePacket(packet, length);
  }
  if (receiver && commit) (void)receiver->Commit(nullptr);
  // Destroyed before the guard check, so that anything its destructor writes is covered too.
  receiver.reset();
  Check(disk.GuardsHold());
  return 0;
}
