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
    {0x103030, 0x360199, 983, COMMON_LINE_TAG},
    {0x103033, 0x3601F4, 991, COMMON_LINE_TAG},
    {0x10303C, 0x3602C2, 999, COMMON_LINE_TAG},
    {0x103035, 0x3601F6, 990, COMMON_LINE_TAG},
    {0x10840A, 0x36019A, 998, COMMON_LINE_TAG},
    {0x1090E0, 0x36019B, 982, COMMON_LINE_TAG},
    {0x1090E2, 0x36019C, 980, COMMON_LINE_TAG},
    {0x1090E1, 0x36019D, 981, COMMON_LINE_TAG},
    {0x1090D7, 0x36019F, 1005, COMMON_LINE_TAG},
    {0x1090D8, 0x3601A0, 979, COMMON_LINE_TAG},
    {0x10303A, 0x3602BC, 1008, COMMON_LINE_TAG},
    {0x103003, 0x3602C3, 1007, COMMON_LINE_TAG},
    {0x10040A, 0x3602BD, 996, COMMON_LINE_TAG},
    {0x10040B, 0x3602BE, 997, COMMON_LINE_TAG},
    {0x10040C, 0x3602BF, 992, COMMON_LINE_TAG},
    {0x10040D, 0x3602C0, 988, COMMON_LINE_TAG},
    {0x10303B, 0x3602C1, 1026, COMMON_LINE_TAG},
    {0x10840C, 0x3602C5, 1023, COMMON_LINE_TAG},
};

bool ChainHolds(const Common::Error& chain, uint32_t code) {
  for (Common::Error at = chain; !at.Empty(); at = at.Reason()) {
    if (at.Code() == code) return true;
  }
  return false;
}

}  // namespace

Error TranslateError(const Common::Error& apiError, const Common::Error& engineChain) {
  Error result(apiError);
  if (engineChain.Empty()) return result;
  for (const Translation& row : kTranslations) {
    if (!ChainHolds(engineChain, row.engineCode)) continue;
    Error known(row.lineTag, row.apiCode, row.message);
    known.SetReason(engineChain);
    result.SetReason(known);
    return result;
  }
  result.SetReason(engineChain);
  return result;
}

}  // namespace Zoapi
