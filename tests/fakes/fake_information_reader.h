#pragma once
// Replaced by the file-system processors' reader (resizer::ReadInformation of the resizer framework).
//
// FakeInformationReader answers from a script: the first entry whose kinds
// meet the record's mask names the file system (kind and 16-byte
// identifier); no such entry answers `miss`. It keeps every record it was
// asked. ScopedInformationReader installs it for the life of a test.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "resizer/information_reader.h"

namespace Fakes {

class FakeInformationReader : public resizer::InformationReader {
 public:
  struct Entry {
    uint32_t fsType;
    uint8_t identifier[16];
  };

  Common::Error ReadInformation(resizer::PartitionInformation& record) override {
    asked.push_back(record);
    for (const Entry& entry : script) {
      if ((record.kindMask & (1u << entry.fsType)) == 0) continue;
      record.fsType = entry.fsType;
      std::memcpy(record.serialNumber, entry.identifier, sizeof entry.identifier);
      return Common::Error();
    }
    return miss;
  }

  std::vector<Entry> script;
  Common::Error miss{COMMON_LINE_TAG, 0x70001, u"Internal error: no file system recognised."};
  std::vector<resizer::PartitionInformation> asked;
};

class ScopedInformationReader {
 public:
  explicit ScopedInformationReader(resizer::InformationReader& reader)
      : previous_(resizer::InstalledInformationReader()) {
    resizer::InstalledInformationReader() = &reader;
  }
  ~ScopedInformationReader() { resizer::InstalledInformationReader() = previous_; }
  ScopedInformationReader(const ScopedInformationReader&) = delete;
  ScopedInformationReader& operator=(const ScopedInformationReader&) = delete;

 private:
  resizer::InformationReader* previous_;
};

}  // namespace Fakes
