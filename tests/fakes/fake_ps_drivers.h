/*
 * Plays partition-scheme drivers from an in-memory script, so code above them can run without real
 * partition tables. The raw driver turns the scripted disks, or real ones when it is given some,
 * into portions; scheme drivers take such portions as candidates and match them by tag to schemes
 * in one shared FakePsFamily. Edits find their entry through the portions last read, so
 * ProcessDisks has to come before them. They change a private pending copy, and Refresh rebuilds
 * the visible portions from it. Store moves the pending copy into the family, where the other
 * drivers and clones see it; Reset discards it.
 */
#pragma once
// Stand-in for the scheme drivers (Fdisk::PS::RawDriver, MbrDriver, GptDriver, AppleDriver, LdmDriver and MDDriver replace it).
//
// StubPsDriver answers every operation a concrete driver must supply with
// 0x100401 and holds a fixed portion map; the model's tests derive their
// drivers of one kind from it.
//
// The recording family: FakePsDrivers::Makers() gives a drivers factory a
// fake driver for every kind (raw included), all writing one journal
// ("mbr#1.process(d0,d1)", "gpt#1.store", ...; a driver's label is its kind
// and its creation number, kept by its clones). What lies "on disk" is
// scripted by tags: raw disks (AddRawDisk) and, per lower portion's tag, the
// scheme of one kind with its entries (PutScheme). A driver reads the
// scheme of its own kind inside each candidate it is handed, keeps changes
// pending until Store applies them to the script (and rewrites the image
// named by `image`, if any), and Reset drops them. Errors are scripted per
// label and operation ("gpt#1.store"), each used once.
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/bind_operation_vars.h"
#include "engine/schemes/ps_driver_kinds.h"
#include "engine/schemes/ps_drivers_factory.h"
#include "engine/schemes/ps_location.h"
#include "engine/schemes/ps_raw_driver.h"

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/schemes/ps_driver.h"

namespace Fakes {

class StubPsDriver : public Fdisk::PS::Driver {
 public:
  explicit StubPsDriver(uint32_t type = 0, Fdisk::PS::PortionMap portions = Fdisk::PS::PortionMap())
      : type_(type), portions_(std::move(portions)) {}
  // IdObject and PropertyObjectImpl are virtual bases, so the most derived class has to initialise
  // them. Left out of this list, they would be default-constructed and the clone would not take
  // over the original's identity and properties.
  StubPsDriver(const StubPsDriver& other)
      : IdObject(other), PropertyObjectImpl(other), Driver(other), type_(other.type_), portions_(other.portions_) {}

  std::unique_ptr<Fdisk::PS::Driver> Clone() const override {
    return std::unique_ptr<Fdisk::PS::Driver>(new StubPsDriver(*this));
  }
  void Accept(Fdisk::PS::DriverVisitor&) override {}
  void Accept(Fdisk::PS::DriverVisitor&) const override {}
  Fdisk::PS::Type GetType() const override { return static_cast<Fdisk::PS::Type>(type_); }
  // Ignores the disks and the reread flag: the result is the map given at construction, the same
  // one GetPortions returns.
  const Fdisk::PS::PortionMap& ProcessDisks(const Fdisk::PS::PortionMap&, const Fdisk::PS::PortionMap&,
                                            bool) override {
    return portions_;
  }
  const Fdisk::PS::PortionMap& GetPortions() const override { return portions_; }
  Common::Error CreateScheme(Fdisk::PS::DirectorImpl&, const Fdisk::PS::PortionMap&, const Fdisk::PS::PortionMap&,
                             const Fdisk::PS::PortionMap&, Fdisk::NamedVars::VarContainer&) override {
    return NotImplemented();
  }
  Common::Error RemoveScheme(Fdisk::PS::DirectorImpl&, const Fdisk::PS::PortionMap&, const Fdisk::PS::PortionMap&,
                             const Fdisk::PS::PortionMap&, Fdisk::NamedVars::VarContainer&) override {
    return NotImplemented();
  }
  Fdisk::PS::PortionResult Create(Fdisk::NamedVars::VarContainer&) override {
    // The result type needs some portion even on failure, so Portion(1) fills the place; callers
    // have to look at the error first.
    return Fdisk::PS::PortionResult{NotImplemented(), Fdisk::PS::Portion(1)};
  }
  Fdisk::PS::DeleteResult Delete(Fdisk::NamedVars::VarContainer&) override {
    return Fdisk::PS::DeleteResult{NotImplemented(), 0};
  }
  Common::Error Change(Fdisk::PS::DirectorImpl&, Fdisk::NamedVars::VarContainer&) override { return NotImplemented(); }
  Common::Error ConvertPortion(Fdisk::PS::DirectorImpl&, Fdisk::NamedVars::VarContainer&) override {
    return NotImplemented();
  }
  // Succeeds, unlike the editing calls, so a caller that stores all its drivers can get past a
  // stub.
  Common::Error Store() override { return Common::Error(); }

