// The resource store's entry points: a table of open items served from
// memory, each read out of the module file's resource section on open.
#include "hostlibs/pellicor/pellicor.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostlibs/pellicor/detail/elf_section.h"
#include "hostlibs/pellicor/detail/error_chain.h"
#include "hostlibs/pellicor/detail/failure.h"
#include "hostlibs/pellicor/detail/module_file.h"
#include "hostlibs/pellicor/detail/zip_reader.h"

namespace Pellicor {

namespace {

constexpr uint64_t kTagBase = 0x70656C6C00010000ull;
constexpr char kResourceSection[] = ".corvane_res";
// The archive of a module is small; a bigger section is not ours.
constexpr uint64_t kMaxArchiveSize = 256ull << 20;

struct Item {
  std::vector<uint8_t> data;
  size_t position = 0;
  std::optional<Failure> damage;  // set: every request fails with it
  std::optional<Failure> last;    // the last failure, for ResItemLastError
};

struct State {
  std::mutex mutex;
  std::set<uint32_t> stores;
  uint32_t nextStore = 1;
  std::map<uint32_t, std::unique_ptr<Item>> items;
  uint32_t nextItem = 1;
  std::map<std::string, std::vector<uint8_t>> overrides;
};

// Never destroyed: the engine closes its items and store from its own exit
// handlers, which may run after this library's static destructors.
State& TheState() {
  static State* state = new State;
  return *state;
}

// Next free non-zero number; 0 when every number is taken.
template <typename Taken>
uint32_t NextHandle(uint32_t& next, const Taken& isTaken) {
  for (uint64_t tries = 0; tries < 0xFFFFFFFFull; ++tries) {
    const uint32_t h = next++;
    if (next == 0) next = 1;
    if (h != 0 && !isTaken(h)) return h;
  }
  return 0;
}

Outcome LoadFromModule(const char16_t* modulePath, const std::string& name,
                       std::vector<uint8_t>& data, Failure& failure) {
  ModuleFile file;
  if (!OpenModule(modulePath, file)) return Outcome::Absent;
  FileRange range;
  const Outcome where = FindElfSection(file, kResourceSection, range, failure);
  if (where != Outcome::Found) return where;
  if (range.size > kMaxArchiveSize) return Fail(failure, kTagBase + __LINE__, kNotSupported);
  std::vector<uint8_t> archive;
  if (file.ReadAt(range.offset, range.size, archive, failure) != Outcome::Found) {
    return Outcome::Failed;
  }
  return ExtractZipItem(archive, name, data, failure);
}

// Runs `work` on the open item under the lock; false for an unknown handle.
template <typename Work>
bool WithItem(uint32_t handle, const Work& work) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.items.find(handle);
  if (it == s.items.end()) return false;
  return work(*it->second);
}

bool Refuse(Item& item, const Failure& failure) {
  item.last = failure;
  return false;
}

}  // namespace

}  // namespace Pellicor

using namespace Pellicor;

extern "C" {

uint32_t ResStoreOpen(void) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t h = NextHandle(s.nextStore, [&](uint32_t v) { return s.stores.count(v) != 0; });
  if (h != 0) s.stores.insert(h);
  return h;
}

void ResStoreClose(uint32_t store) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stores.erase(store);
}

int ResItemOpenExternal(uint32_t* item, const PellicorChar16* modulePath, const char* name,
                        uint32_t store) {
  if (!item) return 0;
  *item = 0;
  if (!modulePath || !name) return 0;
  State& s = TheState();
  const std::string itemName = name;

  auto entry = std::make_unique<Item>();
  bool haveOverride = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (store != 0 && s.stores.count(store) == 0) return 0;
    auto o = s.overrides.find(itemName);
    if (o != s.overrides.end()) {
      entry->data = o->second;
      haveOverride = true;
    }
  }
  if (!haveOverride) {
    Failure failure;
    switch (LoadFromModule(modulePath, itemName, entry->data, failure)) {
      case Outcome::Found: break;
      case Outcome::Absent: return 0;
      case Outcome::Failed:
        // Known to be there but unusable: a handle whose requests fail says
        // why, where a missing handle could only say "not found".
        entry->data.clear();
        entry->damage = failure;
        break;
    }
  }

  const bool intact = !entry->damage;
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t h = NextHandle(s.nextItem, [&](uint32_t v) { return s.items.count(v) != 0; });
  if (h == 0) return 0;
  s.items.emplace(h, std::move(entry));
  *item = h;
  return intact ? 1 : 0;
}

void ResItemClose(uint32_t item) {
  std::unique_ptr<Item> closing;
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.items.find(item);
  if (it == s.items.end()) return;
  closing = std::move(it->second);
  s.items.erase(it);
}

int ResItemRewind(uint32_t item) {
  return WithItem(item, [](Item& it) {
    if (it.damage) return Refuse(it, *it.damage);
    it.position = 0;
    return true;
  });
}

int ResItemSize(uint32_t item, uint64_t* size) {
  return WithItem(item, [&](Item& it) {
    if (it.damage) return Refuse(it, *it.damage);
    if (!size) return Refuse(it, MakeFailure(kTagBase + __LINE__, kReadError));
    *size = it.data.size();
    return true;
  });
}

int ResItemRead(uint32_t item, void* buffer, uint32_t size, uint32_t* count) {
  return WithItem(item, [&](Item& it) {
    if (it.damage) return Refuse(it, *it.damage);
    if (!count || (!buffer && size != 0)) {
      return Refuse(it, MakeFailure(kTagBase + __LINE__, kReadError));
    }
    const size_t left = it.data.size() - it.position;
    const size_t n = size < left ? size : left;
    if (n != 0) std::memcpy(buffer, it.data.data() + it.position, n);
    it.position += n;
    *count = static_cast<uint32_t>(n);
    return true;
  });
}

int ResItemLastError(uint32_t item, void* buffer, uint32_t bufferSize, uint32_t flags) {
  if (!buffer) return 0;
  return WithItem(item, [&](Item& it) {
    if (!it.last) return false;
    const std::vector<uint8_t> chain = SerializeFailure(*it.last);
    if (chain.size() > bufferSize) return false;
    std::memcpy(buffer, chain.data(), chain.size());
    // A reader that parses the whole buffer stops at a zero code.
    std::memset(static_cast<uint8_t*>(buffer) + chain.size(), 0, bufferSize - chain.size());
    return true;
  });
}

void PellicorSetItemOverride(const char* name, const void* bytes, uint32_t size) {
  if (!name) return;
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!bytes) {
    s.overrides.erase(name);
    return;
  }
  const auto* b = static_cast<const uint8_t*>(bytes);
  s.overrides[name] = std::vector<uint8_t>(b, b + size);
}

}  // extern "C"
