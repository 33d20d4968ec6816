#pragma once
// The root of a Windows volume installed in WIMBoot form: pointer files
// (reparse tag 0x80000017) are read out of the WIM archive that the
// volume's WimOverlay.dat names, and refused for writing; everything else
// is the volume's own.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/file.h"

namespace qir {

namespace WimbootCodes {
constexpr uint32_t kNoLocation = 0x390040;
constexpr uint32_t kNoPartitionInfo = 0x390041;
constexpr uint32_t kMountFailed = 0x390042;
constexpr uint32_t kArchiveOpenFailed = 0x390043;
constexpr uint32_t kNoPartitionByGuid = 0x390044;
constexpr uint32_t kNoDiskBySignature = 0x390045;
constexpr uint32_t kNoPartitionByOffset = 0x390046;
constexpr uint32_t kResourceOpenFailed = 0x390047;
}  // namespace WimbootCodes

constexpr uint32_t kWimbootReparseTag = 0x80000017;
constexpr uint32_t kWimbootReparseMinimum = 96;
constexpr uint32_t kReparseBufferSize = 16384;

// The mounted root wrapped in a resolver; the plain root when the volume has
// no WimOverlay.dat; null when nothing mounts. Dismount it with
// UnmountRoot.
rio_dir* CreateWimbootResolver(const boost::shared_ptr<partition_info>& partition);
// Sends the dismount request and deletes the root.
void UnmountRoot(rio_dir* root);
bool HasWimOverlay(i_dir& directory);
bool IsWimbootResolver(rio_dir* directory);

// What the caches of a resolver's volume did: reads of WimOverlay.dat,
// archive files opened, partitions mounted.
struct WimbootCounts {
  uint32_t overlayReads = 0;
  uint32_t archivesOpened = 0;
  uint32_t partitionsMounted = 0;
};
// Zeros for a directory that is no resolver.
WimbootCounts GetWimbootCounts(rio_dir* directory);

}  // namespace qir
