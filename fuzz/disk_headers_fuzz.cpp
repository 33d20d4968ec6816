// libFuzzer target of the host's reader of an image's MBR and GPT header.
// Byte 0 picks the sector size (bit 0: 4096); the rest is the image, held
// in a memory file. The reader must stay read-only, keep to the four MBR
// slots and to the entry array its header describes, and name each used
// GPT entry by an index inside that array.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostlibs/host/disk_headers.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint64_t sectorSize = (data[0] & 1) ? 4096 : 512;
  const int fd = memfd_create("disk_headers_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const std::vector<uint8_t> image(data + 1, data + size);
  if (!image.empty() && write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
    close(fd);
    return 0;
  }
  Host::DiskHeaders headers;
  std::string why;
  (void)Host::ReadDiskHeaders("/proc/self/fd/" + std::to_string(fd), sectorSize, headers, why);
  Check(headers.containers.size() <= 4);
  for (const Host::Extent& container : headers.containers) Check(container.number >= 1 && container.number <= 4);
  for (const auto& entry : headers.gptNumbers) Check(entry.second >= 1 && entry.second <= 4096);
  // Nothing was written: the file holds what it was given.
  std::vector<uint8_t> after(image.size() + 1);
  const ssize_t n = pread(fd, after.data(), after.size(), 0);
  Check(n == static_cast<ssize_t>(image.size()));
  after.resize(image.size());
  Check(after == image);
  close(fd);
  return 0;
}
