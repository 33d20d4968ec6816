#include "api/commands/symbol.h"

#include <algorithm>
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

SymbolMapping& SymbolMapping::operator=(const SymbolMapping& other) {
  const uint64_t next = std::max(changes_, other.changes_) + 1;
  generator_ = other.generator_;
  symbols_ = other.symbols_;
  objects_ = other.objects_;
  changes_ = next;
  return *this;
}

SymbolMapping& SymbolMapping::operator=(SymbolMapping&& other) noexcept {
  const uint64_t next = std::max(changes_, other.changes_) + 1;
  generator_ = std::move(other.generator_);
  symbols_ = std::move(other.symbols_);
  objects_ = std::move(other.objects_);
  changes_ = next;
  return *this;
}

Symbol SymbolMapping::FindSymbol(const Fdisk::ObjectHandle& handle) const {
  const auto found = symbols_.find(handle);
  return found == symbols_.end() ? Symbol::Null : found->second;
}

Fdisk::ObjectHandle SymbolMapping::FindObject(Symbol symbol) const {
  const auto found = objects_.find(symbol);
  return found == objects_.end() ? Fdisk::ObjectHandle() : found->second;
}

Symbol SymbolMapping::GetOrCreateSymbol(const Fdisk::ObjectHandle& handle) {
  const auto found = symbols_.find(handle);
  if (found != symbols_.end()) return found->second;
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    const Symbol symbol = generator_->Generate();
    if (symbol.IsNull() || objects_.count(symbol) != 0) continue;
    ++changes_;
    symbols_.emplace(handle, symbol);
    objects_.emplace(symbol, handle);
    return symbol;
  }
  throw Error(COMMON_LINE_TAG, Codes::kSymbolExists, Messages::kSymbolExists);
}

Symbol SymbolMapping::SetSymbol(const Fdisk::ObjectHandle& handle, Symbol symbol) {
  const auto bound = symbols_.find(handle);
  if (bound != symbols_.end() && bound->second != symbol)
    throw Error(COMMON_LINE_TAG, Codes::kHandleExists, Messages::kHandleExists);
  const auto named = objects_.find(symbol);
  if (named != objects_.end() && named->second != handle)
    throw Error(COMMON_LINE_TAG, Codes::kSymbolExists, Messages::kSymbolExists);
  if (bound == symbols_.end()) {
    ++changes_;
    symbols_.emplace(handle, symbol);
    objects_.emplace(symbol, handle);
  }
  return symbol;
}

Symbol SymbolMapping::ReplaceObject(const Fdisk::ObjectHandle& oldHandle, const Fdisk::ObjectHandle& newHandle) {
  if (oldHandle == newHandle) return FindSymbol(newHandle);
  const auto bound = symbols_.find(oldHandle);
  if (bound == symbols_.end()) throw Error(COMMON_LINE_TAG, Codes::kSymbolUnresolved, Messages::kSymbolUnresolved);
  const Symbol symbol = bound->second;
  const auto named = objects_.find(symbol);
  if (named == objects_.end()) throw Error(COMMON_LINE_TAG, Codes::kSymbolUnresolved, Messages::kSymbolUnresolved);
  ++changes_;
  objects_.erase(named);
  symbols_.erase(bound);
  return SetSymbol(newHandle, symbol);
}

}  // namespace Zoapi
