// MountedDevices values over fuzzed names and data: the name and record
// tests and the letter storage's filing of values. Invariants: a name has
// a letter exactly when it is a drive-letter name, and that letter is the
// name's own unit; a filed value gives at most one letter a value and the
// storage never holds more than the 26 letters; nothing is read outside the
// input (the sanitizers see to that) and nothing is written anywhere.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/osobjects/win_mount_points.h"
#include "common/error.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  Fdisk::WinMountPointStorage storage;
  size_t at = 0;
  // Values one after another: a length byte of name units, the units
  // (little-endian), a length byte of data, the data.
  for (int values = 0; values < 64 && at < size; ++values) {
    const size_t units = data[at++];
    std::u16string name;
    for (size_t i = 0; i < units && at + 1 < size; ++i, at += 2)
      name += static_cast<char16_t>(data[at] | (data[at + 1] << 8));
    if (at >= size) break;
    const size_t bytes = data[at++];
    const size_t take = bytes < size - at ? bytes : size - at;
    const Fdisk::WinRegistry::Record record(data + at, data + at + take);
    at += take;

    const bool letterName = Fdisk::WinRegistry::IsDosDeviceName(name);
    const char letter = Fdisk::WinRegistry::GetDosDeviceLetter(name);
    Check(letterName == (letter != 0));
    if (letterName) {
      Check(name.size() == 14 && static_cast<char>(name[12] & 0xFF) == letter);
      Check(Fdisk::WinRegistry::MakeDosDeviceName(letter) == name);
    }
    const bool signature = Fdisk::WinRegistry::IsSignatureRecord(record);
    const bool dmio = Fdisk::WinRegistry::IsDmioRecord(record);
    Check(!(signature && dmio));
    Check(signature == (record.size() == 12));
    if (dmio) Check(Fdisk::WinRegistry::MakeDmioRecord(record.data() + 8) == record);
    if (!letterName) continue;
    try {
      storage.AddRecord(name, record);
    } catch (const Common::Error&) {
      Check(name.empty());
    }
  }
  std::set<Fdisk::MountPoint> reserved;
  storage.GetReservedMountPoints(reserved);
  Check(reserved.size() <= 26);
  for (const Fdisk::MountPoint& point : reserved) Check(point.IsLetter());
  const std::unique_ptr<Fdisk::MountPointStorage> copy(storage.Clone());
  std::set<Fdisk::MountPoint> copied;
  copy->GetReservedMountPoints(copied);
  Check(copied == reserved);
  return 0;
}
