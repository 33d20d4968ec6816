// The backup's disk record filled from a disk's properties, then written
// as the builder takes it: each property's field and its edge values, the
// texts cut to their fields, the missing and mistyped properties' errors in
// the order they are read; and the metadata sectors turned into extents.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/backup_records.h"
#include "common/endian.h"
#include "engine/core/property_keys.h"
#include "engine/model/group_types.h"
#include "engine/model/location.h"
#include "engine/operations/archive/backup_descriptions.h"
#include "engine/platform/disk_properties.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::DiskKeys::kAdvancedLocus;
using Fdisk::DiskKeys::kBiosNumber;
using Fdisk::DiskKeys::kDiskOrderNumber;
using Fdisk::DiskKeys::kHDInterfaceBus;
using Fdisk::DiskKeys::kHDInterfaceHost;
using Fdisk::DiskKeys::kHDInterfaceTarget;
using Fdisk::DiskKeys::kHDInterfaceType;
using Fdisk::DiskKeys::kModel;
using Fdisk::DiskKeys::kPhysicalName;
using Fdisk::DiskKeys::kSectorSize;

// A complete set from which each case changes one thing. Neighbouring numbers differ, such as 5, 6
// and 7 for host, bus and target, so two swapped fields would show.
Fdisk::NamedVars::VarContainer BackupDiskProperties() {
  Fdisk::NamedVars::VarContainer p;
  EXPECT_FALSE(p.Set(kBiosNumber, int32_t{0x80}).Failed());
  EXPECT_FALSE(p.Set(kSectorSize, uint32_t{512}).Failed());
  // Each 32-bit half of the two long values is different: 0x100000002 splits into 2 and 1,
  // 0x300000004 into 4 and 3. A mixed-up half or word order therefore cannot go unseen.
  EXPECT_FALSE(p.Set(kAdvancedLocus, Fdisk::AdvancedLocus{63, 254, 0x100000002ull, 0x300000004ull}).Failed());
  EXPECT_FALSE(p.Set(kHDInterfaceHost, uint32_t{5}).Failed());
  EXPECT_FALSE(p.Set(kHDInterfaceBus, uint32_t{6}).Failed());
  EXPECT_FALSE(p.Set(kHDInterfaceTarget, uint32_t{7}).Failed());
  EXPECT_FALSE(p.Set(kModel, std::string("disk model")).Failed());
  EXPECT_FALSE(p.Set(kPhysicalName, std::u16string(u"\\\\.\\PhysicalDrive0")).Failed());
  EXPECT_FALSE(p.Set(kDiskOrderNumber, uint32_t{3}).Failed());
  EXPECT_FALSE(p.Set(kHDInterfaceType, Fdisk::HDInterfaceType::Sata).Failed());
  return p;
}

