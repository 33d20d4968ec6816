// Locations of portions: kind codes, the three visitors, extents and sizes,
// deep clones and the kind-specific answers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/model/location.h"

namespace {

using Fdisk::LocationCommonData;
using Fdisk::LocationImpl;
using Fdisk::WiseObject;
using Extents = std::list<LocationCommonData>;

// Every extent gets the same non-empty schemeTypes, so the later element-by-element comparisons
// have a list whose loss would show. Without a device argument the handle stays empty, which
// ToDiskRange reports as disk 0.
LocationCommonData Extent(uint64_t start, uint64_t size, const Fdisk::ObjectHandle& device = Fdisk::ObjectHandle()) {
  LocationCommonData extent;
  extent.device = device;
  extent.start = start;
  extent.size = size;
  extent.schemeTypes = {2, 1};
  return extent;
}

// Nothing here checks the parse, so callers must pass well-formed GUID text. A mistyped one would
// show up only in a later comparison, if at all.
Common::Guid GuidOf(const char* text) {
  Common::Guid guid;
  Common::Guid::FromString(guid, text);
  return guid;
}

// The entry's own sector count (2000) and start (63) are fixed here and do not follow the extent.
// Mbr(Extent(1, 500)) therefore has an extent that starts at 1 but an entry that says 63, and a
// test that reads both must choose its extent with that in mind.
std::unique_ptr<Fdisk::MbrLocationImpl> Mbr(const LocationCommonData& extent, uint32_t kind = 0,
                                            uint32_t hidden = 0, uint8_t active = 1) {
  return std::unique_ptr<Fdisk::MbrLocationImpl>(new Fdisk::MbrLocationImpl(
      extent, kind, 0x83, 2000, 63, 1, hidden, active, Fdisk::MbrLocationImpl::PartitionNumbers{{5, 3, 0}}));
}

// The inner entry is borrowed only for the call, as the GPT location makes its own copy. The
// attributes set both the highest and the lowest of the 64 bits, so cutting them to 32 bits would
// change the value read back.
std::unique_ptr<Fdisk::GptLocationImpl> Gpt(const LocationCommonData& extent, const char* type,
                                            const Fdisk::MbrLocationImpl* inner = nullptr) {
  return std::unique_ptr<Fdisk::GptLocationImpl>(
      new Fdisk::GptLocationImpl(extent, u"EFI system", GuidOf(type), GuidOf("11111111-2222-3333-4444-555555555555"),
                                 GuidOf("66666666-7777-8888-9999-AAAAAAAAAAAA"), 0x8000000000000001ULL, inner));
}

// Returns equal values on each call, so a test can compare a location's group with a second
// Group() instead of keeping the first.
Fdisk::LdmLocationImpl::GroupInfo Group() {
  Fdisk::LdmLocationImpl::GroupInfo info;
  info.groupNumber = 4;
  info.name = "HOSTDg0";
  info.guid = GuidOf("0D0D0D0D-1111-2222-3333-444444444444");
  return info;
}

// The volume size of 777 is passed separately from the extents and deliberately matches no sum of
// them: extents of 100 and 200 still make a volume of 777. The lower locations are passed as
// shared handles, not as copies.
std::unique_ptr<Fdisk::LdmLocationImpl> Ldm(const Extents& extents,
                                            const Fdisk::LdmLocationImpl::LowerLocations& lower = {}) {
  return std::unique_ptr<Fdisk::LdmLocationImpl>(new Fdisk::LdmLocationImpl(
      extents, 5, 2, GuidOf("ABABABAB-1111-2222-3333-444444444444"), Group(), 777, 1, 0, lower));
}

// Records which visit of each visitor a location calls, and of what
// constness.
struct Seen : Fdisk::Portion::LocationShallowVisitor,
              Fdisk::Portion::LocationDeepVisitor,
              Fdisk::LocationImplVisitor {
  // Each string keeps only the latest visit of its visitor, and one that is still empty means that
  // visitor was never called back. Use a new Seen for each location, or an old answer could pass
  // for a new one.
  std::string shallow, deep, impl;

  // Throughout this struct the const overload writes the text of its non-const twin with "const "
  // in front. The kind test builds its expected strings by that rule, so a new pair must keep to
  // it.
  void Visit(Fdisk::PlainLocation&) override { shallow = "plain"; }
  void Visit(const Fdisk::PlainLocation&) override { shallow = "const plain"; }
  void Visit(Fdisk::ComplexLocation&) override { shallow = "complex"; }
  void Visit(const Fdisk::ComplexLocation&) override { shallow = "const complex"; }
  void Visit(Fdisk::ArchiveLocation&) override { Both("archive"); }
  void Visit(const Fdisk::ArchiveLocation&) override { Both("const archive"); }
  void Visit(Fdisk::UnsupportedLocation&) override { Both("unsupported"); }
  void Visit(const Fdisk::UnsupportedLocation&) override { Both("const unsupported"); }

  void Visit(Fdisk::MbrLocation&) override { deep = "mbr"; }
  void Visit(const Fdisk::MbrLocation&) override { deep = "const mbr"; }
  void Visit(Fdisk::GptLocation&) override { deep = "gpt"; }
  void Visit(const Fdisk::GptLocation&) override { deep = "const gpt"; }
  void Visit(Fdisk::LdmLocation&) override { deep = "ldm"; }
  void Visit(const Fdisk::LdmLocation&) override { deep = "const ldm"; }
  void Visit(Fdisk::RawLocation&) override { deep = "raw"; }
  void Visit(const Fdisk::RawLocation&) override { deep = "const raw"; }
  void Visit(Fdisk::AppleLocation&) override { deep = "apple"; }
  void Visit(const Fdisk::AppleLocation&) override { deep = "const apple"; }
  void Visit(Fdisk::MdLocation&) override { deep = "md"; }
  void Visit(const Fdisk::MdLocation&) override { deep = "const md"; }

  // The Impl classes are separate parameter types, so archive and unsupported get overloads of
  // their own here and need no flag to tell the visitors apart.
  void Visit(Fdisk::MbrLocationImpl&) override { impl = "mbr"; }
  void Visit(const Fdisk::MbrLocationImpl&) override { impl = "const mbr"; }
  void Visit(Fdisk::GptLocationImpl&) override { impl = "gpt"; }
  void Visit(const Fdisk::GptLocationImpl&) override { impl = "const gpt"; }
  void Visit(Fdisk::LdmLocationImpl&) override { impl = "ldm"; }
  void Visit(const Fdisk::LdmLocationImpl&) override { impl = "const ldm"; }
  void Visit(Fdisk::RawLocationImpl&) override { impl = "raw"; }
  void Visit(const Fdisk::RawLocationImpl&) override { impl = "const raw"; }
  void Visit(Fdisk::AppleLocationImpl&) override { impl = "apple"; }
  void Visit(const Fdisk::AppleLocationImpl&) override { impl = "const apple"; }
  void Visit(Fdisk::MdLocationImpl&) override { impl = "md"; }
  void Visit(const Fdisk::MdLocationImpl&) override { impl = "const md"; }
  void Visit(Fdisk::ArchiveLocationImpl&) override { impl = "archive"; }
  void Visit(const Fdisk::ArchiveLocationImpl&) override { impl = "const archive"; }
  void Visit(Fdisk::UnsupportedLocationImpl&) override { impl = "unsupported"; }
  void Visit(const Fdisk::UnsupportedLocationImpl&) override { impl = "const unsupported"; }

  // The archive and unsupported kinds are their own category, so the
  // shallow and the deep visitor share the overload; the caller tells which
  // visitor it ran.
  bool shallowRun = false;
  // Both branches are std::string members, so the conditional yields the member itself and the
  // assignment writes into it. The flag must be set before each shallow or deep Accept; a stale
  // one puts the text into the other string.
  void Both(const char* what) { (shallowRun ? shallow : deep) = what; }
};

// Runs all three visitors twice, first on the mutable location and then through a const reference.
// Seen derives from all three visitor bases, so the casts are what select the Accept overload; a
// bare Seen would be ambiguous. The two passes need separate objects because the second would
// overwrite the strings of the first.
void RunAll(LocationImpl& location, Seen& seen, Seen& constSeen) {
  seen.shallowRun = true;
  location.Accept(static_cast<Fdisk::Portion::LocationShallowVisitor&>(seen));
  seen.shallowRun = false;
  location.Accept(static_cast<Fdisk::Portion::LocationDeepVisitor&>(seen));
  location.Accept(static_cast<Fdisk::LocationImplVisitor&>(seen));

  // The const reference makes overload resolution take the const Accept, which is the one expected
  // to call the const visits.
  const LocationImpl& readOnly = location;
  constSeen.shallowRun = true;
  readOnly.Accept(static_cast<Fdisk::Portion::LocationShallowVisitor&>(constSeen));
  constSeen.shallowRun = false;
  readOnly.Accept(static_cast<Fdisk::Portion::LocationDeepVisitor&>(constSeen));
  readOnly.Accept(static_cast<Fdisk::LocationImplVisitor&>(constSeen));
}

// One row of expected answers for a kind. The row holds a factory and not a location because
// std::function can be copied, as returning the rows from a braced list requires, while a
// unique_ptr cannot.
struct KindCase {
  // Serves as the trace label and, in the kind test, also as the text the Impl visitor must
  // record, so it has to match the strings in Seen exactly.
  const char* name;
  std::function<std::unique_ptr<LocationImpl>()> make;
  // The value GetType must return. The kinds in the table use distinct single bits, from 1 for raw
  // up to 0x8000 for unsupported, except archive, which answers 0.
  uint32_t code;
  const char* shallow;
  const char* deep;
  size_t extents;
  uint64_t size;
};

// The GPT type of an ordinary data partition. The service test relies on it not counting as a
// service partition.
const char* const kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// The size column shows where each kind takes its size from: plain kinds from their one extent,
// the dynamic volume from the 777 given to it, and the archive from its constructor although it
// has no extents at all.
std::vector<KindCase> KindCases() {
  return {
      {"mbr", [] { return std::unique_ptr<LocationImpl>(Mbr(Extent(63, 2000))); }, 2, "plain", "mbr", 1, 2000},
      {"gpt", [] { return std::unique_ptr<LocationImpl>(Gpt(Extent(2048, 4096), kBasicData)); }, 8, "plain", "gpt",
       1, 4096},
      {"raw",
       [] { return std::unique_ptr<LocationImpl>(new Fdisk::RawLocationImpl(Extent(0, 1 << 20), 1)); },
       1, "plain", "raw", 1, 1 << 20},
      {"apple",
       [] {
         return std::unique_ptr<LocationImpl>(
             new Fdisk::AppleLocationImpl(Extent(1, 63), "Apple", "Apple_partition_map", 1));
       },
       4, "plain", "apple", 1, 63},
      {"ldm", [] { return std::unique_ptr<LocationImpl>(Ldm({Extent(10, 100), Extent(20, 200)})); }, 0x10,
       "complex", "ldm", 2, 777},
      {"md",
       [] {
         // The expected size is the plain sum of the members, 100 + 300 = 400, even though the
         // level is RAID-1. It is not the capacity a mirror would offer.
         return std::unique_ptr<LocationImpl>(
             new Fdisk::MdLocationImpl({Extent(0, 100), Extent(0, 300)}, Common::Guid(), Fdisk::MdLocation::kRaid1));
       },
       0x20, "complex", "md", 2, 400},
      {"archive", [] { return std::unique_ptr<LocationImpl>(new Fdisk::ArchiveLocationImpl(3, 9999)); }, 0,
       "archive", "archive", 0, 9999},
      {"unsupported",
       [] { return std::unique_ptr<LocationImpl>(new Fdisk::UnsupportedLocationImpl({})); }, 0x8000,
       "unsupported", "unsupported", 0, 0},
  };
}

// Takes each row through the direct answers, then the visitors, then a clone. The clone is checked
// by the Impl visitor alone, since that names the concrete class and is stricter than the shallow
// or deep category.
TEST(Locations, EachKindAnswersItsCodeVisitsExtentsAndSize) {
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LocationImpl> location = c.make();
    EXPECT_EQ(c.code, location->GetType());
    EXPECT_EQ(c.extents, location->GetCommonData().size());
    EXPECT_EQ(c.size, location->GetSize());

    Seen seen, constSeen;
    RunAll(*location, seen, constSeen);
    EXPECT_EQ(c.shallow, seen.shallow);
    EXPECT_EQ(c.deep, seen.deep);
    EXPECT_EQ(c.name, seen.impl);
    // The const pass must reach the same kind as the mutable one, differing only in the prefix; a
    // const Accept that called a non-const visit would fail here.
    EXPECT_EQ(std::string("const ") + c.shallow, constSeen.shallow);
    EXPECT_EQ(std::string("const ") + c.deep, constSeen.deep);
    EXPECT_EQ(std::string("const ") + c.name, constSeen.impl);

    // A clone is of the same kind with the same extents.
    std::unique_ptr<LocationImpl> clone = location->Clone();
    ASSERT_NE(clone.get(), location.get());
    Seen cloneSeen, cloneConst;
    RunAll(*clone, cloneSeen, cloneConst);
    EXPECT_EQ(c.name, cloneSeen.impl);
    EXPECT_EQ(c.size, clone->GetSize());
    // Both lists are held in locals so that the iterators below stay valid for the whole loop.
    const Extents a = location->GetCommonData(), b = clone->GetCommonData();
    // This has to stop the test and not just report, because the loop watches only the end of the
    // first list and would run past the end of a shorter second one.
    ASSERT_EQ(a.size(), b.size());
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      EXPECT_EQ(x->start, y->start);
      EXPECT_EQ(x->size, y->size);
      EXPECT_EQ(x->schemeTypes, y->schemeTypes);
    }
  }
}

