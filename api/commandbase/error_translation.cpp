#include "api/commandbase/error_translation.h"

#include "common/line_tag.h"

namespace Zoapi {
namespace {

struct Translation {
  uint32_t engineCode;
  uint32_t apiCode;
  uint32_t message;
  uint64_t lineTag;
};

// Searched in this order: the first row whose code appears anywhere in the
// chain wins, whatever the chain's own order.
const Translation kTranslations[] = {
    {0x103030, Codes::kCanceled, Messages::kCanceled, COMMON_LINE_TAG},
    {0x103033, Codes::kUnknownFileSystemOnConvert, Messages::kUnknownFileSystemOnConvert, COMMON_LINE_TAG},
    {0x10303C, Codes::kFileSystemResizeRestriction, Messages::kFileSystemResizeRestriction, COMMON_LINE_TAG},
    {0x103035, Codes::kCorruptFileSystemOnConvert, Messages::kCorruptFileSystemOnConvert, COMMON_LINE_TAG},
    {0x10840A, Codes::kFourPrimaries, Messages::kFourPrimaries, COMMON_LINE_TAG},
    {0x1090E0, Codes::kLastHealthyMirror, Messages::kLastHealthyMirror, COMMON_LINE_TAG},
    {0x1090E2, Codes::kSingleHealthyMirror, Messages::kSingleHealthyMirror, COMMON_LINE_TAG},
    {0x1090E1, Codes::kUnhealthyMirror, Messages::kUnhealthyMirror, COMMON_LINE_TAG},
    {0x1090D7, Codes::kNoContiguousSpaceForBootMirror, Messages::kNoContiguousSpaceForBootMirror, COMMON_LINE_TAG},
    {0x1090D8, Codes::kNoSpaceForSystemMirror, Messages::kNoSpaceForSystemMirror, COMMON_LINE_TAG},
    {0x10303A, Codes::kNeedsVolumeFreeSpace, Messages::kNeedsVolumeFreeSpace, COMMON_LINE_TAG},
    {0x103003, Codes::kNotEnoughSpace, Messages::kNotEnoughSpace, COMMON_LINE_TAG},
    {0x10040A, Codes::kDiskReadError, Messages::kDiskReadError, COMMON_LINE_TAG},
    {0x10040B, Codes::kDiskWriteError, Messages::kDiskWriteError, COMMON_LINE_TAG},
    {0x10040C, Codes::kCorruptFileSystem, Messages::kCorruptFileSystem, COMMON_LINE_TAG},
    {0x10040D, Codes::kCommitRequired, Messages::kCommitRequired, COMMON_LINE_TAG},
    {0x10303B, Codes::kVolumeUnavailable, Messages::kVolumeUnavailable, COMMON_LINE_TAG},
    {0x10840C, Codes::kCannotHide, Messages::kCannotHide, COMMON_LINE_TAG},
};

}  // namespace

Error TranslateError(const Common::Error& apiError, const Common::Error& engineChain) {
  Error result(apiError);
  if (engineChain.Empty()) return result;
  for (const Translation& row : kTranslations) {
    if (!ChainHasCode(engineChain, row.engineCode)) continue;
    Error known(row.lineTag, row.apiCode, row.message);
    known.SetReason(engineChain);
    result.SetReason(known);
    return result;
  }
  result.SetReason(engineChain);
  return result;
}

}  // namespace Zoapi
