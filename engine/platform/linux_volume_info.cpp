/*
 * Collects the properties of one block device: size, name, numbers and the places it occupies on
 * whole disks. An ordinary device yields one place from its own identity; an md array is opened
 * and its driver asked for the members, each of which is then looked up in the device table for
 * its start and length. Failures to open or query the array are thrown with the system error
 * attached.
 */
#include "engine/platform/linux_volume_info.h"

#include <errno.h>

#include <cstring>

#include "common/format_message.h"
#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/schemes/io_correction_disk.h"
#include "hostlibs/hallorn/hallorn.h"

namespace Fdisk {
namespace VolumeInfoLinux {

namespace Keys {
const NamedVars::VarKey<uint64_t> kSize("Size");
const NamedVars::VarKey<std::string> kDeviceName("DeviceName");
const NamedVars::VarKey<uint32_t> kMajor("Major");
const NamedVars::VarKey<uint32_t> kMinor("Minor");
const NamedVars::VarKey<Locations> kLocations("Locations");
}  // namespace Keys

namespace {

constexpr uint32_t kMdMajor = 9;
// The request numbers carry the record size in bits 16 to 29: 0x48 is 72 and 0x14 is 20. The
// driver writes that many bytes, so the buffer sizes below must match.
constexpr unsigned long kGetArrayInfo = 0x80480911ul;
constexpr unsigned long kGetDiskInfo = 0x80140912ul;
constexpr size_t kArrayInfoSize = 72;
constexpr size_t kDiskInfoSize = 20;
constexpr size_t kNrDisksOffset = 24;

Location PlaceOf(const DeviceId& device) {
  return Location{device.Start, device.Length, device.Major, GetWholeDiskMinor(device.Major, device.Minor)};
}

uint32_t ReadWord(const uint8_t* bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes + offset, sizeof value);  // the driver's records are in host order
  return value;
}

// The error number comes in as an argument because tracing and formatting could overwrite errno
// before it is used.
[[noreturn]] void ThrowCannotOpen(uint64_t tag, const DeviceId& device, int err) {
  TraceDebugFormat("volume cannot be opened (major = %d, minor = %d)", static_cast<int>(device.Major),
                                static_cast<int>(device.Minor));
  FormatMessage text(u"Cannot open a volume with Major { 0 } and Minor { 1 }.");
  text << device.Major << device.Minor;
  Error error(tag, Codes::kCannotOpenVolume, text.Text().c_str());
  error.SetSystemReason(err);
  throw error;
}

// The members in slot order. Slots below the member count must answer;
// past it the scan looks on until every member was seen, the bound is
// reached or a slot does not answer, skipping empty (0:0) slots.
Locations MdMembers(const DeviceId& array) {
  DeviceFile file;
  if (!array.Access().Open(file)) ThrowCannotOpen(COMMON_LINE_TAG, array, errno);
  uint8_t info[kArrayInfoSize] = {0};
  if (file.Control(kGetArrayInfo, info) == -1) ThrowCannotOpen(COMMON_LINE_TAG, array, errno);
  const uint32_t members = ReadWord(info, kNrDisksOffset);
  Locations locations;
  DeviceTable* table = DeviceTable::instance();
  uint32_t seen = 0;
  // Example: two members in slots 0 and 5. Slots 0 and 1 must answer, slots 1 to 4 are empty, and
  // slot 5 brings `seen` to 2, which ends the scan.
  for (uint32_t slot = 0; slot < kMdSlotBound && (slot < members || seen < members); ++slot) {
    uint8_t disk[kDiskInfoSize] = {0};
    // The record is both input and output: its first word tells the driver which slot is asked
    // for.
    std::memcpy(disk, &slot, sizeof slot);
    if (file.Control(kGetDiskInfo, disk) == -1) {
      if (slot < members) ThrowCannotOpen(COMMON_LINE_TAG, array, errno);
      break;
    }
    DeviceId member;
    member.Major = ReadWord(disk, 4);
    member.Minor = ReadWord(disk, 8);
    if (member.Major == 0 && member.Minor == 0) continue;
    // Counted before the lookup, so a member the table does not list still helps end the scan but
    // adds no location.
    ++seen;
    uint32_t index = 0;
    DeviceId found;
    if (table != nullptr && table->IndexByNumber(member, DeviceTable::kVolumes, index) &&
        table->IdByIndex(index, DeviceTable::kVolumes, found))
      locations.push_back(PlaceOf(found));
  }
  file.Close();
  return locations;
}

}  // namespace

Info::Info(const DeviceId& device) {
  NamedVars::VarContainer& properties = GetProperties();
  properties.Set(Keys::kSize, device.Length);
  properties.Set(Keys::kDeviceName, device.DevName);
  properties.Set(Keys::kMajor, device.Major);
  properties.Set(Keys::kMinor, device.Minor);
  Locations locations;
  if (device.Major == kMdMajor)
    locations = MdMembers(device);
  else
    locations.push_back(PlaceOf(device));
  properties.Set(Keys::kLocations, locations);
}

}  // namespace VolumeInfoLinux
}  // namespace Fdisk
