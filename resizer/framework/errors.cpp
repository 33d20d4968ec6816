#include "resizer/framework/errors.h"

#include "common/message_table.h"

namespace resizer {

namespace {

constexpr char kUnknownErrorText[] = "Internal error: unknown error";

// Message-table entry of each error number; 0 where the number has no kind.
constexpr uint32_t kKindMessages[] = {
    0,    0,    5179, 5181, 5197, 5175, 5176, 5170, 5182, 5192,  // 0-9
    5195, 5154, 0,    0,    5153, 5174, 5194, 5156, 5159, 5171,  // 10-19
    5172, 5165, 5152, 5160, 5161, 5155, 5173, 5151, 5163, 5162,  // 20-29
    5193, 5196, 5157, 5191, 5150, 5149, 5178, 5158, 5177, 5167,  // 30-39
    0,    5164, 5166, 5180, 5187, 5188,                          // 40-45
};
constexpr uint32_t kKindCount = sizeof(kKindMessages) / sizeof(kKindMessages[0]);

}  // namespace

Common::Error MakeKindRecord(uint64_t lineTag, uint32_t number) {
  if (number >= kKindCount || kKindMessages[number] == 0)
    return Common::Error::ErrorA(lineTag, kInternalErrorCode, kUnknownErrorText);
  return Common::Error::ErrorW(lineTag, kFacility + number, Common::Msg(kKindMessages[number]));
}

void ThrowInternal(uint64_t lineTag, const char* text) {
  throw Common::Error::ErrorA(lineTag, kInternalErrorCode, text);
}

OperationNotBuilt::OperationNotBuilt(uint64_t lineTag, const char* text)
    : Common::Error(Common::Error::ErrorA(lineTag, kInternalErrorCode, text)) {}

void ThrowNotEnoughMemory() { throw NotEnoughMemory(COMMON_LINE_TAG); }

void NewHandlerGuard::NewHandler() { ThrowNotEnoughMemory(); }

Common::Error MakeError(uint32_t number) noexcept {
  if (number == 0) return Common::NoError;
  const NewHandlerGuard guard;
  try {
    return MakeKindRecord(COMMON_LINE_TAG, number);
  } catch (...) {
    // Building a record that fails for want of memory gives the static one.
    return Common::Error::NoMemoryError();
  }
}

}  // namespace resizer