  static Common::Error NotImplemented() {
    return Common::Error(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented,
                         Common::Msg(Fdisk::Messages::kNotImplemented));
  }

 private:
  uint32_t type_;
  Fdisk::PS::PortionMap portions_;
};

// A table entry of a fake scheme: its tag names it in the script.
class FakePsLocation : public Fdisk::PS::PlainLocation {
 public:
  // The location starts at `start`, has 1 as its second PlainLocation argument and lies in the
  // portion whose id is `lower`. Raw disks lie in nothing and pass 0.
  FakePsLocation(std::string tag, uint32_t lower, uint32_t inner, uint32_t fsHint = 0, bool reserved = false,
                 uint64_t start = 0)
      : PlainLocation(start, 1, lower), tag(std::move(tag)), inner(inner), fsHint(fsHint), reserved(reserved) {}

  std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new FakePsLocation(*this)); }
  uint32_t GetInnerTypes() const override { return inner; }
  uint32_t GetFileSystemHint() const override { return fsHint; }
  bool IsReserved() const override { return reserved; }
  // A location of another class is never equal, even at the same place. Since the tag is compared
  // too, two entries that share a position but have different tags count as different.
  bool operator==(const Location& other) const override {
    const auto* fake = dynamic_cast<const FakePsLocation*>(&other);
    return fake != nullptr && PlainLocation::operator==(other) && fake->tag == tag && fake->inner == inner &&
           fake->fsHint == fsHint;
  }

  std::string tag;
  uint32_t inner;
  uint32_t fsHint;
  bool reserved;
};

// Held through a shared_ptr by the drivers of one factory and their clones. It holds what counts
// as stored, so a scheme written here by one driver is seen by the others at their next Refresh.
struct FakePsFamily {
  // Tags have to be unique across the schemes of a family: ids are handed out by tag, and an edit
  // takes the first entry whose tag matches.
  struct Entry {
    std::string tag;
    uint32_t inner = 0;
    uint32_t fsHint = 0;
    bool free = false;
    bool reserved = false;
    uint64_t start = 0;
  };
  struct Scheme {
    // Compared with the driver's GetType() as a number; a driver leaves schemes of another kind
    // alone.
    uint32_t kind = 0;
    std::vector<Entry> entries;
  };
  struct RawDisk {
    std::string tag;
    uint32_t inner = 0;
    uint32_t fsHint = 0;
  };

  std::vector<std::string> journal;
  std::vector<RawDisk> rawDisks;
  // The stored schemes, by the tag of the portion they lie in.
  std::map<std::string, Scheme> disk;
  // The entries a new scheme starts with; "<tag>" is replaced by the tag of
  // the portion it is laid on.
  std::vector<Entry> newSchemeEntries{Entry{"<tag>.free", 0x807F, 0, true}};
  // Delete leaves free space behind (its id is the replacement).
  bool deleteLeavesFree = false;
  // Keyed by label and operation, as in "gpt#1.store", with the first queued error used first.
  std::map<std::string, std::deque<Common::Error>> errors;
  // Calls whose queued error is thrown rather than returned.
  std::set<std::string> thrown;
  // Scheme kind -> the number of drivers made of it so far, which gives the next label its number.
  std::map<uint32_t, int> created;
  // Rewritten by every Store that applies changes.
  std::string image;

