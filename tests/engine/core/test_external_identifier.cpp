// Persistent identifiers: scripts store these texts, so every form is
// checked byte for byte, and rebuilding over the same model must give the
// same texts.
#include "engine/core/external_identifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/property_keys.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/os_kinds.h"
#include "tests/engine/core/stage_test_support.h"
#include "tests/fakes/fake_backup_image_reader.h"
#include "tests/fakes/fake_computer.h"
#include "tests/fakes/fake_layout_ids.h"

namespace {

using Fakes::Extent;
using Fakes::FakeArchiveDevice;
using Fakes::FakeArchiveLocation;
using Fakes::FakeComputer;
using Fakes::FakeGptGroup;
using Fakes::FakeLdmGroup;
using Fakes::FakeMbrLocation;
using Fakes::FakeMdLocation;
using Fakes::FakeMissingDevice;
using Fakes::FakeOperatingSystem;
using Fakes::FakeRaidDevice;
using Fakes::FakeUnsupportedLocation;
using Fakes::GuidOf;
using Fakes::LayoutBuilder;
using Fdisk::BuildComputerExtIds;
using Fdisk::ExtIdAll;
using Fdisk::ExtIdMap;
using Fdisk::WiseObject;
using StageTests::FdiskErrorCode;

const char* const kMember = "0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0";
const char* const kGroup = "C1D2E3F4-A5B6-C7D8-E9FA-0B1C2D3E4F5A";
// These are items without the marker in front. The partition's item contains the disk's item
// whole, in the way the builder nests the text of a device in that of a portion.
const std::string kDisk = "item={ type=[ disk ] serial=[ 3F2A0C11 ] }";
const std::string kPartition = "item={ type=[ portion ] ps=[ 2 ] subs_count=[ 1 ] sub=[ device=[ " + kDisk +
                               " ] start=[ 2048 ] size=[ 204800 ] ] }";

// A handle of a chosen number that no registry knows.
Fdisk::ObjectHandle HandleNumbered(uint32_t number) {
  // The observer is left empty. A number chosen by the test makes it possible to write the
  // expected text of a raid device in full.
  return Fdisk::ObjectHandle(WiseObject<Fdisk::ObjectHandle::Impl>(
      new Fdisk::ObjectHandle::Impl(number, WiseObject<Fdisk::ObjectHandle::Impl::Observer>())));
}

class ExternalIdentifierTest : public ::testing::Test {
 protected:
  ExternalIdentifierTest()
      : stage(StageTests::MakeTestStage()),
        computer(new FakeComputer(stage.get(), u"host01")),
        layout(*computer) {
    // Makes this computer the stage's local one, so that the calls that walk the stage find it as
    // well as those given the computer directly.
    stage->local = computer;
  }

  // Builds the whole computer on each call, so an error in any object within the scope surfaces
  // here, not only one in the object asked for. All calls share the stage's index register.
  std::string TextOf(const Fdisk::IdObject& object, uint32_t scope = ExtIdAll) const {
    const ExtIdMap map = BuildComputerExtIds(*computer, scope);
    const auto found = map.find(object.GetId().GetNumber());
    // A marker that cannot be mistaken for a built text separates "no entry" from an entry with
    // little in it.
    return found == map.end() ? std::string("(none)") : found->second;
  }

