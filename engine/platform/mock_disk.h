#pragma once
// The disks of the mock computer: sector devices made of zeros, of memory
// and of a base joined to an overlay, and the described disk that carries
// one of them with a fresh identity.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/foreign_computer_reader.h"
#include "engine/platform/local_directory.h"
#include "engine/platform/simple_disk.h"


namespace FdiskMock {

// Reads zeros; every request succeeds and changes nothing.
class SimpleDiskNull : public Fdisk::SimpleDisk {
 public:
  // A sector count of 0 has no last sector: 0x100404.
  SimpleDiskNull(uint64_t sectorCount, uint32_t sectorSize);
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
};

// Keeps the last contents of every written sector in memory; unwritten
// sectors come from the base, one sector per request.
class SimpleDiskMemory : public Fdisk::SimpleDisk {
 public:
  explicit SimpleDiskMemory(const Fdisk::WiseObject<Fdisk::SimpleDisk>& base);
  ~SimpleDiskMemory() override;
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes go to the overlay; each sector is read from wherever its latest
// contents are, in runs of one request per source.
class SimpleDiskSplitter : public Fdisk::SimpleDisk {
 public:
  // Both devices must have the same sector size and size: 0x100C07.
  SimpleDiskSplitter(const Fdisk::WiseObject<Fdisk::SimpleDisk>& base,
                     const Fdisk::WiseObject<Fdisk::SimpleDisk>& overlay);
  ~SimpleDiskSplitter() override;
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class MockDisk : public Fdisk::ForeignDisk {
 public:
  // A memory disk: zeros whose writes stay in memory.
  MockDisk(uint64_t sectorCount, uint32_t sectorSize);
  // Zeros whose writes go to a new scratch image in `scratch`.
  MockDisk(const std::shared_ptr<Fdisk::Platform::LocalDirectory>& scratch, uint64_t sectorCount,
           uint32_t sectorSize);
  // The image at `path`: behind a scratch overlay when volatile (1), changed
  // in place otherwise.
  MockDisk(const std::shared_ptr<Fdisk::Platform::LocalDirectory>& scratch, const std::u16string& path,
           uint32_t isVolatile);
  // Drops the device first, then deletes the scratch overlay, if any.
  ~MockDisk() override;

  std::string GetId() const override { return id_; }
  Fdisk::WiseObject<Fdisk::SimpleDisk> GetSimpleDisk() const override { return device_; }
  // A fresh bag on every call: the model, BIOS number, bus and order number,
  // all of them 0 but the model.
  Fdisk::NamedVars::VarContainer GetProperties() const override;

  // The scratch overlay's file name: the id and ".vmdk".
  std::string GetOverlayName() const { return id_ + ".vmdk"; }

 private:
  // The overlay is a new image of the base's size, kept to a new image's
  // bounds unless `anySize`.
  void AttachOverlay(const std::shared_ptr<Fdisk::Platform::LocalDirectory>& scratch,
                     const Fdisk::WiseObject<Fdisk::SimpleDisk>& base, bool anySize = false);

  std::string id_;
  Fdisk::WiseObject<Fdisk::SimpleDisk> device_;
  std::shared_ptr<Fdisk::Platform::LocalDirectory> overlayDirectory_;
  // The image the disk is served from, its physical name; empty for none.
  std::u16string path_;
};

}  // namespace FdiskMock