  void AddRawDisk(const std::string& tag, uint32_t inner, uint32_t fsHint = 0) {
    rawDisks.push_back(RawDisk{tag, inner, fsHint});
  }
  // Replaces any scheme already stored under that tag. A driver that has pending changes for the
  // same tag goes on showing those.
  void PutScheme(const std::string& on, uint32_t kind, const std::vector<Entry>& entries) {
    disk[on] = Scheme{kind, entries};
  }
  void FailNext(const std::string& what, const Common::Error& error) { errors[what].push_back(error); }
  // No queue or an empty one means success. A queued success is used up like any other, so
  // FailNext("gpt#1.store", Common::Error()) followed by a real error lets the first store pass
  // and fails the second.
  Common::Error TakeError(const std::string& what) {
    auto it = errors.find(what);
    if (it == errors.end() || it->second.empty()) return Common::Error();
    Common::Error error = it->second.front();
    it->second.pop_front();
    return error;
  }
  void Record(const std::string& event) { journal.push_back(event); }
  // The journal entries that start with `prefix`.
  std::vector<std::string> Entries(const std::string& prefix = "") const {
    // An empty prefix matches every event, so the default argument returns the whole journal in
    // order.
    std::vector<std::string> found;
    for (const auto& event : journal) {
      if (event.compare(0, prefix.size(), prefix) == 0) found.push_back(event);
    }
    return found;
  }
};

// The tag of a portion: a fake entry's own, "disk<id>" for a real raw
// location, "?" for anything else.
inline std::string FakePsTagOf(const Fdisk::PS::Portion& portion) {
  // Fake entries are tried first because their tag is the script's own name for them; a real raw
  // location with disk id 3 gives "disk3", which is then the key to pass to PutScheme.
  if (const auto* fake = dynamic_cast<const FakePsLocation*>(&portion.GetLocation())) return fake->tag;
  if (const Fdisk::PS::RawLocation* raw = Fdisk::PS::FindRawLocation(portion.GetLocation()))
    return "disk" + std::to_string(raw->GetDiskId().GetNumber());
  return "?";
}

// Joins the tags with commas in the map's own order, without a leading comma; an empty map gives
// an empty string.
inline std::string FakePsTags(const Fdisk::PS::PortionMap& portions) {
  std::string tags;
  for (const auto& entry : portions) tags += (tags.empty() ? "" : ",") + FakePsTagOf(entry.second);
  return tags;
}

// Portion ids that stay with their tags across rebuilds and clones.
class FakePsIds {
 public:
  // The first request for a tag takes a fresh id from a temporary IdObject, and later ones return
  // the same id. Without this, each Refresh would give the portions new ids, and a "PortionID" a
  // caller had kept would no longer be found.
  Fdisk::InternalID For(const std::string& tag) {
    auto it = ids_.find(tag);
    if (it == ids_.end()) it = ids_.emplace(tag, Fdisk::IdObject().GetId()).first;
    return it->second;
  }

 private:
  // Copied with its driver, so a clone agrees on the tags seen before the copy. A tag first seen
  // afterwards gets its own id in each of the two.
  std::map<std::string, Fdisk::InternalID> ids_;
};

class FakePsRawDriver : public Fdisk::PS::RawDriver {
 public:
  explicit FakePsRawDriver(std::shared_ptr<FakePsFamily> family) : family_(std::move(family)) {}
  FakePsRawDriver(const FakePsRawDriver& other)
      : IdObject(other), PropertyObjectImpl(other), RawDriver(other), family_(other.family_), ids_(other.ids_),
        portions_(other.portions_) {}

  // Unlike the scheme drivers' clones, this one leaves no journal entry.
  std::unique_ptr<Fdisk::PS::Driver> Clone() const override {
    return std::unique_ptr<Fdisk::PS::Driver>(new FakePsRawDriver(*this));
  }
  const Fdisk::PS::PortionMap& GetPortions() const override { return portions_; }
  // The call is recorded before any error is taken, so failed attempts show in the journal as
  // well. A scripted error returns early and leaves the portions of the previous reading in place.
  Common::Error ProcessComputerDisks(const Fdisk::PS::ComputerDiskMap& disks, bool reread) override {
    family_->Record(std::string("raw.process(reread=") + (reread ? "1" : "0") + ")");
    const Common::Error error = family_->TakeError("raw.process");
    if (error.Failed()) return error;
    if (!disks.empty()) {
      // Real disks: the raw driver's own reading.
      const Common::Error real = RawDriver::ProcessComputerDisks(disks, reread);
      // Copied even when the real reading failed, so that GetPortions shows whatever the base
      // driver holds; the error is still returned.
      portions_ = RawDriver::GetPortions();
      return real;
    }
    // With no real disks the portions are rebuilt from the script on each call, so a disk added by
    // AddRawDisk appears at the next reading under a new id while the earlier ones keep theirs.
    portions_.clear();
    for (const auto& disk : family_->rawDisks) {
      Fdisk::PS::Portion portion(ids_.For(disk.tag), GetId().GetNumber(), 0,
                                 std::unique_ptr<Fdisk::PS::Portion::Location>(
                                     new FakePsLocation(disk.tag, 0, disk.inner, disk.fsHint)));
      portions_.emplace(portion.GetId().GetNumber(), portion);
    }
    return Common::Error();
  }

