#pragma once
// Installing the maker's boot loader, as a commit asks for it again when
// the loader's volume survived a layout change: the files are named first,
// then Proceed writes them and the boot code. The boot-loader activation
// installs the maker (a BIOS or a UEFI activator, as the machine boots);
// until it does, asking for an activator fails with "The code is not
// implemented.".
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/error.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"

namespace LoaderActivator {

class Activator {
 public:
  using Maker = std::unique_ptr<Activator> (*)();

  virtual ~Activator() = default;

  // Set-up, each call replacing the last: the folder the loader area goes
  // into, the loader's boot file, its script, a further file with the name
  // it gets there, the container's final name. The directories are the
  // caller's and must outlive Proceed.
  virtual void SetTargetDirectory(i_dir* directory) = 0;
  virtual void SetBootFile(i_dir* directory, const std::u16string& name, uint32_t flag) = 0;
  virtual void SetConfigFile(i_dir* directory, const std::u16string& name) = 0;
  virtual void AddFile(i_dir* directory, const std::u16string& name, const char* targetName, uint32_t flag) = 0;
  virtual void SetFinalName(const std::u16string& name) = 0;
  // The volume of `partition`, whose root is `root`, with the loader folder
  // of that name made in it: replaces the target directory. An activator
  // that places its files otherwise ignores both.
  virtual void SetTargetVolume(const boost::shared_ptr<qir::partition_info>& partition, i_dir* root) {
    (void)partition;
    (void)root;
  }
  virtual void SetFolderName(const std::string& name) { (void)name; }
  // Writes the loader for the computer; failures come back as the record.
  virtual Common::Error Proceed(qir::computers_workspace& workspace,
                                const boost::shared_ptr<qir::computer_info>& computer, uint32_t flags) = 0;

  // Installs the maker; null removes it.
  static void SetMaker(Maker maker) noexcept { Slot().store(maker, std::memory_order_release); }
  static Maker GetMaker() noexcept { return Slot().load(std::memory_order_acquire); }

 protected:
  Activator() = default;
  Activator(const Activator&) = delete;
  Activator& operator=(const Activator&) = delete;

 private:
  static std::atomic<Maker>& Slot() noexcept {
    static std::atomic<Maker> slot{nullptr};
    return slot;
  }
};

inline std::unique_ptr<Activator> CreateActivator() {
  const Activator::Maker maker = Activator::GetMaker();
  if (maker == nullptr)
    Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kNotImplemented, Common::Msg(Fdisk::Messages::kNotImplemented));
  std::unique_ptr<Activator> activator = maker();
  if (!activator)
    Fdisk::Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
  return activator;
}

}  // namespace LoaderActivator
