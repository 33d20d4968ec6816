/*
 * Builds in-memory computers, disks, groups and spaces for tests, with no real disk behind them.
 * Symbols made from small numbers tie the parts together: a piece names its device by symbol, and
 * LinkComputer later turns that name into a pointer. The usual path is pieces, then a space, then
 * a group, then MakeLocal, which links the finished tree. Two observers complete the set: one
 * collects trace lines in storage shared per component, the other counts calls for a computer's
 * groups.
 */
#pragma once
// Small views of the object model built by hand, as the view builder would:
// children first, each wrapped in a shared pointer at once, then the owner
// links. Also a capture of a component's level-1 debug lines.
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "api/model/computer.h"
#include "api/model/disk_group.h"
#include "api/model/disk_space_visitors.h"
#include "api/model/free_space.h"
#include "api/view/api_error.h"
#include "api/view/view.h"
#include "common/trace.h"
#include "engine/core/property_keys.h"
#include "tests/fakes/fake_computer_list_view.h"

namespace ApiTest {

using boost::shared_ptr;
using Zoapi::Symbol;

// Only data1 varies, so the same number gives the same symbol again, which is how a piece and its
// disk are matched.
inline Symbol Sym(uint32_t n) {
  Common::Guid guid;
  guid.data1 = n;
  return Symbol(guid);
}

// The symbol stored here is the device's, not the piece's own; no device is attached until
// LinkComputer finds one with that symbol.
inline shared_ptr<Zoapi::DeviceSpace> Piece(Symbol device, uint64_t start, uint64_t size, uint32_t plex = 0) {
  return shared_ptr<Zoapi::DeviceSpace>(
      new Zoapi::DeviceSpace(device, start, size, Zoapi::SchemeNameList{Zoapi::SchemeNames::kMbr}, plex, 0, 0));
}

// The fourteen kinds that have a class, in the visitors' list order.
enum class Kind {
  // The order matters beyond the list: the short MakeSpace derives symbols from these values, 0 to
  // 13.
  MbrVolume, ApmVolume, GptVolume, RawVolume, LdmVolume, MdVolume, UnsupportedVolume,
  MbrFree, ApmFree, GptFree, RawFree, LdmFree, MdFree, UnsupportedFree
};
constexpr Kind kAllKinds[] = {Kind::MbrVolume, Kind::ApmVolume, Kind::GptVolume, Kind::RawVolume, Kind::LdmVolume,
                              Kind::MdVolume, Kind::UnsupportedVolume, Kind::MbrFree, Kind::ApmFree,
                              Kind::GptFree, Kind::RawFree, Kind::LdmFree, Kind::MdFree, Kind::UnsupportedFree};

// Any size already in the params is overwritten by the sum of the pieces, so pieces of 100 and 50
// give 150, and an empty list gives 0. The params are taken by value, leaving the caller's copy
// unchanged.
template <class Volume, class Params>
shared_ptr<Zoapi::DiskSpace> NewVolume(Symbol symbol, const Zoapi::DeviceSpaceList& pieces, Params params) {
  uint64_t size = 0;
  for (const auto& piece : pieces) size += piece->GetSize();
  params.size = size;
  return shared_ptr<Zoapi::DiskSpace>(new Volume(symbol, {}, {}, pieces, params));
}

template <class Free>
shared_ptr<Zoapi::DiskSpace> NewFree(Symbol symbol, const Zoapi::DeviceSpaceList& pieces) {
  return shared_ptr<Zoapi::DiskSpace>(new Free(symbol, pieces));
}

inline shared_ptr<Zoapi::DiskSpace> MakeSpace(Kind kind, Symbol symbol, const Zoapi::DeviceSpaceList& pieces) {
  namespace PS = Zoapi::PS;
  switch (kind) {
    case Kind::MbrVolume:
      return NewVolume<Zoapi::MbrVolume>(symbol, pieces, PS::Mbr::VolumeParams());
    case Kind::ApmVolume:
      return NewVolume<Zoapi::ApmVolume>(symbol, pieces, PS::Apm::VolumeParams());
    case Kind::GptVolume:
      return NewVolume<Zoapi::GptVolume>(symbol, pieces, PS::Gpt::VolumeParams());
    case Kind::RawVolume:
      return NewVolume<Zoapi::RawVolume>(symbol, pieces, PS::Raw::VolumeParams());
    case Kind::LdmVolume:
      return NewVolume<Zoapi::LdmVolume>(symbol, pieces, PS::Ldm::VolumeParams());
    case Kind::MdVolume:
      return NewVolume<Zoapi::MdVolume>(symbol, pieces, PS::Md::VolumeParams());
    case Kind::UnsupportedVolume:
      return NewVolume<Zoapi::UnsupportedVolume>(symbol, pieces, PS::VolumeParamsBase());
    case Kind::MbrFree:
      return NewFree<Zoapi::MbrFreeSpace>(symbol, pieces);
    case Kind::ApmFree:
      return NewFree<Zoapi::ApmFreeSpace>(symbol, pieces);
    case Kind::GptFree:
      return NewFree<Zoapi::GptFreeSpace>(symbol, pieces);
    case Kind::RawFree:
      return NewFree<Zoapi::RawFreeSpace>(symbol, pieces);
    case Kind::LdmFree:
      return NewFree<Zoapi::LdmFreeSpace>(symbol, pieces);
    case Kind::MdFree:
      return NewFree<Zoapi::MdFreeSpace>(symbol, pieces);
    case Kind::UnsupportedFree:
      return NewFree<Zoapi::UnsupportedFreeSpace>(symbol, pieces);
  }
  // Reached only by a value that is no enumerator, and then the result is a null pointer.
  return shared_ptr<Zoapi::DiskSpace>();
}

// Symbols run from 100 for MbrVolume to 113 for UnsupportedFree. Two spaces of one kind made this
// way share a symbol, so use the longer overload when they must differ.
inline shared_ptr<Zoapi::DiskSpace> MakeSpace(Kind kind, Symbol device = Sym(1)) {
  return MakeSpace(kind, Sym(100 + static_cast<uint32_t>(kind)), {Piece(device, 2048, 100)});
}

// The third locus value is a whole-number division by 63 * 255 = 16065, so 131072 sectors give 8,
// and the last is 131071. Pass at least one sector: with zero, the unsigned subtraction wraps to
// the largest 64-bit value.
inline Fdisk::NamedVars::VarContainer DiskBag(uint64_t sectors, uint32_t sectorSize = 512) {
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Fdisk::DiskKeys::kSectorSize, sectorSize);
  (void)bag.Set(Fdisk::DiskKeys::kAdvancedLocus, Fdisk::AdvancedLocus{63, 254, sectors / (63 * 255), sectors - 1});
  return bag;
}

