#include "resizer/framework/codecs.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/crc.hpp>

#include "common/endian.h"
#include "common/text.h"

namespace resizer {

namespace {

struct UpcaseRun {
  uint16_t first;
  uint16_t count;
  int16_t delta;
};

// Applied in this order; a delta of -1 covers every second unit.
constexpr UpcaseRun kUpcaseRuns[] = {
    {0x0061, 26, -32},  {0x00E0, 23, -32},  {0x00F8, 7, -32},   {0x00FF, 1, 121},   {0x0101, 24, -1},
    {0x0133, 3, -1},    {0x013A, 8, -1},    {0x014B, 23, -1},   {0x017A, 3, -1},    {0x0183, 2, -1},
    {0x0188, 1, -1},    {0x018C, 1, -1},    {0x0192, 1, -1},    {0x0199, 1, -1},    {0x01A1, 3, -1},
    {0x01A8, 1, -1},    {0x01AD, 1, -1},    {0x01B0, 1, -1},    {0x01B4, 2, -1},    {0x01B9, 1, -1},
    {0x01BD, 1, -1},    {0x01C6, 1, -2},    {0x01C9, 1, -2},    {0x01CC, 1, -2},    {0x01CE, 8, -1},
    {0x01DD, 1, -79},   {0x01DF, 9, -1},    {0x01F3, 1, -2},    {0x01F5, 1, -1},    {0x01FB, 15, -1},
    {0x0253, 1, -210},  {0x0254, 1, -206},  {0x0256, 2, -205},  {0x0259, 1, -202},  {0x025B, 1, -203},
    {0x0260, 1, -205},  {0x0263, 1, -207},  {0x0268, 1, -209},  {0x0269, 1, -211},  {0x026F, 1, -211},
    {0x0272, 1, -213},  {0x0275, 1, -214},  {0x0283, 1, -218},  {0x0288, 1, -218},  {0x028A, 2, -217},
    {0x0292, 1, -219},  {0x03AC, 1, -38},   {0x03AD, 3, -37},   {0x03B1, 17, -32},  {0x03C2, 1, -31},
    {0x03C3, 9, -32},   {0x03CC, 1, -64},   {0x03CD, 2, -63},   {0x03E3, 7, -1},    {0x0430, 32, -32},
    {0x0451, 12, -80},  {0x045E, 2, -80},   {0x0461, 17, -1},   {0x0491, 24, -1},   {0x04C2, 2, -1},
    {0x04C8, 1, -1},    {0x04CC, 1, -1},    {0x04D1, 14, -1},   {0x04EF, 4, -1},    {0x04F9, 1, -1},
    {0x0561, 38, -48},  {0x1E01, 75, -1},   {0x1EA1, 45, -1},   {0x1F00, 8, 8},     {0x1F10, 6, 8},
    {0x1F20, 8, 8},     {0x1F30, 8, 8},     {0x1F40, 6, 8},     {0x1F51, 1, 8},     {0x1F53, 1, 8},
    {0x1F55, 1, 8},     {0x1F57, 1, 8},     {0x1F60, 8, 8},     {0x1F70, 2, 74},    {0x1F72, 4, 86},
    {0x1F76, 2, 100},   {0x1F78, 2, 128},   {0x1F7A, 2, 112},   {0x1F7C, 2, 126},   {0x1FB0, 2, 8},
    {0x1FD0, 2, 8},     {0x1FE0, 2, 8},     {0x1FE5, 1, 7},     {0x2170, 16, -16},  {0x24D0, 26, -26},
    {0xFF41, 26, -32},
};
static_assert(sizeof(kUpcaseRuns) / sizeof(kUpcaseRuns[0]) == 91, "91 upper-case runs");

constexpr uint32_t kNameSlot = 13;
// Ascending byte order, for the binary search.
constexpr char kUnmovableNames[][kNameSlot] = {
    "386SPART.PAR", "AMIZVSUS.PMF", "DOS DATA.SF",  "GHOST.DTA",    "HIBERFIL.SYS", "HIBRN8.DAT",
    "HYBERN8",      "NAVSYSL.DAT",  "NAVSYSR.DAT",  "PAGEFILE.SYS", "PGPWDE01",     "PM_HIBER.BIN",
    "PROT_INS.SYS", "SAVE2DSK.BIN", "SAVETO.DSK",   "SPART.PAR",    "SWAPFILE.SYS", "SWAPPER.DAT",
    "TOSHIBER.DAT", "VIRTPART.DAT", "VMMHIBER.W9X", "WIN386.SWP",
};
constexpr uint32_t kUnmovableCount = sizeof(kUnmovableNames) / sizeof(kUnmovableNames[0]);

constexpr uint32_t kChunkBytes = 4096;

}  // namespace

uint64_t CalculateCrc64(const void* data, size_t length) {
  // CRC-64/NVME: reflected, all-ones start and final xor.
  boost::crc_optimal<64, 0xAD93D23594C93659ull, ~0ull, ~0ull, true, true> crc;
  crc.process_bytes(data, length);
  return crc.checksum();
}

namespace {

// One decoder for both forms: the output is the same whatever the caller
// asks for; `wellFormed` says whether the stream kept to its own framing.
bool DecodeLznt1(uint8_t* output, uint32_t outputSize, const uint8_t* input, uint32_t inputSize) {
  if (outputSize == 0) return true;
  if (input == nullptr || inputSize < 3) {
    std::memset(output, 0, outputSize);
    // Nothing at all, or a bare end mark, is an empty stream.
    return input == nullptr || inputSize == 0 || (inputSize == 2 && Common::GetLE16(input) == 0);
  }
  bool wellFormed = true;
  uint32_t out = 0;
  uint32_t in = 0;
  while (out < outputSize && inputSize - in >= 3) {
    const uint16_t header = Common::GetLE16(input + in);
    const uint32_t lengthField = header & 0x0FFF;
    const uint32_t window = std::min(kChunkBytes, outputSize - out);
    if ((header & 0x8000) == 0) {
      if (lengthField < 4095) {
        // Only a zero header ends the data; anything else is no chunk.
        if (header != 0) wellFormed = false;
        in = inputSize;
        break;  // the end of the data
      }
      in += 2;
      const uint32_t n = std::min(std::min(window, inputSize - in), kChunkBytes);
      if (n < window) wellFormed = false;  // a stored chunk cut short
      std::memcpy(output + out, input + in, n);
      out += n;
      in += n;
      continue;
    }
    if (static_cast<uint64_t>(in) + 2 + lengthField + 1 > inputSize) wellFormed = false;
    const uint32_t chunkEnd = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(in) + 2 + lengthField + 1, inputSize));
    in += 2;
    uint8_t* base = output + out;
    uint32_t p = 0;
    bool ended = false;
    while (!ended && in < chunkEnd && p < window) {
      const uint8_t flags = input[in++];
      if (flags == 0) {
        // Eight literals at once when there is room for them.
        const uint32_t n = std::min(std::min(8u, window - p), chunkEnd - in);
        std::memcpy(base + p, input + in, n);
        p += n;
        in += n;
        if (n < 8) ended = true;
        continue;
      }
      for (int bit = 0; bit < 8 && !ended && in < chunkEnd && p < window; ++bit) {
        if ((flags & (1u << bit)) == 0) {
          base[p++] = input[in++];
          continue;
        }
        if (chunkEnd - in < 2) {
          wellFormed = false;  // half a back-reference
          ended = true;
          break;
        }
        const uint16_t reference = Common::GetLE16(input + in);
        in += 2;
        uint32_t lengthBits = 12;
        while (lengthBits > 4 && (1u << (16 - lengthBits)) < p) --lengthBits;
        const uint32_t offset = (reference >> lengthBits) + 1;
        uint32_t length = (reference & ((1u << lengthBits) - 1)) + 3;
        if (offset > p) {
          wellFormed = false;  // reaches before the chunk's start
          ended = true;
          break;
        }
        if (length > window - p && window == kChunkBytes) wellFormed = false;
        length = std::min(length, window - p);
        if (offset == 1) {
          std::memset(base + p, base[p - 1], length);
        } else if (length > offset) {
          for (uint32_t i = 0; i < length; ++i) base[p + i] = base[p + i - offset];
        } else {
          std::memcpy(base + p, base + p - offset, length);
        }
        p += length;
      }
    }
    // A full chunk with input left over decodes to more than a chunk.
    if (p == window && window == kChunkBytes && in < chunkEnd) wellFormed = false;
    // Every compressed chunk covers its whole window.
    std::memset(base + p, 0, window - p);
    out += window;
    in = chunkEnd;
  }
  // Input that stops on a chunk boundary, or after a bare end mark, is
  // complete; one or two bytes of a header are not.
  if (out < outputSize && in < inputSize) {
    const uint32_t rest = inputSize - in;
    if (rest == 1 || (rest == 2 && Common::GetLE16(input + in) != 0)) wellFormed = false;
  }
  if (out < outputSize) std::memset(output + out, 0, outputSize - out);
  return wellFormed;
}

}  // namespace

