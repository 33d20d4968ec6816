#include "engine/core/external_identifier.h"
#include "engine/core/persistent_id_object.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "engine/core/base/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/property_keys.h"
#include "engine/core/value_text.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/group_types.h"
#include "engine/model/layout.h"
#include "engine/model/location.h"
#include "engine/model/os_kinds.h"
#include "engine/model/os_manager.h"

namespace Fdisk {
namespace {

// The literal pieces of the texts.
const std::string kMarker = "marker=(";
const std::string kItem = "item={";
const std::string kTypeField = "type=[";
const std::string kComputerWord = "computer";
const std::string kArchiveWord = "archive";
const std::string kDiskWord = "disk";
const std::string kRaidWord = "raid";
const std::string kMissingWord = "missing";
const std::string kArchiveFakeDiskWord = "archive_fake_disk";
const std::string kPortionWord = "portion";
const std::string kGroupWord = "group";
const std::string kUnsupportedWord = "unsupported";
const std::string kOsWord = "os";
const std::string kPsField = "ps=[";
const std::string kSerialField = "serial=[";
const std::string kSizeField = "size=[";
const std::string kIndexField = "index=[";
const std::string kSubsCountField = "subs_count=[";
const std::string kSubField = "sub=[";
const std::string kStartField = "start=[";
const std::string kDeviceField = "device=[";
const std::string kArchiveIdField = "archive_id=[";
const std::string kArchiveIndexField = "archive_index=[";
const std::string kPortionField = "portion=[";
const std::string kRootFolderField = "root_folder=[";
const std::string kOsTypeField = "os_type=[";
const std::string kMediaWord = "media";
const std::string kWindowsWord = "windows";
const std::string kLinuxWord = "linux";
const std::string kMacOsWord = "macos";
const std::string kUndefinedWord = "undefined";

[[noreturn]] void ThrowInternal(uint64_t tag) {
  Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

// Name piece, blank, value, blank, "]", blank.
void AppendField(std::string& out, const std::string& name, const std::string& value) {
  out += name;
  out += ' ';
  out += value;
  out += " ] ";
}

std::string Field(const std::string& name, const std::string& value) {
  std::string out;
  out.reserve(name.size() + value.size() + 4);
  AppendField(out, name, value);
  return out;
}

std::string Item(const std::string& fields) {
  std::string out;
  out.reserve(kItem.size() + fields.size() + 2);
  out += kItem;
  out += ' ';
  out += fields;
  out += '}';
  return out;
}

// The inner fields end in their own blank, so the sub closes with "] ".
void AppendSub(std::string& out, const std::string& device, uint64_t start, uint64_t size) {
  out += kSubField;
  out += ' ';
  AppendField(out, kDeviceField, device);
  AppendField(out, kStartField, ToStringUInt64(start));
  AppendField(out, kSizeField, ToStringUInt64(size));
  out += "] ";
}

std::string Sub(const std::string& device, uint64_t start, uint64_t size) {
  std::string out;
  AppendSub(out, device, start, size);
  return out;
}

std::string Marker(const std::string& mark) { return kMarker + " " + mark + " )"; }

[[noreturn]] void ThrowTextTaken() {
  Error::Throw(COMMON_LINE_TAG, Codes::kIdNotFound, Common::Msg(Messages::kIdNotFound));
}

// The texts of one pass, with a hashed set of views of those texts, so that
// each new text is checked against the pass in one lookup. The views point
// into the map's nodes, which stay put; the set goes first.
struct Batch {
  ExtIdMap map;
  std::unordered_set<std::string_view> texts;
};

// Merging keeps what the target holds already; the nodes it takes move.
// The smaller map goes into the larger one: a computer's portions join the
// few texts of its devices without every node of theirs moving.
void Merge(ExtIdMap& target, ExtIdMap&& batch) {
  if (target.size() >= batch.size()) {
    target.merge(batch);
    return;
  }
  batch.merge(target);
  // What stayed behind holds keys both had: the target's texts win.
  for (auto& kept : target) batch[kept.first].swap(kept.second);
  target.swap(batch);
  batch.clear();
}

void InsertChecked(Batch& batch, uint32_t id, std::string text) {
  if (batch.texts.count(std::string_view(text)) != 0) ThrowTextTaken();
  const auto placed = batch.map.emplace(id, std::move(text));
  if (!placed.second) Error::Throw(COMMON_LINE_TAG, Codes::kIdNotFound, Common::Msg(Messages::kIdNotFound));
  batch.texts.insert(std::string_view(placed.first->second));
}

// The size-and-index form of a disk, or the empty item when the disk lacks
// either property.
std::string DiskSizeIndexItem(DiskIndexRegister& indexes, const DiskImpl& disk) {
  const NamedVars::VarContainer& properties = disk.GetProperties();
  if (!properties.Has(DiskKeys::kSize) || !properties.Has(DiskKeys::kDiskOrderNumber)) return std::string();
  const uint64_t size = properties.Get(DiskKeys::kSize);
  const uint32_t order = properties.Get(DiskKeys::kDiskOrderNumber);
  const uint32_t index = indexes.GetOrAssign(size, order);
  return Item(Field(kTypeField, kDiskWord) + Field(kSizeField, ToStringUInt64(size)) +
              Field(kIndexField, ToStringUInt(index)));
}

// The signature form, or empty when the disk has no usable signature.
std::string DiskSerialItem(const DiskImpl& disk) {
  const NamedVars::VarContainer& properties = disk.GetProperties();
  if (!properties.Has(DiskKeys::kSignature) || properties.GetOr(DiskKeys::kDoNotFixSignature, false))
    return std::string();
  return Item(Field(kTypeField, kDiskWord) + Field(kSerialField, properties.Get(DiskKeys::kSignature)));
}

DiskIndexRegister& RegisterOf(const ComputerImpl& computer) {
  StageImpl* stage = computer.GetStage();
  if (stage == nullptr) ThrowInternal(COMMON_LINE_TAG);
  return stage->GetOrdinalTable();
}

void WriteDisks(const ComputerImpl& computer, ExtIdMap& result) {
  Batch batch;
  std::set<std::string> serials;
  for (const auto& entry : computer.GetDisks()) {
    const WiseObject<DiskImpl> disk = entry.second.Lock();
    if (!disk) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
    // A cloned disk carries the signature of its source. The disk of the
    // lower id keeps the signature form, so texts stored for it still match;
    // each later copy is told apart by its size and index instead.
    std::string text = DiskSerialItem(*disk);
    if (text.empty() || !serials.insert(text).second) text = DiskSizeIndexItem(RegisterOf(computer), *disk);
    InsertChecked(batch, entry.first.GetNumber(), text);
  }
  Merge(result, std::move(batch.map));
}

// Each handler builds the items of one device kind into its own batch.
class MissingDeviceHandler : public DeviceImpl::IntVisitor {
 public:
  using DeviceImpl::IntVisitor::Visit;
  void Visit(const MissingDeviceImpl& device) override {
    std::string serial = ToStringGuid(device.GetMemberGuid());
    for (const auto& entry : device.EnumeratePortionGroups()) {
      const WiseObject<PortionGroupImpl> group(entry.second);
      Detector::GroupImplDetector<LdmGroupImpl> ldm;
      group->GetTypeImpl().Accept(ldm);
      if (ldm.found == nullptr) continue;
      serial += " " + ToStringGuid(ldm.found->GetGuid());
      Common::Guid second;
      if (ldm.found->GetSecondGuid(second)) serial += " " + ToStringGuid(second);
    }
    const std::string text = Item(Field(kTypeField, kMissingWord) +
                                  Field(kPsField, ToStringUInt(device.GetSchemeType())) +
                                  Field(kSerialField, serial));
    InsertChecked(map, device.GetId().GetNumber(), text);
  }
  Batch map;
};

class RaidDeviceHandler : public DeviceImpl::IntVisitor {
 public:
  using DeviceImpl::IntVisitor::Visit;
  void Visit(const RaidDeviceImpl& device) override {
    const ComplexLocation* location = device.GetComplexLocation();
    if (location == nullptr) ThrowInternal(COMMON_LINE_TAG);
    const std::list<LocationCommonData> extents = location->GetCommonData();
    std::string fields = Field(kTypeField, kRaidWord) +
                         Field(kSubsCountField, ToStringUInt(static_cast<uint32_t>(extents.size())));
    // Members are named by handle number, not by their texts.
    for (const LocationCommonData& extent : extents)
      fields += Sub(ToStringUInt(extent.device.GetNumber()), extent.start, extent.size);
    InsertChecked(map, device.GetId().GetNumber(), Item(fields));
  }
  Batch map;
};

class ArchiveFakeDeviceHandler : public DeviceImpl::IntVisitor {
 public:
  using DeviceImpl::IntVisitor::Visit;
  void Visit(const ArchiveFakeDeviceImpl& device) override {
    const std::string text = Item(Field(kTypeField, kArchiveFakeDiskWord) +
                                  Field(kArchiveIdField, device.GetArchiveId()) +
                                  Field(kArchiveIndexField, ToStringUInt(device.GetArchiveIndex())));
    InsertChecked(map, device.GetId().GetNumber(), text);
  }
  Batch map;
};

// The missing-device and RAID passes take each device as the strong-from-weak
// conversion does (BadWeakPtr); the archive pass reports a lost device.
template <class Handler>
void WriteDeviceKind(const ComputerImpl::DeviceIdMap& devices, ExtIdMap& result, bool lostIsDeviceNotFound) {
  Handler handler;
  for (const auto& entry : devices) {
    WiseObject<DeviceImpl> device = entry.second.Lock();
    if (!device) {
      if (lostIsDeviceNotFound)
        Error::Throw(COMMON_LINE_TAG, Codes::kDeviceNotFound, Common::Msg(Messages::kDeviceNotFound));
      BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    }
    static_cast<const DeviceImpl&>(*device).Accept(handler);
  }
  Merge(result, std::move(handler.map.map));
}

template <class T>
WiseObject<T> LockOrBadWeak(const WeakObject<T>& weak, uint64_t tag) {
  WiseObject<T> strong = weak.Lock();
  if (!strong) BadWeakPtr::ThrowExpired(tag);
  return strong;
}

// The scheme bit of the location's kind; archive and unsupported locations
// have none.
class PortionHandler : public Portion::LocationDeepVisitor {
 public:
  using Portion::LocationDeepVisitor::Visit;
  void Visit(const MbrLocation&) override { schemeType = 2; }
  void Visit(const GptLocation&) override { schemeType = 8; }
  void Visit(const LdmLocation&) override { schemeType = 16; }
  void Visit(const RawLocation&) override { schemeType = 1; }
  void Visit(const AppleLocation&) override { schemeType = 4; }
  void Visit(const MdLocation&) override { schemeType = 32; }
  uint32_t schemeType = 0;
};

class ArchiveIndexMiner : public Portion::LocationDeepVisitor {
 public:
  using Portion::LocationDeepVisitor::Visit;
  void Visit(const ArchiveLocation& location) override {
    found = true;
    index = location.GetIndex();
  }
  bool found = false;
  uint32_t index = 0;
};

const std::string& TextOf(const ExtIdMap& map, InternalID id, uint64_t tag) {
  const auto found = map.find(id.GetNumber());
  if (found == map.end()) ThrowInternal(tag);
  return found->second;
}

// The devices of the computer a portion belongs to; the copy of the
// computer being written serves all of its own portions.
struct OwnerDevices {
  const ComputerImpl& computer;
  const ComputerImpl::DeviceIdMap devices;
  ComputerImpl::DeviceIdMap other;
  const ComputerImpl::DeviceIdMap& Of(const PortionImpl& portion) {
    const ComputerImpl* owner = portion.GetComputer();
    if (owner == nullptr || owner == &computer) return devices;
    other = owner->GetDevices();
    return other;
  }
};

// A portion's text is made of its location's kind, its archive index and its
// extents with the texts of their devices. What an earlier build of the
// computer's portions made them of is kept with the texts, so a build takes
// over the text of a portion whose parts are all the same again and writes
// only the others: after a command, those of the disks it changed.
struct PortionTextParts {
  struct Extent {
    uint32_t device;
    uint64_t start;
    uint64_t size;
  };
  uint32_t schemeType = 0;
  bool archived = false;
  uint32_t archiveIndex = 0;
  // The extents in order; most portions have one, kept without a list.
  size_t extentCount = 0;
  Extent first{};
  std::vector<Extent> rest;
  std::string text;
  // The text's hash, made once with the text: an unchanged portion is
  // checked against the others of its build without reading it again.
  size_t hash = 0;

  const Extent& ExtentAt(size_t index) const { return index == 0 ? first : rest[index - 1]; }
  void AddExtent(const Extent& extent) {
    if (extentCount++ == 0)
      first = extent;
    else
      rest.push_back(extent);
  }
};

}  // namespace

// A pass's portion texts: what the stage table keeps of them, and what the
// next pass over the computer takes its unchanged texts from.
struct ExtIdPortionTexts {
  // By portion id number, ascending.
  std::vector<std::pair<uint32_t, std::shared_ptr<const PortionTextParts>>> portions;
  // The device texts the portions' texts were written with.
  ExtIdMap devices;
};

namespace {

using PortionTextMemo = ExtIdPortionTexts;

// The last memo of each computer (by its id number, which its copies share).
// Only a hint: every taken text is checked against its parts first.
std::mutex memoMutex;
std::map<uint32_t, std::shared_ptr<const PortionTextMemo>> memos;
constexpr size_t kKeptMemos = 16;

using SharedParts = std::shared_ptr<const PortionTextParts>;

std::shared_ptr<const PortionTextMemo> TakeMemo(uint32_t computer) {
  const std::lock_guard<std::mutex> guard(memoMutex);
  const auto found = memos.find(computer);
  return found == memos.end() ? nullptr : found->second;
}

void KeepMemo(uint32_t computer, std::shared_ptr<const PortionTextMemo> memo) {
  const std::lock_guard<std::mutex> guard(memoMutex);
  memos[computer] = std::move(memo);
  if (memos.size() <= kKeptMemos) return;
  memos.erase(memos.begin()->first != computer ? memos.begin() : std::next(memos.begin()));
}

const SharedParts* MemoEntry(const PortionTextMemo* memo, uint32_t id) {
  if (memo == nullptr) return nullptr;
  const auto found = std::lower_bound(memo->portions.begin(), memo->portions.end(), id,
                                      [](const auto& entry, uint32_t number) { return entry.first < number; });
  return found != memo->portions.end() && found->first == id ? &found->second : nullptr;
}

// What one pass found of the last device an extent of the computer's own
// portions named: the portions of a disk follow each other, so most extents
// name the device the one before named. Valid for one pass only: the
// handle's id, the device table and the texts hold still meanwhile.
struct LastDevice {
  bool known = false;
  ObjectHandle handle;
  InternalID id;
  const std::string* text = nullptr;
  bool same = false;
};

// The portion's parts and text: the earlier ones when every part is the
// same (`sameDevices`: the devices whose texts are those `earlier` was
// written with), else made here.
SharedParts BuildPortionExtId(OwnerDevices& owners, const PortionImpl& portion, const ExtIdMap& result,
                              const SharedParts* earlier, const std::set<uint32_t>& sameDevices, LastDevice& last) {
  const LocationImpl& location = *portion.GetLocation();
  PortionHandler handler;
  location.Accept(handler);
  ArchiveIndexMiner miner;
  if (handler.schemeType == 0) location.Accept(miner);

  const PortionTextParts* before = earlier != nullptr ? earlier->get() : nullptr;
  bool same = before != nullptr && before->schemeType == handler.schemeType && before->archived == miner.found &&
              before->archiveIndex == miner.index;
  const ComputerImpl::DeviceIdMap& devices = owners.Of(portion);
  size_t count = 0;
  size_t length = 0;
  // The extents as the location keeps them: no copy of its list for every
  // portion, and nothing gathered while the earlier text may still serve.
  const bool own = &devices == &owners.devices;
  location.ForEachCommonData([&](const LocationCommonData& extent) {
    if (!own || !last.known || !(last.handle == extent.device)) {
      const InternalID id = extent.device.IsValid() ? Registry::ToInternalID(extent.device) : InternalID();
      if (devices.find(id) == devices.end()) ThrowInternal(COMMON_LINE_TAG);
      last.text = &TextOf(result, id, COMMON_LINE_TAG);
      last.handle = extent.device;
      last.id = id;
      last.same = sameDevices.count(id.GetNumber()) != 0;
      last.known = own;
    }
    length += last.text->size() + 80;
    const size_t at = count++;
    same = same && at < before->extentCount && before->ExtentAt(at).device == last.id.GetNumber() &&
           before->ExtentAt(at).start == extent.start && before->ExtentAt(at).size == extent.size && last.same;
  });
  if (same && before->extentCount == count) return *earlier;

  const std::shared_ptr<PortionTextParts> parts = std::make_shared<PortionTextParts>();
  parts->schemeType = handler.schemeType;
  parts->archived = miner.found;
  parts->archiveIndex = miner.index;
  // One text, written in place: this runs once per changed portion.
  std::string& text = parts->text;
  text.reserve(length + 96);
  text += kItem;
  text += ' ';
  AppendField(text, kTypeField, kPortionWord);
  AppendField(text, kPsField, ToStringUInt(handler.schemeType));
  // The archive index follows its name piece without a blank.
  if (miner.found) {
    text += kTypeField;
    text += ToStringUInt(miner.index);
    text += " ] ";
  }
  AppendField(text, kSubsCountField, ToStringUInt(static_cast<uint32_t>(count)));
  location.ForEachCommonData([&](const LocationCommonData& extent) {
    const InternalID id = extent.device.IsValid() ? Registry::ToInternalID(extent.device) : InternalID();
    parts->AddExtent({id.GetNumber(), extent.start, extent.size});
    AppendSub(text, TextOf(result, id, COMMON_LINE_TAG), extent.start, extent.size);
  });
  text += '}';
  parts->hash = std::hash<std::string_view>()(std::string_view(text));
  return parts;
}

// The devices whose texts in `result` are those the memo was written with.
std::set<uint32_t> SameDevices(const PortionTextMemo* memo, const ExtIdMap& result) {
  std::set<uint32_t> same;
  if (memo == nullptr) return same;
  for (const auto& entry : memo->devices) {
    const auto found = result.find(entry.first);
    if (found != result.end() && found->second == entry.second) same.insert(same.end(), entry.first);
  }
  return same;
}

// The portions' texts of one pass, checked against each other by the
// hashes their parts keep; equal hashes still compare the texts. One slot
// array, at most half full, instead of a node per portion.
class PassTexts {
 public:
  explicit PassTexts(size_t count) {
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, nullptr);
  }
  // False when an equal text is held already. The parts must outlive the
  // set.
  bool Insert(const PortionTextParts& parts) {
    const size_t mask = slots_.size() - 1;
    for (size_t slot = parts.hash & mask;; slot = (slot + 1) & mask) {
      const PortionTextParts* const held = slots_[slot];
      if (held == nullptr) {
        slots_[slot] = &parts;
        return true;
      }
      if (held->hash == parts.hash && held->text == parts.text) return false;
    }
  }

