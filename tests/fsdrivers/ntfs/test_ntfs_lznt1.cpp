// The LZNT1 compressor against the decoder the read side uses: every
// chunk it makes must decode back to the input, well formed.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fsdrivers/ntfs/lznt1.h"
#include "resizer/framework/codecs.h"

namespace {

std::vector<uint8_t> Data(const std::string& kind, uint32_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> d(size, 0);
  if (kind == "random") {
    for (uint8_t& b : d) b = static_cast<uint8_t>(random());
  } else if (kind == "text") {
    const std::string words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon "};
    std::string s;
    while (s.size() < size) s += words[random() % 5];
    std::memcpy(d.data(), s.data(), size);
  } else if (kind == "runs") {
    // Long runs of one byte, and repeats far back in the chunk.
    for (uint32_t i = 0; i < size;) {
      const uint32_t n = std::min<uint32_t>(size - i, 1 + random() % 700);
      std::memset(d.data() + i, static_cast<int>(random() % 3), n);
      i += n;
    }
  } else if (kind == "mixed") {
    for (uint32_t i = 0; i < size; ++i) d[i] = (i / 1500) % 2 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i % 7);
  }
  return d;
}

TEST(NtfsLznt1, EveryChunkDecodesBack) {
  struct Case {
    std::string kind;
    uint32_t size;
    bool shrinks;
  };
  const std::vector<Case> cases = {
      {"zeros", 65536, true},  {"random", 65536, false}, {"text", 65536, true},  {"runs", 65536, true},
      {"mixed", 65536, true},  {"text", 4096, true},     {"random", 4096, false}, {"text", 100, true},
      {"random", 4000, false}, {"random", 1, false},     {"zeros", 3, false},    {"text", 12345, true},
  };
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.kind + " " + std::to_string(c.size) + " seed " + std::to_string(seed));
      const std::vector<uint8_t> in = Data(c.kind, c.size, seed);
      const std::vector<uint8_t> packed = ntfs::CompressLznt1(in.data(), c.size);
      // Larger output than asked for must come back as zeros past the input.
      std::vector<uint8_t> out(c.size + 4096, 0xEE);
      ASSERT_TRUE(resizer::DecompressLznt1Checked(out.data(), c.size, packed.data(), static_cast<uint32_t>(packed.size())));
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.size), in);
      // What follows in a unit's last cluster are zeros: an end mark.
      std::vector<uint8_t> padded = packed;
      padded.resize(packed.size() + 512, 0);
      std::vector<uint8_t> wide(c.size + 4096, 0xEE);
      ASSERT_TRUE(resizer::DecompressLznt1Checked(wide.data(), static_cast<uint32_t>(wide.size()), padded.data(),
                                                  static_cast<uint32_t>(padded.size())));
      EXPECT_EQ(std::vector<uint8_t>(wide.begin(), wide.begin() + c.size), in);
      EXPECT_EQ(packed.size() < c.size, c.shrinks);
      // Chunks are walked by their headers: 4096 bytes each, the stored
      // ones exactly a chunk's data.
      uint32_t chunks = 0;
      for (size_t at = 0; at < packed.size(); ++chunks) {
        const uint16_t header = Common::GetLE16(packed.data() + at);
        EXPECT_EQ(header & 0x7000, 0x3000);
        if (!(header & 0x8000)) EXPECT_EQ(header & 0x0FFF, 0x0FFFu);
        at += 2 + (header & 0x0FFF) + 1;
        EXPECT_LE(at, packed.size());
      }
      EXPECT_EQ(chunks, (c.size + 4095) / 4096);
    }
  }
  // Random data does not gain: stored chunks, two bytes of header each.
  const std::vector<uint8_t> noise = Data("random", 65536, 9);
  EXPECT_EQ(ntfs::CompressLznt1(noise.data(), 65536).size(), 16u * 4098u);
  const std::vector<uint8_t> zeros(65536, 0);
  EXPECT_LT(ntfs::CompressLznt1(zeros.data(), 65536).size(), 512u);
}

}  // namespace