void DecompressLznt1(uint8_t* output, uint32_t outputSize, const uint8_t* input, uint32_t inputSize) {
  DecodeLznt1(output, outputSize, input, inputSize);
}

bool DecompressLznt1Checked(uint8_t* output, uint32_t outputSize, const uint8_t* input, uint32_t inputSize) {
  return DecodeLznt1(output, outputSize, input, inputSize);
}

void BuildUpcaseTable(uint16_t* table) {
  for (uint32_t c = 0; c < 65536; ++c) table[c] = static_cast<uint16_t>(c);
  for (const UpcaseRun& run : kUpcaseRuns) {
    const uint32_t stride = run.delta == -1 ? 2 : 1;
    for (uint32_t i = 0; i < run.count; ++i) {
      const uint32_t unit = run.first + i * stride;
      if (unit > 0xFFFF) break;
      table[unit] = static_cast<uint16_t>(unit + run.delta);
    }
  }
}

void LabelFromUtf8(char16_t* label, const char* bytes, uint32_t length) {
  std::u16string text;
  Common::Utf8ToUtf16(text, bytes, length);
  const size_t kept = std::min<size_t>(text.size(), kLabelFieldUnits - 1);
  std::copy_n(text.data(), kept, label);
  std::fill(label + kept, label + kLabelFieldUnits, u'\0');
}

