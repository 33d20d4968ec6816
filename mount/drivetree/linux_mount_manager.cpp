/*
 * Gives floppies, optical drives and removable disks their letters, drops them when they go, and
 * passes changes on to one-shot sinks. BuildDrives and RefreshDrives both end in AssignDrives,
 * which works from the lists Enumerate cached. A placed device lives in three places that change
 * together under lock_: the base table has the raw pointer, held_ the owning reference and
 * devices_ the letter of its key. Host callbacks arrive in static functions, which reach the
 * manager through HoldCurrent.
 */
#include "mount/drivetree/linux_mount_manager.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>

#include "filecopy/posix/posix_dir.h"
#include "hostlibs/meskiv/meskiv.h"
#include "mount/drivetree/drive_handlers.h"
#include "mount/drivetree/drive_tree_dir.h"
#include "mount/drivetree/optical_handler.h"
#include "mount/network/smb_tree.h"

namespace {

constexpr uint32_t kFirstDeviceLetter = 2;
constexpr int32_t kAppDataCommon = 143;

std::atomic<LinuxMountManager*> g_current{nullptr};

struct Settings {
  Common::Mutex mutex;
  std::vector<std::string> floppies[2];
  std::string packetProgram = "/bin/pktsetup";
  std::string packetFolder = "/dev/pktcdvd/";
};
Settings& TheSettings() {
  // Allocated once and not deleted, so that late callers during process exit still find it.
  static Settings* settings = new Settings();
  return *settings;
}

// Unit N: "/dev/floppy/N", its devfs form, then "/dev/fdN". None while
// the device table serves image files: then no device node of the machine
// is touched.
std::vector<std::string> FloppyCandidates(int unit) {
  Settings& s = TheSettings();
  Common::MutexGuard guard(s.mutex);
  if (!s.floppies[unit].empty()) return s.floppies[unit];
  if (std::getenv("HALLORN_MANIFEST")) return {};
  std::string plain = "/dev/floppy/" + std::to_string(unit);
  std::string devfs = plain;
  // Position 4 is just behind "/dev", so "/dev/floppy/0" becomes "/devfs/floppy/0".
  devfs.insert(4, "fs");
  return {plain, devfs, "/dev/fd" + std::to_string(unit)};
}

bool Readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The optical record's device argument without "-dev=", as the block node.
std::string OpticalKey(const Mount::OpticalDriveRecord& record) {
  const std::string device = record.device;
  return Mount::ResolveRecorderDevice(device.size() > 5 ? device.substr(5) : std::string());
}

// Uses up one reference to the sink, so the caller must AddRef before handing it over.
void Tell(LinuxMountManager* manager, i_dir::notification* sink, uint32_t kind) {
  if (!sink) return;
  LinuxMountManager::Directory changed(manager, kind, 0, std::u16string());
  sink->OnChange(changed);
  sink->Release();
}

// The new sink is referenced before the old one is released; setting the same sink again could
// otherwise destroy it in between.
void Replace(i_dir::notification*& slot, i_dir::notification* sink) {
  if (sink) sink->AddRef();
  if (slot) slot->Release();
  slot = sink;
}

}  // namespace

LinuxMountManager::LinuxMountManager() {
  {
    Common::MutexGuard guard(LifeMutex());
    g_current.store(this);
  }
  // The listener is static and stays set after this manager ends; OnSmbChange then finds no
  // current manager and returns.
  SMBHandler::SetChangeListener(&LinuxMountManager::OnSmbChange);
}

LinuxMountManager::~LinuxMountManager() {
  {
    Common::MutexGuard guard(LifeMutex());
    LinuxMountManager* self = this;
    // Clears the pointer only while it still names this manager, so a manager constructed later
    // stays current.
    g_current.compare_exchange_strong(self, nullptr);
  }
  {
    Common::MutexGuard guard(netLock_);
    Replace(netSink_, nullptr);
    netArmed_ = false;
  }
  {
    Common::MutexGuard guard(lock_);
    Replace(drivesSink_, nullptr);
    drivesArmed_ = false;
  }
  // Must happen here: the base destructor runs after held_ is gone and would delete the device
  // handlers still in the table a second time.
  ReleaseAllHandlers();
}

Common::Mutex& LinuxMountManager::LifeMutex() noexcept {
  static Common::Mutex* mutex = new Common::Mutex();
  return *mutex;
}

LinuxMountManager* LinuxMountManager::Current() noexcept { return g_current.load(); }

void LinuxMountManager::SetFloppyCandidates(const std::vector<std::string>& unit0,
                                            const std::vector<std::string>& unit1) {
  Settings& s = TheSettings();
  Common::MutexGuard guard(s.mutex);
  s.floppies[0] = unit0;
  s.floppies[1] = unit1;
}

