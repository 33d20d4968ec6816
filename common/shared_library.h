#pragma once
// Run-time loading of the maker's libraries by name, and the path of this
// module's own file (the resource store finds its items through it).
#include <cstdint>
#include <memory>
#include <string>

namespace Common {

constexpr uint32_t kErrLibraryLoad = 1;
constexpr uint32_t kErrSymbolNotFound = 23;

// Load flags.
constexpr uint32_t kLoadGlobal = 1;     // make the library's symbols global
constexpr uint32_t kLoadDeepBind = 2;   // bind the library's own symbols first

class SharedLibrary {
 public:
  // Throws error 1 (library name and loader message as parameters).
  static void Load(std::unique_ptr<SharedLibrary>& out, const char16_t* name, uint32_t flags);

  virtual void* FindSymbol(const char* name) = 0;
  // Throws error 23 when the symbol is missing.
  virtual void* GetSymbol(const char* name) = 0;
  virtual const std::u16string& GetName() const = 0;
  virtual ~SharedLibrary() = default;
};

// Keeps a library loaded for the rest of the process: it is never unloaded,
// since its code and its own process-wide state may still be used by exit
// handlers. The handle stays listed in a process-wide list, so that a leak
// checker sees it held rather than lost.
void KeepLoaded(std::unique_ptr<SharedLibrary> library);

const std::string& GetModulePath();
std::u16string GetModulePathW();
void NormalizePath(std::string& base, const char* path);

}  // namespace Common
