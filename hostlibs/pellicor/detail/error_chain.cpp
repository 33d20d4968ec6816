#include "hostlibs/pellicor/detail/error_chain.h"

#include <cstring>
#include <string>

#include "common/endian.h"

namespace Pellicor {

namespace {

constexpr uint8_t kVersion = 0x01;
constexpr char kModuleName[] = "pellicor";
// Tag of the system-error record this file adds; the outer record keeps the
// tag of the site that failed.
constexpr uint64_t kTagBase = 0x70656C6C00050000ull;

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void Byte(uint8_t b) { out_.push_back(b); }
  void U32(uint32_t v) {
    uint8_t b[4];
    Common::PutLE32(b, v);
    out_.insert(out_.end(), b, b + 4);
  }
  void U64(uint64_t v) {
    uint8_t b[8];
    Common::PutLE64(b, v);
    out_.insert(out_.end(), b, b + 8);
  }
  void Text(const std::string& s) {
    out_.insert(out_.end(), s.begin(), s.end());
    out_.push_back(0);
  }
  void Record(uint32_t code, uint64_t tag, const std::string& text) {
    U32(code);
    U64(tag);
    Text(text);
  }
  void NumberParam(const char* name, uint64_t v) {
    Text(name);
    Byte('N');
    U64(v);
  }
  void NarrowParam(const char* name, const std::string& v) {
    Text(name);
    Byte('A');
    Text(v);
  }
  void EndParams() { Byte(0); }

 private:
  std::vector<uint8_t>& out_;
};

// The parser on the other side drops an entry whose text is not UTF-8, and a
// localised strerror need not be; keep it to ASCII.
std::string SystemText(int error) {
  char buffer[256];
  std::string text = strerror_r(error, buffer, sizeof buffer);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return text;
}

}  // namespace

std::vector<uint8_t> SerializeFailure(const Failure& failure) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.Byte(kVersion);
  w.Record(failure.code, failure.lineTag, failure.text);
  w.NarrowParam("$module", kModuleName);
  w.EndParams();
  if (failure.systemError != 0) {
    w.Record(kSystemError, kTagBase + __LINE__, SystemText(failure.systemError));
    w.NumberParam("code", static_cast<uint64_t>(static_cast<int64_t>(failure.systemError)));
    w.NarrowParam("$module", kModuleName);
    w.EndParams();
  }
  return out;
}

}  // namespace Pellicor
