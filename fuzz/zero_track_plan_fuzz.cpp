// libFuzzer target of the zero-track copy's plan: the input is the sizes
// (byte 0: the two sector sizes, byte 1: sectors per track, bytes 2-5: the
// model's first partition start), then the source's track and the target's
// first sectors as read from the disks. Whatever the bytes, the plan writes
// at least sector 0 and never more than the buffer holds, sector 0 alone
// beside a GPT, nothing at or past the first partition but sector 0, and
// the track changes only in the target's kept block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/operations/zero_track_copy.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint32_t kSizes[] = {512, 1024, 2048, 4096};
constexpr size_t kKeptBegin = 426;
constexpr size_t kKeptEnd = 510;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint32_t sourceSize = kSizes[data[0] & 3];
  const uint32_t targetSize = kSizes[(data[0] >> 2) & 3];
  const uint32_t perTrack = data[1];
  uint32_t first = 0;
  std::memcpy(&first, data + 2, sizeof first);
  const uint64_t firstPortion = first == 0xFFFFFFFFu ? UINT64_MAX : first;
  data += 6;
  size -= 6;

  const uint32_t trackBytes = Fdisk::Operations::ZeroTrackBytes(sourceSize, perTrack, targetSize);
  if (trackBytes == 0) return 0;
  const uint64_t targetSectors = trackBytes / targetSize;
  Check(targetSectors * targetSize >= 512);

  std::vector<uint8_t> track(trackBytes, 0), target(targetSectors * targetSize, 0);
  const size_t fromTrack = std::min<size_t>(size, track.size());
  std::memcpy(track.data(), data, fromTrack);
  std::memcpy(target.data(), data + fromTrack, std::min<size_t>(size - fromTrack, target.size()));
  const std::vector<uint8_t> before(track);

  const Fdisk::Operations::ZeroTrackPlan plan = Fdisk::Operations::PlanZeroTrack(
      track.data(), trackBytes, sourceSize, target.data(), targetSize, firstPortion);
  Check(plan.sectors >= 1);
  Check(plan.sectors <= targetSectors);
  if (plan.sourceGpt || plan.targetGpt) Check(plan.sectors == 1);
  if (plan.sectors > 1) Check(plan.sectors <= firstPortion);
  for (size_t i = 0; i < track.size(); ++i) {
    if (i >= kKeptBegin && i < kKeptEnd)
      Check(track[i] == target[i]);
    else
      Check(track[i] == before[i]);
  }
  return 0;
}
