// UEFI activation: the loader folder's files, then the ESP's boot file.
#include "boot/activation/activator_uefi.h"

#include <utility>

#include "boot/activation/activation_errors.h"
#include "boot/activation/activator_bios.h"
#include "boot/activation/uefi_activation.h"
#include "boot/activation/uefi_configuration.h"
#include "boot/activation/uefi_esp_finder.h"
#include "boot/detect/partition_file_utils.h"
#include "boot/grub/grub_config_store.h"
#include "boot/uefi/efi_variable.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "common/trace.h"

namespace LoaderActivator {

namespace {

constexpr uint32_t kNoFolder = 0x5F0001;
constexpr uint32_t kNoSource = 0x5F0006;

std::u16string LeafOf(const std::u16string& name) {
  const size_t slash = name.find_last_of(u"\\/");
  return slash == std::u16string::npos ? name : name.substr(slash + 1);
}

std::unique_ptr<Activator> MakeForFirmware() {
  if (MachineBootsThroughUefi()) return std::unique_ptr<Activator>(new ActivatorUefi());
  return std::unique_ptr<Activator>(new ActivatorBios());
}

}  // namespace

std::unique_ptr<si_file> OpenLiveOsDescription(qir::computers_workspace&) { return nullptr; }

ActivatorUefi::ActivatorUefi() : placement_(1) { placement_.SetFolderName("UefiBoot"); }
ActivatorUefi::~ActivatorUefi() = default;

void ActivatorUefi::SetBootFile(i_dir* directory, const std::u16string& name, uint32_t flag) {
  DefineSource(bootFile_, Kinds::kBootFile, directory, name, nullptr, flag);
}

void ActivatorUefi::SetKernel(i_dir* directory, const std::u16string& name, const std::string& options,
                              uint32_t flag) {
  DefineSource(kernel_, Kinds::kKernel, directory, name, options.c_str(), flag);
}

void ActivatorUefi::SetRamdisk(i_dir* directory, const std::u16string& name, uint32_t flag) {
  DefineSource(ramdisk_, Kinds::kRamdisk, directory, name, nullptr, flag);
}

void ActivatorUefi::SetConfigFile(i_dir* directory, const std::u16string& name) {
  config_.Define(directory, name, nullptr, 1);
}

void ActivatorUefi::AddFile(i_dir* directory, const std::u16string& name, const char* targetName, uint32_t flag) {
  files_.push_back(MakeNamedSource(Kinds::kPlain, directory, name, targetName, nullptr, flag));
}

void ActivatorUefi::CopyIntoFolder(Grub::FileBatch& batch, FileSource& source, const std::u16string& defaultName,
                                   Builder::FileLocation* out) {
  if (!source.IsDefined()) throw Common::Error(COMMON_LINE_TAG, kNoSource);
  std::u16string name;
  if (!source.targetName.empty()) Common::Utf8ToUtf16(name, source.targetName);
  if (name.empty()) name = defaultName.empty() ? source.name : defaultName;
  name = LeafOf(name);
  // The input opens before anything is created: a missing source leaves
  // the folder as it was.
  std::unique_ptr<si_file> holder;
  ri_file* input = dynamic_cast<ri_file*>(source.Open(holder));
  if (input == nullptr) throw Common::Error(COMMON_LINE_TAG, kNoSource);
  const Common::Error copied = batch.Add(name, [&](ro_file& created) {
    input->Rewind();
    return qir::CopyWholeFile(*input, created);
  });
  if (copied.Failed()) throw WrapUefiError(COMMON_LINE_TAG, kUefiCopyFailed, copied);
  if (out != nullptr) {
    const Common::Error located = LocationOf(placement_.targetPartition, folderPath_ + u"\\" + name, *out);
    if (located.Failed()) throw WrapUefiError(COMMON_LINE_TAG, kConfigurationNotBuilt, located);
  }
}

void ActivatorUefi::Run(const boost::shared_ptr<qir::computer_info>& computer) {
  // The ESP is looked for first: without one nothing is written.
  const Common::Error found = FindEspForUefiActivation(computer, esp_);
  if (found.Failed()) {
    Common::Error none(COMMON_LINE_TAG, kNoEspForActivation, "No EFI system partition (FAT16 or FAT32) for the loader");
    if (found.Code() != kNoEspForActivation) none.SetReason(found);
    throw none;
  }
  placement_.PrepareFolder(computer);
  folderPath_ = placement_.FolderPathInVolume();

  Builder::FileLocation kernel, ramdisk;
  try {
    rio_dir* folder = placement_.directory.get();
    if (folder == nullptr) throw Common::Error(COMMON_LINE_TAG, kNoFolder);
    // One flush covers the new files' bytes, one more their names.
    Grub::FileBatch batch(*folder, true);
    if (kernel_.IsDefined()) CopyIntoFolder(batch, kernel_, u"kernel64.dat", &kernel);
    if (ramdisk_.IsDefined()) CopyIntoFolder(batch, ramdisk_, u"ramdisk64.dat", &ramdisk);
    for (const std::unique_ptr<FileSource>& file : files_) CopyIntoFolder(batch, *file, std::u16string(), nullptr);
    const Common::Error committed = batch.Commit();
    if (committed.Failed()) throw WrapUefiError(COMMON_LINE_TAG, kUefiCopyFailed, committed);
  } catch (const Common::Error& failure) {
    throw WrapUefiError(COMMON_LINE_TAG, kUefiActivationFailed, failure);
  }
  // The loader folder's files are on the disk before the ESP names them.
  uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  placement_.directory->Control(request);
  if (placement_.directory->HasError())
    throw WrapUefiError(COMMON_LINE_TAG, kUefiActivationFailed, placement_.directory->TakeError());

  std::unique_ptr<si_file> templateHolder;
  i_file* menuTemplate = config_.IsDefined() ? config_.Open(templateHolder) : nullptr;
  const std::string arguments = kernel_.options;
  const ConfigurationMaker make = [&](boost::shared_ptr<Builder::UefiConfigurationFile>& out) {
    if (templateHolder) templateHolder->Rewind();
    return BuildConfiguration(menuTemplate, kernel, ramdisk, arguments, out);
  };

  std::unique_ptr<si_file> bootHolder;
  if (!bootFile_.IsDefined()) throw Common::Error(COMMON_LINE_TAG, kNoSource);
  ri_file* boot = dynamic_cast<ri_file*>(bootFile_.Open(bootHolder));
  if (boot == nullptr) throw Common::Error(COMMON_LINE_TAG, kNoSource);
  const Common::Error installed = InstallUefiBootFile(esp_, *boot, finalName_, make, &bootFilePath_);
  if (installed.Failed()) throw installed;

  // The folders written, in the order written.
  const auto keep = [&](i_dir* folder, const std::u16string& name) {
    ri_dir* same = folder != nullptr ? folder->OpenDirectory(u".") : nullptr;
    folders_.emplace_back(boost::shared_ptr<i_dir>(same), name);
  };
  if (kernel_.IsDefined()) keep(placement_.directory.get(), kernel.path);
  if (ramdisk_.IsDefined()) keep(placement_.directory.get(), ramdisk.path);
  keep(nullptr, bootFilePath_);
}

Common::Error ActivatorUefi::Proceed(qir::computers_workspace& workspace,
                                     const boost::shared_ptr<qir::computer_info>& computer, uint32_t flags) {
  Common::TraceA(1, kTraceFacility, 0, "ActivatorUefi::Proceed begin");
  // The activation-in-progress mark, taken down on every path: a failed
  // activation is not one in progress.
  struct InProgress {
    qir::computers_workspace& workspace;
    explicit InProgress(qir::computers_workspace& w) : workspace(w) { workspace.reserved_setter(true); }
    ~InProgress() { workspace.reserved_setter(false); }
  } mark(workspace);
  try {
    if ((flags & Flags::kLiveOs) != 0) {
      // Queued before the ramdisk is rebuilt, so that one queued into it
      // is in it; without a ramdisk it goes beside the loader's files.
      std::unique_ptr<si_file> description = OpenLiveOsDescription(workspace);
      if (description && ramdisk_.IsDefined()) {
        ramdiskFiles_.Add(std::move(description), u"/etc/live_os.xml");
      } else if (description) {
        std::unique_ptr<FileSource> source(new FileSource());
        source->Define(std::move(description), nullptr);
        source->targetName = "live_os.xml";
        files_.push_back(std::move(source));
      }
    }
    ramdiskFiles_.MergeInto(ramdisk_);
    Run(computer);
  } catch (const Common::Error& failure) {
    (void)Rollback();
    Common::TraceError(1, failure);
    return failure;
  }
  Common::TraceA(1, kTraceFacility, 0, "ActivatorUefi::Proceed success");
  Common::TraceA(1, kTraceFacility, 0, "ActivatorUefi::Proceed end");
  return Common::Error();
}

std::unique_ptr<FileIterator> ActivatorUefi::CreateFolderIterator() const {
  return std::unique_ptr<FileIterator>(new FileIteratorImpl(folders_));
}

bool MachineBootsThroughUefi() {
  Uefi::VarsDirectory* store = nullptr;
  return !Uefi::OpenEfivarsDirectory(store).Failed() && store != nullptr;
}

void InstallActivatorMaker() {
  if (Activator::GetMaker() == nullptr) Activator::SetMaker(&MakeForFirmware);
}

}  // namespace LoaderActivator
