#pragma once
// Shared by the swap and XFS tests: sparse images, byte access, the fields
// blkid reports, and a processor placed on a whole image.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "resizer/framework/fs_processor.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace LinuxTestSupport {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

inline std::string TextOf(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

inline void MakeSparse(const std::string& path, uint64_t bytes) {
  std::filesystem::remove(path);
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
}

inline std::string Sha256(const std::string& path) {
  return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, uint64_t length) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes(length);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  return bytes;
}

inline void WriteBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// blkid's low-level probe as KEY=value pairs; empty when it finds nothing.
inline std::map<std::string, std::string> Blkid(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"blkid", "-p", "-o", "export", path});
  std::map<std::string, std::string> fields;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// "11111111-2222-..." from 16 identifier bytes.
inline std::string UuidText(const uint8_t* bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

inline std::string LabelOf(const resizer::FSProcessor& p) { return Common::ToUtf8(std::u16string(p.Label())); }

inline void SetLabelText(char16_t* field, const std::string& text) {
  std::u16string wide;
  Common::Utf8ToUtf16(wide, text);
  std::fill(field, field + 256, u'\0');
  std::copy(wide.begin(), wide.end(), field);
}

// A processor of type P placed on the whole image.
template <class P>
struct Opened {
  Opened(const std::string& path, uint32_t sectorSize, bool writable = false)
      : disk(path, TestSupport::FileSimpleDisk::Options{sectorSize, writable, false, true}) {
    processor.SetPlacement(&disk, sectorSize, 0, disk.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  }
  uint64_t Writes() const {
    uint64_t n = 0;
    for (const auto& request : disk.Requests())
      if (request.op != Fdisk::DiskOp::Read) ++n;
    return n;
  }
  TestSupport::FileSimpleDisk disk;
  P processor;
};

}  // namespace LinuxTestSupport
