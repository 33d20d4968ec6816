/*
 * Presents a sector device as a workspace disk, so that code asking for disks and partitions reads
 * and writes the device itself. The plan supplies the layout and the device the bytes: the disk
 * hands out an iterator, the iterator makes a partition for the plan entry it stands on, and a
 * partition can make its disk again. They share the plan and a raw device pointer, so the device
 * must outlive them.
 */
#pragma once
// A workspace disk over a sector device (the power-cut harness's): the
// plan's BIOS number and partitions, 63 sectors a track, each partition
// mounted through the file-system drivers straight off the device.
#include <boost/shared_ptr.hpp>

#include "engine/platform/disk_properties.h"
#include "engine/platform/simple_disk.h"
#include "fsdrivers/framework/mount_handler.h"
#include "tests/boot/fake_workspace.h"

namespace GrubDeviceDisk {

using boost::shared_ptr;

// Declared ahead because a partition makes its disk before the disk class is defined, and each
// refers to the other.
shared_ptr<qir::disk_info> MakeDeviceDisk(Fdisk::SimpleDisk* device, const TestBoot::PlanPointer& plan);

class DevicePartition : public TestBoot::FakePartition {
 public:
  DevicePartition(Fdisk::SimpleDisk* device, const TestBoot::PlanPointer& plan, size_t at)
      : FakePartition(plan, 0, at), device_(device), plan_(plan) {}
  // Makes a new disk object per call: two results differ as pointers but share the device and the
  // plan.
  shared_ptr<qir::disk_info> get_disk() const override { return MakeDeviceDisk(device_, plan_); }
  rio_dir* mount() const override {
    return OpenFileSystemRoot(&OpenFileSystemHandler, device_, get_start(), get_size());
  }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    // Sectors count from the partition's start: with a start of 2048, first = 3 reaches device
    // sector 2051.
    return device_->IoOp(static_cast<Fdisk::DiskOp>(op), get_start() + first, buffer, count);
  }

 private:
  Fdisk::SimpleDisk* device_;
  TestBoot::PlanPointer plan_;
};

class DevicePartitions : public qir::partition_iterator {
 public:
  DevicePartitions(Fdisk::SimpleDisk* device, const TestBoot::PlanPointer& plan) : device_(device), plan_(plan) {}
  // The plan must hold at least one disk, since its first is indexed unconditionally.
  bool is_valid() const override { return at_ < plan_->disks[0].partitions.size(); }
  void next() override { ++at_; }
  shared_ptr<qir::partition_info> get() const override {
    return shared_ptr<qir::partition_info>(new DevicePartition(device_, plan_, at_));
  }

 private:
  Fdisk::SimpleDisk* device_;
  TestBoot::PlanPointer plan_;
  size_t at_ = 0;
};

class DeviceDisk : public TestBoot::FakeDisk {
 public:
  DeviceDisk(Fdisk::SimpleDisk* device, const TestBoot::PlanPointer& plan)
      : FakeDisk(plan, 0), device_(device), plan_(plan) {}
  // The device names its last sector, so one ending at sector 2047 has 2048 sectors.
  uint64_t get_size() const override { return device_->GetMaxAbsSector() + 1; }
  shared_ptr<qir::partition_iterator> get_partitions() const override {
    return shared_ptr<qir::partition_iterator>(new DevicePartitions(device_, plan_));
  }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    return device_->IoOp(static_cast<Fdisk::DiskOp>(op), first, buffer, count);
  }
  void get_geometry(Fdisk::AdvancedLocus& locus) const override { locus.sectorsPerTrack = 63; }

 private:
  Fdisk::SimpleDisk* device_;
  TestBoot::PlanPointer plan_;
};

inline shared_ptr<qir::disk_info> MakeDeviceDisk(Fdisk::SimpleDisk* device, const TestBoot::PlanPointer& plan) {
  return shared_ptr<qir::disk_info>(new DeviceDisk(device, plan));
}

}  // namespace GrubDeviceDisk
