/*
 * Prepares image files with reproducible bytes, reads them back for comparison, and describes a
 * span of a drive to the code under test. Truncate creates or sizes the image and has to come
 * first, because WriteBytes only opens a file that exists.
 */
#pragma once
// Shared by the raw processor's tests: image bytes read and written at an
// offset, a seeded pattern, and the record of a region of a drive.
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/platform/simple_disk.h"
#include "resizer/partition_information.h"
#include "tests/support/process.h"

namespace RawImageSupport {

inline std::string TextOf(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

inline void Truncate(const std::string& path, uint64_t bytes) {
  TestSupport::ToolOutput({"truncate", "-s", std::to_string(bytes), path});
}

// Bytes past the end of the file come back as zeros, as the vector starts zeroed.
inline std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, uint64_t length) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes(length);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  return bytes;
}

// Opening for both reading and writing keeps the rest of the image; output alone would empty it.
inline void WriteBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The same seed gives the same bytes everywhere, and a shorter pattern is a prefix of a longer
// one.
inline std::vector<uint8_t> Pattern(uint64_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(bytes);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// Start and size are in sectors, and a block is one sector. The drive must not be null.
inline resizer::PartitionInformation Region(Fdisk::SimpleDisk* drive, uint64_t start, uint64_t size, uint32_t kind) {
  resizer::PartitionInformation r;
  r.Drive = drive;
  r.SectorSize = drive->GetSectorSize();
  r.Start = start;
  r.Size = size;
  r.FSSize = size;
  r.BlockSize = 1;
  r.BlockCount = size;
  r.FSType = kind;
  return r;
}

}  // namespace RawImageSupport
