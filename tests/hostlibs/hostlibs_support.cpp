#include "tests/hostlibs/hostlibs_support.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/endian.h"

namespace HostlibsTest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/hostlibs-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

std::string Slurp(int fd) {
  std::string data;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  return data;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (!out || !err) throw std::runtime_error("tmpfile failed");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  RunResult result;
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = Slurp(fileno(out));
  result.err = Slurp(fileno(err));
  std::fclose(out);
  std::fclose(err);
  return result;
}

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
  TempDir dir;
  WriteFile(dir / "in", utf8);
  RunResult r = RunProgram({"iconv", "-f", "UTF-8", "-t", "UTF-16LE", dir / "in"});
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
