// The reads of a computer's tables (copies, handle maps, enumerators, disk
// information), the lookups by file-system identifier, and group collection,
// which keeps the handle and id of every group that is the same group as
// before.
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/file_system_id_text.h"
#include "engine/core/file_system_kinds.h"
#include "engine/model/group_types.h"
#include "tests/engine/model/computer_fixture.h"
#include "tests/engine/model/group_collection_fixture.h"

namespace {

using ComputerTests::ComputerFixture;
using ComputerTests::ThrownCode;
using Fdisk::InternalID;
using Fdisk::ObjectHandle;
using Fdisk::WeakObject;
using Fdisk::WiseObject;

// The tests fill a computer with portions, images or groups and compare what its read methods
// answer with what was put in. The maps and enumerators hold weak references, so a test locks an
// entry before using it, and an entry whose object has died ends in error 0x100C01. The
// file-system tests give portions a fake volume serial and look them up by the text made from it.
// The group tests collect, take a snapshot by kind, collect again and compare ids and handles,
// because those are what callers keep between two collections.
class QueriesTest : public ComputerFixture {};

TEST_F(QueriesTest, HandleMapsFollowIdOrderAndAnswerEachObjectsHandle) {
  EXPECT_TRUE(computer->EnumerateDisks().empty());
  for (int i = 0; i < 3; ++i) computer->AddPortion(WiseObject<Fdisk::PortionImpl>(new Fdisk::PortionImpl(computer.get())));
  // The two maps are walked in step: the n-th handle must belong to the portion with the n-th id.
  // That holds only while handles sort in the same order as ids.
  const auto byId = computer->GetPortions();
  const auto byHandle = computer->EnumeratePortions();
  ASSERT_EQ(byHandle.size(), 3u);
  auto id = byId.begin();
  for (const auto& entry : byHandle) {
    EXPECT_EQ(entry.first, id->second.Lock()->GetHandle());
    // One map refers to Portion and the other to PortionImpl, so the pointer is converted to the
    // base type before the addresses are compared.
    EXPECT_EQ(entry.second.Lock().get(), static_cast<Fdisk::Portion*>(id->second.Lock().get()));
    ++id;
  }
  AddImage("a.img");
  AddImage("b.img");
  EXPECT_EQ(computer->EnumerateDisks().size(), 2u);
}

TEST_F(QueriesTest, FindPortionByHandleAnswersEachOwnPortionAndNothingElse) {
  // The test keeps its own strong references, so each answer can be compared with the very object
  // that was added.
  std::vector<WiseObject<Fdisk::PortionImpl>> own;
  for (int i = 0; i < 4; ++i) {
    own.emplace_back(new Fdisk::PortionImpl(computer.get()));
    computer->AddPortion(own.back());
  }
  for (const auto& portion : own) EXPECT_EQ(computer->FindPortion(portion->GetHandle()).Lock(), portion);
  // A portion the computer does not hold, and a handle of another kind.
  const WiseObject<Fdisk::PortionImpl> stranger(new Fdisk::PortionImpl(computer.get()));
  // The stranger names this computer as its owner in the constructor but never went through
  // AddPortion, so the lookup must go by what was added and not by the owner.
  EXPECT_FALSE(computer->FindPortion(stranger->GetHandle()).Lock());
  EXPECT_FALSE(computer->FindPortion(computer->GetHandle()).Lock());
  EXPECT_FALSE(computer->FindPortion(ObjectHandle()).Lock());
}

TEST_F(QueriesTest, HandleMapOfAGoneEntryFails) {
  // A copy taken while a disk dies names it with an expired reference.
  class GoneDiskComputer : public Fakes::LayoutComputer {
   public:
    // `dying` is the only strong reference to the disk. Its id and a weak reference are taken
    // while it lives; when the constructor returns, the disk is destroyed and `gone` can no longer
    // be locked.
    explicit GoneDiskComputer(Fdisk::StageImpl* stage) : LayoutComputer(stage) {
      WiseObject<Fdisk::DiskImpl> dying(new Fdisk::DiskImpl(nullptr));
      goneId = dying->GetId();
      gone = dying;
    }
    // The dead entry is added to the copy from the base class, so readers that go through this
    // virtual method meet it among the live disks.
    DiskIdMap GetDisks() const override {
      DiskIdMap disks = LayoutComputer::GetDisks();
      disks.emplace(goneId, gone);
      return disks;
    }
    InternalID goneId;
    WeakObject<Fdisk::DiskImpl> gone;
  };
  GoneDiskComputer computer(stage.get());
  // The map is keyed by handle, which has to be asked of the disk itself. An expired entry is
  // therefore reported as an error and not left out.
  EXPECT_EQ(ThrownCode([&] { computer.EnumerateDisks(); }), 0x100C01u);
  // An id that is listed but whose disk is gone fails here, unlike an id that is not listed, which
  // yields a container without the property.
  EXPECT_EQ(ThrownCode([&] { computer.GetDiskInformationProvider().Lock()->GetDiskInformation(computer.goneId); }),
            0x100C01u);
}

TEST_F(QueriesTest, EnumeratorsReadTheirOwnCopy) {
  WiseObject<Fdisk::PortionImpl> first(new Fdisk::PortionImpl(computer.get()));
  WiseObject<Fdisk::PortionImpl> second(new Fdisk::PortionImpl(computer.get()));
  computer->AddPortion(first);
  computer->AddPortion(second);
  Fdisk::MemberEnumerator<Fdisk::PortionImpl> mutableView = computer->EnumeratePortionImpls();
  // The const reference selects the const overload, whose enumerator hands out const portions.
  Fdisk::MemberEnumerator<const Fdisk::PortionImpl> constView =
      static_cast<const Fakes::LayoutComputer&>(*computer).EnumeratePortionImpls();
  // The portions leave the computer; the enumerators keep nothing alive.
  computer->ClearLayout();
  // Size counts the entries copied when the enumerator was made, whether or not their objects
  // still live.
  EXPECT_EQ(mutableView.Size(), 2u);
  WiseObject<Fdisk::PortionImpl> element;
  ASSERT_TRUE(mutableView.Next(element));
  EXPECT_EQ(element, first);
  // This was the last strong reference to the second portion, so its entry in both enumerators
  // expires now. The first portion stays alive through `first`.
  second = WiseObject<Fdisk::PortionImpl>();
  EXPECT_EQ(ThrownCode([&] { mutableView.Next(element); }), 0x100C01u);
  // The failing call has already moved past the dead entry, so this call reports the end and does
  // not throw again.
  EXPECT_FALSE(mutableView.Next(element));
  WiseObject<const Fdisk::PortionImpl> constElement;
  // Each enumerator has its own position: this one still starts at the first portion although the
  // other has reached its end.
  ASSERT_TRUE(constView.Next(constElement));
  EXPECT_EQ(constElement.get(), first.get());
  EXPECT_EQ(ThrownCode([&] { constView.Next(constElement); }), 0x100C01u);
}

TEST_F(QueriesTest, DiskInformationIsACopyOfTheDisksProperties) {
  const auto& a = AddImage("a.img");
  const Fdisk::NamedVars::VarKey<uint64_t> key("Size");
  ASSERT_FALSE(a.disk->GetProperties().Set(key, 16384).Failed());
  const WiseObject<Fdisk::DiskInformationProvider> provider = computer->GetDiskInformationProvider().Lock();
  ASSERT_TRUE(provider);
  Fdisk::NamedVars::VarContainer copy = provider->GetDiskInformation(a.disk->GetId());
  EXPECT_EQ(copy.Get(key), 16384u);
  // Writing 1 into the copy must not reach the disk, whose property still reads 16384 afterwards.
  ASSERT_FALSE(copy.Set(key, 1).Failed());
  EXPECT_EQ(a.disk->GetProperties().Get(key), 16384u);
  EXPECT_FALSE(provider->GetDiskInformation(Fdisk::NewInternalID()).Has(key));
}

// --- lookups by file-system identifier -------------------------------------

class FileSystemIdTest : public ComputerFixture {
 public:
  // A portion of the computer (or, with `add` false, of none) whose file
  // system is an NTFS volume of serial `serial` (none: no file system).
  WiseObject<Fdisk::PortionImpl> Portion(uint8_t serial, bool free = false, bool add = true) {
    const std::set<Fdisk::Platform::DiskRange> ranges{Fdisk::Platform::DiskRange(1, 0, 100)};
    // The first argument decides the kind of portion: 1 makes free space and 0 a used portion.
    const Fdisk::PS::Portion scheme = free ? Fdisk::PS::Portion(1, ranges) : Fdisk::PS::Portion(0, ranges);
    const WiseObject<Fdisk::PortionImpl> portion(
        new Fdisk::PortionImpl(computer.get(), std::unique_ptr<Fdisk::LocationImpl>(), scheme));
    const WiseObject<Fakes::FakeFsHolder> holder(new Fakes::FakeFsHolder());
    if (serial != 0) {
      resizer::PartitionInformation info;
      info.FSType = Fdisk::FsTypes::kNtfs;
      // The eight serial bytes count up from `serial`: 0x10 gives 10, 11, and so on to 17, which
      // reads as the text 1011121314151617. Serials used together must differ in the start value
      // to give different texts.
      for (uint32_t i = 0; i < 8; ++i) info.SerialNumber[i] = static_cast<uint8_t>(serial + i);
      holder->policy->answer.info = info;
    }
    portion->SetFsHolder(holder);
    if (add) computer->AddPortion(portion);
    return portion;
  }
  static std::string IdOf(const WiseObject<Fdisk::PortionImpl>& portion) {
    return Fdisk::GetFileSystemIdText(*portion->GetFileSystem(2));
  }
};

TEST_F(FileSystemIdTest, CopiedVolumeAnswersTheLowerIdAndFreeSpaceNeverMatches) {
  // The free twin is made before the original and carries the same serial, so it would be met
  // first if free space could match.
  const auto freeTwin = Portion(0x10, true);
  const auto original = Portion(0x10);
  const auto copy = Portion(0x10);
  const auto other = Portion(0x40);
  ASSERT_EQ(IdOf(original), "1011121314151617");
  // The text is taken from the copy, yet the answer is the original, which was added earlier.
  EXPECT_EQ(Fdisk::FindPortionByFileSystemId(*computer, IdOf(copy)), original);
  EXPECT_EQ(Fdisk::FindPortionByFileSystemId(*computer, IdOf(other)), other);
  EXPECT_FALSE(Fdisk::FindPortionByFileSystemId(*computer, "00"));
  EXPECT_TRUE(Fdisk::HasPortionWithFileSystemIdOf(*computer, *copy));
  // A volume only free space carries is no volume of the computer.
  const auto stranger = Portion(0x70, false, false);
  // Only this free portion in the computer shares the serial 0x70, as the stranger was not added.
  // A match could therefore come from free space alone.
  Portion(0x70, true);
  EXPECT_FALSE(Fdisk::HasPortionWithFileSystemIdOf(*computer, *stranger));
  (void)freeTwin;
}

TEST_F(FileSystemIdTest, NoIdentifierMatchesNothing) {
  // Portions without a file system all answer the empty text.
  const auto blank = Portion(0);
  Portion(0);
  ASSERT_EQ(IdOf(blank), "");
  EXPECT_FALSE(Fdisk::FindPortionByFileSystemId(*computer, ""));
  // The portion is in the computer itself, and a second one answers the same text, yet neither
  // counts as a match.
  EXPECT_FALSE(Fdisk::HasPortionWithFileSystemIdOf(*computer, *blank));
}

// --- group collection ------------------------------------------------------

class GroupIdentityTest : public ::testing::Test, public GroupTests::GroupLayout {
 public:
  // A snapshot of one group that may outlive it: `object` is a raw pointer that keeps nothing
  // alive, so it is only compared and not followed.
  struct Seen {
    InternalID id;
    ObjectHandle handle;
    Fdisk::PortionGroupImpl* object;
  };
  // Every group of the computer by its kind bit (one group per kind here).
  std::map<uint32_t, Seen> Groups() {
    std::map<uint32_t, Seen> groups;
    for (const auto& entry : computer->GetPortionGroups()) {
      const WiseObject<Fdisk::PortionGroupImpl> group = entry.second.Lock();
      EXPECT_EQ(group->GetId(), entry.first);
      groups[group->GetTypeImpl().GetType()] = Seen{entry.first, group->GetHandle(), group.get()};
    }
    return groups;
  }
  void Collect() { computer->CollectPortionGroups(); }
};

TEST_F(GroupIdentityTest, SecondCollectionKeepsEveryKeptKindsHandleAndId) {
  const auto mbrDisk = Device();
  const auto gptDisk = Device();
  const auto rawDisk = Device();
  const auto appleDisk = Device();
  const auto ldmDisk = Device();
  const auto otherDisk = Device();
  Mbr(mbrDisk);
  Gpt(gptDisk, GroupTests::GuidOf("01234567-89AB-4CDE-8F01-23456789ABCD"));
  Raw(rawDisk);
  Apple(appleDisk);
  Ldm({On(ldmDisk, 2048)}, 3);
  Unsupported({On(otherDisk, 2048)});
  Collect();
  const std::map<uint32_t, Seen> first = Groups();
  // One group for each of the six layouts. The checks below read the map with at(), which throws
  // for a kind that is missing.
  ASSERT_EQ(first.size(), 6u);

  Collect();
  const std::map<uint32_t, Seen> second = Groups();
  ASSERT_EQ(second.size(), 6u);
  for (const uint32_t kind : {2u, 8u, 1u, 4u, 16u}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(second.at(kind).id, first.at(kind).id);
    EXPECT_EQ(second.at(kind).handle, first.at(kind).handle);
    // The handle from the first collection must lead to the group object that the second
    // collection left in place, whether or not that is the same object.
    EXPECT_EQ(computer->FindPortionGroup(first.at(kind).handle).Lock().get(), second.at(kind).object);
  }
  // An unsupported group is never the same group.
  EXPECT_NE(second.at(0x8000).id, first.at(0x8000).id);
  EXPECT_FALSE(computer->FindPortionGroup(first.at(0x8000).handle).Lock());
}

TEST_F(GroupIdentityTest, GptGroupWithANewDiskGuidIsANewGroup) {
  const auto disk = Device();
  const auto portion = Gpt(disk, GroupTests::GuidOf("01234567-89AB-4CDE-8F01-23456789ABCD"));
  Collect();
  const Seen before = Groups().at(8);
  // Clearing also takes the device out, so it is added again before the new portion. The disk
  // stays the same and only its GUID differs between the two collections.
  computer->ClearLayout();
  computer->AddDevice(disk);
  Gpt(disk, GroupTests::GuidOf("FEDCBA98-7654-4321-8FED-CBA987654321"));
  Collect();
  const std::map<uint32_t, Seen> after = Groups();
  // A count of one shows that the old group was replaced and does not stand beside the new one.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after.at(8).id, before.id);
  EXPECT_FALSE(computer->FindPortionGroup(before.handle).Lock());
}

TEST_F(GroupIdentityTest, ZeroGptDiskGuidIsNeverKept) {
  // A zero GUID identifies no disk, so the group gets a new id on the next collection even though
  // the layout has not changed.
  Gpt(Device(), Common::Guid());
  Collect();
  const Seen before = Groups().at(8);
  Collect();
  EXPECT_NE(Groups().at(8).id, before.id);
}

TEST_F(GroupIdentityTest, AnMdGroupKeepsItsIdAcrossCollections) {
  const auto disk = Device();
  Md({On(disk, 2048)});
  Collect();
  // Kind 32 must be present before at() reads it. Groups() builds a new map on each call, so the
  // check is repeated after the second collection.
  ASSERT_EQ(Groups().count(32), 1u);
  const Seen before = Groups().at(32);
  Collect();
  ASSERT_EQ(Groups().count(32), 1u);
  EXPECT_EQ(Groups().at(32).id, before.id);
  EXPECT_EQ(Groups().at(32).handle, before.handle);
}

}  // namespace
