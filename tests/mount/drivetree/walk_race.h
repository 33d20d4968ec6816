#pragma once
// Removable disks that come and go while another thread walks the drive
// tree as drive-ls -R does: each round takes a disk away or brings it back
// in the device table, fires a device event (the manager refreshes its
// drives and tells the root's watcher) and arms the watcher again.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlibs/hallorn/hallorn.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/drivetree/drive_tree_dir.h"

namespace WalkRace {

class CountingSink : public i_dir::notification {
 public:
  void OnChange(i_dir& changed) override {
    ++notices;
    auto* dir = dynamic_cast<LinuxMountManager::Directory*>(&changed);
    lastKind = dir ? dir->Kind() : 0;
  }
  std::atomic<int> notices{0};
  std::atomic<uint32_t> lastKind{0};
};

inline void FireDeviceEvent() {
  frostap_message events[2] = {};
  events[0].type = 1;
  MeskivFireFrostapEvents(events);
}

// Every drive of `root` and the top of each.
inline void WalkDrives(rio_dir& root) {
  std::unique_ptr<i_dir::iterator> it(root.CreateIterator());
  for (; it && !it->HasError(); it->Next()) {
    const char16_t* name = it->GetName();
    it->GetKind();
    if (!name || !name[0] || name[1] != u':' || name[2]) continue;
    std::unique_ptr<rio_dir> drive(root.OpenDirectory((std::u16string(1, name[0]) + u":\\").c_str()));
    std::unique_ptr<i_dir::iterator> inner(drive ? drive->CreateIterator() : nullptr);
    for (; inner && !inner->HasError(); inner->Next()) inner->GetName();
  }
}

// The notices the root's watcher heard over `rounds` rounds (each round
// one); the disks are the device table's lines `sticks`.
inline int NoticesWhileWalked(LinuxMountManager& manager, const std::vector<std::string>& sticks, int rounds) {
  auto* sink = new CountingSink();
  std::unique_ptr<rio_dir> root(manager.OpenSpecialDirectory(138));
  root->EnableNotification(sink);
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::thread walker([&] {
    std::unique_ptr<rio_dir> mine(manager.OpenSpecialDirectory(138));
    while (!stop || walks < 2) {
      WalkDrives(*mine);
      ++walks;
    }
  });
  for (int round = 0; round < rounds; ++round) {
    const std::string& line = sticks[round % sticks.size()];
    const std::string path = line.substr(0, line.find(' '));
    if ((round / sticks.size()) % 2 == 0) HallornRemoveImage(path.c_str());
    else HallornAddImage(line.c_str());
    FireDeviceEvent();
    root->RearmNotification();
  }
  stop = true;
  walker.join();
  const int heard = sink->notices;
  root->EnableNotification(nullptr);
  sink->Release();
  return heard;
}

}  // namespace WalkRace
