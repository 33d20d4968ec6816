// The host's view record refreshed from an API view: identifier, the local
// computer's record and the record of the archive computer it names.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/trace.h"
#include "component/diskmanager/view_loading.h"
#include "tests/fakes/fake_computer_list_view.h"
#include "tests/fakes/fake_record_loaders.h"

namespace {

using boost::shared_ptr;
using Zoapi::Symbol;

Symbol Sym(uint32_t n) {
  Common::Guid guid;
  guid.data1 = n;
  return Symbol(guid);
}

shared_ptr<Zoapi::DiskGroup> MakeGroup(Symbol symbol) {
  shared_ptr<Zoapi::PS::GroupParamsBase> params(new Zoapi::PS::GroupParamsBase{Zoapi::SchemeNames::kMbr, 512, 0});
  return shared_ptr<Zoapi::DiskGroup>(new Zoapi::DiskGroup(symbol, {}, {}, params));
}
using DiskManagementEx::Computer;
using DiskManagementEx::Guid;

shared_ptr<Zoapi::OperatingSystem> System(uint32_t n) {
  return Zoapi::CreateOperatingSystem(52, Sym(n), Zoapi::OperatingSystem::Info(), {});
}

Guid Id(uint32_t n) {
  Guid guid;
  guid.data2 = static_cast<uint16_t>(n);
  return guid;
}

shared_ptr<Zoapi::ArchiveComputer> Stored(uint32_t symbol, const Guid& id) {
  Zoapi::ArchiveComputerRecord record;
  record.guid = id;
  return shared_ptr<Zoapi::ArchiveComputer>(new Zoapi::ArchiveComputer(Sym(symbol), {}, {}, record, {}));
}

struct Fixture {
  explicit Fixture(bool withLocal = true, bool running = true) {
    if (withLocal) {
      const shared_ptr<Zoapi::OperatingSystem> first = System(21);
      const shared_ptr<Zoapi::OperatingSystem> second = System(22);
      Zoapi::OperatingSystemRecord systems{{first, second}, {}};
      if (running) systems.active = second;
      local.reset(new Zoapi::LocalComputer(Sym(20), {}, {MakeGroup(Sym(31)), MakeGroup(Sym(32))}, systems));
      first->SetOwner(local);
      second->SetOwner(local);
      view->SetLocalComputer(local);
    }
  }

  void Archives(const std::vector<std::vector<shared_ptr<Zoapi::ArchiveComputer>>>& lists) {
    Zoapi::ArchiveList archives;
    uint32_t n = 40;
    for (const auto& list : lists) {
      shared_ptr<Zoapi::Archive> archive(new Zoapi::Archive(Sym(n++), {list.begin(), list.end()}));
      for (const auto& computer : list) computer->SetOwner(archive);
      archives.push_back(archive);
    }
    view->SetArchives(archives);
  }

