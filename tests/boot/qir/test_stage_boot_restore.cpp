// The least boot-restore holder over a directed computer on an sfdisk
// image: it records where each system lies and refuses, after the change,
// a system whose portion moved or went. Looking never writes the image.
#include "boot/qir/stage_boot_restore.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/core/base/error.h"
#include "engine/core/boot_restore_bracket.h"
#include "engine/core/master.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/fakes/fake_boot_restore.h"
#include "tests/support/process.h"

namespace {

using Fdisk::InternalID;
using Fdisk::WiseObject;

class StageBootRestore : public ComputerTests::DirectedFixture {
 protected:
  void SetUp() override {
    image = &AddMbrImage("disk.img", "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=4096, type=83\n");
    ReadLayout();
    stage->local = computer;
    first = PortionAt(*image, 2048);
    second = PortionAt(*image, 8192);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
  }
  WiseObject<Fdisk::OperatingSystemImpl> AddSystem(const std::u16string& name, InternalID system, InternalID boot) {
    const Fdisk::OperatingSystemDescription description(
        name, Fdisk::OperatingSystemDescription::SystemPlace{system, u"\\Windows"}, boot, 1, {}, false);
    WiseObject<Fdisk::OperatingSystemImpl> made(new Fdisk::OperatingSystemImpl(computer.get(), description));
    computer->GetOSManagerImpl().AddOperatingSystem(made);
    return made;
  }
  std::string Sha() { return TestSupport::ToolOutput({"sha256sum", image->path}).substr(0, 64); }
  // The error of `step`, with the texts of its chain.
  static Common::Error Failure(const std::function<void()>& step) {
    try {
      step();
    } catch (const Fdisk::Error& error) {
      return error;
    }
    return Common::Error();
  }
  static std::string ChainText(const Common::Error& error) {
    std::string all;
    for (Common::Error at = error; !at.Empty(); at = at.Reason()) {
      std::string text;
      Common::Utf16ToUtf8(text, at.Text());
      all += text + "\n";
    }
    return all;
  }

  ComputerTests::ImageDisk* image = nullptr;
  WiseObject<Fdisk::PortionImpl> first;
  WiseObject<Fdisk::PortionImpl> second;
};

TEST_F(StageBootRestore, TheMasterInstallsItUnlessAMakerIsThere) {
  // The fixture's master is up: without a fake, the bracket holds ours.
  std::unique_ptr<qir::BootRestoreHolder> ours = qir::BootRestoreHolder::Create(stage);
  EXPECT_NE(dynamic_cast<qir::StageBootRestoreHolder*>(ours.get()), nullptr);
  {
    Fakes::ScopedFakeBootRestore boot;
    // A master made while the fake is installed leaves it in place.
    qir::InstallStageBootRestore();
    std::unique_ptr<qir::BootRestoreHolder> fake = qir::BootRestoreHolder::Create(stage);
    EXPECT_EQ(dynamic_cast<qir::StageBootRestoreHolder*>(fake.get()), nullptr);
    EXPECT_EQ(boot.log.calls, (std::vector<std::string>{"create"}));
  }
  qir::InstallStageBootRestore();
}

// The holder lives as long as a master does, so a stage without one finds
// no holder and refuses the move as before.
TEST(StageBootRestoreMaster, GoesWithTheLastMasterAndComesBackWithTheNext) {
  const WiseObject<StageTests::TestStage> stage = StageTests::MakeTestStage();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NE(Fdisk::GetMaster(), nullptr);
    EXPECT_NE(dynamic_cast<qir::StageBootRestoreHolder*>(qir::BootRestoreHolder::Create(stage).get()), nullptr);
    Fdisk::DestroyMaster();
    try {
      qir::BootRestoreHolder::Create(stage);
      ADD_FAILURE() << "a holder without a master";
    } catch (const Fdisk::Error& error) {
      EXPECT_EQ(error.Code(), Fdisk::Codes::kNotImplemented);
    }
  }
}

