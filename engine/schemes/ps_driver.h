#pragma once
// The common face of the partition-scheme drivers. A driver belongs to one
// computer: its drivers factory creates and owns it, its director drives it,
// it finds its scheme's portions among the portions of the layer beneath it,
// keeps them, and records changes to them until Store writes them. Failures
// of the operations that return a Common::Error come back as that value;
// the lookups and the operations a driver does not offer throw.
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/error.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/object_visitor.h"
#include "engine/schemes/ps_portion.h"
#include "engine/schemes/ps_type.h"

namespace Fdisk {

class ComputerImpl;
class DiskImpl;

namespace PS {

class DirectorImpl;
class PlainDriver;
class MbrDriver;
class GptDriver;
class AppleDriver;
class RawDriver;
class LdmDriver;
class MDDriver;

// Portions by id, iterated in ascending id: a driver's portions, a director
// layer, the input of a driver run.
using PortionMap = std::map<uint32_t, Portion>;

// A portion map shared by an owner and its copies (a director's device
// maps, a table driver's layers): a copy costs a count, and the first change
// on either side copies the map, so a map no request touches is never
// copied. Every change goes through Mutable; a reference or pointer into the
// map is only good until the next Mutable, which may move this side onto a
// map of its own.
class SharedPortionMap {
 public:
  using const_iterator = PortionMap::const_iterator;
  using key_type = PortionMap::key_type;

  const PortionMap& operator*() const noexcept { return map_ ? *map_ : kEmpty; }
  const PortionMap* operator->() const noexcept { return &**this; }
  const_iterator begin() const noexcept { return (**this).begin(); }
  const_iterator end() const noexcept { return (**this).end(); }
  const_iterator find(const key_type& key) const { return (**this).find(key); }
  size_t count(const key_type& key) const { return (**this).count(key); }
  size_t size() const noexcept { return (**this).size(); }
  bool empty() const noexcept { return (**this).empty(); }
  // The map to change, copied first while another owner holds it.
  PortionMap& Mutable();
  // This side lets its map go (empty from here on) or takes `map` as its
  // own; neither copies nor touches what another owner holds.
  void Clear() noexcept { map_ = WiseObject<PortionMap>(); }
  void Assign(PortionMap map);
  // Another owner holds the same map: Mutable would copy it.
  bool IsShared() const noexcept { return map_ && !map_.unique(); }
  // Whether both hold the very same map (tests of the sharing).
  bool SharesWith(const SharedPortionMap& other) const noexcept { return map_ && map_ == other.map_; }

 private:
  static const PortionMap kEmpty;
  WiseObject<PortionMap> map_;
};

// The computer's disks as its GetDisks answers them, by disk id.
using ComputerDiskMap = std::map<InternalID, WeakObject<DiskImpl>>;

// A change's result: the error (empty or code 0 = success) and the portion
// it produced, the placeholder portion when it produced none.
struct PortionResult {
  Common::Error error;
  Portion portion;
};

// A deletion's result: the error and the id of the portion that took the
// deleted one's place in the driver's layer (0 = none).
struct DeleteResult {
  Common::Error error;
  uint32_t replacement = 0;
};

// One visit pair (non-const, const) per driver kind. The table kinds fall
// back on the plain pair, so a visitor that overrides only that pair sees
// every table driver; the others do nothing unless overridden.
class DriverVisitor {
 public:
  virtual ~DriverVisitor();
  virtual void Visit(MbrDriver& driver);
  virtual void Visit(const MbrDriver& driver);
  virtual void Visit(GptDriver& driver);
  virtual void Visit(const GptDriver& driver);
  virtual void Visit(AppleDriver& driver);
  virtual void Visit(const AppleDriver& driver);
  virtual void Visit(RawDriver&) {}
  virtual void Visit(const RawDriver&) {}
  virtual void Visit(LdmDriver&) {}
  virtual void Visit(const LdmDriver&) {}
  virtual void Visit(MDDriver&) {}
  virtual void Visit(const MDDriver&) {}
  virtual void Visit(PlainDriver&) {}
  virtual void Visit(const PlainDriver&) {}
};

class Driver : public virtual IdObject, public virtual PropertyObjectImpl {
 public:
  // The scheme-wide object a driver keeps while it holds portions (a table
  // driver's store object, the dynamic-disk record, the md layer builder).
  class Location {
   public:
    // The disks the record will write, by disk id; callers lock the keys
    // before a store.
    using DiskMap = std::map<InternalID, WeakObject<DiskImpl>>;

    virtual ~Location();
    virtual PortionMap GetPortions() const = 0;
    virtual DiskMap GetDisks() const = 0;
  };

  // Identifier text per disk id.
  using DiskIdentifierMap = std::map<uint32_t, std::string>;
  // Portion id in the first map -> portion id in the second.
  using PortionIdMap = std::map<uint32_t, uint32_t>;
  // The disk objects the driver serves.
  using WeakObjectList = std::list<WeakObject<DiskImpl>>;

  ~Driver() override;

