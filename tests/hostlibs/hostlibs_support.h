#pragma once
// Shared helpers of the host-library tests: temporary folders, running the
// build's programs and the real tools, and reading the store's error chains.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace HostlibsTest {

using Bytes = std::vector<uint8_t>;

using TestSupport::RunProgram;
using TestSupport::RunResult;
using TestSupport::TempDir;

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
void WriteFile(const std::string& path, const Bytes& data);
bool FileExists(const std::string& path);

// A copy of /bin/true, or an ELF32 object, with `zip` as its resource section
// the way the build adds it.
void MakeElf64Carrier(const std::string& path, const std::string& zip);
void MakeElf32Carrier(const std::string& path, const std::string& zip);

// Path forms the store may receive: each byte widened to one unit, or the
// bytes decoded as UTF-8 (the real iconv does the decoding).
std::u16string Widen(const std::string& bytes);
std::u16string DecodeUtf8(const std::string& utf8);

uint32_t LE32(const Bytes& b, size_t at);

struct ChainParam {
  std::string name;
  char type = 0;
  std::string text;
  uint64_t number = 0;
};
struct ChainRecord {
  uint32_t code = 0;
  uint64_t lineTag = 0;
  std::string text;
  std::vector<ChainParam> params;
};
// Strict reader of the serialized chain; false on anything malformed. Parsing
// stops at a zero code or at the end of the buffer.
bool ParseChain(const Bytes& bytes, std::vector<ChainRecord>& records, size_t& used);

}  // namespace HostlibsTest
