/*
 * Stores and searches bit arrays, packs small numbers and manages raw working buffers. Free
 * functions do the arithmetic on plain byte arrays, and Bitmap adds owned storage and index
 * checks. A Bitmap is sized by Reset and filled, then BitmapCounter::Build sums its set bits per
 * chunk so that rank queries read few of the bits themselves. Changing the bits afterwards calls
 * for another Build, because neither the sums nor the remembered answers follow the change.
 * Buffers go through a reuse scope when one is open on the thread, so a freed block may serve a
 * later allocation.
 */
#include "resizer/framework/containers.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

uint8_t* AllocateBytes(uint32_t size) {
  // The nothrow form lets failure surface as NotEnoughMemory instead of std::bad_alloc.
  // Bitmap::Release pairs this array with delete[].
  uint8_t* p = new (std::nothrow) uint8_t[size];
  if (p == nullptr) throw NotEnoughMemory(COMMON_LINE_TAG);
  return p;
}

// Bitmaps of this size and more are mapped zero pages: a sparse set of a
// large volume then costs only the pages its bits touch.
constexpr uint32_t kMappedBitmapBytes = 64 * 1024;

size_t PageBytes() {
  static const size_t page = [] {
    const long value = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which must not reach the divisions and remainders done with
    // the page size.
    return value > 0 ? static_cast<size_t>(value) : size_t{4096};
  }();
  return page;
}

bool AllZero(const uint8_t* bytes, size_t size) {
  // Comparing the block with itself one byte on proves every byte equal to its neighbour, so a
  // zero first byte makes them all zero. The size test comes first because bytes[0] does not exist
  // in an empty block.
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

bool MallocCheckOn() {
  static bool on = false;
  static std::once_flag once;
  // The environment is read once per process; a later change to the variable has no effect on
  // recorded capacities.
  std::call_once(once, [] {
    const char* value = std::getenv("MALLOC_CHECK_");
    on = value != nullptr && value[0] > '0';
  });
  return on;
}

uint32_t RecordedCapacity(void* p, uint32_t requested) {
  if (MallocCheckOn()) return requested;
  const size_t usable = malloc_usable_size(p);
  // Capacities are 32-bit, so a larger usable size is clamped rather than cut to its low bits,
  // which could record a tiny capacity for a huge block.
  return usable > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(usable);
}

uint32_t PopCount64(uint64_t x) {
  // Sums neighbouring fields in parallel: 2-bit counts, then 4-bit, then one count per byte. The
  // multiplication adds the eight byte counts into the top byte, where the largest total, 64,
  // still fits.
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

}  // namespace

// B2 lists the counts for two more low bits on top of n, and each further level adds two bits. The
// four B6 groups stand for the top two bits, so entries from 0xC0 on start at 2.
const uint8_t kBitCountTable[256] = {
#define B2(n) n, n + 1, n + 1, n + 2
#define B4(n) B2(n), B2(n + 1), B2(n + 1), B2(n + 2)
#define B6(n) B4(n), B4(n + 1), B4(n + 1), B4(n + 2)
    B6(0), B6(1), B6(1), B6(2)
#undef B6
#undef B4
#undef B2
};

// Works bit by bit to a byte boundary, by whole bytes, then bit by bit again. For first = 5 and
// end = 30, bits 5 to 7 go singly, bytes 1 and 2 at once, and bits 24 to 29 singly.
void ClearBitsInRange(uint8_t* bytes, uint32_t first, uint32_t end) {
  for (; first < end && (first & 7) != 0; ++first) bytes[first >> 3] &= static_cast<uint8_t>(~(1u << (first & 7)));
  if (first < end && end - first >= 8) {
    std::memset(bytes + (first >> 3), 0, (end - first) >> 3);
    first += (end - first) & ~7u;
  }
  for (; first < end; ++first) bytes[first >> 3] &= static_cast<uint8_t>(~(1u << (first & 7)));
}

uint32_t CountBitsInRange(const uint8_t* bytes, uint32_t first, uint32_t end) {
  if (first >= end) return 0;
  uint32_t firstByte = first >> 3;
  const uint32_t lastByte = (end - 1) >> 3;
  // The masks keep the wanted bits of the two edge bytes. For first = 3 and end = 13 they are 0xF8
  // (bits 3 to 7 of byte 0) and 0x1F (bits 0 to 4 of byte 1).
  const uint8_t headMask = static_cast<uint8_t>(0xFFu << (first & 7));
  const uint8_t tailMask = static_cast<uint8_t>(0xFFu >> (7 - ((end - 1) & 7)));
  // A range inside one byte needs both masks together; counting head and tail separately would
  // count that byte twice.
  if (firstByte == lastByte) return kBitCountTable[bytes[firstByte] & headMask & tailMask];
  uint32_t count = kBitCountTable[bytes[firstByte] & headMask];
  // Eight bytes at a time where they fit; the order of the bytes in the
  // word does not change the count.
  for (++firstByte; firstByte + 8 <= lastByte; firstByte += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + firstByte, sizeof word);
    count += PopCount64(word);
  }
  for (; firstByte < lastByte; ++firstByte) count += kBitCountTable[bytes[firstByte]];
  return count + kBitCountTable[bytes[lastByte] & tailMask];
}