  WiseObject<StageTests::TestStage> stage;
  WiseObject<FakeComputer> computer;
  LayoutBuilder layout;
};

TEST_F(ExternalIdentifierTest, TheExamplesAreReproducedByteForByte) {
  auto disk = layout.SignedDisk("3F2A0C11");
  // The order number is 5, yet the expected index is 1: the index counts the disks met of this
  // size and does not repeat the order number.
  auto sized = layout.SizedDisk(8388608, 5);
  // With no property to be known by, the disk still gets an entry, made of the marker and the
  // blank after it.
  auto bare = layout.Disk();
  auto missing = layout.Device(new FakeMissingDevice(computer.get(), 16, GuidOf(kMember)));
  // A raid device writes the handle numbers of its extents, here 17 and 18, and not the items of
  // the disks. Those handles therefore need not belong to a device of the computer.
  auto raid = layout.Device(new FakeRaidDevice(
      computer.get(), {Extent(HandleNumbered(17), 2048, 409600), Extent(HandleNumbered(18), 2048, 409600)}));
  auto fake = layout.Device(new FakeArchiveDevice(computer.get(), "A7", 0));
  auto partition = layout.Portion(new FakeMbrLocation({Extent(disk->GetHandle(), 2048, 204800)}));
  // This location has no extents, so the count is 0 and no "sub" follows. The type number is
  // written directly after its bracket, and that spacing is part of the stored text.
  auto volume = layout.Portion(new FakeArchiveLocation(3));
  auto mbr = layout.Group(new Fdisk::MbrGroupImpl(), layout.DevicesOf({disk->GetId()}));
  // The group holds the missing device, so its GUID appears twice in the expected texts: as the
  // group's own serial and as the second GUID in the serial of the device.
  auto ldm = layout.Group(new FakeLdmGroup(GuidOf(kGroup)), layout.DevicesOf({missing->GetId()}));
  auto unsupported = layout.Group(new Fdisk::UnsupportedGroupImpl(), {});
  // With a portion, a system is named by that portion's item and its root folder, three levels
  // deep down to the disk. The next system has no portion and falls back to its kind.
  auto windows = layout.System(new FakeOperatingSystem(computer.get(), 17, u"\\Windows", partition));
  auto linuxSystem = layout.System(new FakeOperatingSystem(computer.get(), 33));

  // The table holds plain pointers; the local variables above own the objects and must outlive it.
  const std::vector<std::pair<const Fdisk::IdObject*, std::string>> expected{
      {computer.get(), "marker=( host01 ) item={ type=[ computer ] }"},
      {disk.get(), "marker=( host01 ) " + kDisk},
      {sized.get(), "marker=( host01 ) item={ type=[ disk ] size=[ 8388608 ] index=[ 1 ] }"},
      {bare.get(), "marker=( host01 ) "},
      {missing.get(),
       "marker=( host01 ) item={ type=[ missing ] ps=[ 16 ] serial=[ 0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0 "
       "C1D2E3F4-A5B6-C7D8-E9FA-0B1C2D3E4F5A ] }"},
      {raid.get(),
       "marker=( host01 ) item={ type=[ raid ] subs_count=[ 2 ] sub=[ device=[ 17 ] start=[ 2048 ] size=[ "
       "409600 ] ] sub=[ device=[ 18 ] start=[ 2048 ] size=[ 409600 ] ] }"},
      {fake.get(), "marker=( host01 ) item={ type=[ archive_fake_disk ] archive_id=[ A7 ] archive_index=[ 0 ] }"},
      {partition.get(),
       "marker=( host01 ) item={ type=[ portion ] ps=[ 2 ] subs_count=[ 1 ] sub=[ device=[ item={ type=[ disk ] "
       "serial=[ 3F2A0C11 ] } ] start=[ 2048 ] size=[ 204800 ] ] }"},
      {volume.get(), "marker=( host01 ) item={ type=[ portion ] ps=[ 0 ] type=[3 ] subs_count=[ 0 ] }"},
      {mbr.get(), "marker=( host01 ) item={ type=[ group ] device=[ item={ type=[ disk ] serial=[ 3F2A0C11 ] } ] }"},
      {ldm.get(), "marker=( host01 ) item={ type=[ group ] serial=[ C1D2E3F4-A5B6-C7D8-E9FA-0B1C2D3E4F5A ] }"},
      {unsupported.get(), "marker=( host01 ) item={ type=[ group ] serial=[ unsupported ] }"},
      {windows.get(),
       "marker=( host01 ) item={ type=[ os ] portion=[ item={ type=[ portion ] ps=[ 2 ] subs_count=[ 1 ] sub=[ "
       "device=[ item={ type=[ disk ] serial=[ 3F2A0C11 ] } ] start=[ 2048 ] size=[ 204800 ] ] } ] root_folder=[ "
       "\\00w00i00n00d00o00w00s00 ] }"},
      {linuxSystem.get(), "marker=( host01 ) item={ type=[ os ] os_type=[ linux ] }"},
  };
  // One build covers all the objects, which also shows that their texts do not clash with one
  // another.
  const ExtIdMap map = BuildComputerExtIds(*computer, ExtIdAll);
  for (const auto& c : expected) {
    const auto found = map.find(c.first->GetId().GetNumber());
    ASSERT_NE(found, map.end()) << c.second;
    EXPECT_EQ(found->second, c.second);
  }
  // The persistent identifier of each object is its text in the stage table.
  for (const auto& c : expected) EXPECT_EQ(Fdisk::MakeExternalIdentifier(stage.get(), c.first->GetId()), c.second);
}

TEST_F(ExternalIdentifierTest, AnArchiveIsMarkedWithItsIdentityText) {
  // Each byte is repeated to fill one GUID, and the two GUIDs are written one after the other with
  // nothing between them.
  Fakes::FakeBackupImageReader reader({0x11, 0xAB});
  Fdisk::ArchiveImpl archive(*stage, Fakes::ArchiveBag(&reader));
  const ExtIdMap map = Fdisk::BuildArchiveExtIds(archive);
  // The archive's own entry is the only one: the computers inside the archive are not part of this
  // map.
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, archive.GetId().GetNumber());
  EXPECT_EQ(map.begin()->second,
            "marker=( 11111111-1111-1111-1111-111111111111ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB ) item={ type=[ "
            "archive ] }");
}

TEST_F(ExternalIdentifierTest, AStringIsInsertedUnchanged) {
  // Blanks, brackets and braces are not escaped, in names nor in signatures.
  WiseObject<FakeComputer> odd(new FakeComputer(stage.get(), u"my ( pc ] {x}"));
  LayoutBuilder oddLayout(*odd);
  // The signature contains the very characters that close an item, so the resulting text cannot be
  // split reliably at its brackets. It is meant to be compared as a whole.
  auto disk = oddLayout.SignedDisk("4026531839 ] } x");
  const ExtIdMap map = BuildComputerExtIds(*odd, ExtIdAll);
  EXPECT_EQ(map.at(odd->GetId().GetNumber()), "marker=( my ( pc ] {x} ) item={ type=[ computer ] }");
  EXPECT_EQ(map.at(disk->GetId().GetNumber()),
            "marker=( my ( pc ] {x} ) item={ type=[ disk ] serial=[ 4026531839 ] } x ] }");
}

// One row of the disk table: which properties are set, and the item they should give.
struct DiskCase {
  const char* name;
  bool signature;
  // Three states are needed because an absent flag and a false one are separate inputs that must
  // give the same result; only 1 turns the signature off.
  int doNotFix;  // -1 absent
  bool size;
  bool order;
  std::string expected;  // the item
};

