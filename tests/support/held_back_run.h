#pragma once
// Runs a processor's in-place edit with its writes held back as the
// engine's data-moving changes hold them (engine/platform/
// held_back_writes.h): only the sectors of `safe` reach the device while
// the edit runs, the rest waits in a resume record of the engine's folder
// until the edit has run whole; then the record is completed and written
// out. A failed edit leaves the device as it was outside `safe`.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "common/resume_record.h"
#include "common/text.h"
#include "engine/platform/held_back_writes.h"
#include "engine/platform/resume_folder.h"

namespace TestSupport {

// Every sector of `device` but [first, first + count): what the old layout
// of an image that holds one volume leaves free.
inline Fdisk::HeldBack::SectorSet AllBut(const Fdisk::SimpleDisk& device, uint64_t first, uint64_t count) {
  Fdisk::HeldBack::SectorSet safe;
  safe.Add(0, device.GetMaxAbsSector() + 1);
  safe.Remove(first, count);
  return safe;
}

// `edit` runs over the device it is given (the gate in front of `device`);
// "" or what failed, its own failure or the commit's.
inline std::string RunHeldBack(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device, Fdisk::HeldBack::SectorSet safe,
                               const std::function<std::string(Fdisk::SimpleDisk& through)>& edit) {
  static std::atomic<uint32_t> runs{0};
  try {
    const std::string folder = Fdisk::Resume::GetFolder();
    Fdisk::Resume::PrepareFolder(folder);
    Fdisk::HeldBack::HeldChange change(folder, "test-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
    change.Hold(device, std::move(safe), Fdisk::HeldBack::DiskEntryOf(*device));
    Fdisk::HeldBack::GateDisk gate{Fdisk::WeakObject<Fdisk::SimpleDisk>(device)};
    const std::string failed = edit(gate);
    if (!failed.empty()) return failed;
    Common::Resume::Record header;
    header.operation = "resize";
    header.step = 1;
    header.steps = 1;
    change.Commit(header);
  } catch (const Common::Error& error) {
    return Common::ToUtf8(error.Text());
  }
  return "";
}

}  // namespace TestSupport
