/*
 * Builds the error that a failing routine hands to the host. TranslateError searches the caught
 * chain for a known API code, puts the matching component error between the routine's error and
 * that chain, and passes the result to MarkBusyAsReturnCode, which rebuilds the top record if the
 * busy code lies anywhere below.
 */
#include "component/facade/error_translation.h"

#include <string>

#include "api/view/api_error.h"
#include "common/message_table.h"
#include "component/facade/facade_errors.h"

namespace DiskManagementEx {

namespace {

// One row pairs an API code with the component error raised for it; the line tag is the row's own,
// so the tag tells which row matched.
struct Translation {
  uint32_t apiCode;
  uint32_t componentCode;
  uint32_t message;
  uint64_t lineTag;
};

namespace A = Zoapi::Codes;

// Tried in this order: the first row whose code lies anywhere in the chain
// wins, whatever its depth.
const Translation kTranslations[] = {
    {A::kUnknownFileSystemOnConvert, 0x950080, 1383, COMMON_LINE_TAG},
    {A::kFileSystemResizeRestriction, 0x9500AA, 1391, COMMON_LINE_TAG},
    {A::kCorruptFileSystemOnConvert, 0x950082, 1382, COMMON_LINE_TAG},
    {A::kMissingObject, 0x950040, 1381, COMMON_LINE_TAG},
    {A::kIncorrectId, 0x95003F, 1380, COMMON_LINE_TAG},
    {A::kFourPrimaries, 0x9500A0, 1388, COMMON_LINE_TAG},
    {A::kLastHealthyMirror, 0x9500A1, 1328, COMMON_LINE_TAG},
    {A::kSingleHealthyMirror, 0x9500A2, 1326, COMMON_LINE_TAG},
    {A::kUnhealthyMirror, 0x9500A3, 1327, COMMON_LINE_TAG},
    {A::kNoContiguousSpaceForBootMirror, 0x9500A4, 1401, COMMON_LINE_TAG},
    {A::kNoSpaceForSystemMirror, 0x9500A5, 1325, COMMON_LINE_TAG},
    {A::kDataGrewBeforeShrink, 0x9500AF, 1416, COMMON_LINE_TAG},
    {A::kNeedsVolumeFreeSpace, 0x9500B0, 1405, COMMON_LINE_TAG},
    {A::kNotEnoughSpace, 0x9500B2, 1404, COMMON_LINE_TAG},
    {A::kDiskReadError, 0x9500A6, 1386, COMMON_LINE_TAG},
    {A::kDiskWriteError, 0x9500A7, 1387, COMMON_LINE_TAG},
    {A::kCorruptFileSystem, 0x9500A8, 1384, COMMON_LINE_TAG},
    {A::kCommitRequired, 0x9500A9, 1408, COMMON_LINE_TAG},
    {A::kVolumeUnavailable, 0x9500B1, 1418, COMMON_LINE_TAG},
    {A::kCannotHide, 0x9500AB, 1415, COMMON_LINE_TAG},
};

}  // namespace

Common::Error TranslateError(const Common::Error& routineError, const Common::Error& caught) {
  Common::Error result = routineError;
  Common::Error specific;
  if (!caught.Empty()) {
    for (const Translation& row : kTranslations) {
      // A chain with both kDiskReadError and kNotEnoughSpace becomes 0x9500B2, because that row
      // stands earlier in the table.
      if (Zoapi::ChainHasCode(caught, row.apiCode)) {
        specific = Common::Error(row.lineTag, row.componentCode, Common::Msg(row.message));
        break;
      }
    }
  }
  // Without a matching row the caught chain goes directly below the routine's error, with no layer
  // between.
  if (specific.Empty())
    specific = caught;
  else
    specific.SetReason(caught);
  result.SetReason(specific);
  return MarkBusyAsReturnCode(result);
}

bool HasBusyError(const Common::Error& error) { return Zoapi::ChainHasCode(error, Codes::kBusy); }

Common::Error MarkBusyAsReturnCode(const Common::Error& error) {
  // A top record with code 0 is returned as it came, even with the busy code below it.
  if (!HasBusyError(error) || error.Code() == 0) return error;
  const std::u16string text = error.Text();
  Common::Error marked = Common::MakeReturnCodeError(error.LineTag(), error.Code(), text.c_str());
  // The rebuilt record has only tag, code and text, so the reason must be attached again or the
  // busy code below would be lost.
  const Common::Error reason = error.Reason();
  if (!reason.Empty()) marked.SetReason(reason);
  return marked;
}

}  // namespace DiskManagementEx
