// A routine's failure chain as the host receives it: the routine's error, the
// component error of the first matching API condition, then the caught chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/view/api_error.h"
#include "common/error.h"
#include "common/message_table.h"
#include "component/facade/error_translation.h"

namespace {

using Common::Error;

// The codes of the chain from its top.
std::vector<uint32_t> Codes(const Error& error) {
  // The walk stops at the first empty link, so an empty error gives an empty vector and a chain of
  // three records gives three codes.
  std::vector<uint32_t> codes;
  for (Error link = error; !link.Empty(); link = link.Reason()) codes.push_back(link.Code());
  return codes;
}

// A chain of plain records, top first.
Error Chain(const std::vector<uint32_t>& codes) {
  // Built from the last code to the first, because a reason has to exist before it can be
  // attached. For {A, B} the record of B is made first, then A is made with B as its reason, and A
  // is returned. An empty list returns an empty error.
  Error chain;
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    Error link(COMMON_LINE_TAG, *it);
    // The bottom record is left without a reason instead of being given an empty one.
    if (!chain.Empty()) link.SetReason(chain);
    chain = link;
  }
  return chain;
}

Error RoutineError() { return Error(COMMON_LINE_TAG, 0x950014, u"Applying has failed."); }

// One expected translation: the API condition looked for in the caught chain, the component error
// that is put above that chain, and the number of the message that supplies its text.
struct Row {
  uint32_t api;
  uint32_t component;
  uint32_t message;
};

// The order of these rows does not matter to the test that uses them, since each chain it builds
// holds just one of the conditions. Precedence between conditions is checked in
// TableOrderDecidesNotDepth.
const Row kRows[] = {
    {0x3601F4, 0x950080, 1383}, {0x3602C2, 0x9500AA, 1391}, {0x3601F6, 0x950082, 1382},
    {0x360198, 0x950040, 1381}, {0x360197, 0x95003F, 1380}, {0x36019A, 0x9500A0, 1388},
    {0x36019B, 0x9500A1, 1328}, {0x36019C, 0x9500A2, 1326}, {0x36019D, 0x9500A3, 1327},
    {0x36019F, 0x9500A4, 1401}, {0x3601A0, 0x9500A5, 1325}, {0x3602C4, 0x9500AF, 1416},
    {0x3602BC, 0x9500B0, 1405}, {0x3602C3, 0x9500B2, 1404}, {0x3602BD, 0x9500A6, 1386},
    {0x3602BE, 0x9500A7, 1387}, {0x3602BF, 0x9500A8, 1384}, {0x3602C0, 0x9500A9, 1408},
    {0x3602C1, 0x9500B1, 1418}, {0x3602C5, 0x9500AB, 1415},
};

TEST(FacadeErrorTranslation, EveryConditionGetsItsComponentErrorWhereverItLies) {
  std::vector<uint64_t> tags;
  for (const Row& row : kRows) {
    for (size_t depth : {0u, 2u}) {
      // The filler 0x360192 and the tail 0x100401 match no condition, so the row's own code is the
      // only one that can decide. At depth 2 the caught chain is 0x360192, 0x360192, the row's
      // code, 0x100401.
      std::vector<uint32_t> caught(depth, 0x360192);
      caught.push_back(row.api);
      caught.push_back(0x100401);
      const Error routine = RoutineError();
      const Error result = DiskManagementEx::TranslateError(routine, Chain(caught));
      // The caught chain is kept whole under the specific error, matched code included. For the
      // first row at depth 0 this is 0x950014, 0x950080, 0x3601F4, 0x100401.
      std::vector<uint32_t> expected{0x950014, row.component};
      expected.insert(expected.end(), caught.begin(), caught.end());
      EXPECT_EQ(Codes(result), expected) << std::hex << row.api << " at " << depth;
      const Error specific = result.Reason();
      EXPECT_EQ(specific.Text(), std::u16string(Common::Msg(row.message))) << std::hex << row.api;
      EXPECT_EQ(result.Text(), u"Applying has failed.");
      // Translation must attach the reason to a copy. If it wrote into the record that the
      // caller's error holds, this chain would have grown as well.
      EXPECT_TRUE(Codes(routine) == std::vector<uint32_t>{0x950014}) << "the routine error is left alone";
      // Taken at one depth only. The same row would give the same tag again at depth 2, and the
      // uniqueness check below would then fail.
      if (depth == 0) tags.push_back(specific.LineTag());
    }
  }
  // std::unique drops only neighbouring duplicates, so the tags have to be sorted before it can
  // show that no two are equal.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end()) << "each row has its own site";
}