 private:
  std::shared_ptr<FakePsFamily> family_;
  FakePsIds ids_;
  Fdisk::PS::PortionMap portions_;
};

// `Kind` is the abstract driver class of one scheme, and its GetType() decides which stored
// schemes this driver reads and creates.
template <class Kind>
class FakePsSchemeDriver : public Kind {
 public:
  using PortionMap = Fdisk::PS::PortionMap;
  using Bag = Fdisk::NamedVars::VarContainer;

  FakePsSchemeDriver(std::shared_ptr<FakePsFamily> family, std::string label)
      : family_(std::move(family)), label_(std::move(label)), record_(*this) {}
  // The clone takes the pending changes along, and from then on the two edit apart until one
  // stores. record_ is bound to the new object, since a copied reference would go on showing the
  // original's portions and could outlive it. output_ is left empty because ProcessDisks fills it
  // anew.
  FakePsSchemeDriver(const FakePsSchemeDriver& other)
      : Fdisk::IdObject(other), Fdisk::PropertyObjectImpl(other), Kind(other), family_(other.family_),
        label_(other.label_), ids_(other.ids_), pending_(other.pending_), candidates_(other.candidates_),
        portions_(other.portions_),
        modified_(other.modified_), record_(*this) {}

  const std::string& Label() const { return label_; }

