#include "boot/osobjects/win_mount_points.h"

#include <cstring>

#include "boot/os/os_objects.h"
#include "boot/osobjects/offline_os_registry.h"
#include "boot/osobjects/registry_functions.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/core/property_keys.h"
#include "engine/core/value_text.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"
#include "engine/model/location.h"
#include "engine/model/os_kinds.h"
#include "engine/model/portion.h"

namespace Fdisk {
namespace WinRegistry {
namespace {

const char kDmioPrefix[] = "DMIO:ID:";
constexpr size_t kDmioPrefixSize = 8;
const std::u16string kDosDevicesPrefix = u"\\DosDevices\\";
constexpr size_t kSignatureRecordSize = 12;
constexpr size_t kDmioRecordSize = 24;

void PutLittle(Record& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Record GuidRecord(const Common::Guid& guid) {
  uint8_t bytes[16];
  guid.ToBytes(bytes);
  return MakeDmioRecord(bytes);
}

// The disk of an MBR extent; a disk the computer does not hold has no
// signature.
WiseObject<DiskImpl> DiskOf(const MbrLocationImpl& location, const ComputerImpl* computer, uint64_t& first) {
  const std::list<LocationCommonData> extents = location.GetCommonData();
  if (extents.empty() || computer == nullptr) return WiseObject<DiskImpl>();
  const Platform::DiskRange range = extents.front().ToDiskRange();
  first = range.GetBegin();
  return computer->FindDiskById(InternalID(range.GetDisk())).Lock();
}

class RecordFormer : public LocationImplVisitor {
 public:
  RecordFormer(const PortionImpl& portion, Record& out) : portion_(portion), out_(out) {}
  void Visit(const MbrLocationImpl& location) override {
    uint64_t first = 0;
    const WiseObject<DiskImpl> disk = DiskOf(location, portion_.GetComputer(), first);
    if (!disk) return;
    const NamedVars::VarContainer& properties = disk->GetProperties();
    if (!properties.Has(DiskKeys::kSignature)) return;
    const uint32_t signature = ParseDecimal(properties.Get(DiskKeys::kSignature));
    const uint64_t offset = first * properties.Get(DiskKeys::kSectorSize);
    PutLittle(out_, signature, 4);
    PutLittle(out_, offset, 8);
  }
  void Visit(const GptLocationImpl& location) override { out_ = GuidRecord(location.GetPartitionGuid()); }
  void Visit(const LdmLocationImpl& location) override { out_ = GuidRecord(location.GetVolumeGuid()); }

 private:
  const PortionImpl& portion_;
  Record& out_;
};

}  // namespace

Record DosDeviceRecordFormer(const PortionImpl& portion) {
  Record record;
  RecordFormer former(portion, record);
  if (portion.GetLocationImpl() != nullptr) portion.GetLocationImpl()->Accept(former);
  return record;
}

Record MakeDmioRecord(const uint8_t guid[16]) {
  Record record(kDmioRecordSize);
  std::memcpy(record.data(), kDmioPrefix, kDmioPrefixSize);
  std::memcpy(record.data() + kDmioPrefixSize, guid, 16);
  return record;
}

bool IsDosDeviceName(const std::u16string& name) {
  if (name.size() != kDosDevicesPrefix.size() + 2) return false;
  if (name.compare(0, kDosDevicesPrefix.size(), kDosDevicesPrefix) != 0) return false;
  if (name[13] != u':') return false;
  const char16_t upper = static_cast<char16_t>(name[12] & ~0x20);
  return upper >= u'A' && upper <= u'Z';
}

std::u16string MakeDosDeviceName(char letter) {
  return kDosDevicesPrefix + static_cast<char16_t>(static_cast<unsigned char>(letter)) + u':';
}

char GetDosDeviceLetter(const std::u16string& name) {
  return IsDosDeviceName(name) ? static_cast<char>(name[12] & 0xFF) : 0;
}

bool IsSignatureRecord(const Record& data) { return data.size() == kSignatureRecordSize; }

bool IsDmioRecord(const Record& data) {
  return data.size() == kDmioRecordSize && std::memcmp(data.data(), kDmioPrefix, kDmioPrefixSize) == 0;
}

}  // namespace WinRegistry

namespace {

using WinRegistry::Record;

[[noreturn]] void ThrowLetterInternal(uint64_t lineTag) {
  Error::Throw(lineTag, Codes::kInternalError, Common::Msg(Messages::kInternalError));
}

// What a match compares of a record, empty when the record is too short.
Record SignatureKey(const Record& record) {
  return record.size() >= 12 ? Record(record.begin(), record.begin() + 12) : Record();
}
Record GuidKey(const Record& record) {
  return record.size() >= 24 ? Record(record.begin() + 8, record.begin() + 24) : Record();
}

// The key a portion's records must carry to match it: the GUID for a GPT
// partition or a dynamic volume, the signature and offset for an MBR
// partition whose "Signature" reads back as the same text (a leading zero
// never matches). Empty when nothing can match.
struct PortionKey {
  Record key;
  bool byGuid = false;
};

class KeyFormer : public LocationImplVisitor {
 public:
  KeyFormer(const PortionImpl& portion, PortionKey& out) : portion_(portion), out_(out) {}
  void Visit(const MbrLocationImpl& location) override {
    uint64_t first = 0;
    const WiseObject<DiskImpl> disk = WinRegistry::DiskOf(location, portion_.GetComputer(), first);
    if (!disk) return;
    const NamedVars::VarContainer& properties = disk->GetProperties();
    if (!properties.Has(DiskKeys::kSignature)) return;
    const std::string text = properties.Get(DiskKeys::kSignature);
    const uint32_t signature = ParseDecimal(text);
    if (ToStringULong(signature) != text) return;
    const uint64_t offset = first * properties.Get(DiskKeys::kSectorSize);
    for (int i = 0; i < 4; ++i) out_.key.push_back(static_cast<uint8_t>(signature >> (8 * i)));
    for (int i = 0; i < 8; ++i) out_.key.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  }
  void Visit(const GptLocationImpl& location) override { Guid(location.GetPartitionGuid()); }
  void Visit(const LdmLocationImpl& location) override { Guid(location.GetVolumeGuid()); }

