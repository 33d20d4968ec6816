// Bit maps with their rank index, packed number arrays, the free-block
// check and the buffers' memory accounting.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "resizer/framework/containers.h"
#include "tests/support/error_testing.h"

namespace {

using namespace resizer;

std::string InternalText(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code() == 0x70001 ? Common::ToUtf8(e.Text()) : "code " + std::to_string(e.Code());
  }
  return "";
}

TEST(Bitmap, StorageIsWholeWords) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 4}, {32, 4}, {33, 8}, {64, 8}, {65, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(Bitmap::StorageSize(c.first), c.second);
    Bitmap b;
    b.Reset(c.first);
    EXPECT_EQ(b.BitCount(), c.first);
    EXPECT_EQ(b.Bytes() == nullptr, c.first == 0);
  }
}

TEST(Bitmap, RangesAndShrinking) {
  Bitmap b;
  b.Reset(40);
  b.SetRange(3, 3, true);
  EXPECT_EQ(CountBitsInRange(b.Bytes(), 0, 40), 0u);
  b.SetRange(0, 40, true);
  EXPECT_EQ(CountBitsInRange(b.Bytes(), 0, 40), 40u);
  EXPECT_EQ(InternalText([&] { b.SetRange(0, 41, true); }), "Internal error: invalid bitmap index");
  EXPECT_EQ(InternalText([&] { b.Test(40); }), "Internal error: invalid bitmap index");
  b.Shrink(35);
  EXPECT_EQ(b.BitCount(), 35u);
  // Bits 35 to 39 are cleared, the rest kept.
  EXPECT_EQ(CountBitsInRange(b.Bytes(), 0, 35), 35u);
  EXPECT_EQ(CountBitsInRange(b.Bytes(), 35, 40), 0u);
  EXPECT_EQ(InternalText([&] { b.Shrink(36); }), "Internal error: Bitmap::Shrink only shrinks");
  b.SetRange(5, 30, false);
  EXPECT_EQ(CountBitsInRange(b.Bytes(), 0, 35), 10u);
  Bitmap copy;
  copy.Assign(b);
  EXPECT_EQ(copy.BitCount(), 35u);
  EXPECT_EQ(CountBitsInRange(copy.Bytes(), 0, 35), 10u);
}

// Pages of a bitmap's storage that are resident.
size_t ResidentPages(const Bitmap& b) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(b.Bytes()) / page * page;
  const size_t pages = (reinterpret_cast<uintptr_t>(b.Bytes()) + Bitmap::StorageSize(b.BitCount()) - start + page - 1) / page;
  std::vector<unsigned char> in(pages);
  if (mincore(reinterpret_cast<void*>(start), pages * page, in.data()) != 0) return ~size_t{0};
  size_t resident = 0;
  for (const unsigned char v : in) resident += v & 1;
  return resident;
}

// Seeded sequences of sets, range sets and clears, copies and swaps over
// bitmaps small (heap) and large (mapped), against a plain bit vector.
TEST(Bitmap, LargeAndSmallAgreeWithAPlainVector) {
  std::mt19937 random(77);
  for (const uint32_t bits : {1000u, 40013u, (1u << 20) + 13}) {
    SCOPED_TRACE(bits);
    Bitmap b;
    b.Reset(bits);
    std::vector<bool> model(bits);
    for (int step = 0; step < 400; ++step) {
      const uint32_t at = random() % bits;
      const uint32_t end = std::min<uint32_t>(bits, at + random() % 70000);
      switch (random() % 4) {
        case 0:
          b.Set(at, true);
          model[at] = true;
          break;
        case 1:
          b.Set(at, false);
          model[at] = false;
          break;
        default: {
          const bool value = random() % 2 == 0;
          b.SetRange(at, end, value);
          for (uint32_t i = at; i < end; ++i) model[i] = value;
        }
      }
    }
    Bitmap copy;
    copy.Assign(b);
    Bitmap other;
    other.Reset(5);
    other.Set(4, true);
    copy.Swap(other);
    EXPECT_EQ(copy.BitCount(), 5u);
    EXPECT_TRUE(copy.Test(4));
    ASSERT_EQ(other.BitCount(), bits);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < bits; ++i) wrong += b.Test(i) != model[i] || other.Test(i) != model[i];
    EXPECT_EQ(wrong, 0u);
    // Bits past the count stay clear in the last word.
    EXPECT_EQ(CountBitsInRange(other.Bytes(), bits, Bitmap::StorageSize(bits) * 8), 0u);
  }
}

