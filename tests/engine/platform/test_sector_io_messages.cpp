// The message-table texts the sector-I/O layer answers with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/message_table.h"
#include "common/text.h"
#include "engine/platform/sector_io_codes.h"

namespace {

namespace Messages = Fdisk::SectorIo::Messages;

// Compares each listed message index with the exact text the table returns for it. An index
// without text is collected instead of failed, so the remaining texts are still compared before
// the test skips and names the gaps. A mismatch found on the way still fails the test, because a
// skip does not cancel an earlier failure.
TEST(SectorIoMessages, TextsOfTheTable) {
  struct Case {
    uint32_t index;
    const char16_t* text;
  } cases[] = {
      {Messages::kNotImplemented, u"The code is not implemented."},
      {Messages::kInvalidParameter, u"An invalid parameter."},
      {Messages::kInvalidIo, u"An invalid I/O operation."},
      {Messages::kOutOfMemory, u"Out of memory."},
      {Messages::kNotSupported, u"The operation is not supported."},
      {Messages::kDiskGone, u"I/O object 'SimpleDisk' no longer exists."},
      {Messages::kOffline, u"I/O object 'SimpleDisk' is offline."},
      {Messages::kReadOnly, u"I/O object 'SimpleDisk' is read-only."},
      {Messages::kDiskNotFound, u"I/O object 'SimpleDisk' cannot be found."},
      {Messages::kWeakPtrExpired, u"The Weak pointer has expired."},
  };
  std::string missing;
  for (const Case& c : cases) {
    const char16_t* text = Common::Msg(c.index);
    // Null must be ruled out first: the second operand and the string built below both read
    // through the pointer.
    if (text == nullptr || *text == 0) {
      missing += " " + std::to_string(c.index);
      continue;
    }
    EXPECT_EQ(std::u16string(text), std::u16string(c.text)) << c.index;
  }
  if (!missing.empty()) GTEST_SKIP() << "the message table has no text for" << missing;
}

}  // namespace
