#pragma once
// The drive-letter tree: a table of 26 drives, one per letter, the entry
// that hands out the tree's root, and the iterator over the letters that
// have a drive.
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "common/error.h"
#include "common/file.h"
#include "fsdrivers/framework/mount_handler.h"

// Kinds of drives and of the tree's own levels.
namespace DriveKinds {
constexpr uint32_t kFloppy = 129;
constexpr uint32_t kRemovable = 130;
constexpr uint32_t kFixed = 131;
constexpr uint32_t kCdrom = 133;
constexpr uint32_t kUnknown = 137;
constexpr uint32_t kDrivesRoot = 138;
constexpr uint32_t kNetRoot = 139;
constexpr uint32_t kNetShare = 142;
}  // namespace DriveKinds

class MountManagerBase : public ReferenceCount {
 public:
  static constexpr int kLetters = 26;

  // One drive of the tree.
  class DriveHandler {
   public:
    DriveHandler() = default;
    DriveHandler(const DriveHandler&) = delete;
    DriveHandler& operator=(const DriveHandler&) = delete;
    virtual ~DriveHandler() = default;
    // `path` is drive-relative with '/' separators ("/" is the drive's
    // root); the caller owns what `out` receives.
    virtual Common::Error OpenDirectory(const char16_t* path, rio_dir*& out) = 0;
    virtual uint32_t GetDriveKind() = 0;
    virtual uint32_t GetMountHandle() { return 0; }
    // Makes the drive's changes durable; the error when that failed.
    virtual Common::Error Flush() { return Common::NoError; }
    virtual void Eject() {}
  };

  MountManagerBase() = default;
  ~MountManagerBase() override = default;

  // The uses of directories and iterators. They only count: the owner
  // destroys the manager, never its last user.
  void AddRef() noexcept { uses_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (uses_.fetch_sub(1, std::memory_order_acq_rel) == 1) OnLastRelease();
  }
  uint32_t Uses() const noexcept { return uses_.load(std::memory_order_acquire); }
  virtual void OnLastRelease() {}

  // Deletes every handler of the table, in letter order.
  virtual void ReleaseAllHandlers();
  // Bit i set: letter 'A' + i has no drive.
  virtual uint32_t GetFreeLetters();

  // `index` 0 to 25; null out of range or without a drive.
  DriveHandler* Handler(int index) const noexcept {
    return index >= 0 && index < kLetters ? table_[index].load(std::memory_order_acquire) : nullptr;
  }
  DriveHandler* HandlerOfLetter(char16_t letter) const noexcept { return Handler(static_cast<int>(letter) - 'A'); }
  // The drive of a letter held while the caller uses it: a manager whose
  // drives can go while the tree is open keeps a gone drive alive until
  // its user lets go. Here the drive is only lent (its owner ends it).
  virtual std::shared_ptr<DriveHandler> AcquireHandler(int index) {
    return std::shared_ptr<DriveHandler>(Handler(index), [](DriveHandler*) {});
  }
  void SetHandler(int index, DriveHandler* handler) noexcept {
    if (index >= 0 && index < kLetters) table_[index].store(handler, std::memory_order_release);
  }
  // Clears the entry only while it still holds `handler`.
  void ClearHandler(int index, DriveHandler* handler) noexcept {
    if (index < 0 || index >= kLetters) return;
    table_[index].compare_exchange_strong(handler, nullptr, std::memory_order_acq_rel);
  }

 private:
  std::atomic<DriveHandler*> table_[kLetters] = {};
  std::atomic<uint32_t> uses_{0};
};

class MountManager : public MountManagerBase {
 public:
  class Directory;
  class LetterIterator;

  MountManager() = default;
  // The derived managers empty the table themselves.
  ~MountManager() override = default;

  // 138 answers a new root of the tree; any other kind null.
  virtual rio_dir* OpenSpecialDirectory(int32_t kind);
};

// The letters that have a drive, in letter order; each entry is named by
// its letter and a colon.
class MountManager::LetterIterator : public i_dir::iterator {
 public:
  explicit LetterIterator(MountManagerBase* manager);
  // Stands on `letter` whether or not it has a drive.
  LetterIterator(MountManagerBase* manager, char16_t letter);
  ~LetterIterator() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override { return HasError() ? nullptr : name_; }
  uint64_t GetSize() override { return 0; }
  uint32_t GetKind() override;
  uint32_t GetSubdirectoriesFlag() override { return 2; }

 private:
  MountManagerBase* manager_;
  char16_t name_[3];
};