void LinuxMountManager::SetPacketPaths(const std::string& program, const std::string& folder) {
  Settings& s = TheSettings();
  Common::MutexGuard guard(s.mutex);
  s.packetProgram = program;
  s.packetFolder = folder;
}

std::string LinuxMountManager::PacketProgram() {
  Settings& s = TheSettings();
  Common::MutexGuard guard(s.mutex);
  return s.packetProgram;
}

std::string LinuxMountManager::PacketFolder() {
  Settings& s = TheSettings();
  Common::MutexGuard guard(s.mutex);
  return s.packetFolder;
}

rio_dir* LinuxMountManager::OpenSpecialDirectory(int32_t kind) {
  if (kind == static_cast<int32_t>(DriveKinds::kDrivesRoot) || kind == static_cast<int32_t>(DriveKinds::kNetRoot))
    return new (std::nothrow) Directory(this, static_cast<uint32_t>(kind), 0, std::u16string());
  if (kind != kAppDataCommon) return nullptr;
  std::unique_ptr<posix_dir> working(posix_dir::OpenCurrentDirectory());
  return working ? working->OpenSpecialDirectory(kind) : nullptr;
}

// For a device the result shares ownership with held_, so the handler outlives a Retire while the
// caller uses it. For a volume the base only lends the pointer, and a letter without a drive gives
// null.
std::shared_ptr<MountManagerBase::DriveHandler> LinuxMountManager::AcquireHandler(int index) {
  if (index < 0 || index >= kLetters) return nullptr;
  Common::MutexGuard guard(lock_);
  // A volume may have taken the letter since: the table says whose it is.
  if (held_[index] && held_[index].get() == Handler(index)) return held_[index];
  return MixedVolumeMountManager::AcquireHandler(index);
}

int LinuxMountManager::LetterOfDevice(const std::string& key) {
  Common::MutexGuard guard(lock_);
  const auto found = devices_.find(key);
  return found == devices_.end() ? -1 : static_cast<int>(found->second);
}

void LinuxMountManager::Retire(int index) {
  std::shared_ptr<GenericHandler> handler;
  // The swap empties the slot and keeps the handler alive to the end of this method. Callers hold
  // lock_.
  handler.swap(held_[index]);
  if (!handler) return;
  ClearHandler(index, handler.get());
  // Whoever still reads the old medium gets "not ready"; the handler goes
  // with its last user.
  handler->MarkRemoved();
}

void LinuxMountManager::ReleaseAllHandlers() {
  {
    Common::MutexGuard guard(lock_);
    // Device handlers leave the table first, because the base version deletes whatever pointer it
    // still finds there, and these belong to shared pointers.
    for (int i = 0; i < kLetters; ++i) Retire(i);
    devices_.clear();
    built_ = false;
  }
  MixedVolumeMountManager::ReleaseAllHandlers();
}

void LinuxMountManager::BuildDrives() {
  {
    Common::MutexGuard guard(lock_);
    if (built_) return;
    built_ = true;
    for (int unit = 0; unit < 2; ++unit) {
      // A letter already taken, for instance by a volume, is left alone and the unit gets no
      // handler.
      if (Handler(unit)) continue;
      for (const std::string& path : FloppyCandidates(unit)) {
        if (!Readable(path)) continue;
        // Floppies are not entered in devices_, so RefreshDrives does not retire them.
        held_[unit] = std::make_shared<FloppyHandler>(path);
        SetHandler(unit, held_[unit].get());
        break;
      }
    }
    AssignDrives();
  }
  // Registered after lock_ is released, since the callback takes LifeMutex first and lock_ second.
  HostServices::RegisterFrostapCallback(&LinuxMountManager::OnSnapshotEvent, nullptr);
}

void LinuxMountManager::Enumerate() {
  Mount::ListOpticalDrives(optical_);
  Mount::ListRemovableDisks(removable_);
  enumerated_ = true;
}

void LinuxMountManager::PlaceDevice(const std::string& key, const std::shared_ptr<GenericHandler>& handler,
                                    uint32_t& counter, bool& full) {
  while (counter < static_cast<uint32_t>(kLetters) && Handler(static_cast<int>(counter))) ++counter;
  // The counter carries on from the previous device. With C and D taken it moves from 2 to 4, the
  // device gets E, and the next search starts at 5. At 26 no letter is left.
  if (counter >= static_cast<uint32_t>(kLetters)) {
    full = true;
    return;
  }
  devices_[key] = counter;
  held_[counter] = handler;
  SetHandler(static_cast<int>(counter), handler.get());
  ++counter;
}