void OrBitsAt(uint8_t* to, uint64_t at, const uint8_t* from, uint32_t count) {
  const uint32_t shift = static_cast<uint32_t>(at % 8);
  uint8_t* out = to + at / 8;
  const uint32_t whole = count / 8, tail = count % 8;
  auto put = [&](uint32_t i, uint8_t byte) {
    if (byte == 0) return;
    if (shift == 0) {
      out[i] |= byte;
      return;
    }
    // A shifted byte straddles two target bytes: with shift 3, 0xE1 gives low 0x08 and high 0x07.
    // The second target byte is touched only if it gains a bit, since it may lie past the
    // destination's last needed byte.
    const uint8_t low = static_cast<uint8_t>(byte << shift), high = static_cast<uint8_t>(byte >> (8 - shift));
    if (low) out[i] |= low;
    if (high) out[i + 1] |= high;
  };
  // Eight bytes at a time, the bitmaps of a large volume being megabytes: a
  // clear word is passed over, and a word whose eight target bytes share a
  // page is ORed whole (that page gains a bit anyway). The bits a shift
  // pushes out go to the next byte only when they gain one there. The
  // smallest page is taken: eight bytes inside it are inside any larger one.
  constexpr uintptr_t kPage = 4096;
  uint32_t i = 0;
  for (; i + 8 <= whole; i += 8) {
    const uint64_t word = Common::GetLE64(from + i);
    if (word == 0) continue;
    uint8_t* const target = out + i;
    if ((reinterpret_cast<uintptr_t>(target) & (kPage - 1)) > kPage - 8) {
      for (uint32_t k = i; k < i + 8; ++k) put(k, from[k]);
      continue;
    }
    const uint64_t held = Common::GetLE64(target), low = word << shift;
    if ((held | low) != held) Common::PutLE64(target, held | low);
    // Without a shift nothing is carried over, and shifting a 64-bit word by 64 would be
    // undefined.
    if (shift != 0) {
      const uint8_t high = static_cast<uint8_t>(word >> (64 - shift));
      if (high) target[8] |= high;
    }
  }
  for (; i < whole; ++i) put(i, from[i]);
  // The last source byte may hold bits past `count`, which the mask drops. With no tail that byte
  // is not even read.
  if (tail) put(whole, static_cast<uint8_t>(from[whole] & ((1u << tail) - 1)));
}

uint32_t FindSetBit(const uint8_t* bytes, uint32_t first, uint32_t end, uint32_t n) {
  uint32_t i = first;
  while (i < end) {
    // Whole bytes at once when aligned.
    if ((i & 7) == 0 && end - i >= 8) {
      const uint32_t set = kBitCountTable[bytes[i >> 3]];
      // As n counts from 0, a byte with at most n set bits cannot hold the answer: with n = 2, a
      // byte with two set bits is skipped and n becomes 0. Otherwise the bits of this byte are
      // walked singly.
      if (set <= n) {
        n -= set;
        i += 8;
        continue;
      }
    }
    if ((bytes[i >> 3] >> (i & 7)) & 1) {
      if (n == 0) return i;
      --n;
    }
    ++i;
  }
  return 0xFFFFFFFFu;
}

uint64_t BitsAt(const uint8_t* bytes, uint32_t bits, int64_t first) {
  // Ranges wholly outside the array end here. This also keeps the shift in the next step below 64
  // and stops an empty array from reaching the computation of its last byte.
  if (first >= int64_t{bits} || first <= -64) return 0;
  // For a negative start the array's bit 0 lands at bit -first of the word: with first = -3 it
  // becomes bit 3, and the three bits below read as clear.
  if (first < 0) return BitsAt(bytes, bits, 0) << static_cast<unsigned>(-first);
  const uint64_t from = static_cast<uint64_t>(first);
  const uint64_t byte = from >> 3, lastByte = (uint64_t{bits} - 1) >> 3;
  const unsigned shift = static_cast<unsigned>(from & 7);
  const uint64_t whole = std::min<uint64_t>(8, lastByte - byte + 1);
  // Eight bytes in one little-endian load where the array has them.
  uint64_t word = 0;
  if (whole == 8)
    word = Common::GetLE64(bytes + byte);
  else
    for (uint64_t i = 0; i < whole; ++i) word |= uint64_t{bytes[byte + i]} << (8 * i);
  word >>= shift;
  // An unaligned start leaves the top `shift` bits of the word empty; they come from a ninth byte,
  // read only if the array has one.
  if (shift != 0 && byte + 8 <= lastByte) word |= uint64_t{bytes[byte + 8]} << (64 - shift);
  // Storage may hold bits past the bit count within its last byte, so those are masked off. A full
  // 64 skips the mask, as a shift by 64 is undefined.
  const uint64_t left = uint64_t{bits} - from;
  return left < 64 ? word & ((uint64_t{1} << left) - 1) : word;
}