  // A copy with this driver's id and copies of its portions and pending
  // changes; the caller owns it and binds it with SetComputer.
  virtual std::unique_ptr<Driver> Clone() const = 0;
  // A copy that a request on portion `portion` may be rehearsed on and
  // answers as a Clone would; a driver of many disks may leave out the
  // disks the request cannot reach. The base answers a Clone.
  virtual std::unique_ptr<Driver> CloneForPortion(uint32_t portion) const;
  // Calls the visit pair of the driver's own kind.
  virtual void Accept(DriverVisitor& visitor) = 0;
  virtual void Accept(DriverVisitor& visitor) const = 0;
  // One kind bit; the base answers none.
  virtual Type GetType() const { return Type::kNone; }
  // Owned by the driver; null for a driver without a scheme-wide record.
  virtual const Location* GetSchemeRecord() const { return nullptr; }
  // Finds the driver's portions among `candidates` (the lower layer's
  // portions that admit the driver's kind) over the raw layer; the answer is
  // what GetPortions answers afterwards. Called only through the factory's
  // proxy, which keeps both inputs alive for the driver.
  virtual const PortionMap& ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool reread) = 0;
  // The portions the driver holds. Every concrete driver answers; the base
  // throws 0x100401.
  virtual const PortionMap& GetPortions() const;
  // The identifier of each disk of `disks` the driver holds a table on;
  // an empty list asks for every disk.
  virtual DiskIdentifierMap GetDiskIdentifiers(const std::list<uint32_t>& disks) const;
  // The disks one such request asks for, looked up without walking the
  // list (it names every disk of the computer on each view build).
  class AskedDisks {
   public:
    explicit AskedDisks(const std::list<uint32_t>& disks) : disks_(disks.begin(), disks.end()) {}
    bool Has(uint32_t disk) const { return disks_.empty() || disks_.count(disk) != 0; }

   private:
    std::set<uint32_t> disks_;
  };
  virtual Common::Error RenewDiskIdentifiers(const std::set<uint32_t>& disks);
  virtual PortionIdMap MapPortions(const PortionMap& first, const PortionMap& second) const;
  virtual void SetSchemeType(uint32_t portion, Type type) {}
  // The base throws 0x100401.
  virtual bool IsAvailable() const;
  // The scheme operations: the director hands over itself, its raw layer,
  // the layer the scheme goes on (or comes off) and the selected portions.
  virtual Common::Error CreateScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& lower,
                                     const PortionMap& selected, NamedVars::VarContainer& parameters) = 0;
  virtual Common::Error RemoveScheme(DirectorImpl& director, const PortionMap& raw, const PortionMap& top,
                                     const PortionMap& selected, NamedVars::VarContainer& parameters) = 0;
  // The portion operations; the portion is named by "PortionID".
  virtual PortionResult Create(NamedVars::VarContainer& parameters) = 0;
  virtual DeleteResult Delete(NamedVars::VarContainer& parameters) = 0;
  virtual Common::Error Change(DirectorImpl& director, NamedVars::VarContainer& parameters) = 0;
  virtual Common::Error ConvertPortion(DirectorImpl& director, NamedVars::VarContainer& parameters) = 0;
  // Keeps the portion of "PortionID" as the scheme's own (the dynamic-disk
  // and GPT drivers); the base answers (never throws) 0x100401.
  virtual Common::Error Retain(DirectorImpl& director, NamedVars::VarContainer& parameters);
  // Writes the pending changes.
  virtual Common::Error Store() = 0;
  // Drops the pending changes; the base answers (never throws) 0x100401.
  virtual Common::Error Reset();
  virtual bool IsRebootRequired() const { return false; }
  // True while changes wait for Store.
  virtual bool IsModified() const { return false; }
  // The sectors Store will write, by portion id, each list ascending; a
  // driver that does not tell answers none.
  virtual std::map<uint32_t, std::deque<uint64_t>> GetPendingSectors() const { return {}; }
  virtual Common::Error SetDiskIdentifier(InternalID disk, const std::string& identifier);
  // A copy of the list; an entry whose object is gone is copied as a null
  // reference, not dropped.
  virtual WeakObjectList GetWeakObjects() const;
  virtual void SetComputer(const WeakObject<ComputerImpl>& computer);
  // Whether the driver has created, deleted, changed or imported a portion
  // group on its computer; only the dynamic-disk driver ever answers true.
  virtual bool HasGroupChanges() const { return false; }
  // False when a platform service outside the engine carries the changes
  // out.
  virtual bool AppliesChangesItself() const { return true; }
  // True when a copy made changes that the real computer could not.
  virtual bool HasRestrictedChanges() const { return false; }

  // A null reference once the computer is gone.
  WeakObject<ComputerImpl> GetComputer() const { return computer_; }

 protected:
  Driver();
  // The list is not copied; the computer reference is.
  Driver(const Driver& other);
  Driver& operator=(const Driver&) = delete;

  WeakObjectList& WeakObjects() noexcept { return weakObjects_; }

 private:
  WeakObjectList weakObjects_;
  WeakObject<ComputerImpl> computer_;
};

// Records the driver it visits when that is a table driver (MBR, GPT,
// Apple); stays null for every other kind. T is PlainDriver or
// const PlainDriver.
template <class T>
class DriverDetector : public DriverVisitor {
 public:
  using DriverVisitor::Visit;
  void Visit(T& driver) override { found = &driver; }

  T* found = nullptr;
};

}  // namespace PS
}  // namespace Fdisk
