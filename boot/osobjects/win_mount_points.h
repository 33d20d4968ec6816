#pragma once
// Drive letters of a Windows installation: the values of "MountedDevices"
// in its SYSTEM hive name a letter ("\DosDevices\C:") and hold the record
// of the volume it belongs to, 12 bytes of disk signature and byte offset
// for an MBR partition, "DMIO:ID:" and a GUID for a GPT partition or a
// dynamic volume. The reader turns them into the system's mount-point
// storage; the setter writes and deletes single letters.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/model/mount_point_storage.h"

namespace Fdisk {

class OperatingSystemImpl;
class PortionImpl;
class RegistryChange;

namespace WinRegistry {

using Record = std::vector<uint8_t>;

// The portion's record; empty for a portion of no MBR, GPT or dynamic
// volume, and for an MBR disk without "Signature".
Record DosDeviceRecordFormer(const PortionImpl& portion);
Record MakeDmioRecord(const uint8_t guid[16]);
// "\DosDevices\" exactly, a letter of either case, ":".
bool IsDosDeviceName(const std::u16string& name);
// The letter is taken as given.
std::u16string MakeDosDeviceName(char letter);
// The letter as the name holds it; 0 for another name.
char GetDosDeviceLetter(const std::u16string& name);
bool IsSignatureRecord(const Record& data);
bool IsDmioRecord(const Record& data);

}  // namespace WinRegistry

// The letters a Windows installation gives its portions, as its
// MountedDevices key holds them.
class WinMountPointStorage : public MountPointStorage {
 public:
  bool IsSupported(const MountPoint& point) const override { return point.IsLetter(); }
  bool HasMountPoints(const PortionImpl& portion) const override;
  bool GetMountPoints(const PortionImpl& portion, std::set<MountPoint>& points) const override;
  void GetReservedMountPoints(std::set<MountPoint>& points) const override { points = reserved_; }
  // A folder path: 0x100401, the letters before it kept.
  void SetMountPoints(const PortionImpl& portion, const std::set<MountPoint>& points) override;
  void Remove(const PortionImpl& portion) override;
  MountPointStorage* Clone() const override { return new WinMountPointStorage(*this); }

  // Files one value of the key. An empty name: 0x10047F.
  void AddRecord(const std::u16string& name, const WinRegistry::Record& data);
  // Whether `record` names the portion, as Windows ties a value to a volume.
  static bool Matches(const WinRegistry::Record& record, const PortionImpl& portion);

 private:
  // Records keyed by what a match compares, so a lookup costs a few map
  // probes, not one comparison per record: the first 12 bytes (disk
  // signature and offset) and bytes 8 to 23 (the GUID).
  struct Index {
    std::multimap<WinRegistry::Record, MountPoint> letterBySignature;
    std::multimap<WinRegistry::Record, MountPoint> letterByGuid;
    std::set<WinRegistry::Record> barebySignature;
    std::set<WinRegistry::Record> bareByGuid;
  };
  const Index& GetIndex() const;
  void Changed() { index_.reset(); }

  std::map<MountPoint, WinRegistry::Record> letters_;
  std::set<WinRegistry::Record> letterless_;
  std::set<MountPoint> reserved_;
  mutable std::shared_ptr<const Index> index_;
};

namespace WinRegistry {
class AccessProvider;
}
// The storage of a Windows installation read from its registry; null when
// the key cannot be read (traced as a warning). A hive without the key
// gives an empty storage.
WiseObject<MountPointStorage> ReadWinMountPoints(const OperatingSystemImpl& system);
WiseObject<MountPointStorage> ReadWinMountPoints(WinRegistry::AccessProvider& provider);
// Null for a system that is not Windows.
std::unique_ptr<MountPointReader> CreateWinMountPointReader(OperatingSystemImpl& system);
// Has every Windows system read its letters through the reader above.
void InstallWinMountPointReader() noexcept;

// Each call is one change of the registry: the edit, a flush of the volume,
// and a fresh read that must show it; otherwise 0x10047F with the cause.
class WinMountPointSetter : public MountPointSetter {
 public:
  using ChangeOpener = std::function<std::unique_ptr<RegistryChange>()>;
  explicit WinMountPointSetter(ChangeOpener open) : open_(std::move(open)) {}
  bool IsSupported(const MountPoint& point) const override { return point.IsLetter(); }
  // A folder path: 0x100404. A portion that holds a letter already:
  // 0x10047F, nothing written. A letter another device holds passes to the
  // portion.
  void AddMountPoint(const PortionImpl& portion, const MountPoint& point) override;
  // A folder path: 0x100404. A portion whose first letter is not `point`:
  // 0x10047F, nothing written.
  void RemoveMountPoint(const PortionImpl& portion, const MountPoint& point) override;

 private:
  ChangeOpener open_;
};

// Null for a system that is not Windows; the change opens the system's
// partition writable.
std::unique_ptr<MountPointSetter> CreateWinMountPointSetter(const OperatingSystemImpl& system);

}  // namespace Fdisk
