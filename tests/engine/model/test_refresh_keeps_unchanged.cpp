// The refresh after a request on one disk of a virtual copy: every portion
// reads as a full refresh of the same stage reads it (scheme record, model
// location, file-system place, volume, group), and the table entries the
// request did not touch keep their model locations. Over a GPT disk, a dos disk
// with logical partitions, a hybrid MBR disk and a disk without a table.
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/guid.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer_virtual.h"
#include "engine/model/location.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_location.h"
#include "tests/engine/model/directed_computer.h"
#include "tests/support/partition_layouts.h"

namespace ComputerTests {
namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;
namespace PS = Fdisk::PS;
namespace DefaultKeys = Fdisk::PS::DefaultKeys;

Common::Guid GuidOf(const char* text) {
  Common::Guid guid;
  Common::Guid::FromString(guid, text);
  return guid;
}

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Every field of a scheme location a reader may ask for.
class SchemeFields : public PS::LocationVisitor {
 public:
  SchemeFields(std::ostream& out, bool device) : out_(out), device_(device) {}
  using PS::LocationVisitor::Visit;
  void Visit(const PS::PlainLocation& plain) override {
    out_ << " plain " << plain.GetStart() << '+' << plain.GetLength() << " lower " << plain.GetLowerLayerId();
  }
  void Visit(const PS::MbrLocation& mbr) override {
    Visit(static_cast<const PS::PlainLocation&>(mbr));
    out_ << " mbr rec " << mbr.GetRecordedStart() << '+' << mbr.GetRecordedLength() << " type "
         << mbr.GetPartitionType() << " primary " << mbr.IsPrimary() << " slot " << mbr.GetSlotIndex() << " hidden "
         << mbr.GetHiddenMode() << " active " << mbr.IsActive() << " words " << mbr.GetTableWord(0) << ','
         << mbr.GetTableWord(1) << ',' << mbr.GetTableWord(2) << " inner " << mbr.GetInnerTypes() << " hint "
         << mbr.GetFileSystemHint();
    Device(mbr);
  }
  void Visit(const PS::GptLocation& gpt) override {
    Visit(static_cast<const PS::PlainLocation&>(gpt));
    out_ << " gpt disk " << gpt.GetDiskId() << ' ' << gpt.GetGuid().ToString() << ' '
         << gpt.GetTypeGuid().ToString() << ' ' << gpt.GetThirdGuid().ToString() << " attr " << gpt.GetAttributes()
         << " name " << Narrow(gpt.GetName()) << " inner " << gpt.GetInnerTypes();
    Device(gpt);
    if (const PS::Location* companion = gpt.GetCompanion()) {
      out_ << " companion";
      companion->Accept(*this);
    }
  }
  void Visit(const PS::RawLocation& raw) override {
    out_ << " raw " << raw.GetDiskId().GetNumber() << " flags " << raw.GetFlags() << " code " << raw.GetSpecialCode()
         << " hint " << raw.GetFileSystemHint() << ' ' << raw.GetIdentifier();
  }

 private:
  // Where the location's I/O goes.
  void Device(const PS::Location& location) {
    if (!device_) return;
    const WiseObject<Fdisk::SimpleDisk> disk = location.GetDisk().Lock();
    if (!disk) {
      out_ << " no device";
      return;
    }
    const Fdisk::SectorOrigin origin = disk->GetOrigin();
    out_ << " at " << static_cast<uint32_t>(origin.kind) << ':' << origin.first << ':' << origin.second << ':'
         << origin.byte << " last " << disk->GetMaxAbsSector();
  }
  std::ostream& out_;
  bool device_;
};

// Every field of a model location.
class ModelFields : public Fdisk::Portion::LocationDeepVisitor {
 public:
  explicit ModelFields(std::ostream& out) : out_(out) {}
  void Visit(const Fdisk::MbrLocation& mbr) override {
    out_ << " mbr " << mbr.GetKind() << ' ' << mbr.GetTypeId() << ' ' << mbr.GetEntryStart() << '+'
         << mbr.GetEntrySectorCount() << " slot " << mbr.GetSlotIndex() << " hidden " << mbr.IsHidden() << ','
         << mbr.GetHiddenMode() << " active " << mbr.IsActive() << " numbers " << mbr.GetPartitionNumber(0) << ','
         << mbr.GetPartitionNumber(1) << ',' << mbr.GetPartitionNumber(2);
  }
  void Visit(const Fdisk::GptLocation& gpt) override {
    out_ << " gpt " << Narrow(gpt.GetName()) << ' ' << gpt.GetTypeGuid().ToString() << ' '
         << gpt.GetPartitionGuid().ToString() << ' ' << gpt.GetDiskGuid().ToString() << " attr "
         << gpt.GetAttributes();
    if (const Fdisk::MbrLocation* mbr = gpt.GetMbrLocation()) Visit(*mbr);
  }
  void Visit(const Fdisk::RawLocation& raw) override { out_ << " raw fs " << raw.HasFileSystem(); }

