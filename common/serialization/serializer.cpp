/*
 * Converts values to UTF-16 text and back, and keeps the begin and end calls of serialized
 * elements paired. Integers and doubles go through shared helpers whose result does not depend on
 * the process locale, and text that cannot be read ends in a thrown Common::Error. The element
 * guards begin their element when constructed and end it in End(), or in the destructor if End()
 * was not called. The thread-local functions at the end wrap pthread keys and report failure by
 * return value.
 */
#include "common/serialization/serializer.h"

#include <locale.h>
#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "common/serialization/base64.h"
#include "common/trace.h"

namespace Serialization {

namespace {

struct CodeName {
  uint32_t code;
  const char* name;
};

// Searched by SerializerErrorName; a code without a row here still makes an error, only without a
// name.
const CodeName kCodeNames[] = {
    {kErrMetaInfoInconsistentDuringSerialize, "SERIALIZER_ERROR_META_INFO_INCONSISTENT_DURING_SERIALIZE"},
    {kErrMetaInfoInconsistentDuringDeserialize, "SERIALIZER_ERROR_META_INFO_INCONSISTENT_DURING_DESERIALIZE"},
    {kErrNoMetaInfo, "SERIALIZER_ERROR_NO_META_INFO"},
    {kErrNoData, "SERIALIZER_ERROR_NO_DATA"},
    {kErrNoMemory, "SERIALIZER_ERROR_NO_MEMORY"},
    {kErrInvalidEnumValue, "SERIALIZER_ERROR_INVALID_ENUM_VALUE"},
};

// Hosts read numbers in the "C" form, so the process locale must not leak
// into them (a decimal comma would break every double we send).
locale_t CLocale() {
  // Created once, on first use, and kept for the life of the process. It is null if newlocale
  // failed, so users test it first.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

class CLocaleScope {
 public:
  // uselocale switches the calling thread only, so other threads keep their locale. A null
  // previous_ means nothing was switched, and the destructor then restores nothing.
  CLocaleScope() : previous_(CLocale() ? uselocale(CLocale()) : static_cast<locale_t>(0)) {}
  ~CLocaleScope() {
    if (previous_) uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

std::u16string Widen(const char* bytes) {
  // Sized once: a GUID's text would otherwise grow the string three times.
  std::u16string out(std::strlen(bytes), u'\0');
  // The step through uint8_t prevents sign extension: byte E9 becomes U+00E9, not U+FFE9.
  for (char16_t& unit : out) unit = static_cast<char16_t>(static_cast<uint8_t>(*bytes++));
  return out;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// The number text without surrounding blanks, as ASCII. False when a unit is
// not ASCII: narrowing such a unit could turn it into a digit.
bool TrimmedAscii(const std::u16string& text, std::string& out) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  out.clear();
  for (size_t i = begin; i < end; ++i) {
    // A zero unit is refused too, since callers that pass the result on as a C string would see it
    // end there.
    if (text[i] == 0 || text[i] > 0x7F) return false;
    out.push_back(static_cast<char>(text[i]));
  }
  return true;
}

// Digits only, at least one, value at most `limit`.
bool ParseDigits(const std::string& s, size_t pos, uint64_t limit, uint64_t& out) {
  if (pos >= s.size()) return false;
  uint64_t v = 0;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the limit before computing it, so nothing overflows. With limit 255
    // and v = 25, digit 5 passes (250 / 10 = 25) and digit 6 fails (249 / 10 = 24). The limit must
    // be at least 9, or the subtraction could wrap.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// An empty text reads as 0. Anything else must be a whole decimal number
// within `limit`; what does not fit is refused rather than cut to the width.
uint64_t ParseUnsigned(const std::u16string& text, uint64_t limit, uint64_t lineTag) {
  if (text.empty()) return 0;
  std::string s;
  uint64_t v = 0;
  if (!TrimmedAscii(text, s)) ThrowSerializerError(lineTag, kErrNoData);
  // One leading plus is skipped; a minus is left for ParseDigits to refuse, so even "-0" throws.
  // Text made only of blanks also throws, because no digit remains.
  const size_t pos = (!s.empty() && s[0] == '+') ? 1 : 0;
  if (!ParseDigits(s, pos, limit, v)) ThrowSerializerError(lineTag, kErrNoData);
  return v;
}

int64_t ParseSigned(const std::u16string& text, int64_t min, int64_t max, uint64_t lineTag) {
  if (text.empty()) return 0;
  std::string s;
  if (!TrimmedAscii(text, s)) ThrowSerializerError(lineTag, kErrNoData);
  const bool negative = !s.empty() && s[0] == '-';
  const size_t pos = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // The magnitude of min, found without negating min itself, which would overflow for INT64_MIN.
  // For INT16_MIN it is 32767 + 1 = 32768, one more than the positive limit.
  const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  uint64_t magnitude = 0;
  if (!ParseDigits(s, pos, limit, magnitude)) ThrowSerializerError(lineTag, kErrNoData);
  if (!negative) return static_cast<int64_t>(magnitude);
  // Negates in two steps because a magnitude of 2^63 does not fit int64_t: 2^63 - 1 does, and its
  // negative less 1 is INT64_MIN. Zero is kept apart, as magnitude - 1 would wrap.
  return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
}

// Decimal digits, never grouped nor localised: what "%llu" and "%lli" give
// in the "C" locale, without a format string to parse per value.
template <class T>
std::u16string FormatDecimal(T v) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminator; end.ptr marks the end.
  char buffer[32];
  const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::u16string(buffer, end.ptr);
}

std::u16string FormatUnsigned(uint64_t v) { return FormatDecimal(v); }
std::u16string FormatSigned(int64_t v) { return FormatDecimal(v); }

}  // namespace

const char* SerializerErrorName(uint32_t code) noexcept {
  for (const CodeName& c : kCodeNames)
    if (c.code == code) return c.name;
  return nullptr;
}

Common::Error SerializerError(uint64_t lineTag, uint32_t code) noexcept {
  const char* name = SerializerErrorName(code);
  return name ? Common::Error::ErrorA(lineTag, code, name) : Common::Error(lineTag, code);
}

void ThrowSerializerError(uint64_t lineTag, uint32_t code) { throw SerializerError(lineTag, code); }

SerializerElementGuard::SerializerElementGuard(Serializer& serializer, const ElementInfo& info)
    : serializer_(serializer), info_(info) {
  // If this throws, the guard was never constructed, so its destructor does not run and EndElement
  // is not called.
  serializer_.BeginElement(info_);
}

SerializerElementGuard::SerializerElementGuard(Serializer& serializer, ElementInfo&& info)
    : serializer_(serializer), info_(std::move(info)) {
  // Uses info_, since info has just been moved from.
  serializer_.BeginElement(info_);
}

// Covers early returns and unwinding. A Common::Error from EndElement is traced and stops here,
// because an exception leaving a destructor would end the program; a caller that must learn of the
// failure calls End().
SerializerElementGuard::~SerializerElementGuard() {
  if (ended_) return;
  try {
    serializer_.EndElement(info_);
  } catch (const Common::Error& e) {
    Common::TraceError(4, e);
  }
}

void SerializerElementGuard::End() {
  // Set before the call: if EndElement throws, the destructor must not call it a second time.
  ended_ = true;
  serializer_.EndElement(info_);
}

DeserializerElementGuard::DeserializerElementGuard(Deserializer& deserializer, const ElementInfo& info)
    : deserializer_(deserializer), info_(info) {
  deserializer_.BeginElement(info_);
}

// Follows the same rule as the serializer's guard: ends the element only if End() was not called,
// and traces a Common::Error instead of passing it on.
DeserializerElementGuard::~DeserializerElementGuard() {
  if (ended_) return;
  try {
    deserializer_.EndElement(info_);
  } catch (const Common::Error& e) {
    Common::TraceError(4, e);
  }
}

void DeserializerElementGuard::End() {
  // Set first, so that a throwing EndElement is not repeated by the destructor.
  ended_ = true;
  deserializer_.EndElement(info_);
}

std::u16string ValueToText(bool value) { return FormatUnsigned(value ? 1 : 0); }
std::u16string ValueToText(uint8_t value) { return FormatUnsigned(value); }
std::u16string ValueToText(uint16_t value) { return FormatUnsigned(value); }
std::u16string ValueToText(uint32_t value) { return FormatUnsigned(value); }
std::u16string ValueToText(uint64_t value) { return FormatUnsigned(value); }
std::u16string ValueToText(int16_t value) { return FormatSigned(value); }
std::u16string ValueToText(int32_t value) { return FormatSigned(value); }
std::u16string ValueToText(int64_t value) { return FormatSigned(value); }

// Fixed notation with six decimals: 0.5 gives "0.500000". The longest finite result is a sign, 309
// digits, a point and six decimals, 317 characters in all.
std::u16string ValueToText(double value) {
  // "%lf" of a huge value takes more than 300 digits.
  char buffer[512];
  {
    CLocaleScope scope;
    std::snprintf(buffer, sizeof buffer, "%lf", value);
  }
  return Widen(buffer);
}

std::u16string ValueToText(const Common::Guid& value) { return Widen(value.ToString().c_str()); }

std::u16string ValueToText(const std::u16string& value) { return value; }

// Gives one unit per byte, up to the first zero byte.
std::u16string ValueToText(const std::string& value) { return Widen(value.c_str()); }

std::u16string ValueToText(const std::vector<uint8_t>& value) {
  if (value.empty()) return std::u16string();
  return Base64EncodeWideString(value.data(), value.size());
}

std::u16string ValueToText(const Common::Error& value) {
  uint32_t length = 0;
  // Takes ownership of the serialized bytes; with no chain the text is empty.
  std::unique_ptr<uint8_t[]> chain(Common::SerializeErrorChain(value, length));
  if (!chain || length == 0) return std::u16string();
  return Base64EncodeWideString(chain.get(), length);
}

// Writes the Base64 form straight into `to`, without a terminator, and returns its length. The
// length is checked before the first write, so `to` needs room for kDirectTextRoom characters at
// most. 0 means no chain, a text too long, or an exception, which must not leave a noexcept
// function.
size_t SpellError(char* to, const Common::Error& value) noexcept {
  try {
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> chain(Common::SerializeErrorChain(value, length));
    if (!chain || length == 0 || Base64EncodedLength(length) > kDirectTextRoom) return 0;
    return static_cast<size_t>(Base64Encode(to, chain.get(), chain.get() + length) - to);
  } catch (...) {
    return 0;
  }
}

void TextToValue(const std::u16string& text, bool& value) {
  // Any nonzero number is true, so "2" reads as true and empty text as false.
  value = ParseUnsigned(text, std::numeric_limits<uint64_t>::max(), COMMON_LINE_TAG) != 0;
}
void TextToValue(const std::u16string& text, uint8_t& value) {
  // The limit makes the cast lossless: "255" is read, "256" throws.
  value = static_cast<uint8_t>(ParseUnsigned(text, UINT8_MAX, COMMON_LINE_TAG));
}
void TextToValue(const std::u16string& text, uint16_t& value) {
  value = static_cast<uint16_t>(ParseUnsigned(text, UINT16_MAX, COMMON_LINE_TAG));
}
void TextToValue(const std::u16string& text, uint32_t& value) {
  value = static_cast<uint32_t>(ParseUnsigned(text, UINT32_MAX, COMMON_LINE_TAG));
}
void TextToValue(const std::u16string& text, uint64_t& value) {
  value = ParseUnsigned(text, UINT64_MAX, COMMON_LINE_TAG);
}
void TextToValue(const std::u16string& text, int16_t& value) {
  value = static_cast<int16_t>(ParseSigned(text, INT16_MIN, INT16_MAX, COMMON_LINE_TAG));
}
void TextToValue(const std::u16string& text, int32_t& value) {
  value = static_cast<int32_t>(ParseSigned(text, INT32_MIN, INT32_MAX, COMMON_LINE_TAG));
}
void TextToValue(const std::u16string& text, int64_t& value) {
  value = ParseSigned(text, INT64_MIN, INT64_MAX, COMMON_LINE_TAG);
}

void TextToValue(const std::u16string& text, double& value) {
  // Empty text leaves the value as it was, unlike the integer overloads, which set 0.
  if (text.empty()) return;
  std::string s;
  if (!TrimmedAscii(text, s) || s.empty()) ThrowSerializerError(COMMON_LINE_TAG, kErrNoData);
  // strtod sets errno on a range error but never clears it. A stale ERANGE would make the text
  // "inf" look like an overflow below.
  errno = 0;
  char* end = nullptr;
  const double v = CLocale() ? strtod_l(s.c_str(), &end, CLocale()) : std::strtod(s.c_str(), &end);
  // The whole text must be consumed: "1.5x" stops at the x and is refused.
  if (end != s.c_str() + s.size()) ThrowSerializerError(COMMON_LINE_TAG, kErrNoData);
  // Underflow still gives the nearest value; overflow has none.
  if (errno == ERANGE && std::isinf(v)) ThrowSerializerError(COMMON_LINE_TAG, kErrNoData);
  value = v;
}

void TextToValue(const std::u16string& text, Common::Guid& value) {
  if (text.empty()) return;
  std::string s;
  Common::Guid parsed;
  // 36 characters is the dashed form without braces. Parsing into a local keeps value unchanged
  // when the text is refused.
  if (!TrimmedAscii(text, s) || s.size() != 36 || !Common::Guid::FromString(parsed, s.c_str()))
    ThrowSerializerError(COMMON_LINE_TAG, kErrNoData);
  value = parsed;
}

void TextToValue(const std::u16string& text, std::u16string& value) { value = text; }

// Reverses the widening of a std::string: each unit before the first zero gives its low byte, so
// U+00E9 becomes byte E9 again.
void TextToValue(const std::u16string& text, std::string& value) {
  std::string out;
  for (char16_t u : text) {
    if (u == 0) break;
    out.push_back(static_cast<char>(u & 0xFF));
  }
  value.swap(out);
}

void TextToValue(const std::u16string& text, std::vector<uint8_t>& value) {
  std::vector<uint8_t> bytes;
  if (!Base64DecodeWideString(text, bytes)) ThrowSerializerError(COMMON_LINE_TAG, kErrNoData);
  // Swapped in only after decoding succeeded, so a refusal leaves value untouched.
  value.swap(bytes);
}

void TextToValue(const std::u16string& text, Common::Error& value) {
  std::vector<uint8_t> bytes;
  if (!Base64DecodeWideString(text, bytes)) ThrowSerializerError(COMMON_LINE_TAG, kErrNoData);
  // Rebuilds the error from the bytes that the Common::Error overload of ValueToText encoded.
  value = Common::ParseErrorChain(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace Serialization

namespace Common {

// The destructor, if given, runs at thread exit for each thread whose value is not null. Compare
// the result with kInvalidThreadLocalKey before using it.
uint32_t ThreadLocalKeyCreate(void (*destructor)(void*)) {
  pthread_key_t key;
  if (pthread_key_create(&key, destructor) != 0) return kInvalidThreadLocalKey;
  return static_cast<uint32_t>(key);
}

// Deleting a key runs no destructors, so values still set in threads must be released by their
// owner.
bool ThreadLocalKeyDelete(uint32_t key) { return pthread_key_delete(static_cast<pthread_key_t>(key)) == 0; }

// Null in a thread that has not set a value for this key.
void* ThreadLocalKeyGet(uint32_t key) { return pthread_getspecific(static_cast<pthread_key_t>(key)); }

// Sets the value for the calling thread only; a value it replaces is not released.
bool ThreadLocalKeySet(uint32_t key, void* value) {
  return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

}  // namespace Common