// Every row starts from a fresh full set, applies its change, and checks the encoded bytes rather
// than the record's members, so both the filling and the layout are covered.
TEST(BackupDiskRecord, EachPropertyLandsInItsFieldWithItsEdgeValues) {
  struct Case {
    const char* what;
    std::function<void(Fdisk::NamedVars::VarContainer&)> change;
    std::function<void(const std::vector<uint8_t>&)> check;
  };
  const std::vector<Case> cases = {
      {"the defaults", [](Fdisk::NamedVars::VarContainer&) {},
       [](const std::vector<uint8_t>& b) {
         EXPECT_EQ(Common::GetLE32(&b[0]), 3u);
         EXPECT_EQ(Common::GetLE64(&b[4]), 0x300000004ull) << "the last sector, words 3 and 4";
         // Two small values share this word, 63 in the low byte and 254 in the next, giving
         // 0xFE3F.
         EXPECT_EQ(Common::GetLE32(&b[12]), 63u | (254u << 8));
         // The first long value of the locus, 0x100000002, with its low half 2 here and its high
         // half 1 in the next word.
         EXPECT_EQ(Common::GetLE32(&b[16]), 2u);
         EXPECT_EQ(Common::GetLE32(&b[20]), 1u);
         EXPECT_EQ(Common::GetLE32(&b[24]), 512u);
         EXPECT_EQ(b[28], 1);
         EXPECT_EQ(b[29], 0x80);
         // Sata is written as 11. The row with type 12, one past it, expects 0 here, so an unknown
         // interface is not passed through as its raw number.
         EXPECT_EQ(Common::GetLE32(&b[32]), 11u);
         EXPECT_EQ(Common::GetLE32(&b[36]), 5u);
         EXPECT_EQ(Common::GetLE32(&b[40]), 6u);
         EXPECT_EQ(Common::GetLE32(&b[44]), 7u);
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[48])), "disk model");
         EXPECT_EQ(Common::GetLE32(&b[112]), 1u);
         EXPECT_EQ(Common::GetLE16(&b[116]), u'\\');
         EXPECT_EQ(b[656], 0) << "partial is the strategy's";
       }},
      {"BIOS number 0x100", [](Fdisk::NamedVars::VarContainer& p) { (void)p.Set(kBiosNumber, int32_t{0x100}); },
       [](const std::vector<uint8_t>& b) {
         // 0x100 does not fit the one byte at 29. Cutting it would also leave 0 there, so it is
         // byte 28, 1 for the valid 0x80 and 0 here, that tells a missing number from a real 0.
         EXPECT_EQ(b[28], 0);
         EXPECT_EQ(b[29], 0);
       }},
      {"interface type 12", [](Fdisk::NamedVars::VarContainer& p) {
         (void)p.Set(kHDInterfaceType, static_cast<Fdisk::HDInterfaceType>(12));
       },
       [](const std::vector<uint8_t>& b) { EXPECT_EQ(Common::GetLE32(&b[32]), 0u); }},
      {"a 70-byte model", [](Fdisk::NamedVars::VarContainer& p) { (void)p.Set(kModel, std::string(70, 'M')); },
       [](const std::vector<uint8_t>& b) {
         // The model's field is 64 bytes, 48 to 111. Of the 70 letters 63 are kept, and the last
         // byte stays 0 to end the text.
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[48])), std::string(63, 'M'));
         EXPECT_EQ(b[111], 0);
       }},
      {"a 300-unit name", [](Fdisk::NamedVars::VarContainer& p) { (void)p.Set(kPhysicalName, std::u16string(300, u'n')); },
       [](const std::vector<uint8_t>& b) {
         // The name's field is 256 units of two bytes from offset 116. Unit 254 is the last one
         // kept and unit 255 is the terminator, so 255 of the 300 units survive.
         EXPECT_EQ(Common::GetLE16(&b[116 + 2 * 254]), u'n');
         EXPECT_EQ(Common::GetLE16(&b[116 + 2 * 255]), 0);
       }},
      {"no model and no name", [](Fdisk::NamedVars::VarContainer& p) {
         // These two texts may be absent: the record is still filled and the fields stay empty.
         // That is why neither appears among the missing properties in the next test.
         p.Erase(kModel.name);
         p.Erase(kPhysicalName.name);
       },
       [](const std::vector<uint8_t>& b) {
         EXPECT_EQ(b[48], 0);
         EXPECT_EQ(Common::GetLE16(&b[116]), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fdisk::NamedVars::VarContainer p = BackupDiskProperties();
    c.change(p);
    Common::DiskRecord record;
    TestSupport::Checked([&] { record = Fdisk::Operations::FillBackupDiskRecord(p); });
    const std::vector<uint8_t> bytes = Common::EncodeDiskRecord(record);
    // The checks index fixed offsets, so the size is asserted before any of them runs.
    ASSERT_EQ(bytes.size(), 1172u);
    c.check(bytes);
  }
}

// A missing property answers 0x101C03 and a mistyped one 0x100802. Model is listed only as
// mistyped: it may be absent, but if present it must have the right type.
TEST(BackupDiskRecord, AMissingOrMistypedPropertyFailsInReadingOrder) {
  struct Case {
    const char* key;
    bool mistype;
    uint32_t code;
  } cases[] = {
      {"BIOS_NUMBER", false, 0x101C03},  {"SectorSize", false, 0x101C03},       {"AdvancedLocus", false, 0x101C03},
      {"HDInterfaceHost", false, 0x101C03}, {"DiskOrderNumber", false, 0x101C03}, {"HDInterfaceType", false, 0x101C03},
      {"SectorSize", true, 0x100802},    {"Model", true, 0x100802},            {"HDInterfaceType", true, 0x100802},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.mistype ? " of another type" : " missing"));
    Fdisk::NamedVars::VarContainer p = BackupDiskProperties();
    // The good value is removed in both modes, so a mistyped case stores its double under a free
    // name.
    p.Erase(c.key);
    if (c.mistype) (void)p.Set(Fdisk::NamedVars::VarKey<double>(c.key), 1.5);
    EXPECT_EQ(TestSupport::CodeOf([&] { (void)Fdisk::Operations::FillBackupDiskRecord(p); }), c.code);
  }
  // Two failing reads: the first in order is the one answered.
  Fdisk::NamedVars::VarContainer p = BackupDiskProperties();
  // The interface type is missing and the BIOS number has the wrong type. The expected 0x100802
  // belongs to the BIOS number, so it is read first; the other order would answer 0x101C03.
  p.Erase("HDInterfaceType");
  (void)p.Set(Fdisk::NamedVars::VarKey<double>("BIOS_NUMBER"), 1.5);
  EXPECT_EQ(TestSupport::CodeOf([&] { (void)Fdisk::Operations::FillBackupDiskRecord(p); }), 0x100802u);
}