inline shared_ptr<Zoapi::FixedDisk> MakeFixed(Symbol symbol, const Fdisk::NamedVars::VarContainer& bag) {
  return shared_ptr<Zoapi::FixedDisk>(
      new Zoapi::FixedDisk(symbol, {}, bag, Zoapi::SchemeNameList{Zoapi::SchemeNames::kMbr, Zoapi::SchemeNames::kRaw}));
}

inline shared_ptr<Zoapi::MissingDisk> MakeMissing(Symbol symbol) {
  return shared_ptr<Zoapi::MissingDisk>(new Zoapi::MissingDisk(symbol, Zoapi::SchemeNames::kLdm));
}

// Sets the spaces' owner only once a shared pointer holds the group, as the owner link is made
// from that pointer. The group's own owner and the pieces' devices are left to LinkComputer.
inline shared_ptr<Zoapi::DiskGroup> MakeGroup(Symbol symbol, const Zoapi::DiskSpaceList& spaces,
                                              const Zoapi::DeviceList& devices,
                                              const char* scheme = Zoapi::SchemeNames::kMbr) {
  shared_ptr<Zoapi::PS::GroupParamsBase> params(new Zoapi::PS::GroupParamsBase{scheme, 512, 0});
  shared_ptr<Zoapi::DiskGroup> group(new Zoapi::DiskGroup(symbol, spaces, devices, params));
  for (const auto& space : spaces) space->SetOwner(group);
  return group;
}