void LabelToUtf8(char* bytes, const char16_t* label, uint32_t capacity) {
  uint32_t units = 0;
  while (units < kLabelFieldUnits - 1 && label[units] != 0) ++units;
  std::string text;
  Common::Utf16ToUtf8(text, label, units);
  size_t cut = text.size();
  if (cut > capacity) {
    cut = capacity;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::memcpy(bytes, text.data(), cut);
  std::memset(bytes + cut, 0, capacity - cut);
}

bool IsUnmovableFileName(const char* name, bool all) {
  const uint32_t first = all ? 0 : kUnmovableCount - 2;
  const auto begin = kUnmovableNames + first;
  const auto end = kUnmovableNames + kUnmovableCount;
  const auto it = std::lower_bound(begin, end, name,
                                   [](const char* slot, const char* wanted) { return std::strcmp(slot, wanted) < 0; });
  return it != end && std::strcmp(*it, name) == 0;
}

void FitLabelToField(char16_t* label, const char16_t* requested, char* field, uint32_t capacity) {
  char16_t text[kLabelFieldUnits];
  std::copy(requested, requested + kLabelFieldUnits - 1, text);
  text[kLabelFieldUnits - 1] = 0;
  LabelToUtf8(field, text, capacity);
  uint32_t length = 0;
  while (length < capacity && field[length] != 0) ++length;
  LabelFromUtf8(label, field, length);
}

bool IsUnmovableFileNameW(const char16_t* name, bool all) {
  char narrow[kNameSlot];
  uint32_t i = 0;
  for (; name[i] != 0; ++i) {
    if (i + 1 >= kNameSlot || name[i] >= 0x80) return false;
    char c = static_cast<char>(name[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    narrow[i] = c;
  }
  narrow[i] = 0;
  return IsUnmovableFileName(narrow, all);
}

uint32_t CheckLongNameEntries(const uint8_t* entries, uint32_t available) {
  constexpr uint32_t kEntry = 32;
  const uint8_t sequence = entries[0];
  if ((sequence & 0x40) == 0 || Common::GetLE16(entries + 26) != 0) return 0;
  const uint32_t n = sequence & 0xBF;
  if (n < 1 || n > 20 || n >= available) return 0;
  const uint8_t checksum = entries[13];
  for (uint32_t k = 1; k < n; ++k) {
    const uint8_t* e = entries + k * kEntry;
    if (e[0] != n - k || e[11] != 0x0F || Common::GetLE16(e + 26) != 0 || e[13] != checksum) return 0;
  }
  const uint8_t* shortEntry = entries + n * kEntry;
  if (shortEntry[0] == 0 || shortEntry[0] == 0xE5 || (shortEntry[11] & 0x08) != 0) return 0;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + shortEntry[i]);
  return sum == checksum ? n : 0;
}

}  // namespace resizer
