/*
 * One thread, started on first use, walks a ring of armed records, compares each directory's
 * modification time with the last one seen and calls the record's sink when it differs. Enable,
 * Rearm and Withdraw work under the watcher's single lock, which the thread also holds except
 * while it waits or delivers a notice. A record leaves the ring before its notice and is reference
 * counted, so its owner may let go of it while the sink still runs.
 */
#include "filecopy/posix/directory_watcher.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "common/line_tag.h"
#include "filecopy/posix/posix_dir.h"

struct WatchRecord {
  std::string path;
  i_dir::notification* sink = nullptr;
  int64_t seconds = 0;
  int64_t nanoseconds = -1;  // -1 nothing seen yet, -2 the path was not there
  // Kept in step with the links, so that a second Add or Remove does nothing.
  bool onRing = false;
  uint32_t references = 1;  // the owner's, and one per notice in progress
  WatchRecord* previous = nullptr;
  WatchRecord* next = nullptr;
};

namespace {

class Watcher {
 public:
  std::mutex lock;
  std::condition_variable wake;
  std::thread thread;
  bool started = false;
  bool stop = false;
  uint32_t count = 0;
  WatchRecord* head = nullptr;

  void Add(WatchRecord* r) {
    if (r->onRing) return;
    r->onRing = true;
    ++count;
    if (!head) {
      head = r->next = r->previous = r;
      // The thread waits without a time limit only on an empty ring, so only the first record has
      // to wake it.
      wake.notify_all();
      return;
    }
    // Last in the polling order.
    r->next = head;
    r->previous = head->previous;
    head->previous->next = r;
    head->previous = r;
  }

  void Remove(WatchRecord* r) {
    if (!r->onRing) return;
    r->onRing = false;
    --count;
    if (r->next == r) {
      head = nullptr;
    } else {
      r->previous->next = r->next;
      r->next->previous = r->previous;
      if (head == r) head = r->next;
    }
    r->next = r->previous = nullptr;
  }

  // Called with the lock held.
  void Drop(WatchRecord* r) {
    if (--r->references != 0) return;
    // A record armed again during its notice may still be linked here.
    Remove(r);
    if (r->sink) r->sink->Release();
    delete r;
  }

  void Run() {
    std::unique_lock<std::mutex> held(lock);
    while (!stop) {
      if (!head) {
        wake.wait(held);
        continue;
      }
      WatchRecord* r = head;
      head = head->next;
      struct stat st;
      int64_t seconds = 0, nanoseconds = -2;
      if (stat(r->path.c_str(), &st) == 0) {
        seconds = st.st_mtim.tv_sec;
        nanoseconds = st.st_mtim.tv_nsec;
      }
      if (seconds != r->seconds || nanoseconds != r->nanoseconds) {
        // The first look only stores the time. A missing path stores 0 and -2, so its later
        // appearance differs and is told.
        const bool baseline = r->seconds == 0 && r->nanoseconds == -1;
        r->seconds = seconds;
        r->nanoseconds = nanoseconds;
        if (!baseline) {
          // One notice per arming.
          Remove(r);
          // The extra references keep record and sink alive while the lock is off, when the owner
          // may withdraw or replace the sink.
          ++r->references;
          i_dir::notification* sink = r->sink;
          sink->AddRef();
          const std::string path = r->path;
          held.unlock();
          Tell(path, r, sink);
          // From here on r may be deleted and must not be touched.
          held.lock();
          if (stop) return;
          if (!head) continue;
        }
      }
      const uint32_t n = std::max<uint32_t>(count, 1);
      // One directory is looked at every 1000 ms, four are taken 250 ms apart; from ten on the gap
      // stays 100, so twenty need about 2 s a round.
      const auto pause = std::chrono::milliseconds(std::max<uint32_t>(1000 / n, 100));
      wake.wait_for(held, pause);
    }
  }

  void Tell(const std::string& path, WatchRecord* r, i_dir::notification* sink);

  void Stop() {
    std::unique_lock<std::mutex> held(lock);
    if (!started) return;
    stop = true;
    started = false;
    wake.notify_all();
    // The thread needs the lock to see stop and leave, so joining with it held would hang.
    held.unlock();
    if (thread.joinable()) thread.join();
  }
};

// Never destroyed: directories may outlive the static objects of the
// process; the thread is stopped by the exit handler.
Watcher& TheWatcher() {
  static Watcher* watcher = [] {
    Watcher* made = new Watcher();
    atexit([] { TheWatcher().Stop(); });
    return made;
  }();
  return *watcher;
}

}  // namespace

// Lends the sink a directory over the same record; its destructor drops
// the lent reference.
class WatchLender {
 public:
  static void Tell(const std::string& path, WatchRecord* r, i_dir::notification* sink) {
    {
      // Runs without the lock, which the lent directory's destructor takes through Withdraw; the
      // inner scope gives up the record's reference before the sink's goes.
      posix_dir lent(path, r);
      sink->OnChange(lent);
    }
    sink->Release();
  }
};

void Watcher::Tell(const std::string& path, WatchRecord* r, i_dir::notification* sink) {
  WatchLender::Tell(path, r, sink);
}

Common::Error DirectoryWatcher::Enable(posix_dir& dir, WatchRecord*& watch, i_dir::notification* sink) {
  Watcher& w = TheWatcher();
  std::unique_lock<std::mutex> held(w.lock);
  if (sink) {
    if (!watch) {
      if (!w.started) {
        try {
          w.stop = false;
          w.thread = std::thread([&w] { w.Run(); });
          w.started = true;
        } catch (...) {
          return Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
        }
      }
      WatchRecord* made = new (std::nothrow) WatchRecord();
      if (!made) return Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory);
      made->path = dir.NativePath();
      watch = made;
    } else if (watch->sink) {
      watch->sink->Release();
      watch->sink = nullptr;
    }
    sink->AddRef();
    watch->sink = sink;
    w.Add(watch);
  } else if (watch) {
    w.Drop(watch);
    watch = nullptr;
  }
  return Common::Error();
}

void DirectoryWatcher::Rearm(WatchRecord* watch) {
  Watcher& w = TheWatcher();
  std::lock_guard<std::mutex> held(w.lock);
  // The last time seen stays in the record, so a change made between the notice and this call is
  // told at the next look.
  if (watch->sink) w.Add(watch);
}

void DirectoryWatcher::Withdraw(WatchRecord* watch) {
  Watcher& w = TheWatcher();
  std::lock_guard<std::mutex> held(w.lock);
  w.Drop(watch);
}
