// BIOS activation: the order of the steps, the failure path and Rollback.
#include "boot/activation/activator_bios.h"

#include "boot/activation/activation_errors.h"
#include "common/line_tag.h"
#include "common/trace.h"
#include "engine/platform/simple_disk.h"

namespace LoaderActivator {

namespace {

void Release(i_dir* dir) {
  if (dir == nullptr) return;
  uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  dir->Control(request);
}

std::unique_ptr<Activator> MakeBios() { return std::unique_ptr<Activator>(new ActivatorBios()); }
}  // namespace

ActivatorBios::ActivatorBios() : placement_(0) {}
ActivatorBios::~ActivatorBios() = default;

void ActivatorBios::SetBootFile(i_dir* directory, const std::u16string& name, uint32_t flag) {
  DefineSource(bootFile_, Kinds::kBootFile, directory, name, nullptr, flag);
}

void ActivatorBios::SetBootFile(std::unique_ptr<si_file> file) {
  bootFile_.Define(std::move(file), nullptr);
  bootFile_.kind = Kinds::kBootFile;
}

void ActivatorBios::SetKernel(i_dir* directory, const std::u16string& name, const std::string& options,
                              uint32_t flag) {
  DefineSource(kernel_, Kinds::kKernel, directory, name, options.c_str(), flag);
}

void ActivatorBios::SetRamdisk(i_dir* directory, const std::u16string& name, uint32_t flag) {
  DefineSource(ramdisk_, Kinds::kRamdisk, directory, name, nullptr, flag);
}

void ActivatorBios::SetConfigFile(i_dir* directory, const std::u16string& name) {
  config_.Define(directory, name, nullptr, 1);
}

void ActivatorBios::SetConfigText(const std::string& text) {
  configText_ = text;
  config_.Define(std::unique_ptr<si_file>(new StrFileImpl(configText_.data(), static_cast<uint32_t>(configText_.size()))),
                 nullptr);
}

void ActivatorBios::AddFile(i_dir* directory, const std::u16string& name, const char* targetName, uint32_t flag) {
  files_.push_back(MakeNamedSource(Kinds::kPlain, directory, name, targetName, nullptr, flag));
}

void ActivatorBios::AddRunFile(i_dir* directory, const std::u16string& name, const char* targetName,
                               const std::string& options, uint32_t flag) {
  files_.push_back(MakeNamedSource(Kinds::kProgram, directory, name, targetName, options.c_str(), flag));
}

void ActivatorBios::Run(const boost::shared_ptr<qir::computer_info>& computer, uint32_t flags, int& step,
                        bool& deleted) {
  // The ramdisk is rebuilt before the container is made: a merge that
  // fails leaves the volume as it was.
  ramdiskFiles_.MergeInto(ramdisk_);
  step = 4;
  placement_.Build(computer, flags);
  writer_.Begin(placement_, flags);
  for (const std::string& text : echoes_) writer_.AddEchoLine(text);
  writer_.AddBootLine(placement_);
  writer_.ReserveFirstBlock(placement_);
  writer_.PlaceDataFile(placement_);
  if (ramdisk_.kind == Kinds::kRamdisk && ramdisk_.IsDefined()) writer_.PlaceFile(ramdisk_, placement_);
  if (kernel_.kind == Kinds::kKernel && kernel_.IsDefined()) writer_.PlaceFile(kernel_, placement_);
  AddMbrCopies(writer_, placement_);
  for (const std::unique_ptr<FileSource>& file : files_) writer_.PlaceFile(*file, placement_);
  writer_.WriteConfiguration(config_, placement_);
  writer_.PlaceSpareBlocks(placement_);
  writer_.PlaceDirectory(placement_);
  bootFile_.kind = Kinds::kBootFile;
  writer_.PlaceFile(bootFile_, placement_);
  writer_.PlaceMapsAndBootRecord(placement_);
  // The container is on the disk before sector 0 names it.
  Release(placement_.directory.get());
  if (placement_.directory->HasError()) ThrowFileError(COMMON_LINE_TAG, *placement_.directory);

  step = 19;
  Hook(Step::kActivate);
  writer_.ActivateMbr(placement_);
  step = 20;
  Hook(Step::kHeader);
  writer_.WriteHeader(placement_);
  step = 21;
  Hook(Step::kDeleteEarlier);
  if (!placement_.filesToDelete.empty()) {
    deleted = true;
    placement_.DeleteQueuedFiles();
  }
  Hook(Step::kAfterDelete);
  placement_.CloseContainer();
  step = 22;
  Hook(Step::kRename);
  if (!finalName_.empty()) {
    placement_.RenameContainer(finalName_);
    if (placement_.directory->HasError()) ThrowFileError(COMMON_LINE_TAG, *placement_.directory);
    if (!writer_.Folders().empty()) writer_.Folders().front().second = finalName_;
  }
  step = 23;
  Hook(Step::kRelease);
  Release(placement_.directory.get());
  if (placement_.directory->HasError()) ThrowFileError(COMMON_LINE_TAG, *placement_.directory);
}

void ActivatorBios::WriteSavedSector() {
  const std::vector<uint8_t>& saved = writer_.SavedSector();
  if (saved.empty()) return;
  const boost::shared_ptr<qir::disk_info> disk = placement_.BootDisk();
  const boost::shared_ptr<Fdisk::SimpleDisk> device = disk->get_simple_disk();
  if (!device) ThrowActivationError(COMMON_LINE_TAG, Codes::kMbrWrite);
  std::vector<uint8_t> sector(std::max<uint32_t>(device->GetSectorSize(), kAreaSectorBytes), 0);
  Common::Error done = device->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1);
  if (!done.Failed()) {
    std::copy(saved.begin(), saved.begin() + std::min<size_t>(saved.size(), sector.size()), sector.begin());
    done = device->IoOp(Fdisk::DiskOp::Write, 0, sector.data(), 1);
  }
  if (!done.Failed()) done = Fdisk::FlushWrites(*device);
  if (done.Failed()) ThrowActivationError(COMMON_LINE_TAG, Codes::kMbrWrite, 0, done);
}

