#include "hostlibs/host/bios_order.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/adler32.h"
#include "common/endian.h"

namespace Host {
namespace {

constexpr size_t kTableAddress = 0x700;
constexpr size_t kEntrySize = 53;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Written beside under a name of its own, made durable, renamed over and
// the rename made durable through the folder: a reader, or the machine
// after a cut, sees the old file or the new, and success comes after both
// barriers.
bool Replace(const std::string& path, const std::string& bytes, std::string& why) {
  // A file already holding these bytes stays: nothing to write, and no
  // barrier of the host's file system for each run.
  std::error_code missing;
  if (std::filesystem::is_regular_file(path, missing) && ReadAll(path) == bytes) return true;
  std::vector<char> name(path.begin(), path.end());
  const std::string suffix = ".new-XXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  const int out = ::mkstemp(name.data());
  if (out < 0) {
    why = "cannot write beside " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string next = name.data();
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(out, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(out) == 0;
  ok = (::close(out) == 0) && ok;
  if (!ok || ::rename(next.c_str(), path.c_str()) != 0) {
    why = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(next.c_str());
    return false;
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  if (!synced) {
    why = "cannot make the new " + path + " durable: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool ParseBiosOrder(const std::string& text, size_t images, std::vector<size_t>& order, std::string& why) {
  order.clear();
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 6) {
      why = "--bios-order: " + text + " is no list of disk numbers (N,M,...)";
      return false;
    }
    const size_t disk = std::stoul(part);
    if (disk >= images) {
      why = "--bios-order: there is no disk " + part + " (" + std::to_string(images) + " images)";
      return false;
    }
    for (size_t seen : order)
      if (seen == disk) {
        why = "--bios-order: disk " + part + " is named twice";
        return false;
      }
    order.push_back(disk);
  }
  if (order.empty() || order.size() > 0x7F) {
    why = "--bios-order needs one to 127 disk numbers";
    return false;
  }
  return true;
}

bool WriteBiosOrder(const std::string& machine, const std::vector<ImageSpec>& images, const std::vector<size_t>& order,
                    std::string& why) {
  std::string sums;
  for (size_t disk : order) {
    std::ifstream in(images[disk].path, std::ios::binary);
    char sector[512] = {};
    if (!in.read(sector, sizeof sector)) {
      why = images[disk].path + ": cannot read sector 0";
      return false;
    }
    char field[16];
    std::snprintf(field, sizeof field, "%08x", Common::Adler32(sector, sizeof sector));
    sums += (sums.empty() ? "" : ",") + std::string(field);
  }
  std::error_code error;
  std::filesystem::create_directories(machine + "/proc", error);
  std::filesystem::create_directories(machine + "/dev", error);
  // Other parameters of the command line stay; an older order goes.
  std::string line = ReadAll(machine + "/proc/cmdline");
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  std::string kept;
  std::stringstream words(line);
  std::string word;
  while (words >> word)
    if (word.compare(0, 8, "MBRCRCS=") != 0) kept += word + " ";
  // One drive record each: no data blocks, 16 heads, 63 sectors a track.
  std::string table("BIOS", 4);
  table += static_cast<char>(order.size());
  table += std::string(4, '\0');
  for (size_t i = 0; i < order.size(); ++i) {
    std::string entry(kEntrySize, '\0');
    entry[1] = 15;
    entry[2] = 63;
    table += entry;
  }
  Common::PutLE32(&table[5], Common::Adler32(table.data(), table.size()));
  std::string memory = ReadAll(machine + "/dev/mem");
  if (memory.size() < kTableAddress + table.size()) memory.resize(kTableAddress + table.size(), '\0');
  memory.replace(kTableAddress, table.size(), table);
  return Replace(machine + "/dev/mem", memory, why) && Replace(machine + "/proc/cmdline", kept + "MBRCRCS=" + sums + "\n", why);
}

}  // namespace Host
