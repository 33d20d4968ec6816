// Older packets: a record element of a version below a field's first version
// may lack that field (it keeps its default); from that version on the field
// is required and its absence fails with 0x9C0002.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/serialization/credentials.h"
#include "tests/component/packets/packet_samples.h"
#include "tests/component/packets/packet_testing.h"

namespace {

using namespace PacketSamples;
using namespace PacketTesting;
using Edit = std::function<void(xml_parser::tag&)>;
using Path = std::vector<std::string>;

// The loaders return this code when a required field is absent and 0 when loading succeeds.
constexpr uint32_t kMissing = 0x9C0002;

// One packet, the way to load it and the result it must give. Cases are filled by position, so the
// order of the members matters.
struct Case {
  std::string name;
  Bytes packet;
  // The version handed to the reader. It counts where the element carries no version attribute; an
  // attribute on the element takes precedence, which is why many cases pass 0 here and put the
  // version on the element itself.
  uint64_t readerVersion;
  // Loads the packet into a fresh record; answers the failure code and
  // checks the fields the rule left at their defaults.
  std::function<uint32_t(const Bytes&, uint64_t)> load;
  uint32_t expected;
};

// Makes a loader for a record stored as the named element "arg". The check is copied into the
// returned function, so it outlives this call, and an empty one means that only the code matters.
template <class T>
std::function<uint32_t(const Bytes&, uint64_t)> Loads(std::function<void(const T&)> check = nullptr) {
  return [check](const Bytes& packet, uint64_t version) {
    // A new value-initialised record on each call, so fields missing from the packet show their
    // defaults and the second load, from the binary form, cannot see what the first one left
    // behind.
    T fresh{};
    const uint32_t code = LoadAsElement(packet, fresh, version);
    // After a failure the record may be half filled, so the check is skipped and the code alone is
    // compared.
    if (code == 0 && check) check(fresh);
    return code;
  };
}

// The counterpart of Loads for objects whose concrete class is found while reading. The load
// function opens its own elements inside "arg", so this goes through Read and not LoadAsElement.
// The check can receive a null pointer and has to allow for it.
template <class Base>
std::function<uint32_t(const Bytes&, uint64_t)> LoadsPolymorphic(
    void (*load)(Serialization::Deserializer&, boost::shared_ptr<Base>&),
    std::function<void(const boost::shared_ptr<Base>&)> check = nullptr) {
  return [load, check](const Bytes& packet, uint64_t version) {
    boost::shared_ptr<Base> fresh;
    const uint32_t code = Read(packet, version, [&](Serialization::Deserializer& d) { load(d, fresh); });
    if (code == 0 && check) check(fresh);
    return code;
  };
}

// Saves a complete record and then damages the element at path, so each case differs from a normal
// packet only by its edit. The path starts below the root: {"arg"} is the record itself and
// {"arg", "VersionInformation"} a record inside it.
template <class T>
Bytes RecordPacket(const T& sample, const Path& path, const Edit& edit) {
  return Edited(SaveAsElement(sample), path, edit);
}

// The edit is applied to "impl", the element with the fields of the concrete class. The elements
// around it stay whole, so the reader can still tell which class to create even when the edit
// empties "impl".
Bytes ContextPacket(const boost::shared_ptr<Context>& context, const Edit& edit) {
  return Edited(Packet([&](Serialization::Serializer& s) { Serialization::SaveContext(s, context); }),
                {"arg", "Context", "impl"}, edit);
}

// Does for analyses what ContextPacket does for contexts, with the edit again applied to "impl".
Bytes AnalysisPacket(const boost::shared_ptr<Analysis>& analysis, const Edit& edit) {
  return Edited(Packet([&](Serialization::Serializer& s) { Serialization::SaveAnalysis(s, analysis); }),
                {"arg", "Analysis", "impl"}, edit);
}

// C must derive from both VolumeContext and Context: the first is needed to fill it, the second
// for the conversion on return. Filled optionals matter where a check expects IsInit to be false,
// as that then proves the field was cut.
template <class C>
boost::shared_ptr<Context> FilledVolumeContext() {
  auto c = boost::make_shared<C>();
  FillVolumeContext(*c);
  return c;
}

// The analysis version of the same pattern, with C derived from VolumeAnalysis and Analysis.
template <class C>
boost::shared_ptr<Analysis> FilledVolumeAnalysis() {
  auto a = boost::make_shared<C>();
  FillVolumeAnalysis(*a);
  return a;
}

// These are function pointers, and a pointer does not carry default arguments. Calls through them
// therefore pass nullptr explicitly when there is nothing to check.
const auto LoadContextAs = LoadsPolymorphic<Context>;
const auto LoadAnalysisAs = LoadsPolymorphic<Analysis>;

// Builds the table of cases. Many come in pairs with the same cut at two versions, the lower one
// loading and the higher one failing; where the two are neighbours they pin down the exact version
// from which a field is required. KeepFirst counts child elements in saved order, so inserting or
// moving a field in a record changes what these numbers cut off. A version of 0 given to KeepFirst
// or Without removes the attribute and does not write version 0.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  const Path arg = {"arg"};
  // The small records and the model records, each at its own element.
  cases.push_back({"label rules without their text at 0", RecordPacket(LabelConstraints{3, u"x"}, arg, KeepFirst(1, 0)), 0,
                   Loads<LabelConstraints>([](const LabelConstraints& v) {
                     // The value before the cut must still arrive; otherwise a loader that skipped
                     // everything would pass too.
                     EXPECT_EQ(v.MaximumLength, 3u);
                     EXPECT_EQ(v.LegalLettersRegexp, u"");
                   }),
                   0});
  // The same cut, but the element now says version 5. The reader is still given 0, so the failure
  // comes from the attribute.
  cases.push_back({"label rules without their text at 5", RecordPacket(LabelConstraints{3, u"x"}, arg, KeepFirst(1, 5)), 0,
                   Loads<LabelConstraints>(), kMissing});
  // The third figure, 3, is cut off, so a FreeSpace of 0 can only be the default. Together with
  // the next case this places the field's first version at 3.
  cases.push_back({"block figures without free space at 2", RecordPacket(BlockStats{1, 2, 3}, arg, KeepFirst(2, 2)), 0,
                   Loads<BlockStats>([](const BlockStats& v) { EXPECT_EQ(v.FreeSpace, 0u); }), 0});
  cases.push_back({"block figures without free space at 3", RecordPacket(BlockStats{1, 2, 3}, arg, KeepFirst(2, 3)), 0,
                   Loads<BlockStats>(), kMissing});
  cases.push_back({"sub-disk ending after its sector size at 2", RecordPacket(SampleSubDisk(3), arg, KeepFirst(4, 2)), 0,
                   Loads<SubDisk>([](const SubDisk& v) {
                     EXPECT_EQ(v.SectorSize, 512u);
                     // The sample had PlexIndex 3 and VolumeOffset 9, so zeros here show defaults
                     // and not values read.
                     EXPECT_EQ(v.PlexIndex, 0u);
                     EXPECT_EQ(v.VolumeOffset, 0u);
                   }),
                   0});
  cases.push_back({"sub-disk ending after its sector size at 3", RecordPacket(SampleSubDisk(3), arg, KeepFirst(4, 3)), 0,
                   Loads<SubDisk>(), kMissing});
  // Sixteen children reach as far as the interface type. Heads falls back from 255 to 0 and
  // IsRemovable from true to false.
  cases.push_back({"disk without geometry at 4", RecordPacket(SampleDisk(), arg, KeepFirst(16, 4)), 0,
                   Loads<Disk>([](const Disk& v) {
                     EXPECT_EQ(v.InterfaceType, u"IFACE_SATA");
                     EXPECT_EQ(v.Heads, 0u);
                     EXPECT_FALSE(v.IsRemovable);
                   }),
                   0});
  cases.push_back({"disk without geometry at 5", RecordPacket(SampleDisk(), arg, KeepFirst(16, 5)), 0, Loads<Disk>(),
                   kMissing});
  cases.push_back({"volume ending after IsService at 2", RecordPacket(SampleVolume(), arg, KeepFirst(17, 2)), 0,
                   Loads<Volume>([](const Volume& v) {
                     EXPECT_TRUE(v.IsBoot);
                     EXPECT_FALSE(v.IsRetained);
                     EXPECT_EQ(v.MbrSpecificPartitionType, 0);
                   }),
                   0});
  // One child more than in the case before, so IsRetained is now read. What follows it may be
  // absent at 3 but not at 4, as the next case shows.
  cases.push_back({"volume ending after IsRetained at 3", RecordPacket(SampleVolume(), arg, KeepFirst(18, 3)), 0,
                   Loads<Volume>([](const Volume& v) { EXPECT_TRUE(v.IsRetained); }), 0});
  cases.push_back({"volume ending after IsRetained at 4", RecordPacket(SampleVolume(), arg, KeepFirst(18, 4)), 0,
                   Loads<Volume>(), kMissing});
  // PartitionNumber may be absent even at 5, so the failure at 4 in the case above is due to
  // another field after IsRetained.
  cases.push_back({"volume without its partition number at 5",
                   RecordPacket(SampleVolume(), arg, Without("PartitionNumber", 5)), 0,
                   Loads<Volume>([](const Volume& v) {
                     EXPECT_EQ(v.MbrSpecificPartitionType, 7);
                     EXPECT_EQ(v.PartitionNumber, 0u);
                   }),
                   0});
  // Removes one element and leaves the rest in place, so a gap inside the record is covered as
  // well as a short tail.
  cases.push_back({"file system without its error at 5", RecordPacket(SampleFileSystem(), arg, Without("Error", 5)), 0,
                   Loads<FileSystem>(), kMissing});
  cases.push_back({"file system ending anywhere at 0", RecordPacket(SampleFileSystem(), arg, KeepFirst(6, 0)), 0,
                   Loads<FileSystem>([](const FileSystem& v) {
                     EXPECT_EQ(v.FSType, u"FS_NTFS");
                     // The sample does carry an error, so an unset one here means that the field
                     // was left alone.
                     EXPECT_FALSE(v.Error.IsInit);
                   }),
                   0});
  // The cut removes only what follows IsBootableMedia. An empty map instead of the sample's two
  // entries shows the default, and the next case makes the field required from 2.
  cases.push_back({"system without online statuses at 1", RecordPacket(SampleOperatingSystem(), arg, KeepFirst(10, 1)), 0,
                   Loads<OperatingSystem>([](const OperatingSystem& v) {
                     EXPECT_TRUE(v.IsBootableMedia);
                     EXPECT_TRUE(v.DisksOnlineStatuses.empty());
                   }),
                   0});
  cases.push_back({"system without online statuses at 2", RecordPacket(SampleOperatingSystem(), arg, KeepFirst(10, 2)), 0,
                   Loads<OperatingSystem>(), kMissing});
  // Here the cut and the version go to the nested element, while the system around it keeps the
  // version it was saved with.
  cases.push_back({"version information without capabilities at 3",
                   RecordPacket(SampleOperatingSystem(), {"arg", "VersionInformation"}, KeepFirst(4, 3)), 0,
                   Loads<OperatingSystem>([](const OperatingSystem& v) {
                     EXPECT_FALSE(v.VersionInformation.Capabilities.IsInit);
                     EXPECT_TRUE(v.VersionInformation.ProductType.IsInit);
                     // Both statuses come after the shortened element, so reading them proves that
                     // the lower version ended with that element and that the outer record went on
                     // at the right place.
                     EXPECT_EQ(v.DisksOnlineStatuses.size(), 2u);
                   }),
                   0});
  cases.push_back({"version information without capabilities at 4",
                   RecordPacket(SampleOperatingSystem(), {"arg", "VersionInformation"}, KeepFirst(4, 4)), 0,
                   Loads<OperatingSystem>(), kMissing});
  // Only the id, the spaces and the disks remain. Without a version attribute and with reader
  // version 0 the rest defaults; version 1 already makes part of it required.
  cases.push_back({"group ending after its disks at 0", RecordPacket(SampleGroup(), arg, KeepFirst(3, 0)), 0,
                   Loads<DiskGroup>([](const DiskGroup& v) {
                     EXPECT_EQ(v.Disks.size(), 1u);
                     EXPECT_EQ(v.Scheme, u"");
                     EXPECT_FALSE(v.IsForeign);
                   }),
                   0});
  cases.push_back({"group ending after its disks at 1", RecordPacket(SampleGroup(), arg, KeepFirst(3, 1)), 0,
                   Loads<DiskGroup>(), kMissing});
  // Version 0 accepts a view that stops at its id, so the crypto bytes and VerifyBefore, both set
  // in the sample, come back as defaults.
  cases.push_back({"view ending after its id at 0", RecordPacket(SampleView(), arg, KeepFirst(5, 0)), 0,
                   Loads<View>([](const View& v) {
                     EXPECT_EQ(v.ID, G(70));
                     EXPECT_TRUE(v.CryptoInformation.empty());
                     EXPECT_FALSE(v.VerifyBefore);
                   }),
                   0});
  cases.push_back({"view ending after its id at 5", RecordPacket(SampleView(), arg, KeepFirst(5, 5)), 0, Loads<View>(),
                   kMissing});
  // Each failed open takes the element meant for the next field with it.
  cases.push_back({"view without its script at 0", RecordPacket(SampleView(), arg, Without("Script", 0)), 0,
                   Loads<View>([](const View& v) {
                     // This element is still in the packet, yet its value is lost: the attempt to
                     // open Script used it up, the attempt to open SourceArchiveUri then met the
                     // element after it, and so on to the end. The load still returns 0, as
                     // nothing is required at version 0.
                     EXPECT_EQ(v.SourceArchiveUri, u"");
                     EXPECT_FALSE(v.Target);
                     EXPECT_FALSE(v.VerifyBefore);
                   }),
                   0});
  {
    Checkpoint checkpoint;
    checkpoint.Precondition = SampleView();
    checkpoint.Description = u"d";
    // Clearing the attributes of the outer element, together with KeepFirst(5, 0) on the view,
    // leaves neither record with a version of its own. The same packet can then be read at 0 and
    // at 1 with the reader's version deciding.
    const Bytes old = Edited(SaveAsElement(checkpoint), arg, [](xml_parser::tag& t) { t.attributes.clear(); });
    cases.push_back({"checkpoint whose view ends after its id at 0", Edited(old, {"arg", "Precondition"}, KeepFirst(5, 0)),
                     0, Loads<Checkpoint>([](const Checkpoint& v) {
                       EXPECT_TRUE(v.Precondition.CryptoInformation.empty());
                       // The description follows the view, so it is found only if leaving the
                       // short view does not disturb the outer record.
                       EXPECT_EQ(v.Description, u"d");
                     }),
                     0});
    // Identical bytes to the case before; only the reader's version changes the outcome.
    cases.push_back({"checkpoint whose view ends after its id at 1", Edited(old, {"arg", "Precondition"}, KeepFirst(5, 0)),
                     1, Loads<Checkpoint>(), kMissing});
  }
  {
    CheckFileSystemContext check;
    // The value itself is never compared, because the element is removed and the load has to fail.
    check.CheckFSMode = 1;
    const Bytes packet = Packet([&](Serialization::Serializer& s) {
      Serialization::SaveSharedPtr(s, Serialization::ElementInfo("ctx"), boost::make_shared<CheckFileSystemContext>(check));
    });
    // Version 5 is set on "ptr_value", the innermost element, where the pointed-to fields are. It
    // applies although the reader is given 0.
    cases.push_back({"check context in its pointer without its mode",
                     Edited(packet, {"arg", "ctx", "shared_ptr", "raw_ptr", "ptr_value"}, Without("CheckFSMode", 5)), 0,
                     [](const Bytes& p, uint64_t version) {
                       // A loader written out by hand, because LoadSharedPtr also needs the
                       // element name, which the function type taken by LoadsPolymorphic has no
                       // place for.
                       boost::shared_ptr<CheckFileSystemContext> fresh;
                       return Read(p, version, [&](Serialization::Deserializer& d) {
                         Serialization::LoadSharedPtr(d, Serialization::ElementInfo("ctx"), fresh);
                       });
                     },
                     kMissing});
  }
  // Contexts: the version in force at "impl" comes from the reader here.
  auto opcodeIs = [](OperationCode code) {
    // Testing c first turns a null pointer into a failed expectation instead of a crash.
    return [code](const boost::shared_ptr<Context>& c) { EXPECT_TRUE(c && c->Opcode == code); };
  };
  // The body is empty, so the expected code cannot come from the packet. It has to be the one a
  // newly created DeleteVolumeContext already holds.
  cases.push_back({"delete context with an empty body at 0",
                   ContextPacket(boost::make_shared<DeleteVolumeContext>(), KeepFirst(0, 0)), 0,
                   LoadContextAs(Serialization::LoadContext, opcodeIs(OPERATION_DELETE_VOLUME)), 0});
  // A default-constructed context is enough here, since the outcome depends on which elements are
  // present and not on their values. The pass count is required from 5 on.
  cases.push_back({"clear-disk context without its pass count at 4",
                   ContextPacket(boost::make_shared<ClearDiskContext>(), KeepFirst(2, 0)), 4,
                   LoadContextAs(Serialization::LoadContext, nullptr), 0});
  cases.push_back({"clear-disk context without its pass count at 5",
                   ContextPacket(boost::make_shared<ClearDiskContext>(), KeepFirst(2, 0)), 5,
                   LoadContextAs(Serialization::LoadContext, nullptr), kMissing});
  // The same two elements are accepted at 1 and refused at 2, so this class has an earlier limit
  // than the clear-disk context.
  cases.push_back({"change-disk context with two elements at 1",
                   ContextPacket(boost::make_shared<ChangeDiskContext>(), KeepFirst(2, 0)), 1,
                   LoadContextAs(Serialization::LoadContext, nullptr), 0});
  cases.push_back({"change-disk context with two elements at 2",
                   ContextPacket(boost::make_shared<ChangeDiskContext>(), KeepFirst(2, 0)), 2,
                   LoadContextAs(Serialization::LoadContext, nullptr), kMissing});
  {
    // "Opcode" put first, where the conversion context has "DiskID".
    const Edit opcodeFirst = [](xml_parser::tag& t) {
      // Moving the pointer out leaves an empty slot at the end, which RemoveChild then drops along
      // with its text entry. The element needs at least one child, as back() on an empty vector is
      // undefined.
      std::unique_ptr<xml_parser::tag> last = std::move(t.children.back());
      RemoveChild(t, t.children.size() - 1);
      t.InsertChild(0, std::move(last));
    };
    // All the elements are present and only their order is wrong. At 0 the mismatch is tolerated,
    // while at 1 the field expected first counts as missing, so order is as much a part of the
    // format as presence.
    cases.push_back({"conversion context with its code first at 0",
                     ContextPacket(boost::make_shared<ConvertDiskContext>(), opcodeFirst), 0,
                     LoadContextAs(Serialization::LoadContext, nullptr), 0});
    cases.push_back({"conversion context with its code first at 1",
                     ContextPacket(boost::make_shared<ConvertDiskContext>(), opcodeFirst), 1,
                     LoadContextAs(Serialization::LoadContext, nullptr), kMissing});
  }
  cases.push_back({"open-computer context without its result at 3",
                   ContextPacket(boost::make_shared<OpenLocalComputerContext>(), KeepFirst(1, 0)), 3,
                   LoadContextAs(Serialization::LoadContext, opcodeIs(OPERATION_OPEN_LOCAL_COMPUTER)), 0});
  cases.push_back({"create context ending after its system id at 2",
                   ContextPacket(FilledVolumeContext<CreateVolumeContext>(), KeepFirst(22, 0)), 2,
                   LoadContextAs(Serialization::LoadContext,
                                 [](const boost::shared_ptr<Context>& c) {
                                   auto v = boost::dynamic_pointer_cast<CreateVolumeContext>(c);
                                   // ASSERT_TRUE leaves only this lambda when the cast gives null,
                                   // so the lines below never use a null pointer and the remaining
                                   // cases still run.
                                   ASSERT_TRUE(v);
                                   EXPECT_TRUE(v->Space.IsInit);
                                   // FillVolumeContext did set both of these, so finding them
                                   // unset shows that they lay beyond the 22 elements kept.
                                   EXPECT_FALSE(v->PreferableSpace.IsInit);
                                   EXPECT_FALSE(v->SpacePerINode.IsInit);
                                 }),
                   0});
  // One element fewer than the case before, at the same version. Child 22, the system id, is
  // therefore required at 2 while those after it are not.
  cases.push_back({"create context without its system id at 2",
                   ContextPacket(FilledVolumeContext<CreateVolumeContext>(), KeepFirst(21, 0)), 2,
                   LoadContextAs(Serialization::LoadContext, nullptr), kMissing});
  // SpacePerINode may be absent from a create context at 4. The break-mirror case below refuses
  // the same gap at the same version, so a field's first version belongs to the class that writes
  // it and not to the shared base.
  cases.push_back({"create context without SpacePerINode at 4",
                   ContextPacket(FilledVolumeContext<CreateVolumeContext>(), KeepFirst(25, 0)), 4,
                   LoadContextAs(Serialization::LoadContext, nullptr), 0});
  // At 2 this class still requires nothing at all, unlike the create context, which already needs
  // its system id.
  cases.push_back({"format context with an empty body at 2",
                   ContextPacket(FilledVolumeContext<FormatVolumeContext>(), KeepFirst(0, 0)), 2,
                   LoadContextAs(Serialization::LoadContext, opcodeIs(OPERATION_FORMAT_VOLUME)), 0});
  cases.push_back({"format context without its last two at 3",
                   ContextPacket(FilledVolumeContext<FormatVolumeContext>(), KeepFirst(23, 0)), 3,
                   LoadContextAs(Serialization::LoadContext, nullptr), 0});
  // Without is used here because it finds the element by name and so does not depend on its
  // position in this class.
  cases.push_back({"break-mirror context without SpacePerINode at 4",
                   ContextPacket(FilledVolumeContext<BreakMirrorContext>(), Without("SpacePerINode", 0)), 4,
                   LoadContextAs(Serialization::LoadContext, nullptr), kMissing});
  cases.push_back({"repair-column context with an empty body at 4",
                   ContextPacket(boost::make_shared<RepairRaidColumnContext>(), KeepFirst(0, 0)), 4,
                   LoadContextAs(Serialization::LoadContext, opcodeIs(OPERATION_REPAIR_COLUMN)), 0});
  // The pair with the case above shows that the first requirement of this class starts at 5.
  cases.push_back({"repair-column context with an empty body at 5",
                   ContextPacket(boost::make_shared<RepairRaidColumnContext>(), KeepFirst(0, 0)), 5,
                   LoadContextAs(Serialization::LoadContext, nullptr), kMissing});
  // The path leads through the optional and the list to the first item, which gets version 5 while
  // the reader is given 3. The item's own version wins, so Size is required. Size is itself
  // optional, but its element must still be there.
  cases.push_back({"preferred disk of version 5 without its size",
                   Edited(Packet([](Serialization::Serializer& s) {
                            Serialization::SaveContext(s, FilledVolumeContext<CreateVolumeContext>());
                          }),
                          {"arg", "Context", "impl", "PreferableSpace", "optional", "value", "list", "item"},
                          Without("Size", 5)),
                   3, LoadContextAs(Serialization::LoadContext, nullptr), kMissing});
  // Analyses.
  cases.push_back({"create analysis without its last three at 3",
                   AnalysisPacket(FilledVolumeAnalysis<CreateVolumeAnalysis>(), KeepFirst(12, 0)), 3,
                   LoadAnalysisAs(Serialization::LoadAnalysis,
                                  [](const boost::shared_ptr<Analysis>& a) {
                                    auto v = boost::dynamic_pointer_cast<CreateVolumeAnalysis>(a);
                                    ASSERT_TRUE(v);
                                    // The twelve elements kept include the block figures, while
                                    // the three after them fall back to unset although the sample
                                    // filled them.
                                    EXPECT_TRUE(v->BlockStatsInformation.IsInit);
                                    EXPECT_FALSE(v->VolumeSizeRestrictions.IsInit);
                                    EXPECT_FALSE(v->SpacePerINodeRestrictions.IsInit);
                                  }),
                   0});
  // Dropping the twelfth element as well turns success into failure at the same version, so the
  // boundary lies between it and the thirteenth.
  cases.push_back({"create analysis without its last four at 3",
                   AnalysisPacket(FilledVolumeAnalysis<CreateVolumeAnalysis>(), KeepFirst(11, 0)), 3,
                   LoadAnalysisAs(Serialization::LoadAnalysis, nullptr), kMissing});
  cases.push_back({"create analysis without VolumeSizeRestrictions at 3",
                   AnalysisPacket(FilledVolumeAnalysis<CreateVolumeAnalysis>(), Without("VolumeSizeRestrictions", 0)), 3,
                   LoadAnalysisAs(Serialization::LoadAnalysis,
                                  [](const boost::shared_ptr<Analysis>& a) {
                                    auto v = boost::dynamic_pointer_cast<CreateVolumeAnalysis>(a);
                                    ASSERT_TRUE(v);
                                    // Neither of these was removed. Opening the absent
                                    // VolumeSizeRestrictions uses up the file systems element,
                                    // opening that one uses up the last, and nothing is left for
                                    // SpacePerINodeRestrictions.
                                    EXPECT_FALSE(v->FileSystemsInformation.IsInit);
                                    EXPECT_FALSE(v->SpacePerINodeRestrictions.IsInit);
                                  }),
                   0});
  cases.push_back({"repair-column analysis with an empty body at 4",
                   AnalysisPacket(boost::make_shared<RepairRaidColumnAnalysis>(), KeepFirst(0, 0)), 4,
                   LoadAnalysisAs(Serialization::LoadAnalysis, nullptr), 0});
  // A filled analysis that lacks a single element fails at 5, whereas at 4 even an empty body was
  // accepted.
  cases.push_back({"repair-column analysis without IsBoot at 5",
                   AnalysisPacket(FilledVolumeAnalysis<RepairRaidColumnAnalysis>(), Without("IsBoot", 0)), 5,
                   LoadAnalysisAs(Serialization::LoadAnalysis, nullptr), kMissing});
  // The clear-disk analysis may lack its code at 4, but the move analysis in the next case may
  // not. The rule has to be looked up for each class.
  cases.push_back({"clear-disk analysis without its code at 4",
                   AnalysisPacket(boost::make_shared<ClearDiskAnalysis>(), KeepFirst(0, 0)), 4,
                   LoadAnalysisAs(Serialization::LoadAnalysis, nullptr), 0});
  cases.push_back({"move analysis without its code at 4",
                   AnalysisPacket(FilledVolumeAnalysis<MoveVolumeAnalysis>(), Without("Opcode", 0)), 4,
                   LoadAnalysisAs(Serialization::LoadAnalysis, nullptr), kMissing});
  // The code alone is enough at 4; at 5 the copy-disk analysis needs more than that.
  cases.push_back({"copy-disk analysis with its code alone at 4",
                   AnalysisPacket(boost::make_shared<CopyDiskAnalysis>(), KeepFirst(1, 0)), 4,
                   LoadAnalysisAs(Serialization::LoadAnalysis, nullptr), 0});
  cases.push_back({"copy-disk analysis with its code alone at 5",
                   AnalysisPacket(boost::make_shared<CopyDiskAnalysis>(), KeepFirst(1, 0)), 5,
                   LoadAnalysisAs(Serialization::LoadAnalysis, nullptr), kMissing});
  // The records that only come from the host, from hand-made packets.
  const std::string id = "<ID>10000001-0001-4000-0708-090A0B0C0D0E</ID>";
  cases.push_back({"computer identifier with its id alone at 0", Fixture("<arg>" + id + "</arg>"), 0,
                   Loads<ComputerIdentifier>([](const ComputerIdentifier& v) {
                     // The handwritten id is G(1) in text form: data1 is 10000001, data2 0001,
                     // data3 4000, and the bytes run from 7 to 14.
                     EXPECT_EQ(v.ID, G(1));
                     EXPECT_EQ(v.ArchiveUri, u"");
                     EXPECT_EQ(v.SliceID, Guid());
                     EXPECT_EQ(v.LoginCredentials.password, u"");
                   }),
                   0});
  // With handwritten XML the version attribute is part of the string, and the reader again gets 0.
  cases.push_back({"computer identifier with its id alone at 1", Fixture("<arg version=\"1\">" + id + "</arg>"), 0,
                   Loads<ComputerIdentifier>(), kMissing});
  cases.push_back({"search request with its pattern alone at 0", Fixture("<arg><Pattern>AQI=</Pattern></arg>"), 0,
                   Loads<SearchRequest>([](const SearchRequest& v) {
                     // Binary fields are Base64 in the text form, and "AQI=" stands for the two
                     // bytes 1 and 2.
                     EXPECT_EQ(v.Pattern, (std::vector<uint8_t>{1, 2}));
                     EXPECT_FALSE(v.CodePage.IsInit);
                     EXPECT_FALSE(v.IgnoreCase.IsInit);
                     EXPECT_FALSE(v.SearchAtSectorOffset.IsInit);
                   }),
                   0});
  cases.push_back({"search request with its pattern alone at 5",
                   Fixture("<arg version=\"5\"><Pattern>AQI=</Pattern></arg>"), 0, Loads<SearchRequest>(), kMissing});
  return cases;
}

// Runs each case twice, once from text and once from the binary form, and expects the same code
// both times. A rule that holds in only one of the two readers therefore fails here.
TEST(PacketFirstVersions, MissingTrailingFieldsAreToleratedBelowTheirVersionOnly) {
  for (const Case& c : Cases()) {
    // Adds the case name to any failure below, including those raised inside a check.
    SCOPED_TRACE(c.name);
    // EXPECT and not ASSERT, so one failing case does not hide the others; the packet text is
    // printed to show what was read.
    EXPECT_EQ(c.load(c.packet, c.readerVersion), c.expected) << Text(c.packet);
    // The binary form of the same tree reads the same way.
    EXPECT_EQ(c.load(ToBinary(c.packet), c.readerVersion), c.expected);
  }
}

}  // namespace
