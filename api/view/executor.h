#pragma once
// The process-wide root of the API. While an executor lives the engine
// master lives and the executor hears its refreshes, which it passes on to
// the main observers; the last holder letting go tears the master down. It
// makes views on the real stage or on a new virtual one, replays command
// scripts into views, and keeps the readers and builders that commands
// look up. Every registry sits under one recursive mutex, held while the
// main observers are told, since they may call back in.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/commands/symbol.h"
#include "api/commandbase/stored_command_list.h"
#include "common/guid.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/observers.h"
#include "engine/core/base/wise_ptr.h"

class BackupImageReader;
class BackupImageBuilder;

namespace Fdisk {
class ForeignComputerReader;
class Stage;
}  // namespace Fdisk

namespace Zoapi {

class MainObserver;
class View;

class Executor {
 public:
  // The master's refreshes reach the executor through this proxy; the
  // master holds it only through a recaller, so a notification never
  // reaches a proxy that is gone.
  class RefreshObserver {
   public:
    class ObserverProxy : public Fdisk::MasterObserver {
     public:
      explicit ObserverProxy(Executor* executor) noexcept : executor_(executor) {}
      void OnRefresh() override;

     private:
      Executor* executor_;
    };

    explicit RefreshObserver(Executor* executor);
    ~RefreshObserver();
    RefreshObserver(const RefreshObserver&) = delete;
    RefreshObserver& operator=(const RefreshObserver&) = delete;

   private:
    ObserverProxy proxy_;
    // Our own hold on the master's recaller: cleared on the way out, so a
    // master that outlives us skips the proxy.
    Fdisk::WiseObject<Fdisk::Observers::Recaller<Fdisk::MasterObserver>> recaller_;
  };

  // The live executor, or a new one when nobody holds one.
  static boost::shared_ptr<Executor> GetInstance();

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Destroys the engine master first.
  ~Executor();

  // Runs a pending master refresh first (0x36006A when it fails); a view on
  // the real stage, or on a new virtual stage made from it.
  boost::shared_ptr<View> CreateView(bool real);
  boost::shared_ptr<View> CreateViewOnStage(bool real, const Fdisk::WiseObject<Fdisk::Stage>& stage);
  boost::shared_ptr<View> BuildView(bool real, const StoredCommandList& storedCommands);
  // Replays a command script on a new virtual view: the view before any
  // command, then one after each command, each independent of the others.
  // A command naming an object the replay does not have is 0x360198; one
  // whose volume grew past its planned shrink 0x3602C4.
  std::list<boost::shared_ptr<View>> CreateViewsFromScript(const std::string& script);

  // An empty pointer when nothing is registered under the key.
  BackupImageReader* FindArchiveReader(uint32_t id) const;
  BackupImageBuilder* FindArchiveBuilder(uint32_t id) const;
  std::shared_ptr<Fdisk::ForeignComputerReader> FindForeignComputerReader(const Symbol& id) const;
  void SetOpenedArchive(uint32_t id, const Fdisk::ObjectHandle& handle);
  // The empty handle when the id names no opened archive.
  Fdisk::ObjectHandle GetOpenedArchive(uint32_t id) const;
  // Nothing the API defines fills these three; the host (or a test) does. A
  // second registration under a key replaces the first; an empty reader or
  // a null pointer removes the entry.
  void SetArchiveReader(uint32_t id, BackupImageReader* reader);
  void SetArchiveBuilder(uint32_t id, BackupImageBuilder* builder);
  void SetForeignComputerReader(const Symbol& id, const std::shared_ptr<Fdisk::ForeignComputerReader>& reader);

  void AddMainObserver(const boost::weak_ptr<MainObserver>& observer);
  // Takes out the first entry naming the observer; an expired or empty
  // reference takes out nothing.
  void RemoveMainObserver(const boost::weak_ptr<MainObserver>& observer);
  size_t GetMainObserverCount() const;

  // While suspended, refreshes are not passed on; the resume that ends the
  // last suspension passes one on, whether or not a refresh came meanwhile.
  void SuspendRefreshNotifications() noexcept;
  void ResumeRefreshNotifications();
  // Drops the main observers that are gone, then tells the others in
  // registration order, with the mutex held. Nothing while suspended.
  void OnMasterRefresh();

  // Drops every registration; for a host that unloads, and for tests.
  void Clear();

 private:
  Executor();

  std::map<uint32_t, BackupImageReader*> archiveReaders_;
  std::map<uint32_t, BackupImageBuilder*> archiveBuilders_;
  std::map<uint32_t, Fdisk::ObjectHandle> openedArchives_;
  std::map<Symbol, std::shared_ptr<Fdisk::ForeignComputerReader>> foreignReaders_;
  std::unique_ptr<RefreshObserver> refreshObserver_;
  std::list<boost::weak_ptr<MainObserver>> mainObservers_;
  std::atomic<uint32_t> suspensions_{0};
  mutable std::recursive_mutex mutex_;
};

}  // namespace Zoapi
