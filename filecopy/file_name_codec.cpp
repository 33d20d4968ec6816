/*
 * Converts names through one ICU converter shared by the whole process, opened on first need and
 * kept open. Two callbacks carry undecodable bytes through as escape units and back. ICU
 * converters hold state between calls, so each conversion runs under one lock and resets the
 * converter first. Plain names take shortcuts around the conversion: encoding does so while no
 * converter is open, decoding once the character set is known to write ASCII as itself.
 */
#include "filecopy/file_name_codec.h"

#include <langinfo.h>
#include <locale.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/mutex.h"
#include "common/shared_library.h"

namespace {

// Byte 0xE9 becomes 0xF800 + 0xE9 = 0xF8E9. Bytes below 0x80 are never escaped, so the range
// starts at 0xF880.
constexpr char16_t kEscapeBase = 0xF800;
constexpr char16_t kFirstEscape = 0xF880;
constexpr char16_t kLastEscape = 0xF8FF;

bool IsEscape(char16_t unit) noexcept { return unit >= kFirstEscape && unit <= kLastEscape; }

Common::Mutex& ConverterLock() {
  static Common::Mutex lock;
  return lock;
}

// Read and written only with ConverterLock held.
UConverter* converter = nullptr;

void ToUnicodeEscapes(const void*, UConverterToUnicodeArgs* args, const char* bytes, int32_t length,
                      UConverterCallbackReason reason, UErrorCode* error) {
  // ICU also calls this for reset, close and clone, where there are no bytes to replace.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  *error = U_ZERO_ERROR;
  // A rejected sequence may contain ASCII bytes; those stand for themselves, the others become one
  // escape each. Clearing the error tells ICU to carry on.
  for (int32_t i = 0; i < length; ++i) {
    const uint8_t byte = static_cast<uint8_t>(bytes[i]);
    const UChar unit = byte < 0x80 ? byte : static_cast<UChar>(kEscapeBase + byte);
    ucnv_cbToUWriteUChars(args, &unit, 1, 0, error);
  }
}

void FromUnicodeEscapes(const void*, UConverterFromUnicodeArgs* args, const UChar*, int32_t, UChar32 codePoint,
                        UConverterCallbackReason reason, UErrorCode* error) {
  // For any other character the error stays set, which makes the whole conversion fail instead of
  // substituting something.
  if (reason != UCNV_UNASSIGNED || codePoint < kFirstEscape || codePoint > kLastEscape) return;
  *error = U_ZERO_ERROR;
  const char byte = static_cast<char>(codePoint - kEscapeBase);
  ucnv_cbFromUWriteBytes(args, &byte, 1, 0, error);
}

// The character set the process's environment names (LC_ALL, LC_CTYPE,
// LANG), whether or not the program has taken its locale: ICU's own
// default is UTF-8 on Linux whatever the locale says.
std::string EnvironmentCharset() {
  std::string name;
  // Builds a separate locale object, so the program's current locale is not touched. The codeset
  // string belongs to that object and is copied before it is freed.
  const locale_t wanted = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (wanted) {
    const char* codeset = nl_langinfo_l(CODESET, wanted);
    if (codeset) name = codeset;
    freelocale(wanted);
  }
  return name;
}

// Called with the lock held. A converter that cannot be had leaves the
// process unable to name any file: it stops.
UConverter* Converter() {
  if (converter) return converter;
  UErrorCode status = U_ZERO_ERROR;
  const std::string charset = EnvironmentCharset();
  UConverter* made = charset.empty() ? nullptr : ucnv_open(charset.c_str(), &status);
  // An unknown or empty character set name falls back to ICU's default converter.
  if (!made) {
    status = U_ZERO_ERROR;
    made = ucnv_open(nullptr, &status);
  }
  if (U_FAILURE(status)) abort();
  ucnv_setToUCallBack(made, ToUnicodeEscapes, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) abort();
  ucnv_setFromUCallBack(made, FromUnicodeEscapes, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) abort();
  converter = made;
  return converter;
}

// Whether the character set writes ASCII as itself, so an ASCII name needs
// no conversion: 0 not known yet, 1 yes, 2 no.
std::atomic<int> asciiAsItself{0};

// Takes the lock itself and opens the converter if need be. Two threads may both work out the
// answer, but they store the same value.
bool AsciiAsItself() {
  const int known = asciiAsItself.load(std::memory_order_acquire);
  if (known != 0) return known == 1;
  Common::MutexGuard guard(ConverterLock());
  const UConverterType type = ucnv_getType(Converter());
  const bool plain = type == UCNV_UTF8 || type == UCNV_US_ASCII || type == UCNV_LATIN_1;
  asciiAsItself.store(plain ? 1 : 2, std::memory_order_release);
  return plain;
}

bool ConverterOpen() {
  Common::MutexGuard guard(ConverterLock());
  return converter != nullptr;
}

}  // namespace

