#pragma once
// Stand-in for the volume-layout engine of dynamic and md volumes (Fdisk::DM::DeviceMapper of the RAID volume I/O layer replaces it).
//
// FakeDeviceMapper has one plextor whose current I/O object records every
// request and answers it from `answer`, or forwards it to `target` when one
// is set. SwitchIO makes a second I/O object current, as a failing plex does.
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/device_mapper.h"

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
  explicit FakeDeviceMapper(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~FakeDeviceMapper() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  Fdisk::DM::Plextor& GetPlextor() override { return plextor; }
  void SwitchIO() { plextor.second = true; }

  FakePlextor plextor;

 private:
  bool* destroyed_;
};

}  // namespace Fakes
