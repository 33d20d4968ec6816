// libFuzzer target of the host's ramdisk list parser: the bytes are the
// list. Every pair it accepts is a file name of the files folder (no '/',
// no NUL, no line end) and a path the archive takes (empty, or plain parts
// after its leading '/'s), each made of a line of the input in order; a
// refusal names the list and a line there is. The input is read in place,
// so a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "hostlibs/host/ramdisk_list.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool NoLineBytes(const std::string& text) {
  return text.find('\0') == std::string::npos && text.find('\n') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string why;
  const bool ok = Host::ParseRamdiskList(bytes, size, "list", pairs, why);
  size_t lines = 0;
  for (size_t k = 0; k < size; ++k) lines += bytes[k] == '\n';
  Check(pairs.size() <= lines + 1);
  if (ok) {
    Check(why.empty());
  } else {
    Check(why.compare(0, 10, "list line ") == 0);
    const unsigned long line = std::strtoul(why.c_str() + 10, nullptr, 10);
    Check(line >= 1 && line <= lines + 1);
  }
  // Each pair is a line of its own, later than the one before.
  const std::string input(bytes, size);
  size_t from = 0;
  for (const auto& pair : pairs) {
    Check(!pair.first.empty() && pair.first.find('/') == std::string::npos && NoLineBytes(pair.first));
    Check(pair.first.find('\t') == std::string::npos && NoLineBytes(pair.second));
    if (!pair.second.empty()) {
      const size_t first = pair.second.find_first_not_of('/');
      Check(first != std::string::npos && Common::PlainPathParts(pair.second.substr(first)));
    }
    const std::string line = pair.second.empty() ? pair.first : pair.first + "\t" + pair.second;
    size_t at = from;
    for (;; ++at) {
      at = input.find(line, at);
      Check(at != std::string::npos);
      const size_t end = at + line.size();
      const bool starts = at == 0 || input[at - 1] == '\n';
      const bool ends = end == size || input[end] == '\n' ||
                        (input[end] == '\r' && (end + 1 == size || input[end + 1] == '\n'));
      // A name alone may have stood before a tab and an empty path.
      const bool emptyPath = pair.second.empty() && input.compare(end, 1, "\t") == 0 &&
                             (end + 1 == size || input[end + 1] == '\n' ||
                              (input[end + 1] == '\r' && (end + 2 == size || input[end + 2] == '\n')));
      if (starts && (ends || emptyPath)) break;
    }
    from = at + line.size();
  }
  return 0;
}
