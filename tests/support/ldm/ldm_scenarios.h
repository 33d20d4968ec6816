#pragma once
// The table of dynamic-disk scenarios the tests generate images of: both
// partition tables with both sector sizes, every volume layout, and the
// database states a reader has to sort out (missing, offline and stale
// disks, a second group, damaged or newer copies, both record revisions,
// records of several fragments).
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ldm/ldm_image_generator.h"

namespace LdmTest {

namespace detail {

// GUIDs of one process: the outside reader looks at every block device of
// the machine, so images that another test has on a loop device at the same
// time must not pass for members of these groups.
inline uint64_t ProcessSalt() {
  static const uint64_t salt = (static_cast<uint64_t>(getpid()) & 0xFFFFFF) << 16;
  return salt;
}

inline std::string TestGuid(uint32_t scenario, uint32_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", 0x1dc0a000u + scenario, 0x5e00u + n,
                (scenario * 7 + n) & 0xFFF, (n * 13) & 0xFFF,
                static_cast<unsigned long long>(ProcessSalt() + scenario * 256 + n));
  return text;
}

// A GUID text that reads the same whether its first three groups are taken
// byte-reversed or in stored order.
inline std::string SymmetricGuid(uint32_t scenario, uint32_t n) {
  const uint32_t a = (0x1d + scenario) & 0xFF, b = (0xc0 + n) & 0xFF;
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-4444-8%03x-%012llx", a, b, b, a, n & 0xFF, n & 0xFF,
                (n * 13) & 0xFFF, static_cast<unsigned long long>(ProcessSalt() + scenario * 256 + n));
  return text;
}

class Builder {
 public:
  Builder(uint32_t index, const std::string& name) : index_(index) { s_.name = name; }

  size_t AddGroup(const std::string& name) {
    Group g;
    g.name = name;
    g.guid = TestGuid(index_, next_++);
    g.hostId = TestGuid(index_, 900);
    s_.groups.push_back(g);
    return s_.groups.size() - 1;
  }
  size_t AddDisk(size_t group, Table table, uint32_t sectorSize) {
    Disk d;
    d.name = Name("Disk", s_.groups[group].disks.size() + 1, s_.groups[group].longNames);
    d.guid = symmetric_ ? SymmetricGuid(index_, next_++) : TestGuid(index_, next_++);
    d.sectorSize = sectorSize;
    d.table = table;
    d.sectors = (8ull << 20) / sectorSize;
    s_.disks.push_back(d);
    s_.groups[group].disks.push_back(s_.disks.size() - 1);
    return s_.disks.size() - 1;
  }
  Group& G(size_t g) { return s_.groups[g]; }
  Disk& D(size_t d) { return s_.disks[d]; }

  // A volume over `disks`, each extent `chunk` sectors placed at the next
  // free sector of its disk's logical region.
  void AddVolume(size_t group, Layout layout, const std::vector<size_t>& disks, uint64_t chunk) {
    Volume v;
    Group& g = s_.groups[group];
    v.name = Name("Volume", g.volumes.size() + 1, g.longNames);
    v.layout = layout;
    const uint64_t stripe = (64u << 10) / s_.disks[disks[0]].sectorSize;
    auto take = [&](size_t disk, uint64_t size) {
      SubDisk sd;
      sd.disk = disk;
      sd.diskStart = used_[disk];
      sd.size = size;
      used_[disk] += size;
      return sd;
    };
    switch (layout) {
      case Layout::kSimple:
      case Layout::kSpanned: {
        Plex p;
        for (size_t d : disks) {
          SubDisk sd = take(d, chunk);
          sd.volumeOffset = v.size;
          v.size += chunk;
          p.subDisks.push_back(sd);
        }
        v.plexes.push_back(p);
        break;
      }
      case Layout::kMirror:
        for (size_t d : disks) {
          Plex p;
          p.subDisks.push_back(take(d, chunk));
          v.plexes.push_back(p);
        }
        v.size = chunk;
        break;
      case Layout::kStripe:
      case Layout::kRaid5:
      case Layout::kRaid5Nt4: {
        Plex p;
        for (size_t i = 0; i < disks.size(); ++i) {
          SubDisk sd = take(disks[i], chunk);
          sd.column = static_cast<uint32_t>(i);
          p.subDisks.push_back(sd);
        }
        v.plexes.push_back(p);
        v.stripeSize = stripe;
        v.columns = static_cast<uint32_t>(disks.size());
        v.size = chunk * (layout == Layout::kStripe ? disks.size() : disks.size() - 1);
        break;
      }
    }
    g.volumes.push_back(v);
  }

  void SymmetricDiskGuids() { symmetric_ = true; }
  Scenario Take() { return s_; }

  // Long names leave room for the "-01" of sub-disk and plex names within
  // the 31 characters a record name holds.
  static std::string Name(const std::string& stem, size_t n, bool longName) {
    std::string name = stem + std::to_string(n);
    if (longName) name.resize(28, '_');
    return name;
  }
  Scenario& S() { return s_; }

 private:
  uint32_t index_;
  uint32_t next_ = 1;
  bool symmetric_ = false;
  Scenario s_;
  std::map<size_t, uint64_t> used_;
};

