// The same-record answer of scheme locations and portions: a clone or a
// rebuild with the same fields is the same (on another device of the same
// geometry too), a location differing in any one field (its window's place
// and sector size included, or of another kind) is not, and the kinds that
// do not answer never are.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/guid.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk_decorated.h"
#include "engine/schemes/ps_decorated_location.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_portion.h"
#include "tests/support/memory_simple_disk.h"

namespace {

namespace PS = Fdisk::PS;
using Fdisk::WiseObject;
using Disk = WiseObject<Fdisk::SimpleDisk>;
using Make = std::function<std::unique_ptr<PS::Location>()>;

Common::Guid GuidOf(const char* text) {
  Common::Guid guid;
  Common::Guid::FromString(guid, text);
  return guid;
}

// The fields of each table kind, changed one at a time by the cases.
struct GptFields {
  uint32_t disk = 3, lower = 9;
  uint64_t start = 2048, length = 4096, attributes = 1;
  Common::Guid guid = GuidOf("11111111-2222-4333-8444-555555555555");
  Common::Guid type = GuidOf("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  Common::Guid third = GuidOf("AAAAAAAA-2222-4333-8444-555555555555");
  std::u16string name = u"root";
  bool companion = false;
  uint32_t companionType = 0x83;
  uint32_t entryNumber = 3;
};

struct MbrFields {
  uint32_t disk = 3, lower = 9, type = 0x83, slot = 5, hidden = 0, words[3] = {1, 2, 3}, inner = 0;
  uint64_t start = 2048, length = 4096, recordedLength = 4096, recordedStart = 63;
  uint8_t primary = 0, active = 0;
  // Moves the entry after it was built (the window stays where it was).
  uint64_t movedTo = 0;
};

struct AppleFields {
  uint32_t disk = 3, lower = 9;
  uint64_t start = 64, length = 4096;
  const char* type = "Apple_HFS";
  std::string name = "Mac";
};

// A device of 4096-byte sectors.
class WideSectorDisk : public TestSupport::MemorySimpleDisk {
 public:
  WideSectorDisk() : MemorySimpleDisk(16384) { SetGeometry(4096, 16383, Fdisk::Locus{63, 15, 0}); }
};

class SameInEveryField : public ::testing::Test {
 protected:
  std::unique_ptr<PS::Location> Mbr(const MbrFields& f, const Disk& on) const {
    std::unique_ptr<PS::MbrLocation> mbr(new PS::MbrLocation(
        Fdisk::Platform::DiskRange(f.disk, f.start, f.length), f.lower, f.recordedLength, f.recordedStart, f.type,
        f.primary, Fdisk::WeakObject<Fdisk::SimpleDisk>(on), f.slot, f.hidden, f.active, f.words[0], f.words[1],
        f.words[2]));
    mbr->SetInnerTypes(f.inner);
    if (f.movedTo != 0) mbr->SetStart(f.movedTo);
    return std::unique_ptr<PS::Location>(mbr.release());
  }
  std::unique_ptr<PS::Location> Gpt(const GptFields& f, const Disk& on) const {
    MbrFields twin;
    twin.type = f.companionType;
    const std::unique_ptr<PS::Location> companion = f.companion ? Mbr(twin, on) : nullptr;
    std::unique_ptr<PS::GptLocation> gpt(new PS::GptLocation(f.disk, f.lower, f.start, f.length, f.guid, f.type,
                                                             f.third, Fdisk::WeakObject<Fdisk::SimpleDisk>(on),
                                                             f.attributes, f.name, companion.get()));
    gpt->SetEntryNumber(f.entryNumber);
    return std::unique_ptr<PS::Location>(gpt.release());
  }
  std::unique_ptr<PS::Location> Apple(const AppleFields& f, const Disk& on) const {
    return std::unique_ptr<PS::Location>(new PS::ApplePTLocation(f.disk, f.lower, f.start, f.length, f.type, f.name,
                                                                 Fdisk::WeakObject<Fdisk::SimpleDisk>(on)));
  }