void ActivatorBios::DeleteContainer() {
  placement_.CloseContainer();
  if (!placement_.directory || placement_.containerName.empty()) return;
  placement_.directory->TakeError();
  placement_.directory->SetFileAttributes(placement_.containerName.c_str(), 0);
  placement_.directory->TakeError();
  placement_.directory->DeleteFile(placement_.containerName.c_str());
  placement_.directory->TakeError();
  Release(placement_.directory.get());
  placement_.directory->TakeError();
}

Common::Error ActivatorBios::Proceed(qir::computers_workspace&, const boost::shared_ptr<qir::computer_info>& computer,
                                     uint32_t flags) {
  Common::TraceA(1, kTraceFacility, 0, "Activator::Proceed begin");
  Common::Error result;
  int step = 0;
  bool deleted = false;
  try {
    Run(computer, flags, step, deleted);
  } catch (const Common::Error& failure) {
    result = failure;
    if (step >= 19 && deleted) {
      // The earlier container is gone: the new one, whole, is what sector
      // 0 names; keep both, and what the volume holds made durable.
      writer_.DiscardSavedSector();
      placement_.CloseContainer();
      if (placement_.directory) {
        placement_.directory->TakeError();
        Release(placement_.directory.get());
        placement_.directory->TakeError();
      }
    } else {
      // Sector 0 goes back to what it named before the container goes.
      bool restored = true;
      if (step >= 19) {
        try {
          WriteSavedSector();
        } catch (const Common::Error&) {
          restored = false;
        }
      }
      writer_.DiscardSavedSector();
      if (restored) DeleteContainer();
    }
  }
  if (result.Failed())
    Common::TraceError(1, result);
  else
    Common::TraceA(1, kTraceFacility, 0, "Activator::Proceed success");
  Common::TraceA(1, kTraceFacility, 0, "Activator::Proceed end");
  return result;
}

Common::Error ActivatorBios::Rollback() {
  try {
    WriteSavedSector();
    if (placement_.directory && !placement_.containerName.empty()) DeleteContainer();
  } catch (const Common::Error& failure) {
    return failure;
  }
  return Common::Error();
}

std::unique_ptr<FileIterator> ActivatorBios::CreateFolderIterator() const {
  return std::unique_ptr<FileIterator>(new FileIteratorImpl(writer_.Folders()));
}

void InstallBiosActivatorMaker() {
  if (Activator::GetMaker() == nullptr) Activator::SetMaker(&MakeBios);
}

}  // namespace LoaderActivator
