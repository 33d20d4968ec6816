#pragma once
// How the engine learns the disks of a computer it does not run on: a reader
// lists the disk descriptions and tells its observers when they change. A
// client may hand the engine a reader of its own.
#include <list>
#include <memory>
#include <string>

#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

// One described disk: an identity text, its sector device and its
// properties, handed out as a new bag on every call.
class ForeignDisk {
 public:
  virtual ~ForeignDisk() = default;
  virtual std::string GetId() const = 0;
  virtual WiseObject<SimpleDisk> GetSimpleDisk() const = 0;
  virtual NamedVars::VarContainer GetProperties() const = 0;
};

class ForeignComputerReader;

class ForeignComputerReaderObserver {
 public:
  virtual ~ForeignComputerReaderObserver() = default;
  virtual void OnReaderChanged(ForeignComputerReader& reader) = 0;
};

class ForeignComputerReader {
 public:
  virtual ~ForeignComputerReader() = default;
  // Names the described machine.
  virtual std::string GetId() const = 0;
  // The current disks in the reader's order; entries that did not change may
  // come back as the same objects.
  virtual std::list<WiseObject<ForeignDisk>> ReadDisks() = 0;
  // Nothing in the engine reads these.
  virtual std::list<std::string> GetAuxiliaryItems() const = 0;
  // Observers are not owned; a reader that never changes may ignore them.
  virtual void AddObserver(ForeignComputerReaderObserver* observer) {}
  virtual void RemoveObserver(ForeignComputerReaderObserver* observer) {}
};

}  // namespace Fdisk
