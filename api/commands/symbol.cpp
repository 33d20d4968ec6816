#include "api/commands/symbol.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "api/view/api_error.h"
#include "common/line_tag.h"

namespace Zoapi {
namespace {

// Beyond this many colliding draws the generator is broken, not unlucky.
constexpr int kMaxDraws = 64;

}  // namespace

const Symbol Symbol::Null;

Symbol Symbol::FromText(const std::string& text) {
  Common::Guid guid;
  if (!Common::Guid::FromString(guid, text.c_str())) return Null;
  return Symbol(guid);
}

bool operator<(const Symbol& a, const Symbol& b) {
  if (a.data1 != b.data1) return a.data1 < b.data1;
  if (a.data2 != b.data2) return a.data2 < b.data2;
  if (a.data3 != b.data3) return a.data3 < b.data3;
  return std::memcmp(a.data4, b.data4, sizeof(a.data4)) < 0;
}

Symbol RandomSymbolGenerator::Generate() {
  Common::Guid guid;
  Common::Guid::Generate(guid, 0);
  return Symbol(guid);
}

SymbolMapping::SymbolMapping(boost::shared_ptr<SymbolGenerator> generator) : generator_(std::move(generator)) {}

namespace {

// Changes kept over shared bindings cost every copy and every lookup; past
// about twice the square root of the shared count (at least 64) a copy takes
// bindings of its own instead, so a long run of commands pays a full copy
// only once in many.
bool KeepsSharing(size_t changed, size_t shared) { return changed * changed <= 4 * shared + 4096; }

template <class Map, class Changes>
void Apply(Map& map, const Changes& changes) {
  for (const auto& change : changes) {
    if (change.second)
      map[change.first] = *change.second;
    else
      map.erase(change.first);
  }
}

// The change of the key if there is one, else the shared binding.
template <class Changes, class Map, class Key>
auto LookupIn(const Changes& changes, const Map* map, const Key& key) -> decltype(changes.begin()->second) {
  if (!changes.empty()) {
    const auto changed = changes.find(key);
    if (changed != changes.end()) return changed->second;
  }
  if (map != nullptr) {
    const auto found = map->find(key);
    if (found != map->end()) return found->second;
  }
  return {};
}

// The count is read relaxed: the fence orders this mapping's writes after
// whatever a copy that was dropped on another thread read of the bindings.
template <class T>
bool SoleHolder(const std::shared_ptr<T>& shared) {
  if (shared.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

SymbolMapping::SymbolMapping(const SymbolMapping& other) : generator_(other.generator_), changes_(other.changes_) {
  if (KeepsSharing(other.symbolChanges_.size(), other.SharedCount())) {
    shared_ = other.shared_;
    symbolChanges_ = other.symbolChanges_;
    objectChanges_ = other.objectChanges_;
  } else {
    shared_ = std::make_shared<Bindings>(other.Flattened());
  }
}

SymbolMapping& SymbolMapping::operator=(const SymbolMapping& other) {
  const uint64_t next = std::max(changes_, other.changes_) + 1;
  SymbolMapping copy(other);
  generator_ = std::move(copy.generator_);
  shared_ = std::move(copy.shared_);
  symbolChanges_ = std::move(copy.symbolChanges_);
  objectChanges_ = std::move(copy.objectChanges_);
  changes_ = next;
  return *this;
}

SymbolMapping& SymbolMapping::operator=(SymbolMapping&& other) noexcept {
  const uint64_t next = std::max(changes_, other.changes_) + 1;
  if (this != &other) {
    generator_ = std::move(other.generator_);
    shared_ = std::move(other.shared_);
    symbolChanges_ = std::move(other.symbolChanges_);
    objectChanges_ = std::move(other.objectChanges_);
  }
  changes_ = next;
  return *this;
}

std::optional<Symbol> SymbolMapping::Lookup(const Fdisk::ObjectHandle& handle) const {
  return LookupIn(symbolChanges_, shared_ ? &shared_->symbols : nullptr, handle);
}

std::optional<Fdisk::ObjectHandle> SymbolMapping::Lookup(const Symbol& symbol) const {
  return LookupIn(objectChanges_, shared_ ? &shared_->objects : nullptr, symbol);
}

SymbolMapping::Bindings* SymbolMapping::Owned() {
  const bool unchanged = symbolChanges_.empty() && objectChanges_.empty();
  if (shared_ && unchanged) return SoleHolder(shared_) ? shared_.get() : nullptr;
  if (!shared_)
    shared_ = std::make_shared<Bindings>();
  else if (!SoleHolder(shared_))
    return nullptr;
  Apply(shared_->symbols, symbolChanges_);
  Apply(shared_->objects, objectChanges_);
  symbolChanges_.clear();
  objectChanges_.clear();
  return shared_.get();
}

void SymbolMapping::Bind(const Fdisk::ObjectHandle& handle, const Symbol& symbol) {
  if (Bindings* own = Owned()) {
    own->symbols.emplace(handle, symbol);
    own->objects.emplace(symbol, handle);
    return;
  }
  // As an insertion into the whole map: a key bound already keeps its value.
  if (!Lookup(handle)) symbolChanges_[handle] = symbol;
  if (!Lookup(symbol)) objectChanges_[symbol] = handle;
}

void SymbolMapping::Unbind(const Fdisk::ObjectHandle& handle, const Symbol& symbol) {
  if (Bindings* own = Owned()) {
    own->symbols.erase(handle);
    own->objects.erase(symbol);
    return;
  }
  symbolChanges_[handle].reset();
  objectChanges_[symbol].reset();
}

SymbolMapping::Bindings SymbolMapping::Flattened() const {
  Bindings all;
  if (shared_) all = *shared_;
  Apply(all.symbols, symbolChanges_);
  Apply(all.objects, objectChanges_);
  return all;
}

SymbolMapping::Symbols SymbolMapping::GetSymbols() const {
  Symbols all;
  if (shared_) all = shared_->symbols;
  Apply(all, symbolChanges_);
  return all;
}

SymbolMapping::Objects SymbolMapping::GetObjects() const {
  Objects all;
  if (shared_) all = shared_->objects;
  Apply(all, objectChanges_);
  return all;
}

Symbol SymbolMapping::FindSymbol(const Fdisk::ObjectHandle& handle) const {
  return Lookup(handle).value_or(Symbol::Null);
}

Fdisk::ObjectHandle SymbolMapping::FindObject(Symbol symbol) const {
  return Lookup(symbol).value_or(Fdisk::ObjectHandle());
}

Symbol SymbolMapping::GetOrCreateSymbol(const Fdisk::ObjectHandle& handle) {
  if (const std::optional<Symbol> known = Lookup(handle)) return *known;
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    const Symbol symbol = generator_->Generate();
    if (symbol.IsNull() || Lookup(symbol)) continue;
    ++changes_;
    Bind(handle, symbol);
    return symbol;
  }
  throw Error(COMMON_LINE_TAG, Codes::kSymbolExists, Messages::kSymbolExists);
}

Symbol SymbolMapping::SetSymbol(const Fdisk::ObjectHandle& handle, Symbol symbol) {
  const std::optional<Symbol> bound = Lookup(handle);
  if (bound && *bound != symbol) throw Error(COMMON_LINE_TAG, Codes::kHandleExists, Messages::kHandleExists);
  const std::optional<Fdisk::ObjectHandle> named = Lookup(symbol);
  if (named && *named != handle) throw Error(COMMON_LINE_TAG, Codes::kSymbolExists, Messages::kSymbolExists);
  if (!bound) {
    ++changes_;
    Bind(handle, symbol);
  }
  return symbol;
}

Symbol SymbolMapping::ReplaceObject(const Fdisk::ObjectHandle& oldHandle, const Fdisk::ObjectHandle& newHandle) {
  if (oldHandle == newHandle) return FindSymbol(newHandle);
  const std::optional<Symbol> bound = Lookup(oldHandle);
  if (!bound) throw Error(COMMON_LINE_TAG, Codes::kSymbolUnresolved, Messages::kSymbolUnresolved);
  const Symbol symbol = *bound;
  if (!Lookup(symbol)) throw Error(COMMON_LINE_TAG, Codes::kSymbolUnresolved, Messages::kSymbolUnresolved);
  ++changes_;
  Unbind(oldHandle, symbol);
  return SetSymbol(newHandle, symbol);
}

}  // namespace Zoapi
