#pragma once
// The plug-in as the host sees it: a shared library opened with every symbol
// bound at once, and its exports found by name.
#include <string>

namespace Host {

class PluginLibrary {
 public:
  PluginLibrary() = default;
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // False with the loader's message in `why`.
  bool Open(const std::string& path, std::string& why);
  const std::string& Path() const { return path_; }
  // Null when the plug-in does not export `name`.
  void* Find(const char* name) const;

  template <typename Function>
  Function FindFunction(const char* name) const {
    return reinterpret_cast<Function>(Find(name));
  }

 private:
  void* handle_ = nullptr;
  std::string path_;
};

// libCorvaneEx.so in the lib folder beside this program's bin folder when it
// is there, else the bare name for the loader's own search.
std::string DefaultPluginPath();

}  // namespace Host