// Words read at every offset, inside, across and past the ends, and words
// set and cleared at any offset, against a plain bit vector; a word that
// reaches past the count is refused whole.
TEST(Bitmap, WordsAgreeWithThePlainBits) {
  std::mt19937 random(91);
  for (const uint32_t bits : {1u, 7u, 63u, 64u, 65u, 1000u, 40013u, (1u << 20) + 13}) {
    SCOPED_TRACE(bits);
    Bitmap b;
    b.Reset(bits);
    std::vector<bool> model(bits);
    for (uint32_t i = 0; i < bits; ++i)
      if (random() % 3 == 0) {
        b.Set(i, true);
        model[i] = true;
      }
    auto expected = [&](int64_t first) {
      uint64_t word = 0;
      for (int64_t k = 0; k < 64; ++k)
        if (first + k >= 0 && first + k < int64_t{bits} && model[static_cast<size_t>(first + k)])
          word |= uint64_t{1} << k;
      return word;
    };
    // Every offset of a small map; near the ends and at random of a large one.
    std::vector<int64_t> offsets;
    for (int64_t first = -70; first < std::min<int64_t>(bits, 3000) + 70; ++first) offsets.push_back(first);
    for (int64_t first = int64_t{bits} - 70; first < int64_t{bits} + 5; ++first) offsets.push_back(first);
    for (int i = 0; i < 2000; ++i) offsets.push_back(random() % bits);
    uint32_t wrong = 0;
    for (const int64_t first : offsets) wrong += b.Word(first) != expected(first);
    EXPECT_EQ(wrong, 0u);
    for (int step = 0; step < 300; ++step) {
      const uint32_t at = random() % bits;
      uint64_t word = (uint64_t{random()} << 32) | random();
      if (bits - at < 64) word &= (uint64_t{1} << (bits - at)) - 1;
      const bool set = random() % 2 == 0;
      if (set)
        b.SetWord(at, word);
      else
        b.ClearWord(at, word);
      for (uint32_t k = 0; k < 64; ++k)
        if ((word >> k) & 1) model[at + k] = set;
    }
    for (uint32_t i = 0; i < bits; ++i) wrong += b.Test(i) != model[i];
    EXPECT_EQ(wrong, 0u);
    const uint32_t last = bits - 1;
    EXPECT_EQ(InternalText([&] { b.SetWord(last, 2); }), "Internal error: invalid bitmap index");
    EXPECT_EQ(InternalText([&] { b.ClearWord(last, 3); }), "Internal error: invalid bitmap index");
    EXPECT_EQ(b.Test(last), model[last]);
    EXPECT_EQ(CountBitsInRange(b.Bytes(), bits, Bitmap::StorageSize(bits) * 8), 0u);
  }
}

// Words cleared and set across the pages of a large mapped map, at offsets
// that straddle bytes and pages.
TEST(Bitmap, WordsAcrossThePagesOfALargeMap) {
  const uint32_t bits = 1u << 24;
  Bitmap b;
  b.Reset(bits);
  for (uint32_t at = 3; at < bits - 64; at += 4096 * 8 - 1) b.ClearWord(at, ~uint64_t{0});
  EXPECT_EQ(CountBitsInRange(b.Bytes(), 0, bits), 0u);
  const uint32_t straddle = 4096 * 8 - 5;  // the word runs into the next page
  b.SetWord(straddle, ~uint64_t{0});
  EXPECT_EQ(CountBitsInRange(b.Bytes(), 0, bits), 64u);
  EXPECT_EQ(b.Word(straddle), ~uint64_t{0});
  EXPECT_EQ(b.Word(straddle + 1), ~uint64_t{0} >> 1);
  EXPECT_FALSE(b.Test(straddle - 1));
  EXPECT_TRUE(b.Test(straddle + 63));
  EXPECT_FALSE(b.Test(straddle + 64));
  b.ClearWord(straddle + 60, 0xF);
  EXPECT_EQ(CountBitsInRange(b.Bytes(), 0, bits), 60u);
}

