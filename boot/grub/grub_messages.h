#pragma once
// Message-table entries of the GRUB legacy code.
#include <cstdint>

namespace qir {
namespace GrubMessages {
constexpr uint32_t kEndOfFile = 3455;
constexpr uint32_t kDiskFull = 3450;
constexpr uint32_t kNoMachine = 4600;
constexpr uint32_t kDetectFailed = 4607;
constexpr uint32_t kInvalidStructure = 4612;
constexpr uint32_t kFileMissing = 4613;
constexpr uint32_t kTooLargeToEmbed = 4615;
constexpr uint32_t kFsNoBootArea = 4616;
constexpr uint32_t kActivateFailed = 4617;
constexpr uint32_t kActivating1_5 = 4618;
constexpr uint32_t kActivating2 = 4619;
constexpr uint32_t kLocation1_5 = 4620;
constexpr uint32_t kLocation2 = 4621;
constexpr uint32_t kCustomLoader = 4622;
constexpr uint32_t kProcessFailed = 4624;
constexpr uint32_t kInvalidStage = 4626;
constexpr uint32_t kStage1_5Activated = 4627;
constexpr uint32_t kStage1_5 = 4628;
constexpr uint32_t kEmbeddedActivated = 4629;
constexpr uint32_t kLinkedActivated = 4630;
constexpr uint32_t kEmbedded = 4631;
constexpr uint32_t kInvalidDisk = 4632;
constexpr uint32_t kInvalidVolume = 4633;
constexpr uint32_t kLinked = 4634;
constexpr uint32_t kSearchingStage2 = 4635;
constexpr uint32_t kInvalidLocation = 4636;
constexpr uint32_t kBootDevice = 4637;
constexpr uint32_t kChangingBootDisk = 4656;
constexpr uint32_t kSaving = 4657;
constexpr uint32_t kSavingMbr = 4658;
constexpr uint32_t kFoundStage1_5 = 4659;
constexpr uint32_t kFoundStage2 = 4660;
constexpr uint32_t kStageTooLarge = 4661;
constexpr uint32_t kSectorSize = 4662;
constexpr uint32_t kMountFailed = 4663;
}  // namespace GrubMessages
}  // namespace qir