 private:
  std::ostream& out_;
};

// What a reader of the model sees of one portion; without `device`, where
// its I/O goes is left out (a stage copy's older records look onto its
// source's device).
std::string Describe(const Fdisk::ComputerImpl& computer, const Fdisk::PortionImpl& portion, bool device = true) {
  std::ostringstream out;
  const PS::Portion& scheme = portion.GetPsPortion();
  out << "driver " << scheme.GetDriverId() << " free " << portion.IsFree() << " view " << scheme.GetViewMode();
  SchemeFields fields(out, device);
  scheme.AcceptLocation(fields);
  for (const Fdisk::Platform::DiskRange& range : portion.GetExtents())
    out << " extent " << range.GetDisk() << ':' << range.GetBegin() << '+' << range.GetSize();
  if (const Fdisk::LocationImpl* location = portion.GetLocation()) {
    out << " model " << location->GetType() << " size " << location->GetSize();
    location->ForEachCommonData([&](const Fdisk::LocationCommonData& extent) {
      const WiseObject<Fdisk::DeviceImpl> device = computer.FindDevice(extent.device).Lock();
      out << " on " << (device ? device->GetId().GetNumber() : 0) << ' ' << extent.start << '+' << extent.size
          << " types";
      for (const uint32_t type : extent.schemeTypes) out << ' ' << type;
    });
    ModelFields model(out);
    static_cast<const Fdisk::Portion::Location&>(*location).Accept(model);
  }
  const Fdisk::ExtentRange place = portion.GetFileSystemLocation();
  out << " fs " << place.begin << '-' << place.end << ':' << place.word << " level " << portion.GetFsLevel();
  out << " volume " << (portion.GetVolume().Lock() ? "bound" : "none");
  const WiseObject<Fdisk::PortionGroupImpl> group = portion.GetPortionGroupImpl();
  out << " group " << (group ? group->GetId().GetNumber() : 0);
  return out.str();
}

std::map<uint32_t, std::string> DescribeAll(const Fdisk::ComputerImpl& computer, bool device = true) {
  std::map<uint32_t, std::string> all;
  for (const auto& entry : computer.ListPortions())
    if (entry.second) all[entry.first.GetNumber()] = Describe(computer, *entry.second, device);
  return all;
}

// A portion's model location before the request, and what it read.
struct Held {
  const Fdisk::LocationImpl* model;
  std::string fields;
};

bool IsTableEntry(const Fdisk::PortionImpl& portion) {
  const PS::Location& location = portion.GetPsPortion().GetLocation();
  return location.GetType() == PS::kGpt || location.GetType() == PS::kMbr;
}

class RefreshKeepsUnchanged : public DirectedFixture {
 protected:
  void SetUp() override {
    gpt = &AddGptImage("gpt.img", TestSupport::kGptSpread);
    logical = &AddMbrImage("logical.img", TestSupport::kLogicalsScript);
    std::vector<std::string> hybrid = TestSupport::kGptSpread;
    hybrid.insert(hybrid.end(), {"-h", "2:3"});
    mixed = &AddGptImage("hybrid.img", hybrid);
    AddImage("plain.img", 32768);
    ReadLayout();
  }

