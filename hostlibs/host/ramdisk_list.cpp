/*
 * Reads a size-limited list file into memory and splits it into pairs of a name and a path, one
 * per line, parted by the first tab. Parsing stops at the first bad line, and the entries before
 * it stay in the output, so callers can use the output only after true.
 */
#include "hostlibs/host/ramdisk_list.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "common/text.h"

namespace Host {

bool ParseRamdiskList(const char* data, size_t size, const std::string& file,
                      std::vector<std::pair<std::string, std::string>>& out, std::string& why) {
  size_t at = 0;
  // The count also rises on skipped blank lines, so a message names the line an editor shows.
  for (int number = 1; at < size; ++number) {
    const void* found = std::memchr(data + at, '\n', size - at);
    // A last line without a newline runs to the end of the data; the step past it then ends the
    // loop.
    const size_t end = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : size;
    std::string line(data + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::string where = file + " line " + std::to_string(number);
    // A NUL would end the name where the file system and the archive read it.
    if (line.find('\0') != std::string::npos) {
      why = where + ": the line holds a NUL character";
      return false;
    }
    const size_t tab = line.find('\t');
    // Without a tab the whole line is the name and the path stays empty; further tabs belong to
    // the path.
    std::pair<std::string, std::string> entry(line.substr(0, tab),
                                              tab == std::string::npos ? std::string() : line.substr(tab + 1));
    if (entry.first.empty() || entry.first.find('/') != std::string::npos) {
      why = where + ": the name is no file name of the files folder";
      return false;
    }
    // The leading '/'s go, as the archive names its members.
    const size_t first = entry.second.find_first_not_of('/');
    // An empty path passes, one of slashes alone does not. The slashes are skipped for this check
    // only: "/boot/a" is tested as "boot/a" and stored as written.
    if (!entry.second.empty() && (first == std::string::npos || !Common::PlainPathParts(entry.second.substr(first)))) {
      why = where + ": the path \"" + entry.second + "\" has an empty, . or .. part";
      return false;
    }
    out.push_back(std::move(entry));
  }
  return true;
}

bool ReadRamdiskList(const std::string& file, std::vector<std::pair<std::string, std::string>>& out,
                     std::string& why) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    why = "cannot read " + file;
    return false;
  }
  // One byte over the bound tells a file of the bound from a bigger one.
  std::vector<char> bytes(kRamdiskListMaxBytes + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the fail and eof bits, so only bad() marks a read error
  // here.
  if (in.bad()) {
    why = "cannot read " + file;
    return false;
  }
  const size_t got = static_cast<size_t>(in.gcount());
  if (got > kRamdiskListMaxBytes) {
    why = file + " is larger than 1 MiB";
    return false;
  }
  return ParseRamdiskList(bytes.data(), got, file, out, why);
}

}  // namespace Host
