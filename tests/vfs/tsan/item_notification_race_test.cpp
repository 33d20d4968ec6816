// Items destroyed while the local tree's watcher delivers their notices,
// built with ThreadSanitizer: several threads make items over one folder
// that keeps changing, watch it, use what each notice hands them and drop
// their items at once, after a notice came or while one is running; some
// observers stop their own watch from inside a notice. A notice never reaches an item once its
// destruction has returned, and nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "filecopy/posix/posix_dir.h"
#include "tests/support/process.h"
#include "vfs/addon/items.h"
#include "vfs/vfs.h"

namespace {

using FileManagement::Addon::BrowsableItem;

struct NoCredentials : FileManagement::Addon::CredentialsSource {
  FileManagement::LoginCredentials GetCredentials(const std::u16string&) override { return {}; }
};

boost::shared_ptr<BrowsableItem> ItemOver(const std::string& path) {
  std::unique_ptr<i_dir> root(new posix_dir(path));
  boost::shared_ptr<FileManagement::VFS> vfs(FileManagement::MakeSimpleVFS(std::move(root), u"avfs:/localos").release());
  std::unique_ptr<i_dir> dir(vfs->OpenRoot());
  return boost::shared_ptr<BrowsableItem>(
      new FileManagement::Addon::BrowsableItemImpl(vfs, dir, boost::shared_ptr<NoCredentials>(new NoCredentials)));
}

// How one watch ends.
enum class End { kAtOnce, kAfterANotice, kDuringANotice, kFromInsideANotice };

struct Watching : FileManagement::Addon::BrowsableItemObserver {
  void OnChanged(boost::shared_ptr<BrowsableItem>& delivered) override {
    if (gone.load()) late.fetch_add(1);
    started.store(true);
    // The item's end is asked for while this notice runs: it must wait.
    if (linger) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The delivered item is a whole one: its answers are read here, on the
    // watcher's thread.
    if (delivered && !delivered->GetUri().empty()) {
      FileManagement::Addon::PropertyMap properties;
      (void)delivered->GetProperties(properties);
      notices.fetch_add(1);
    }
    if (stopFromInside && watched) {
      (void)watched->DisableNotification();
      stoppedInside.store(true);
    }
    if (gone.load()) late.fetch_add(1);
  }
  std::atomic<bool> gone{false};
  std::atomic<int> late{0}, notices{0};
  std::atomic<bool> stoppedInside{false}, started{false};
  bool stopFromInside = false, linger = false;
  // The watching item, alive while a notice for it runs: destroying it
  // waits for the notice under way.
  BrowsableItem* watched = nullptr;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ItemNotificationRace, NoNoticeReachesAnItemOnceItIsGone) {
  TestSupport::TempDir dir("corvane-vfs-tsan");
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing.load(); ++i) {
      std::ofstream(dir / ("f" + std::to_string(i % 8))) << i;
      if (i % 3 == 0) std::remove((dir / ("f" + std::to_string((i + 4) % 8))).c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const End ends[] = {End::kAtOnce, End::kAfterANotice, End::kDuringANotice, End::kFromInsideANotice};
  constexpr int kThreads = 4, kRounds = 4;
  std::vector<std::vector<boost::shared_ptr<Watching>>> observers(kThreads);
  std::atomic<int> waitedOut{0};
  std::vector<std::thread> watchers;
  for (int t = 0; t < kThreads; ++t)
    watchers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const End end = ends[(t + round) % 4];
        boost::shared_ptr<BrowsableItem> item = ItemOver(dir.Path());
        boost::shared_ptr<Watching> observer(new Watching);
        observer->stopFromInside = end == End::kFromInsideANotice;
        observer->linger = end == End::kDuringANotice;
        observer->watched = item.get();
        if (item->EnableNotification(observer).Failed()) {
          ADD_FAILURE() << "the watch did not start";
          return;
        }
        const std::function<bool()> ready = [&] {
          return end == End::kDuringANotice ? observer->started.load() : observer->notices.load() > 0;
        };
        if (end != End::kAtOnce && !WaitFor(ready, std::chrono::seconds(30))) waitedOut.fetch_add(1);
        item.reset();
        observer->gone = true;
        observers[t].push_back(observer);
      }
    });
  for (std::thread& w : watchers) w.join();
  // The folder goes on changing a while: a notice still on its way would
  // come now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writing = false;
  writer.join();
  EXPECT_EQ(waitedOut.load(), 0) << "watches that saw no change within the bound";
  int stoppedInside = 0;
  for (const auto& of : observers)
    for (const auto& o : of) {
      EXPECT_EQ(o->late.load(), 0);
      if (o->stoppedInside.load()) ++stoppedInside;
    }
  EXPECT_GT(stoppedInside, 0) << "no observer stopped its watch from inside a notice";
}

}  // namespace