  // A bag naming the portion of `on` that stands where `portion` of the
  // fixture's computer stands.
  static Bag Naming(const Fdisk::ComputerImpl& on, const WiseObject<Fdisk::PortionImpl>& portion) {
    Bag bag;
    EXPECT_TRUE(portion);
    if (!portion) return bag;
    const WiseObject<Fdisk::PortionImpl> mine = on.FindPortionById(portion->GetId()).Lock();
    EXPECT_TRUE(mine);
    if (mine) {
      (void)bag.Set(Fdisk::ObjectKeys::kPortionHandle, mine->GetHandle());
      (void)bag.Set(Fdisk::ObjectKeys::kPortionID, mine->GetId());
    }
    (void)bag.Set(Fdisk::AlignmentKeys::kOSRecommendedAlignmentFactory,
                  WiseObject<Fdisk::PSAlignerFactory>(
                      new Fdisk::VistaAlignerFactory(Fdisk::kStandardVistaAlignmentTable)));
    return bag;
  }
  template <class Key, class Value>
  static Bag With(Bag bag, const Key& key, const Value& value) {
    (void)bag.Set(key, value);
    return bag;
  }
  // The same stage refreshed in full: a copy of `copy` whose every disk
  // counts as changed, so that every portion gets a new location.
  WiseObject<Fdisk::ComputerImpl> FullyRefreshed(const Fdisk::ComputerImpl& copy) const {
    const WiseObject<Fdisk::ComputerImpl> full(new Fdisk::ComputerImplVirtual(copy, *stage));
    full->GetDirector().MarkAllDisksChanged();
    std::unique_ptr<Fdisk::ComputerImpl::LockHolder, void (*)(Fdisk::ComputerImpl::LockHolder*)> holder(
        full->LockExclusive(), &Fdisk::ComputerImpl::UnlockExclusive);
    full->RefreshContents(nullptr);
    return full;
  }
  static Bag Placing(Bag bag, uint64_t start, uint64_t size) {
    (void)bag.Set(DefaultKeys::kBeginAligned, false);
    (void)bag.Set(DefaultKeys::kStart, start);
    (void)bag.Set(DefaultKeys::kSize, size);
    return bag;
  }

