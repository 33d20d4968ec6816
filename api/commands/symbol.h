#pragma once
// Symbols: the stable 16-byte names by which commands, parameter bags and
// the objects of a view refer to computers, devices, portions, groups and
// operating systems; and the symbol table of a view, which binds engine
// handles to symbols in both directions.
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/guid.h"
#include "engine/core/base/object_bases.h"

namespace Zoapi {

class Symbol : public Common::Guid {
 public:
  // Sixteen zero bytes.
  static const Symbol Null;

  Symbol() = default;
  explicit Symbol(const Common::Guid& guid) : Common::Guid(guid) {}

  // Upper-case GUID text without braces.
  std::string ToText() const { return Common::Guid::ToString(*this); }
  // Text that does not parse gives the null symbol.
  static Symbol FromText(const std::string& text);
  bool IsNull() const { return *this == Null; }
  const Common::Guid& GetGuid() const noexcept { return *this; }
  Common::Guid& GetGuid() noexcept { return *this; }

  // All sixteen bytes.
  friend bool operator==(const Symbol& a, const Symbol& b) {
    return static_cast<const Common::Guid&>(a) == static_cast<const Common::Guid&>(b);
  }
  friend bool operator!=(const Symbol& a, const Symbol& b) { return !(a == b); }
  // data1, data2, data3 as unsigned numbers, then data4 byte by byte.
  friend bool operator<(const Symbol& a, const Symbol& b);
};

class SymbolGenerator {
 public:
  virtual ~SymbolGenerator() = default;
  virtual Symbol Generate() = 0;
};

// Version-4 random GUIDs from the process's random source.
class RandomSymbolGenerator : public SymbolGenerator {
 public:
  Symbol Generate() override;
};

class SymbolMapping {
 public:
  using Symbols = std::map<Fdisk::ObjectHandle, Symbol>;
  using Objects = std::map<Symbol, Fdisk::ObjectHandle>;

  explicit SymbolMapping(boost::shared_ptr<SymbolGenerator> generator);
  // A copy shares the generator and holds both maps and the change count.
  // The bindings themselves are shared until either side changes: each
  // command's stored mapping costs its own changes, not every symbol.
  SymbolMapping(const SymbolMapping& other);
  SymbolMapping(SymbolMapping&&) = default;
  // An assignment counts as a change of the target.
  SymbolMapping& operator=(const SymbolMapping& other);
  SymbolMapping& operator=(SymbolMapping&& other) noexcept;

  // The null symbol when unknown.
  Symbol FindSymbol(const Fdisk::ObjectHandle& handle) const;
  // The empty handle when unknown.
  Fdisk::ObjectHandle FindObject(Symbol symbol) const;
  // A symbol drawn for a new handle never names another object: a draw that
  // collides (or is null) is drawn again.
  Symbol GetOrCreateSymbol(const Fdisk::ObjectHandle& handle);
  // 0x360259 when the handle has another symbol, 0x36025A when the symbol
  // names another handle; a failure changes nothing.
  Symbol SetSymbol(const Fdisk::ObjectHandle& handle, Symbol symbol);
  // Moves the old handle's symbol to the new one; 0x360258 when the old
  // handle or its symbol is unknown.
  Symbol ReplaceObject(const Fdisk::ObjectHandle& oldHandle, const Fdisk::ObjectHandle& newHandle);

  // Every binding, in key order.
  Symbols GetSymbols() const;
  Objects GetObjects() const;
  // Grows with every change of the maps (a failed ReplaceObject that
  // unbound the old handle included) and never falls: a mapping whose
  // count is what a copy of another had holds what that copy held.
  uint64_t GetChangeCount() const noexcept { return changes_; }

 private:
  struct Bindings {
    Symbols symbols;
    Objects objects;
  };
  // Over the shared bindings: a binding made, or (empty) one undone.
  using SymbolChanges = std::map<Fdisk::ObjectHandle, std::optional<Symbol>>;
  using ObjectChanges = std::map<Symbol, std::optional<Fdisk::ObjectHandle>>;

  std::optional<Symbol> Lookup(const Fdisk::ObjectHandle& handle) const;
  std::optional<Fdisk::ObjectHandle> Lookup(const Symbol& symbol) const;
  // The bindings to change in place when no other mapping shares them,
  // with the changes folded in; null otherwise.
  Bindings* Owned();
  void Bind(const Fdisk::ObjectHandle& handle, const Symbol& symbol);
  void Unbind(const Fdisk::ObjectHandle& handle, const Symbol& symbol);
  Bindings Flattened() const;
  size_t SharedCount() const noexcept { return shared_ ? shared_->symbols.size() : 0; }

  boost::shared_ptr<SymbolGenerator> generator_;
  // Never changed while another mapping holds it.
  std::shared_ptr<Bindings> shared_;
  SymbolChanges symbolChanges_;
  ObjectChanges objectChanges_;
  uint64_t changes_ = 0;
};

}  // namespace Zoapi