// Reading the extents in place gives what the copied list gives, in its
// order, for every kind; a plain location's start is its extent's.
TEST(Locations, ExtentsReadInPlaceAreTheListedExtents) {
  // Only the name, the factory and the extent count of a row are used in this test. The other
  // columns of the added rows are filled in to complete the struct.
  std::vector<KindCase> cases = KindCases();
  cases.push_back({"unsupported with extents",
                   [] {
                     // The starts 5, 1, 9 are out of order on purpose: a visit that sorted the
                     // extents would give 1, 5, 9 and fail. The shared table has this kind only
                     // without extents.
                     return std::unique_ptr<LocationImpl>(
                         new Fdisk::UnsupportedLocationImpl({Extent(5, 50), Extent(1, 10), Extent(9, 90)}));
                   },
                   0x8000, "unsupported", "unsupported", 3, 150});
  // The other rows leave the device handle empty, so this is the one case in which a visit that
  // lost the device would be noticed.
  const Fdisk::ObjectHandle device = Fdisk::Registry::ToObjectHandle(Fdisk::InternalID(0x4711));
  cases.push_back({"gpt on a device",
                   [device] { return std::unique_ptr<LocationImpl>(Gpt(Extent(34, 2014, device), kBasicData)); }, 8,
                   "plain", "gpt", 1, 2014});
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<LocationImpl> location = c.make();
    const Extents listed = location->GetCommonData();
    std::vector<LocationCommonData> visited;
    // The callback copies each extent so that the comparison can run after the visit has ended.
    location->ForEachCommonData([&visited](const LocationCommonData& extent) { visited.push_back(extent); });
    ASSERT_EQ(c.extents, visited.size());
    // Guards the walk below, which advances the list iterator once per visited extent without
    // testing for its end.
    ASSERT_EQ(listed.size(), visited.size());
    auto x = listed.begin();
    for (const LocationCommonData& y : visited) {
      EXPECT_EQ(x->start, y.start);
      EXPECT_EQ(x->size, y.size);
      EXPECT_EQ(x->device, y.device);
      EXPECT_EQ(x->schemeTypes, y.schemeTypes);
      ++x;
    }
    // The cast gives null for the complex, archive and unsupported kinds, so the start is checked
    // for plain locations only.
    if (const auto* plain = dynamic_cast<const Fdisk::PlainLocation*>(location.get())) {
      // Calling front() on an empty list is undefined, so a plain location without extents would
      // be expected to start at 0 instead.
      EXPECT_EQ(listed.empty() ? 0u : listed.front().start, plain->GetStart());
    }
  }
}