  ImageDisk* gpt = nullptr;
  ImageDisk* logical = nullptr;
  ImageDisk* mixed = nullptr;
};

TEST_F(RefreshKeepsUnchanged, EachRequestLeavesWhatAFullRefreshGivesAndKeepsTheUntouchedEntries) {
  enum class Kind { kCreate, kDelete, kChange };
  using Edit = std::function<Bag(Bag)>;
  const Edit none = [](Bag bag) { return bag; };
  const auto place = [](uint64_t start, uint64_t size) {
    return [start, size](Bag bag) { return Placing(std::move(bag), start, size); };
  };
  const auto set = [](const auto& key, const auto& value) {
    return [&key, value](Bag bag) { return With(std::move(bag), key, value); };
  };
  struct Case {
    const char* name;
    Kind kind;
    // The portion named: the one of the image starting at the sector.
    ImageDisk* image;
    uint64_t sector;
    bool free;
    Edit edit;
    // Entries the request changes though it does not name them.
    bool renumbers;
  };
  const Common::Guid swap = GuidOf("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F");
  const std::vector<Case> cases = {
      {"gpt delete", Kind::kDelete, gpt, 8192, false, none, false},
      {"gpt create", Kind::kCreate, gpt, 10240, true, place(12288, 2048), false},
      {"gpt resize", Kind::kChange, gpt, 8192, false, place(8192, 1024), false},
      {"gpt move", Kind::kChange, gpt, 16384, false, place(12288, 2048), false},
      {"gpt type", Kind::kChange, gpt, 16384, false, set(DefaultKeys::kPartitionType, swap), false},
      {"gpt name", Kind::kChange, gpt, 2048, false, set(DefaultKeys::kFriendlyName, std::u16string(u"boot")), false},
      {"gpt attributes", Kind::kChange, gpt, 2048, false,
       set(Fdisk::GptKeys::Attributes, Fdisk::Gpt::Attributes(0x8000000000000001ull)), false},
      {"dos delete of the first logical", Kind::kDelete, logical, 10240, false, none, true},
      {"dos logical type", Kind::kChange, logical, 14336, false, set(DefaultKeys::kType, Fdisk::ULong32(0x0C)), false},
      {"dos logical create", Kind::kCreate, logical, 22528, true, place(24576, 2048), false},
      {"dos primary resize", Kind::kChange, logical, 2048, false, place(2048, 2048), false},
      {"hybrid delete", Kind::kDelete, mixed, 8192, false, none, false},
      {"hybrid type", Kind::kChange, mixed, 16384, false, set(DefaultKeys::kPartitionType, swap), false},
  };

  size_t kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A queued command's stage: a virtual copy of the loaded computer.
    const WiseObject<Fdisk::ComputerImpl> copy(new Fdisk::ComputerImplVirtual(*computer, *stage));
    std::map<uint32_t, Held> before;
    for (const auto& entry : copy->ListPortions())
      before[entry.first.GetNumber()] = {entry.second->GetLocation(), Describe(*copy, *entry.second, false)};
    const Bag bag = c.edit(Naming(*copy, PortionAt(*c.image, c.sector, c.free)));
    Common::Error error;
    if (c.kind == Kind::kCreate)
      error = copy->CreatePortion(bag).error;
    else if (c.kind == Kind::kDelete)
      error = copy->DeletePortion(bag).error;
    else
      error = copy->ChangePortion(bag).error;
    ASSERT_TRUE(error.Empty()) << error.Code();

    EXPECT_EQ(DescribeAll(*copy), DescribeAll(*FullyRefreshed(*copy)));
    const std::map<uint32_t, std::string> after = DescribeAll(*copy, false);

    size_t changed = 0;
    for (const auto& entry : copy->ListPortions()) {
      const auto held = before.find(entry.first.GetNumber());
      if (held == before.end() || !IsTableEntry(*entry.second) || entry.second->IsFree()) continue;
      if (held->second.fields != after.at(entry.first.GetNumber())) {
        ++changed;
        continue;
      }
      // A location made anew is made before the old one goes: another
      // address.
      EXPECT_EQ(entry.second->GetLocation(), held->second.model) << entry.first.GetNumber();
      ++kept;
    }
    // A renumbering changes entries beside the one named.
    if (c.renumbers) EXPECT_GE(changed, 1u);
  }
  EXPECT_GT(kept, 0u);
}

// An entry of a disk no request changed keeps what it holds only while it
// holds the layer's record: one holding another record takes the layer's.
TEST_F(RefreshKeepsUnchanged, AnUntouchedDisksEntryHoldingAnotherRecordTakesTheLayersRecord) {
  const WiseObject<Fdisk::ComputerImpl> copy(new Fdisk::ComputerImplVirtual(*computer, *stage));
  const auto mine = [&](const WiseObject<Fdisk::PortionImpl>& portion) {
    return copy->FindPortionById(portion->GetId()).Lock();
  };
  const WiseObject<Fdisk::PortionImpl> stale = mine(PortionAt(*gpt, 2048));
  const WiseObject<Fdisk::PortionImpl> neighbour = mine(PortionAt(*gpt, 8192));
  ASSERT_TRUE(stale && neighbour);
  const std::string expected = Describe(*copy, *stale);
  // The neighbour's record under the entry's own id: same driver, same
  // kind, another place.
  PS::Portion other(neighbour->GetPsPortion());
  other.SetId(stale->GetId());
  stale->KeepSchemePortion(other);
  ASSERT_NE(Describe(*copy, *stale), expected);

  // A request on the dos disk alone.
  const Common::Error error = copy->DeletePortion(Naming(*copy, PortionAt(*logical, 2048))).error;
  ASSERT_TRUE(error.Empty()) << error.Code();
  EXPECT_EQ(Describe(*copy, *stale), expected);
  EXPECT_EQ(DescribeAll(*copy), DescribeAll(*FullyRefreshed(*copy)));
}

}  // namespace
}  // namespace ComputerTests
