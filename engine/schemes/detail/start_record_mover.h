#pragma once
// The start records of a table driver's disks (disk -> start -> portion id)
// follow a portion moved back to its stored id: on each disk, the first
// record by start that names the portion. The records are found through
// their ids, so a rebuild costs no walk of every disk per move.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace Fdisk {
namespace PS {
namespace Detail {

class StartRecordMover {
 public:
  using Records = std::map<uint64_t, uint32_t>;
  using StartIndex = std::map<uint32_t, Records>;

  explicit StartRecordMover(StartIndex& starts) {
    for (auto& disk : starts)
      for (auto it = disk.second.begin(); it != disk.second.end(); ++it) byId_[it->second].emplace_back(&disk.second, it);
  }

  // The records of `now` (the first of each disk) now name `stored`.
  void Move(uint32_t stored, uint32_t now) {
    const auto found = byId_.find(now);
    if (found == byId_.end()) return;
    std::vector<Record> named;
    named.swap(found->second);
    std::map<Records*, size_t> first;
    for (size_t i = 0; i < named.size(); ++i) {
      const auto seen = first.emplace(named[i].first, i);
      if (!seen.second && named[i].second->first < named[seen.first->second].second->first) seen.first->second = i;
    }
    std::vector<bool> moved(named.size(), false);
    for (const auto& disk : first) moved[disk.second] = true;
    std::vector<Record>& still = byId_[now];
    std::vector<Record>& taken = byId_[stored];
    for (size_t i = 0; i < named.size(); ++i) {
      if (!moved[i]) {
        still.push_back(named[i]);
        continue;
      }
      named[i].second->second = stored;
      taken.push_back(named[i]);
    }
  }

 private:
  using Record = std::pair<Records*, Records::iterator>;
  std::map<uint32_t, std::vector<Record>> byId_;
};

}  // namespace Detail
}  // namespace PS
}  // namespace Fdisk