TEST_F(ExternalIdentifierTest, ADiskIsKnownBySignatureElseBySizeAndIndexElseNotAtAll) {
  const std::vector<DiskCase> cases{
      {"signature", true, -1, true, true, "item={ type=[ disk ] serial=[ 77 ] }"},
      {"signature kept", true, 0, true, true, "item={ type=[ disk ] serial=[ 77 ] }"},
      {"signature to be fixed", true, 1, true, true, "item={ type=[ disk ] size=[ 1000 ] index=[ 1 ] }"},
      {"no signature", false, -1, true, true, "item={ type=[ disk ] size=[ 1000 ] index=[ 1 ] }"},
      {"no size", true, 1, false, true, ""},
      {"no order number", false, -1, true, false, ""},
      {"nothing", false, -1, false, false, ""},
  };
  for (const DiskCase& c : cases) {
    // A fresh stage for each row starts the index register anew; on a shared one, the expected
    // index would depend on the earlier rows.
    auto local = StageTests::MakeTestStage();
    FakeComputer owner(local.get(), u"h");
    Fdisk::DiskImpl disk(&owner);
    auto& properties = disk.GetProperties();
    if (c.signature) properties.Set(Fdisk::DiskKeys::kSignature, std::string("77"));
    // Set only when the row is not negative, so -1 leaves the property out altogether.
    if (c.doNotFix >= 0) properties.Set(Fdisk::DiskKeys::kDoNotFixSignature, c.doNotFix == 1);
    if (c.size) properties.Set(Fdisk::DiskKeys::kSize, uint64_t(1000));
    // The order number 9 is needed to get an index but is not shown: as the first of its size, the
    // disk is index 1.
    if (c.order) properties.Set(Fdisk::DiskKeys::kDiskOrderNumber, uint32_t(9));
    // Called for the disk alone, so the result is the bare item without the marker. It is empty
    // when the size or the order number is lacking and the signature cannot be used.
    EXPECT_EQ(Fdisk::BuildDiskExtId(local->GetOrdinalTable(), disk), c.expected) << c.name;
  }
}

TEST_F(ExternalIdentifierTest, ADiskPropertyOfAnotherTypeFailsTheBuild) {
  // Each row stores one property under its real name with the wrong type. The other properties of
  // the row have the right type, so the error can come only from the one named.
  const std::vector<std::pair<const char*, std::function<void(Fdisk::NamedVars::VarContainer&)>>> cases{
      {"Signature", [](Fdisk::NamedVars::VarContainer& p) { p.Set(Fdisk::NamedVars::VarKey<uint32_t>("Signature"), 5u); }},
      {"DoNotFixSignature",
       [](Fdisk::NamedVars::VarContainer& p) {
         // A signature must be present, or the flag beside it would have nothing to decide.
         p.Set(Fdisk::DiskKeys::kSignature, std::string("1"));
         p.Set(Fdisk::NamedVars::VarKey<uint32_t>("DoNotFixSignature"), 1u);
       }},
      {"Size",
       [](Fdisk::NamedVars::VarContainer& p) {
         // No signature is set in this row or the next, which sends the build to the size and
         // order number.
         p.Set(Fdisk::NamedVars::VarKey<uint32_t>("Size"), 5u);
         p.Set(Fdisk::DiskKeys::kDiskOrderNumber, 1u);
       }},
      {"DiskOrderNumber",
       [](Fdisk::NamedVars::VarContainer& p) {
         p.Set(Fdisk::DiskKeys::kSize, uint64_t(5));
         p.Set(Fdisk::NamedVars::VarKey<uint64_t>("DiskOrderNumber"), uint64_t(1));
       }},
  };
  for (const auto& c : cases) {
    // A new computer for each row keeps the faulty disk of one row out of the build of the next.
    WiseObject<FakeComputer> owner(new FakeComputer(stage.get(), u"h"));
    auto disk = LayoutBuilder(*owner).Disk();
    c.second(disk->GetProperties());
    // A wrong type is an error and is not treated as an absent property, so the build does not
    // quietly fall back to a weaker text.
    EXPECT_EQ(FdiskErrorCode([&] { BuildComputerExtIds(*owner, Fdisk::ExtIdDevices); }), 0x100802u) << c.first;
  }
}

TEST_F(ExternalIdentifierTest, IndexesFollowTheFirstRequestPerSizeAndStay) {
  // The disk with order number 7 is created before the one with 3 and is numbered first. Sorting
  // by order number would swap the two indexes.
  auto seven = layout.SizedDisk(4096, 7);
  auto three = layout.SizedDisk(4096, 3);
  // Another size has its own count, which starts at 1 again although order number 7 has been used
  // before.
  auto other = layout.SizedDisk(8192, 7);
  EXPECT_EQ(TextOf(*seven), "marker=( host01 ) item={ type=[ disk ] size=[ 4096 ] index=[ 1 ] }");
  EXPECT_EQ(TextOf(*three), "marker=( host01 ) item={ type=[ disk ] size=[ 4096 ] index=[ 2 ] }");
  EXPECT_EQ(TextOf(*other), "marker=( host01 ) item={ type=[ disk ] size=[ 8192 ] index=[ 1 ] }");

  // The register remembers every pair it numbered for the stage's life, so a
  // disk that is asked for later keeps its index even when others come.
  auto& table = stage->GetOrdinalTable();
  // Asking again for a known pair returns its index, here 2. The new order number 11 then takes
  // the next one, 3.
  EXPECT_EQ(table.GetOrAssign(4096, 3), 2u);
  EXPECT_EQ(table.GetOrAssign(4096, 11), 3u);
}

