#pragma once
// The maker's loader on a machine that boots through UEFI: Proceed copies
// the kernel, the ramdisk and the further files into the loader folder
// ("UefiBoot" unless named), then puts the boot file on the EFI system
// partition beside the configuration that names them (EFI/Quorvel and a
// boot entry, or the firmware's default paths on Hewlett-Packard machines).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "boot/activation/loader_placement.h"
#include "boot/activation/ramdisk_files.h"
#include "boot/activation/script_writer.h"
#include "boot/grub/grub_config_store.h"
#include "boot/uefi/loader_menu.h"
#include "boot/loader_activator.h"

namespace LoaderActivator {

class ActivatorUefi : public Activator {
 public:
  ActivatorUefi();
  ~ActivatorUefi() override;

  bool IsUefi() const { return true; }
  void SetFolderName(const std::string& name) override { placement_.SetFolderName(name); }
  void SetTargetDirectory(i_dir* directory) override { placement_.SetTargetDirectory(directory); }
  // The root of `partition`'s volume, the loader folder made in it.
  void SetTargetVolume(const boost::shared_ptr<qir::partition_info>& partition, i_dir* root) override {
    SetTargetDirectory(root);
    placement_.targetPartition = partition;
    placement_.enterFolder = true;
  }
  void SetBootFile(i_dir* directory, const std::u16string& name, uint32_t flag) override;
  void SetKernel(i_dir* directory, const std::u16string& name, const std::string& options, uint32_t flag);
  void SetRamdisk(i_dir* directory, const std::u16string& name, uint32_t flag);
  // Files added to the ramdisk before it is copied, by `builder`.
  void SetRamdiskBuilder(std::unique_ptr<RamdiskBuilder> builder) { ramdiskFiles_.SetBuilder(std::move(builder)); }
  void AddRamdiskFile(std::unique_ptr<si_file> file, const std::u16string& path) {
    ramdiskFiles_.Add(std::move(file), path);
  }
  void AddRamdiskFile(i_dir* directory, const std::u16string& name, const std::u16string& path) {
    ramdiskFiles_.Add(directory, name, path);
  }
  // The menu template the configuration is built in.
  void SetConfigFile(i_dir* directory, const std::u16string& name) override;
  void AddFile(i_dir* directory, const std::u16string& name, const char* targetName, uint32_t flag) override;
  void SetFinalName(const std::u16string& name) override { finalName_ = name; }

  Common::Error Proceed(qir::computers_workspace& workspace, const boost::shared_ptr<qir::computer_info>& computer,
                        uint32_t flags) override;
  // Nothing to undo: every ESP file replaced its old self whole.
  Common::Error Rollback() { return Common::Error(); }
  std::unique_ptr<FileIterator> CreateFolderIterator() const;

  const LoaderPlacement& Placement() const { return placement_; }
  const boost::shared_ptr<qir::partition_info>& Esp() const { return esp_; }
  // '\'-joined from the ESP's root, once Proceed succeeded.
  const std::u16string& BootFilePath() const { return bootFilePath_; }

 private:
  void Run(const boost::shared_ptr<qir::computer_info>& computer);
  // The source copied into the loader folder; its location in `out`.
  void CopyIntoFolder(Grub::FileBatch& batch, FileSource& source, const std::u16string& defaultName,
                      Builder::FileLocation* out);

  FileSource bootFile_;
  FileSource config_;
  FileSource kernel_;
  FileSource ramdisk_;
  RamdiskFiles ramdiskFiles_;
  std::vector<std::unique_ptr<FileSource>> files_;
  LoaderPlacement placement_;
  std::u16string finalName_;
  std::u16string bootFilePath_;
  // The loader folder, '\'-joined from its volume's root.
  std::u16string folderPath_;
  boost::shared_ptr<qir::partition_info> esp_;
  FolderList folders_;
};

// The live-OS description an activation under Flags::kLiveOs carries; this
// system has none to give.
std::unique_ptr<si_file> OpenLiveOsDescription(qir::computers_workspace& workspace);

// The machine boots through UEFI when its variable store opens.
bool MachineBootsThroughUefi();

// Installs the maker of LoaderActivator::CreateActivator that gives
// ActivatorUefi on a machine with a variable store and ActivatorBios on the
// others, unless a maker is installed already.
void InstallActivatorMaker();

}  // namespace LoaderActivator
