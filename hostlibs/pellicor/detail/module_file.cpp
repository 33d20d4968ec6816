#include "hostlibs/pellicor/detail/module_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Pellicor {

namespace {

constexpr uint64_t kTagBase = 0x70656C6C00020000ull;
// Longer paths cannot be opened anyway (PATH_MAX counts bytes, and every
// unit takes at least one).
constexpr size_t kMaxPathUnits = 4096;

// False on a lone surrogate, which has no UTF-8 form.
bool EncodeUtf8(const char16_t* units, size_t count, std::string& out) {
  out.clear();
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(units[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

}  // namespace

ModuleFile::~ModuleFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ModuleFile::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

Outcome ModuleFile::ReadAt(uint64_t offset, uint64_t length, std::vector<uint8_t>& out,
                           Failure& failure) {
  if (offset > size_ || length > size_ - offset)
    return Fail(failure, kTagBase + __LINE__, kCorrupted);
  if (length > SIZE_MAX) return Fail(failure, kTagBase + __LINE__, kNotSupported);
  out.resize(static_cast<size_t>(length));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(failure, kTagBase + __LINE__, kReadError, errno);
    }
    // The file shrank under us.
    if (n == 0) return Fail(failure, kTagBase + __LINE__, kReadError);
    done += static_cast<size_t>(n);
  }
  return Outcome::Found;
}

std::vector<std::string> ModulePathCandidates(const char16_t* path) {
  std::vector<std::string> candidates;
  if (!path) return candidates;
  size_t length = 0;
  while (length <= kMaxPathUnits && path[length] != 0) ++length;
  if (length == 0 || length > kMaxPathUnits) return candidates;

  std::string utf8;
  if (EncodeUtf8(path, length, utf8)) candidates.push_back(utf8);

  std::string narrow;
  narrow.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    if (path[i] > 0xFF) return candidates;
    narrow.push_back(static_cast<char>(path[i]));
  }
  if (candidates.empty() || candidates.front() != narrow) candidates.push_back(narrow);
  return candidates;
}

bool OpenModule(const char16_t* path, ModuleFile& file) {
  for (const std::string& candidate : ModulePathCandidates(path)) {
    if (file.Open(candidate)) return true;
  }
  return false;
}

}  // namespace Pellicor
