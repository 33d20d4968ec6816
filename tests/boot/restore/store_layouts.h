#pragma once
// The layouts the store fix-up is tried against: a recorded computer whose
// disk 11 holds the store's partition and Windows (partition 2), and whose
// disk 12 holds another installation.
#include <cstdint>
#include <vector>

#include "tests/boot/fake_workspace.h"

namespace StoreTest {

using TestBoot::FakeComputerPlan;
using TestBoot::FakeDiskPlan;
using TestBoot::FakePartitionPlan;

constexpr uint32_t kSignature = 0x0A0B0C0D;
constexpr uint32_t kOtherSignature = 0x0C0C0C0C;
constexpr uint32_t kStoreId = 101, kWindowsId = 102, kForeignId = 121;
constexpr uint64_t kWindowsStart = 8192;  // 512-byte sectors

inline FakePartitionPlan Part(uint32_t id, uint64_t start, uint32_t number, uint32_t parent = 0) {
  FakePartitionPlan p;
  p.id = id;
  p.start = start;
  p.number = p.laterNumber = number;
  p.parent = parent;
  p.fsType = 13;
  p.size = 4096;
  return p;
}

inline FakeDiskPlan Disk(uint32_t id, uint32_t signature, std::vector<FakePartitionPlan> partitions, uint32_t scheme = 2) {
  FakeDiskPlan d;
  d.id = id;
  d.ntSignature = signature;
  d.scheme = scheme;
  d.partitions = std::move(partitions);
  return d;
}

inline FakeComputerPlan Recorded() {
  FakeComputerPlan c;
  c.id = 1;
  c.disks = {Disk(11, kSignature, {Part(kStoreId, 2048, 1), Part(kWindowsId, kWindowsStart, 2)}),
             Disk(12, kOtherSignature, {Part(kForeignId, 2048, 1)})};
  return c;
}

}  // namespace StoreTest
