#pragma once
// Catches the resume record a data-moving change completes over a power-cut
// device: when the engine says the record is complete, its runs for that
// device are read back (as `resume` would write them) and the device's
// write count is noted. PowerCutEdit::record takes Last().
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/resume_record.h"
#include "engine/platform/held_back_writes.h"
#include "tests/support/power_cut_disk.h"
#include "tests/support/power_cut_harness.h"

namespace TestSupport {

class ResumeRecordCatcher {
 public:
  ResumeRecordCatcher() {
    Fdisk::HeldBack::SetCompletionObserver([this](const std::string& path) { Take(path); });
  }
  ~ResumeRecordCatcher() { Fdisk::HeldBack::SetCompletionObserver(nullptr); }
  ResumeRecordCatcher(const ResumeRecordCatcher&) = delete;
  ResumeRecordCatcher& operator=(const ResumeRecordCatcher&) = delete;

  // The device of the next run; what an earlier run left is forgotten but
  // for the first run's record (the harness's uncut run).
  void Watch(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device) {
    if (watched_++ == 1) first_ = last_;
    // Not kept alive: a change run once the watched device is gone still
    // completes a record, which then belongs to no watched run.
    watchedDevice_ = Fdisk::WeakObject<Fdisk::SimpleDisk>(device);
    device_ = dynamic_cast<PowerCutDisk*>(device.get());
    last_ = RecordReplay();
    all_.clear();
    failure_.clear();
  }
  RecordReplay Last() const { return last_; }
  RecordReplay First() const { return watched_ > 1 ? first_ : last_; }
  // What went wrong reading the record back; "" when nothing did.
  const std::string& Failure() const { return failure_; }
  // A PowerCutEdit::records over this catcher: every record of the last run.
  std::function<std::vector<RecordReplay>()> Records() const {
    return [this] {
      if (!failure_.empty()) ADD_FAILURE() << failure_;
      return all_;
    };
  }
  // The path of the last record completed, whatever its device.
  const std::string& LastPath() const { return path_; }
  // A PowerCutEdit::record over this catcher.
  std::function<RecordReplay()> Record() const {
    return [this] {
      if (!failure_.empty()) ADD_FAILURE() << failure_;
      return last_;
    };
  }

 private:
  void Take(const std::string& path) {
    path_ = path;
    const Fdisk::WiseObject<Fdisk::SimpleDisk> alive = watchedDevice_.Lock();
    if (device_ == nullptr || !alive) return;
    Common::Resume::Record record;
    const Common::Error read = Common::Resume::ReadRecord(path, record);
    if (read.Failed()) {
      failure_ = "the completed record " + path + " does not read back";
      return;
    }
    const Fdisk::SectorOrigin origin = device_->GetOrigin();
    RecordReplay replay;
    replay.completed = true;
    replay.completedAt = device_->Writes().size();
    for (const Common::Resume::Disk& disk : record.disks) {
      if (disk.originKind != static_cast<uint32_t>(origin.kind) || disk.originFirst != origin.first ||
          disk.originSecond != origin.second)
        continue;
      const uint32_t size = disk.sectorSize;
      const uint64_t shift = record.newStart - record.oldStart;
      for (const Common::Resume::Move& move : disk.moves) {
        replay.movedSectors += move.count;
        if (move.target - move.source != shift) replay.referencedSectors += move.count;
      }
      for (const Common::Resume::Fill& fill : disk.fills) replay.filledSectors += fill.count;
      const Common::Error replayed = Common::Resume::ReplayDisk(
          path, disk,
          [&](uint64_t first, uint64_t count, const void* bytes) {
            PowerCutDisk::Write write;
            write.first = first;
            write.count = count;
            const uint8_t* p = static_cast<const uint8_t*>(bytes);
            write.bytes.assign(p, p + count * size);
            replay.writes.push_back(write);
            return Common::Error();
          },
          [] { return Common::Error(); },
          // Moves read what the disk holds now; the record's mark stays.
          [&](uint64_t first, uint64_t count, void* bytes) {
            return device_->IoOp(Fdisk::DiskOp::Read, first, bytes, count);
          },
          false);
      if (replayed.Failed()) failure_ = "the completed record " + path + " does not replay";
    }
    last_ = replay;
    all_.push_back(replay);
  }

  Fdisk::WeakObject<Fdisk::SimpleDisk> watchedDevice_;
  PowerCutDisk* device_ = nullptr;
  uint32_t watched_ = 0;
  RecordReplay first_;
  RecordReplay last_;
  std::vector<RecordReplay> all_;
  std::string failure_;
  std::string path_;
};

}  // namespace TestSupport
