// Letters a new volume could take: the free letters of the context's
// system, or of the system the local computer runs.
#include <gtest/gtest.h>

#include <set>

#include "api/view/view.h"
#include "component/analysis/volume_analysis.h"
#include "tests/component/analysis/analysis_testing.h"
#include "tests/component/analysis/letters_view_rig.h"
#include "tests/component/codecs/codec_testing.h"

namespace {

namespace DM = DiskManagementEx;
using AnalysisTesting::CodeOf;

// Fills data1 alone and leaves the rest at its default, so two IDs made here differ exactly when
// their numbers do.
DM::Guid SystemId(uint32_t n) {
  DM::Guid id;
  id.data1 = n;
  return id;
}

TEST(PossibleLetters, FreeLettersOfTheChosenOrRunningSystem) {
  struct Case {
    const char* what;
    bool online;
    uint32_t system;  // 0: none named
    // Letters already in the item before the call. The result is their union with the free ones:
    // {C, Q} sent and {C, E} free give {C, E, Q}.
    std::set<uint8_t> sent;
    // Whether the item is wanted. When it is not, the call must neither mark it nor add letters.
    bool present;
    std::set<uint8_t> expected;
  };
  const Case cases[] = {
      // The folder names no letter and adds nothing.
      {"the running system", true, 0, {}, true, {'C', 'E'}},
      {"a system named", true, AnalysisTest::kOther, {}, true, {'Z'}},
      {"a system named on a computer that runs none", false, AnalysisTest::kOnline, {}, true, {'C', 'E'}},
      {"nothing running: left as sent", false, 0, {'Q'}, true, {'Q'}},
      {"merged with what was sent", true, 0, {'C', 'Q'}, true, {'C', 'E', 'Q'}},
      {"not asked", true, 0, {}, false, {}},
  };
  for (const Case& c : cases) {
    DM::View record = CodecTesting::RecordWithComputer();
    const DM::ViewPair pair{record, AnalysisTest::MakeLettersView(c.online)};
    DM::CreateVolumeContext context;
    // With 0 the ID stays unset, and the system the local computer runs is used. If none runs,
    // that is no error and the item keeps what was sent.
    if (c.system != 0) context.OperatingSystemID = SystemId(c.system);
    DM::CreateVolumeAnalysis analysis;
    analysis.PossibleLetters.IsInit = c.present;
    analysis.PossibleLetters.Value = c.sent;
    // Letters alone need no target and no engine run.
    DM::FillPossibleLetters(pair, context, analysis);
    EXPECT_EQ(analysis.PossibleLetters.IsInit, c.present) << c.what;
    EXPECT_EQ(analysis.PossibleLetters.Value, c.expected) << c.what;
    // A folder without a letter must not slip in as letter 0.
    EXPECT_EQ(analysis.PossibleLetters.Value.count(0), 0u) << c.what;
  }
}

TEST(PossibleLetters, AnUnknownSystemOrAViewWithoutAComputerFails) {
  DM::View record = CodecTesting::RecordWithComputer();
  DM::CreateVolumeAnalysis analysis;
  analysis.PossibleLetters.IsInit = true;
  DM::CreateVolumeContext named;
  // No system in the view has this ID. A named system that is not found fails; there is no fall
  // back to the running one, although this view has one.
  named.OperatingSystemID = SystemId(77);
  const DM::ViewPair pair{record, AnalysisTest::MakeLettersView(true)};
  EXPECT_EQ(CodeOf([&] { DM::FillPossibleLetters(pair, named, analysis); }), 0x3600D1u);
  // A view made from an empty command list has no local computer, so with no system named there is
  // nowhere to look for the running one. That fails, unlike a computer that runs nothing.
  const DM::ViewPair empty{record, boost::shared_ptr<Zoapi::View>(new Zoapi::View(0, Zoapi::StoredCommandList()))};
  EXPECT_EQ(CodeOf([&] { DM::FillPossibleLetters(empty, DM::CreateVolumeContext(), analysis); }), 0x3600CBu);
}

}  // namespace
