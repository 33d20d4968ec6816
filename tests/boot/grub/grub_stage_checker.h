#pragma once
// Reads GRUB legacy's fields back as the stage tables lay them out: stage
// 1's pointers in the MBR, the block list at the end of a stage's first
// sector, and the header of a stage 1.5 or stage 2. Written from the
// tables alone, so the code under test is not used to check itself.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace GrubCheck {

inline uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}
inline uint32_t Le32(const std::string& b, size_t at) { return Le16(b, at) | uint32_t(Le16(b, at + 2)) << 16; }
inline void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v & 0xFF);
  b[at + 1] = char(v >> 8);
}
inline void Put32(std::string& b, size_t at, uint32_t v) {
  Put16(b, at, uint16_t(v));
  Put16(b, at + 2, uint16_t(v >> 16));
}

struct Stage1 {
  uint8_t drive;
  uint16_t address;
  uint32_t sector;
  uint16_t segment;
};
inline Stage1 ReadStage1(const std::string& mbr) {
  return Stage1{uint8_t(mbr[0x40]), Le16(mbr, 0x42), Le32(mbr, 0x44), Le16(mbr, 0x48)};
}

struct Block {
  uint32_t first;
  uint16_t count;
  uint16_t segment;
  bool operator==(const Block& o) const { return first == o.first && count == o.count && segment == o.segment; }
};
// The list in a stage's first sector, slot 0 at bytes 504-511, up to the
// first slot whose count is 0.
inline std::vector<Block> ReadBlocks(const std::string& sector) {
  std::vector<Block> blocks;
  for (int slot = 0; slot < 64; ++slot) {
    const size_t at = 504 - slot * 8;
    const Block b{Le32(sector, at), Le16(sector, at + 4), Le16(sector, at + 6)};
    if (b.count == 0) break;
    blocks.push_back(b);
  }
  return blocks;
}

// Byte 0x20A partition, 0x20B drive.
struct Location {
  uint8_t partition;
  uint8_t drive;
};
inline Location InstallLocation(const std::string& stage) { return Location{uint8_t(stage[0x20A]), uint8_t(stage[0x20B])}; }
inline size_t VersionEnd(const std::string& stage) {
  for (size_t at = 0x212; at < 0x270; ++at)
    if (stage[at] == 0) return at;
  return 0;
}
// A stage 1.5's location word behind the version.
inline Location Stage1_5Location(const std::string& stage) {
  const size_t end = VersionEnd(stage);
  return Location{uint8_t(stage[end + 3]), uint8_t(stage[end + 4])};
}
inline std::string HeaderText(const std::string& stage, size_t at) {
  std::string text;
  while (at < 0x270 && stage[at] != 0) text.push_back(stage[at++]);
  return text;
}
// A stage 2's configuration path, a stage 1.5's stage 2 path.
inline std::string Stage2Config(const std::string& stage) { return HeaderText(stage, VersionEnd(stage) + 1); }
inline std::string Stage1_5Path(const std::string& stage) { return HeaderText(stage, VersionEnd(stage) + 5); }

// A stage made from the tables: `sectors` sectors, the stage 1.5 (id 1-10)
// or stage 2 (id 0) header, version "0.97", then `tail` (the configuration
// path, or the location word and stage 2 path).
inline std::string MakeStage(uint32_t sectors, bool stage2, uint8_t id, const std::string& tail) {
  std::string image(sectors * 512, '\0');
  image[0] = char(0xFA);
  image[0x200] = char(0xEA);
  image[0x201] = 0x70;
  image[0x202] = stage2 ? char(0x82) : 0x22;
  image[0x208] = image[0x209] = image[0x20A] = image[0x20B] = char(0xFF);
  image[0x210] = char(id);
  const std::string version("0.97");
  image.replace(0x212, version.size(), version);
  image.replace(0x212 + version.size() + 1, tail.size(), tail);
  image[0x270] = char(0xFA);  // code behind the header
  return image;
}

// Debian's grub-legacy stages unpacked below `folder`; "" when they are
// there, else why not.
inline std::string FetchStages(const std::string& folder) {
  const TestSupport::RunResult fetched =
      TestSupport::RunProgram({"sh", "-c", "cd '" + folder + "' && apt-get download grub-legacy"});
  if (fetched.status != 0) return "apt-get download grub-legacy failed: " + fetched.err;
  const TestSupport::RunResult unpacked =
      TestSupport::RunProgram({"sh", "-c", "cd '" + folder + "' && dpkg-deb -x grub-legacy_*.deb tree"});
  if (unpacked.status != 0 || !std::filesystem::exists(folder + "/tree/usr/lib/grub/x86_64-pc/stage2"))
    return "dpkg-deb -x of grub-legacy gave no stages: " + unpacked.err;
  return "";
}
inline std::string StageFile(const std::string& folder, const std::string& name) {
  return folder + "/tree/usr/lib/grub/x86_64-pc/" + name;
}
inline std::string ReadFile(const std::string& path, uint64_t offset = 0, uint64_t length = UINT64_MAX);

// The stages of one test suite: fetched in its set-up, removed in its
// tear-down; a test skips naming why when they could not be had.
class SuiteStages {
 public:
  static void SetUp() {
    folder_ = new TestSupport::TempDir("grub-legacy-stages");
    skip_ = FetchStages(folder_->Path());
  }
  static void TearDown() {
    delete folder_;
    folder_ = nullptr;
  }
  static const std::string& Skip() { return skip_; }
  static std::string Read(const std::string& name) { return ReadFile(StageFile(folder_->Path(), name), 0, UINT64_MAX); }

 private:
  inline static TestSupport::TempDir* folder_ = nullptr;
  inline static std::string skip_;
};
inline std::string ReadFile(const std::string& path, uint64_t offset, uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  if (length == UINT64_MAX) {
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::string bytes(length, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(length));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}
inline void WriteFileAt(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// Stage 1's code over an MBR, its table kept, pointing at `sector`.
inline void InstallStage1(const std::string& image, const std::string& stage1, uint32_t sector, uint16_t segment,
                          uint8_t drive = 0xFF) {
  std::string mbr = ReadFile(image, 0, 512);
  mbr.replace(0, 440, stage1.substr(0, 440));
  mbr[0x40] = char(drive);
  Put16(mbr, 0x42, uint16_t(segment * 16));
  Put32(mbr, 0x44, sector);
  Put16(mbr, 0x48, segment);
  WriteFileAt(image, 0, mbr);
}

}  // namespace GrubCheck
