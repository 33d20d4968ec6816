/*
 * Pairs numeric codes with fixed texts for volume I/O failures and gives two ways to report them:
 * MakeError returns an error by value, Error::Throw raises one. Callers branch on the code and not
 * on the text, as FastPlextorIO does when it picks the new volume status. The texts are constants
 * with static storage, so a pointer to one stays valid for the whole run.
 */
#pragma once
// Codes and texts of the volume I/O layer. Only the range overflow and the
// unknown plex travel as exceptions; the rest are IoOp results.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace DM {

class Error : public Fdisk::Error {
 public:
  Error(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept : Fdisk::Error(lineTag, code, text) {}
  [[noreturn]] static void Throw(uint64_t lineTag, uint32_t code, const char16_t* text) {
    throw Error(lineTag, code, text);
  }
};

namespace Codes {
constexpr uint32_t kRangeOverflow = 0x102C01;
constexpr uint32_t kSubDiskSkipped = 0x102C02;
constexpr uint32_t kNoHealthyPlex = 0x102C03;
// Marks a partial success: at least one plex did the work. FastPlextorIO::IoOp records it in the
// status and then answers with success, while CopyPlex passes it on as a failure.
constexpr uint32_t kRedundancyLost = 0x102C04;
constexpr uint32_t kInvalidPlexId = 0x102C05;
constexpr uint32_t kPlexNotFound = 0x102C06;
constexpr uint32_t kDiskNotFound = 0x101C06;
constexpr uint32_t kWeakPtrExpired = 0x100C01;
constexpr uint32_t kDiskGone = 0x100C02;
}  // namespace Codes

namespace Texts {
inline constexpr char16_t kRangeOverflow[] = u"I/O error: Cannot obtain the position. There is a range overflow.";
inline constexpr char16_t kSubDiskSkipped[] = u"I/O error: Cannot read the sub disk. The sub disk is skipped.";
inline constexpr char16_t kNoHealthyPlex[] = u"I/O error: Cannot read the plex. There is no healthy plex.";
inline constexpr char16_t kRedundancyLost[] = u"I/O error: Volume status failed. There is a redundancy.";
inline constexpr char16_t kInvalidPlexId[] = u"I/O error: Cannot copy the plex. An invalid plex ID.";
inline constexpr char16_t kPlexNotFound[] = u"I/O error: Cannot find the plex.";
inline constexpr char16_t kDiskNotFound[] = u"Object 'Disk' cannot be found.";
inline constexpr char16_t kDiskGone[] = u"I/O object 'SimpleDisk' no longer exists.";
}  // namespace Texts

inline Common::Error MakeError(uint64_t lineTag, uint32_t code, const char16_t* text) {
  return Common::Error(lineTag, code, text);
}

}  // namespace DM
}  // namespace Fdisk