TEST_F(ExternalIdentifierTest, BuildingTwiceGivesTheSameTextsAndIndexes) {
  layout.SignedDisk("3F2A0C11");
  layout.SignedDisk("3F2A0C11");  // a clone: numbered by size
  auto clone = layout.SizedDisk(2048, 2);
  // The signature repeats that of an earlier disk, so this disk is named by its size and index
  // although it has a signature.
  clone->GetProperties().Set(Fdisk::DiskKeys::kSignature, std::string("3F2A0C11"));
  layout.SizedDisk(2048, 1);
  layout.SizedDisk(1024, 4);
  // The portion embeds the item of its disk, so a change of index between the builds would change
  // this text too.
  layout.Portion(new FakeMbrLocation({Extent(clone->GetHandle(), 63, 100)}));

  const ExtIdMap first = Fdisk::BuildStageExtIds(*stage);
  // A copy and not a reference, since the second build works on the same register and could alter
  // it.
  const auto indexes = stage->GetOrdinalTable().GetGroups();
  const ExtIdMap second = Fdisk::BuildStageExtIds(*stage);
  EXPECT_EQ(first, second);
  // Asserted before the walk below, which moves two iterators in step and would run past the end
  // if the sizes differed.
  ASSERT_EQ(indexes.size(), stage->GetOrdinalTable().GetGroups().size());
  auto a = indexes.begin();
  for (const auto& b : stage->GetOrdinalTable().GetGroups()) {
    EXPECT_EQ(a->first, b.first);
    EXPECT_EQ(a->second.last, b.second.last);
    EXPECT_EQ(a->second.members, b.second.members);
    ++a;
  }
  // The clone, asked for first among its size, is index 1 of 2048.
  EXPECT_EQ(TextOf(*clone), "marker=( host01 ) item={ type=[ disk ] size=[ 2048 ] index=[ 1 ] }");
}

TEST_F(ExternalIdentifierTest, ACloneOfASignedDiskIsToldApartBySizeAndIndex) {
  auto source = layout.SignedDisk("3F2A0C11");
  // The clones have a size and an order number, which SignedDisk() leaves out, so each can fall
  // back to a text of its own.
  auto clone = layout.SizedDisk(8388608, 1);
  clone->GetProperties().Set(Fdisk::DiskKeys::kSignature, std::string("3F2A0C11"));
  auto second = layout.SizedDisk(8388608, 2);
  second->GetProperties().Set(Fdisk::DiskKeys::kSignature, std::string("3F2A0C11"));
  // The two portions have the same start and size. Only the item of the disk inside them keeps
  // their texts apart.
  auto onClone = layout.Portion(new FakeMbrLocation({Extent(clone->GetHandle(), 2048, 204800)}));
  auto onSource = layout.Portion(new FakeMbrLocation({Extent(source->GetHandle(), 2048, 204800)}));

  // The disk of the lowest id keeps the text that scripts stored for it.
  EXPECT_EQ(TextOf(*source), "marker=( host01 ) " + kDisk);
  EXPECT_EQ(TextOf(*onSource), "marker=( host01 ) " + kPartition);
  // The clones count from 1 because the source, named by its signature, takes no index.
  EXPECT_EQ(TextOf(*clone), "marker=( host01 ) item={ type=[ disk ] size=[ 8388608 ] index=[ 1 ] }");
  EXPECT_EQ(TextOf(*second), "marker=( host01 ) item={ type=[ disk ] size=[ 8388608 ] index=[ 2 ] }");
  EXPECT_EQ(TextOf(*onClone),
            "marker=( host01 ) item={ type=[ portion ] ps=[ 2 ] subs_count=[ 1 ] sub=[ device=[ item={ type=[ disk "
            "] size=[ 8388608 ] index=[ 1 ] } ] start=[ 2048 ] size=[ 204800 ] ] }");
}

TEST_F(ExternalIdentifierTest, ACloneWhoseFallbackCollidesFailsTheDisks) {
  // A row makes the disks of one computer and gives the code expected from the build, 0 meaning
  // success.
  struct Case {
    const char* name;
    std::function<void(LayoutBuilder&)> make;
    uint32_t code;
  };
  // The first disk of a repeated signature keeps it; later ones fall back to size and index.
  // Without a size they have no item left, and one such disk is allowed. A second disk without an
  // item, clone or not, repeats the text and fails with 0x101C04.
  const std::vector<Case> cases{
      {"clone without size beside a disk without identity",
       [](LayoutBuilder& l) {
         l.SignedDisk("9");
         l.SignedDisk("9");
         l.Disk();
       },
       0x101C04u},
      {"two clones without size",
       [](LayoutBuilder& l) {
         l.SignedDisk("9");
         l.SignedDisk("9");
         l.SignedDisk("9");
       },
       0x101C04u},
      {"clone of the size and order number of another disk",
       [](LayoutBuilder& l) {
         l.SizedDisk(100, 1);
         l.SignedDisk("9");
         // The pair of size 100 and order number 1 is already registered by the first disk. The
         // register returns the same index, 1, so both disks get the same text.
         l.SizedDisk(100, 1)->GetProperties().Set(Fdisk::DiskKeys::kSignature, std::string("9"));
       },
       0x101C04u},
      {"one clone without size", [](LayoutBuilder& l) {
         l.SignedDisk("9");
         l.SignedDisk("9");
       },
       0u},
      {"two disks without identity", [](LayoutBuilder& l) {
         l.Disk();
         l.Disk();
       },
       0x101C04u},
  };
  for (const Case& c : cases) {
    // The rows reuse the same sizes and signatures, so they must not share a stage and its
    // register.
    auto local = StageTests::MakeTestStage();
    WiseObject<FakeComputer> owner(new FakeComputer(local.get(), u"h"));
    LayoutBuilder builder(*owner);
    c.make(builder);
    EXPECT_EQ(FdiskErrorCode([&] { BuildComputerExtIds(*owner, ExtIdAll); }), c.code) << c.name;
  }
}