  std::unique_ptr<Fdisk::PS::Driver> Clone() const override {
    family_->Record(label_ + ".clone");
    return std::unique_ptr<Fdisk::PS::Driver>(new FakePsSchemeDriver(*this));
  }
  const Fdisk::PS::Driver::Location* GetSchemeRecord() const override { return &record_; }
  // Returns more than GetPortions does. With candidates d0 holding an MBR scheme and d1 holding
  // none, the MBR driver returns d0's entries plus d1 itself, while GetPortions has d0's entries
  // alone. The reference points at output_, which the next call overwrites.
  const PortionMap& ProcessDisks(const PortionMap& raw, const PortionMap& candidates, bool reread) override {
    family_->Record(label_ + ".process(" + FakePsTags(candidates) + ")");
    // Done before the scripted error is taken, so a reread that then fails has still lost the
    // pending changes.
    if (reread) DropPending();
    const Common::Error error = family_->TakeError(label_ + ".process");
    // The return type has no room for an error, so it leaves as an exception; the candidates of
    // the previous call stay in use.
    if (error.Failed()) Fdisk::Error::Throw(error);
    candidates_ = candidates;
    Refresh();
    // A candidate without a scheme of the driver's kind stays in the layer.
    output_ = portions_;
    for (const auto& candidate : candidates) {
      const std::optional<FakePsFamily::Scheme> scheme = SchemeOn(FakePsTagOf(candidate.second));
      // A candidate with a scheme of the driver's own kind is replaced by that scheme's entries,
      // even when there are none.
      if (!scheme || scheme->kind != static_cast<uint32_t>(this->GetType())) output_.emplace(candidate);
    }
    return output_;
  }
  // The portions as the scheme stands now, over the last candidates.
  void Refresh() {
    portions_.clear();
    for (const auto& candidate : candidates_) {
      const std::string tag = FakePsTagOf(candidate.second);
      const std::optional<FakePsFamily::Scheme> scheme = SchemeOn(tag);
      // Covers a candidate without a scheme, one whose scheme has a pending removal and one whose
      // scheme belongs to another kind.
      if (!scheme || scheme->kind != static_cast<uint32_t>(this->GetType())) continue;
      for (const auto& entry : scheme->entries) {
        // The id comes from the tag, so an entry that was only moved or relabelled in other fields
        // keeps its id. The candidate's key becomes the location's lower id, which ties the entry
        // to the portion it lies in.
        Fdisk::PS::Portion portion(ids_.For(entry.tag), this->GetId().GetNumber(), entry.free ? 1 : 0,
                                   std::unique_ptr<Fdisk::PS::Portion::Location>(new FakePsLocation(
                                       entry.tag, candidate.first, entry.inner, entry.fsHint, entry.reserved,
                                       entry.start)));
        portions_.emplace(portion.GetId().GetNumber(), portion);
      }
    }
  }
  const PortionMap& GetPortions() const override { return portions_; }
  bool IsAvailable() const override { return true; }
  // Lays a scheme on each selected portion, replacing one that is pending or stored there. The new
  // entries show up at once if the portion is among the last candidates.
  Common::Error CreateScheme(Fdisk::PS::DirectorImpl&, const PortionMap& raw, const PortionMap& lower,
                             const PortionMap& selected, Bag&) override {
    family_->Record(label_ + ".createScheme(lower=" + FakePsTags(lower) + ";selected=" + FakePsTags(selected) + ")");
    for (const auto& entry : selected) {
      const std::string tag = FakePsTagOf(entry.second);
      FakePsFamily::Scheme scheme{static_cast<uint32_t>(this->GetType()), {}};
      for (FakePsFamily::Entry fresh : family_->newSchemeEntries) {
        const auto at = fresh.tag.find("<tag>");
        // 5 is the length of "<tag>", and just the first occurrence is replaced: on portion "d0"
        // the default entry "<tag>.free" becomes "d0.free".
        if (at != std::string::npos) fresh.tag.replace(at, 5, tag);
        scheme.entries.push_back(fresh);
      }
      pending_[tag] = scheme;
    }
    modified_ = true;
    Refresh();
    // Taken after the change is made, so a failing call leaves the new scheme pending and the
    // driver modified until Reset. An error whose name is also in `thrown` leaves as an exception
    // instead of a return value.
    const Common::Error error = family_->TakeError(label_ + ".createScheme");
    if (error.Failed() && family_->thrown.count(label_ + ".createScheme") != 0) throw Fdisk::Error(error);
    return error;
  }
  Common::Error RemoveScheme(Fdisk::PS::DirectorImpl&, const PortionMap& raw, const PortionMap& top,
                             const PortionMap& selected, Bag&) override {
    family_->Record(label_ + ".removeScheme(" + FakePsTags(selected) + ")");
    // An empty optional marks a removal. Erasing the key instead would let SchemeOn fall back to
    // the stored scheme and bring it back into view.
    for (const auto& entry : selected) pending_[FakePsTagOf(entry.second)] = std::nullopt;
    modified_ = true;
    Refresh();
    return family_->TakeError(label_ + ".removeScheme");
  }
  // Adds an entry named after the one "PortionID" names, which stays as it is: "d0.free" gives
  // "d0.free+". A scripted error adds nothing, and when no entry is found the result holds the
  // placeholder Portion(1).
  Fdisk::PS::PortionResult Create(Bag& parameters) override {
    family_->Record(label_ + ".create");
    const Common::Error error = family_->TakeError(label_ + ".create");
    std::string lower;
    FakePsFamily::Entry* entry = Find(parameters, lower);
    if (error.Failed() || entry == nullptr) return Fdisk::PS::PortionResult{error, Fdisk::PS::Portion(1)};
    FakePsFamily::Entry made{entry->tag + "+", 0};
    // `entry` may dangle once push_back grows the vector, so nothing below reads it.
    const std::string madeTag = made.tag;
    pending_[lower]->entries.push_back(made);
    modified_ = true;
    Refresh();
    // Has the same id as the portion Refresh has just listed, because both ask ids_ for the same
    // tag; its location carries lower id 0 rather than the real one.
    return Fdisk::PS::PortionResult{error, Fdisk::PS::Portion(ids_.For(madeTag), this->GetId().GetNumber(), 0,
                                                               std::unique_ptr<Fdisk::PS::Portion::Location>(
                                                                   new FakePsLocation(madeTag, 0, 0)))};
  }
  Fdisk::PS::DeleteResult Delete(Bag& parameters) override {
    family_->Record(label_ + ".delete");
    const Common::Error error = family_->TakeError(label_ + ".delete");
    std::string lower;
    FakePsFamily::Entry* entry = Find(parameters, lower);
    if (error.Failed() || entry == nullptr) return Fdisk::PS::DeleteResult{error, 0};
    // A copy, since `entry` points into the vector that is about to lose this element, and the tag
    // is needed again for the free entry.
    const std::string tag = entry->tag;
    auto& entries = pending_[lower]->entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->tag != tag) continue;
      entries.erase(it);
      break;
    }
    modified_ = true;
    // Added before Refresh so that the replacement is already among the portions when its id is
    // returned: deleting "d0.1" leaves "d0.1~free".
    if (family_->deleteLeavesFree) entries.push_back(FakePsFamily::Entry{tag + "~free", 0x807F, 0, true});
    Refresh();
    if (!family_->deleteLeavesFree) return Fdisk::PS::DeleteResult{error, 0};
    return Fdisk::PS::DeleteResult{error, ids_.For(tag + "~free").GetNumber()};
  }
  // Moves the entry on by one sector, so its location changes.
  Common::Error Change(Fdisk::PS::DirectorImpl&, Bag& parameters) override {
    family_->Record(label_ + ".change");
    // The error does not stop the move: a scripted failure still shifts the entry and marks the
    // driver modified, and Reset takes that back.
    const Common::Error error = family_->TakeError(label_ + ".change");
    std::string lower;
    FakePsFamily::Entry* entry = Find(parameters, lower);
    if (entry != nullptr) {
      // Start 0 becomes 1; the tag stays, so the portion keeps its id while its location compares
      // as different.
      ++entry->start;
      modified_ = true;
      Refresh();
    }
    return error;
  }
  Common::Error ConvertPortion(Fdisk::PS::DirectorImpl&, Bag&) override {
    family_->Record(label_ + ".convert");
    return family_->TakeError(label_ + ".convert");
  }
  Common::Error Store() override {
    family_->Record(label_ + ".store");
    const Common::Error error = family_->TakeError(label_ + ".store");
    // Returns before anything is applied, so the changes stay pending and a second Store can still
    // write them.
    if (error.Failed()) return error;
    if (!pending_.empty() && !family_->image.empty()) {
      // Opened for reading and writing, which neither creates nor truncates the file, so the image
      // has to exist already. The label overwrites its first bytes: "gpt#1" replaces five and
      // leaves the rest.
      std::fstream file(family_->image, std::ios::in | std::ios::out | std::ios::binary);
      file.write(label_.data(), static_cast<std::streamsize>(label_.size()));
    }
    for (const auto& entry : pending_) {
      // A pending scheme replaces the stored one under that tag, and an empty optional erases it.
      // The visible portions need no Refresh here, as they were already built from the pending
      // state.
      if (entry.second)
        family_->disk[entry.first] = *entry.second;
      else
        family_->disk.erase(entry.first);
    }
    pending_.clear();
    modified_ = false;
    return Common::Error();
  }
  // Takes no scripted error, so it always reports success.
  Common::Error Reset() override {
    family_->Record(label_ + ".reset");
    DropPending();
    return Common::Error();
  }
  bool IsModified() const override { return modified_; }

 private:
  // A live view of the driver's portions and not a snapshot: it follows each Refresh, and is valid
  // only as long as the driver that contains it.
  class Record : public Fdisk::PS::Driver::Location {
   public:
    explicit Record(const FakePsSchemeDriver& driver) : driver_(driver) {}
    Fdisk::PS::PortionMap GetPortions() const override { return driver_.portions_; }
    DiskMap GetDisks() const override { return DiskMap(); }

   private:
    const FakePsSchemeDriver& driver_;
  };

  void DropPending() {
    pending_.clear();
    modified_ = false;
    // Needed because portions_ may still show the dropped entries; it rebuilds them from the
    // stored schemes over the last candidates.
    Refresh();
  }
  // The scheme as it is now: pending over stored.
  std::optional<FakePsFamily::Scheme> SchemeOn(const std::string& tag) const {
    const auto pending = pending_.find(tag);
    // The key's presence decides, not its value: a pending removal returns an empty optional here
    // and hides the stored scheme.
    if (pending != pending_.end()) return pending->second;
    const auto stored = family_->disk.find(tag);
    if (stored == family_->disk.end()) return std::nullopt;
    return stored->second;
  }
  // The pending entry of the portion "PortionID" names, made pending from
  // the stored scheme when needed; null when the driver has no such portion.
  FakePsFamily::Entry* Find(const Bag& parameters, std::string& lower) {
    // A null result leaves `lower` untouched, so callers have to check the pointer before using
    // it.
    if (!parameters.Has(Fdisk::OperationVars::PortionID)) return nullptr;
    const auto portion = portions_.find(parameters.Get(Fdisk::OperationVars::PortionID).GetNumber());
    if (portion == portions_.end()) return nullptr;
    const auto* location = dynamic_cast<const FakePsLocation*>(&portion->second.GetLocation());
    if (location == nullptr) return nullptr;
    for (const auto& candidate : family_->disk) {
      for (const auto& entry : candidate.second.entries) {
        // The count check keeps an earlier pending edit or removal from being overwritten by the
        // stored scheme. Copying a scheme does not set modified_; the callers do that once they
        // change it.
        if (entry.tag == location->tag && pending_.count(candidate.first) == 0) pending_[candidate.first] = candidate.second;
      }
    }
    for (auto& scheme : pending_) {
      if (!scheme.second) continue;
      for (auto& entry : scheme.second->entries) {
        if (entry.tag != location->tag) continue;
        lower = scheme.first;
        // Points into a vector inside pending_, so it holds until that scheme gains or loses an
        // entry or is dropped.
        return &entry;
      }
    }
    return nullptr;
  }

  std::shared_ptr<FakePsFamily> family_;
  std::string label_;
  FakePsIds ids_;
  // Tag of the lower portion -> its scheme after the edits, or an empty optional for a removal.
  // Tags that are missing here are read from the family.
  std::map<std::string, std::optional<FakePsFamily::Scheme>> pending_;
  // Kept from the last ProcessDisks so that Refresh can rebuild the portions after an edit without
  // being handed them again.
  PortionMap candidates_;
  PortionMap portions_;
  // A member because ProcessDisks returns a reference to it.
  PortionMap output_;
  bool modified_ = false;
  Record record_;
};

