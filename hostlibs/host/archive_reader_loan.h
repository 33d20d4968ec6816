#pragma once
// The host's archive reader as the engine reads it: the records the engine
// builds its archive computers from, and the validation its check runs.
#include <cstdint>

#include "engine/model/backup_image_reader.h"
#include "hostlibs/host/volume_archive.h"

namespace Host {

class EngineArchiveReader : public ::BackupImageReader {
 public:
  explicit EngineArchiveReader(const Host::BackupImageReader& reader) noexcept : reader_(reader) {}

  uint32_t GetRecordCount() override { return reader_.GetRecordCount(); }
  uint32_t GetRecordKind(uint32_t index) override { return reader_.GetRecordKind(index); }
  const char16_t* GetComputerName(uint32_t index) override { return reader_.GetComputerName(index); }
  const uint8_t* GetComputerGuid(uint32_t index) override { return reader_.GetComputerGuid(index); }
  // The reader's reason as the error's text; progress in bytes.
  Common::Error Validate(Fdisk::ProgressObserver* progress) override;

 private:
  const Host::BackupImageReader& reader_;  // not owned
};

}  // namespace Host
