#pragma once
// The sending side of a clone stream: an image builder whose commit writes
// the images into an output file, at whose other end a clone receiver
// rebuilds them. The resizer's transmitter installs its factory at start-up;
// until it does, creating one fails as not implemented. Errors are
// returned. The builder calls a clone has no use for answer here, the same
// for every transmitter: the archive-only ones refuse as dummies.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "resizer/backup_image_builder.h"
#include "resizer/framework/errors.h"

namespace resizer {

class CloneTransmitter : public BackupImageBuilder {
 public:
  // A transmitter that owns `output`; on failure `transmitter` is left
  // empty.
  static Common::Error Create(std::unique_ptr<o_file> output, std::unique_ptr<CloneTransmitter>& transmitter);

  Common::Error SetEncryptionParameters(const uint8_t*, uint32_t) override {
    return Dummy(COMMON_LINE_TAG, "Internal error: CloneTransmitter::SetEncryptionParameters is dummy");
  }
  uint32_t GetEncryptionKind() override { return 0; }
  Common::Error GetKeyInformation(std::vector<uint8_t>&) override {
    return Dummy(COMMON_LINE_TAG, "Internal error: CloneTransmitter::GetKeyInformation is dummy");
  }
  Common::Error SetRecoveredKey(const uint8_t*, uint32_t) override {
    return Dummy(COMMON_LINE_TAG, "Internal error: CloneTransmitter::SetRecoveredKey is dummy");
  }
  Common::Error Validate() override { return Common::Error(); }
  // A clone streams partitions only: a disk or group description carries
  // nothing it sends, and a partition is an image of its drive range.
  void AddDisk(uint32_t, Fdisk::SimpleDisk*, const Common::DiskRecord&, const Common::SectorExtent*, uint32_t,
               bool) override {}
  void AddGroup(const Common::GroupRecord&) override {}
  void AddPartition(uint32_t portionId, const PartitionInformation& information,
                    const Common::PartitionRecord& parameters, uint8_t flag) override {
    AddImage(portionId, information, DescriptionOf(parameters), flag != 0);
  }
  // The partition's entry as the receiver reads it (a disk target makes its
  // copies primary or logical, and of the MBR type, as the record says):
  // the record's encoding is the description's layout up to its extent
  // list, which only the dynamic kinds carry and a clone does not send.
  static VolumeDescription DescriptionOf(const Common::PartitionRecord& record) {
    VolumeDescription description;
    if ((record.kind & VolumeDescription::kExtentSchemes) != 0) return description;
    const std::vector<uint8_t> bytes = Common::EncodePartitionRecord(record);
    std::memcpy(static_cast<void*>(&description), bytes.data(),
                std::min<size_t>(bytes.size(), offsetof(VolumeDescription, ExtentValue)));
    return description;
  }
  void AddPartition(uint32_t portionId, BackupPartitionReader*, const PartitionInformation& information,
                    const Common::PartitionRecord& parameters, uint8_t flag) override {
    AddPartition(portionId, information, parameters, flag);
  }
  std::string GetOutputFile() override { return std::string(); }
  void BeginImages() override {}
  void EndImages() override {}
  void Attach(uint32_t, Attachment* object) override {
    if (object != nullptr) object->Attached();
  }
  Common::Error RemovePoints() override {
    return Dummy(COMMON_LINE_TAG, "Internal error: CloneTransmitter::RemovePoints is dummy");
  }
  Common::Error ForceSparse() override {
    return Dummy(COMMON_LINE_TAG, "Internal error: CloneTransmitter::ForceSparse is dummy");
  }
  uint32_t GetFormatVersion() override { return 0; }
  void Abort() override {}
  uint32_t GetPointCount() override { return 0; }
  uint32_t GetArchiveKind() override { return 0; }
  Common::Error Verify() override { return Common::Error(); }
  Common::Error SetMetaInformation(const uint8_t*, uint32_t) override {
    return Dummy(COMMON_LINE_TAG, "Internal error: CloneTransmitter::SetMetaInformation is dummy");
  }
  void Flush() override {}
  Common::Error DuplicatePointInTime(uint32_t) override {
    return Dummy(COMMON_LINE_TAG, "Internal error: CloneTransmitter::DuplicatePointInTime is dummy");
  }
  Common::Error SetImageUniqueID(const uint8_t*, uint32_t) override {
    return Dummy(COMMON_LINE_TAG, "Internal error: CloneTransmitter::SetImageUniqueID is dummy");
  }
  Common::Error SetVirtualMachineGuid(const uint8_t*, uint32_t) override {
    return Dummy(COMMON_LINE_TAG, "Internal error: CloneTransmitter::SetVirtualMachineGuid is dummy");
  }

 private:
  static Common::Error Dummy(uint64_t lineTag, const char* text) {
    return Common::Error::ErrorA(lineTag, kInternalErrorCode, text);
  }
};

using CloneTransmitterFactory =
    std::function<Common::Error(std::unique_ptr<o_file> output, std::unique_ptr<CloneTransmitter>& transmitter)>;

// The installed factory, or empty. Installed once at start-up (or by a
// test) before any clone runs.
inline CloneTransmitterFactory& InstalledCloneTransmitterFactory() {
  static CloneTransmitterFactory factory;
  return factory;
}

inline Common::Error CloneTransmitter::Create(std::unique_ptr<o_file> output,
                                              std::unique_ptr<CloneTransmitter>& transmitter) {
  transmitter.reset();
  if (!output) return Common::Error::ErrorA(COMMON_LINE_TAG, kInternalErrorCode, "Internal error: no clone handler");
  const CloneTransmitterFactory& factory = InstalledCloneTransmitterFactory();
  // "The code is not implemented."
  if (!factory) return Common::Error(COMMON_LINE_TAG, 0x100401, Common::Msg(2412));
  return factory(std::move(output), transmitter);
}

}  // namespace resizer
