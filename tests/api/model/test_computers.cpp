// Computers, archives and operating systems: their lists, owners and views,
// and a refresh that swaps fresh data into the objects clients hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>

#include "api/model/mount_providers.h"
#include "tests/api/model/model_fixture.h"

namespace {

using namespace ApiTest;

// A view that owns one local computer, as the view does.
class OwningView : public FakeView {};

struct Tree {
  shared_ptr<Zoapi::FixedDisk> disk;
  shared_ptr<Zoapi::DiskSpace> volume;
  shared_ptr<Zoapi::DiskGroup> group;
  shared_ptr<Zoapi::OperatingSystem> system;
  shared_ptr<Zoapi::LocalComputer> computer;
};

// What the builder makes from one engine state; `size` tells two states
// apart. With a previous tree each fresh object is swapped into the
// previous one of its symbol, which is kept and used as the child of the
// next owner, as the refresher does.
Tree Build(uint64_t size, const shared_ptr<Zoapi::View>& view, Tree* previous = nullptr, Tree* fresh = nullptr) {
  Tree tree;
  Tree made;
  made.disk = MakeFixed(Sym(1), DiskBag(size));
  tree.disk = made.disk;
  if (previous) {
    previous->disk->Swap(*made.disk);
    tree.disk = previous->disk;
  }
  made.volume = MakeSpace(Kind::MbrVolume, Sym(2), {Piece(Sym(1), 2048, size - 2048)});
  tree.volume = made.volume;
  if (previous) {
    boost::static_pointer_cast<Zoapi::MbrVolume>(previous->volume)
        ->Swap(*boost::static_pointer_cast<Zoapi::MbrVolume>(made.volume));
    tree.volume = previous->volume;
  }
  made.group = MakeGroup(Sym(3), {tree.volume}, {tree.disk});
  tree.group = made.group;
  if (previous) {
    previous->group->Swap(*made.group);
    tree.group = previous->group;
  }
  Zoapi::OperatingSystem::Info info;
  info.displayName = u"System " + Wide(std::to_string(size));
  tree.system = Zoapi::CreateOperatingSystem(52, Sym(4), info, {});
  made.computer = MakeLocal(Sym(5), {tree.disk}, {tree.group}, {{tree.system}, tree.system});
  tree.computer = made.computer;
  if (previous) {
    previous->computer->Swap(*made.computer);
    tree.computer = previous->computer;
    LinkComputer(tree.computer);
  } else {
    tree.computer->SetOwner(view);
  }
  if (fresh) *fresh = made;
  return tree;
}

TEST(Refresh, ClientsKeepTheirObjectsAndSeeTheNewData) {
  const shared_ptr<Zoapi::View> view(new OwningView());
  Tree old = Build(10000, view);
  const shared_ptr<Zoapi::Computer> clientComputer = old.computer;
  const shared_ptr<Zoapi::Disk> clientDisk = old.disk;
  const shared_ptr<Zoapi::DiskSpace> clientVolume = old.volume;
  const shared_ptr<Zoapi::DiskGroup> clientGroup = old.group;
  auto before = clientComputer->GetDisks();
  auto piecesBefore = clientVolume->GetDeviceSpaces();

  Tree fresh;
  const Tree refreshed = Build(20000, view, &old, &fresh);
  EXPECT_EQ(refreshed.computer.get(), old.computer.get());

  EXPECT_EQ(clientDisk->GetSize(), 20000u);
  EXPECT_EQ(clientVolume->GetSize(), 20000u - 2048u);
  EXPECT_EQ(clientGroup->GetSize(), 20000u);
  EXPECT_EQ(clientComputer->GetActiveOperatingSystem()->GetDisplayName(), u"System 20000");
  EXPECT_EQ(clientComputer->GetView(), view);
  EXPECT_EQ(clientComputer->GetSymbol(), Sym(5));
  // The lists hold the kept children, whose owner is the kept computer.
  const shared_ptr<Zoapi::Disk> listed = clientComputer->GetDisks().Current();
  EXPECT_EQ(listed.get(), clientDisk.get());
  EXPECT_EQ(listed->GetOwner(), clientComputer);
  EXPECT_EQ(clientVolume->GetGroup(), clientGroup);
  // Snapshots taken before the swap keep the old lists.
  EXPECT_EQ(before.Current().get(), clientDisk.get());
  EXPECT_EQ(piecesBefore.Current()->GetSize(), 10000u - 2048u);
  // The swapped-out data went to the fresh objects.
  EXPECT_EQ(fresh.disk->GetSize(), 10000u);
}

TEST(Computers, DiskSpacesChainTheGroupsAndSkipEmptyOnes) {
  const shared_ptr<Zoapi::DiskGroup> empty = MakeGroup(Sym(10), {}, {});
  const shared_ptr<Zoapi::DiskGroup> first =
      MakeGroup(Sym(11), {MakeSpace(Kind::MbrVolume, Sym(20), {Piece(Sym(1), 0, 1)}),
                          MakeSpace(Kind::MbrFree, Sym(21), {Piece(Sym(1), 1, 1)})}, {});
  const shared_ptr<Zoapi::DiskGroup> second =
      MakeGroup(Sym(12), {MakeSpace(Kind::GptVolume, Sym(22), {Piece(Sym(2), 0, 1)})}, {});
  const shared_ptr<Zoapi::LocalComputer> computer = MakeLocal(Sym(1), {}, {empty, first, empty, second});
  std::vector<Symbol> seen;
  for (auto it = computer->GetDiskSpaces(); it.IsValid(); it.Next()) seen.push_back(it.Current()->GetSymbol());
  EXPECT_EQ(seen, (std::vector<Symbol>{Sym(20), Sym(21), Sym(22)}));
  const Zoapi::Computer& constComputer = *computer;
  std::vector<Symbol> constSeen;
  for (auto it = constComputer.GetDiskSpaces(); it.IsValid(); it.Next()) constSeen.push_back(it.Current()->GetSymbol());
  EXPECT_EQ(constSeen, seen);
  EXPECT_FALSE(MakeLocal(Sym(2), {}, {})->GetDiskSpaces().IsValid());
  EXPECT_FALSE(MakeLocal(Sym(3), {}, {empty})->GetDiskSpaces().IsValid());
}

class KindOf : public Zoapi::Computer::Visitor {
 public:
  void Visit(Zoapi::LocalComputer&) override { seen += "Local"; }
  void Visit(Zoapi::ArchiveComputer&) override { seen += "Archive"; }
  void Visit(Zoapi::ForeignComputer&) override { seen += "Foreign"; }
  std::string seen;
};

TEST(Computers, ArchiveComputersReachTheirViewThroughTheirArchive) {
  shared_ptr<Zoapi::View> view(new OwningView());
  Zoapi::ArchiveComputerRecord record{7, u"Stored", 9, Common::Guid()};
  record.guid.data1 = 0xABCD;
  shared_ptr<Zoapi::ArchiveComputer> stored(new Zoapi::ArchiveComputer(Sym(1), {}, {}, record, {}));
  shared_ptr<Zoapi::ArchiveComputer> other(new Zoapi::ArchiveComputer(Sym(2), {}, {}, record, {}));
  shared_ptr<Zoapi::Archive> archive(new Zoapi::Archive(Sym(3), {stored, other}));
  stored->SetOwner(archive);
  other->SetOwner(archive);
  archive->SetOwner(view);

  EXPECT_EQ(stored->GetView(), view);
  EXPECT_EQ(stored->GetFirstNumber(), 7u);
  EXPECT_EQ(stored->GetName(), u"Stored");
  EXPECT_EQ(stored->GetSecondNumber(), 9u);
  EXPECT_EQ(stored->GetGuid().data1, 0xABCDu);
  const Zoapi::Enumerable<Zoapi::ArchiveComputer>& computers = *archive;
  auto constList = computers.GetEnumerator();
  ASSERT_TRUE(constList.IsValid());
  EXPECT_EQ(constList.Current().get(), stored.get());
  constList.Next();
  EXPECT_EQ(constList.Current().get(), other.get());

  auto kept = static_cast<Zoapi::Enumerable<Zoapi::ArchiveComputer>&>(*archive).GetEnumerator();
  view.reset();
  EXPECT_FALSE(stored->GetView());
  archive.reset();
  EXPECT_FALSE(stored->GetView());
  EXPECT_EQ(kept.Current().get(), stored.get());

  KindOf kinds;
  stored->Accept(kinds);
  MakeLocal(Sym(4), {}, {})->Accept(kinds);
  shared_ptr<Zoapi::ForeignComputer> foreign(new Zoapi::ForeignComputer(Sym(5), {}, {}, {}));
  foreign->Accept(kinds);
  EXPECT_EQ(kinds.seen, "ArchiveLocalForeign");
}

TEST(Archives, TheChainOverArchivesSkipsThoseWithoutComputers) {
  shared_ptr<Zoapi::ArchiveComputer> a(new Zoapi::ArchiveComputer(Sym(1), {}, {}, {}, {}));
  shared_ptr<Zoapi::ArchiveComputer> b(new Zoapi::ArchiveComputer(Sym(2), {}, {}, {}, {}));
  std::list<shared_ptr<Zoapi::Archive>> archives{shared_ptr<Zoapi::Archive>(new Zoapi::Archive(Sym(10), {})),
                                                 shared_ptr<Zoapi::Archive>(new Zoapi::Archive(Sym(11), {a})),
                                                 shared_ptr<Zoapi::Archive>(new Zoapi::Archive(Sym(12), {})),
                                                 shared_ptr<Zoapi::Archive>(new Zoapi::Archive(Sym(13), {b}))};
  std::vector<Symbol> seen;
  for (auto it = Zoapi::EnumerateArchiveComputers(OrvCommon::MakeContainerEnumerator(archives)); it.IsValid();
       it.Next())
    seen.push_back(it.Current()->GetSymbol());
  EXPECT_EQ(seen, (std::vector<Symbol>{Sym(1), Sym(2)}));
}

class FakeArchiveComputer : public Zoapi::ArchiveComputerSource {
 public:
  uint32_t GetFirstNumber() const override { return 3; }
  const std::u16string& GetName() const override { return name_; }
  uint32_t GetSecondNumber() const override { return 4; }
  Common::Guid GetGuid() const override {
    Common::Guid guid;
    guid.data2 = 0x77;
    return guid;
  }

