/*
 * Gives names to the message numbers that the GRUB 2 code hands to MakeGrubError for errors and to
 * TraceGrubMessage for progress notes.
 */
#pragma once
// Message-table entries of the GRUB 2 code.
#include <cstdint>

namespace qir {
namespace Grub2Messages {
constexpr uint32_t kCorrupted = 3445;
constexpr uint32_t kEndOfFile = 3455;
constexpr uint32_t kInvalidStructure = 4612;
constexpr uint32_t kFileMissing = 4613;
constexpr uint32_t kTooLargeToEmbed = 4615;
// Used with two arguments, the disk name and the partition name, while kDetectedNotActivated gets
// the disk name alone. Arguments at the call must stay in step with the entry.
constexpr uint32_t kDetected = 4638;
constexpr uint32_t kActivateFailed = 4639;
constexpr uint32_t kActivating = 4640;
constexpr uint32_t kInconsistentCompression = 4641;
constexpr uint32_t kCompressFailed = 4645;
constexpr uint32_t kDecompressFailed = 4646;
constexpr uint32_t kProcessFailed = 4647;
constexpr uint32_t kCompressedPartFailed = 4648;
constexpr uint32_t kInvalidCoreImage = 4649;
constexpr uint32_t kInvalidLocation = 4650;
constexpr uint32_t kInvalidBootDisk = 4651;
constexpr uint32_t kInvalidBootVolume = 4652;
constexpr uint32_t kDetectedNotActivated = 4653;
constexpr uint32_t kUnsupportedBootDevice = 4654;
constexpr uint32_t kUnsupportedMode = 4655;
constexpr uint32_t kChangingBootDisk = 4656;
constexpr uint32_t kStageTooLarge = 4661;
constexpr uint32_t kSectorSize = 4662;
}  // namespace Grub2Messages
}  // namespace qir
