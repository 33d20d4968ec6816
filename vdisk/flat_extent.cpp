/*
 * Maps a range of disk sectors onto one file by plain arithmetic, with no map to keep. Open checks
 * the file's size against the extent; Read and Write rely on that check and on the caller keeping
 * to the extent's sectors.
 */
#include "vdisk/flat_extent.h"

#include "common/line_tag.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {

Common::Error FlatExtent::Open() {
  const uint64_t size = file_->GetSize();
  // Testing the offset first keeps the subtraction from wrapping. A partial last sector is not
  // counted: 1000000 bytes with data from 512 hold 1952 sectors.
  if (dataOffset_ > size || (size - dataOffset_) / kSectorBytes < sectorCount_)
    return VmdkError(COMMON_LINE_TAG, kCorrupted);
  return Common::Error();
}

Common::Error FlatExtent::Read(uint64_t sector, uint8_t* buffer, uint32_t count) {
  // With firstSector_ 1000 and dataOffset_ 512, sector 1002 lies at byte 1536.
  Common::Error error = file_->ReadAt(dataOffset_ + (sector - firstSector_) * kSectorBytes, buffer,
                                      count * kSectorBytes);
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kReadFailed, error);
  return Common::Error();
}

Common::Error FlatExtent::Write(uint64_t sector, const uint8_t* buffer, uint32_t count) {
  if (!file_->IsWritable()) return VmdkError(COMMON_LINE_TAG, kReadOnly);
  Common::Error error = file_->WriteAt(dataOffset_ + (sector - firstSector_) * kSectorBytes, buffer,
                                       count * kSectorBytes);
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
  return Common::Error();
}

Common::Error FlatExtent::FinishWrites() {
  if (!file_->IsWritable()) return Common::Error();
  Common::Error error = file_->Flush();
  if (error.Failed()) return VmdkError(COMMON_LINE_TAG, kWriteFailed, error);
  return Common::Error();
}

// For 2048 sectors the write lands at byte 1048064 and makes the size 1048576; with 0 sectors it
// is skipped, since `sectors - 1` would wrap.
Common::Error FlatExtent::CreateFile(ExtentDirectory& directory, const std::string& name, uint64_t sectors) {
  Common::Error error;
  std::unique_ptr<ExtentFile> file = directory.CreateFile(name, error);
  if (!file) return VmdkErrorNaming(COMMON_LINE_TAG, kCreateFailed, name, error);
  // One zero sector at the end sets the size; the rest stays a hole.
  if (sectors != 0) error = file->WriteZerosAt((sectors - 1) * kSectorBytes, kSectorBytes);
  return FinishNewFile(directory, name, file, error);
}

}  // namespace VirtualDisks
