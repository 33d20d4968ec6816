#pragma once
// The file-system processors' reading of a volume's information, as the
// engine calls it: ReadInformation fills a partition-information record for
// the record's device, trying the kinds of its mask. The processors install
// their reader; until they do, every read fails as not implemented.
#include <cstdint>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "resizer/partition_information.h"

namespace resizer {

class InformationReader {
 public:
  virtual ~InformationReader() = default;
  // An error when no kind of the mask was recognised; otherwise the record
  // holds the file system's kind, identifier and sizes.
  virtual Common::Error ReadInformation(PartitionInformation& record) = 0;
};

// The installed reader, or null. Not synchronised: installed once at
// start-up (or by a test) before anything reads.
inline InformationReader*& InstalledInformationReader() noexcept {
  static InformationReader* reader = nullptr;
  return reader;
}

inline Common::Error ReadInformation(PartitionInformation& record) {
  InformationReader* reader = InstalledInformationReader();
  // "The code is not implemented."
  if (reader == nullptr) return Common::Error(COMMON_LINE_TAG, 0x100401, Common::Msg(2412));
  return reader->ReadInformation(record);
}

}  // namespace resizer