TEST_F(ExternalIdentifierTest, ChangingASignatureChangesEveryTextThatNamesTheDisk) {
  auto disk = layout.SignedDisk("3F2A0C11");
  auto partition = layout.Portion(new FakeMbrLocation({Extent(disk->GetHandle(), 2048, 204800)}));
  auto group = layout.Group(new FakeGptGroup(), layout.DevicesOf({disk->GetId()}));
  // Forms the longest chain of the test: the system names the partition, and the partition names
  // the disk.
  auto system = layout.System(new FakeOperatingSystem(computer.get(), 20, u"\\WINNT", partition));
  const ExtIdMap before = BuildComputerExtIds(*computer, ExtIdAll);
  // Changed between the builds without telling anyone, so the new texts show that a build reads
  // the properties afresh.
  disk->GetProperties().Set(Fdisk::DiskKeys::kSignature, std::string("11111111"));
  const ExtIdMap after = BuildComputerExtIds(*computer, ExtIdAll);
  for (const Fdisk::IdObject* object :
       std::vector<const Fdisk::IdObject*>{disk.get(), partition.get(), group.get(), system.get()}) {
    const std::string& old = before.at(object->GetId().GetNumber());
    const std::string& now = after.at(object->GetId().GetNumber());
    EXPECT_NE(old, now);
    EXPECT_NE(now.find("serial=[ 11111111 ]"), std::string::npos) << now;
  }
  // The computer's own text does not mention its disks and so stays as it was.
  EXPECT_EQ(after.at(computer->GetId().GetNumber()), before.at(computer->GetId().GetNumber()));
}

TEST_F(ExternalIdentifierTest, TheScopeSelectsTheKindsWritten) {
  EXPECT_EQ(BuildComputerExtIds(*computer, ExtIdAll),
            (ExtIdMap{{computer->GetId().GetNumber(), "marker=( host01 ) item={ type=[ computer ] }"}}));

  auto disk = layout.SignedDisk("5");
  auto partition = layout.Portion(new FakeMbrLocation({Extent(disk->GetHandle(), 1, 2)}));
  layout.System(new FakeOperatingSystem(computer.get(), 33));
  // The computer is written even when no kind is selected.
  EXPECT_EQ(BuildComputerExtIds(*computer, 0).size(), 1u);
  EXPECT_EQ(BuildComputerExtIds(*computer, Fdisk::ExtIdDevices).size(), 2u);
  EXPECT_EQ(BuildComputerExtIds(*computer, Fdisk::ExtIdDevices | Fdisk::ExtIdPortions).size(), 3u);
  // Works without the portions because this system has none and is named by its kind: the computer
  // and the system make 2.
  EXPECT_EQ(BuildComputerExtIds(*computer, Fdisk::ExtIdOperatingSystems).size(), 2u);

  // Portions and groups name their devices, systems their portions: without
  // the texts they embed the build fails.
  EXPECT_EQ(FdiskErrorCode([&] { BuildComputerExtIds(*computer, Fdisk::ExtIdPortions); }), 0x10047Fu);
  layout.Group(new Fdisk::MbrGroupImpl(), layout.DevicesOf({disk->GetId()}));
  EXPECT_EQ(FdiskErrorCode([&] { BuildComputerExtIds(*computer, Fdisk::ExtIdGroups); }), 0x10047Fu);
  // Unlike the system above, this one names a portion, so leaving the portions out of the scope
  // now fails.
  layout.System(new FakeOperatingSystem(computer.get(), 17, u"\\Windows", partition));
  EXPECT_EQ(FdiskErrorCode([&] { BuildComputerExtIds(*computer, Fdisk::ExtIdOperatingSystems); }), 0x10047Fu);
  // The computer, the disk, the partition, the group and the two systems make 6.
  EXPECT_EQ(BuildComputerExtIds(*computer, ExtIdAll).size(), 6u);
}

TEST_F(ExternalIdentifierTest, AMissingDeviceNamesTheGuidsOfItsDynamicGroupsInIdOrder) {
  auto missing = layout.Device(new FakeMissingDevice(computer.get(), 16, GuidOf(kMember)));
  layout.Group(new FakeLdmGroup(GuidOf("11111111-2222-3333-4444-555555555555")),
               layout.DevicesOf({missing->GetId()}));
  // This group carries a second GUID, which follows its first in the text, so the device lists
  // four GUIDs in all: its own, one from the group before and two from this one.
  layout.Group(new FakeLdmGroup(GuidOf("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"), true,
                                GuidOf("01234567-89AB-CDEF-0123-456789ABCDEF")),
               layout.DevicesOf({missing->GetId()}));
  // Groups of other kinds and groups without the device add nothing.
  layout.Group(new FakeGptGroup(), layout.DevicesOf({missing->GetId()}));
  // A dynamic group like the first two, but it does not hold the device, so its GUID must not
  // appear.
  layout.Group(new FakeLdmGroup(GuidOf("99999999-9999-9999-9999-999999999999")), {});
  EXPECT_EQ(TextOf(*missing),
            "marker=( host01 ) item={ type=[ missing ] ps=[ 16 ] serial=[ 0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0 "
            "11111111-2222-3333-4444-555555555555 AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE "
            "01234567-89AB-CDEF-0123-456789ABCDEF ] }");
}

