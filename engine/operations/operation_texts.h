#pragma once
// The log texts of the operations: each operation's subject text followed
// by " started", " completed" or " failed", all from the message table.
#include <cstdint>
#include <string>

namespace Fdisk {
namespace Operations {

// Message-table indexes of the subject texts.
namespace Subjects {
constexpr uint32_t kCreate = 2307;
constexpr uint32_t kDelete = 2309;
constexpr uint32_t kMerge = 2317;
constexpr uint32_t kSplit = 2331;
constexpr uint32_t kClearGroup = 2301;
constexpr uint32_t kResize = 2325;
constexpr uint32_t kFormat = 2314;
constexpr uint32_t kCopy = 2305;  // also the copy of the zero track
constexpr uint32_t kMove = 2318;
constexpr uint32_t kWipe = 2334;
constexpr uint32_t kHide = 2315;
constexpr uint32_t kShow = 2330;
constexpr uint32_t kDeploy = 2310;
constexpr uint32_t kRemove = 2324;
constexpr uint32_t kConvert = 2304;
constexpr uint32_t kChangePrimaryDynamicGroup = 2298;  // also the migration of disks
constexpr uint32_t kSetVolumeLabel = 2327;
constexpr uint32_t kSystemRestore = 2333;
constexpr uint32_t kSetVolumeLetter = 2328;
constexpr uint32_t kSetVolumePath = 2329;
constexpr uint32_t kCopyDisk = 2306;
constexpr uint32_t kCheckArchive = 2299;
constexpr uint32_t kInitDisk = 2316;
constexpr uint32_t kCheckVolume = 2300;
constexpr uint32_t kOpenArchive = 2319;
constexpr uint32_t kCloseArchive = 2302;
constexpr uint32_t kBackup = 2294;
constexpr uint32_t kRestore = 2323;  // the text ends in a blank of its own
constexpr uint32_t kChange = 2296;
constexpr uint32_t kOpenForeignComputer = 2320;
constexpr uint32_t kOpenLocalComputer = 2321;
constexpr uint32_t kRetain = 2326;
constexpr uint32_t kDetectOperatingSystems = 2311;
constexpr uint32_t kChangeDiskOnlineStatus = 2297;
constexpr uint32_t kEvacuate = 2312;
// The subject of an operation without texts of its own.
constexpr uint32_t kOperation = 2322;
}  // namespace Subjects

std::u16string StartedText(uint32_t subject);
std::u16string CompletedText(uint32_t subject);
std::u16string FailedText(uint32_t subject);

}  // namespace Operations
}  // namespace Fdisk