 private:
  void Guid(const Common::Guid& guid) {
    uint8_t bytes[16];
    guid.ToBytes(bytes);
    out_.key.assign(bytes, bytes + 16);
    out_.byGuid = true;
  }
  const PortionImpl& portion_;
  PortionKey& out_;
};

PortionKey KeyOf(const PortionImpl& portion) {
  PortionKey key;
  KeyFormer former(portion, key);
  if (portion.GetLocationImpl() != nullptr) portion.GetLocationImpl()->Accept(former);
  return key;
}

}  // namespace

bool WinMountPointStorage::Matches(const Record& record, const PortionImpl& portion) {
  const PortionKey key = KeyOf(portion);
  if (key.key.empty()) return false;
  return (key.byGuid ? GuidKey(record) : SignatureKey(record)) == key.key;
}

const WinMountPointStorage::Index& WinMountPointStorage::GetIndex() const {
  if (index_) return *index_;
  std::shared_ptr<Index> index = std::make_shared<Index>();
  for (const auto& entry : letters_) {
    if (entry.second.size() >= 12) index->letterBySignature.emplace(SignatureKey(entry.second), entry.first);
    if (entry.second.size() >= 24) index->letterByGuid.emplace(GuidKey(entry.second), entry.first);
  }
  for (const Record& record : letterless_) {
    if (record.size() >= 12) index->barebySignature.insert(SignatureKey(record));
    if (record.size() >= 24) index->bareByGuid.insert(GuidKey(record));
  }
  index_ = index;
  return *index_;
}

bool WinMountPointStorage::HasMountPoints(const PortionImpl& portion) const {
  std::set<MountPoint> scratch;
  return GetMountPoints(portion, scratch);
}

bool WinMountPointStorage::GetMountPoints(const PortionImpl& portion, std::set<MountPoint>& points) const {
  points.clear();
  const PortionKey key = KeyOf(portion);
  if (key.key.empty()) return false;
  const Index& index = GetIndex();
  const auto& letters = key.byGuid ? index.letterByGuid : index.letterBySignature;
  const auto range = letters.equal_range(key.key);
  for (auto it = range.first; it != range.second; ++it) points.insert(it->second);
  if (!points.empty()) return true;
  const auto& bare = key.byGuid ? index.bareByGuid : index.barebySignature;
  return bare.count(key.key) != 0;
}

void WinMountPointStorage::SetMountPoints(const PortionImpl& portion, const std::set<MountPoint>& points) {
  Remove(portion);
  const Record record = WinRegistry::DosDeviceRecordFormer(portion);
  Changed();
  for (const MountPoint& point : points) {
    if (!point.IsLetter()) Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
    letters_[point] = record;
  }
  if (points.empty()) letterless_.insert(record);
}

void WinMountPointStorage::Remove(const PortionImpl& portion) {
  const Record record = WinRegistry::DosDeviceRecordFormer(portion);
  Changed();
  for (auto it = letters_.begin(); it != letters_.end();) it = it->second == record ? letters_.erase(it) : std::next(it);
  letterless_.erase(record);
}

void WinMountPointStorage::AddRecord(const std::u16string& name, const Record& data) {
  if (name.empty()) ThrowLetterInternal(COMMON_LINE_TAG);
  const MountPoint point(WinRegistry::GetDosDeviceLetter(name));
  Changed();
  if (WinRegistry::IsSignatureRecord(data) || WinRegistry::IsDmioRecord(data))
    letters_[point] = data;
  else
    reserved_.insert(point);
}

namespace {

// The name and bytes of every drive-letter value of the key holding binary
// data, in the key's order; values that cannot be read are skipped.
template <class Visit>
bool WalkLetterValues(const WinRegistry::KeyPtr& key, Visit visit) {
  const std::unique_ptr<Common::RegKey::ValueIterator> values = WinRegistry::CreateValueIterator(key);
  if (!values) return false;
  for (; values->IsValid(); values->Next()) {
    const std::unique_ptr<Common::RegValue> value = values->OpenCurrent();
    if (!value) continue;
    std::u16string name;
    if (value->GetName(name).Failed() || !WinRegistry::IsDosDeviceName(name)) continue;
    WinRegistry::Data data;
    if (value->Read(data, 0).Failed()) continue;
    const Record* bytes = boost::get<Record>(&data);
    if (bytes == nullptr) continue;
    if (!visit(name, *bytes)) break;
  }
  return true;
}

WinRegistry::KeyPtr OpenMountedDevices(WinRegistry::AccessProvider& provider) {
  return WinRegistry::OpenKey(provider.OpenHive(u"SYSTEM"), u"MountedDevices");
}

class WinMountPointReader : public MountPointReader {
 public:
  explicit WinMountPointReader(OperatingSystemImpl& system) : system_(system) {}
  WiseObject<MountPointStorage> Read() override { return ReadWinMountPoints(system_); }

