/*
 * Turns the engine's model of a disk, its partitions and its groups into the plain records a
 * backup hands to its image builder, and passes the builder's progress on to an observer.
 * Locations and group types are told apart by double dispatch: a visitor goes to Accept, and the
 * overload that runs notes the scheme kind and what else that scheme carries. Disk properties are
 * copied one by one out of a property container, and sector numbers are sorted and made unique
 * before they become extents. The describing functions share no state, so they can be called in
 * any order.
 */
#include "engine/operations/archive/backup_descriptions.h"

#include <algorithm>
#include <string>

#include "engine/core/property_keys.h"
#include "engine/model/group_types.h"
#include "engine/model/location.h"
#include "engine/platform/disk_properties.h"

namespace Fdisk {
namespace Operations {
namespace {

// Writes straight into the caller's record, which must outlive the visitor. Each overload for a
// mutable location casts to const and calls its const twin, so both forms fill the same fields.
// The using declaration keeps the base class's other Visit overloads visible, which the overrides
// would otherwise hide.
class ExtraParamsExtractor : public Portion::LocationDeepVisitor {
 public:
  explicit ExtraParamsExtractor(Common::PartitionRecord& record) : record_(record) {}
  using Portion::LocationDeepVisitor::Visit;

  void Visit(MbrLocation& l) override { Visit(static_cast<const MbrLocation&>(l)); }
  void Visit(const MbrLocation& l) override {
    record_.kind = Common::kSchemeMbr;
    // Kind 0 is a primary entry; any other kind gives false.
    record_.primary = l.GetKind() == 0;
    record_.active = l.IsActive();
    record_.hiddenMode = l.GetHiddenMode();
    // Derived from the mode just stored, so the two cannot disagree: mode 0 gives false, any other
    // mode true.
    record_.hidden = record_.hiddenMode != 0;
    // The record keeps one byte, so higher bits are dropped: 0x107 would be stored as 0x07.
    record_.typeId = static_cast<uint8_t>(l.GetTypeId());
  }
  void Visit(GptLocation& l) override { Visit(static_cast<const GptLocation&>(l)); }
  void Visit(const GptLocation& l) override {
    record_.kind = Common::kSchemeGpt;
    l.GetPartitionGuid().ToBytes(record_.uniqueGuid);
    l.GetTypeGuid().ToBytes(record_.typeGuid);
    record_.gptName = l.GetName();
    record_.attributes = l.GetAttributes();
  }
  void Visit(AppleLocation& l) override { Visit(static_cast<const AppleLocation&>(l)); }
  void Visit(const AppleLocation& l) override {
    record_.kind = Common::kSchemeApple;
    record_.appleName = l.GetName();
    record_.appleType = l.GetPartitionType();
  }
  void Visit(LdmLocation& l) override { Visit(static_cast<const LdmLocation&>(l)); }
  // Nothing but the kind is taken from the location; an LDM group's identifier and name travel in
  // the group record instead.
  void Visit(const LdmLocation&) override { record_.kind = Common::kSchemeLdm; }
  void Visit(RawLocation& l) override { Visit(static_cast<const RawLocation&>(l)); }
  void Visit(const RawLocation&) override { record_.kind = Common::kSchemeRaw; }
  void Visit(MdLocation& l) override { Visit(static_cast<const MdLocation&>(l)); }
  void Visit(const MdLocation&) override { record_.kind = Common::kSchemeMd; }

 private:
  Common::PartitionRecord& record_;
};

// Reads one thing of a group's type, as its mode says.
class GroupExtractor : public PortionGroup::Type::Visitor {
 public:
  // One extractor serves one mode. Results of the other modes keep their zero or empty start
  // value, so read only the field that matches the mode passed in.
  enum Mode : uint32_t { kKind = 0, kIdentifier = 1, kName = 2 };
  explicit GroupExtractor(Mode mode) : mode_(mode) {}
  using PortionGroup::Type::Visitor::Visit;

  void Visit(MbrGroup& g) override { Visit(static_cast<const MbrGroup&>(g)); }
  void Visit(const MbrGroup&) override { SetKind(Common::kSchemeMbr); }
  void Visit(GptGroup& g) override { Visit(static_cast<const GptGroup&>(g)); }
  void Visit(const GptGroup&) override { SetKind(Common::kSchemeGpt); }
  void Visit(RawGroup& g) override { Visit(static_cast<const RawGroup&>(g)); }
  void Visit(const RawGroup&) override { SetKind(Common::kSchemeRaw); }
  void Visit(AppleGroup& g) override { Visit(static_cast<const AppleGroup&>(g)); }
  void Visit(const AppleGroup&) override { SetKind(Common::kSchemeApple); }
  void Visit(MdGroup& g) override { Visit(static_cast<const MdGroup&>(g)); }
  void Visit(const MdGroup&) override { SetKind(Common::kSchemeMd); }
  void Visit(LdmGroup& g) override { Visit(static_cast<const LdmGroup&>(g)); }
  void Visit(const LdmGroup& g) override {
    SetKind(Common::kSchemeLdm);
    if (mode_ == kIdentifier) g.GetGuid().ToBytes(identifier);
    if (mode_ == kName) name = g.GetName();
  }

