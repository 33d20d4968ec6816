#include "common/serialization/base64.h"

#include <new>
#include <type_traits>

#include "common/serialization/memory_file.h"
#include "common/serialization/xml_tag.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes read per chunk: a multiple of 3, so padding only ends the whole text.
constexpr uint32_t kChunk = 1536;

template <class Out>
Out* Encode(Out* out, const uint8_t* begin, const uint8_t* end) {
  const uint8_t* p = begin;
  while (end - p >= 3) {
    uint8_t b0 = p[0], b1 = p[1], b2 = p[2];
    *out++ = static_cast<Out>(kAlphabet[b0 >> 2]);
    *out++ = static_cast<Out>(kAlphabet[(b0 & 3) << 4 | b1 >> 4]);
    *out++ = static_cast<Out>(kAlphabet[(b1 & 15) << 2 | b2 >> 6]);
    *out++ = static_cast<Out>(kAlphabet[b2 & 63]);
    p += 3;
  }
  if (end - p == 1) {
    uint8_t b0 = p[0];
    *out++ = static_cast<Out>(kAlphabet[b0 >> 2]);
    *out++ = static_cast<Out>(kAlphabet[(b0 & 3) << 4]);
    *out++ = static_cast<Out>('=');
    *out++ = static_cast<Out>('=');
  } else if (end - p == 2) {
    uint8_t b0 = p[0], b1 = p[1];
    *out++ = static_cast<Out>(kAlphabet[b0 >> 2]);
    *out++ = static_cast<Out>(kAlphabet[(b0 & 3) << 4 | b1 >> 4]);
    *out++ = static_cast<Out>(kAlphabet[(b1 & 15) << 2]);
    *out++ = static_cast<Out>('=');
  }
  return out;
}

template <class In>
inline uint32_t Unit(In c) {
  return static_cast<uint32_t>(static_cast<typename std::make_unsigned<In>::type>(c));
}

inline bool IsSkipped(uint32_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

inline int SixBits(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The final bytes of a padded group are written only once the padding is
// complete, so that invalid input never writes past the capacity bound.
template <class In>
uint8_t* Decode(uint8_t* out, const In* begin, const In* end) {
  uint32_t group = 0;
  int count = 0;
  const In* p = begin;
  for (; p != end; ++p) {
    uint32_t c = Unit(*p);
    if (c > 127) return nullptr;
    if (IsSkipped(c)) continue;
    if (c == '=') break;
    int v = SixBits(c);
    if (v < 0) return nullptr;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      *out++ = static_cast<uint8_t>(group >> 16);
      *out++ = static_cast<uint8_t>(group >> 8);
      *out++ = static_cast<uint8_t>(group);
      group = 0;
      count = 0;
    }
  }
  if (p == end) return count == 0 ? out : nullptr;
  // At the first "=".
  if (count < 2) return nullptr;
  ++p;
  if (count == 2) {
    while (p != end && IsSkipped(Unit(*p))) ++p;
    if (p == end || Unit(*p) != '=') return nullptr;
    ++p;
  }
  for (; p != end; ++p)
    if (!IsSkipped(Unit(*p))) return nullptr;
  if (count == 2) {
    *out++ = static_cast<uint8_t>(group >> 4);
  } else {
    *out++ = static_cast<uint8_t>(group >> 10);
    *out++ = static_cast<uint8_t>(group >> 2);
  }
  return out;
}

}  // namespace

char* Base64Encode(char* out, const uint8_t* begin, const uint8_t* end) { return Encode(out, begin, end); }

char16_t* Base64EncodeWide(char16_t* out, const uint8_t* begin, const uint8_t* end) {
  return Encode(out, begin, end);
}

uint8_t* Base64Decode(uint8_t* out, const char* begin, const char* end) { return Decode(out, begin, end); }

uint8_t* Base64DecodeWide(uint8_t* out, const char16_t* begin, const char16_t* end) {
  return Decode(out, begin, end);
}

std::string Base64EncodeString(const void* data, size_t length) {
  std::string out(Base64EncodedLength(length), '\0');
  const uint8_t* p = static_cast<const uint8_t*>(data);
  Base64Encode(&out[0], p, p + length);
  return out;
}

std::u16string Base64EncodeWideString(const void* data, size_t length) {
  std::u16string out(Base64EncodedLength(length), u'\0');
  const uint8_t* p = static_cast<const uint8_t*>(data);
  Base64EncodeWide(&out[0], p, p + length);
  return out;
}

bool Base64DecodeString(const std::string& text, std::vector<uint8_t>& out) {
  std::vector<uint8_t> buf(Base64DecodedCapacity(text.size()) + 1);
  uint8_t* end = Base64Decode(buf.data(), text.data(), text.data() + text.size());
  if (!end) return false;
  out.insert(out.end(), buf.data(), end);
  return true;
}

bool Base64DecodeWideString(const std::u16string& text, std::vector<uint8_t>& out) {
  std::vector<uint8_t> buf(Base64DecodedCapacity(text.size()) + 1);
  uint8_t* end = Base64DecodeWide(buf.data(), text.data(), text.data() + text.size());
  if (!end) return false;
  out.insert(out.end(), buf.data(), end);
  return true;
}

namespace xml_parser {

void SetBase64Text(tag& t, i_file& input) {
  if (t.texts.empty()) t.texts.emplace_back();
  std::u16string& text = t.texts[0];
  text.clear();
  uint8_t chunk[kChunk];
  char16_t encoded[Base64EncodedLength(kChunk)];
  for (;;) {
    uint32_t got = 0;
    input.Read(chunk, kChunk, got);
    if (got > kChunk) got = kChunk;
    if (got == 0) break;
    char16_t* end = Base64EncodeWide(encoded, chunk, chunk + got);
    text.append(encoded, end);
    if (got < kChunk) break;
  }
}

std::unique_ptr<ri_file> OpenBase64Text(const tag& t) {
  static const std::u16string kEmpty;
  const std::u16string& text = t.texts.empty() ? kEmpty : t.texts[0];
  size_t capacity = Base64DecodedCapacity(text.size());
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity ? capacity : 1]);
  if (!buffer) return nullptr;
  uint8_t* end = Base64DecodeWide(buffer.get(), text.data(), text.data() + text.size());
  if (!end) return nullptr;
  uint64_t length = static_cast<uint64_t>(end - buffer.get());
  return std::unique_ptr<ri_file>(new MemoryFile(std::move(buffer), length));
}

}  // namespace xml_parser