 private:
  std::vector<const PortionTextParts*> slots_;
};
using PortionTexts = std::shared_ptr<const PortionTextMemo>;

// The portions' parts of one pass by id, ascending, each text checked
// against the others. Their texts are written out with the computer's
// marker only where asked for: a stage's table is mostly asked about a few
// objects. Equal texts are those of equal parts, the marker being the same.
PortionTexts WritePortionParts(const ComputerImpl& computer, const ExtIdMap& result) {
  OwnerDevices owners{computer, computer.GetDevices(), {}};
  const ComputerImpl::PortionList portions = computer.ListPortions();
  PassTexts texts(portions.size());
  const uint32_t computerId = computer.GetId().GetNumber();
  const std::shared_ptr<const PortionTextMemo> earlier = TakeMemo(computerId);
  const std::set<uint32_t> sameDevices = SameDevices(earlier.get(), result);
  const std::shared_ptr<PortionTextMemo> memo = std::make_shared<PortionTextMemo>();
  memo->portions.reserve(portions.size());
  for (const auto& entry : owners.devices) {
    const auto text = result.find(entry.first.GetNumber());
    if (text != result.end()) memo->devices.emplace_hint(memo->devices.end(), *text);
  }
  LastDevice lastDevice;
  // The portions come in ascending id order, as the memo keeps them: its
  // entry for each is found by walking it alongside. Were they out of
  // order, an entry passed by would only have its text made anew.
  size_t memoAt = 0;
  const auto memoEntry = [&earlier, &memoAt](uint32_t id) -> const SharedParts* {
    if (!earlier) return nullptr;
    const auto& kept = earlier->portions;
    while (memoAt < kept.size() && kept[memoAt].first < id) ++memoAt;
    return memoAt < kept.size() && kept[memoAt].first == id ? &kept[memoAt].second : nullptr;
  };
  for (const auto& entry : portions) {
    // An entry without its portion fails as its weak reference would.
    if (!entry.second) BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
    const PortionImpl& portion = *entry.second;
    // A portion without a location has nothing to be known by; it keeps
    // the empty identifier rather than failing the whole stage.
    if (portion.GetLocation() == nullptr) continue;
    const uint32_t id = entry.first.GetNumber();
    SharedParts parts = BuildPortionExtId(owners, portion, result, memoEntry(id), sameDevices, lastDevice);
    // The parts stay put in the memo: the set may look at their texts.
    if (!texts.Insert(*parts)) ThrowTextTaken();
    // An id listed twice fails as a second text for it would.
    if (!memo->portions.empty() && memo->portions.back().first == id) ThrowTextTaken();
    memo->portions.emplace_back(id, std::move(parts));
  }
  KeepMemo(computerId, memo);
  return memo;
}

// The portion's text without its marker; null when the pass has none.
const std::string* PortionTextOf(const PortionTexts& portions, uint32_t id) {
  const SharedParts* parts = MemoEntry(portions.get(), id);
  return parts != nullptr ? &(*parts)->text : nullptr;
}

// The pass's texts, each with the marker in front.
ExtIdMap WritePortions(const PortionTexts& portions, const std::string& marker) {
  ExtIdMap map;
  if (!portions) return map;
  for (const auto& entry : portions->portions) {
    std::string text;
    text.reserve(marker.size() + entry.second->text.size());
    text = marker;
    text += entry.second->text;
    map.emplace_hint(map.end(), entry.first, std::move(text));
  }
  return map;
}

// A portion's text without its marker, as an operating system's text
// embeds it.
std::string UnmarkedTextOf(const ExtIdMap& result, const PortionTexts& portions, InternalID id) {
  const auto found = result.find(id.GetNumber());
  if (found != result.end()) return found->second;
  const std::string* portion = PortionTextOf(portions, id.GetNumber());
  if (portion == nullptr) ThrowInternal(COMMON_LINE_TAG);
  return *portion;
}

class GroupExtIdBuilder : public PortionGroupImpl::TypeImpl::Visitor {
 public:
  GroupExtIdBuilder(const WiseObject<PortionGroupImpl>& group, const ExtIdMap* map)
      : group(group), map(map), text(kItem + " " + Field(kTypeField, kGroupWord)) {}