std::unique_ptr<char[]> EncodeFileName(const char16_t* name) {
  if (!name) return nullptr;
  const size_t length = std::char_traits<char16_t>::length(name);
  if (!ConverterOpen()) {
    // Plain names need no converter at all while none is open.
    bool direct = true;
    for (size_t i = 0; i < length && direct; ++i) direct = name[i] < 0x80 || IsEscape(name[i]);
    if (direct) {
      std::unique_ptr<char[]> out(new (std::nothrow) char[length + 1]);
      if (!out) return nullptr;
      // The low byte is the answer in both cases: 'a' stays 0x61 and U+F8E9 gives 0xE9.
      for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>(name[i] & 0xFF);
      out[length] = 0;
      return out;
    }
  }
  Common::MutexGuard guard(ConverterLock());
  UConverter* cnv = Converter();
  // Refers to the caller's buffer without copying it; the text must not outlive the name.
  const icu::UnicodeString text(false, reinterpret_cast<const UChar*>(name), static_cast<int32_t>(length));
  UErrorCode status = U_ZERO_ERROR;
  // First pass with no room, only to learn the size: "abc" under UTF-8 reports an overflow and
  // needs 3 bytes. Statuses other than those accepted below mean the name does not convert.
  const int32_t needed = text.extract(nullptr, 0, cnv, status);
  if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING &&
      !(status == U_ZERO_ERROR && needed == 0))
    return nullptr;
  std::unique_ptr<char[]> out(new (std::nothrow) char[static_cast<size_t>(needed) + 1]);
  if (!out) return nullptr;
  status = U_ZERO_ERROR;
  ucnv_reset(cnv);
  // The extra byte leaves room for the terminator.
  text.extract(out.get(), needed + 1, cnv, status);
  if (U_FAILURE(status)) return nullptr;
  out[needed] = 0;
  return out;
}

std::string EncodeFileNameEscapesAsBytes(const char16_t* name) {
  if (!name) return std::string();
  const std::u16string text(name);
  bool escaped = false;
  for (const char16_t unit : text) escaped = escaped || IsEscape(unit);
  if (!escaped) return std::string();
  std::string out;
  // Alternates between single escapes and the longest runs without one: 'a', U+F8E9, 'b' gives the
  // bytes 61 E9 62.
  for (size_t from = 0; from < text.size();) {
    if (IsEscape(text[from])) {
      out += static_cast<char>(text[from] - kEscapeBase);
      ++from;
      continue;
    }
    size_t to = from;
    while (to < text.size() && !IsEscape(text[to])) ++to;
    const std::string run = EncodeFileNameToString(text.substr(from, to - from).c_str());
    // A run holds at least one unit, so an empty result can only mean failure.
    if (run.empty()) return std::string();
    out += run;
    from = to;
  }
  return out;
}

std::unique_ptr<char16_t[]> DecodeFileName(const char* bytes) {
  if (!bytes) return nullptr;
  Common::MutexGuard guard(ConverterLock());
  UConverter* cnv = Converter();
  ucnv_reset(cnv);
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString text(bytes, static_cast<int32_t>(strlen(bytes)), cnv, status);
  if (U_FAILURE(status) || text.isBogus()) return nullptr;
  const int32_t length = text.length();
  std::unique_ptr<char16_t[]> out(new (std::nothrow) char16_t[static_cast<size_t>(length) + 1]);
  if (!out) return nullptr;
  text.extract(0, length, reinterpret_cast<UChar*>(out.get()));
  out[length] = 0;
  return out;
}

std::string EncodeFileNameToString(const char16_t* name) {
  const std::unique_ptr<char[]> bytes = EncodeFileName(name);
  return bytes ? std::string(bytes.get()) : std::string();
}

std::u16string DecodeFileNameToString(const char* bytes) {
  if (bytes && AsciiAsItself()) {
    size_t length = 0;
    while (bytes[length] && static_cast<unsigned char>(bytes[length]) < 0x80) ++length;
    // Stopping at the NUL means every byte was ASCII and can be widened one to one. Otherwise the
    // whole name is decoded again from its start.
    if (!bytes[length]) return std::u16string(bytes, bytes + length);
  }
  const std::unique_ptr<char16_t[]> text = DecodeFileName(bytes);
  return text ? std::u16string(text.get()) : std::u16string();
}

const char16_t* GetModulePathFileName() {
  // Needs no converter and no lock of this code. The string is static, so the returned pointer
  // stays valid across calls.
  static const std::u16string path = [] {
    std::u16string wide;
    for (const char c : Common::GetModulePath()) {
      const uint8_t byte = static_cast<uint8_t>(c);
      wide += byte < 0x80 ? static_cast<char16_t>(byte) : static_cast<char16_t>(kEscapeBase + byte);
    }
    return wide;
  }();
  return path.c_str();
}
