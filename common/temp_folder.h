#pragma once
// Where private temporary folders go: TMPDIR when it is a whole path (a
// relative one would follow the working directory), else /tmp; without a
// trailing '/'. Inline: the host's stand-in libraries, which link nothing of
// the plug-in, use it too.
#include <cstdlib>
#include <string>

namespace Common {

inline std::string TempFolderBase() {
  const char* base = std::getenv("TMPDIR");
  std::string folder = base && base[0] == '/' ? base : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace Common
