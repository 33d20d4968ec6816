/*
 * Reads the MBR, the GPT header and the GPT entries straight from an image and fills a
 * DiskHeaders. A structure that is absent or cut short by the end of the file leaves its fields
 * empty and is no error; `why` is set only by a failed system call, and so decides the result at
 * the end.
 */
#include "hostlibs/host/disk_headers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/guid.h"

namespace Host {

namespace {

// Each byte is widened before its shift, since one of 0x80 or more shifted by 24 would not fit an
// int.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Le64(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// Reads `size` bytes at `offset`; false when the file is shorter.
bool ReadAt(int fd, uint64_t offset, uint8_t* bytes, size_t size, std::string& why) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return false;
    }
    // End of file leaves `why` untouched, which is how the caller tells a short image from a read
    // error.
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A GUID as stored on disk: the first three fields little-endian.
// The stored form: the first three fields little-endian.
std::string GuidText(const uint8_t* g) { return Common::Guid::ToString(Common::Guid::FromBytes(g)); }

}  // namespace

bool ReadDiskHeaders(const std::string& path, uint64_t sectorSize, DiskHeaders& headers, std::string& why) {
  headers = DiskHeaders();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t mbr[512];
  why.clear();
  if (ReadAt(fd, 0, mbr, sizeof mbr, why) && mbr[510] == 0x55 && mbr[511] == 0xAA) {
    for (uint32_t slot = 0; slot < 4; ++slot) {
      // The table starts at byte 446 with 16 bytes an entry, so slot 2 is at 478.
      const uint8_t* entry = mbr + 446 + 16 * slot;
      const uint8_t type = entry[4];
      if (type != 0x05 && type != 0x0F && type != 0x85) continue;
      Extent container;
      container.number = slot + 1;
      container.kind = "extended";
      container.start = Le32(entry + 8);
      container.size = Le32(entry + 12);
      char code[4];
      std::snprintf(code, sizeof code, "%x", type);
      container.typeCode = code;
      container.type = "Extended";
      container.bootable = entry[0] == 0x80;
      headers.containers.push_back(container);
    }
  }
  uint8_t header[92];
  // The GPT header is in sector 1, which is byte 4096 on a disk with 4096-byte sectors.
  if (why.empty() && sectorSize && ReadAt(fd, sectorSize, header, sizeof header, why) &&
      std::memcmp(header, "EFI PART", 8) == 0) {
    headers.gptDiskGuid = GuidText(header + 56);
    const uint64_t arrayLba = Le64(header + 72);
    const uint32_t count = Le32(header + 80);
    const uint32_t entrySize = Le32(header + 84);
    // A header that does not describe a sane array numbers nothing: the
    // view's own order stands.
    if (entrySize >= 128 && entrySize <= 4096 && count <= 4096 && arrayLba != 0 &&
        arrayLba <= UINT64_MAX / sectorSize) {
      // By the limits above this is at most 4096 * 4096 bytes, 16 MiB.
      std::vector<uint8_t> entries(static_cast<size_t>(count) * entrySize);
      if (ReadAt(fd, arrayLba * sectorSize, entries.data(), entries.size(), why)) {
        static const uint8_t kUnused[16] = {};
        for (uint32_t i = 0; i < count; ++i) {
          const uint8_t* entry = entries.data() + static_cast<size_t>(i) * entrySize;
          // Unused entries are skipped but keep their index: with entries 0 and 2 in use, the
          // numbers are 1 and 3.
          if (std::memcmp(entry, kUnused, 16) == 0) continue;
          headers.gptNumbers.emplace(GuidText(entry + 16), i + 1);
        }
      }
    }
  }
  close(fd);
  if (!why.empty()) {
    why = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace Host