TEST_F(StageBootRestore, SystemsThatStayPassAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void()> add;
    size_t recorded;
  };
  const std::vector<Case> cases = {
      {"no system", [] {}, 0},
      {"a system on no portion, as the running host's stand-in", [&] { AddSystem(u"host", InternalID(), InternalID()); },
       0},
      {"a system and its boot portion", [&] { AddSystem(u"one", first->GetId(), second->GetId()); }, 1},
      {"two systems on one portion",
       [&] {
         AddSystem(u"one", first->GetId(), first->GetId());
         AddSystem(u"two", first->GetId(), InternalID());
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    computer->GetOSManagerImpl().ReplaceOperatingSystems({}, WiseObject<Fdisk::OperatingSystemImpl>());
    c.add();
    const std::string before = Sha();
    qir::StageBootRestoreHolder holder(stage);
    holder.RecordBefore();
    EXPECT_EQ(holder.GetRecords().size(), c.recorded);
    EXPECT_NO_THROW(holder.RestoreAfter());
    // The same through the bracket a move opens.
    {
      Fdisk::BootRestoreBracket bracket(*stage, 0);
      EXPECT_TRUE(bracket.IsOpen());
      EXPECT_NO_THROW(bracket.Close());
    }
    EXPECT_EQ(Sha(), before);
  }
}

// The OS manager's re-read may renumber a system that stayed; the one of
// the same name and root on the same partitions passes.
TEST_F(StageBootRestore, ASystemARereadRenumberedPassesWhereItStayed) {
  AddSystem(u"Windows 10", first->GetId(), second->GetId());
  qir::StageBootRestoreHolder holder(stage);
  holder.RecordBefore();
  computer->GetOSManagerImpl().ReplaceOperatingSystems({}, WiseObject<Fdisk::OperatingSystemImpl>());
  const WiseObject<Fdisk::OperatingSystemImpl> fresh = AddSystem(u"Windows 10", first->GetId(), second->GetId());
  ASSERT_NE(fresh->GetId(), holder.GetRecords().front().system);
  EXPECT_NO_THROW(holder.RestoreAfter());
}

TEST_F(StageBootRestore, RecordsNameTheDiskAndStartOfEachPortion) {
  const WiseObject<Fdisk::OperatingSystemImpl> system = AddSystem(u"one", first->GetId(), second->GetId());
  qir::StageBootRestoreHolder holder(stage);
  holder.RecordBefore();
  ASSERT_EQ(holder.GetRecords().size(), 1u);
  const qir::StageBootRestoreHolder::SystemRecord& record = holder.GetRecords().front();
  const uint32_t disk = image->disk->GetId().GetNumber();
  EXPECT_EQ(record.computer, computer->GetId());
  EXPECT_EQ(record.system, system->GetId());
  EXPECT_EQ(record.name, u"one");
  EXPECT_EQ(record.root, u"\\windows");
  EXPECT_EQ(record.systemPlace, (qir::StageBootRestoreHolder::Place{{disk, 2048}}));
  EXPECT_EQ(record.bootPlace, (qir::StageBootRestoreHolder::Place{{disk, 8192}}));
}

// What the change did to the system between the record and the repair:
// the OS manager rewrites a system's portion ids where its portions were
// replaced, and drops a system that went.
TEST_F(StageBootRestore, ASystemWhosePortionMovedOrWentFailsTheMove) {
  struct Case {
    const char* name;
    std::function<void(Fdisk::OperatingSystemImpl&)> change;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"its system portion now starts elsewhere",
       [&](Fdisk::OperatingSystemImpl& s) { s.GetDescription().GetSystem().partition = second->GetId(); },
       "system portion that moved"},
      {"its boot portion now starts elsewhere",
       [&](Fdisk::OperatingSystemImpl& s) { s.GetDescription().SetBootPartition(second->GetId()); },
       "boot portion that moved"},
      {"its system portion vanished",
       [](Fdisk::OperatingSystemImpl& s) { s.GetDescription().GetSystem().partition = InternalID(0x7FFFFFF0); },
       "system portion that moved or vanished"},
      {"a re-read gave it a new id on another partition",
       [&](Fdisk::OperatingSystemImpl&) {
         computer->GetOSManagerImpl().ReplaceOperatingSystems({}, WiseObject<Fdisk::OperatingSystemImpl>());
         AddSystem(u"Windows 10", second->GetId(), second->GetId());
       },
       "system portion that moved"},
      {"the system went",
       [&](Fdisk::OperatingSystemImpl&) {
         computer->GetOSManagerImpl().ReplaceOperatingSystems({}, WiseObject<Fdisk::OperatingSystemImpl>());
       },
       "lost its system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    computer->GetOSManagerImpl().ReplaceOperatingSystems({}, WiseObject<Fdisk::OperatingSystemImpl>());
    const WiseObject<Fdisk::OperatingSystemImpl> system = AddSystem(u"Windows 10", first->GetId(), first->GetId());
    AddSystem(u"other", second->GetId(), second->GetId());
    const std::string before = Sha();
    bool changed = false;
    const Common::Error failed = Failure([&] {
      Fdisk::BootRestoreBracket bracket(*stage, 0);
      c.change(*system);
      changed = true;
      bracket.Close();
    });
    // The change ran; the repair it needs is refused, never passed over.
    EXPECT_TRUE(changed);
    EXPECT_EQ(failed.Code(), Fdisk::Codes::kNotImplemented);
    const std::string chain = ChainText(failed);
    EXPECT_EQ(chain.find("The code is not implemented.\n"), 0u) << chain;
    EXPECT_NE(chain.find("\"Windows 10\" (\\windows)"), std::string::npos) << chain;
    EXPECT_NE(chain.find(c.says), std::string::npos) << chain;
    EXPECT_EQ(chain.find("other"), std::string::npos) << chain;
    EXPECT_EQ(Sha(), before);
  }
}

}  // namespace
