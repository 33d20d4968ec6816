#include "common/text.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/message_table.h"
#include "common/mutex.h"

namespace Common {

namespace {

constexpr char16_t kReplacement = u'?';

bool IsContinuation(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Every use of the process converter holds this lock; ICU converters are not
// safe to share between threads.
Mutex g_converterLock;

// Opened on first use by the name the message table carries; a converter that
// does not open stays null and ICU falls back to its default converter. The
// pointer itself is never destroyed, so a conversion run from a later exit
// handler sees null instead of a closed converter.
UConverter* g_converter = nullptr;

struct ConverterCloser {
  ~ConverterCloser() {
    MutexGuard guard(g_converterLock);
    if (g_converter != nullptr) ucnv_close(g_converter);
    g_converter = nullptr;
  }
};

ConverterCloser OpenConverter() {
  // Entry 1161 holds 8-bit names; the first one is the code page.
  const char* name = reinterpret_cast<const char*>(Msg(kCodePageMessage));
  if (name != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(name, &status);
    if (U_SUCCESS(status)) {
      g_converter = cnv;
    } else if (cnv != nullptr) {
      ucnv_close(cnv);
    }
  }
  return ConverterCloser();
}

// Callers hold the converter lock.
UConverter* TheConverter() {
  static ConverterCloser closer = OpenConverter();
  (void)closer;
  return g_converter;
}

bool MapCase(std::u16string& text, bool upper) {
  if (text.empty()) return true;
  const UChar* src = reinterpret_cast<const UChar*>(text.data());
  const int32_t srcLength = static_cast<int32_t>(text.size());
  // Full case mapping can grow the text ("ß" -> "SS"); ask for the size first.
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = upper ? u_strToUpper(nullptr, 0, src, srcLength, nullptr, &status)
                         : u_strToLower(nullptr, 0, src, srcLength, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  std::u16string copy(static_cast<size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  UChar* dest = reinterpret_cast<UChar*>(&copy[0]);
  int32_t length = upper ? u_strToUpper(dest, needed, src, srcLength, nullptr, &status)
                         : u_strToLower(dest, needed, src, srcLength, nullptr, &status);
  if (U_FAILURE(status) || length != needed) return false;
  text.swap(copy);
  return true;
}

}  // namespace

bool Utf16ToUtf8(std::string& out, const char16_t* text, uint32_t maxUnits) {
  out.clear();
  if (text == nullptr) return true;
  for (uint32_t i = 0; i < maxUnits && text[i] != 0; ++i) {
    const uint32_t u = text[i];
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      // Surrogates go out one by one; the peers read this form back.
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return true;
}

bool Utf8ToUtf16(std::u16string& out, const char* text, uint32_t maxBytes) {
  out.clear();
  if (text == nullptr || maxBytes == 0) return true;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  bool ok = true;
  uint32_t pos = 0;
  while (pos < maxBytes && s[pos] != 0) {
    const uint8_t lead = s[pos];
    // A sequence never reaches past the byte limit: callers may hand a buffer
    // that is not terminated.
    const uint32_t left = maxBytes - pos;
    if (lead < 0x80) {
      out.push_back(lead);
      pos += 1;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF && left >= 2 && IsContinuation(s[pos + 1])) {
      out.push_back(static_cast<char16_t>(((lead & 0x1F) << 6) | (s[pos + 1] & 0x3F)));
      pos += 2;
      continue;
    }
    if (lead >= 0xE0 && lead <= 0xEF && left >= 3 && IsContinuation(s[pos + 1]) &&
        !(lead == 0xE0 && s[pos + 1] < 0xA0) && IsContinuation(s[pos + 2])) {
      out.push_back(static_cast<char16_t>(((lead & 0x0F) << 12) | ((s[pos + 1] & 0x3F) << 6) |
                                          (s[pos + 2] & 0x3F)));
      pos += 3;
      continue;
    }
    if (lead >= 0xF0 && lead <= 0xF4 && left >= 4) {
      const uint8_t second = s[pos + 1];
      const bool secondOk = lead == 0xF0   ? (second >= 0x90 && second <= 0xBF)
                            : lead == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                           : IsContinuation(second);
      if (secondOk && IsContinuation(s[pos + 2]) && IsContinuation(s[pos + 3])) {
        const uint32_t cp = ((lead & 0x07u) << 18) | ((second & 0x3Fu) << 12) |
                            ((s[pos + 2] & 0x3Fu) << 6) | (s[pos + 3] & 0x3Fu);
        const uint32_t v = cp - 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        pos += 4;
        continue;
      }
    }
    out.push_back(kReplacement);
    ok = false;
    pos += 1;
  }
  return ok;
}

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  Utf16ToUtf8(out, text);
  return out;
}

std::string ToUtf8JoiningPairs(const std::u16string& text) {
  std::string out, run;
  size_t from = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const uint32_t high = text[i], low = text[i + 1];
    if (high < 0xD800 || high > 0xDBFF || low < 0xDC00 || low > 0xDFFF) continue;
    Utf16ToUtf8(run, text.data() + from, static_cast<uint32_t>(i - from));
    out += run;
    const uint32_t cp = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    from = ++i + 1;
  }
  Utf16ToUtf8(run, text.data() + from, static_cast<uint32_t>(text.size() - from));
  return out + run;
}

std::string JsonString(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonString(out, text);
  return out;
}

namespace {

// Whether a word of eight bytes holds one below 0x20, a quote or a
// backslash (the bytes a JSON text escapes); exact for the word as a whole.
inline bool WordNeedsEscape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t backslash = word ^ (kOnes * '\\');
  const uint64_t below = (word - kOnes * 0x20) & ~word;
  const uint64_t isQuote = (quote - kOnes) & ~quote;
  const uint64_t isBackslash = (backslash - kOnes) & ~backslash;
  return ((below | isQuote | isBackslash) & kHigh) != 0;
}

}  // namespace

void AppendJsonString(std::string& out, const std::string& text) {
  out.push_back('"');
  // Runs that need no escape go in whole: a listing quotes thousands of
  // names and paths. They are found a word at a time, the last word
  // overlapping the one before; bytes go one by one from the first word
  // that holds an escape.
  const char* bytes = text.data();
  const size_t size = text.size();
  size_t i = 0;
  if (size >= sizeof(uint64_t)) {
    for (uint64_t word; i < size;) {
      const size_t at = std::min(i, size - sizeof word);
      std::memcpy(&word, bytes + at, sizeof word);
      if (WordNeedsEscape(word)) {
        i = at;
        break;
      }
      i = at + sizeof word;
    }
  }
  size_t plain = 0;
  for (; i < size; ++i) {
    const char c = bytes[i];
    const unsigned char u = static_cast<unsigned char>(c);
    if (c != '"' && c != '\\' && u >= 0x20) continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    if (u >= 0x20) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
  out.append(text, plain, size - plain);
  out.push_back('"');
}

std::u16string ToUtf16(const std::string& text) {
  std::u16string out;
  Utf8ToUtf16(out, text);
  return out;
}

char16_t* AsciiToWide(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  char16_t* wide = new char16_t[length + 1];
  for (size_t i = 0; i < length; ++i) wide[i] = static_cast<uint8_t>(text[i]);
  wide[length] = 0;
  return wide;
}

bool UnicodeToOem(std::string& out, const char16_t* text, uint32_t maxUnits) {
  out.clear();
  if (text == nullptr) return true;
  uint32_t count = 0;
  while (count < maxUnits && text[count] != 0) ++count;
  if (count == 0) return true;
  if (count > 0x3FFFFFFFu) return false;  // ICU lengths are 32-bit signed

  MutexGuard guard(g_converterLock);
  UConverter* cnv = TheConverter();
  icu::UnicodeString source(false, reinterpret_cast<const UChar*>(text),
                            static_cast<int32_t>(count));
  const int32_t capacity = static_cast<int32_t>(count * 2);
  out.resize(static_cast<size_t>(capacity));
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = source.extract(&out[0], capacity, cnv, status);
  if (U_FAILURE(status) || length < 0 || length > capacity) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(length));
  return true;
}

bool UnicodeToOemExactly(std::string& out, const char16_t* text, uint32_t maxUnits) {
  uint32_t count = 0;
  while (text != nullptr && count < maxUnits && text[count] != 0) ++count;
  std::u16string back;
  if (UnicodeToOem(out, text, count) &&
      OemToUnicode(back, out.data(), static_cast<uint32_t>(out.size())) &&
      back.size() == count && (count == 0 || back.compare(0, count, text, count) == 0))
    return true;
  out.clear();
  return false;
}

bool OemToUnicode(std::u16string& out, const char* bytes, uint32_t maxBytes) {
  out.clear();
  if (bytes == nullptr) return true;
  const size_t length = strnlen(bytes, maxBytes);
  if (length == 0) return true;
  if (length > 0x7FFFFFFFu) return false;

  MutexGuard guard(g_converterLock);
  UConverter* cnv = TheConverter();
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result(bytes, static_cast<int32_t>(length), cnv, status);
  if (U_FAILURE(status) || result.isBogus()) return false;
  out.assign(reinterpret_cast<const char16_t*>(result.getBuffer()),
             static_cast<size_t>(result.length()));
  return true;
}

bool ToUpper(std::u16string& text) { return MapCase(text, true); }

bool ToLower(std::u16string& text) { return MapCase(text, false); }

std::u16string GetEnvironmentW(const char16_t* name) {
  std::u16string result;
  if (name == nullptr) return result;
  std::string narrow;
  Utf16ToUtf8(narrow, name);
  const char* value = std::getenv(narrow.c_str());
  if (value == nullptr) return result;
  std::u16string wide;
  if (Utf8ToUtf16(wide, value)) result.swap(wide);
  return result;
}

bool PlainPathParts(const std::string& path) {
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const size_t length = end - at;
    if (length == 0 || (length == 1 && path[at] == '.') || (length == 2 && path.compare(at, 2, "..") == 0))
      return false;
    at = end + 1;
  }
  return true;
}

}  // namespace Common