// An extent is a first sector and a count. From 7, 3, 4, 4, 5, 10 the order becomes 3, 4, 5, 7, 10
// with the second 4 dropped: 3 to 5 form a run of three, while 7 and 10 stand alone because 6, 8
// and 9 are absent.
TEST(BackupExtents, TheSectorsBecomeSortedRunsWithoutRepeats) {
  struct Case {
    std::deque<uint64_t> sectors;
    std::vector<Common::SectorExtent> extents;
  } cases[] = {
      {{7, 3, 4, 4, 5, 10}, {{3, 3}, {7, 1}, {10, 1}}},
      {{0}, {{0, 1}}},
      {{0, 1, 2, 63}, {{0, 3}, {63, 1}}},
      {{63, 63, 63}, {{63, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Fdisk::Operations::BuildBackupExtents(c.sectors), c.extents);
}

// FromString writes into its argument; returning the GUID instead lets the case tables below build
// one in place.
Common::Guid GuidText(const char* text) {
  Common::Guid guid;
  Common::Guid::FromString(guid, text);
  return guid;
}

// The word at offset 564 names the scheme: 1 raw, 2 MBR, 4 Apple, 8 GPT, and 0 for archive and
// unsupported locations. It decides how the bytes from 568 on are to be read, since GPT and Apple
// put different fields there.
TEST(BackupPartitionRecord, EachLocationKindFillsItsSchemesFields) {
  const Fdisk::LocationCommonData extent{Fdisk::ObjectHandle(), 2048, 4096, {}};
  const Fdisk::MbrLocationImpl::PartitionNumbers numbers{{1, 1, 0}};
  struct Case {
    const char* what;
    std::shared_ptr<Fdisk::Portion::Location> location;
    std::function<void(const std::vector<uint8_t>&)> check;
  };
  const std::vector<Case> cases = {
      {"MBR logical", std::make_shared<Fdisk::MbrLocationImpl>(extent, 1, 0x83, 4096, 63, 0, 0, 0, numbers),
       [](const std::vector<uint8_t>& b) {
         // A logical partition leaves both flag bytes 0 and the active primary in the next row
         // sets both to 1. The type byte at 8 is filled either way.
         EXPECT_EQ(b[2], 0);
         EXPECT_EQ(b[3], 0);
         EXPECT_EQ(b[8], 0x83);
         EXPECT_EQ(Common::GetLE32(&b[564]), 2u);
       }},
      {"MBR primary active hidden", std::make_shared<Fdisk::MbrLocationImpl>(extent, 0, 0x17, 4096, 2048, 0, 2, 0x80, numbers),
       [](const std::vector<uint8_t>& b) {
         EXPECT_EQ(b[2], 1);
         EXPECT_EQ(b[3], 1);
         EXPECT_EQ(Common::GetLE32(&b[4]), 2u) << "the hidden mode as its number, NT's kept";
         // The type byte is stored as the location gives it, 0x17, and is not turned back into its
         // unhidden form even though the hidden mode is recorded separately.
         EXPECT_EQ(b[8], 0x17);
       }},
      {"GPT with a 40-unit name",
       std::make_shared<Fdisk::GptLocationImpl>(extent, std::u16string(40, u'g'),
                                                GuidText("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                                                GuidText("11111111-2222-3333-4444-555555555555"),
                                                GuidText("66666666-7777-8888-9999-AAAAAAAAAAAA"), 0x8000000000000004ull,
                                                nullptr),
       [](const std::vector<uint8_t>& b) {
         EXPECT_EQ(Common::GetLE32(&b[564]), 8u);
         EXPECT_EQ(Common::GetLE32(&b[32]), 0x11111111u) << "the unique GUID, stored form";
         EXPECT_EQ(Common::GetLE32(&b[642]), 0x0FC63DAFu) << "the type GUID, stored form";
         // Bits 63 and 2 are both set, so losing the upper half of the attributes would be
         // noticed.
         EXPECT_EQ(Common::GetLE64(&b[660]), 0x8000000000000004ull);
         // The name keeps 36 of its 40 units, the length a GPT entry has room for. Unit 35 is the
         // last one, the terminator sits at byte 640, and the type GUID follows at 642, so a
         // longer copy would run into it.
         EXPECT_EQ(Common::GetLE16(&b[568 + 2 * 35]), u'g');
         EXPECT_EQ(Common::GetLE16(&b[568 + 2 * 36]), 0);
       }},
      {"Apple with a 40-byte name", std::make_shared<Fdisk::AppleLocationImpl>(extent, std::string(40, 'a'), "Apple_HFS", 0),
       [](const std::vector<uint8_t>& b) {
         EXPECT_EQ(Common::GetLE32(&b[564]), 4u);
         // 32 of the 40 letters are kept in bytes 568 to 599, byte 600 ends the text, and the type
         // name starts right after it at 601.
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[568])), std::string(32, 'a'));
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[601])), "Apple_HFS");
       }},
      {"raw", std::make_shared<Fdisk::RawLocationImpl>(extent, 1),
       [](const std::vector<uint8_t>& b) { EXPECT_EQ(Common::GetLE32(&b[564]), 1u); }},
      {"archive", std::make_shared<Fdisk::ArchiveLocationImpl>(3, 4096),
       [](const std::vector<uint8_t>& b) {
         // An archive location has no partition scheme to report, so the scheme word and the type
         // byte both stay 0.
         EXPECT_EQ(Common::GetLE32(&b[564]), 0u);
         EXPECT_EQ(b[8], 0);
       }},
      {"unsupported", std::make_shared<Fdisk::UnsupportedLocationImpl>(std::list<Fdisk::LocationCommonData>{extent}),
       [](const std::vector<uint8_t>& b) { EXPECT_EQ(Common::GetLE32(&b[564]), 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Common::PartitionRecord record;
    // The location is passed by its base class, so the function itself has to find out which kind
    // it has. The record is new for each row and carries nothing over from the previous one.
    Fdisk::Operations::ExtractPartitionParameters(*c.location, record);
    const std::vector<uint8_t> bytes = Common::EncodePartitionRecord(record);
    ASSERT_EQ(bytes.size(), 888u);
    c.check(bytes);
  }
}

TEST(BackupGroupRecord, EachGroupKindGivesItsSchemeAndLdmItsIdentityCut) {
  Fdisk::LdmGroupImpl::GroupInfo info;
  // Longer than the record's name field, to show the cut: units 0 to 30 are kept and unit 31 is
  // the terminator.
  info.name = std::string(40, 'd');
  info.guid = GuidText("0D0D0D0D-1111-2222-3333-444444444444");
  struct Case {
    const char* what;
    std::shared_ptr<Fdisk::PortionGroup::Type> type;
    uint32_t kind;
  };
  // Raw, MBR, Apple and GPT have the same numbers as in the partition record. LDM adds 16 and MD
  // adds 32, and an unsupported group is again 0.
  const std::vector<Case> cases = {
      {"MBR", std::make_shared<Fdisk::MbrGroupImpl>(), 2},
      {"GPT", std::make_shared<Fdisk::GptGroupImpl>(GuidText("11111111-2222-3333-4444-555555555555")), 8},
      {"LDM", std::make_shared<Fdisk::LdmGroupImpl>(info), 16},
      {"raw", std::make_shared<Fdisk::RawGroupImpl>(), 1},
      {"Apple", std::make_shared<Fdisk::AppleGroupImpl>(), 4},
      {"MD", std::make_shared<Fdisk::MdGroupImpl>(), 32},
      {"unsupported", std::make_shared<Fdisk::UnsupportedGroupImpl>(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Common::GroupRecord record = Fdisk::Operations::DescribeBackupGroup(*c.type);
    // The group's type says nothing about its disks, so the caller adds their order numbers before
    // encoding. The two entries here are the count of 2 expected at offset 4.
    record.diskOrderNumbers = {4, 9};
    const std::vector<uint8_t> b = Common::EncodeGroupRecord(record);
    EXPECT_EQ(Common::GetLE32(&b[0]), 1u);
    EXPECT_EQ(Common::GetLE32(&b[4]), 2u);
    EXPECT_EQ(Common::GetLE32(&b[12]), c.kind);
    if (c.kind == 16) {
      EXPECT_EQ(Common::GetLE32(&b[16]), 0x0D0D0D0Du);
      EXPECT_EQ(Common::GetLE16(&b[32 + 2 * 30]), u'd');
      EXPECT_EQ(Common::GetLE16(&b[32 + 2 * 31]), 0) << "31 units kept";
    } else {
      // The GPT row does give its group a GUID, so this also shows that the GUID is not copied
      // into the identifier.
      EXPECT_EQ(Common::GetLE32(&b[16]), 0u) << "no identifier but LDM's";
      EXPECT_EQ(Common::GetLE16(&b[32]), 0);
    }
  }
}

// Both callbacks write to one list, so the order between events and progress can be checked and
// not just their number.
struct RecordingProgress : Fdisk::Operations::ProgressObserver {
  void OnProgress(uint64_t done, uint64_t total) override {
    calls.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
  }
  // Puts an Answer into whatever reply container it is handed, a marker that shows whether the
  // caller's own container was passed down.
  uint32_t OnEvent(uint32_t event, const Fdisk::NamedVars::VarContainer&, Fdisk::NamedVars::VarContainer& reply) override {
    calls.push_back("event " + std::to_string(event));
    (void)reply.Set(Fdisk::NamedVars::VarKey<uint32_t>("Answer"), 7u);
    return 0;
  }
  std::vector<std::string> calls;
};

// The wrapper sends event 10 once, before the first progress report. The second report goes
// through without it, and an event from the caller, 24 here, is passed on with its number
// unchanged.
TEST(BackupProgress, TheFirstReportIsAnnouncedAndRepliesStayTheCallers) {
  RecordingProgress seen;
  Fdisk::Operations::BackupProgress progress(&seen);
  progress.OnProgress(0, 100);
  progress.OnProgress(100, 100);
  Fdisk::NamedVars::VarContainer data, reply;
  progress.OnEvent(24, data, reply);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"event 10", "progress 0/100", "progress 100/100", "event 24"}));
  EXPECT_FALSE(reply.Has("Answer")) << "the wrapped observer's reply is its own";

  // With no observer to wrap, progress is swallowed and an event answers 0, so callers need not
  // test for a missing observer themselves.
  Fdisk::Operations::BackupProgress none(nullptr);
  none.OnProgress(0, 100);
  none.OnProgress(100, 100);
  EXPECT_EQ(none.OnEvent(24, data, reply), 0u);
}

}  // namespace
