#pragma once
// Shared by the ReFS tests: generated volumes written into sparse image
// files, and a processor placed on an image through a file-backed sector
// device.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/text.h"
#include "resizer/refs/refs_processor.h"
#include "tests/resizer/refs/refs_image_generator.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace RefsTestSupport {

inline std::string TextOf(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

inline std::string Sha256(const std::string& path) {
  return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
}

// A sparse file of `fileBytes` (the volume's size when 0) holding the
// generated volume.
inline RefsImage::Result MakeImage(const std::string& path, const RefsImage::Spec& spec, uint64_t fileBytes = 0) {
  const uint64_t size = fileBytes != 0 ? fileBytes : spec.bytes;
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(size), path});
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  // What lies beyond a smaller file stays out of it.
  const RefsImage::Result result = RefsImage::Generate(spec, [fd, size](uint64_t offset, const uint8_t* data, size_t n) {
    if (offset >= size) return;
    if (n > size - offset) n = static_cast<size_t>(size - offset);
    if (pwrite(fd, data, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
      throw std::runtime_error("short write");
  });
  close(fd);
  return result;
}

// A processor placed on the whole image.
struct Opened {
  Opened(const std::string& path, uint32_t sectorSize, bool writable = false)
      : disk(path, TestSupport::FileSimpleDisk::Options{sectorSize, writable, false, true}) {
    processor.SetPlacement(&disk, sectorSize, 0, disk.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  }
  uint64_t Requests() const { return disk.Requests().size(); }
  uint64_t Writes() const {
    uint64_t n = 0;
    for (const auto& request : disk.Requests())
      if (request.op != Fdisk::DiskOp::Read) ++n;
    return n;
  }
  TestSupport::FileSimpleDisk disk;
  resizer::ReFSProcessor processor;
};

inline std::string LabelOf(const resizer::FSProcessor& p) { return Common::ToUtf8(std::u16string(p.Label())); }

}  // namespace RefsTestSupport