void LinuxMountManager::AssignDrives() {
  // Both callers already hold lock_, so the mutex has to let the same thread enter again.
  Common::MutexGuard guard(lock_);
  if (!enumerated_) Enumerate();
  const std::vector<Mount::OpticalDriveRecord> optical = optical_;
  const std::vector<std::string> removable = removable_;
  uint32_t counter = kFirstDeviceLetter;
  bool full = false;
  for (const Mount::OpticalDriveRecord& record : optical) {
    const std::string key = OpticalKey(record);
    // A known device keeps its letter, and two records with the same key share one handler.
    if (devices_.count(key)) continue;
    PlaceDevice(key, std::make_shared<CDROMHandler>(key, record), counter, full);
    // The remaining devices stay without a letter until a later refresh finds one free.
    if (full) return;
  }
  for (const std::string& node : removable) {
    if (devices_.count(node)) continue;
    PlaceDevice(node, std::make_shared<RemovableHandler>(node), counter, full);
    if (full) return;
  }
}

void LinuxMountManager::RefreshDrives() {
  Common::MutexGuard guard(lock_);
  Enumerate();
  std::set<std::string> present(removable_.begin(), removable_.end());
  for (const Mount::OpticalDriveRecord& record : optical_) present.insert(OpticalKey(record));
  // Gone devices are retired before AssignDrives runs, so their letters can be reused in the same
  // pass. If the drive at C went and the disk at D stayed, a new disk gets C.
  for (auto at = devices_.begin(); at != devices_.end();) {
    if (present.count(at->first)) {
      ++at;
      continue;
    }
    Retire(static_cast<int>(at->second));
    at = devices_.erase(at);
  }
  AssignDrives();
}

void LinuxMountManager::SetDrivesRootSink(i_dir::notification* sink) {
  Common::MutexGuard guard(lock_);
  Replace(drivesSink_, sink);
  // Setting a sink also arms it, so the first change is told without a call to ArmDrivesRoot.
  drivesArmed_ = sink != nullptr;
}

void LinuxMountManager::SetNetRootSink(i_dir::notification* sink) {
  // The browser is made only once someone watches the network.
  if (sink) SMBHandler::EnsureBrowserCallbacks();
  Common::MutexGuard guard(netLock_);
  Replace(netSink_, sink);
  netArmed_ = sink != nullptr;
}

// Needed after each notice to get another one; a change that comes while disarmed is not
// remembered.
void LinuxMountManager::ArmDrivesRoot() {
  Common::MutexGuard guard(lock_);
  drivesArmed_ = true;
}

void LinuxMountManager::ArmNetRoot() {
  Common::MutexGuard guard(netLock_);
  netArmed_ = true;
}

void LinuxMountManager::NotifyDrivesChanged() {
  i_dir::notification* sink = nullptr;
  {
    Common::MutexGuard guard(lock_);
    if (!drivesArmed_ || !drivesSink_) return;
    // Disarmed before the sink is told, so that arming again from inside OnChange is not undone.
    drivesArmed_ = false;
    sink = drivesSink_;
    // Keeps the sink alive if another thread replaces it once the lock is released; Tell gives
    // this reference back.
    sink->AddRef();
  }
  // Told without the lock: the watcher may open the tree again.
  Tell(this, sink, DriveKinds::kDrivesRoot);
}

void LinuxMountManager::NotifyNetworkChanged() {
  // Held until OnChange returns, unlike in NotifyDrivesChanged, so another thread that sets or
  // arms the sink waits for the notice to end.
  Common::MutexGuard guard(netLock_);
  if (!netArmed_ || !netSink_) return;
  netArmed_ = false;
  netSink_->AddRef();
  Tell(this, netSink_, DriveKinds::kNetRoot);
}

namespace {

// The manager in use, held (refreshed first when asked) so that its end
// waits for the caller and a watcher's last use inside a notice ends
// nothing under it; null when none lives. The caller releases it.
LinuxMountManager* HoldCurrent(bool refresh) {
  // The refresh below takes lock_ while LifeMutex is held. Code that holds lock_ must therefore
  // not ask for LifeMutex, or the two threads could block each other.
  Common::MutexGuard guard(LinuxMountManager::LifeMutex());
  LinuxMountManager* manager = LinuxMountManager::Current();
  if (!manager) return nullptr;
  manager->AddRef();
  if (refresh) manager->RefreshDrives();
  return manager;
}

}  // namespace

// The messages are not looked at: any event causes a new scan, finished before the watcher is told
// so that it sees the new letters.
void LinuxMountManager::OnSnapshotEvent(const frostap_message*, void*) {
  LinuxMountManager* manager = HoldCurrent(true);
  if (!manager) return;
  manager->NotifyDrivesChanged();
  manager->Release();
}

void LinuxMountManager::OnSmbChange() {
  LinuxMountManager* manager = HoldCurrent(false);
  if (!manager) return;
  manager->NotifyNetworkChanged();
  manager->Release();
}
