// The engine's failure chains as the API shows them.
#include <gtest/gtest.h>

#include "api/commandbase/command_base.h"
#include "api/commandbase/error_translation.h"
#include "common/line_tag.h"
#include "tests/support/command_execution.h"

namespace {

using ExecutionTests::ChainCodes;

Common::Error Chain(const std::vector<uint32_t>& inner) {
  Common::Error chain;
  for (auto it = inner.rbegin(); it != inner.rend(); ++it) {
    Common::Error outer(COMMON_LINE_TAG, *it, u"engine");
    if (!chain.Empty()) outer.SetReason(chain);
    chain = outer;
  }
  return chain;
}

Common::Error OperationFailed() {
  return Zoapi::MakeError(COMMON_LINE_TAG, Zoapi::Codes::kOperationFailed, Zoapi::Messages::kOperationFailed,
                          Common::Error());
}

TEST(ErrorTranslation, ChainsComeOutAsTheTableSays) {
  struct Case {
    const char* what;
    std::vector<uint32_t> engine;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"read error alone", {0x10040A}, {0x360192, 0x3602BD, 0x10040A}},
      {"space failure deeper in the chain", {0x101801, 0x103003}, {0x360192, 0x3602C3, 0x101801, 0x103003}},
      {"rows in table order, not chain order", {0x10040B, 0x10040A}, {0x360192, 0x3602BD, 0x10040B, 0x10040A}},
      {"cancel wins over commit-required", {0x10040D, 0x103030}, {0x360192, 0x360199, 0x10040D, 0x103030}},
      {"no known code", {0x101801, 0x100401}, {0x360192, 0x101801, 0x100401}},
      {"the last row", {0x10840C}, {0x360192, 0x3602C5, 0x10840C}},
  };
  for (const Case& c : cases) {
    const Common::Error chain = Chain(c.engine);
    const Zoapi::Error result = Zoapi::TranslateError(OperationFailed(), chain);
    EXPECT_EQ(ChainCodes(result), c.expected) << c.what;
  }
}

TEST(ErrorTranslation, TextsAndTheCallersValueStayAsTheyWere) {
  const Common::Error api = OperationFailed();
  const Zoapi::Error result = Zoapi::TranslateError(api, Chain({0x10040A}));
  EXPECT_TRUE(api.Reason().Empty());
  EXPECT_EQ(result.Text(), u"Fdisk operation has failed.");
  EXPECT_EQ(result.Reason().Text(), u"Disk read error.");
  EXPECT_TRUE(Zoapi::TranslateError(api, Common::Error()).Reason().Empty());
}

TEST(ErrorTranslation, EveryRowHasItsOwnSite) {
  std::set<uint64_t> tags;
  const uint32_t codes[] = {0x103030, 0x103033, 0x10303C, 0x103035, 0x10840A, 0x1090E0, 0x1090E2, 0x1090E1, 0x1090D7,
                            0x1090D8, 0x10303A, 0x103003, 0x10040A, 0x10040B, 0x10040C, 0x10040D, 0x10303B, 0x10840C};
  for (uint32_t code : codes) tags.insert(Zoapi::TranslateError(OperationFailed(), Chain({code})).Reason().LineTag());
  EXPECT_EQ(tags.size(), sizeof(codes) / sizeof(codes[0]));
}

TEST(ErrorTranslation, MakeErrorAttachesOnlyAFailedInner) {
  EXPECT_TRUE(Zoapi::MakeError(COMMON_LINE_TAG, 0x360193, 1030, Common::Error()).Reason().Empty());
  EXPECT_TRUE(Zoapi::MakeError(COMMON_LINE_TAG, 0x360193, 1030, Common::Error(COMMON_LINE_TAG, 0)).Reason().Empty());
  EXPECT_EQ(Zoapi::MakeError(COMMON_LINE_TAG, 0x360193, 1030, Chain({0x103030})).Reason().Code(), 0x103030u);
}

}  // namespace