// Links every device space to the device of its symbol, the disk spaces to
// their groups, and the devices, groups and systems to the computer.
template <class Computer>
void LinkComputer(const shared_ptr<Computer>& computer) {
  const shared_ptr<Zoapi::Computer> owner(computer);
  // Gathered before the groups are walked, so each piece can be looked up among all disks. A piece
  // whose symbol matches no disk gets no device here; if two disks share a symbol, the later one
  // wins.
  std::vector<shared_ptr<Zoapi::Device>> devices;
  for (auto disks = owner->GetDisks(); disks.IsValid(); disks.Next()) {
    disks.Current()->SetOwner(owner);
    devices.push_back(disks.Current());
  }
  for (auto groups = owner->GetDiskGroups(); groups.IsValid(); groups.Next()) {
    groups.Current()->SetOwner(owner);
    for (auto spaces = groups.Current()->GetDiskSpaces(); spaces.IsValid(); spaces.Next()) {
      // Repeats what MakeGroup did, so groups built without it are linked as well.
      spaces.Current()->SetOwner(groups.Current());
      for (auto pieces = spaces.Current()->GetDeviceSpaces(); pieces.IsValid(); pieces.Next())
        for (const auto& device : devices)
          if (device->GetSymbol() == pieces.Current()->GetSymbol()) pieces.Current()->SetDevice(device);
    }
  }
  for (auto systems = owner->GetOperatingSystems(); systems.IsValid(); systems.Next())
    systems.Current()->SetOwner(owner);
}

// Linking has to follow construction, because the owner links need a shared pointer to the
// finished computer.
inline shared_ptr<Zoapi::LocalComputer> MakeLocal(Symbol symbol, const Zoapi::DiskList& disks,
                                                  const Zoapi::DiskGroupList& groups,
                                                  const Zoapi::OperatingSystemRecord& systems = {}) {
  shared_ptr<Zoapi::LocalComputer> computer(new Zoapi::LocalComputer(symbol, disks, groups, systems));
  LinkComputer(computer);
  return computer;
}

// A view over a list of computers, in list order.
using FakeView = Fakes::ComputerListView;

// The level-1 debug lines of one trace component while it lives.
template <uint32_t Component>
class DebugLinesOf {
 public:
  // Clears first, so lines left by an earlier object of the same component do not show up in this
  // one.
  DebugLinesOf() {
    Lines().clear();
    Common::SetBelowThresholdTap(&Tap);
  }
  // Removes the tap whoever set it, so keep one capture alive at a time: when an inner one ends,
  // the outer one stops receiving lines.
  ~DebugLinesOf() { Common::SetBelowThresholdTap(nullptr); }
  // Hands over the lines and leaves the store empty, so a second call returns only what was traced
  // in between.
  std::vector<std::u16string> Take() {
    std::vector<std::u16string> lines;
    lines.swap(Lines());
    return lines;
  }

 private:
  // Static because the tap is a plain function with no object to write to. Each Component value
  // has its own store.
  static std::vector<std::u16string>& Lines() {
    static std::vector<std::u16string> lines;
    return lines;
  }
  static void Tap(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
    if (level == 1 && component == Component) Lines().push_back(text);
  }
};

// The API's.
using DebugLines = DebugLinesOf<54>;

// Widens byte by byte without decoding, so it is right for ASCII only; a two-byte UTF-8 character
// would become two units.
inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A local computer that counts the walks of its groups.
class CountingComputer : public Zoapi::LocalComputer {
 public:
  using Zoapi::LocalComputer::LocalComputer;
  // Counts calls, not steps: asking for the enumerator adds one even if it is never advanced. Only
  // this const overload counts; the using line below brings back the others, which this
  // declaration would otherwise hide.
  Zoapi::Enumerator<shared_ptr<const Zoapi::DiskGroup>> GetDiskGroups() const override {
    ++walks;
    return Zoapi::LocalComputer::GetDiskGroups();
  }
  using Zoapi::LocalComputer::GetDiskGroups;
  // Mutable because the counting method is const. Nothing resets it here, so compare against a
  // value read beforehand or start with a new object.
  mutable int walks = 0;
};

}  // namespace ApiTest