// A drivers factory's makers over one family.
inline Fdisk::PS::DriversFactory::DriverMakers FakePsMakers(const std::shared_ptr<FakePsFamily>& family) {
  using Fdisk::PS::Driver;
  using Fdisk::PS::DriversFactory;
  DriversFactory::DriverMakers makers;
  // The makers capture the shared_ptr by value, so they keep the family alive after the caller
  // lets go of it. Raw drivers take no number and are always "raw" in the journal.
  makers[Fdisk::PS::Type::kRaw] = [family](uint32_t) { return std::unique_ptr<Driver>(new FakePsRawDriver(family)); };
  const auto label = [family](uint32_t kind, const char* name) {
    // Counts per kind and starts at 1: an MBR, a GPT and another MBR driver become "mbr#1",
    // "gpt#1" and "mbr#2". The count lives in the family, so a second set of makers over the same
    // family continues it.
    return std::string(name) + "#" + std::to_string(++family->created[kind]);
  };
  makers[Fdisk::PS::Type::kMbr] = [family, label](uint32_t) {
    return std::unique_ptr<Driver>(new FakePsSchemeDriver<Fdisk::PS::MbrDriver>(family, label(2, "mbr")));
  };
  makers[Fdisk::PS::Type::kApple] = [family, label](uint32_t) {
    return std::unique_ptr<Driver>(new FakePsSchemeDriver<Fdisk::PS::AppleDriver>(family, label(4, "apple")));
  };
  makers[Fdisk::PS::Type::kGpt] = [family, label](uint32_t) {
    return std::unique_ptr<Driver>(new FakePsSchemeDriver<Fdisk::PS::GptDriver>(family, label(8, "gpt")));
  };
  makers[Fdisk::PS::Type::kLdm] = [family, label](uint32_t) {
    return std::unique_ptr<Driver>(new FakePsSchemeDriver<Fdisk::PS::LdmDriver>(family, label(16, "ldm")));
  };
  makers[Fdisk::PS::Type::kMD] = [family, label](uint32_t) {
    return std::unique_ptr<Driver>(new FakePsSchemeDriver<Fdisk::PS::MDDriver>(family, label(32, "md")));
  };
  return makers;
}

}  // namespace Fakes