 private:
  OperatingSystemImpl& system_;
};

// The name of the first drive-letter value holding the record; empty when
// none does.
std::u16string FindLetterValue(const WinRegistry::KeyPtr& key, const Record& record) {
  std::u16string found;
  (void)WalkLetterValues(key, [&](const std::u16string& name, const Record& data) {
    if (data != record) return true;
    found = name;
    return false;
  });
  return found;
}

// Whether the key holds the value with these bytes; false for a value that
// is missing or holds anything else.
bool HoldsValue(const WinRegistry::KeyPtr& key, const std::u16string& name, const Record& record) {
  WinRegistry::ValuePtr value;
  if (WinRegistry::TryOpenValue(key, name, value).Failed()) return false;
  WinRegistry::Data data;
  if (WinRegistry::TryGetData(value, data).Failed()) return false;
  const Record* bytes = boost::get<Record>(&data);
  return bytes != nullptr && *bytes == record;
}

bool HasValue(const WinRegistry::KeyPtr& key, const std::u16string& name) {
  WinRegistry::ValuePtr value;
  if (WinRegistry::TryOpenValue(key, name, value).Failed()) return false;
  WinRegistry::Data data;
  return !WinRegistry::TryGetData(value, data).Failed();
}

void RequireShown(bool shown) {
  if (!shown) ThrowLetterInternal(COMMON_LINE_TAG);
}

void RequireLetter(const MountPoint& point) {
  if (!point.IsLetter()) Error::Throw(COMMON_LINE_TAG, Codes::kInvalidParameter, Common::Msg(Messages::kInvalidParameter));
}

}  // namespace

WiseObject<MountPointStorage> ReadWinMountPoints(const OperatingSystemImpl& system) {
  std::unique_ptr<WinRegistry::AccessProvider> provider;
  try {
    provider = OpenWinRegistry(system, false);
  } catch (const Common::Error& error) {
    Common::TraceError(Log::kWarningLevel, error);
    return WiseObject<MountPointStorage>();
  }
  return ReadWinMountPoints(*provider);
}

WiseObject<MountPointStorage> ReadWinMountPoints(WinRegistry::AccessProvider& provider) {
  try {
    const WinRegistry::KeyPtr key = OpenMountedDevices(provider);
    WiseObject<WinMountPointStorage> storage(new WinMountPointStorage());
    if (!WalkLetterValues(key, [&](const std::u16string& name, const Record& data) {
          storage->AddRecord(name, data);
          return true;
        }))
      return WiseObject<MountPointStorage>();
    return WiseObject<MountPointStorage>(storage);
  } catch (const Common::Error& error) {
    Common::TraceError(Log::kWarningLevel, error);
    return WiseObject<MountPointStorage>();
  }
}

std::unique_ptr<MountPointReader> CreateWinMountPointReader(OperatingSystemImpl& system) {
  if (!IsWindowsOsKind(system.GetKind())) return nullptr;
  return std::unique_ptr<MountPointReader>(new WinMountPointReader(system));
}

void InstallWinMountPointReader() noexcept { Detail::SetMountPointReaderMaker(&CreateWinMountPointReader); }

namespace {
// Every program that holds the registry layer reads Windows letters.
const bool g_readerInstalled = (InstallWinMountPointReader(), true);
}  // namespace

void WinMountPointSetter::AddMountPoint(const PortionImpl& portion, const MountPoint& point) {
  RequireLetter(point);
  const Record record = WinRegistry::DosDeviceRecordFormer(portion);
  const std::u16string name = WinRegistry::MakeDosDeviceName(point.GetLetter());
  const std::unique_ptr<RegistryChange> change = open_();
  {
    const WinRegistry::KeyPtr key = OpenMountedDevices(change->Writer());
    if (!FindLetterValue(key, record).empty()) ThrowLetterInternal(COMMON_LINE_TAG);
    WinRegistry::SetData(WinRegistry::CreateValue(key, name), WinRegistry::Data(record));
  }
  change->Flush();
  RequireShown(HoldsValue(OpenMountedDevices(change->Reader()), name, record));
}

void WinMountPointSetter::RemoveMountPoint(const PortionImpl& portion, const MountPoint& point) {
  RequireLetter(point);
  const Record record = WinRegistry::DosDeviceRecordFormer(portion);
  const std::unique_ptr<RegistryChange> change = open_();
  std::u16string name;
  {
    const WinRegistry::KeyPtr key = OpenMountedDevices(change->Writer());
    name = FindLetterValue(key, record);
    if (name.empty() || MountPoint(WinRegistry::GetDosDeviceLetter(name)) != point) ThrowLetterInternal(COMMON_LINE_TAG);
    const Common::Error deleted = WinRegistry::DeleteValue(key, name);
    if (deleted.Failed()) {
      Error error(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
      error.SetReason(deleted);
      throw error;
    }
  }
  change->Flush();
  RequireShown(!HasValue(OpenMountedDevices(change->Reader()), name));
}

std::unique_ptr<MountPointSetter> CreateWinMountPointSetter(const OperatingSystemImpl& system) {
  if (!IsWindowsOsKind(system.GetKind())) return nullptr;
  const OperatingSystemImpl* target = &system;
  return std::unique_ptr<MountPointSetter>(new WinMountPointSetter([target] { return OpenRegistryChange(*target); }));
}

std::unique_ptr<MountPointSetter> OperatingSystemOfflineOsReal::CreateMountPointSetter() {
  if (!IsWindowsOsKind(GetKind())) return nullptr;
  return std::unique_ptr<MountPointSetter>(new WinMountPointSetter([this] { return OpenRegistry(); }));
}

std::unique_ptr<MountPointSetter> OperatingSystemOfflineOsVirtual::CreateMountPointSetter() {
  return CreateWinMountPointSetter(*this);
}

}  // namespace Fdisk
