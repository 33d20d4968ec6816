#pragma once
// The drive tree of Linux: fixed volumes keep the letters their handlers
// took; floppy drives take A and B, and optical drives then removable disks
// the free letters from C. The manager also raises the one-shot change
// notices of the drives root and of the network root.
//
// The slots of devices and the device map are changed under the manager's
// lock. A device that goes is taken off its letter at once; its handler
// lives on while a directory or file of its medium is open (each holds the
// handler), and its transfers answer "not ready" from then on.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/mutex.h"
#include "mount/drivetree/linux_mixed_handler.h"
#include "mount/linux/linux_utils.h"

struct frostap_message;

class LinuxMountManager : public MixedVolumeMountManager {
 public:
  class GenericHandler;
  class RemovableHandler;
  class FloppyHandler;
  class CDROMHandler;
  class Directory;
  class LetterIteratorWithNetwork;
  class SelfIterator;

  LinuxMountManager();
  ~LinuxMountManager() override;

  // 138 and 139: the drives root and the network root; 143: the common
  // application-data directory; null for any other kind.
  rio_dir* OpenSpecialDirectory(int32_t kind) override;
  void ReleaseAllHandlers() override;
  // Floppies, optical drives and removable disks, once (again only after
  // ReleaseAllHandlers).
  void BuildDrives() override;
  // Drops the devices that went (their letters are free again) and gives
  // letters to new ones; present devices keep theirs.
  void RefreshDrives();
  // Tells the watcher of the drives root once per arming.
  void NotifyDrivesChanged();
  void NotifyNetworkChanged();

  std::shared_ptr<DriveHandler> AcquireHandler(int index) override;

  // Notification sinks (null withdraws); both hold a reference.
  void SetDrivesRootSink(i_dir::notification* sink);
  void SetNetRootSink(i_dir::notification* sink);
  void ArmDrivesRoot();
  void ArmNetRoot();

  // The letter index of a device key, or -1.
  int LetterOfDevice(const std::string& key);

  // The manager the tree's directories and the host services' callbacks
  // reach; null when none lives.
  static LinuxMountManager* Current() noexcept;
  // Guards Current() against the manager's end: callbacks run under it.
  static Common::Mutex& LifeMutex() noexcept;

  // Settings of tests: the floppy nodes of units 0 and 1 in the order they
  // are tried (empty: the system's), the packet-writing program and the
  // packet devices' folder (with its trailing '/').
  static void SetFloppyCandidates(const std::vector<std::string>& unit0, const std::vector<std::string>& unit1);
  static void SetPacketPaths(const std::string& program, const std::string& folder);
  static std::string PacketProgram();
  static std::string PacketFolder();

  // The host services' callbacks.
  static void OnSnapshotEvent(const frostap_message* messages, void* context);
  static void OnSmbChange();

 private:
  void AssignDrives();
  void Enumerate();
  // Takes the device off its letter and drops the manager's hold on it.
  void Retire(int index);
  void PlaceDevice(const std::string& key, const std::shared_ptr<GenericHandler>& handler, uint32_t& counter,
                   bool& full);

  Common::Mutex lock_;
  i_dir::notification* drivesSink_ = nullptr;
  bool drivesArmed_ = false;
  // The network root's sink has a lock of its own: the browser's thread
  // tells it while the drives root may be busy.
  Common::Mutex netLock_;
  i_dir::notification* netSink_ = nullptr;
  bool netArmed_ = false;
  std::map<std::string, uint32_t> devices_;
  std::shared_ptr<GenericHandler> held_[kLetters];
  std::vector<Mount::OpticalDriveRecord> optical_;
  std::vector<std::string> removable_;
  bool enumerated_ = false;
  bool built_ = false;
};