 private:
  std::u16string name_ = u"Archived";
};

TEST(Computers, TheArchiveRecordIsCopiedFromTheEngineComputer) {
  const Zoapi::ArchiveComputerRecord record = Zoapi::MakeArchiveComputerRecord(FakeArchiveComputer());
  EXPECT_EQ(record.firstNumber, 3u);
  EXPECT_EQ(record.name, u"Archived");
  EXPECT_EQ(record.secondNumber, 4u);
  EXPECT_EQ(record.guid.data2, 0x77u);
}

class OsKind : public Zoapi::OperatingSystem::ConstVisitor {
 public:
  void Visit(const shared_ptr<const Zoapi::WindowsOperatingSystem>&) override { type = 1; }
  void Visit(const shared_ptr<const Zoapi::LinuxOperatingSystem>&) override { type = 2; }
  void Visit(const shared_ptr<const Zoapi::MacOperatingSystem>&) override { type = 3; }
  void Visit(const shared_ptr<const Zoapi::UnsupportedOperatingSystem>&) override { type = 0; }
  int type = -1;
};

TEST(OperatingSystems, TheKindComesFromTheEngineCodeAndTheRecordIsKept) {
  const std::pair<uint32_t, int> codes[] = {{17, 1}, {26, 1}, {27, 0}, {33, 2}, {52, 2}, {54, 2},
                                            {55, 0}, {38, 3}, {0, 0}};
  const shared_ptr<Zoapi::DiskSpace> volume = MakeSpace(Kind::MbrVolume, Sym(9), {Piece(Sym(1), 0, 1)});
  const shared_ptr<Zoapi::DiskSpace> free = MakeSpace(Kind::MbrFree, Sym(10), {Piece(Sym(1), 1, 1)});
  Zoapi::OperatingSystem::Info info;
  info.systemVolume = boost::static_pointer_cast<Zoapi::Volume>(volume);
  info.diskOnline[Sym(1)] = false;
  Zoapi::OperatingSystem::MountPoints points{Fdisk::MountPoint(u"/mnt"), Fdisk::MountPoint(u"d:\\")};
  info.volumeMountPoints[Sym(9)] = Zoapi::OperatingSystem::MountInfo(points, u"sda1");
  for (const auto& code : codes) {
    const shared_ptr<Zoapi::OperatingSystem> system = Zoapi::CreateOperatingSystem(code.first, Sym(4), info, {});
    OsKind kind;
    static_cast<const Zoapi::OperatingSystem&>(*system).Accept(kind);
    EXPECT_EQ(kind.type, code.second) << code.first;
    EXPECT_EQ(system->GetSystemVolume().get(), static_cast<const Zoapi::OperatingSystem&>(*system).GetSystemVolume().get());
  }
  const shared_ptr<Zoapi::OperatingSystem> system = Zoapi::CreateOperatingSystem(17, Sym(4), info, {});
  EXPECT_FALSE(system->IsDiskOnline(*MakeFixed(Sym(1), DiskBag(10))));
  EXPECT_TRUE(system->IsDiskOnline(*MakeFixed(Sym(2), DiskBag(10))));
  // "/mnt" sorts before "d:\", so the first mount point is not a letter.
  const Zoapi::OperatingSystem::MountInfo mount = system->GetMountInfo(*volume);
  EXPECT_FALSE(mount.HasLetter());
  EXPECT_EQ(Zoapi::OperatingSystem::MountInfo({Fdisk::MountPoint(u"e:\\")}, u"").GetLetter(), 'E');
  try {
    system->GetMountInfo(*free);
    FAIL();
  } catch (const Zoapi::Error& error) {
    EXPECT_EQ(error.Code(), 0x3600CAu);
  }
  EXPECT_FALSE(system->GetComputer());
}

TEST(OperatingSystems, EachVolumeOfTheSharedTableAnswersItsOwnEntryAndOthersAreNotFound) {
  // A table of many volumes, as a view build makes it: each answers its own
  // points and name, a symbol between or beyond them is not a volume of the
  // computer, and an entry given one by one comes before the table's.
  using Table = Zoapi::OperatingSystem::VolumeMountTable;
  const boost::shared_ptr<Table> table = boost::make_shared<Table>();
  for (uint32_t i = 0; i < 40; ++i) {
    const std::u16string letter{static_cast<char16_t>(u'C' + i % 20), u':', u'\\'};
    table->emplace_back(Sym(100 + 2 * i), Zoapi::OperatingSystem::MountInfo({Fdisk::MountPoint(letter)},
                                                                          u"vol" + std::u16string(1, u'a' + i % 26)));
  }
  std::sort(table->begin(), table->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Zoapi::OperatingSystem::Info info;
  info.volumeMounts = table;
  info.volumeMountPoints[Sym(110)] = Zoapi::OperatingSystem::MountInfo({Fdisk::MountPoint(u"/given")}, u"given");
  const shared_ptr<Zoapi::OperatingSystem> system = Zoapi::CreateOperatingSystem(33, Sym(4), info, {});
  for (uint32_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const shared_ptr<Zoapi::DiskSpace> volume =
        MakeSpace(Kind::GptVolume, Sym(100 + 2 * i), {Piece(Sym(1), 2 * i, 1)});
    const Zoapi::OperatingSystem::MountInfo mount = system->GetMountInfo(*volume);
    if (i == 5) {
      EXPECT_EQ(mount.GetPhysicalName(), u"given");
      EXPECT_FALSE(mount.HasLetter());
      continue;
    }
    EXPECT_EQ(mount.GetLetter(), static_cast<char>('C' + i % 20));
    EXPECT_EQ(mount.GetPhysicalName(), u"vol" + std::u16string(1, u'a' + i % 26));
  }
  for (const uint32_t missing : {99u, 101u, 141u, 179u, 180u}) {
    const shared_ptr<Zoapi::DiskSpace> other = MakeSpace(Kind::GptVolume, Sym(missing), {Piece(Sym(1), 90, 1)});
    try {
      system->GetMountInfo(*other);
      ADD_FAILURE() << missing;
    } catch (const Zoapi::Error& error) {
      EXPECT_EQ(error.Code(), 0x3600CAu) << missing;
    }
  }
}

}  // namespace