  // Stays 0 when none of the overloads above runs, which is how an unsupported scheme shows in the
  // group record.
  uint32_t kind = 0;
  uint8_t identifier[16] = {};
  std::string name;

 private:
  void SetKind(uint32_t k) {
    if (mode_ == kKind) kind = k;
  }
  Mode mode_;
};

}  // namespace

// Visits the type once for the kind and, for LDM alone, twice more with a fresh extractor for the
// identifier and the name. Any other kind returns early with the LDM fields as GroupRecord's
// construction left them.
Common::GroupRecord DescribeBackupGroup(const PortionGroup::Type& type) {
  Common::GroupRecord record;
  GroupExtractor kind(GroupExtractor::kKind);
  type.Accept(kind);
  record.kind = kind.kind;
  if (record.kind != Common::kSchemeLdm) return record;
  GroupExtractor identifier(GroupExtractor::kIdentifier);
  type.Accept(identifier);
  std::copy(identifier.identifier, identifier.identifier + 16, record.ldmIdentifier);
  GroupExtractor name(GroupExtractor::kName);
  type.Accept(name);
  record.ldmName = name.name;
  return record;
}

void ExtractPartitionParameters(const Portion::Location& location, Common::PartitionRecord& record) {
  ExtraParamsExtractor extractor(record);
  location.Accept(extractor);
}

Common::DiskRecord FillBackupDiskRecord(const NamedVars::VarContainer& properties) {
  Common::DiskRecord record;
  record.biosNumber = properties.GetRequired(DiskKeys::kBiosNumber);
  record.sectorSize = properties.GetRequired(DiskKeys::kSectorSize);
  // With 63 sectors per track and last head 254, the first word is 63 | (254 << 8) = 0xFE3F. The
  // sector count has to stay below 256, or its bits would run into the head's.
  const AdvancedLocus locus = properties.GetRequired(DiskKeys::kAdvancedLocus);
  // The geometry as the builder's five words: sectors per track and last
  // head in the first, then cylinders and the last sector, low word first.
  record.locus[0] = static_cast<uint32_t>(locus.sectorsPerTrack) | (static_cast<uint32_t>(locus.maxHead) << 8);
  // A 64-bit value is split by truncation and shift: last cylinder 0x100000005 gives 5 here and 1
  // in the next word.
  record.locus[1] = static_cast<uint32_t>(locus.maxCylinder);
  record.locus[2] = static_cast<uint32_t>(locus.maxCylinder >> 32);
  record.locus[3] = static_cast<uint32_t>(locus.lastSector);
  record.locus[4] = static_cast<uint32_t>(locus.lastSector >> 32);
  record.interfaceHost = properties.GetRequired(DiskKeys::kHDInterfaceHost);
  record.interfaceBus = properties.GetRequired(DiskKeys::kHDInterfaceBus);
  record.interfaceTarget = properties.GetRequired(DiskKeys::kHDInterfaceTarget);
  record.model = properties.GetOr(DiskKeys::kModel, std::string());
  record.physicalName = properties.GetOr(DiskKeys::kPhysicalName, std::u16string());
  record.orderNumber = properties.GetRequired(DiskKeys::kDiskOrderNumber);
  record.interfaceType = static_cast<uint32_t>(properties.GetRequired(DiskKeys::kHDInterfaceType));
  return record;
}

// The list is taken by value, so the caller's own deque keeps its order. Sorting must come first
// because std::unique drops only neighbouring repeats: 7, 5, 7, 6 becomes 5, 6, 7, 7 and then 5,
// 6, 7.
std::vector<Common::SectorExtent> BuildBackupExtents(std::deque<uint64_t> sectors) {
  std::sort(sectors.begin(), sectors.end());
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
  return Common::BuildSectorExtents(std::vector<uint64_t>(sectors.begin(), sectors.end()));
}

// A report of (0, 500) reaches the observer as event 10 and then the report; (250, 500) is passed
// on alone. The event carries no data, and its answer is discarded.
void BackupProgress::OnProgress(uint64_t done, uint64_t total) {
  if (done == 0) {
    NamedVars::VarContainer data, reply;
    (void)OnEvent(kCopyStarts, data, reply);
  }
  if (wrapped_ != nullptr) wrapped_->OnProgress(done, total);
}

// Without a wrapped observer the answer is 0; otherwise the observer's return value goes back
// unchanged.
uint32_t BackupProgress::OnEvent(uint32_t event, const NamedVars::VarContainer& data, NamedVars::VarContainer&) {
  if (wrapped_ == nullptr) return 0;
  NamedVars::VarContainer own;
  return wrapped_->OnEvent(event, data, own);
}

}  // namespace Operations
}  // namespace Fdisk