TEST_F(ExternalIdentifierTest, AGroupTextFollowsItsKind) {
  // A plain group is its device: the kind itself is not written.
  const std::vector<std::pair<Fdisk::PortionGroupImpl::TypeImpl*, const char*>> plain{
      {new FakeGptGroup(GuidOf(kGroup)), "42"},
      {new Fdisk::RawGroupImpl(), "43"},
      {new Fdisk::AppleGroupImpl(), "44"},
      {new Fdisk::MbrGroupImpl(), "45"},
  };
  for (const auto& c : plain) {
    // Each kind gets its own disk. Since the text leaves out the kind, two groups on one disk
    // would have equal texts and the build would fail.
    auto disk = layout.SignedDisk(c.second);
    auto group = layout.Group(c.first, layout.DevicesOf({disk->GetId()}));
    EXPECT_EQ(TextOf(*group), std::string("marker=( host01 ) item={ type=[ group ] device=[ item={ type=[ disk ] "
                                          "serial=[ ") +
                                  c.second + " ] } ] }");
  }
  // A dynamic group is named by its GUIDs, so it can be named even without devices.
  auto ldm = layout.Group(new FakeLdmGroup(GuidOf(kGroup), true, GuidOf(kMember)), {});
  EXPECT_EQ(TextOf(*ldm), std::string("marker=( host01 ) item={ type=[ group ] serial=[ ") + kGroup + " " + kMember +
                              " ] }");
}

TEST_F(ExternalIdentifierTest, AGroupThatCannotBeNamedFailsTheBuild) {
  struct Case {
    const char* name;
    // The callbacks get the two disks in case a group needs them; those that do not take them as
    // unnamed parameters.
    std::function<void(LayoutBuilder&, const WiseObject<Fdisk::DiskImpl>&, const WiseObject<Fdisk::DiskImpl>&)> make;
    uint32_t code;
  };
  // Two kinds of failure are mixed here. 0x10047F means that a group has no text at all, for want
  // of a usable kind or of exactly one known device. 0x101C04 means that a text was made but
  // another group already has it.
  const std::vector<Case> cases{
      {"md group", [](LayoutBuilder& l, auto&, auto&) { l.Group(new Fdisk::MdGroupImpl(), {}); }, 0x10047Fu},
      {"MBR group of two devices",
       [](LayoutBuilder& l, auto& a, auto& b) {
         l.Group(new Fdisk::MbrGroupImpl(), l.DevicesOf({a->GetId(), b->GetId()}));
       },
       0x10047Fu},
      {"GPT group of no device", [](LayoutBuilder& l, auto&, auto&) { l.Group(new FakeGptGroup(), {}); }, 0x10047Fu},
      {"group without a type",
       [](LayoutBuilder& l, auto&, auto&) { l.Group(nullptr, {}); },
       0x10047Fu},
      {"group of a device the computer lacks",
       [](LayoutBuilder& l, auto&, auto&) {
         Fdisk::PortionGroupImpl::DeviceIdMap devices;
         // A fresh id that no device of the computer has, so there is no text to embed.
         devices.emplace(Fdisk::NewInternalID(), Fdisk::WeakObject<Fdisk::DeviceImpl>());
         l.Group(new Fdisk::MbrGroupImpl(), devices);
       },
       0x10047Fu},
      {"two groups of one disk",
       [](LayoutBuilder& l, auto& a, auto&) {
         // An MBR and a GPT group on the same disk both reduce to the item of that disk, and so
         // they clash.
         l.Group(new Fdisk::MbrGroupImpl(), l.DevicesOf({a->GetId()}));
         l.Group(new FakeGptGroup(), l.DevicesOf({a->GetId()}));
       },
       0x101C04u},
      {"two unsupported groups",
       [](LayoutBuilder& l, auto&, auto&) {
         // The fixed word "unsupported" is the whole serial, so a computer can have one such group
         // at most.
         l.Group(new Fdisk::UnsupportedGroupImpl(), {});
         l.Group(new Fdisk::UnsupportedGroupImpl(), {});
       },
       0x101C04u},
  };
  for (const Case& c : cases) {
    auto local = StageTests::MakeTestStage();
    WiseObject<FakeComputer> owner(new FakeComputer(local.get(), u"h"));
    LayoutBuilder builder(*owner);
    auto a = builder.SignedDisk("1");
    auto b = builder.SignedDisk("2");
    c.make(builder, a, b);
    EXPECT_EQ(FdiskErrorCode([&] { BuildComputerExtIds(*owner, ExtIdAll); }), c.code) << c.name;
    // The model is left as it was: the disks alone still build.
    EXPECT_EQ(BuildComputerExtIds(*owner, Fdisk::ExtIdDevices).size(), 3u) << c.name;
  }
}

TEST_F(ExternalIdentifierTest, APortionTextFollowsItsLocation) {
  auto disk = layout.SignedDisk("8");
  auto raid = layout.Device(new FakeRaidDevice(computer.get(), {Extent(disk->GetHandle(), 0, 10)}));
  const std::string diskItem = "item={ type=[ disk ] serial=[ 8 ] }";
  // The number of the disk's handle is given by the running stage, so it is read from the handle
  // and not written as a constant.
  const std::string raidItem =
      "item={ type=[ raid ] subs_count=[ 1 ] sub=[ device=[ " + std::to_string(disk->GetHandle().GetNumber()) +
      " ] start=[ 0 ] size=[ 10 ] ] }";
  auto unsupported = layout.Portion(new FakeUnsupportedLocation({Extent(disk->GetHandle(), 5, 6)}));
  // Two extents on devices of different kinds. They are written in the order given, the raid
  // device first, although it was created after the disk.
  auto md = layout.Portion(new FakeMdLocation({Extent(raid->GetHandle(), 1, 2), Extent(disk->GetHandle(), 3, 4)}));
  auto ldm = layout.Portion(new Fakes::FakeLdmLocation({Extent(disk->GetHandle(), 7, 8)}, GuidOf(kGroup)));
  auto emptyArchive = layout.Portion(new FakeArchiveLocation(0));
  // Without a location no entry is made at all. A disk with nothing to be known by differs: it has
  // an entry holding the marker.
  auto unplaced = layout.Portion(nullptr);
  EXPECT_EQ(TextOf(*unsupported), "marker=( host01 ) item={ type=[ portion ] ps=[ 0 ] subs_count=[ 1 ] sub=[ device=[ " +
                                      diskItem + " ] start=[ 5 ] size=[ 6 ] ] }");
  EXPECT_EQ(TextOf(*md), "marker=( host01 ) item={ type=[ portion ] ps=[ 32 ] subs_count=[ 2 ] sub=[ device=[ " +
                             raidItem + " ] start=[ 1 ] size=[ 2 ] ] sub=[ device=[ " + diskItem +
                             " ] start=[ 3 ] size=[ 4 ] ] }");
  // The volume's GUID is not part of the text; the portion is known by its extent alone.
  EXPECT_EQ(TextOf(*ldm), "marker=( host01 ) item={ type=[ portion ] ps=[ 16 ] subs_count=[ 1 ] sub=[ device=[ " +
                              diskItem + " ] start=[ 7 ] size=[ 8 ] ] }");
  EXPECT_EQ(TextOf(*emptyArchive), "marker=( host01 ) item={ type=[ portion ] ps=[ 0 ] type=[0 ] subs_count=[ 0 ] }");
  // Nothing to be known by: the portion has the empty identifier.
  EXPECT_EQ(TextOf(*unplaced), "(none)");
  EXPECT_EQ(Fdisk::MakeExternalIdentifier(stage.get(), unplaced->GetId()), "");
}

