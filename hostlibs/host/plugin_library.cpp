/*
 * Keeps one dlopen handle and picks the default file to open. Addresses from Find may be used only
 * until the next successful Open or the destructor closes that handle.
 */
#include "hostlibs/host/plugin_library.h"

#include <climits>
#include <dlfcn.h>
#include <unistd.h>

namespace Host {

namespace {

constexpr const char* kPluginName = "libCorvaneEx.so";

}  // namespace

PluginLibrary::~PluginLibrary() {
  if (handle_) dlclose(handle_);
}

bool PluginLibrary::Open(const std::string& path, std::string& why) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* message = dlerror();
    why = message ? message : "cannot load " + path;
    return false;
  }
  // Closed only after the new library has loaded, so a failed Open keeps the old handle and path.
  if (handle_) dlclose(handle_);
  handle_ = handle;
  path_ = path;
  return true;
}

void* PluginLibrary::Find(const char* name) const {
  if (!handle_) return nullptr;
  return dlsym(handle_, name);
}

std::string DefaultPluginPath() {
  char self[PATH_MAX];
  // readlink writes no terminating NUL, so the string below is built from the count.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
      dir.resize(slash);
      const std::string candidate = dir + "/../lib/" + kPluginName;
      if (access(candidate.c_str(), F_OK) == 0) return candidate;
    }
  }
  return kPluginName;
}

}  // namespace Host
