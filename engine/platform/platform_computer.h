#pragma once
// The platform side of a computer: the machine the engine runs on, or a
// foreign computer read by a foreign-computer reader. The computer model
// keeps one and reads the machine through it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/core/observers.h"
#include "engine/core/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace Platform {

class ComputerObserver {
 public:
  virtual ~ComputerObserver() = default;
  // The machine behind the platform computer has changed.
  virtual void OnChanged() {}
};

class Computer : public Observers::Subject<Platform::ComputerObserver> {
 public:
  ~Computer() override = default;

  // (Re)reads the machine; the empty error on success.
  virtual Common::Error Load() = 0;
  // Whether the machine must be restarted before its changes take effect.
  virtual bool IsRebootRequired() const = 0;
  virtual std::u16string GetName() const = 0;
  // The disks of the machine as the last Load found them.
  virtual Common::Error EnumerateDisks(std::vector<WiseObject<SimpleDisk>>& disks) = 0;
};

// The local machine's platform computer, made once by the master object:
// the mock computer when the mock computer list files describe a disk,
// otherwise the Linux computer of the machine.
std::unique_ptr<Computer> CreateLocalComputer();

namespace Detail {
// Makes CreateLocalComputer answer what `factory` builds instead; null
// restores the default. For tests, which never read the machine's disks.
using LocalComputerFactory = std::unique_ptr<Computer> (*)();
void SetLocalComputerFactory(LocalComputerFactory factory) noexcept;
}  // namespace Detail

}  // namespace Platform
}  // namespace Fdisk
