/*
 * Reads and writes the few big-endian structures the tests need from raw bytes: volume headers,
 * fork descriptions and Apple partition map entries. ParseHeader builds on ParseFork and the Be
 * helpers, and MakeHfsx uses it to find the catalog in an image it edits in place. ReadFile and
 * WriteFile move whole images between disk and memory and throw when that fails, whereas
 * FindApmPartition answers false.
 */
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace HfsChecker {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }

// Consumes 80 bytes: 16 for the sizes and counts, then eight extents of 8 bytes each. Unused
// extents stay as they are stored, normally with a count of 0.
Fork ParseFork(const uint8_t* p) {
  Fork fork;
  fork.logicalSize = Be64(p);
  fork.clumpSize = Be32(p + 8);
  fork.totalBlocks = Be32(p + 12);
  for (int i = 0; i < 8; ++i) {
    fork.extents[i].start = Be32(p + 16 + 8 * i);
    fork.extents[i].count = Be32(p + 20 + 8 * i);
  }
  return fork;
}

}  // namespace

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v));
}

Header ParseHeader(const uint8_t* b) {
  Header h;
  h.signature.assign(reinterpret_cast<const char*>(b), 2);
  h.version = Be16(b + 2);
  h.attributes = Be32(b + 4);
  h.lastMountedVersion = Be32(b + 8);
  h.journalInfoBlock = Be32(b + 12);
  h.createDate = Be32(b + 16);
  h.modifyDate = Be32(b + 20);
  h.backupDate = Be32(b + 24);
  h.checkedDate = Be32(b + 28);
  h.fileCount = Be32(b + 32);
  h.folderCount = Be32(b + 36);
  h.blockSize = Be32(b + 40);
  h.totalBlocks = Be32(b + 44);
  h.freeBlocks = Be32(b + 48);
  h.nextAllocation = Be32(b + 52);
  h.rsrcClumpSize = Be32(b + 56);
  h.dataClumpSize = Be32(b + 60);
  h.nextCatalogID = Be32(b + 64);
  h.writeCount = Be32(b + 68);
  h.encodingsBitmap = Be64(b + 72);
  for (int i = 0; i < 32; ++i) h.finderInfo[i] = b[80 + i];
  // The five forks start at byte 112 and fill the header up to 512, so the catalog, index 2, is
  // read at 272.
  for (int i = 0; i < 5; ++i) h.forks[i] = ParseFork(b + 112 + 80 * i);
  return h;
}

bool FindApmPartition(const std::vector<uint8_t>& image, const std::string& type, uint64_t& offset,
                      uint64_t& length) {
  if (image.size() < 1024 || image[0] != 'E' || image[1] != 'R') return false;
  const uint32_t blockSize = Be16(image.data() + 2);
  if (blockSize < 512 || image.size() < 2ull * blockSize) return false;
  // The first entry, in block 1, states how many entries the map has.
  const uint32_t entries = Be32(image.data() + blockSize + 4);
  // Stops at the end of the bytes given, so the front of an image is enough if the wanted entry
  // lies in it: 65536 bytes with blocks of 2048 reach entries 1 to 31.
  for (uint32_t i = 1; i <= entries && (i + 1ull) * blockSize <= image.size(); ++i) {
    const uint8_t* e = image.data() + static_cast<size_t>(i) * blockSize;
    if (e[0] != 'P' || e[1] != 'M') return false;
    std::string name(reinterpret_cast<const char*>(e + 48), 32);
    // The type field may fill all 32 bytes with no terminator; find then returns npos and substr
    // keeps the whole string.
    name = name.substr(0, name.find('\0'));
    if (name == type) {
      // Widened before multiplying, because a byte offset can exceed 32 bits.
      offset = static_cast<uint64_t>(Be32(e + 8)) * blockSize;
      length = static_cast<uint64_t>(Be32(e + 12)) * blockSize;
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  // Opening at the end makes tellg report the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Sparse: only the 4 KiB pieces that hold a non-zero byte are written.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Setting the full length first lets the skipped pieces read back as zeros, including those at
  // the very end. O_TRUNC has already dropped any older contents that could show through.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) throw std::runtime_error("cannot write " + path);
  static const uint8_t zeros[4096] = {};
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, bytes.size() - at);
    if (std::memcmp(bytes.data() + at, zeros, n) == 0) continue;
    // A short write counts as a failure too.
    if (pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      close(fd);
      throw std::runtime_error("cannot write " + path);
    }
  }
  close(fd);
}

// Needs at least 1536 bytes, the end of the volume header. The signature and version change before
// the catalog is looked up, so a throw leaves `volume` partly edited.
void MakeHfsx(std::vector<uint8_t>& volume) {
  uint8_t* h = volume.data() + 1024;
  h[0] = 'H';
  h[1] = 'X';
  PutBe16(h + 2, 5);
  const Header header = ParseHeader(h);
  // The catalog's header node is its first node; its header record follows
  // the 14-byte node descriptor and keeps the key order at byte 37.
  const uint64_t node = static_cast<uint64_t>(header.forks[2].extents[0].start) * header.blockSize;
  if (node + 14 + 38 > volume.size()) throw std::runtime_error("catalog outside the image");
  volume[node + 14 + 37] = 0xBC;
}

}  // namespace HfsChecker
