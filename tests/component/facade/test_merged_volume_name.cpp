// The name a merge gives the volume it makes: the label of the space's
// volume, and the letter the computer's running system gives it.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>

#include "component/facade/facade_utils.h"
#include "tests/component/facade/merge_view_rig.h"

namespace {

using namespace DiskManagementEx;

// Has to give the same identifier that the rig's view uses for its symbols, since the name is made
// by looking up one id in both the records and the view.
Guid IdOf(uint32_t n) {
  Guid id;
  id.data1 = n;
  return id;
}

// The records of the rig's view: one space for volume 10, the running
// system 30.
struct Rig {
  explicit Rig(char letter, bool systemKnowsVolume = true)
      : view(FacadeTest::MakeMergeView(letter, systemKnowsVolume)) {
    auto group = boost::make_shared<DiskGroup>();
    auto space = boost::make_shared<Space>();
    space->ID = IdOf(FacadeTest::kVolume);
    // The volume starts without a file-system record. That is a case of its own, and Label has to
    // be called to leave it.
    space->SpaceVolume = boost::make_shared<Volume>();
    group->Spaces.push_back(space);
    computer.Groups.push_back(group);
    computer.OnlineOperatingSystemID = IdOf(FacadeTest::kSystem);
  }
  // Puts a new file-system record in place of any earlier one, with only the label set. An empty
  // label still creates the record.
  void Label(const std::u16string& label) {
    computer.Groups[0]->Spaces[0]->SpaceVolume->VolumeFileSystem = boost::make_shared<FileSystem>();
    computer.Groups[0]->Spaces[0]->SpaceVolume->VolumeFileSystem->Label = label;
  }

  boost::shared_ptr<Zoapi::View> view;
  Computer computer;
};

TEST(MergedVolumeName, LabelAndLetter) {
  struct Case {
    const char16_t* label;  // null: no file-system record
    char letter;
    bool online;
    const char16_t* name;
  };
  // Characters such as quotes, slashes, colons and tabs each become one dash, so the label of nine
  // such characters gives nine dashes. An empty label is replaced by "Local Volume", but a missing
  // file-system record drops the quoted part altogether. The letter appears only if the view has
  // one and the computer names a running system.
  const Case cases[] = {
      {u"Data", 'D', true, u"Merged Volume'Data' (D)"},
      {u"a:b\tc", 'D', true, u"Merged Volume'a-b-c' (D)"},
      {u"\"*/:<>?\\|", 0, true, u"Merged Volume'---------'"},
      {u"", 0, false, u"Merged Volume'Local Volume'"},
      {u"", 'E', true, u"Merged Volume'Local Volume' (E)"},
      {nullptr, 'F', true, u"Merged Volume (F)"},
      {u"Data", 'D', false, u"Merged Volume'Data'"},
  };
  for (const Case& c : cases) {
    Rig rig(c.letter);
    if (c.label != nullptr) rig.Label(c.label);
    // The view still holds the letter D in the last case. Without a running system there is nobody
    // to ask for it, so it is left out.
    if (!c.online) rig.computer.OnlineOperatingSystemID.Reset();
    // Catching here reports the error's code and lets the remaining cases run.
    try {
      EXPECT_EQ(MakeMergedVolumeName(rig.computer, *rig.view, IdOf(10)), c.name) << c.letter;
    } catch (const Common::Error& e) {
      ADD_FAILURE() << std::hex << e.Code() << " for " << c.letter;
    }
  }

  // A system with no word on the volume gives it no letter.
  Rig silent('D', false);
  silent.Label(u"Data");
  EXPECT_EQ(MakeMergedVolumeName(silent.computer, *silent.view, IdOf(10)), u"Merged Volume'Data'");
}

TEST(MergedVolumeName, MissingRecordsAndViewObjectsFail) {
  // Returns 0 when nothing is thrown, so a call that wrongly succeeds fails the comparison with a
  // real code.
  auto code = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const Common::Error& e) {
      return e.Code();
    }
    return 0u;
  };
  Rig rig('D');
  // The rig is still complete here, so the failure comes from the unknown id 11 alone. The volume
  // record is removed only afterwards, for the second check with the valid id 10.
  EXPECT_EQ(code([&] { MakeMergedVolumeName(rig.computer, *rig.view, IdOf(11)); }), 0x950001u);
  rig.computer.Groups[0]->Spaces[0]->SpaceVolume.reset();
  EXPECT_EQ(code([&] { MakeMergedVolumeName(rig.computer, *rig.view, IdOf(10)); }), 0x950001u);

  Rig unknownSystem('D');
  // The records name system 31 but the view holds only system 30. The error is the view's own
  // 0x3600D1, not the invalid-parameter code used for missing records.
  unknownSystem.computer.OnlineOperatingSystemID = IdOf(31);
  EXPECT_EQ(code([&] { MakeMergedVolumeName(unknownSystem.computer, *unknownSystem.view, IdOf(10)); }),
            0x3600D1u);
}

}  // namespace
