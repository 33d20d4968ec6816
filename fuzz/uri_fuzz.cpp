// URI text as the scanner and the writer see it, on fuzzed text. Invariants:
// only the URI codes are thrown; a value whose components hold no control
// byte and whose host no capital either is refused by the writer (a path
// that would read as a host) or writes a text that reads back to the same
// seven components; after any failure the scanner's lock is free, so a
// parse on another thread goes through.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "URIParser.hpp"
#include "common/error.h"
#include "common/text.h"
#include "fuzz/support/fuzzed_text.h"
#include "vfs/uri.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

bool IsUriCode(uint32_t code) { return code >= 0x260001 && code <= 0x260005; }

bool HasControl(const std::u16string& text) {
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool HasCapital(const std::u16string& text) {
  for (char16_t c : text)
    if (c >= u'A' && c <= u'Z') return true;
  return false;
}

void RequireLockFree() {
  bool parsed = false;
  std::thread other([&] { parsed = FileManagement::ParseUriText(u"avfs:/local")->path == u"/local"; });
  other.join();
  Require(parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::u16string text = FuzzSupport::FuzzedText(data, size);
  std::unique_ptr<URIParser> first;
  try {
    first = FileManagement::ParseUriText(text);
  } catch (const Common::Error& e) {
    Require(IsUriCode(e.Code()));
    RequireLockFree();
    return 0;
  }
  const URIParser& a = *first;
  for (const std::u16string* part : {&a.scheme, &a.user, &a.host, &a.path, &a.query, &a.fragment})
    if (HasControl(*part)) return 0;
  if (HasCapital(a.host)) return 0;
  std::u16string written;
  try {
    written = FileManagement::URI(text).ToString();
  } catch (const Common::Error& e) {
    Require(e.Code() == 0x260004);
    return 0;
  }
  std::unique_ptr<URIParser> second;
  try {
    second = FileManagement::ParseUriText(written);
  } catch (const Common::Error&) {
    std::abort();
  }
  const URIParser& b = *second;
  Require(a.scheme == b.scheme && a.user == b.user && a.host == b.host && a.port == b.port && a.path == b.path &&
          a.query == b.query && a.fragment == b.fragment);
  return 0;
}