  Disk disk_{new TestSupport::MemorySimpleDisk(16384)};
  Disk wide_{new WideSectorDisk()};
};

TEST_F(SameInEveryField, EachFieldOfEachTableKindTellsTwoLocationsApart) {
  struct Case {
    std::string name;
    Make base;
    Make changed;
  };
  std::vector<Case> cases;
  // A case per field of one kind: its default fields against the same with
  // `change` made, or on the device of wider sectors.
  const auto kind = [&](const std::string& prefix, auto build, auto defaults) {
    using Fields = decltype(defaults);
    return [&cases, prefix, build, defaults, this](const std::string& name, const std::function<void(Fields&)>& change,
                                                   bool onWide = false) {
      Fields f = defaults;
      change(f);
      cases.push_back({prefix + name, [build, defaults, this] { return build(defaults, disk_); },
                       [build, f, onWide, this] { return build(f, onWide ? wide_ : disk_); }});
    };
  };
  const auto gpt = kind("gpt ", [this](const GptFields& f, const Disk& on) { return Gpt(f, on); }, GptFields());
  gpt("disk", [](GptFields& f) { f.disk = 4; });
  gpt("lower id", [](GptFields& f) { f.lower = 10; });
  gpt("start", [](GptFields& f) { f.start = 2049; });
  gpt("length", [](GptFields& f) { f.length = 4095; });
  gpt("guid", [](GptFields& f) { f.guid = GuidOf("11111111-2222-4333-8444-555555555556"); });
  gpt("type", [](GptFields& f) { f.type = GuidOf("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"); });
  gpt("third guid", [](GptFields& f) { f.third = GuidOf("AAAAAAAA-2222-4333-8444-555555555556"); });
  gpt("attributes", [](GptFields& f) { f.attributes = 0x8000000000000001ull; });
  gpt("name", [](GptFields& f) { f.name = u"rooT"; });
  gpt("entry number", [](GptFields& f) { f.entryNumber = 128; });
  gpt("sector size", [](GptFields&) {}, true);
  gpt("companion", [](GptFields& f) { f.companion = true; });
  {
    GptFields with;
    with.companion = true;
    GptFields changed = with;
    changed.companionType = 0x07;
    cases.push_back({"gpt companion's type", [this, with] { return Gpt(with, disk_); },
                     [this, changed] { return Gpt(changed, disk_); }});
  }

  const auto mbr = kind("mbr ", [this](const MbrFields& f, const Disk& on) { return Mbr(f, on); }, MbrFields());
  mbr("disk", [](MbrFields& f) { f.disk = 4; });
  mbr("lower id", [](MbrFields& f) { f.lower = 10; });
  mbr("start", [](MbrFields& f) { f.start = 2049; });
  mbr("length", [](MbrFields& f) { f.length = 4095; });
  mbr("recorded length", [](MbrFields& f) { f.recordedLength = 4095; });
  mbr("recorded start", [](MbrFields& f) { f.recordedStart = 2048; });
  mbr("type", [](MbrFields& f) { f.type = 0x07; });
  mbr("inner kinds", [](MbrFields& f) { f.inner = 4; });
  mbr("primary", [](MbrFields& f) { f.primary = 1; });
  mbr("slot", [](MbrFields& f) { f.slot = 6; });
  mbr("hidden mode", [](MbrFields& f) { f.hidden = 1; });
  mbr("active", [](MbrFields& f) { f.active = 1; });
  for (int word = 0; word < 3; ++word)
    mbr("table word " + std::to_string(word), [word](MbrFields& f) { f.words[word] += 10; });
  mbr("sector size", [](MbrFields&) {}, true);
  {
    // Moved to where the other was built: the same extent, another window.
    MbrFields moved;
    moved.start = 1024;
    moved.movedTo = 2048;
    cases.push_back({"mbr window", [this] { return Mbr(MbrFields(), disk_); },
                     [this, moved] { return Mbr(moved, disk_); }});
  }

  const auto apple =
      kind("apple ", [this](const AppleFields& f, const Disk& on) { return Apple(f, on); }, AppleFields());
  apple("disk", [](AppleFields& f) { f.disk = 4; });
  apple("lower id", [](AppleFields& f) { f.lower = 10; });
  apple("start", [](AppleFields& f) { f.start = 65; });
  apple("length", [](AppleFields& f) { f.length = 4095; });
  apple("type", [](AppleFields& f) { f.type = "Apple_Free"; });
  apple("name", [](AppleFields& f) { f.name = "mac"; });
  apple("sector size", [](AppleFields&) {}, true);

  cases.push_back({"plain start", [] { return std::unique_ptr<PS::Location>(new PS::PlainLocation(8, 16, 1)); },
                   [] { return std::unique_ptr<PS::Location>(new PS::PlainLocation(9, 16, 1)); }});
  cases.push_back({"plain length", [] { return std::unique_ptr<PS::Location>(new PS::PlainLocation(8, 16, 1)); },
                   [] { return std::unique_ptr<PS::Location>(new PS::PlainLocation(8, 17, 1)); }});
  cases.push_back({"plain lower id", [] { return std::unique_ptr<PS::Location>(new PS::PlainLocation(8, 16, 1)); },
                   [] { return std::unique_ptr<PS::Location>(new PS::PlainLocation(8, 16, 2)); }});
  cases.push_back({"gpt against mbr", [this] { return Gpt(GptFields(), disk_); },
                   [this] { return Mbr(MbrFields(), disk_); }});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<PS::Location> base = c.base();
    const std::unique_ptr<PS::Location> again = c.base();
    const std::unique_ptr<PS::Location> changed = c.changed();
    EXPECT_TRUE(base->IsSameRecord(*again)) << "built twice from the same fields";
    EXPECT_TRUE(base->IsSameRecord(*base->Clone())) << "a clone";
    EXPECT_FALSE(base->IsSameRecord(*changed));
    EXPECT_FALSE(changed->IsSameRecord(*base));
  }
}

TEST_F(SameInEveryField, KindsThatCannotTellAreNeverTheSameAndTheDeviceItselfIsNotCompared) {
  // A whole disk answers from a probe, a decorated location from staged
  // sectors: neither is compared.
  const PS::RawLocation raw(Fdisk::InternalID(4), 2048);
  EXPECT_FALSE(raw.IsSameRecord(*raw.Clone()));
  std::unique_ptr<Fdisk::SimpleDiskDecorated> cache(new Fdisk::SimpleDiskDecorated(disk_));
  const std::unique_ptr<PS::Location> inner = Gpt(GptFields(), disk_);
  const PS::LocationDecorated decorated(*inner, cache);
  EXPECT_FALSE(decorated.IsSameRecord(*inner));
  EXPECT_FALSE(inner->IsSameRecord(decorated));
  const PS::MissingLocation missing(4, 5);
  EXPECT_FALSE(missing.IsSameRecord(*missing.Clone()));

  // A stage copy's entries look onto its own device: the same record on
  // another device of the same geometry, even one that has gone since.
  Disk copy(new TestSupport::MemorySimpleDisk(16384));
  const std::unique_ptr<PS::Location> there = Gpt(GptFields(), copy);
  const std::unique_ptr<PS::Location> here = Gpt(GptFields(), disk_);
  EXPECT_TRUE(here->IsSameRecord(*there));
  const std::unique_ptr<PS::Location> mbrThere = Mbr(MbrFields(), copy);
  EXPECT_TRUE(Mbr(MbrFields(), disk_)->IsSameRecord(*mbrThere));
  copy.reset();
  EXPECT_TRUE(here->IsSameRecord(*there));
  EXPECT_TRUE(there->IsSameRecord(*there->Clone())) << "a clone shares the window itself";
}

TEST_F(SameInEveryField, PortionsAreTheSameOnlyWithTheSameIdDriverFlagAndViewMode) {
  const auto portion = [this](uint32_t driver, uint8_t free, uint32_t mode) {
    return PS::Portion(driver, Gpt(GptFields(), disk_), free, mode);
  };
  const PS::Portion base = portion(2, 0, PS::Portion::kViewFull);
  const PS::Portion copy(base);
  EXPECT_TRUE(base.IsSameRecord(copy));
  PS::Portion rebuilt = portion(2, 0, PS::Portion::kViewFull);
  rebuilt.SetId(base.GetId());
  EXPECT_TRUE(base.IsSameRecord(rebuilt)) << "the same fields under the same id";
  EXPECT_FALSE(base.IsSameRecord(portion(2, 0, PS::Portion::kViewFull))) << "another id";
  struct Differing {
    const char* name;
    uint32_t driver;
    uint8_t free;
    uint32_t mode;
  };
  for (const Differing& d : {Differing{"driver", 3, 0, PS::Portion::kViewFull},
                             Differing{"free flag", 2, 1, PS::Portion::kViewFull},
                             Differing{"view mode", 2, 0, PS::Portion::kViewReadOnly}}) {
    SCOPED_TRACE(d.name);
    PS::Portion other = portion(d.driver, d.free, d.mode);
    other.SetId(base.GetId());
    EXPECT_FALSE(base.IsSameRecord(other));
  }
  PS::Portion moved = PS::Portion(2, Gpt([] {
                                    GptFields f;
                                    f.start = 2049;
                                    return f;
                                  }(),
                                           disk_),
                                  0, PS::Portion::kViewFull);
  moved.SetId(base.GetId());
  EXPECT_FALSE(base.IsSameRecord(moved)) << "another location";
}

}  // namespace
