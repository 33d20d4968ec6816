#include "engine/platform/disk_locks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/text.h"
#include "engine/core/base/error.h"
#include "engine/platform/linux_disk_list.h"

namespace Fdisk {
namespace Platform {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(25);

struct LoadState {
  uint32_t depth = 0;
  // Device name -> the locked path.
  std::map<std::string, std::string> held;
  // Device name -> the path another program kept: asked once per scope.
  std::map<std::string, std::string> busy;
};

thread_local LoadState t_load;

// The programs other than this one holding a BSD lock on `path`, from
// /proc/locks ("comm, process N"); empty when none is found there.
std::string LockHolders(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::string();
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::set<long> pids;
  std::string line;
  while (std::getline(locks, line) && pids.size() < 8) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, id;
    long pid = 0;
    // Waiters ("->") hold nothing.
    if (!(fields >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> id) || id != device) continue;
    if (pid > 0 && pid != static_cast<long>(getpid())) pids.insert(pid);
  }
  std::string named;
  for (long pid : pids) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string program;
    std::getline(comm, program);
    // Any program picks its own name: nothing of it reaches a terminal raw.
    for (char& c : program)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    if (!named.empty()) named += "; ";
    named += (program.empty() ? std::string("a program") : program) + ", process " + std::to_string(pid);
  }
  return named;
}

}  // namespace

uint32_t DiskLockWaitMilliseconds() {
  const char* setting = std::getenv(DiskLockCodes::kWaitSetting);
  if (setting != nullptr && *setting >= '0' && *setting <= '9') {
    char* end = nullptr;
    const unsigned long seconds = std::strtoul(setting, &end, 10);
    if (*end == '\0' && seconds <= 3600) return static_cast<uint32_t>(seconds * 1000);
  }
  return DiskLockCodes::kDefaultWaitSeconds * 1000;
}

Common::Error DiskBusyError(uint64_t lineTag, const std::string& disk) {
  FormatMessage text(Common::Msg(DiskLockCodes::kBusyMessage));
  text << Common::ToUtf16(disk);
  std::u16string said = text.Text();
  // Who holds it, where the system tells: the user can wait for it or stop it.
  const std::string holders = LockHolders(disk);
  if (!holders.empty()) said += Common::ToUtf16(" (held by " + holders + ")");
  return Common::Error(lineTag, DiskLockCodes::kBusy, said.c_str());
}

DiskLoadLocks::Scope::Scope() {
  if (t_load.depth == 0) HoldAll();
  ++t_load.depth;
}

void DiskLoadLocks::Scope::HoldAll() {
  DeviceTable* table = DeviceTableOrBuild();
  if (table == nullptr) return;
  const uint32_t wait = DiskLockWaitMilliseconds();
  for (const auto& entry : table->Disks()) {
    std::string disk;
    int err = 0;
    const HallornStatus status = entry.second.LockRaw(false, wait, disk, err);
    if (status == kHallornOk) {
      t_load.held.emplace(entry.second.DevName, disk);
      continue;
    }
    if (status != kHallornBusy) continue;
    // A disk read while another program changes it would show a table
    // half written, or none: the load fails instead.
    for (const auto& held : t_load.held) DeviceId::UnlockRaw(held.second, false);
    t_load.held.clear();
    Error::Throw(DiskBusyError(COMMON_LINE_TAG, disk));
  }
}

DiskLoadLocks::Scope::~Scope() {
  if (--t_load.depth != 0) return;
  for (const auto& held : t_load.held) DeviceId::UnlockRaw(held.second, false);
  t_load.held.clear();
  t_load.busy.clear();
}

Common::Error DiskLoadLocks::Hold(const DeviceId& device) {
  if (t_load.depth == 0 || t_load.held.count(device.DevName) != 0) return Common::Error();
  const auto kept = t_load.busy.find(device.DevName);
  if (kept != t_load.busy.end()) return DiskBusyError(COMMON_LINE_TAG, kept->second);
  std::string disk;
  int err = 0;
  const HallornStatus status = device.LockRaw(false, DiskLockWaitMilliseconds(), disk, err);
  if (status == kHallornOk) {
    t_load.held.emplace(device.DevName, disk);
    return Common::Error();
  }
  // A device the table no longer has, or whose node does not open, is left
  // to the read itself to report.
  if (status != kHallornBusy) return Common::Error();
  t_load.busy.emplace(device.DevName, disk);
  return DiskBusyError(COMMON_LINE_TAG, disk);
}

DiskLocks::DiskLocks(bool exclusive) : exclusive_(exclusive) {
  DeviceTable* table = DeviceTableOrBuild();
  if (table == nullptr) return;
  const std::map<uint32_t, DeviceId> disks = table->Disks();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DiskLockWaitMilliseconds());
  for (;;) {
    std::string busy;
    for (const auto& entry : disks) {
      std::string disk;
      int err = 0;
      const HallornStatus status = entry.second.LockRaw(exclusive_, 0, disk, err);
      if (status == kHallornOk) {
        held_.push_back(disk);
        continue;
      }
      // A disk that does not open cannot be written or read either; only
      // another program's hold keeps the holder waiting.
      if (status == kHallornBusy) {
        busy = disk;
        break;
      }
    }
    if (busy.empty()) return;
    ReleaseAll();
    if (std::chrono::steady_clock::now() >= deadline) Error::Throw(DiskBusyError(COMMON_LINE_TAG, busy));
    std::this_thread::sleep_for(kRetryPause);
  }
}

DiskLocks::~DiskLocks() { ReleaseAll(); }

void DiskLocks::ReleaseAll() noexcept {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) DeviceId::UnlockRaw(*it, exclusive_);
  held_.clear();
}

}  // namespace Platform
}  // namespace Fdisk
