/*
 * Makes WIM archives by running wimcapture on a directory tree, and turns the text wiminfo prints
 * about them into maps and structs that tests can compare with. Blobs gives the hash, sizes and
 * offset of each resource, and Sha1Hex and Hex write digests in the same lowercase form, so the
 * two sides compare as plain strings. PointerData builds reparse data from a raw hash, which
 * FromHex recovers from such a string.
 */
#pragma once
// WIM archives made by wimcapture for the archive and resolver tests, the
// fields wiminfo reports of them, and files over bytes in memory.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/endian.h"
#include "common/serialization/memory_file.h"
#include "tests/support/file_bytes.h"
#include "tests/support/process.h"

namespace WimTest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadBytes(const std::string& path) {
  return TestSupport::FileByteVector(path);
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  // The stream is a temporary, so it is flushed and closed by the end of this statement and a tool
  // started afterwards sees the whole content. A failed open or write is not reported.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline boost::shared_ptr<ri_file> FileOver(const Bytes& bytes) {
  // The file owns its own copy, so the caller may change or drop `bytes` afterwards. Empty input
  // still allocates one byte, which keeps the pointer non-null while the size passed on stays 0.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return boost::shared_ptr<ri_file>(new MemoryFile(std::move(copy), bytes.size()));
}

inline std::string Sha1Hex(const uint8_t* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha1(), nullptr);
  std::string hex;
  static const char* kDigits = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: 0x3c gives "3c".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

inline std::string Hex(const uint8_t* data, size_t size) {
  std::string hex;
  static const char* kDigits = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 15];
  }
  return hex;
}

// The reparse data of a WIMBoot pointer file of `size` bytes: tag
// 0x80000017, data source `source`, the resource's SHA-1 at 32.
inline Bytes PointerData(uint64_t source, const uint8_t* hash, size_t size = 96) {
  // `size` must be at least 32, since the fields up to the end of `source` are written without a
  // check.
  Bytes d(size, 0);
  Common::PutLE32(d.data(), 0x80000017);
  // The length leaves out the 8 bytes before the data proper: 88 for the default 96.
  Common::PutLE16(d.data() + 4, static_cast<uint16_t>(size - 8));
  Common::PutLE32(d.data() + 8, 1);
  Common::PutLE32(d.data() + 12, 1);
  Common::PutLE32(d.data() + 16, 2);
  Common::PutLE64(d.data() + 24, source);
  // A short `size` cuts the hash instead of overrunning the buffer: 40 keeps its first 8 bytes.
  // From 52 up all 20 bytes of `hash` are read.
  for (size_t i = 0; i < 20 && 32 + i < size; ++i) d[32 + i] = hash[i];
  return d;
}

// Bytes as setfattr takes a value: "0x" and two hex digits a byte.
inline std::string SetfattrValue(const Bytes& bytes) { return "0x" + Hex(bytes.data(), bytes.size()); }

// 40 hex digits as their 20 bytes.
inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Takes whole pairs only, so a trailing odd digit is dropped: "abc" gives the single byte 0xab.
  // A pair that does not start with a hex digit makes stoul throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline bool HaveWimtools() { return TestSupport::RunProgram({"wimcapture", "--help"}).status == 0; }

// "" when made; otherwise wimcapture's complaint.
inline std::string Capture(const std::string& tree, const std::string& wim, const std::string& compress) {
  const TestSupport::RunResult r =
      TestSupport::RunProgram({"wimcapture", tree, wim, "--compress=" + compress, "--no-acls"});
  return r.status == 0 ? "" : r.err + r.out;
}

// "Name = value" lines of `wiminfo --header`.
inline std::map<std::string, std::string> HeaderFields(const std::string& wim) {
  std::map<std::string, std::string> fields;
  std::istringstream in(TestSupport::ToolOutput({"wiminfo", "--header", wim}));
  // The lazy name leaves the padding before "=" to \s+, so "Part Number    = 1/1" yields "Part
  // Number" and "1/1". Indented lines and lines without "=" do not match and are skipped; a
  // repeated name keeps its last value.
  const std::regex line(R"(^(\S.*?)\s+= (.*)$)");
  std::smatch m;
  for (std::string text; std::getline(in, text);)
    if (std::regex_match(text, m, line)) fields[m[1]] = m[2];
  return fields;
}

struct Blob {
  std::string hash;  // 40 hex digits
  uint64_t uncompressed = 0, stored = 0, offset = 0;
  uint32_t part = 0, references = 0;
  bool metadata = false;
};

// Reads the listing as a small state machine: a Hash line starts a new blob and the lines after it
// fill that blob until the next Hash line. A field that is not printed keeps its zero.
inline std::vector<Blob> Blobs(const std::string& wim) {
  std::vector<Blob> blobs;
  std::istringstream in(TestSupport::ToolOutput({"wiminfo", "--blobs", wim}));
  std::smatch m;
  for (std::string text; std::getline(in, text);) {
    if (std::regex_search(text, m, std::regex(R"(^Hash\s+= 0x([0-9a-f]{40}))"))) {
      blobs.emplace_back();
      // Taken without the "0x", the form Sha1Hex returns.
      blobs.back().hash = m[1];
    } else if (blobs.empty()) {
      // Lines ahead of the first Hash line have no blob to fill; this branch must come before
      // those that call back().
      continue;
    } else if (std::regex_search(text, m, std::regex(R"(^Uncompressed size\s+= (\d+))"))) {
      blobs.back().uncompressed = std::stoull(m[1]);
    } else if (std::regex_search(text, m, std::regex(R"(^Compressed size\s+= (\d+))"))) {
      blobs.back().stored = std::stoull(m[1]);
    } else if (std::regex_search(text, m, std::regex(R"(^Offset in WIM\s+= (\d+))"))) {
      blobs.back().offset = std::stoull(m[1]);
    } else if (std::regex_search(text, m, std::regex(R"(^Part Number\s+= (\d+))"))) {
      blobs.back().part = static_cast<uint32_t>(std::stoul(m[1]));
    } else if (std::regex_search(text, m, std::regex(R"(^Reference Count\s+= (\d+))"))) {
      blobs.back().references = static_cast<uint32_t>(std::stoul(m[1]));
    } else if (text.find("FLAG_METADATA") != std::string::npos) {
      blobs.back().metadata = true;
    }
  }
  return blobs;
}

}  // namespace WimTest
