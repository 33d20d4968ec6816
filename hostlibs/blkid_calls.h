#pragma once
// libblkid, opened by the first probe rather than at load: most runs never
// probe a signature, and the library (bound eagerly, a few hundred symbols)
// cost every one of them at start. Its header still gives the types and
// constants. The library is found by its soname through the dynamic
// loader's usual search, never by a path from the environment or the input,
// and stays loaded for the life of the process.
#include <blkid/blkid.h>
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <type_traits>

namespace BlkidCalls {

struct Calls {
  decltype(&blkid_new_probe) newProbe = nullptr;
  decltype(&blkid_free_probe) freeProbe = nullptr;
  decltype(&blkid_probe_set_device) setDevice = nullptr;
  decltype(&blkid_probe_enable_partitions) enablePartitions = nullptr;
  decltype(&blkid_probe_enable_topology) enableTopology = nullptr;
  decltype(&blkid_probe_enable_superblocks) enableSuperblocks = nullptr;
  decltype(&blkid_probe_set_superblocks_flags) setSuperblocksFlags = nullptr;
  decltype(&blkid_probe_filter_superblocks_usage) filterUsage = nullptr;
  decltype(&blkid_do_probe) doProbe = nullptr;
  decltype(&blkid_do_safeprobe) doSafeprobe = nullptr;
  decltype(&blkid_probe_lookup_value) lookupValue = nullptr;
  // Why the calls cannot be made; empty once the library is open with all.
  std::string why;
};

constexpr char kSoname[] = "libblkid.so.1";

// Opens the library on the first call, from any thread.
inline const Calls& Get() {
  static Calls calls;
  static std::once_flag once;
  std::call_once(once, [] {
    dlerror();
    void* library = dlopen(kSoname, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
      const char* message = dlerror();
      calls.why = std::string("libblkid cannot be loaded: ") + (message ? message : kSoname);
      return;
    }
    const auto take = [library](const char* name, auto& to) {
      to = reinterpret_cast<std::remove_reference_t<decltype(to)>>(dlsym(library, name));
      if (to == nullptr && calls.why.empty()) calls.why = std::string(kSoname) + " has no " + name;
    };
    take("blkid_new_probe", calls.newProbe);
    take("blkid_free_probe", calls.freeProbe);
    take("blkid_probe_set_device", calls.setDevice);
    take("blkid_probe_enable_partitions", calls.enablePartitions);
    take("blkid_probe_enable_topology", calls.enableTopology);
    take("blkid_probe_enable_superblocks", calls.enableSuperblocks);
    take("blkid_probe_set_superblocks_flags", calls.setSuperblocksFlags);
    take("blkid_probe_filter_superblocks_usage", calls.filterUsage);
    take("blkid_do_probe", calls.doProbe);
    take("blkid_do_safeprobe", calls.doSafeprobe);
    take("blkid_probe_lookup_value", calls.lookupValue);
  });
  return calls;
}

}  // namespace BlkidCalls
