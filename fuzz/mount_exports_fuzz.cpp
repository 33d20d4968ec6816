// libFuzzer target of the MOUNT protocol's export-list decoder: fuzzed
// EXPORT replies. The decoder reads nothing outside the input, keeps
// every directory within 1024 bytes, and what it accepts encodes back to
// a reply that decodes to the same list.
#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mount/network/export_list_codec.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Word(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy: the sanitizer sees any read past the input's end.
  std::vector<uint8_t> input(data, data + size);
  std::vector<std::string> exports;
  const bool ok = NfsDetails::DecodeExportList(input.data(), input.size(), exports);
  if (!ok) {
    Check(exports.empty());
    return 0;
  }
  std::string again;
  for (const std::string& e : exports) {
    Check(e.size() <= NfsDetails::kMaxExportPath);
    Word(again, 1);
    Word(again, static_cast<uint32_t>(e.size()));
    again += e;
    while (again.size() % 4) again.push_back('\0');
    Word(again, 0);
  }
  Word(again, 0);
  std::vector<std::string> decoded;
  Check(NfsDetails::DecodeExportList(reinterpret_cast<const uint8_t*>(again.data()), again.size(), decoded));
  Check(decoded == exports);
  return 0;
}
