#include "boot/uefi/smbios_vendor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/probes.h"
#include "common/safe_close.h"

namespace Uefi {

namespace {

constexpr off_t kScanStart = 0xF0000;
constexpr off_t kScanLast = 0xFFFF0;
constexpr uint8_t kBiosInformation = 0;
constexpr size_t kVendorField = 4;

// Where the string set of the structure at `offset` begins, or `size`.
size_t StringSet(const uint8_t* table, size_t size, size_t offset) {
  if (offset + 2 > size) return size;
  const size_t formatted = table[offset + 1];
  return offset + formatted <= size ? offset + formatted : size;
}

}  // namespace

size_t ReadFully(int fd, void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = read(fd, static_cast<uint8_t*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool CheckSmbiosEntryPoint(const uint8_t entry[32]) {
  if (std::memcmp(entry, "_SM_", 4) != 0 || std::memcmp(entry + 16, "_DMI_", 5) != 0) return false;
  // A length past the 32 bytes read is summed over what was read.
  const size_t length = entry[5] > 32 ? 32 : entry[5];
  uint8_t sum = 0;
  if (length != 0) {
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + entry[i]);
    if (sum != 0) return false;
  }
  sum = 0;
  for (size_t i = 16; i < 31; ++i) sum = static_cast<uint8_t>(sum + entry[i]);
  return sum == 0;
}

size_t FindSmbiosStructure(const uint8_t* table, size_t size, uint32_t count, uint8_t type) {
  size_t offset = 0;
  for (uint32_t passed = 0; passed < count; ++passed) {
    if (offset + 2 > size) return size;
    if (table[offset] == type) return offset;
    // The next structure follows the first pair of NULs of the string set.
    size_t p = StringSet(table, size, offset);
    while (p + 1 < size && !(table[p] == 0 && table[p + 1] == 0)) ++p;
    if (p + 1 >= size) return size;
    offset = p + 2;
  }
  return size;
}

std::string GetSmbiosString(const uint8_t* table, size_t size, size_t offset, uint8_t n,
                            const std::string& fallback) {
  if (n == 0) return fallback;
  size_t p = StringSet(table, size, offset);
  if (p >= size || table[p] == 0) return fallback;
  for (uint8_t index = 1;; ++index) {
    const size_t begin = p;
    while (p < size && table[p] != 0) ++p;
    if (p >= size) return fallback;  // a string that runs past the table
    if (index == n) return p == begin ? fallback : std::string(reinterpret_cast<const char*>(table + begin), p - begin);
    ++p;
    if (p >= size || table[p] == 0) return fallback;
  }
}

std::string ReadSmbiosBiosVendor(const std::string& path) {
  if (access(path.c_str(), F_OK) != 0) return std::string();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string vendor;
  for (off_t offset = kScanStart; offset <= kScanLast; offset += 16) {
    uint8_t entry[32];
    if (lseek(fd, offset, SEEK_SET) != offset || ReadFully(fd, entry, sizeof entry) != sizeof entry) break;
    if (!CheckSmbiosEntryPoint(entry)) continue;
    const size_t length = Common::GetLE16(entry + 0x16);
    const off_t address = static_cast<off_t>(Common::GetLE32(entry + 0x18));
    const uint32_t count = Common::GetLE16(entry + 0x1C);
    std::vector<uint8_t> table(length, 0);
    if (lseek(fd, address, SEEK_SET) != address || ReadFully(fd, table.data(), length) != length) break;
    const size_t found = FindSmbiosStructure(table.data(), length, count, kBiosInformation);
    if (found + kVendorField < length)
      vendor = GetSmbiosString(table.data(), length, found, table[found + kVendorField], std::string());
    break;
  }
  Common::SafeClose(fd);
  return vendor;
}

bool IsNotHewlettPackardSystem() { return ReadSmbiosBiosVendor(Common::ProbePath("/dev/mem")) != "Hewlett-Packard"; }

}  // namespace Uefi