// A large sparse set costs only the pages its bits are on, in a copy too.
TEST(Bitmap, LargeSparseSetStaysOffTheResidentSet) {
  const uint32_t bits = 1u << 24;  // 2 MiB of storage
  Bitmap b;
  b.Reset(bits);
  EXPECT_EQ(ResidentPages(b), 0u);
  for (const uint32_t at : {10u, bits / 2, bits - 1}) b.Set(at, true);
  EXPECT_LE(ResidentPages(b), 3u);
  Bitmap copy;
  copy.Assign(b);
  EXPECT_LE(ResidentPages(copy), 3u);
  EXPECT_TRUE(copy.Test(bits / 2) && copy.Test(bits - 1) && copy.Test(10));
  EXPECT_EQ(CountBitsInRange(copy.Bytes(), 0, bits), 3u);
}

// Seeded random spans of every shift, length and density against a bit by
// bit OR: every byte of the target, those past the span too, must come out
// as the plain OR leaves it.
TEST(OrBitsAt, AgreesWithABitByBitOr) {
  std::mt19937 rng(1177);
  const double densities[] = {0.0, 0.02, 0.5, 0.98, 1.0};
  for (int trial = 0; trial < 600; ++trial) {
    const uint32_t bytes = 1 + rng() % (trial % 3 == 0 ? 9000 : 64);
    std::bernoulli_distribution toBit(densities[rng() % 5]), fromBit(densities[rng() % 5]);
    std::vector<uint8_t> to(bytes), from(bytes), expect;
    for (uint32_t b = 0; b < bytes * 8; ++b) {
      if (toBit(rng)) to[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
      if (fromBit(rng)) from[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    }
    const uint64_t at = rng() % (bytes * 8);
    const uint32_t count = static_cast<uint32_t>(rng() % (bytes * 8 - at + 1));
    expect = to;
    for (uint32_t k = 0; k < count; ++k)
      if ((from[k / 8] >> (k % 8)) & 1) expect[(at + k) / 8] |= static_cast<uint8_t>(1u << ((at + k) % 8));
    OrBitsAt(to.data(), at, from.data(), count);
    ASSERT_EQ(to, expect) << "trial " << trial << " at " << at << " count " << count;
  }
}

// Every window of 64 bits, from wholly before the array to past its end,
// over seeded random arrays whose length is and is not a whole number of
// bytes, against a bit-by-bit read: bits outside [0, bits) read as clear.
TEST(BitsAt, AgreesWithABitByBitRead) {
  std::mt19937 rng(1187);
  for (int trial = 0; trial < 120; ++trial) {
    const uint32_t bits = 1 + rng() % (trial % 6 == 0 ? 4000 : 150);
    std::vector<uint8_t> bytes((bits + 7) / 8 + 9);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(trial % 7 == 0 ? 0xFF : rng());
    for (int64_t first = -70; first <= int64_t{bits} + 5; ++first) {
      uint64_t expect = 0;
      for (int64_t k = 0; k < 64; ++k) {
        const int64_t at = first + k;
        if (at >= 0 && at < int64_t{bits} && ((bytes[static_cast<size_t>(at / 8)] >> (at % 8)) & 1) != 0)
          expect |= uint64_t{1} << k;
      }
      ASSERT_EQ(BitsAt(bytes.data(), bits, first), expect) << "trial " << trial << " bits " << bits << " first " << first;
    }
  }
}

// Seeded random ranges of every start and length within a byte, across a
// few bytes and across many, against a bit-by-bit clear: the bits outside
// the range, in the bytes it shares and beyond, keep their values.
TEST(ClearBitsInRange, AgreesWithABitByBitClear) {
  std::mt19937 rng(1183);
  for (int trial = 0; trial < 800; ++trial) {
    const uint32_t bytes = 1 + rng() % (trial % 4 == 0 ? 600 : 5);
    std::vector<uint8_t> bits(bytes), expect;
    for (uint8_t& b : bits) b = static_cast<uint8_t>(trial % 5 == 0 ? 0xFF : rng());
    const uint32_t first = rng() % (bytes * 8 + 1);
    const uint32_t end = first + rng() % (bytes * 8 - first + 1);
    expect = bits;
    for (uint32_t k = first; k < end; ++k) expect[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
    ClearBitsInRange(bits.data(), first, end);
    ASSERT_EQ(bits, expect) << "trial " << trial << " first " << first << " end " << end;
  }
  // An empty or reversed range changes nothing.
  std::vector<uint8_t> bits(4, 0xFF);
  ClearBitsInRange(bits.data(), 9, 9);
  ClearBitsInRange(bits.data(), 20, 3);
  EXPECT_EQ(bits, std::vector<uint8_t>(4, 0xFF));
}

// Pages that gain no bit are never written, nor the page past the span:
// both are read-only here, so a write there ends the child. A run of set
// bits ends just before the read-only page, where a whole-word write would
// cross into it; each shift and each start of the target in its page.
TEST(OrBitsAt, WritesOnlyThePagesThatGainABit) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    uint32_t shift;
    uint32_t offset;  // of the target's first byte in its page
  };
  std::vector<Case> cases;
  for (uint32_t shift = 0; shift < 8; ++shift)
    for (const uint32_t offset : {0u, 3u, 7u}) cases.push_back({shift, offset});
  for (const Case& c : cases) {
    SCOPED_TRACE("shift " + std::to_string(c.shift) + " offset " + std::to_string(c.offset));
    EXPECT_EXIT(
        {
          // Pages: 0 and 2 take bits, 1 and 3 are read-only.
          auto* map = static_cast<uint8_t*>(mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
          if (map == MAP_FAILED) std::_Exit(2);
          uint8_t* to = map + c.offset;
          // From bit `at` of `to` up to the last bit of page 2.
          const uint64_t at = 8 * 64 + c.shift;
          const uint64_t end = (3 * page - c.offset) * 8;
          const uint32_t count = static_cast<uint32_t>(end - at);
          std::vector<uint8_t> from(count / 8 + 1, 0xFF);
          for (uint32_t k = 0; k < count; ++k) {
            const uint64_t target = c.offset + (at + k) / 8;
            if (target >= page && target < 2 * page) from[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
          }
          if (mprotect(map + page, page, PROT_READ) != 0 || mprotect(map + 3 * page, page, PROT_READ) != 0)
            std::_Exit(2);
          OrBitsAt(to, at, from.data(), count);
          for (uint64_t b = at; b < end; ++b) {
            const uint64_t target = c.offset + b / 8;
            const bool set = (to[b / 8] >> (b % 8)) & 1;
            if (set != (target < page || target >= 2 * page)) std::_Exit(3);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Against a naive count, on random bitmaps of several densities and sizes,
// including all-set chunks and a short last chunk.
TEST(BitmapCounter, RankQueriesAgreeWithANaiveCount) {
  std::mt19937 random(1234);
  const uint32_t sizes[] = {1, 7, 127, 128, 129, 256, 300, 1000, 4099};
  const double densities[] = {0.0, 0.02, 0.5, 0.97, 1.0};
  for (uint32_t bits : sizes) {
    for (double density : densities) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, density " << density);
      Bitmap b;
      b.Reset(bits);
      std::bernoulli_distribution set(density);
      std::vector<uint32_t> positions;
      for (uint32_t i = 0; i < bits; ++i)
        if (set(random)) {
          b.Set(i, true);
          positions.push_back(i);
        }
      BitmapCounter counter(b);
      counter.Build();
      std::uniform_int_distribution<uint32_t> pick(0, bits + 5);
      for (int round = 0; round < 200; ++round) {
        uint32_t first = pick(random), end = pick(random);
        uint32_t naive = 0;
        for (uint32_t p : positions)
          if (p >= first && p < std::min(end, bits)) ++naive;
        ASSERT_EQ(counter.CountSetBits(first, end), naive) << first << ".." << end;
        const uint32_t n = pick(random) % (positions.size() + 2);
        uint32_t expected = BitmapCounter::kNone;
        uint32_t seen = 0;
        for (uint32_t p : positions) {
          if (p < first || p >= std::min(end, bits)) continue;
          if (seen++ == n) {
            expected = p;
            break;
          }
        }
        ASSERT_EQ(counter.FindNthSetBit(first, n, end), expected) << first << " n=" << n << " end=" << end;
        // Clear bits run on past the bitmap.
        const uint64_t clearN = pick(random) % (bits + 3);
        uint64_t clearAt = first;
        for (uint64_t left = clearN;; ++clearAt)
          if (clearAt >= bits || !b.Test(static_cast<uint32_t>(clearAt))) {
            if (left == 0) break;
            --left;
          }
        ASSERT_EQ(counter.FindNthClearBit(first, clearN), clearAt) << first << " clear n=" << clearN;
      }
      EXPECT_EQ(counter.FindNthSetBit(5, 0, 5), BitmapCounter::kNone);
    }
  }
}

// The remembered rank and select answers equal the plain ones whatever the
// order of the questions: rising walks (the remembered path), repeats,
// jumps back and far ahead, and after the bitmap changed and was rebuilt.
TEST(BitmapCounter, RememberedAnswersAgreeWithThePlainOnes) {
  std::mt19937 random(77);
  for (uint32_t bits : {1u, 130u, 5000u, 70000u}) {
    for (double density : {0.01, 0.5, 0.99}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, density " << density);
      Bitmap b;
      b.Reset(bits);
      std::bernoulli_distribution set(density);
      for (uint32_t i = 0; i < bits; ++i)
        if (set(random)) b.Set(i, true);
      BitmapCounter counter(b);
      counter.Build();
      for (int pass = 0; pass < 2; ++pass) {
        const uint32_t total = counter.CountSetBits(0, bits);
        std::uniform_int_distribution<uint32_t> jump(0, bits + 3), step(0, 3);
        uint32_t end = 0, n = 0;
        for (int round = 0; round < 3000; ++round) {
          const uint32_t kind = step(random);
          end = kind == 0 ? jump(random) : std::min(end + kind - 1, bits + 3);
          n = kind == 0 ? jump(random) % (total + 2) : n + kind - 1;
          ASSERT_EQ(counter.CountSetBitsBefore(end), counter.CountSetBits(0, end)) << "end " << end;
          const uint32_t limit = kind == 3 ? end : bits;
          ASSERT_EQ(counter.NthSetBit(n, limit), counter.FindNthSetBit(0, n, limit)) << "n " << n << " end " << limit;
        }
        // A changed bitmap is rebuilt; nothing remembered survives that.
        for (uint32_t i = 0; i < bits; i += 3) b.Set(i, !b.Test(i));
        counter.Build();
      }
    }
  }
}

// Large bitmaps live on pages of their own: they start clear, whatever
// their size, and a copy carries every bit, also where whole pages are
// clear.
TEST(Bitmap, LargeBitmapsStartClearAndCopyWhole) {
  const uint32_t bits = 40u << 20;  // 5 MiB of storage
  Bitmap b;
  b.Reset(bits);
  std::mt19937 random(5);
  std::uniform_int_distribution<uint32_t> pick(0, bits - 1);
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(b.Test(pick(random)));
  EXPECT_EQ(CountBitsInRange(b.Bytes(), 0, bits), 0u);
  std::vector<uint32_t> setBits = {0, 4095 * 8 + 7, 4096 * 8, bits / 2, bits - 1};
  for (int i = 0; i < 50; ++i) setBits.push_back(pick(random));
  for (uint32_t i : setBits) b.Set(i, true);
  Bitmap copy;
  copy.Assign(b);
  ASSERT_EQ(copy.BitCount(), bits);
  EXPECT_EQ(std::memcmp(copy.Bytes(), b.Bytes(), Bitmap::StorageSize(bits)), 0);
  // Reset again: clear, at a new size too.
  copy.Reset(bits - 9);
  EXPECT_EQ(CountBitsInRange(copy.Bytes(), 0, bits - 9), 0u);
  b.Reset(bits, Bitmap::StorageSize(bits) + 4096);
  EXPECT_EQ(CountBitsInRange(b.Bytes(), 0, bits), 0u);
}

// Bits beyond the bitmap count as clear, so a search may end past it.
TEST(FindNthClearBit, AgreesWithANaiveSearchAndRunsPastTheEnd) {
  std::mt19937 random(4321);
  const uint32_t sizes[] = {0, 1, 8, 9, 127, 300, 1029};
  const double densities[] = {0.0, 0.3, 0.9, 1.0};
  for (uint32_t bits : sizes) {
    for (double density : densities) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, density " << density);
      Bitmap b;
      b.Reset(bits);
      std::bernoulli_distribution set(density);
      for (uint32_t i = 0; i < bits; ++i) b.Set(i, set(random));
      std::uniform_int_distribution<uint32_t> pick(0, bits + 20);
      for (int round = 0; round < 200; ++round) {
        const uint32_t first = pick(random), end = pick(random), n = pick(random) % 24;
        uint32_t expected = BitmapCounter::kNone;
        uint32_t seen = 0;
        for (uint32_t p = first; p < end; ++p) {
          if (p < bits && b.Test(p)) continue;
          if (seen++ == n) {
            expected = p;
            break;
          }
        }
        ASSERT_EQ(FindNthClearBit(b, first, n, end), expected) << first << " n=" << n << " end=" << end;
      }
    }
  }
  // n = 0 over a range entirely set finds nothing below its end.
  Bitmap full;
  full.Reset(64);
  full.SetRange(0, 64, true);
  EXPECT_EQ(FindNthClearBit(full, 3, 0, 64), BitmapCounter::kNone);
  EXPECT_EQ(FindNthClearBit(full, 3, 0, 66), 64u);
}

TEST(NumberArray, WidthsStorageAndRefusals) {
  NumberArray a;
  a.Reset(1, 0);
  EXPECT_EQ(a.Count(), 1u);
  EXPECT_EQ(a.Width(), 0u);
  EXPECT_EQ(a.StorageBytes(), 0u);
  EXPECT_EQ(a.Get(0), 0u);
  a.Reset(5, 1000);
  EXPECT_EQ(a.Width(), 10u);
  EXPECT_EQ(a.StorageBytes(), 12u);
  EXPECT_EQ(InternalText([&] { a.Set(0, 1001); }), "Internal error: invalid array value to set");
  EXPECT_EQ(InternalText([&] { a.Set(5, 1); }), "Internal error: invalid array index to set");
  EXPECT_EQ(InternalText([&] { a.Get(5); }), "Internal error: invalid array index to get");
  for (uint32_t i = 0; i < 5; ++i) a.Set(i, 1000 - i * 7);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(a.Get(i), 1000 - i * 7);
  EXPECT_EQ(InternalText([&] { a.Shrink(6); }), "Internal error: NumberArray::Shrink only shrinks");
  a.Shrink(2);
  EXPECT_EQ(a.Get(1), 993u);
  NumberArray empty;
  EXPECT_EQ(InternalText([&] { empty.Get(0); }), "Internal error: attempt to get element from empty array");
  EXPECT_EQ(InternalText([&] { empty.Set(0, 0); }), "Internal error: attempt to set element in empty array");
  // Every width packs and unpacks its extremes.
  std::mt19937 random(7);
  for (uint32_t width = 1; width <= 32; ++width) {
    SCOPED_TRACE(width);
    const uint32_t maximum = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    NumberArray w;
    w.Reset(97, maximum);
    std::vector<uint32_t> values(97);
    for (uint32_t i = 0; i < 97; ++i) {
      values[i] = i % 3 == 0 ? maximum : static_cast<uint32_t>(random()) & maximum;
      w.Set(i, values[i]);
    }
    for (uint32_t i = 0; i < 97; ++i) ASSERT_EQ(w.Get(i), values[i]);
  }
}

TEST(FreeBlockCountCheck, CountsBelowAndBeyondTheBoundary) {
  std::vector<uint8_t> bytes(13, 0);
  for (uint32_t i = 0; i < 60; ++i) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  FreeBlockCountCheck check(100, 40, 64);
  check.AddBitmap(bytes.data());
  EXPECT_EQ(InternalText([&] { check.Verify(); }), "Internal error: incomplete bitmap");
  check.AddBitmap(bytes.data() + 8);
  EXPECT_EQ(check.Verify(), 60u);

  FreeBlockCountCheck wrong(100, 50, 128);
  wrong.AddBitmap(bytes.data());
  EXPECT_EQ(InternalText([&] { wrong.Verify(); }), "Internal error: incorrect free block count");
  EXPECT_EQ(InternalText([] { FreeBlockCountCheck(10, 11, 8); }), "Internal error: free block count too big");
}

TEST(Buffers, GrowKeepsTheContents) {
  Buffer buffer;
  AllocateAlignedBuffer(buffer, 1000, 512);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data) % 512, 0u);
  EXPECT_GE(buffer.capacity, 1000u);
  for (uint32_t i = 0; i < 1000; ++i) buffer.data[i] = static_cast<uint8_t>(i);
  uint8_t* before = buffer.data;
  GrowBuffer(buffer, 1000, 10);
  EXPECT_EQ(buffer.data, before);
  GrowBuffer(buffer, 1000, 5000);
  EXPECT_GE(buffer.capacity, 5000u);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(buffer.data[i], static_cast<uint8_t>(i));
}

// The variable is read once per process: each setting in a process of its
// own, this binary run again for the test below.
TEST(Buffers, MallocCheckRecordsTheRequestedSize) {
  struct Case {
    const char* value;  // null: unset
    const char* expected;
  };
  const Case cases[] = {{"2", "requested"}, {"3", "requested"}, {"0", "usable"}, {nullptr, "usable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.value != nullptr)
        setenv("MALLOC_CHECK_", c.value, 1);
      else
        unsetenv("MALLOC_CHECK_");
      setenv("CORVANE_CAPACITY_EXPECTED", c.expected, 1);
      execl("/proc/self/exe", "test_resizer", "--gtest_filter=Buffers.CapacityInThisProcess", nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

TEST(Buffers, CapacityInThisProcess) {
  const char* expected = std::getenv("CORVANE_CAPACITY_EXPECTED");
  if (expected == nullptr) GTEST_SKIP() << "run by MallocCheckRecordsTheRequestedSize";
  Buffer buffer;
  // An odd size leaves slack in any allocator.
  AllocateAlignedBuffer(buffer, 1001, 16);
  if (std::string(expected) == "requested")
    EXPECT_EQ(buffer.capacity, 1001u);
  else
    EXPECT_EQ(buffer.capacity, malloc_usable_size(buffer.data));
}

}  // namespace

// Inside a reuse scope a dropped small buffer comes back to the next
// allocation it fits (size and alignment), a big one goes to the allocator,
// and a nested scope keeps its own.
TEST(Buffers, ReuseScopeHandsDroppedBuffersOn) {
  struct Row {
    uint32_t firstSize, firstAlign, nextSize, nextAlign;
    bool reused;
  };
  const Row rows[] = {
      {512, 512, 512, 512, true},       {4096, 4096, 512, 512, true},    {4096, 512, 4096, 512, true},
      {512, 512, 4096, 512, false},     {1 << 20, 512, 1 << 20, 512, false},
      {512, 8, 512, 1 << 16, false},
  };
  for (const Row& row : rows) {
    AlignedBufferReuse scope;
    uint8_t* first = nullptr;
    {
      Buffer buffer;
      AllocateAlignedBuffer(buffer, row.firstSize, row.firstAlign);
      first = buffer.data;
      std::memset(buffer.data, 0xA5, row.firstSize);
    }
    Buffer next;
    AllocateAlignedBuffer(next, row.nextSize, row.nextAlign);
    ASSERT_NE(next.data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(next.data) % row.nextAlign, 0u);
    EXPECT_GE(next.capacity, row.nextSize);
    if (row.reused) EXPECT_EQ(next.data, first) << row.firstSize << " -> " << row.nextSize;
    // A block the allocator may hand out again proves nothing; a kept one
    // must not be given twice.
    Buffer other;
    AllocateAlignedBuffer(other, row.nextSize, row.nextAlign);
    EXPECT_NE(other.data, next.data);
    std::memset(next.data, 1, row.nextSize);
    std::memset(other.data, 2, row.nextSize);
    EXPECT_EQ(next.data[row.nextSize - 1], 1);
  }

  AlignedBufferReuse outer;
  uint8_t* kept = nullptr;
  {
    Buffer buffer;
    AllocateAlignedBuffer(buffer, 512, 512);
    kept = buffer.data;
  }
  {
    AlignedBufferReuse inner;
    EXPECT_EQ(AlignedBufferReuse::Open(), &inner);
    Buffer buffer;
    AllocateAlignedBuffer(buffer, 512, 512);
    EXPECT_NE(buffer.data, kept);  // the outer scope's block stays there
  }
  EXPECT_EQ(AlignedBufferReuse::Open(), &outer);
  Buffer buffer;
  AllocateAlignedBuffer(buffer, 512, 512);
  EXPECT_EQ(buffer.data, kept);
}
