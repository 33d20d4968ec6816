#include "engine/fs/mounter.h"

#include <mutex>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace Mount {
namespace {

// Wraps the cause in an outer error, so the caller sees which operation failed and can still reach
// the reason.
[[noreturn]] void ThrowOver(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& reason) {
  Error error(lineTag, code, Common::Msg(message));
  error.SetReason(reason);
  Error::Throw(error);
}

Common::Error NotImplemented(uint64_t lineTag) {
  return Common::Error(lineTag, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
}

// Either slash counts: u"a/b" passes, while u"ab" and an empty path do not.
bool HasSeparator(const std::u16string& path) {
  return path.find_first_of(u"/\\") != std::u16string::npos;
}

// What stands in until the file-system layer brings the drivers.
class UnavailableMounter : public Mounter {
 public:
  std::unique_ptr<rio_dir> Mount(const WiseObject<Portion>&, uint32_t mode, bool) override {
    uint32_t code = 0;
    uint32_t message = 0;
    // An unknown mode has no failure of its own and ends as an internal error without a reason.
    if (!MountFailureOf(mode, code, message))
      Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
    ThrowOver(COMMON_LINE_TAG, code, message, NotImplemented(COMMON_LINE_TAG));
  }

  std::unique_ptr<rio_dir> OpenDirectory(const WiseObject<OperatingSystem>&, const std::u16string& path,
                                         uint32_t, bool) override {
    if (!HasSeparator(path))
      Error::Throw(COMMON_LINE_TAG, Codes::kInvalidDirectoryPath, Common::Msg(Messages::kInvalidDirectoryPath));
    ThrowOver(COMMON_LINE_TAG, Codes::kOpenDirectoryFailed, Messages::kOpenDirectoryFailed,
              NotImplemented(COMMON_LINE_TAG));
  }
};

std::shared_ptr<Mounter> MakeUnavailable() { return std::make_shared<UnavailableMounter>(); }

struct MounterSlot {
  std::mutex mutex;
  Mounter::Maker maker = nullptr;
  Mounter::Maker defaultMaker = nullptr;
  // Made by the current maker; dropped when another is installed.
  std::shared_ptr<Mounter> mounter;
};

MounterSlot& Slot() {
  // Built on first use, so a maker can be installed during static initialization.
  static MounterSlot slot;
  return slot;
}

}  // namespace

void Mounter::SetMaker(Maker maker) noexcept {
  MounterSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.mutex);
  slot.maker = maker;
  // Callers that already hold the old mounter keep it; the next GetMounter makes a new one.
  slot.mounter.reset();
}

void Mounter::SetDefaultMaker(Maker maker) noexcept {
  MounterSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.mutex);
  slot.defaultMaker = maker;
  // With a maker installed the default is not consulted, so the cache stays valid.
  if (slot.maker == nullptr) slot.mounter.reset();
}

std::shared_ptr<Mounter> GetMounter() {
  MounterSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.mutex);
  if (!slot.mounter) {
    const Mounter::Maker maker = slot.maker != nullptr ? slot.maker : slot.defaultMaker;
    // Runs under the lock, so a maker must not call GetMounter or the setters. If it throws,
    // nothing is cached and the next call tries again.
    std::shared_ptr<Mounter> made = maker != nullptr ? maker() : nullptr;
    slot.mounter = made ? made : MakeUnavailable();
  }
  return slot.mounter;
}

bool MountFailureOf(uint32_t mode, uint32_t& code, uint32_t& message) noexcept {
  switch (mode) {
    case Modes::kOperatingSystem:
      code = Codes::kOperatingSystemMountFailed;
      message = Messages::kOperatingSystemMountFailed;
      return true;
    case Modes::kDrivers:
      code = Codes::kDriverMountFailed;
      message = Messages::kDriverMountFailed;
      return true;
    case Modes::kAutomatic:
      code = Codes::kAutomaticMountFailed;
      message = Messages::kAutomaticMountFailed;
      return true;
    default:
      // The outputs are left untouched here.
      return false;
  }
}

}  // namespace Mount
}  // namespace Fdisk
