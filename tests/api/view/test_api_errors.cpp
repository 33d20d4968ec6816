// The API's exception: its reason rules and the codes' texts.
#include <gtest/gtest.h>

#include <string>

#include "api/view/api_error.h"
#include "common/line_tag.h"
#include "common/message_table.h"

namespace {

namespace Codes = Zoapi::Codes;
namespace Messages = Zoapi::Messages;

// An error keeps a reason only when that reason has a nonzero code. A default-constructed error
// and one built with code 0 both leave Reason() empty, while the outer code stays as given.
TEST(ApiError, AttachesOnlyAReasonThatFailed) {
  const Common::Error empty;
  const Common::Error none(COMMON_LINE_TAG, 0);
  for (const Common::Error& reason : {empty, none}) {
    const Zoapi::Error error(COMMON_LINE_TAG, Codes::kRefreshFailed, Messages::kRefreshFailed, reason);
    EXPECT_EQ(error.Code(), Codes::kRefreshFailed);
    EXPECT_TRUE(error.Reason().Empty());
  }

  // The nonzero code 0x101C12 passes the rule, so the whole record is kept and the chain ends
  // right after it.
  const Common::Error engine(COMMON_LINE_TAG, 0x101C12, u"engine");
  const Zoapi::Error error(COMMON_LINE_TAG, Codes::kMissingObject, Messages::kMissingObject, engine);
  // The text comes from the message number, not from the reason's own "engine".
  EXPECT_EQ(error.Text(), u"The command uses a missing object.");
  EXPECT_EQ(error.Reason().Code(), 0x101C12u);
  EXPECT_EQ(error.Reason().Record(), engine.Record());
  EXPECT_TRUE(error.Reason().Reason().Empty());

  // Without a code of its own the error is its reason.
  const Zoapi::Error bare(COMMON_LINE_TAG, 0, Messages::kMissingObject, engine);
  // With code 0 the message given beside it is dropped too: the records match in full, so the
  // missing-object text appears nowhere.
  EXPECT_EQ(bare.Record(), engine.Record());
}

TEST(ApiError, IsCaughtAsTheCommonErrorWithTheSameRecord) {
  const Zoapi::Error thrown(COMMON_LINE_TAG, Codes::kMachineNotFound, Messages::kMachineNotFound);
  try {
    throw thrown;
  } catch (const Common::Error& caught) {
    EXPECT_EQ(caught.Record(), thrown.Record());
    // The facility matches the leading part of API codes such as 0x360197 in the next test.
    EXPECT_EQ(caught.Facility(), 0x36);
  }
}

TEST(ApiError, ChainSearchLooksAtEveryRecordButNeverMatchesZero) {
  const Common::Error inner(COMMON_LINE_TAG, 0x360197, u"inner");
  const Zoapi::Error outer(COMMON_LINE_TAG, Codes::kOperationFailed, Messages::kOperationFailed, inner);
  EXPECT_TRUE(Zoapi::ChainHasCode(outer, Codes::kOperationFailed));
  // This code is not the outer one, so the search finds it only by following the reason to the
  // inner record.
  EXPECT_TRUE(Zoapi::ChainHasCode(outer, Codes::kIncorrectId));
  EXPECT_FALSE(Zoapi::ChainHasCode(outer, Codes::kCanceled));
  // An empty error also reports code 0, so a plain comparison would match here. Zero means no
  // error and has to be ruled out explicitly.
  EXPECT_FALSE(Zoapi::ChainHasCode(Common::Error(), 0));
}

TEST(ApiError, CodesCarryTheirTexts) {
  struct Case {
    uint32_t code;
    uint32_t message;
    const char16_t* text;
  };
  // Code and message are separate numbers, so a wrong pairing shows up only in the text. Texts are
  // compared whole, punctuation included: the first has no full stop at its end, the others do.
  const Case cases[] = {
      {Codes::kOperatingSystemNotFound, Messages::kOperatingSystemNotFound, u"The operating system cannot be found"},
      {Codes::kDiskSpaceNotFound, Messages::kDiskSpaceNotFound, u"DiskSpace cannot be found."},
      {Codes::kMachineNotFound, Messages::kMachineNotFound, u"The machine cannot be found."},
      {Codes::kDiskGroupNotFound, Messages::kDiskGroupNotFound, u"DiskGroup cannot be found."},
      {Codes::kRefreshFailed, Messages::kRefreshFailed, u"Failed to refresh."},
      {Codes::kEnvironmentRunFailed, Messages::kEnvironmentRunFailed,
       u"Failed to execute the command in the environment."},
      {Codes::kWrongTime, Messages::kWrongTime, u"Incorrect time for the parameter."},
      {Codes::kDataGrewBeforeShrink, Messages::kDataGrewBeforeShrink,
       u"Cannot shrink the volume size to the specified value. Data size on the volume increased after you had "
       u"specified the new size."},
      {Codes::kLoaderReactivationFailed, Messages::kLoaderReactivationFailed,
       u"Failed to reactivate Quorvel Tessaline."},
  };
  for (const Case& c : cases) {
    // The loop goes on after a failed expectation, and the trace names the code of the row that
    // failed.
    SCOPED_TRACE(c.code);
    const Zoapi::Error error(COMMON_LINE_TAG, c.code, c.message);
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_EQ(error.Text(), c.text);
  }
}

}  // namespace
