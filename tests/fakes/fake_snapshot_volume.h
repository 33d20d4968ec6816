/*
 * Offers a sector device as a snapshot volume whose answers a test can script. Sector operations
 * go straight to the wrapped device, while the recorded snapshot requests build a text form and go
 * through Answer, which picks success or the scripted failure. Output values are filled in before
 * that choice, so they are set even when a request fails. The remaining methods give fixed or
 * test-set answers and leave no record.
 */
#pragma once
// Replaced by the host's snapshot volumes (Fdisk::SnapshotVolume from the
// snapshot facility).
//
// FakeSnapshotVolume reads through to a sector device and records every
// snapshot request, as "Control(64)", "SetCopyMap(0,8,100,all)", ...; its
// answers (state stamp, tracking, pending sector, snapshot list) and the
// request that fails are set by the test.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/platform/snapshot_volume.h"

namespace Fakes {

class FakeSnapshotVolume : public Fdisk::SnapshotVolume {
 public:
  // Takes its geometry from the device once, at construction, and GetMaxLocus must not return null
  // there. The device is held by reference and has to outlive this object.
  explicit FakeSnapshotVolume(Fdisk::SimpleDisk& inner) : inner_(inner) {
    SetGeometry(inner.GetSectorSize(), inner.GetMaxAbsSector(), *inner.GetMaxLocus());
  }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    return inner_.IoOp(op, first, buffer, count);
  }
  Common::Error Control(uint32_t code) override { return Answer("Control(" + std::to_string(code) + ")"); }
  Common::Error SetCopyMap(uint32_t first, uint32_t perGroup, uint64_t groups, const uint8_t* bitmap) override {
    return Answer("SetCopyMap(" + std::to_string(first) + "," + std::to_string(perGroup) + "," + std::to_string(groups) +
                  "," + (bitmap == nullptr ? "all" : "map") + ")");
  }
  Common::Error GetPendingSector(SnapshotVolume*& volume, uint64_t& sector) override {
    volume = pendingVolume;
    sector = pendingSector;
    return Answer("GetPendingSector");
  }
  Common::Error GetStateStamp(uint64_t& value) override {
    value = stamp;
    return Answer("GetStateStamp");
  }
  bool IsStateTracked() override { return tracked; }
  uint32_t GetPreferredGroupSize() override { return 8; }
  Common::Error AllocateBuffer(uint8_t*& buffer, uint32_t) override {
    // No memory is handed out: buffer is null even when the answer is success.
    buffer = nullptr;
    return Answer("AllocateBuffer");
  }
  Common::Error CreateSnapshot(const uint64_t*& list, uint32_t& count) override {
    // The list points into snapshotList, so it is good only until the test changes that vector.
    list = snapshotList.data();
    count = static_cast<uint32_t>(snapshotList.size());
    return Answer("CreateSnapshot");
  }
  uint64_t GetBackupValue() override { return backupValue; }
  // The object's own address serves as the key, so two live volumes never have the same one.
  uintptr_t GetSnapshotSetKey() override { return reinterpret_cast<uintptr_t>(this); }
  bool CanShareSnapshot(SnapshotVolume&) override { return false; }

  uint64_t GetCreationTime() override { return 0; }
  SnapshotVolume* GetSnapshotDisk() override { return this; }
  uint32_t GetSnapshotKind() override { return 0; }
  Common::Error SetSnapshotHandle(uint64_t) override { return Common::NoError; }
  uint64_t GetSnapshotHandle() override { return 0; }
  Common::Error SetVssParameters(uint32_t, uint32_t) override { return Common::NoError; }
  Common::Error GetInternalPath(std::u16string&) override { return Common::NoError; }
  uint32_t GetProviderState() override { return 0; }
  Common::Error OptimizeForExt(uint64_t) override { return Common::NoError; }
  Common::Error GetVolumeList(std::list<std::u16string>&) override { return Common::NoError; }
  uint64_t GetTrackingGeneration() override { return 0; }
  Common::Error GetChangedBlocks(std::vector<Fdisk::Platform::DiskRange>&) override { return Common::NoError; }

  std::vector<std::string> requests;
  // The request (as recorded, up to its first parenthesis) that answers
  // `failure`.
  std::string failing;
  Common::Error failure{COMMON_LINE_TAG, 0x102099, "snapshot refused"};
  uint64_t stamp = 0;
  bool tracked = true;
  SnapshotVolume* pendingVolume = nullptr;
  uint64_t pendingSector = 0;
  std::vector<uint64_t> snapshotList;
  uint64_t backupValue = 0;

 private:
  Common::Error Answer(const std::string& request) {
    requests.push_back(request);
    // The match is on the start of the text: "SetCopyMap" fails that request whatever its
    // arguments, and "Control(64)" fails just that code. The empty check is needed because an
    // empty text would match every request.
    if (!failing.empty() && request.compare(0, failing.size(), failing) == 0) return failure;
    return Common::NoError;
  }

  Fdisk::SimpleDisk& inner_;
};

}  // namespace Fakes