TEST(FacadeErrorTranslation, TableOrderDecidesNotDepth) {
  struct Case {
    std::vector<uint32_t> caught;
    uint32_t specific;
  };
  // In the first case 0x3602BD lies on top, yet the deeper 0x3601F4 decides and gives 0x950080. In
  // the second the lower 0x3602BD wins over 0x3602BE. In the third only the last code has a row,
  // so the two above it are passed over.
  const Case cases[] = {
      {{0x3602BD, 0x3601F4}, 0x950080},
      {{0x3602BE, 0x3602BD}, 0x9500A6},
      {{0x360192, 0x360191, 0x36019A}, 0x9500A0},
  };
  for (const Case& c : cases) {
    const Error result = DiskManagementEx::TranslateError(RoutineError(), Chain(c.caught));
    std::vector<uint32_t> expected{0x950014, c.specific};
    expected.insert(expected.end(), c.caught.begin(), c.caught.end());
    EXPECT_EQ(Codes(result), expected);
  }
}

TEST(FacadeErrorTranslation, UnknownConditionsEmptyCaughtAndEmptyRoutine) {
  // Nothing of the table, the cancellation among them: nothing in between.
  for (const std::vector<uint32_t>& caught :
       {std::vector<uint32_t>{0x360192, 0x100401}, std::vector<uint32_t>{0x360199}}) {
    const Error result = DiskManagementEx::TranslateError(RoutineError(), Chain(caught));
    std::vector<uint32_t> expected{0x950014};
    expected.insert(expected.end(), caught.begin(), caught.end());
    EXPECT_EQ(Codes(result), expected);
  }

  // A caught error without a record clears the routine error's reason.
  Error routine = RoutineError();
  // The routine error starts with a reason of its own, so that the next check can tell a cleared
  // reason from one that was never set.
  routine.SetReason(Chain({0x100401}));
  EXPECT_EQ(Codes(DiskManagementEx::TranslateError(routine, Error())), std::vector<uint32_t>{0x950014});
  // The reason is cleared in the result only; the caller's error still has its two records.
  EXPECT_EQ(Codes(routine), (std::vector<uint32_t>{0x950014, 0x100401}));

  // Without a routine error the chain starts with the specific error.
  EXPECT_EQ(Codes(DiskManagementEx::TranslateError(Error(), Chain({0x36019A}))),
            (std::vector<uint32_t>{0x9500A0, 0x36019A}));
  // With neither a routine error nor a matching condition there is nothing to put on top, so the
  // caught chain comes back by itself.
  EXPECT_EQ(Codes(DiskManagementEx::TranslateError(Error(), Chain({0x360192, 0x100401}))),
            (std::vector<uint32_t>{0x360192, 0x100401}));
}

TEST(FacadeErrorTranslation, BusyChainsBecomeReturnCodes) {
  const Error routine = RoutineError();
  // The busy code 0x9500B3 gets no specific error in between. It shows up instead as a parameter
  // on the top record, which is how the host can tell a return code from a failure.
  const Error result = DiskManagementEx::TranslateError(routine, Chain({0x9500B3}));
  EXPECT_EQ(Codes(result), (std::vector<uint32_t>{0x950014, 0x9500B3}));
  EXPECT_EQ(result.GetNumberParam("IsReturnCode"), 1u);
  EXPECT_EQ(std::string(result.GetParamNames()), "IsReturnCode,$module");
  EXPECT_EQ(result.Text(), u"Applying has failed.");
  // Marking rebuilds the top record, so its text and line tag have to be carried over from the
  // routine error. The original keeps no mark, and a parameter that was never set reads as 0.
  EXPECT_EQ(result.LineTag(), routine.LineTag());
  EXPECT_EQ(routine.GetNumberParam("IsReturnCode"), 0u);

  // Rebuilt again when it already is one; the records below are shared.
  const Error again = DiskManagementEx::MarkBusyAsReturnCode(result);
  EXPECT_EQ(again.GetNumberParam("IsReturnCode"), 1u);
  // Comparing record pointers shows that only the top record was made anew and that the reason was
  // not copied.
  EXPECT_EQ(again.Reason().Record(), result.Reason().Record());

  // The busy code counts at any depth, here as the third record. An empty chain answers false.
  EXPECT_TRUE(DiskManagementEx::HasBusyError(Chain({0x950014, 0x360192, 0x9500B3})));
  EXPECT_FALSE(DiskManagementEx::HasBusyError(Chain({0x950014, 0x360192})));
  EXPECT_FALSE(DiskManagementEx::HasBusyError(Error()));
  const Error plain = Chain({0x950014});
  // Without a busy code the very same record comes back, not an equal copy.
  EXPECT_EQ(DiskManagementEx::MarkBusyAsReturnCode(plain).Record(), plain.Record());
}

}  // namespace
