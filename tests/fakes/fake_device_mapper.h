#pragma once
// Stand-in for the volume-layout engine of dynamic and md volumes (Fdisk::DM::DeviceMapper of the RAID volume I/O layer replaces it).
//
// FakeDeviceMapper has one plextor whose current I/O object records every
// request and answers it from `answer`, or forwards it to `target` when one
// is set. SwitchIO makes a second I/O object current, as a failing plex does.
// RecordingDeviceMapper also logs the plexes and sub-disks an md location
// adds, and ScopedDeviceMapperMaker makes every new DM volume one of them.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/dm/device_mapper.h"

namespace Fakes {

class FakeDeviceMapperIO : public Fdisk::DM::DeviceMapperIO {
 public:
  struct Request {
    Fdisk::DiskOp op;
    uint64_t first;
    void* buffer;
    uint64_t count;
  };

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    requests.push_back(Request{op, first, buffer, count});
    if (target != nullptr) return target->IoOp(op, first, buffer, count);
    return answer;
  }

  std::vector<Request> requests;
  Common::Error answer;
  Fdisk::SimpleDisk* target = nullptr;
};

class FakePlextor : public Fdisk::DM::Plextor {
 public:
  Fdisk::DM::DeviceMapperIO& GetIO() override { return second ? secondIO : firstIO; }

  FakeDeviceMapperIO firstIO;
  FakeDeviceMapperIO secondIO;
  bool second = false;
};

class FakeDeviceMapper : public Fdisk::DM::DeviceMapper {
 public:
  explicit FakeDeviceMapper(bool* destroyed = nullptr)
      : Fdisk::DM::DeviceMapper(Fdisk::NamedVars::VarContainer(), Fdisk::DM::DiskMap()), destroyed_(destroyed) {}
  ~FakeDeviceMapper() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  Fdisk::DM::Plextor& GetPlextor() override { return plextor; }
  void SwitchIO() { plextor.second = true; }

  FakePlextor plextor;

 private:
  bool* destroyed_;
};

// What the volumes made by ScopedDeviceMapperMaker were told.
struct DeviceMapperLog {
  struct SubDisk {
    uint32_t plex, column;
    uint64_t offset, size;
    uint32_t device, flag;
  };
  int made = 0;
  int destroyed = 0;
  Fdisk::NamedVars::VarContainer bag;
  Fdisk::DM::DeviceMapper::MemberDevices members;
  std::vector<uint32_t> plexes;
  std::vector<SubDisk> subDisks;
  Fdisk::DM::DeviceMapper* last = nullptr;
  // BuildSubDisk throws this code when set (as the DM layer's own errors).
  uint32_t failSubDisk = 0;
};

class RecordingDeviceMapper : public FakeDeviceMapper {
 public:
  explicit RecordingDeviceMapper(const std::shared_ptr<DeviceMapperLog>& log) : log_(log) {}
  ~RecordingDeviceMapper() override { ++log_->destroyed; }

  uint32_t AddPlex(const Fdisk::NamedVars::VarContainer&) override {
    const uint32_t id = static_cast<uint32_t>(log_->plexes.size()) + 1;
    log_->plexes.push_back(id);
    return id;
  }
  void BuildSubDisk(uint32_t plex, uint32_t column, uint64_t offset, uint64_t size, uint32_t device,
                    bool usable) override {
    const uint32_t flag = usable ? 1 : 0;
    if (log_->failSubDisk != 0) Fdisk::Error::Throw(COMMON_LINE_TAG, log_->failSubDisk, u"Sub-disk refused.");
    log_->subDisks.push_back({plex, column, offset, size, device, flag});
  }

 private:
  std::shared_ptr<DeviceMapperLog> log_;
};

class ScopedDeviceMapperMaker {
 public:
  ScopedDeviceMapperMaker() : log(std::make_shared<DeviceMapperLog>()) {
    previous_ = Fdisk::DM::DeviceMapper::InstalledMaker();
    std::shared_ptr<DeviceMapperLog> shared = log;
    Fdisk::DM::DeviceMapper::InstalledMaker() = [shared](const Fdisk::NamedVars::VarContainer& bag,
                                                       const Fdisk::DM::DeviceMapper::MemberDevices& members) {
      ++shared->made;
      shared->bag = bag;
      shared->members = members;
      std::unique_ptr<Fdisk::DM::DeviceMapper> volume(new RecordingDeviceMapper(shared));
      shared->last = volume.get();
      return volume;
    };
  }
  ~ScopedDeviceMapperMaker() { Fdisk::DM::DeviceMapper::InstalledMaker() = previous_; }
  ScopedDeviceMapperMaker(const ScopedDeviceMapperMaker&) = delete;
  ScopedDeviceMapperMaker& operator=(const ScopedDeviceMapperMaker&) = delete;

  std::shared_ptr<DeviceMapperLog> log;

 private:
  Fdisk::DM::DeviceMapper::Maker previous_;
};

}  // namespace Fakes