TEST_F(ExternalIdentifierTest, APortionThatCannotBeNamedFailsTheBuild) {
  auto disk = layout.SignedDisk("8");
  // An extent on a device of another computer.
  WiseObject<FakeComputer> other(new FakeComputer(stage.get(), u"other"));
  // The handle is valid on the shared stage, but the device belongs to the second computer, so
  // this computer has no text for it.
  auto foreign = LayoutBuilder(*other).SignedDisk("9");
  layout.Portion(new FakeMbrLocation({Extent(foreign->GetHandle(), 0, 1)}));
  EXPECT_EQ(FdiskErrorCode([&] { BuildComputerExtIds(*computer, ExtIdAll); }), 0x10047Fu);

  // Two portions on the same extent say the same thing.
  auto local = StageTests::MakeTestStage();
  WiseObject<FakeComputer> owner(new FakeComputer(local.get(), u"h"));
  LayoutBuilder builder(*owner);
  auto d = builder.SignedDisk("1");
  // The two portions are separate objects with separate ids, but nothing in their texts tells them
  // apart.
  builder.Portion(new FakeMbrLocation({Extent(d->GetHandle(), 0, 1)}));
  builder.Portion(new FakeMbrLocation({Extent(d->GetHandle(), 0, 1)}));
  EXPECT_EQ(FdiskErrorCode([&] { BuildComputerExtIds(*owner, ExtIdAll); }), 0x101C04u);
  (void)disk;
}

TEST_F(ExternalIdentifierTest, ASystemWithoutPortionIsNamedByItsKind) {
  // Several numbers share one word, as 33, 52 and 54 all give "linux". The numbers 16 and 27, on
  // either side of the two Windows values, and 0 give "undefined".
  const std::vector<std::pair<uint32_t, const char*>> cases{
      {51, "media"},   {17, "windows"}, {26, "windows"}, {33, "linux"},      {52, "linux"},
      {54, "linux"},   {38, "macos"},   {16, "undefined"}, {27, "undefined"}, {0, "undefined"},
  };
  for (const auto& c : cases) {
    auto local = StageTests::MakeTestStage();
    // One system for each computer, since two of the same word could not be built together.
    WiseObject<FakeComputer> owner(new FakeComputer(local.get(), u"h"));
    auto system = LayoutBuilder(*owner).System(new FakeOperatingSystem(owner.get(), c.first));
    EXPECT_EQ(BuildComputerExtIds(*owner, ExtIdAll).at(system->GetId().GetNumber()),
              std::string("marker=( h ) item={ type=[ os ] os_type=[ ") + c.second + " ] }")
        << c.first;
  }
  // Two systems of one kind without portion cannot be told apart.
  layout.System(new FakeOperatingSystem(computer.get(), 33));
  // The kinds 33 and 52 differ as numbers, but both are written as "linux", so the texts are
  // equal.
  layout.System(new FakeOperatingSystem(computer.get(), 52));
  EXPECT_EQ(FdiskErrorCode([&] { BuildComputerExtIds(*computer, ExtIdAll); }), 0x101C04u);
}

