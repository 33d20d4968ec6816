#pragma once
// md members crafted in the test from the published superblock layouts
// (mdadm --create needs kernel md), written into image files at a byte
// offset (a partition's start), and what mdadm --examine says of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/support/process.h"

namespace MdTest {

struct Member90 {
  uint32_t uuid[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  uint32_t level = 5;
  uint32_t raidDisks = 3;
  uint32_t layout = 2;
  uint32_t chunkBytes = 65536;
  uint32_t sizeKiB = 0;  // 0: the member's whole usable size
  uint32_t number = 0;
  uint32_t role = 0;
};

struct Member1 {
  int minor = 2;  // 1.0, 1.1 or 1.2
  uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  int32_t level = 5;
  uint32_t layout = 2;
  uint32_t chunkSectors = 128;
  uint32_t raidDisks = 3;
  uint64_t dataOffset = 2048;  // for 1.0: 0
  uint64_t dataSize = 0;       // 0: up to the superblock or the end
  uint32_t devNumber = 0;
  std::vector<uint16_t> roles = {0, 1, 2};
};

inline uint32_t EndAroundSum90(const uint8_t* sb) {
  uint64_t s = 0;
  for (int i = 0; i < 1024; ++i)
    if (i != 38) s += Common::GetLE32(sb + 4 * i);
  while (s >> 32) s = (s & 0xFFFFFFFF) + (s >> 32);
  return static_cast<uint32_t>(s);
}

inline uint32_t Sum1(const uint8_t* sb, uint32_t maxDev) {
  const uint32_t length = 256 + 2 * maxDev;
  uint64_t s = 0;
  uint32_t i = 0;
  for (; i + 4 <= length; i += 4)
    if (i != 216) s += Common::GetLE32(sb + i);
  if (length - i == 2) s += Common::GetLE16(sb + i);
  return static_cast<uint32_t>((s & 0xFFFFFFFF) + (s >> 32));
}

// A 0.90 block for a member of `sectors` sectors; the checksum in the
// unfolded form md itself writes.
inline std::vector<uint8_t> Block90(const Member90& m, uint64_t sectors) {
  std::vector<uint8_t> sb(4096, 0);
  auto w = [&sb](int i, uint32_t v) { Common::PutLE32(&sb[4 * i], v); };
  const uint64_t place = (sectors & ~uint64_t(127)) - 128;
  w(0, 0xA92B4EFC), w(1, 0), w(2, 90), w(5, m.uuid[0]), w(6, 1700000000), w(7, m.level);
  w(8, m.sizeKiB != 0 ? m.sizeKiB : static_cast<uint32_t>(place / 2));
  w(9, m.raidDisks), w(10, m.raidDisks), w(13, m.uuid[1]), w(14, m.uuid[2]), w(15, m.uuid[3]);
  w(32, 1700000000), w(33, 1), w(34, m.raidDisks), w(35, m.raidDisks), w(64, m.layout), w(65, m.chunkBytes);
  for (uint32_t i = 0; i < m.raidDisks && i < 27; ++i) w(128 + 32 * i, i), w(128 + 32 * i + 3, i), w(128 + 32 * i + 4, 6);
  w(992, m.number), w(995, m.role), w(996, 6);
  w(38, EndAroundSum90(sb.data()));
  return sb;
}

// Where a version 1 block lies on a member of `sectors` sectors.
inline uint64_t Place1(int minor, uint64_t sectors) {
  return minor == 0 ? ((sectors - 16) & ~uint64_t(7)) : minor == 1 ? 0 : 8;
}

inline std::vector<uint8_t> Block1(const Member1& m, uint64_t sectors) {
  std::vector<uint8_t> sb(4096, 0);
  const uint64_t place = Place1(m.minor, sectors);
  const uint64_t dataEnd = m.minor == 0 ? place : sectors;
  const uint64_t size = m.dataSize != 0 ? m.dataSize : dataEnd - m.dataOffset;
  Common::PutLE32(&sb[0], 0xA92B4EFC);
  Common::PutLE32(&sb[4], 1);
  std::memcpy(&sb[16], m.uuid, 16);
  std::memcpy(&sb[32], "corvane:test", 12);
  Common::PutLE64(&sb[64], 1700000000);
  Common::PutLE32(&sb[72], static_cast<uint32_t>(m.level));
  Common::PutLE32(&sb[76], m.layout);
  Common::PutLE64(&sb[80], size);
  Common::PutLE32(&sb[88], m.chunkSectors);
  Common::PutLE32(&sb[92], m.raidDisks);
  Common::PutLE64(&sb[128], m.dataOffset);
  Common::PutLE64(&sb[136], size);
  Common::PutLE64(&sb[144], place);
  Common::PutLE32(&sb[160], m.devNumber);
  Common::PutLE64(&sb[192], 1700000000);
  Common::PutLE64(&sb[200], 10);
  Common::PutLE32(&sb[220], static_cast<uint32_t>(m.roles.size()));
  for (size_t i = 0; i < m.roles.size(); ++i) Common::PutLE16(&sb[256 + 2 * i], m.roles[i]);
  Common::PutLE32(&sb[216], Sum1(sb.data(), static_cast<uint32_t>(m.roles.size())));
  return sb;
}

inline void WriteAt(const std::string& path, uint64_t byteOffset, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(byteOffset)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

inline void MakeSparse(const std::string& path, uint64_t bytes) {
  const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
  close(fd);
}

// "KEY=value" lines of mdadm --examine --export, and the "Name : value"
// lines of the plain form.
inline std::map<std::string, std::string> Examine(const std::string& path) {
  std::map<std::string, std::string> out;
  const TestSupport::RunResult exported = TestSupport::RunProgram({"mdadm", "--examine", "--export", path});
  EXPECT_EQ(exported.status, 0) << exported.err;
  std::istringstream lines(exported.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const TestSupport::RunResult plain = TestSupport::RunProgram({"mdadm", "--examine", path});
  EXPECT_EQ(plain.status, 0) << plain.err;
  std::istringstream more(plain.out);
  for (std::string line; std::getline(more, line);) {
    const size_t colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    const size_t begin = line.find_first_not_of(' ');
    out[line.substr(begin, colon - begin)] = line.substr(colon + 3);
  }
  return out;
}

}  // namespace MdTest
