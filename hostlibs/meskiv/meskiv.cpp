// Snapshot-driver callbacks: a registry under one lock and deliveries on a
// thread of their own, so a callback never runs on the caller's thread.
#include "hostlibs/meskiv/meskiv.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex g_mutex;
std::condition_variable g_idle;
std::map<FrostapCallback, void*> g_callbacks;
int g_deliveries = 0;  // running deliveries
int g_holds = 0;
std::vector<std::vector<frostap_message>> g_queued;
thread_local bool tl_delivering = false;

std::vector<frostap_message> Copy(const frostap_message* messages) {
  std::vector<frostap_message> out;
  if (messages == nullptr) return out;
  for (const frostap_message* m = messages;; ++m) {
    out.push_back(*m);
    if (m->type == 0) break;
  }
  return out;
}

// Runs on a library thread; the registry lock is not held during a call.
void Deliver(std::vector<frostap_message> records) {
  tl_delivering = true;
  std::map<FrostapCallback, void*> targets;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    targets = g_callbacks;
    ++g_deliveries;
  }
  for (const auto& target : targets) {
    bool live;
    {
      std::lock_guard<std::mutex> guard(g_mutex);
      live = g_callbacks.count(target.first) != 0;
    }
    if (live) target.first(records.data(), target.second);
  }
  std::lock_guard<std::mutex> guard(g_mutex);
  --g_deliveries;
  g_idle.notify_all();
}

void DeliverOnThread(std::vector<frostap_message> records) {
  std::thread worker(Deliver, std::move(records));
  worker.join();
}

}  // namespace

void HostServices::RegisterFrostapCallback(FrostapCallback callback, void* context) {
  if (callback == nullptr) return;
  std::lock_guard<std::mutex> guard(g_mutex);
  g_callbacks[callback] = context;
}

void HostServices::UnregisterFrostapCallback(FrostapCallback callback) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_callbacks.erase(callback);
  // A callback that unregisters itself would wait for its own delivery.
  if (!tl_delivering) g_idle.wait(lock, [] { return g_deliveries == 0; });
}

void HostServices::HoldCallbacks() {
  std::lock_guard<std::mutex> guard(g_mutex);
  ++g_holds;
}

void HostServices::ReleaseCallbacks() {
  std::vector<std::vector<frostap_message>> queued;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_holds == 0) return;
    if (--g_holds > 0) return;
    queued.swap(g_queued);
  }
  for (auto& records : queued) DeliverOnThread(std::move(records));
}

extern "C" {

void MeskivFireFrostapEvents(const frostap_message* messages) {
  std::vector<frostap_message> records = Copy(messages);
  if (records.empty()) return;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_holds > 0) {
      g_queued.push_back(std::move(records));
      return;
    }
  }
  DeliverOnThread(std::move(records));
}

uint32_t MeskivFrostapCallbackCount(void) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return static_cast<uint32_t>(g_callbacks.size());
}
}

namespace {
std::atomic<int> g_networkOverride{-1};
}  // namespace

bool HostServices::HasNetwork() {
  const int forced = g_networkOverride.load();
  if (forced >= 0) return forced != 0;
  // The setting decides for the machine, so that a listing's "net" does
  // not follow whichever interfaces happen to be up.
  if (const char* setting = getenv("MESKIV_NETWORK")) {
    if (strcmp(setting, "0") == 0) return false;
    if (strcmp(setting, "1") == 0) return true;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* a = list; a && !up; a = a->ifa_next)
    up = a->ifa_name && strcmp(a->ifa_name, "lo") != 0 && (a->ifa_flags & IFF_UP) != 0;
  freeifaddrs(list);
  return up;
}

extern "C" void MeskivSetNetworkPresent(int present) { g_networkOverride.store(present < 0 ? -1 : present != 0); }

extern "C" {
MESKIV_API int HostOpen(const char* path, int flags, unsigned mode) {
  return open(path, flags, static_cast<mode_t>(mode));
}
MESKIV_API int HostClose(int fd) { return close(fd); }
MESKIV_API int HostRangeLock(int fd, int command, void* lock) { return fcntl(fd, command, lock); }
}