  using PortionGroupImpl::TypeImpl::Visitor::Visit;
  void Visit(const MbrGroupImpl&) override { AppendOnlyDevice(); }
  void Visit(const GptGroupImpl&) override { AppendOnlyDevice(); }
  void Visit(const RawGroupImpl&) override { AppendOnlyDevice(); }
  void Visit(const AppleGroupImpl&) override { AppendOnlyDevice(); }
  void Visit(const LdmGroupImpl& type) override {
    std::string serial = ToStringGuid(type.GetGuid());
    Common::Guid second;
    if (type.GetSecondGuid(second)) serial += " " + ToStringGuid(second);
    text += Field(kSerialField, serial);
  }
  void Visit(const MdGroupImpl&) override { ThrowInternal(COMMON_LINE_TAG); }
  void Visit(const UnsupportedGroupImpl&) override { text += Field(kSerialField, kUnsupportedWord); }

  WiseObject<PortionGroupImpl> group;
  const ExtIdMap* map;
  std::string text;

 private:
  void AppendOnlyDevice() {
    const PortionGroupImpl::DeviceIdMap devices = group->GetDevices();
    if (devices.size() != 1) ThrowInternal(COMMON_LINE_TAG);
    text += Field(kDeviceField, TextOf(*map, devices.begin()->first, COMMON_LINE_TAG));
  }
};

void WriteGroups(const ComputerImpl& computer, ExtIdMap& result) {
  Batch batch;
  for (const auto& entry : computer.GetPortionGroups()) {
    GroupExtIdBuilder builder(LockOrBadWeak(entry.second, COMMON_LINE_TAG), &result);
    builder.group->GetTypeImpl().Accept(builder);
    builder.text += "}";
    InsertChecked(batch, entry.first.GetNumber(), builder.text);
  }
  Merge(result, std::move(batch.map));
}

const std::string& OsKindWord(uint32_t kind) {
  if (kind == kMediaOsKind) return kMediaWord;
  if (IsWindowsOsKind(kind)) return kWindowsWord;
  if (IsLinuxOsKind(kind)) return kLinuxWord;
  if (IsMacOsKind(kind)) return kMacOsWord;
  return kUndefinedWord;
}

std::string BuildOsExtId(const OperatingSystemImpl& system, const ExtIdMap& result, const PortionTexts& portions) {
  const WiseObject<PortionImpl> portion = system.GetPortion();
  if (!portion)
    return Item(Field(kTypeField, kOsWord) + Field(kOsTypeField, OsKindWord(system.GetKind())));
  std::u16string folder = system.GetRootFolder();
  // A folder the case mapping refuses stays as it is.
  Common::ToLower(folder);
  return Item(Field(kTypeField, kOsWord) + Field(kPortionField, UnmarkedTextOf(result, portions, portion->GetId())) +
              Field(kRootFolderField, EncodeWideAsText(folder.c_str())));
}

void WriteOperatingSystems(const ComputerImpl& computer, ExtIdMap& result, const PortionTexts& portions) {
  Batch batch;
  for (const auto& entry : computer.GetOSManagerImpl().GetOperatingSystemImpls()) {
    // A system that went away since the list was copied has no text to
    // give; the others still get theirs.
    const WiseObject<OperatingSystemImpl> system = entry.second.Lock();
    if (!system) continue;
    InsertChecked(batch, entry.first.GetNumber(), BuildOsExtId(*system, result, portions));
  }
  Merge(result, std::move(batch.map));
}

}  // namespace

void CheckExtIdUnique(const ExtIdMap& batch, const std::string& text) {
  for (const auto& entry : batch)
    if (entry.second == text) ThrowTextTaken();
}

std::string BuildDiskExtId(DiskIndexRegister& indexes, const DiskImpl& disk) {
  std::string text = DiskSerialItem(disk);
  if (text.empty()) text = DiskSizeIndexItem(indexes, disk);
  return text;
}

namespace {

// The computer's texts but its portions', marked, and its portions' parts.
ExtIdStageTable::ComputerTexts BuildComputerTexts(const ComputerImpl& computer, uint32_t scope) {
  ExtIdStageTable::ComputerTexts texts;
  ExtIdMap& result = texts.texts;
  result.emplace(computer.GetId().GetNumber(), Item(Field(kTypeField, kComputerWord)));
  if ((scope & ExtIdDevices) != 0) {
    WriteDisks(computer, result);
    // One copy of the device table serves the three kind passes.
    const ComputerImpl::DeviceIdMap devices = computer.GetDevices();
    WriteDeviceKind<MissingDeviceHandler>(devices, result, false);
    WriteDeviceKind<RaidDeviceHandler>(devices, result, false);
    WriteDeviceKind<ArchiveFakeDeviceHandler>(devices, result, true);
  }
  texts.marker = Marker(Common::ToUtf8(computer.GetName())) + " ";
  if ((scope & ExtIdPortions) != 0) texts.portions = WritePortionParts(computer, result);
  if ((scope & ExtIdGroups) != 0) WriteGroups(computer, result);
  if ((scope & ExtIdOperatingSystems) != 0) WriteOperatingSystems(computer, result, texts.portions);

  // Embedded items were taken before this point, so they carry no marker.
  for (auto& entry : result) entry.second.insert(0, texts.marker);
  return texts;
}

// Every text of the computer, its own before its portions' where both have
// one for an id.
ExtIdMap WriteComputerTexts(const ExtIdStageTable::ComputerTexts& texts) {
  ExtIdMap result = texts.texts;
  Merge(result, WritePortions(texts.portions, texts.marker));
  return result;
}

}  // namespace

ExtIdMap BuildComputerExtIds(const ComputerImpl& computer, uint32_t scope) {
  ExtIdStageTable::ComputerTexts texts = BuildComputerTexts(computer, scope);
  Merge(texts.texts, WritePortions(texts.portions, texts.marker));
  return std::move(texts.texts);
}

ExtIdMap BuildArchiveExtIds(const ArchiveImpl& archive) {
  ExtIdMap result;
  result.emplace(archive.GetId().GetNumber(),
                 Marker(archive.GetIdentityText()) + " " + Item(Field(kTypeField, kArchiveWord)));
  return result;
}

namespace {

using StageTable = ExtIdStageTable;

StageTable CollectStageTable(const StageImpl& stage, uint32_t scope = ExtIdAll) {
  StageTable table;
  for (const auto& entry : CollectStageComputers(stage)) {
    const WiseObject<ComputerImpl> computer = entry.second.Lock();
    if (!computer) {
      table.lostComputer = true;
      continue;
    }
    table.computers.push_back(BuildComputerTexts(*computer, scope));
  }
  for (const auto& entry : stage.GetArchiveImpls()) {
    const WiseObject<ArchiveImpl> archive = entry.second.Lock();
    if (!archive) {
      table.lostArchive = true;
      continue;
    }
    Merge(table.archives, BuildArchiveExtIds(*archive));
  }
  return table;
}

// The text the whole stage's map holds for the id: the first computer's
// that has one, its own texts before its portions', then the archives'.
bool FindText(const StageTable& table, uint32_t id, PersistentID& text) {
  for (const ExtIdStageTable::ComputerTexts& computer : table.computers) {
    const auto found = computer.texts.find(id);
    if (found != computer.texts.end()) {
      text = found->second;
      return true;
    }
    if (const std::string* portion = PortionTextOf(computer.portions, id)) {
      text.reserve(computer.marker.size() + portion->size());
      text = computer.marker;
      text += *portion;
      return true;
    }
  }
  const auto found = table.archives.find(id);
  if (found == table.archives.end()) return false;
  text = found->second;
  return true;
}

// The open batches of this thread, and the number of the outermost one;
// numbers are never reused, so a table kept from an earlier batch is never
// taken for the current one.
std::atomic<uint64_t> lastBatch{0};
thread_local uint32_t openBatches = 0;
thread_local uint64_t currentBatch = 0;

// The stage's table of its current state, of the computers' texts in
// `scope` (ExtIdAll: the whole table; ExtIdDevices: the computers and their
// devices alone). One built while no change was under way is kept until the
// stage notes a change; one built during a change serves the batch it was
// built for only. A build that throws keeps nothing.
std::shared_ptr<const StageTable> KeptTable(const StageImpl& stage, uint32_t scope = ExtIdAll) {
  StageImpl::ExtIdTableSlot& slot = stage.GetExtIdTableSlot();
  StageImpl::ExtIdKeptTable& kept = scope == ExtIdAll ? slot.whole : slot.devices;
  const uint64_t generation = stage.GetModelGeneration();
  const bool settled = !stage.IsModelChanging();
  {
    const std::lock_guard<std::mutex> guard(slot.mutex);
    if (kept.table && kept.generation == generation && (kept.settled || kept.batch == currentBatch)) return kept.table;
  }
  // Built outside the lock: the build reads the model, which may take locks
  // of its own.
  std::shared_ptr<const StageTable> table = std::make_shared<const StageTable>(CollectStageTable(stage, scope));
  const std::lock_guard<std::mutex> guard(slot.mutex);
  // Ordinals the build assigned belong to the state the table shows; a
  // change noted while it was built leaves it to this batch alone.
  kept.generation = generation;
  kept.settled = settled && stage.GetModelGeneration() == generation && !stage.IsModelChanging();
  kept.batch = currentBatch;
  kept.table = table;
  return table;
}

// The whole table when one is kept for the stage's current state and this
// batch may use it; null otherwise.
std::shared_ptr<const StageTable> KeptWholeTable(const StageImpl& stage) {
  StageImpl::ExtIdTableSlot& slot = stage.GetExtIdTableSlot();
  const uint64_t generation = stage.GetModelGeneration();
  const std::lock_guard<std::mutex> guard(slot.mutex);
  const StageImpl::ExtIdKeptTable& kept = slot.whole;
  if (kept.table && kept.generation == generation && (kept.settled || kept.batch == currentBatch)) return kept.table;
  return nullptr;
}

}  // namespace

ExtIdQueryBatch::ExtIdQueryBatch() noexcept {
  if (openBatches++ == 0) currentBatch = ++lastBatch;
}

ExtIdQueryBatch::~ExtIdQueryBatch() {
  if (--openBatches == 0) currentBatch = 0;
}

void ForgetEarlierPortionTexts() {
  const std::lock_guard<std::mutex> guard(memoMutex);
  memos.clear();
}

ExtIdMap BuildStageExtIds(const StageImpl& stage) {
  StageTable table = CollectStageTable(stage);
  ExtIdMap texts;
  for (const ExtIdStageTable::ComputerTexts& computer : table.computers) Merge(texts, WriteComputerTexts(computer));
  Merge(texts, std::move(table.archives));
  return texts;
}

PersistentID PersistentIDObjectImpl::GetPersistentID() const { return MakeExternalIdentifier(stage_, GetId()); }

PersistentID PersistentIDObjectImpl::GetDevicePersistentID() const {
  return MakeDeviceExternalIdentifier(stage_, GetId());
}

PersistentID MakeDeviceExternalIdentifier(const StageImpl* stage, InternalID id) {
  if (stage == nullptr) ThrowInternal(COMMON_LINE_TAG);
  if (openBatches != 0) {
    // A device's text is written before the portions', groups' and systems'
    // texts and from none of them, so the computers' device pass gives it as
    // the whole table would.
    std::shared_ptr<const StageTable> table = KeptWholeTable(*stage);
    if (!table) table = KeptTable(*stage, ExtIdDevices);
    PersistentID text;
    if (FindText(*table, id.GetNumber(), text)) return text;
  }
  // Anything else, and every miss, is answered as any question is.
  return MakeExternalIdentifier(stage, id);
}

PersistentID MakeExternalIdentifier(const StageImpl* stage, InternalID id) {
  if (stage == nullptr) ThrowInternal(COMMON_LINE_TAG);
  if (openBatches != 0) {
    const std::shared_ptr<const StageTable> shared = KeptTable(*stage);
    PersistentID text;
    if (FindText(*shared, id.GetNumber(), text)) return text;
    // A miss is answered from a fresh build, as a question alone is.
  }
  const StageTable table = CollectStageTable(*stage);
  PersistentID text;
  if (FindText(table, id.GetNumber(), text)) return text;
  if (table.lostComputer)
    Error::Throw(COMMON_LINE_TAG, Codes::kComputerNotFound, Common::Msg(Messages::kComputerNotFound));
  if (table.lostArchive)
    Error::Throw(COMMON_LINE_TAG, Codes::kArchiveNotFound, Common::Msg(Messages::kArchiveNotFound));
  return PersistentID();
}

}  // namespace Fdisk