// Three disks of one table and sector size with a volume of every layout.
inline Scenario EveryLayout(uint32_t index, const std::string& name, Table table, uint32_t ss,
                            uint8_t revision, bool shifted = false, bool symmetric = false) {
  Builder b(index, name);
  if (symmetric) b.SymmetricDiskGuids();
  const size_t g = b.AddGroup("CorvDg" + std::to_string(index));
  b.G(g).diskRevision = revision;
  b.G(g).groupRevision = revision;
  const size_t d1 = b.AddDisk(g, table, ss), d2 = b.AddDisk(g, table, ss), d3 = b.AddDisk(g, table, ss);
  for (size_t d : {d1, d2, d3}) b.D(d).shiftedToc = shifted;
  const uint64_t chunk = (256u << 10) / ss;
  b.AddVolume(g, Layout::kSimple, {d1}, 2 * chunk);
  b.AddVolume(g, Layout::kSpanned, {d1, d2}, chunk);
  b.AddVolume(g, Layout::kStripe, {d1, d2}, chunk);
  b.AddVolume(g, Layout::kMirror, {d2, d3}, chunk);
  b.AddVolume(g, Layout::kRaid5, {d1, d2, d3}, chunk);
  b.AddVolume(g, Layout::kRaid5Nt4, {d1, d2, d3}, chunk);
  return b.Take();
}

// Two disks with a spanned and a mirrored volume; `edit` then marks the
// second disk or its copy.
template <typename Edit>
inline Scenario Pair(uint32_t index, const std::string& name, Table table, Edit edit, uint32_t ss = 512) {
  Builder b(index, name);
  const size_t g = b.AddGroup("CorvDg" + std::to_string(index));
  const size_t d1 = b.AddDisk(g, table, ss), d2 = b.AddDisk(g, table, ss);
  const uint64_t chunk = (256u << 10) / ss;
  b.AddVolume(g, Layout::kSpanned, {d1, d2}, chunk);
  b.AddVolume(g, Layout::kMirror, {d1, d2}, chunk);
  edit(b.S(), b.D(d2));
  return b.Take();
}

}  // namespace detail

inline std::vector<Scenario> AllScenarios() {
  using detail::Pair;
  std::vector<Scenario> all;
  uint32_t i = 0;
  all.push_back(detail::EveryLayout(++i, "mbr512", Table::kMbr, 512, 3));
  all.push_back(detail::EveryLayout(++i, "gpt512", Table::kGpt, 512, 3));
  all.push_back(detail::EveryLayout(++i, "mbr4k", Table::kMbr, 4096, 3, true));
  // Revision-4 disk records keep a disk's GUID as 16 bytes, whose first
  // groups the outside reader takes in stored order; these disks have GUIDs
  // that read the same either way, "rev4" ordinary ones.
  all.push_back(detail::EveryLayout(++i, "gpt4k", Table::kGpt, 4096, 4, true, true));
  all.push_back(detail::EveryLayout(++i, "rev4", Table::kMbr, 512, 4));
  all.push_back(Pair(++i, "missing", Table::kMbr, [](Scenario&, Disk& d) { d.present = false; }));
  all.push_back(Pair(++i, "offline", Table::kGpt, [](Scenario&, Disk& d) { d.offline = true; }));
  all.push_back(Pair(++i, "older", Table::kMbr, [](Scenario&, Disk& d) { d.faults.vmdbTimeShift = -10000000; }));
  all.push_back(Pair(++i, "othercommit", Table::kMbr, [](Scenario& s, Disk& d) {
    d.faults.commitIdShift = 1;
    s.refusedGroup = 0;
  }));
  all.push_back(Pair(++i, "damagedtoc", Table::kGpt, [](Scenario&, Disk& d) { d.faults.damagedToc = true; }));
  all.push_back(Pair(++i, "vmdb411", Table::kMbr, [](Scenario& s, Disk& d) {
    d.faults.vmdbMinor = 11;
    s.readerSkips = true;
  }));
  // The layout a conversion gives a new 4096-byte database; ldmtool looks
  // for a table of contents where it keeps the VMDB.
  all.push_back(Pair(++i, "fresh4k", Table::kMbr, [](Scenario& s, Disk&) { s.readerMissesToc = true; }, 4096));
  {
    detail::Builder b(++i, "twogroups");
    const size_t g1 = b.AddGroup("CorvDgA"), g2 = b.AddGroup("CorvDgB");
    const size_t a = b.AddDisk(g1, Table::kMbr, 512), c = b.AddDisk(g2, Table::kGpt, 512);
    b.AddVolume(g1, Layout::kSimple, {a}, 1024);
    b.AddVolume(g2, Layout::kSimple, {c}, 2048);
    all.push_back(b.Take());
  }
  {
    detail::Builder b(++i, "fragments");
    const size_t g = b.AddGroup("CorvDgLongRecords");
    b.G(g).longNames = true;
    b.G(g).reversedFragments = true;
    b.SymmetricDiskGuids();
    b.G(g).diskRevision = 4;
    const size_t a = b.AddDisk(g, Table::kMbr, 512), c = b.AddDisk(g, Table::kMbr, 512);
    b.AddVolume(g, Layout::kSpanned, {a, c}, 512);
    b.AddVolume(g, Layout::kStripe, {a, c}, 512);
    all.push_back(b.Take());
  }
  return all;
}

// The sectors of a group's present disks that no sub-disk takes.
inline uint64_t FreeSectorsOf(const Scenario& s, const Group& g) {
  uint64_t total = 0;
  for (size_t d : g.disks) {
    if (!s.disks[d].present) continue;
    uint64_t used = 0;
    for (const auto& v : g.volumes)
      for (const auto& p : v.plexes)
        for (const auto& sd : p.subDisks)
          if (sd.disk == d) used += sd.size;
    total += s.disks[d].logicalSize - used;
  }
  return total;
}

}  // namespace LdmTest
