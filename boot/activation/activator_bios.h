#pragma once
// The maker's loader on a machine that boots through the BIOS: Proceed
// builds the loader area in a container file of the loader folder, points
// sector 0 of the first BIOS disk at it and records in the container what
// undoing or recovering needs. Rollback writes the saved sector 0 back and
// deletes the container.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/activation/loader_placement.h"
#include "boot/activation/ramdisk_files.h"
#include "boot/activation/script_writer.h"
#include "boot/loader_activator.h"

namespace LoaderActivator {

class ActivatorBios : public Activator {
 public:
  // The steps after the loader area is written, for a caller (a test) that
  // must fail one of them.
  enum class Step { kActivate = 19, kHeader = 20, kDeleteEarlier = 21, kAfterDelete = 211, kRename = 22, kRelease = 23 };
  using StepHook = std::function<void(Step)>;

  ActivatorBios();
  ~ActivatorBios() override;

  bool IsUefi() const { return false; }
  void SetFolderName(const std::string& name) override { placement_.SetFolderName(name); }
  void SetTargetDirectory(i_dir* directory) override { placement_.SetTargetDirectory(directory); }
  // The partition the target directory lies on.
  void SetTargetPartition(const boost::shared_ptr<qir::partition_info>& partition) {
    placement_.targetPartition = partition;
  }
  // The root of `partition`'s volume, the loader folder made in it.
  void SetTargetVolume(const boost::shared_ptr<qir::partition_info>& partition, i_dir* root) override {
    SetTargetDirectory(root);
    placement_.targetPartition = partition;
    placement_.enterFolder = true;
  }
  void SetBootFile(i_dir* directory, const std::u16string& name, uint32_t flag) override;
  void SetBootFile(std::unique_ptr<si_file> file);
  void SetKernel(i_dir* directory, const std::u16string& name, const std::string& options, uint32_t flag);
  void SetRamdisk(i_dir* directory, const std::u16string& name, uint32_t flag);
  // Files added to the ramdisk by `builder` before the area is written.
  void SetRamdiskBuilder(std::unique_ptr<RamdiskBuilder> builder) { ramdiskFiles_.SetBuilder(std::move(builder)); }
  void AddRamdiskFile(std::unique_ptr<si_file> file, const std::u16string& path) {
    ramdiskFiles_.Add(std::move(file), path);
  }
  void AddRamdiskFile(i_dir* directory, const std::u16string& name, const std::u16string& path) {
    ramdiskFiles_.Add(directory, name, path);
  }
  void SetConfigFile(i_dir* directory, const std::u16string& name) override;
  void SetConfigText(const std::string& text);
  void AddFile(i_dir* directory, const std::u16string& name, const char* targetName, uint32_t flag) override;
  void AddRunFile(i_dir* directory, const std::u16string& name, const char* targetName, const std::string& options,
                  uint32_t flag);
  void AddEcho(const std::string& text) { echoes_.push_back(text); }
  void SetBootActive() { placement_.SetBootActive(); }
  void SetBootPartition(const boost::shared_ptr<qir::partition_info>& partition) {
    placement_.SetBootPartition(partition);
  }
  void SetFinalName(const std::u16string& name) override { finalName_ = name; }
  void SetMbrOutputFile(o_file* file) { placement_.mbrOutputFile = file; }
  void SetBiosLookup(const BiosDiskLookup& lookup) { placement_.biosLookup = lookup; }
  void SetStepHook(const StepHook& hook) { hook_ = hook; }

  Common::Error Proceed(qir::computers_workspace& workspace, const boost::shared_ptr<qir::computer_info>& computer,
                        uint32_t flags) override;
  Common::Error Rollback();
  std::unique_ptr<FileIterator> CreateFolderIterator() const;

  const LoaderPlacement& Placement() const { return placement_; }
  const ScriptWriter& Writer() const { return writer_; }

 private:
  void Run(const boost::shared_ptr<qir::computer_info>& computer, uint32_t flags, int& step, bool& deleted);
  void WriteSavedSector();
  void DeleteContainer();
  void Hook(Step step) {
    if (hook_) hook_(step);
  }

  FileSource bootFile_;
  FileSource config_;
  std::string configText_;
  FileSource kernel_;
  FileSource ramdisk_;
  RamdiskFiles ramdiskFiles_;
  LoaderPlacement placement_;
  std::vector<std::unique_ptr<FileSource>> files_;
  std::vector<std::string> echoes_;
  std::u16string finalName_;
  ScriptWriter writer_;
  StepHook hook_;
};

// Installs ActivatorBios as the maker of LoaderActivator::CreateActivator
// unless a maker is installed already.
void InstallBiosActivatorMaker();

// Re-activates the loader from the container of `folder`: its activator
// header is checked against the volume that now holds it, the maps and the
// boot record are rebuilt from the two extents it names and sector 0 of
// the first BIOS disk points at them again. `container` is taken once the
// header and the geometry are accepted.
Common::Error RecoverActivation(const boost::shared_ptr<qir::computer_info>& computer, i_dir& folder,
                                std::unique_ptr<rio_file>& container,
                                const boost::shared_ptr<qir::partition_info>& partition,
                                const BiosDiskLookup& lookup = DiskByBiosNumber);

}  // namespace LoaderActivator
