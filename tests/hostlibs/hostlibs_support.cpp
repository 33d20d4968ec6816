#include "tests/hostlibs/hostlibs_support.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "common/endian.h"

namespace HostlibsTest {

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string data = s.str();
  return Bytes(data.begin(), data.end());
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const Bytes& data) {
  WriteFile(path, std::string(data.begin(), data.end()));
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

namespace {

void MustRun(const std::vector<std::string>& argv) {
  RunResult r = RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

void AddResourceSection(const std::string& path, const std::string& zip) {
  MustRun({CORVANE_TEST_OBJCOPY, "--add-section", ".corvane_res=" + zip, "--set-section-flags",
           ".corvane_res=noload,readonly", path});
}

}  // namespace

void MakeElf64Carrier(const std::string& path, const std::string& zip) {
  std::filesystem::copy_file("/bin/true", path, std::filesystem::copy_options::overwrite_existing);
  AddResourceSection(path, zip);
}

void MakeElf32Carrier(const std::string& path, const std::string& zip) {
  const std::string payload = path + ".payload";
  WriteFile(payload, std::string("some data that is not the archive"));
  MustRun({CORVANE_TEST_OBJCOPY, "-I", "binary", "-O", "elf32-i386", payload, path});
  AddResourceSection(path, zip);
}

std::u16string Widen(const std::string& bytes) {
  std::u16string out;
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

std::u16string DecodeUtf8(const std::string& utf8) {
  RunResult r = RunProgram({"iconv", "-f", "UTF-8", "-t", "UTF-16LE"}, utf8);
  if (r.status != 0) throw std::runtime_error("iconv failed: " + r.err);
  std::u16string out;
  for (size_t i = 0; i + 1 < r.out.size(); i += 2) {
    out.push_back(static_cast<char16_t>(Common::GetLE16(r.out.data() + i)));
  }
  return out;
}

uint32_t LE32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) throw std::out_of_range("LE32 beyond the data");
  return Common::GetLE32(&b[at]);
}

namespace {

bool CString(const Bytes& b, size_t& pos, std::string& out) {
  const void* end = pos < b.size() ? std::memchr(&b[pos], 0, b.size() - pos) : nullptr;
  if (!end) return false;
  const size_t length = static_cast<const uint8_t*>(end) - &b[pos];
  out.assign(reinterpret_cast<const char*>(&b[pos]), length);
  pos += length + 1;
  return true;
}

}  // namespace

bool ParseChain(const Bytes& b, std::vector<ChainRecord>& records, size_t& used) {
  records.clear();
  if (b.empty() || b[0] != 0x01) return false;
  size_t pos = 1;
  while (b.size() - pos >= 12 && Common::GetLE32(&b[pos]) != 0) {
    ChainRecord r;
    r.code = Common::GetLE32(&b[pos]);
    r.lineTag = Common::GetLE64(&b[pos + 4]);
    pos += 12;
    if (!CString(b, pos, r.text)) return false;
    for (;;) {
      if (pos >= b.size()) return false;
      if (b[pos] == 0) {
        ++pos;
        break;
      }
      ChainParam p;
      if (!CString(b, pos, p.name) || pos >= b.size()) return false;
      p.type = static_cast<char>(b[pos++]);
      if (p.type == 'N') {
        if (b.size() - pos < 8) return false;
        p.number = Common::GetLE64(&b[pos]);
        pos += 8;
      } else if (p.type == 'A' || p.type == 'W') {
        if (!CString(b, pos, p.text)) return false;
      } else {
        return false;
      }
      r.params.push_back(p);
    }
    records.push_back(r);
  }
  used = pos;
  return !records.empty();
}

}  // namespace HostlibsTest
