#include "common/shared_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace Common {

namespace {

const char16_t kLoadFailed[] = u"Cannot load the dynamic library.";
const char16_t kSymbolMissing[] = u"Cannot find the symbol in dynamic library.";

class SharedLibraryUnix : public SharedLibrary {
 public:
  SharedLibraryUnix(void* handle, std::u16string name) : handle_(handle), name_(std::move(name)) {}
  ~SharedLibraryUnix() override {
    if (handle_) dlclose(handle_);
  }
  void* FindSymbol(const char* name) override { return dlsym(handle_, name); }
  void* GetSymbol(const char* name) override {
    dlerror();
    void* sym = dlsym(handle_, name);
    if (!sym) {
      const char* why = dlerror();
      throw MakeSymbolLookupError(COMMON_LINE_TAG, kErrSymbolNotFound, kSymbolMissing, name_.c_str(),
                                  name, why ? why : "");
    }
    return sym;
  }
  const std::u16string& GetName() const override { return name_; }

 private:
  void* handle_;
  std::u16string name_;
};

constexpr size_t kModulePathMax = 4096;
// Function-local, because the message loader asks for the path while the
// library's ordinary static objects are not yet constructed.
std::string& ModulePathStorage() {
  static std::string path;
  return path;
}
bool g_modulePathFilled = false;

void FillModulePath() {
  std::string result;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&FillModulePath), &info) && info.dli_fname &&
      std::strchr(info.dli_fname, '/')) {
    const char* name = info.dli_fname;
    size_t nameLen = std::strlen(name);
    std::string base;
    bool ok = true;
    if (name[0] != '/') {
      // Room for the directory, the separator and the name within the buffer.
      if (nameLen + 2 >= kModulePathMax) {
        ok = false;
      } else {
        std::string cwd(kModulePathMax - 2 - nameLen, '\0');
        if (getcwd(&cwd[0], cwd.size())) base = cwd.c_str();
        else ok = false;
      }
    }
    if (ok) {
      NormalizePath(base, name);
      if (base.size() < kModulePathMax) result = base;
    }
  }
  if (result.empty()) {
    char buf[kModulePathMax];
    ssize_t n = readlink("/proc/self/exe", buf, kModulePathMax - 1);
    if (n > 0) result.assign(buf, static_cast<size_t>(n));
  }
  ModulePathStorage() = result;
  g_modulePathFilled = true;
}

bool IsValidUtf8(const std::string& s) {
  std::u16string ignored;
  return Utf8ToUtf16(ignored, s);
}

}  // namespace

void SharedLibrary::Load(std::unique_ptr<SharedLibrary>& out, const char16_t* name, uint32_t flags) {
  std::string utf8;
  Utf16ToUtf8(utf8, name ? name : u"");
  int mode = RTLD_LAZY;
  if (flags & kLoadGlobal) mode |= RTLD_GLOBAL;
  if (flags & kLoadDeepBind) mode |= RTLD_DEEPBIND;
  void* handle = dlopen(utf8.c_str(), mode);
  if (!handle) {
    const char* why = dlerror();
    throw MakeLibraryLoadError(COMMON_LINE_TAG, kErrLibraryLoad, kLoadFailed, name ? name : u"",
                               why ? why : "");
  }
  out.reset(new SharedLibraryUnix(handle, name ? std::u16string(name) : std::u16string()));
}

void KeepLoaded(std::unique_ptr<SharedLibrary> library) {
  if (!library) return;
  // Never destroyed, like the libraries it lists.
  static std::mutex* const guard = new std::mutex;
  static std::vector<SharedLibrary*>* const kept = new std::vector<SharedLibrary*>;
  std::lock_guard<std::mutex> lock(*guard);
  kept->push_back(library.release());
}

const std::string& GetModulePath() {
  if (!g_modulePathFilled) FillModulePath();
  return ModulePathStorage();
}

std::u16string GetModulePathW() {
  const std::string& path = GetModulePath();
  if (path.empty()) return std::u16string();
  // A path that is valid UTF-8 is decoded; any other keeps its bytes, each
  // widened to one unit, so no byte is lost.
  if (IsValidUtf8(path)) {
    std::u16string out;
    Utf8ToUtf16(out, path);
    return out;
  }
  std::u16string out;
  out.reserve(path.size());
  for (unsigned char c : path) out.push_back(static_cast<char16_t>(c));
  return out;
}

void NormalizePath(std::string& base, const char* path) {
  if (!path) return;
  if (path[0] == '/') base = "/";
  const char* p = path;
  while (*p) {
    while (*p == '/') ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && *p != '/') ++p;
    std::string comp(start, static_cast<size_t>(p - start));
    if (comp == ".") continue;
    if (comp == "..") {
      size_t slash = base.rfind('/');
      if (slash == std::string::npos || slash == 0) base.resize(base.empty() ? 0 : 1);
      else base.resize(slash);
      continue;
    }
    if (base.size() < 2) base += comp;
    else base += "/" + comp;
  }
}

}  // namespace Common
