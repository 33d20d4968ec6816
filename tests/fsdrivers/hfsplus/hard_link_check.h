#pragma once
// A check of a volume's hard links written from the format, apart from the
// driver: the link records of the catalog against the shared files they name.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/endian.h"
#include "tests/resizer/hfsplus/support/hfsplus_checker.h"
#include "tests/resizer/hfsplus/support/hfsplus_walk.h"

namespace hfsplus_test {

// What the catalog says of hard links, read from its leaf records.
struct LinkCheck {
  std::string problem;                  // empty when sound
  std::map<uint32_t, uint32_t> counts;  // shared file id -> its link count
};

// Every link record ("hlnk", "hfs+") names by its special field a file
// "iNode<n>" of id n in the private folder, whose own special field counts
// the links naming it; no such file is left without a link.
inline LinkCheck CheckHardLinks(const std::string& path) {
  LinkCheck check;
  HfsChecker::VolumeFile volume(path);
  const HfsChecker::Header h = HfsChecker::ParseHeader(volume.Read(1024, 512).data());
  HfsChecker::BTreeHeader tree;
  const std::vector<HfsChecker::Record> records = HfsChecker::LeafRecords(
      volume, h.blockSize, HfsChecker::ForkExtents(volume, h, h.forks[2], 4, 0), tree);
  const HfsChecker::Name privateName = HfsChecker::NameFromUtf8(std::string("\0\0\0\0HFS+ Private Data", 21));
  uint32_t privateId = 0;
  std::map<uint32_t, uint32_t> named;  // link target -> links
  std::map<uint32_t, uint32_t> shared;  // iNode file id -> its count
  for (const HfsChecker::Record& r : records) {
    const uint32_t parent = HfsChecker::Be32(r.key.data() + 2);
    const HfsChecker::Name name = HfsChecker::NameOf(r.key.data() + 8, Common::GetBE16(r.key.data() + 6));
    const uint16_t type = Common::GetBE16(r.data.data());
    if (type == 1 && parent == 2 && name == privateName) privateId = HfsChecker::Be32(r.data.data() + 8);
  }
  for (const HfsChecker::Record& r : records) {
    if (Common::GetBE16(r.data.data()) != 2 || r.data.size() < 248) continue;
    const uint32_t parent = HfsChecker::Be32(r.key.data() + 2);
    const std::string name =
        HfsChecker::Utf8Of(HfsChecker::NameOf(r.key.data() + 8, Common::GetBE16(r.key.data() + 6)));
    const uint32_t id = HfsChecker::Be32(r.data.data() + 8), special = HfsChecker::Be32(r.data.data() + 44);
    if (std::string(r.data.begin() + 48, r.data.begin() + 56) == "hlnkhfs+") ++named[special];
    if (privateId != 0 && parent == privateId) {
      if (name != "iNode" + std::to_string(id)) check.problem = "a shared file named " + name;
      shared[id] = special;
    }
  }
  for (const auto& n : named) {
    const auto s = shared.find(n.first);
    if (s == shared.end()) check.problem = "a link to a missing shared file " + std::to_string(n.first);
    else if (s->second != n.second)
      check.problem = "shared file " + std::to_string(n.first) + " counts " + std::to_string(s->second) +
                      " links, " + std::to_string(n.second) + " name it";
  }
  for (const auto& s : shared)
    if (named.count(s.first) == 0) check.problem = "shared file " + std::to_string(s.first) + " without a link";
  check.counts = shared;
  return check;
}

// The shared file of the catalog walk: the one item named "iNode<n>".
inline const HfsChecker::Item* SharedFile(const HfsChecker::Walk& walk) {
  for (const HfsChecker::Item& item : walk.items)
    if (HfsChecker::Utf8Of(item.name).rfind("iNode", 0) == 0) return &item;
  return nullptr;
}

}  // namespace hfsplus_test
