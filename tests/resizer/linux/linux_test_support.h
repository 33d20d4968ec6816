#pragma once
// Shared by the swap and XFS tests: sparse images, byte access, the fields
// blkid reports, and a processor placed on a whole image.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "resizer/framework/fs_processor.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace LinuxTestSupport {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

inline std::string TextOf(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

inline void MakeSparse(const std::string& path, uint64_t bytes) {
  std::filesystem::remove(path);
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
}

// SHA-256 over the file's size and its data extents with their offsets:
// the holes of a sparse image read as zeros either way, so this changes
// exactly when the bytes do, without reading gigabytes of zeros.
inline std::string Sha256(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  const off_t size = lseek(fd, 0, SEEK_END);
  EVP_DigestUpdate(context, &size, sizeof size);
  std::vector<char> buffer(1 << 20);
  for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < size;) {
    const off_t end = std::min(lseek(fd, at, SEEK_HOLE), size);
    for (off_t pos = at; pos < end;) {
      const ssize_t n = pread(fd, buffer.data(), std::min<size_t>(buffer.size(), static_cast<size_t>(end - pos)), pos);
      if (n <= 0) throw std::runtime_error("cannot read " + path);
      // Zero blocks inside a data extent hash like a hole's.
      for (ssize_t i = 0; i < n; i += 4096) {
        const ssize_t length = std::min<ssize_t>(4096, n - i);
        if (std::all_of(buffer.data() + i, buffer.data() + i + length, [](char c) { return c == 0; })) continue;
        const off_t where = pos + i;
        EVP_DigestUpdate(context, &where, sizeof where);
        EVP_DigestUpdate(context, buffer.data() + i, static_cast<size_t>(length));
      }
      pos += n;
    }
    at = lseek(fd, end, SEEK_DATA);
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

using RawImageSupport::ReadBytes;
using RawImageSupport::WriteBytes;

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

// A region of `disk` holding a volume of `kind`.
inline resizer::PartitionInformation Region(Fdisk::SimpleDisk& disk, uint64_t start, uint64_t sectors, uint32_t kind) {
  resizer::PartitionInformation r;
  r.Drive = &disk;
  r.SectorSize = disk.GetSectorSize();
  r.Start = start;
  r.Size = sectors;
  r.FSType = kind;
  return r;
}

// set-label through the resizer's entry point on the whole image.
inline Common::Error Relabel(const std::string& image, uint32_t sectorSize, uint32_t kind, const std::string& label,
                             bool given = true) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk disk(image, TestSupport::ScratchDisk(sectorSize));
  resizer::PartitionInformation record = Region(disk, 0, disk.GetMaxAbsSector() + 1, kind);
  resizer::OperationParameters parameters(kind);
  parameters.LabelGiven = given ? 1 : 0;
  SetLabelText(parameters.VolumeLabel, label);
  uint8_t damaged = 0;
  return resizer::SetLabel(record, parameters, &damaged);
}

// A power-cut edit running `body` on a processor of type P placed on the
// cut device's first `sectors` sectors, closed by the executor's barrier.
template <class P, class Body>
TestSupport::PowerCutEdit ProcessorEdit(const std::string& name, const std::string& image, uint32_t sectorSize,
                                        uint64_t sectors, Body body) {
  TestSupport::PowerCutEdit edit;
  edit.name = name;
  edit.image = image;
  edit.sectorSize = sectorSize;
  edit.writeCache = true;
  edit.run = [sectorSize, sectors, body](const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) -> std::string {
    P p;
    p.SetPlacement(device.get(), sectorSize, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    try {
      body(p);
      p.FlushWrites();
    } catch (const Common::Error& e) {
      return TextOf(e);
    }
    return "";
  };
  return edit;
}

// A relabel of a volume the processor reads first.
template <class P>
TestSupport::PowerCutEdit RelabelEdit(const std::string& image, uint32_t sectorSize, uint64_t sectors,
                                      const std::string& label) {
  return ProcessorEdit<P>("relabel", image, sectorSize, sectors, [label](P& p) {
    resizer::OperationParameters parameters(p.GetFSType());
    parameters.LabelGiven = 1;
    SetLabelText(parameters.VolumeLabel, label);
    p.ReadSuperblock();
    p.SetLabel(parameters);
  });
}

inline std::string Problems(const TestSupport::PowerCutReport& report) {
  std::string problems = report.Writes();
  for (const std::string& p : report.problems) problems += "\n" + p;
  return problems;
}

// A processor of type P placed on the whole image.
template <class P>
struct Opened {
  Opened(const std::string& path, uint32_t sectorSize, bool writable = false)
      : disk(path, TestSupport::FileSimpleDisk::Options{sectorSize, writable, false, true}) {
    processor.SetPlacement(&disk, sectorSize, 0, disk.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  }
  // Write requests; a barrier alone writes nothing.
  uint64_t Writes() const {
    uint64_t n = 0;
    for (const auto& request : disk.Requests())
      if (request.op == Fdisk::DiskOp::Write) ++n;
    return n;
  }
  TestSupport::FileSimpleDisk disk;
  P processor;
};

}  // namespace LinuxTestSupport