  Fakes::FakeRecordLoaders loaders;
  shared_ptr<Zoapi::View> view{new Fakes::ComputerListView()};
  shared_ptr<Zoapi::LocalComputer> local;
  DiskManagementEx::View record;
};

std::vector<Guid> IdsOf(const std::vector<shared_ptr<DiskManagementEx::DiskGroup>>& groups) {
  std::vector<Guid> ids;
  for (const auto& g : groups) ids.push_back(g->ID);
  return ids;
}

std::vector<Guid> IdsOf(const std::vector<shared_ptr<DiskManagementEx::OperatingSystem>>& systems) {
  std::vector<Guid> ids;
  for (const auto& s : systems) ids.push_back(s->ID);
  return ids;
}

TEST(ViewLoading, TheTargetIsBuiltFromTheLocalComputerAndSourceKeptWithoutArchives) {
  Fixture f;
  const auto earlierSource = boost::make_shared<Computer>();
  f.record.Source = earlierSource;
  EXPECT_EQ(DiskManagementEx::LoadView(f.view, f.record).Code(), 0u);
  EXPECT_EQ(f.record.ID, f.view->GetId().GetGuid());
  ASSERT_TRUE(f.record.Target);
  const Computer& target = *f.record.Target;
  EXPECT_EQ(target.ID, Sym(20).GetGuid());
  EXPECT_EQ(IdsOf(target.OperatingSystems), (std::vector<Guid>{Sym(21).GetGuid(), Sym(22).GetGuid()}));
  ASSERT_TRUE(target.OnlineOperatingSystemID.IsInit);
  EXPECT_EQ(target.OnlineOperatingSystemID.Value, Sym(22).GetGuid());
  EXPECT_EQ(IdsOf(target.Groups), (std::vector<Guid>{Sym(31).GetGuid(), Sym(32).GetGuid()}));
  EXPECT_TRUE(target.Disks.empty());
  // The systems are loaded first; each group load sees them in the record.
  EXPECT_EQ(f.loaders.systemsSeenByGroups, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(f.record.Source, earlierSource);

  // A second refresh makes new records; the first one stays as it was.
  const shared_ptr<Computer> first = f.record.Target;
  EXPECT_EQ(DiskManagementEx::LoadView(f.view, f.record).Code(), 0u);
  EXPECT_NE(f.record.Target, first);
  EXPECT_EQ(first->Groups.size(), 2u);
  EXPECT_EQ(first->OperatingSystems.size(), 2u);
}

TEST(ViewLoading, AComputerWithoutARunningSystemLeavesTheOnlineSystemUnset) {
  Fixture f(true, false);
  EXPECT_EQ(DiskManagementEx::LoadView(f.view, f.record).Code(), 0u);
  ASSERT_TRUE(f.record.Target);
  EXPECT_EQ(f.record.Target->OperatingSystems.size(), 2u);
  EXPECT_FALSE(f.record.Target->OnlineOperatingSystemID.IsInit);
}

TEST(ViewLoading, TheSourceIsTheLastArchiveComputerOfTheRecordsIdentifier) {
  struct Case {
    const char* name;
    Guid sourceId;
    bool expectSource;
    uint32_t expectedSymbol;
  };
  const std::vector<Case> cases = {
      {"the later archive wins", Id(7), true, 13},
      {"the default identifier matches only a zero one", Guid(), true, 12},
      {"no match keeps the earlier source", Id(99), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Between two archives with computers, one without any.
    f.Archives({{Stored(11, Id(7))}, {}, {Stored(12, Guid()), Stored(13, Id(7))}});
    const auto earlier = boost::make_shared<Computer>();
    f.record.Source = earlier;
    f.record.SourceComputerID = c.sourceId;
    EXPECT_EQ(DiskManagementEx::LoadView(f.view, f.record).Code(), 0u);
    ASSERT_TRUE(f.record.Source);
    if (c.expectSource) {
      EXPECT_NE(f.record.Source, earlier);
      EXPECT_EQ(f.record.Source->ID, Sym(c.expectedSymbol).GetGuid());
    } else {
      EXPECT_EQ(f.record.Source, earlier);
    }
  }
}

TEST(ViewLoading, FailuresAreWrappedAndWhatWasWrittenStays) {
  {
    SCOPED_TRACE("second group fails");
    Fixture f;
    f.loaders.failAtGroup = 2;
    const Common::Error error = DiskManagementEx::LoadView(f.view, f.record);
    EXPECT_EQ(error.Code(), 0x950008u);
    EXPECT_EQ(error.Text(), u"Failed to load View.");
    ASSERT_NE(error.Reason().Code(), 0u);
    EXPECT_EQ(error.Reason().Code(), Fakes::FakeRecordLoaders::kFailure);
    ASSERT_TRUE(f.record.Target);
    EXPECT_EQ(IdsOf(f.record.Target->Groups), (std::vector<Guid>{Sym(31).GetGuid()}));
  }
  {
    SCOPED_TRACE("no local computer");
    Fixture f(false);
    const auto earlier = boost::make_shared<Computer>();
    f.record.Target = earlier;
    const Common::Error error = DiskManagementEx::LoadView(f.view, f.record);
    EXPECT_EQ(error.Code(), 0x950008u);
    EXPECT_EQ(error.Reason().Code(), 0x3600CBu);
    EXPECT_EQ(f.record.ID, f.view->GetId().GetGuid());
    EXPECT_EQ(f.record.Target, earlier);
  }
  {
    // Without a stand-in the facade's own record loaders fill the records.
    SCOPED_TRACE("the facade's loaders");
    Fixture f;
    DiskManagementEx::ComputerRecordLoaders::Install(nullptr);
    const Common::Error error = DiskManagementEx::LoadView(f.view, f.record);
    ASSERT_EQ(error.Code(), 0u);
    ASSERT_TRUE(f.record.Target);
    EXPECT_EQ(IdsOf(f.record.Target->OperatingSystems), (std::vector<Guid>{Sym(21).GetGuid(), Sym(22).GetGuid()}));
    EXPECT_EQ(IdsOf(f.record.Target->Groups), (std::vector<Guid>{Sym(31).GetGuid(), Sym(32).GetGuid()}));
    EXPECT_TRUE(f.loaders.systemsSeenByGroups.empty());
  }
}

std::vector<std::u16string>& DiskManagerLines() {
  static std::vector<std::u16string> lines;
  return lines;
}

void Tap(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
  if (level == 1 && component == 187) DiskManagerLines().push_back(text);
}

TEST(ViewLoading, CreatingAViewTracesAndLoadsIt) {
  Fixture f;
  DiskManagerLines().clear();
  Common::SetBelowThresholdTap(&Tap);
  const Common::Error error = DiskManagementEx::CreateView(f.view, f.record);
  Common::SetBelowThresholdTap(nullptr);
  EXPECT_EQ(error.Code(), 0u);
  EXPECT_EQ(DiskManagerLines(), (std::vector<std::u16string>{u"Creating view"}));
  ASSERT_TRUE(f.record.Target);
  EXPECT_EQ(f.record.Target->ID, Sym(20).GetGuid());
}

}  // namespace
