#pragma once
// Stand-in for the platform computers of the Linux platform layer (Fdisk::Platform::LinuxComputer and the mock computer replace it).
//
// FakePlatformComputer answers Load, IsRebootRequired, GetName and
// EnumerateDisks from its public fields and counts the calls.
// ScopedFakeLocalPlatform makes Fdisk::Platform::CreateLocalComputer build a
// FakePlatformComputer for as long as it lives; the master object takes that
// one as the machine's platform computer, and LastLocal() reaches it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/platform/platform_computer.h"

namespace Fakes {

class FakeSimpleDisk : public Fdisk::SimpleDisk {
 public:
  explicit FakeSimpleDisk(uint64_t sectors = 2048, uint32_t sectorSize = 512)
      : sectors_(sectors), sectorSize_(sectorSize) {}
  uint32_t GetSectorSize() const override { return sectorSize_; }
  uint64_t GetMaxAbsSector() const override { return sectors_ - 1; }

 private:
  uint64_t sectors_;
  uint32_t sectorSize_;
};

class FakePlatformComputer : public Fdisk::Platform::Computer {
 public:
  explicit FakePlatformComputer(const std::u16string& name = u"fake") : name(name) {}

  Common::Error Load() override {
    ++loads;
    return loadError;
  }
  bool IsRebootRequired() const override { return rebootRequired; }
  std::u16string GetName() const override { return name; }
  Common::Error EnumerateDisks(std::vector<Fdisk::WiseObject<Fdisk::SimpleDisk>>& out) override {
    ++enumerations;
    out.clear();
    if (enumerateError.Failed()) return enumerateError;
    for (uint32_t i = 0; i < diskCount; ++i)
      out.push_back(Fdisk::WiseObject<Fdisk::SimpleDisk>(new FakeSimpleDisk()));
    return Common::NoError;
  }

  // The real computer's refresh re-reads the machine through Refresh; the
  // fake answers it with its disk enumeration, as the old path did.
  Common::Error Refresh() override {
    std::vector<Fdisk::WiseObject<Fdisk::SimpleDisk>> disks;
    return EnumerateDisks(disks);
  }

  // The disks the model reads; none unless a test puts some here.
  DiskList& GetDiskList() override { return disks; }

  // Tells the attached platform observers that the machine changed.
  void ReportChange() { Notify(&Fdisk::Platform::ComputerObserver::OnChanged); }

  std::u16string name;
  Common::Error loadError;
  Common::Error enumerateError;
  bool rebootRequired = false;
  uint32_t diskCount = 0;
  DiskList disks;
  int loads = 0;
  int enumerations = 0;
};

class ScopedFakeLocalPlatform {
 public:
  ScopedFakeLocalPlatform() { Fdisk::Platform::Detail::SetLocalComputerFactory(&Make); }
  ~ScopedFakeLocalPlatform() {
    Fdisk::Platform::Detail::SetLocalComputerFactory(nullptr);
    LastSlot().store(nullptr);
  }
  ScopedFakeLocalPlatform(const ScopedFakeLocalPlatform&) = delete;
  ScopedFakeLocalPlatform& operator=(const ScopedFakeLocalPlatform&) = delete;

  // The platform computer the last CreateLocalComputer built; it lives as
  // long as the master that owns it.
  static FakePlatformComputer* LastLocal() { return LastSlot().load(); }

 private:
  static std::atomic<FakePlatformComputer*>& LastSlot() {
    static std::atomic<FakePlatformComputer*> slot{nullptr};
    return slot;
  }
  static std::unique_ptr<Fdisk::Platform::Computer> Make() {
    auto* computer = new FakePlatformComputer(u"local");
    LastSlot().store(computer);
    return std::unique_ptr<Fdisk::Platform::Computer>(computer);
  }
};

}  // namespace Fakes