// Bitmap

Bitmap::~Bitmap() { Release(); }

void Bitmap::Release() {
  // mapped_ records how the storage was obtained as well as its length. Clearing the fields
  // afterwards makes a second Release harmless.
  if (mapped_ != 0)
    munmap(data_, mapped_);
  else
    delete[] data_;
  data_ = nullptr;
  mapped_ = 0;
  bits_ = 0;
}

void Bitmap::Swap(Bitmap& other) noexcept {
  std::swap(bits_, other.bits_);
  std::swap(data_, other.data_);
  // The mapping length must travel with the pointer, or Release would free the storage the wrong
  // way.
  std::swap(mapped_, other.mapped_);
}

// Rounds up to four bytes without adding to `bits` first, so counts near the 32-bit limit do not
// wrap: 32 bits give 4 bytes, 33 give 8.
uint32_t Bitmap::StorageSize(uint32_t bits) { return bits == 0 ? 0 : ((bits - 1) / 8 & ~3u) + 4; }

void Bitmap::ThrowInvalidIndex() { ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid bitmap index"); }

void Bitmap::Reset(uint32_t bits, uint32_t minimumBytes) {
  // The old storage goes first, so a failed allocation leaves an empty bitmap, not the former
  // contents. It also keeps old and new storage from existing side by side.
  Release();
  const uint32_t storage = StorageSize(bits);
  const uint32_t size = std::max(storage, minimumBytes);
  if (size == 0) return;
  if (size >= kMappedBitmapBytes) {
    const size_t page = PageBytes();
    // Rounded up to whole pages: 70000 bytes with 4096-byte pages map 18 pages, 73728 bytes. This
    // same length is later given to munmap.
    const size_t mapped = (size_t{size} + page - 1) / page * page;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw NotEnoughMemory(COMMON_LINE_TAG);
    // A huge page would make one set bit cost megabytes.
    madvise(p, mapped, MADV_NOHUGEPAGE);
    data_ = static_cast<uint8_t*>(p);
    mapped_ = mapped;
  } else {
    data_ = AllocateBytes(size);
    std::memset(data_, 0, size);
  }
  // The count is set last, once there is storage behind it. Index checks use this count, not the
  // extra bytes `minimumBytes` may have added.
  bits_ = bits;
}

void Bitmap::Assign(const Bitmap& other) {
  if (&other == this) return;
  // Reset gives zeroed storage, which the page loop below relies on when it skips all-zero pages
  // of the source.
  Reset(other.bits_);
  if (bits_ == 0) return;
  const size_t storage = StorageSize(bits_);
  if (mapped_ == 0) {
    std::memcpy(data_, other.data_, storage);
    return;
  }
  // Pages still zero stay unwritten, so off the resident set.
  const size_t page = PageBytes();
  for (size_t at = 0; at < storage; at += page) {
    const size_t size = std::min(page, storage - at);
    if (!AllZero(other.data_ + at, size)) std::memcpy(data_ + at, other.data_ + at, size);
  }
}

namespace {

// The bytes a word of bits laid from `first` on touches: eight, and a
// ninth for the bits a shift carries over.
template <typename Apply>
void ApplyWord(uint8_t* data, uint32_t bits, uint32_t first, uint64_t word, Apply apply) {
  if (word == 0) return;
  // Only the highest set bit needs checking, since the others lie below it. The test precedes any
  // write, so a word that does not fit changes nothing, and 64-bit arithmetic keeps the sum from
  // wrapping.
  const uint32_t top = 63 - static_cast<uint32_t>(__builtin_clzll(word));
  if (uint64_t{first} + top >= bits) Bitmap::ThrowInvalidIndex();
  uint8_t* at = data + (first >> 3);
  const unsigned shift = first & 7;
  const uint64_t low = word << shift;
  // Only bytes with bits to change are touched: the top one is in range.
  for (unsigned i = 0; i < 8; ++i) {
    const uint8_t bits8 = static_cast<uint8_t>(low >> (8 * i));
    if (bits8 != 0) apply(at[i], bits8);
  }
  const uint8_t carried = shift != 0 ? static_cast<uint8_t>(word >> (64 - shift)) : 0;
  if (carried != 0) apply(at[8], carried);
}

}  // namespace

void Bitmap::SetWord(uint32_t first, uint64_t word) {
  ApplyWord(data_, bits_, first, word, [](uint8_t& byte, uint8_t bits) { byte |= bits; });
}

void Bitmap::ClearWord(uint32_t first, uint64_t word) {
  // A clear bit is left unwritten, as Set leaves it.
  ApplyWord(data_, bits_, first, word, [](uint8_t& byte, uint8_t bits) {
    if ((byte & bits) != 0) byte &= static_cast<uint8_t>(~bits);
  });
}

void Bitmap::Shrink(uint32_t bits) {
  if (bits > bits_) ThrowInternal(COMMON_LINE_TAG, "Internal error: Bitmap::Shrink only shrinks");
  // Shrinking to 40 bits clears bits 40 to 63, stopping earlier if the old count ends first. Words
  // further on keep their contents, and the storage is not reallocated.
  const uint32_t wordEnd = bits == 0 ? 0 : std::min(((bits + 31) / 32) * 32, bits_);
  for (uint32_t i = bits; i < wordEnd; ++i) data_[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
  bits_ = bits;
}

void Bitmap::SetRange(uint32_t first, uint32_t end, bool value) {
  if (first >= end) return;
  if (end > bits_) ThrowInvalidIndex();
  uint32_t i = first;
  for (; i < end && (i & 7) != 0; ++i) Set(i, value);
  const uint32_t wholeEnd = end & ~7u;
  if (i < wholeEnd) {
    uint8_t* from = data_ + (i >> 3);
    const size_t size = (wholeEnd - i) >> 3;
    if (value || mapped_ == 0) {
      std::memset(from, value ? 0xFF : 0x00, size);
    } else {
      // Clearing leaves pages that are already clear unwritten.
      const size_t page = PageBytes();
      for (size_t at = 0; at < size;) {
        // The range need not start on a page boundary, so the first piece runs just to the next
        // one and later pieces cover whole pages.
        const size_t piece = std::min(size - at, page - reinterpret_cast<uintptr_t>(from + at) % page);
        if (!AllZero(from + at, piece)) std::memset(from + at, 0, piece);
        at += piece;
      }
    }
    i = wholeEnd;
  }
  for (; i < end; ++i) Set(i, value);
}

// BitmapCounter

void BitmapCounter::Build() {
  // Remembered answers belong to the former contents of the bitmap. The bitmap is held by
  // reference, so it must outlive the counter.
  lastEnd_ = kNone;
  lastN_ = kNone;
  const uint32_t bits = bitmap_.BitCount();
  // There is one chunk more than bits / 128, short or empty, and one sum more than chunks: 300
  // bits give 3 chunks and 4 sums. counts_[j] is the total before chunk j.
  const uint32_t chunks = (bits >> 7) + 1;
  counts_.assign(chunks + 1, 0);
  for (uint32_t j = 0; j < chunks; ++j) {
    const uint32_t start = j << 7;
    const uint32_t stop = std::min(start + 128, bits);
    uint32_t set = start < stop ? CountBitsInRange(bitmap_.Bytes(), start, stop) : 0;
    // A chunk whose existing bits are all set counts 128 even when short.
    if (start < stop && set == stop - start) set = 128;
    // A difference of 128 thus means "all set" and 0 "all clear", which lets queries skip the
    // bits. The price is that the sum after a short last chunk can exceed the true count.
    counts_[j + 1] = counts_[j] + set;
  }
}

// On a miss, k is lowered by the set bits passed, so the caller can carry on with the next chunk.
// In a full chunk the answer is simply from + k, bounded by `end` and by the bitmap's real length.
uint32_t BitmapCounter::FindInChunk(uint32_t chunk, uint32_t from, uint32_t& k, uint32_t end) const {
  const uint32_t chunkEnd = std::min((chunk << 7) + 128, end);
  const uint32_t difference = ChunkDifference(chunk);
  if (difference == 0) return kNone;
  if (difference == 128) {
    const uint32_t left = chunkEnd > from ? chunkEnd - from : 0;
    if (k < left) return from + k;
    k -= std::min(k, left);
    return kNone;
  }
  const uint8_t* bytes = bitmap_.Bytes();
  uint32_t i = from;
  // Bits up to a byte boundary, then whole bytes by the table.
  for (; i < chunkEnd; ++i) {
    if ((i & 7) == 0 && i + 8 <= chunkEnd) {
      const uint8_t set = kBitCountTable[bytes[i >> 3]];
      if (set <= k) {
        k -= set;
        i += 7;
        continue;
      }
    }
    if ((bytes[i >> 3] >> (i & 7)) & 1) {
      if (k == 0) return i;
      --k;
    }
  }
  return kNone;
}

uint32_t BitmapCounter::FindNthSetBit(uint32_t first, uint32_t n, uint32_t end) const {
  end = std::min(end, bitmap_.BitCount());
  if (first >= end) return kNone;
  uint32_t k = n;
  if ((first & 127) != 0) {
    const uint32_t chunk = first >> 7;
    const uint32_t found = FindInChunk(chunk, first, k, end);
    if (found != kNone) return found;
    first = (chunk + 1) << 7;
    if (first >= end) return kNone;
  }
  const uint32_t chunk = first >> 7;
  const uint32_t lastChunk = (bitmap_.BitCount() - 1) >> 7;
  // With `first` now on a chunk boundary, adding the set bits before it turns k into a rank over
  // the whole bitmap, which the sums can be searched for.
  const uint64_t rank = static_cast<uint64_t>(counts_[chunk]) + k;
  if (rank >= counts_[lastChunk + 1]) return kNone;
  // The chunk j with counts[j] <= rank < counts[j + 1].
  const auto it = std::upper_bound(counts_.begin() + chunk, counts_.begin() + lastChunk + 2,
                                   static_cast<uint32_t>(rank));
  // upper_bound passes over empty chunks: with sums 0, 5, 5, 9 and rank 5 it stops at the 9, so j
  // is 2, not the empty chunk 1.
  const uint32_t j = static_cast<uint32_t>(it - counts_.begin()) - 1;
  uint32_t inChunk = static_cast<uint32_t>(rank - counts_[j]);
  const uint32_t found = FindInChunk(j, j << 7, inChunk, end);
  return found != kNone && found < end ? found : kNone;
}

uint32_t FindNthClearBit(const Bitmap& bitmap, uint32_t first, uint32_t n, uint32_t end) {
  const uint32_t bits = bitmap.BitCount();
  const uint8_t* bytes = bitmap.Bytes();
  uint32_t i = first;
  while (i < end && i < bits) {
    // Whole bytes at once when aligned.
    if ((i & 7) == 0 && i + 8 <= bits && i + 8 <= end) {
      const uint8_t b = bytes[i >> 3];
      const uint32_t clear = 8 - kBitCountTable[b];
      // A byte with no more than n clear bits cannot hold the wanted one, so it is skipped whole
      // and n lowered.
      if (clear <= n) {
        n -= clear;
        i += 8;
        continue;
      }
    }
    if (((bytes[i >> 3] >> (i & 7)) & 1) == 0) {
      if (n == 0) return i;
      --n;
    }
    ++i;
  }
  if (i < end) {
    // Beyond the bitmap every bit counts as clear.
    const uint64_t at = static_cast<uint64_t>(i) + n;
    if (at < end) return static_cast<uint32_t>(at);
  }
  return BitmapCounter::kNone;
}

uint32_t BitmapCounter::CountSetBits(uint32_t first, uint32_t end) const {
  const uint32_t bits = bitmap_.BitCount();
  end = std::min(end, bits);
  if (first >= end) return 0;
  const uint8_t* bytes = bitmap_.Bytes();
  const uint32_t firstChunk = first >> 7;
  if (firstChunk == (end - 1) >> 7) {
    const uint32_t difference = ChunkDifference(firstChunk);
    if (difference == 0) return 0;
    // Correct for a short last chunk too, because `end` was already cut to the bit count.
    if (difference == 128) return end - first;
    return CountBitsInRange(bytes, first, end);
  }
  uint32_t count = 0;
  uint32_t wholeStart = first;
  if ((first & 127) != 0) {
    wholeStart = (firstChunk + 1) << 7;
    count += CountBitsInRange(bytes, first, wholeStart);
  }
  // Whole chunks of full length by their counts; the rest bytewise.
  uint32_t wholeEnd = end & ~127u;
  // wholeEnd is rounded down, so the possibly inflated sum after a short last chunk is not used.
  // For 100 to 700, bits 100 to 127 and 640 to 699 are counted directly and chunks 1 to 4 by
  // subtraction.
  if (wholeStart < wholeEnd) count += counts_[wholeEnd >> 7] - counts_[wholeStart >> 7];
  else wholeEnd = wholeStart;
  return count + CountBitsInRange(bytes, wholeEnd, end);
}

uint64_t BitmapCounter::FindNthClearBit(uint32_t first, uint64_t n) const {
  const uint32_t bits = bitmap_.BitCount();
  if (first >= bits) return uint64_t{first} + n;
  const uint8_t* bytes = bitmap_.Bytes();
  // The k-th clear bit of [from, to), or kNone with k lowered by the clear
  // bits there; aligned words at once.
  const auto scan = [bytes](uint32_t from, uint32_t to, uint64_t& k) -> uint32_t {
    for (uint32_t i = from; i < to;) {
      if ((i & 63) == 0 && to - i >= 64) {
        uint64_t clear = ~Common::GetLE64(bytes + (i >> 3));
        const uint32_t count = PopCount64(clear);
        if (count <= k) {
          k -= count;
          i += 64;
          continue;
        }
        // Each step drops the lowest remaining clear bit. Because count > k, one is left
        // afterwards, so __builtin_ctzll does not see zero.
        for (; k != 0; --k) clear &= clear - 1;
        return i + static_cast<uint32_t>(__builtin_ctzll(clear));
      }
      if (((bytes[i >> 3] >> (i & 7)) & 1) == 0) {
        if (k == 0) return i;
        --k;
      }
      ++i;
    }
    return kNone;
  };
  // Only chunks wholly inside the bitmap count from the table: a short
  // last chunk counts as full when all its bits are set.
  const uint32_t fullChunks = bits >> 7;
  // Clear bits before a chunk are its bit position minus the set bits before it. This is exact up
  // to fullChunks, the highest index it is given.
  const auto clearBefore = [this](uint32_t chunk) { return uint64_t{chunk} * 128 - counts_[chunk]; };
  uint64_t k = n;
  uint32_t at = first;
  if ((at & 127) != 0 && (at >> 7) < fullChunks) {
    const uint32_t chunkEnd = ((at >> 7) + 1) << 7;
    const uint32_t found = scan(at, chunkEnd, k);
    if (found != kNone) return found;
    at = chunkEnd;
  }
  if ((at >> 7) < fullChunks) {
    const uint32_t chunk = at >> 7;
    const uint64_t rank = clearBefore(chunk) + k;
    if (rank < clearBefore(fullChunks)) {
      // The last chunk c with clearBefore(c) <= rank.
      uint32_t low = chunk;
      uint32_t high = fullChunks;
      // Holds clearBefore(low) <= rank < clearBefore(high) throughout, so the chunk left at the
      // end contains the wanted bit and the scan of it succeeds.
      while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        if (clearBefore(middle) <= rank)
          low = middle;
        else
          high = middle;
      }
      k = rank - clearBefore(low);
      return scan(low << 7, (low + 1) << 7, k);
    }
    // The answer lies after the full chunks, so k becomes the number of clear bits still to pass
    // from there, and the short tail is scanned directly.
    k = rank - clearBefore(fullChunks);
    at = fullChunks << 7;
  }
  const uint32_t found = scan(at, bits, k);
  // After a miss k has been lowered by the tail's clear bits, so it is the distance past the end
  // of the bitmap.
  return found != kNone ? found : uint64_t{bits} + k;
}

uint32_t BitmapCounter::CountSetBitsBefore(uint32_t end) const {
  end = std::min(end, bitmap_.BitCount());
  uint32_t count;
  // Going forward by up to 256 bits adds just the new ones to the remembered count. A step back or
  // a longer jump uses the chunk sums instead.
  if (lastEnd_ != kNone && end >= lastEnd_ && end - lastEnd_ <= 256)
    count = lastCount_ + CountBitsInRange(bitmap_.Bytes(), lastEnd_, end);
  else
    count = CountSetBits(0, end);
  lastEnd_ = end;
  lastCount_ = count;
  return count;
}

uint32_t BitmapCounter::NthSetBit(uint32_t n, uint32_t end) const {
  const uint32_t bits = bitmap_.BitCount();
  uint32_t found = kNone;
  // The kNone test matters for n = 0 as well: kNone + 1 wraps to 0, so without it a first call
  // would start searching after bit 0 and could miss it.
  if (lastN_ != kNone && n == lastN_) {
    found = lastPosition_;
  } else if (lastN_ != kNone && n == lastN_ + 1) {
    const uint8_t* bytes = bitmap_.Bytes();
    // Looks at the next 64 positions at most; a wider gap falls through to the search by chunk
    // sums.
    const uint32_t limit = std::min(bits, lastPosition_ + 65);
    for (uint32_t i = lastPosition_ + 1; i < limit; ++i)
      if ((bytes[i >> 3] >> (i & 7)) & 1) {
        found = i;
        break;
      }
  }
  if (found == kNone) found = FindNthSetBit(0, n, bits);
  if (found == kNone) return kNone;
  // The position is remembered before `end` is applied, so a call that answers kNone because of a
  // low `end` still speeds up the next one.
  lastN_ = n;
  lastPosition_ = found;
  return found < end ? found : kNone;
}

// NumberArray

NumberArray::~NumberArray() { Release(); }

void NumberArray::Release() {
  delete[] storage_;
  storage_ = nullptr;
  storageBytes_ = 0;
}

void NumberArray::Reset(uint32_t count, uint32_t maximum) {
  if (count == 0 || maximum == 0) {
    Release();
    width_ = 0;
    mask_ = 0;
    maximum_ = 0;
    // With a maximum of 0 the count is kept without storage: Get answers 0 for valid indexes and
    // Set accepts 0 alone.
    count_ = count;
    return;
  }
  uint8_t width = 0;
  for (uint32_t m = maximum; m != 0; m >>= 1) ++width;
  // Get and Set touch two words at a time, so storage runs to the word after the one where the
  // last element starts. Ten numbers up to 5 take 3 bits each; the last starts at bit 27, giving 8
  // bytes.
  const uint64_t size = ((static_cast<uint64_t>(count) - 1) * width / 8 + 8) & ~static_cast<uint64_t>(3);
  if (count == count_ && width == width_ && storage_ != nullptr) {
    maximum_ = maximum;
    std::memset(storage_, 0, static_cast<size_t>(size));
    return;
  }
  Release();
  // The fields are cleared before the steps that can throw, so a failed Reset leaves an empty
  // array.
  count_ = 0;
  width_ = 0;
  mask_ = 0;
  maximum_ = 0;
  if (size >= 0x100000000ull) throw NotEnoughMemory(COMMON_LINE_TAG);
  storage_ = new (std::nothrow) uint32_t[size / 4];
  if (storage_ == nullptr) throw NotEnoughMemory(COMMON_LINE_TAG);
  std::memset(storage_, 0, static_cast<size_t>(size));
  storageBytes_ = static_cast<uint32_t>(size);
  count_ = count;
  width_ = width;
  // Shifting a 32-bit one by 32 is undefined, so full width has its own case.
  mask_ = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
  maximum_ = maximum;
}

void NumberArray::Shrink(uint32_t count) {
  if (count > count_) ThrowInternal(COMMON_LINE_TAG, "Internal error: NumberArray::Shrink only shrinks");
  count_ = count;
}

void NumberArray::ThrowBadGet() const {
  if (count_ == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to get element from empty array");
  ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid array index to get");
}

void NumberArray::Set(uint32_t index, uint32_t value) {
  if (index >= count_) {
    if (count_ == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: attempt to set element in empty array");
    ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid array index to set");
  }
  if (value > maximum_) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid array value to set");
  // Width 0 has no storage, and the maximum test above has already refused everything but 0.
  if (width_ == 0) return;
  const uint64_t bit = static_cast<uint64_t>(index) * width_;
  const uint32_t word = static_cast<uint32_t>(bit >> 5);
  const uint32_t shift = static_cast<uint32_t>(bit & 31);
  // An element may cross a word boundary: with width 5, index 6 starts at bit 30, with 2 bits in
  // word 0 and 3 in word 1. Both words are read, changed and written back, which keeps the
  // neighbours intact.
  uint64_t v = Word64(word);
  v &= ~(static_cast<uint64_t>(mask_) << shift);
  v |= static_cast<uint64_t>(value) << shift;
  storage_[word] = static_cast<uint32_t>(v);
  storage_[word + 1] = static_cast<uint32_t>(v >> 32);
}

// FreeBlockCountCheck

FreeBlockCountCheck::FreeBlockCountCheck(uint32_t total, uint32_t free, uint32_t chunkBits)
    : total_(total), used_(0), chunk_(chunkBits) {
  // Checked before the subtraction, which would otherwise wrap to a huge used count.
  if (free > total) ThrowInternal(COMMON_LINE_TAG, "Internal error: free block count too big");
  used_ = total - free;
}

void FreeBlockCountCheck::AddBitmap(const uint8_t* bytes) {
  if (seen_ >= total_) return;
  const uint32_t n = std::min(chunk_, total_ - seen_);
  // Bits of this chunk below the used-block boundary, and the rest.
  const uint32_t split = used_ > seen_ ? std::min(n, used_ - seen_) : 0;
  below_ += CountBitsInRange(bytes, 0, split);
  beyond_ += CountBitsInRange(bytes, split, n);
  seen_ += n;
}

uint32_t FreeBlockCountCheck::Verify() const {
  if (seen_ < total_) ThrowInternal(COMMON_LINE_TAG, "Internal error: incomplete bitmap");
  if (below_ + beyond_ != used_) ThrowInternal(COMMON_LINE_TAG, "Internal error: incorrect free block count");
  // The sum in parentheses equals used_ after the check above. With 100 blocks, 40 free, and 57
  // set bits below block 60 and 3 beyond, the result is 63.
  return beyond_ + (below_ + beyond_);
}

// Buffers

Buffer::~Buffer() { Free(); }

void Buffer::Free() {
  // Most buffers a probe makes never took a block: no scope to look up.
  if (data != nullptr) {
    AlignedBufferReuse* const reuse = AlignedBufferReuse::Open();
    // Keep takes ownership when it returns true, so the block is freed here just when it was
    // refused. Blocks come from posix_memalign or realloc, hence std::free.
    if (reuse == nullptr || !reuse->Keep(data, capacity)) std::free(data);
  }
  data = nullptr;
  capacity = 0;
}

namespace {
thread_local AlignedBufferReuse* openBufferReuse = nullptr;
}  // namespace

// Scopes nest by linking to the one open before, and only the innermost is used. They must end in
// reverse order on the thread that opened them, or the pointer would name a dead scope.
AlignedBufferReuse::AlignedBufferReuse() noexcept : previous_(openBufferReuse) { openBufferReuse = this; }

AlignedBufferReuse::~AlignedBufferReuse() {
  openBufferReuse = previous_;
  for (uint8_t* data : data_) std::free(data);
}

AlignedBufferReuse* AlignedBufferReuse::Open() noexcept { return openBufferReuse; }

bool AlignedBufferReuse::Take(uint32_t size, size_t alignment, uint8_t*& data, uint32_t& capacity) noexcept {
  for (size_t i = 0; i < kSlots; ++i) {
    // Alignment is tested on the address itself, since no record of the requested alignment is
    // kept and a block grown by realloc may have less.
    if (data_[i] == nullptr || capacity_[i] < size || reinterpret_cast<uintptr_t>(data_[i]) % alignment != 0)
      continue;
    data = data_[i];
    capacity = capacity_[i];
    // Emptying the slot hands ownership over; otherwise the destructor would free a block still in
    // use.
    data_[i] = nullptr;
    capacity_[i] = 0;
    return true;
  }
  return false;
}

bool AlignedBufferReuse::Keep(uint8_t* data, uint32_t capacity) noexcept {
  if (capacity > kMaxKeptBytes) return false;
  for (size_t i = 0; i < kSlots; ++i) {
    if (data_[i] != nullptr) continue;
    data_[i] = data;
    capacity_[i] = capacity;
    return true;
  }
  return false;
}

void AllocateAlignedBuffer(Buffer& buffer, uint32_t size, uint32_t alignment) {
  // Former contents are dropped, not copied. With a scope open, the block just released may be the
  // very one Take returns.
  buffer.Free();
  size_t align = std::max<uint32_t>(alignment, 4);
  // posix_memalign wants a multiple of the pointer size.
  if (align < sizeof(void*)) align = sizeof(void*);
  if (AlignedBufferReuse* reuse = AlignedBufferReuse::Open())
    if (reuse->Take(size == 0 ? 1 : size, align, buffer.data, buffer.capacity)) return;
  void* p = nullptr;
  // A size of 0 still asks for one byte, so success gives a non-null pointer. The alignment must
  // be a power of two, as posix_memalign requires.
  if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0 || p == nullptr) throw NotEnoughMemory(COMMON_LINE_TAG);
  buffer.data = static_cast<uint8_t*>(p);
  buffer.capacity = RecordedCapacity(p, size);
}

void GrowBuffer(Buffer& buffer, uint32_t used, uint32_t needed) {
  if (buffer.capacity >= needed) return;
  // Doubling the used size keeps repeated growth cheap: 3000 used and 5000 needed gives 6000. The
  // 64-bit arithmetic lets the limit check see a result past 32 bits.
  const uint64_t wanted = std::max<uint64_t>(2ull * used, needed);
  if (wanted > 0xFFFFFFFFull) throw NotEnoughMemory(COMMON_LINE_TAG);
  // The result goes to a separate pointer because a failed realloc leaves the old block valid and
  // still owned by the buffer. A moved block has malloc's alignment, not necessarily a stricter
  // one asked for earlier.
  void* p = std::realloc(buffer.data, static_cast<size_t>(wanted));
  if (p == nullptr) throw NotEnoughMemory(COMMON_LINE_TAG);
  buffer.data = static_cast<uint8_t*>(p);
  buffer.capacity = RecordedCapacity(p, static_cast<uint32_t>(wanted));
}

}  // namespace resizer
