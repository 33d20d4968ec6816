#pragma once
// The process-wide executor, in the least form the commands need: the
// readers and builders the host registered for foreign computers and
// archives, the handles of opened archives, and the main observers. Every
// registry sits under one recursive mutex, since the observers may call
// back in while being told something.
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "api/commands/symbol.h"
#include "common/guid.h"
#include "engine/core/base/object_bases.h"

class BackupImageReader;
class BackupImageBuilder;

namespace Fdisk {
class ForeignComputerReader;
}  // namespace Fdisk

namespace Zoapi {

class MainObserver;

class Executor {
 public:
  static boost::shared_ptr<Executor> GetInstance();

  // An empty pointer when nothing is registered under the id.
  std::shared_ptr<Fdisk::ForeignComputerReader> FindForeignComputerReader(const Common::Guid& id) const;
  BackupImageReader* FindBackupImageReader(uint32_t id) const;
  BackupImageBuilder* FindBackupImageBuilder(uint32_t id) const;
  // A second registration under an id replaces the first; an empty reader
  // or a null pointer removes the entry.
  void SetForeignComputerReader(const Common::Guid& id, const std::shared_ptr<Fdisk::ForeignComputerReader>& reader);
  void SetBackupImageReader(uint32_t id, BackupImageReader* reader);
  void SetBackupImageBuilder(uint32_t id, BackupImageBuilder* builder);

  void SetArchiveHandle(uint32_t id, const Fdisk::ObjectHandle& handle);
  // The empty handle when the id names no opened archive.
  Fdisk::ObjectHandle GetArchiveHandle(uint32_t id) const;

  void AddObserver(const boost::weak_ptr<MainObserver>& observer);
  // Takes out the first entry naming the observer; an expired or empty
  // reference takes out nothing.
  void RemoveObserver(const boost::weak_ptr<MainObserver>& observer);
  // Drops the entries whose observer is gone, then tells the others in
  // registration order, with the mutex held.
  void NotifyRefresh();
  size_t GetObserverCount() const;

  // Drops every registration; for a host that unloads, and for tests.
  void Clear();

 private:
  Executor() = default;

  mutable std::recursive_mutex mutex_;
  std::map<Symbol, std::shared_ptr<Fdisk::ForeignComputerReader>> foreignReaders_;
  std::map<uint32_t, BackupImageReader*> archiveReaders_;
  std::map<uint32_t, BackupImageBuilder*> archiveBuilders_;
  std::map<uint32_t, Fdisk::ObjectHandle> archiveHandles_;
  std::list<boost::weak_ptr<MainObserver>> observers_;
};

}  // namespace Zoapi
