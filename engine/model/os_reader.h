#pragma once
// Turns what OS detection finds on a computer into its operating-system
// objects: Windows installations only, one object per installation, the
// running one active.
#include <list>
#include <memory>

#include "engine/core/base/wise_ptr.h"
#include "engine/model/os_manager.h"

namespace Fdisk {

class ComputerImpl;

class OSReader {
 public:
  // The objects one read built.
  class OSesHolder {
   public:
    virtual ~OSesHolder() = default;
    // Shares the objects.
    virtual std::unique_ptr<OSesHolder> Clone() const = 0;
    virtual bool IsEmpty() const = 0;
    virtual const std::list<WiseObject<OperatingSystemImpl>>& GetOperatingSystems() const = 0;
    // Empty when none of them runs; otherwise one of the list.
    virtual WiseObject<OperatingSystemImpl> GetActiveOperatingSystem() const = 0;
  };

  virtual ~OSReader() = default;
  // None when detection has nothing to walk. Failures are thrown.
  virtual std::unique_ptr<OSesHolder> Read() = 0;
};

class OSReaderImpl : public OSReader {
 public:
  static std::unique_ptr<OSReaderImpl> Create(ComputerImpl* computer);
  std::unique_ptr<OSesHolder> Read() override;
  // How many portions the reads have looked at in this process to tie
  // entries to portions: the tests read it to see how a read grows.
  static uint64_t PortionsLooked() noexcept;

 private:
  explicit OSReaderImpl(ComputerImpl* computer) : computer_(computer) {}

  ComputerImpl* computer_;  // not owned
};

}  // namespace Fdisk
