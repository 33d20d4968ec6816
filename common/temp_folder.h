#pragma once
// Where private temporary folders go, and the folders a library keeps for
// the life of the process. Inline: the host's stand-in libraries, which
// link nothing of the plug-in, use it too.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace Common {

// TMPDIR when it is a whole path (a relative one would follow the working
// directory), else /tmp; without a trailing '/'.
inline std::string TempFolderBase() {
  const char* base = std::getenv("TMPDIR");
  std::string folder = base && base[0] == '/' ? base : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Folders made for owners that live as long as the process: each is
// removed by its owner or, when the process ends, by RemoveAll; a folder
// something is still mounted on or put in stays.
class MadeFolders {
 public:
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    made_.push_back(path);
  }
  void Remove(const std::string& path) {
    if (path.empty()) return;
    rmdir(path.c_str());
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = made_.begin(); it != made_.end(); ++it)
      if (*it == path) {
        made_.erase(it);
        break;
      }
  }
  void RemoveAll() {
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& path : made_) rmdir(path.c_str());
    made_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> made_;
};

}  // namespace Common
