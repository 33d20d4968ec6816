#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

void NTFSProcessor::CheckFileRecords(bool, Bitmap*) { ThrowInternal(COMMON_LINE_TAG, "Internal error: record pass"); }
void NTFSProcessor::CheckFileRecord(FileRecord&, Bitmap*) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: record pass");
}
void NTFSProcessor::RebuildFile(uint64_t) { ThrowInternal(COMMON_LINE_TAG, "Internal error: record pass"); }
void NTFSProcessor::WriteFileRecords(std::vector<uint64_t>&, uint32_t, uint32_t, ntfs::AttrChain&, const uint8_t*) {
  ThrowInternal(COMMON_LINE_TAG, "Internal error: record pass");
}
void NTFSProcessor::QueueRecordImage(FileRecord&) { ThrowInternal(COMMON_LINE_TAG, "Internal error: record pass"); }
uint64_t NTFSProcessor::MakeRecordReference(const FileRecord& record) {
  return MakeFileReference(record.Number(), record.SequenceNumber());
}

}  // namespace resizer