TEST_F(ExternalIdentifierTest, TheRootFolderIsLowerCasedAndEncodedUpToTheFirstZeroUnit) {
  auto disk = layout.SignedDisk("1");
  auto partition = layout.Portion(new FakeMbrLocation({Extent(disk->GetHandle(), 0, 8)}));
  std::u16string folder = u"\\\u00C4\u0141X";
  // Appended on its own because a string built from a literal pointer would end at a zero unit.
  // The text after it must not appear in the result.
  folder.push_back(u'\0');
  folder += u"tail";
  // The kind is 33, not a Windows one, and the root folder is still written because the system has
  // a portion.
  auto system = layout.System(new FakeOperatingSystem(computer.get(), 33, folder, partition));
  const std::string text = TextOf(*system);
  // Ä becomes ä (0xE4, high byte 00); Ł becomes ł (U+0142: low byte 0x42
  // "B", high byte "01"); X becomes x.
  const std::string expected = std::string("root_folder=[ \\00") + "\xE4" + "00B01x00 ] }";
  // Guards the subtraction below, which is unsigned and would wrap around for a shorter text.
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

TEST_F(ExternalIdentifierTest, TheStageTableHoldsEveryComputerAndArchive) {
  // A foreign computer of the same name with the same disk: equal texts
  // under different ids, both in the table.
  auto disk = layout.SignedDisk("3F2A0C11");
  WiseObject<Fdisk::ComputerImpl> foreign(new FakeComputer(stage.get(), u"host01"));
  // The stage's list is what brings this computer into the table; being built on the stage is not
  // enough for the test's purpose.
  stage->Foreign().emplace(foreign->GetId(), foreign);
  auto twin = LayoutBuilder(*foreign).SignedDisk("3F2A0C11");

  Fakes::FakeBackupImageReader reader({0x22});
  WiseObject<Fdisk::ArchiveImpl> archive(new Fdisk::ArchiveImpl(*stage, Fakes::ArchiveBag(&reader)));
  // Puts the archive itself into the stage, and with it the computer it contains.
  stage->archives.emplace(archive->GetId(), archive);
  // The archive hands out a weak reference; locking it once keeps the computer at hand for the
  // checks below.
  const auto archiveComputer = archive->GetComputers().begin()->second.Lock();

  const ExtIdMap table = Fdisk::BuildStageExtIds(*stage);
  EXPECT_EQ(table.at(disk->GetId().GetNumber()), "marker=( host01 ) " + kDisk);
  // Equal texts are refused within one computer but accepted between two, since each computer is
  // checked as a batch of its own.
  EXPECT_EQ(table.at(twin->GetId().GetNumber()), "marker=( host01 ) " + kDisk);
  EXPECT_EQ(table.at(foreign->GetId().GetNumber()), table.at(computer->GetId().GetNumber()));
  // The reader is given one byte this time, so the marker is a single GUID. The archive's computer
  // below uses the same marker in place of a host name.
  EXPECT_EQ(table.at(archive->GetId().GetNumber()),
            "marker=( 22222222-2222-2222-2222-222222222222 ) item={ type=[ archive ] }");
  EXPECT_EQ(table.at(archiveComputer->GetId().GetNumber()),
            "marker=( 22222222-2222-2222-2222-222222222222 ) item={ type=[ computer ] }");
  // The archive computer's disk description gives no sectors: a fake disk,
  // whose device, the portion of the volume record after it and that
  // portion's group are in the table too.
  ASSERT_EQ(archiveComputer->GetDevices().size(), 1u);
  ASSERT_EQ(archiveComputer->GetPortions().size(), 1u);
  ASSERT_EQ(archiveComputer->GetPortionGroups().size(), 1u);
  EXPECT_EQ(table.count(archiveComputer->GetDevices().begin()->first.GetNumber()), 1u);
  EXPECT_EQ(table.count(archiveComputer->GetPortions().begin()->first.GetNumber()), 1u);
  EXPECT_EQ(table.count(archiveComputer->GetPortionGroups().begin()->first.GetNumber()), 1u);
  // The local computer and its disk, the foreign one and its disk, and the archive make 5. The
  // archive's computer, device, portion and group bring it to 9.
  EXPECT_EQ(table.size(), 9u);

  EXPECT_EQ(Fdisk::MakeExternalIdentifier(stage.get(), twin->GetId()), "marker=( host01 ) " + kDisk);
  // An id that no object has gives an empty text and no error, as long as no archive has gone. A
  // null stage, in contrast, is refused.
  EXPECT_EQ(Fdisk::MakeExternalIdentifier(stage.get(), Fdisk::NewInternalID()), "");
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::MakeExternalIdentifier(nullptr, disk->GetId()); }), 0x10047Fu);
}

TEST_F(ExternalIdentifierTest, AnIdMissingWhileAnArchiveHasGoneNamesTheArchive) {
  {
    Fakes::FakeBackupImageReader reader({0x22});
    WiseObject<Fdisk::ArchiveImpl> archive(new Fdisk::ArchiveImpl(*stage, Fakes::ArchiveBag(&reader)));
    // Only a weak reference is kept, so the archive ends with this block and leaves an entry that
    // can no longer be locked.
    stage->ghosts.emplace(archive->GetId(), Fdisk::WeakObject<Fdisk::ArchiveImpl>(archive));
  }
  auto disk = layout.SignedDisk("1");
  // An id that is found is answered as usual. The archive that has gone matters only when the
  // lookup fails, since the id might have been one of its own.
  EXPECT_EQ(Fdisk::MakeExternalIdentifier(stage.get(), disk->GetId()), "marker=( host01 ) item={ type=[ disk ] serial=[ 1 ] }");
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::MakeExternalIdentifier(stage.get(), Fdisk::NewInternalID()); }), 0x101C0Eu);
}

TEST_F(ExternalIdentifierTest, AFailingComputerFailsEveryQueryOfTheStage) {
  auto disk = layout.SignedDisk("1");
  // A group of this kind has no text, although it has nothing to do with the disk asked for below.
  layout.Group(new Fdisk::MdGroupImpl(), {});
  // The query builds the table of the whole stage before it looks up the id, so one object that
  // cannot be named blocks the answers for all the others.
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::MakeExternalIdentifier(stage.get(), disk->GetId()); }), 0x10047Fu);
}

TEST(CheckExtIdUnique, RefusesATextTheBatchHolds) {
  const ExtIdMap batch{{1, "a"}, {2, "b"}};
  // The helper returns 0 when nothing was thrown, so this line checks that a new text is accepted.
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::CheckExtIdUnique(batch, "c"); }), 0u);
  // The check is on the texts, not on the ids: "b" is refused because entry 2 already has it.
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::CheckExtIdUnique(batch, "b"); }), 0x101C04u);
  // An empty batch holds nothing to clash with.
  EXPECT_EQ(FdiskErrorCode([&] { Fdisk::CheckExtIdUnique(ExtIdMap(), ""); }), 0u);
}

}  // namespace