// Asks every location all three questions, so a kind that wrongly answers yes to one of them is
// caught as well as one that wrongly answers no.
TEST(Locations, OnlyDynamicVolumesAreSystemOrBootAndServiceKindsAreNamed) {
  struct Case {
    const char* name;
    std::unique_ptr<LocationImpl> location;
    bool system, boot, service;
  };
  // The rows own their locations through unique_ptr and can only be moved, so they are pushed one
  // at a time; a braced initializer list would have to copy them.
  std::vector<Case> cases;
  cases.push_back({"ldm", Ldm({Extent(0, 1)}), true, false, false});
  cases.push_back({"mbr", Mbr(Extent(0, 1)), false, false, false});
  cases.push_back({"gpt basic data", Gpt(Extent(0, 1), kBasicData), false, false, false});
  // This type and the next two, the LDM metadata and data partitions, hold the system's own
  // structures and count as service partitions, unlike the basic data type above.
  cases.push_back({"gpt reserved", Gpt(Extent(0, 1), "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), false, false, true});
  cases.push_back({"gpt ldm metadata", Gpt(Extent(0, 1), "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"), false, false, true});
  cases.push_back({"gpt ldm data", Gpt(Extent(0, 1), "AF9B60A0-1431-4F62-BC68-3311714A69AD"), false, false, true});
  cases.push_back({"apple map",
                   std::unique_ptr<LocationImpl>(
                       new Fdisk::AppleLocationImpl(Extent(1, 63), "Apple", "Apple_partition_map", 1)),
                   false, false, true});
  cases.push_back({"apple hfs",
                   std::unique_ptr<LocationImpl>(new Fdisk::AppleLocationImpl(Extent(64, 9), "disk", "Apple_HFS", 0)),
                   false, false, false});
  cases.push_back({"archive", std::unique_ptr<LocationImpl>(new Fdisk::ArchiveLocationImpl(0, 1)), false, false,
                   false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.system, c.location->IsSystemVolume());
    EXPECT_EQ(c.boot, c.location->IsBootVolume());
    EXPECT_EQ(c.service, c.location->IsServicePartition());
  }
}

// Reads the entry through its interface type for several kinds and flags, then checks the limits
// of the partition numberings.
TEST(Locations, MbrEntryAnswersItsFieldsAndOnlyThreeNumberings) {
  struct Case {
    uint32_t kind, hidden;
    uint8_t active;
    bool isHidden, isActive;
  };
  // Hidden modes 1 and 2 both count as hidden and 0 does not. Active is true for 1 as well as for
  // 0x80, so the answer does not depend on one particular byte value.
  const Case cases[] = {{0, 0, 1, false, true}, {1, 1, 0, true, false}, {1, 2, 0x80, true, true}};
  for (const Case& c : cases) {
    std::unique_ptr<Fdisk::MbrLocationImpl> mbr = Mbr(Extent(63, 2000), c.kind, c.hidden, c.active);
    const Fdisk::MbrLocation& entry = *mbr;
    EXPECT_EQ(c.kind, entry.GetKind());
    EXPECT_EQ(0x83u, entry.GetTypeId());
    EXPECT_EQ(2000u, entry.GetEntrySectorCount());
    EXPECT_EQ(63u, entry.GetEntryStart());
    EXPECT_EQ(1u, entry.GetSlotIndex());
    EXPECT_EQ(c.hidden, entry.GetHiddenMode());
    EXPECT_EQ(c.isHidden, entry.IsHidden());
    EXPECT_EQ(c.isActive, entry.IsActive());
    EXPECT_EQ(63u, entry.GetStart());
  }
  std::unique_ptr<Fdisk::MbrLocationImpl> mbr = Mbr(Extent(63, 2000));
  EXPECT_EQ(5u, mbr->GetPartitionNumber(0));
  EXPECT_EQ(3u, mbr->GetPartitionNumber(1));
  // A stored number of 0 is a normal answer. Only the index decides whether the call is refused.
  EXPECT_EQ(0u, mbr->GetPartitionNumber(2));
  // 3 is the first index past the three numberings, and 0xFFFFFFFF is the largest, which a signed
  // comparison would take for -1 and let through.
  for (uint32_t bad : {3u, 0xFFFFFFFFu}) {
    // A try block is used so that the error code can be checked too. The failure line is reached
    // only when nothing was thrown, and an exception of another type leaves the test and fails it.
    try {
      mbr->GetPartitionNumber(bad);
      ADD_FAILURE() << bad;
    } catch (const Fdisk::Error& error) {
      EXPECT_EQ(Fdisk::Codes::kInvalidParameter, error.Code());
    }
  }
}

// Covers a GPT location without an inner entry and one with it, each both directly and after
// cloning. The absent entry must stay absent in the clone.
TEST(Locations, GptKeepsAndClonesItsInnerMbrEntry) {
  std::unique_ptr<Fdisk::GptLocationImpl> bare = Gpt(Extent(34, 100), kBasicData);
  EXPECT_FALSE(bare->HasMbrLocation());
  EXPECT_EQ(nullptr, bare->GetMbrLocation());
  std::unique_ptr<LocationImpl> bareClone = bare->Clone();
  // Clone returns the common base type, so a detector visitor is used to get back to the GPT
  // interface; its found pointer refers into the clone, which must outlive it.
  Fdisk::Detector::DeepLocation<Fdisk::GptLocation> asGpt;
  bareClone->Accept(static_cast<Fdisk::Portion::LocationDeepVisitor&>(asGpt));
  ASSERT_NE(nullptr, asGpt.found);
  EXPECT_FALSE(asGpt.found->HasMbrLocation());

  std::unique_ptr<Fdisk::MbrLocationImpl> protective = Mbr(Extent(1, 500), 0, 0, 0);
  std::unique_ptr<Fdisk::GptLocationImpl> gpt = Gpt(Extent(34, 100), kBasicData, protective.get());
  protective.reset();  // the GPT location keeps a copy of its own
  ASSERT_TRUE(gpt->HasMbrLocation());
  // Read after the source entry was destroyed, so the 500 can only come from the location's own
  // copy.
  EXPECT_EQ(500u, gpt->GetMbrLocation()->GetCommonData().front().size);
  EXPECT_EQ(u"EFI system", gpt->GetName());
  EXPECT_EQ(GuidOf("66666666-7777-8888-9999-AAAAAAAAAAAA"), gpt->GetDiskGuid());
  EXPECT_EQ(0x8000000000000001ULL, gpt->GetAttributes());

  std::unique_ptr<LocationImpl> clone = gpt->Clone();
  Fdisk::Detector::LocationImpl<Fdisk::GptLocationImpl> asImpl;
  clone->Accept(static_cast<Fdisk::LocationImplVisitor&>(asImpl));
  ASSERT_NE(nullptr, asImpl.found);
  ASSERT_TRUE(asImpl.found->HasMbrLocation());
  // The addresses must differ: if the clone shared the inner entry, the two locations would not be
  // independent.
  EXPECT_NE(gpt->GetMbrLocation(), asImpl.found->GetMbrLocation());
  // The answer is the extent's start of 1, not the 63 that Mbr() stores as the entry's start.
  EXPECT_EQ(1u, asImpl.found->GetMbrLocation()->GetStart());
  EXPECT_EQ(gpt->GetPartitionGuid(), asImpl.found->GetPartitionGuid());
}

// Sharing and cloning are told apart by address: the volume must hand back the very objects it was
// given, and its clone must hold others with equal contents.
TEST(Locations, DynamicVolumeSharesItsLowerLocationsAndItsCloneMakesNewOnes) {
  const std::unique_ptr<Fdisk::LdmLocationImpl> none = Ldm({Extent(0, 1)});
  EXPECT_FALSE(none->HasLowerLocations());
  EXPECT_TRUE(none->GetLowerLocations().empty());

  // release() gives up the unique_ptr's ownership so that the WiseObject can take it over; with
  // get() both would own the same object.
  WiseObject<LocationImpl> lowerMbr(Mbr(Extent(63, 1000)).release());
  WiseObject<LocationImpl> lowerGpt(Gpt(Extent(2048, 1000), "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3").release());
  const std::unique_ptr<Fdisk::LdmLocationImpl> ldm = Ldm({Extent(10, 100), Extent(20, 200)}, {lowerMbr, lowerGpt});
  EXPECT_EQ(5u, ldm->GetVolumeType());
  EXPECT_EQ(2u, ldm->GetVolumeState());
  EXPECT_EQ("HOSTDg0", ldm->GetGroupName());
  EXPECT_EQ(Group().guid, ldm->GetGroupGuid());
  EXPECT_EQ(4u, ldm->GetGroupInfo().groupNumber);
  ASSERT_TRUE(ldm->HasLowerLocations());

  const std::list<WiseObject<Fdisk::Portion::Location>> lower = ldm->GetLowerLocations();
  ASSERT_EQ(2u, lower.size());
  // The returned list holds base-class handles, so the original pointer is converted to that base
  // before the addresses are compared.
  EXPECT_EQ(static_cast<Fdisk::Portion::Location*>(lowerMbr.get()), lower.front().get());
  EXPECT_EQ(static_cast<Fdisk::Portion::Location*>(lowerGpt.get()), lower.back().get());
  EXPECT_EQ(2u, lower.front()->GetType());
  EXPECT_EQ(8u, lower.back()->GetType());

  std::unique_ptr<LocationImpl> clone = ldm->Clone();
  Fdisk::Detector::DeepLocation<Fdisk::LdmLocation> asLdm;
  clone->Accept(static_cast<Fdisk::Portion::LocationDeepVisitor&>(asLdm));
  ASSERT_NE(nullptr, asLdm.found);
  const std::list<WiseObject<Fdisk::Portion::Location>> cloned = asLdm.found->GetLowerLocations();
  ASSERT_EQ(2u, cloned.size());
  EXPECT_NE(lower.front().get(), cloned.front().get());
  EXPECT_EQ(63u, cloned.front()->GetCommonData().front().start);
  EXPECT_EQ(8u, cloned.back()->GetType());
  EXPECT_EQ(ldm->GetVolumeGuid(), asLdm.found->GetVolumeGuid());
}

// A detector leaves its pointers null when the kind does not match, and the constness of the
// visited location decides which of found and constFound is set.
TEST(Locations, DetectorsFindOnlyTheirKind) {
  std::unique_ptr<LocationImpl> mbr = Mbr(Extent(0, 1));
  std::unique_ptr<LocationImpl> md(new Fdisk::MdLocationImpl({Extent(0, 1)}, Common::Guid(), 0));

  // Shallow detection asks for the category only: an MBR entry is plain, while an MD volume is
  // complex even with a single extent.
  Fdisk::Detector::ShallowLocation<Fdisk::PlainLocation> plainOfMbr, plainOfMd;
  mbr->Accept(static_cast<Fdisk::Portion::LocationShallowVisitor&>(plainOfMbr));
  md->Accept(static_cast<Fdisk::Portion::LocationShallowVisitor&>(plainOfMd));
  EXPECT_NE(nullptr, plainOfMbr.found);
  EXPECT_EQ(nullptr, plainOfMd.found);

  Fdisk::Detector::DeepLocation<Fdisk::MdLocation> mdOfMbr;
  const LocationImpl& readOnly = *mbr;
  readOnly.Accept(static_cast<Fdisk::Portion::LocationDeepVisitor&>(mdOfMbr));
  EXPECT_EQ(nullptr, mdOfMbr.found);
  EXPECT_EQ(nullptr, mdOfMbr.constFound);

  Fdisk::Detector::LocationImpl<Fdisk::MdLocationImpl> mdImpl;
  const LocationImpl& readOnlyMd = *md;
  readOnlyMd.Accept(static_cast<Fdisk::LocationImplVisitor&>(mdImpl));
  // The kind matches here, yet found stays null because the location was visited as const; code
  // that reads only found would take this for a mismatch.
  EXPECT_EQ(nullptr, mdImpl.found);
  EXPECT_NE(nullptr, mdImpl.constFound);
}

// The end of the range is exclusive: start 2048 and size 4096 give an end of 6144.
TEST(Locations, ExtentBecomesAPlatformRangeOfItsDevicesId) {
  const Fdisk::ObjectHandle disk = Fdisk::Registry::ToObjectHandle(Fdisk::InternalID(0x4711));
  struct Case {
    Fdisk::ObjectHandle device;
    uint64_t start, size;
    uint32_t disk;
  };
  // Besides the ordinary extent, these cover an empty device handle, which becomes disk 0, and a
  // zero size, whose range begins and ends at the same sector but keeps its disk.
  const Case cases[] = {{disk, 2048, 4096, 0x4711}, {Fdisk::ObjectHandle(), 7, 1, 0}, {disk, 0, 0, 0x4711}};
  for (const Case& c : cases) {
    const Fdisk::Platform::DiskRange range = Extent(c.start, c.size, c.device).ToDiskRange();
    EXPECT_EQ(c.disk, range.GetDisk());
    EXPECT_EQ(c.start, range.GetBegin());
    EXPECT_EQ(c.start + c.size, range.GetEnd());
  }
}

TEST(Locations, VolumeTypeAndHiddenModeTexts) {
  // The position in the array is the numeric value passed in, so the order matters: 5 is "Mirror",
  // which is also the volume type that Ldm() uses.
  const char* const types[] = {"",       "SimpleRestricted", "Simple",   "Spanned", "Stripe",
                               "Mirror", "Raid5",            "Raid5NT4", "Raid01",  ""};
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
  // The bound must be kept equal to the array length by hand.
  for (uint32_t i = 0; i < 10; ++i) EXPECT_STREQ(types[i], Fdisk::LdmVolTypeText(i)) << i;
  const char* const modes[] = {"NONE", "NORMAL", "NT", ""};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(modes[i], Fdisk::HiddenModeText(i)) << i;
}

}  // namespace
