// The generator's checksum is the published CRC-64 and the engine's one.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "resizer/framework/codecs.h"
#include "tests/fsdrivers/refs/support/refs_image_generator.h"

TEST(RefsImageGenerator, ChecksumIsTheNvmeCrcAndTheEngines) {
  EXPECT_EQ(RefsTestImage::Crc64("123456789", 9), 0xAE8B14860A799888ull);
  EXPECT_EQ(resizer::CalculateCrc64("123456789", 9), 0xAE8B14860A799888ull);
  std::mt19937 random(79);
  // The lengths fall on both sides of an eight-byte word (7 and 8), one short of eight words (63)
  // and at larger powers of two. An empty input must agree as well, and the fixed seed gives the
  // same bytes on every run.
  for (size_t length : {0u, 1u, 7u, 8u, 63u, 4096u, 16384u}) {
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    EXPECT_EQ(RefsTestImage::Crc64(bytes.data(), length), resizer::CalculateCrc64(bytes.data(), length)) << length;
  }
}

TEST(RefsImageGenerator, BootChecksumSkipsItsOwnField) {
  RefsTestImage::Options o;
  RefsTestImage::Generator g(o);
  std::vector<uint8_t> boot = g.BootSector();
  const uint16_t stored = static_cast<uint16_t>(boot[0x16] | boot[0x17] << 8);
  EXPECT_EQ(RefsTestImage::Generator::BootChecksum(boot.data(), 0x58), stored);
  // The stored field at 0x16 is left out of the sum, so changing it alters nothing, while one bit
  // at 0x28, within the 0x58 bytes, must show.
  boot[0x16] ^= 0xFF;
  EXPECT_EQ(RefsTestImage::Generator::BootChecksum(boot.data(), 0x58), stored);
  boot[0x28] ^= 1;
  EXPECT_NE(RefsTestImage::Generator::BootChecksum(boot.data(), 0x58), stored);
}
