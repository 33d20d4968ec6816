#include "api/view/loader_reactivation.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/commandbase/error_translation.h"
#include "api/commands/commands.h"
#include "api/model/device.h"
#include "api/model/disk_space.h"
#include "api/model/kind_tests.h"
#include "api/commandbase/simple_disk.h"
#include "api/view/api_error.h"
#include "api/view/command_application.h"
#include "api/view/view.h"
#include "boot/loader_activator.h"
#include "boot/loader_location.h"
#include "boot/workspace/zo2_computers_workspace.h"
#include "common/directory_entry_request.h"
#include "common/line_tag.h"
#include "common/trace.h"
#include "engine/core/master.h"
#include "engine/core/stage.h"

namespace Zoapi {
namespace {

using boost::shared_ptr;

constexpr uint8_t kFirstBiosDisk = 0x80;
constexpr int32_t kWarningLevel = 3;
constexpr uint32_t kActivationFlags = 0x10003;
constexpr uint32_t kMountMode = 2;
constexpr uint32_t kMountArgument = 1;

const char16_t kLoaderFolder[] = u"Pelmora";
const char16_t kImageName[] = u"qir.bin";
const char16_t kLoaderFile[] = u"pelmora.sys";
const char16_t kScriptFile[] = u"pelmora.cfg";
const char16_t* const kFurtherFiles[] = {u"mouse.com", u"qirmain.exe"};

class FixedDiskVisitor : public Device::ConstVisitor {
 public:
  void Visit(const shared_ptr<const MissingDisk>&) override {}
  void Visit(const shared_ptr<const FixedDisk>& disk) override { disk_ = disk; }
  void Visit(const shared_ptr<const RaidDevice>&) override {}
  const shared_ptr<const FixedDisk>& Get() const noexcept { return disk_; }

 private:
  shared_ptr<const FixedDisk> disk_;
};

shared_ptr<const FixedDisk> AsFixedDisk(const Device& device) {
  FixedDiskVisitor visitor;
  device.Accept(visitor);
  return visitor.Get();
}

// Present only when the disk's BIOS number is set.
std::optional<uint8_t> GetBiosNumber(const FixedDisk& disk) {
  const int32_t number = disk.GetBiosNumber();
  if (number == 0) return std::nullopt;
  return static_cast<uint8_t>(number);
}

// Zero-filled when the read fails: a disk that cannot be read carries no
// record. Empty for a disk whose sectors are smaller than the record needs.
std::vector<uint8_t> ReadSectorZero(const FixedDisk& disk) {
  const uint64_t sectorSize = disk.GetSectorSize();
  if (sectorSize < LoaderActivator::kBootSectorBytes) return {};
  std::vector<uint8_t> sector(sectorSize, 0);
  try {
    const shared_ptr<SimpleDisk> io = const_cast<FixedDisk&>(disk).GetSimpleDisk(0);
    if (io && io->IoOp(Fdisk::DiskOp::Read, 0, sector.data(), 1).Failed()) std::fill(sector.begin(), sector.end(), 0);
  } catch (const Common::Error&) {
    std::fill(sector.begin(), sector.end(), 0);
  }
  return sector;
}

// The first MBR, GPT or Apple volume of the disk that starts at the
// sector or holds it.
shared_ptr<const BasicVolume> FindVolumeAt(const FixedDisk& disk, uint64_t sector) {
  using Space = shared_ptr<const DiskSpace>;
  using Target = shared_ptr<const BasicVolume>;
  for (auto volumes = OrvCommon::MakeTransformEnumerator(
           OrvCommon::MakeFilterEnumerator(disk.GetDiskSpaces(), IsSpecificObject<Space, Target>()),
           ToSpecificObject<Space, Target>());
       volumes.IsValid(); volumes.Next()) {
    const Target volume = volumes.Current();
    const uint64_t start = volume->GetStart();
    if (start == sector || (sector >= start && sector - start < volume->GetSize())) return volume;
  }
  return Target();
}

// Traced, never raised: the check must not change the commit's answer.
void TraceFailure(const Common::Error& caught) {
  const Error failure = TranslateError(
      Error(COMMON_LINE_TAG, Codes::kLoaderReactivationFailed, Messages::kLoaderReactivationFailed), caught);
  const std::string code = std::to_string(failure.Code());
  Common::TraceA(kWarningLevel, kTraceComponent, 0, code.c_str());
}

std::string LowBytes(const std::u16string& text) {
  std::string narrow;
  for (char16_t unit : text) narrow.push_back(static_cast<char>(unit & 0xFF));
  return narrow;
}

bool Usable(const file_object* object) { return object != nullptr && !object->HasError(); }

// The workspace's partition of the volume at `start` holding `size`
// sectors: on the disk of BIOS number `holder` when one has it, else on
// the only disk with such a partition.
shared_ptr<qir::partition_info> FindPartition(const qir::computer_info& computer, uint8_t holder, uint64_t start,
                                              uint64_t size) {
  std::vector<shared_ptr<qir::partition_info>> found;
  for (shared_ptr<qir::disk_iterator> it = computer.get_disks(); it && it->is_valid(); it->next()) {
    const shared_ptr<qir::disk_info> disk = it->get();
    if (!disk) continue;
    const shared_ptr<qir::partition_info> partition = disk->find_partition_by_start(start);
    if (!partition || partition->get_size() != size) continue;
    if (disk->get_bios_number() == holder) return partition;
    found.push_back(partition);
  }
  return found.size() == 1 ? found.front() : shared_ptr<qir::partition_info>();
}

// The image as a file of the folder: through "DENT" where the folder
// answers it, else through its entry by name (the volume drivers' way).
bool HoldsImage(rio_dir& folder) {
  if (Usable(Common::FindDirectoryEntry(folder, kImageName).get())) return true;
  const std::unique_ptr<i_dir::iterator> entry(folder.GetEntryIterator(kImageName));
  const bool found = Usable(entry.get()) && entry->GetFileType() < EntryKinds::kDirectory;
  folder.TakeError();
  return found;
}

}  // namespace

LoaderReactivationGuard::LoaderReactivationGuard(const shared_ptr<View>& view) : view_(view) {
  CollectLoaderVolumes();
}

LoaderReactivationGuard::~LoaderReactivationGuard() {
  try {
    ReactivateLoader();
  } catch (const Common::Error& caught) {
    TraceFailure(caught);
  } catch (...) {
    // Whatever else went wrong is no reason to take the process down from a
    // destructor.
    TraceFailure(Common::Error());
  }
  view_.reset();
  volumes_.clear();
  holders_.clear();
}

void LoaderReactivationGuard::CollectLoaderVolumes() {
  shared_ptr<View> loaded;
  for (const HistoryStep& step : GetCommandHistory(*view_)) {
    if (step.command->GetName() != Commands::LoadLocalComputer::CommandName()) continue;
    loaded = step.after;
    break;
  }
  if (!loaded) return;
  const shared_ptr<const LocalComputer> computer = static_cast<const View&>(*loaded).GetLocalComputer();

  std::vector<shared_ptr<const FixedDisk>> disks;
  // The disks by BIOS number, in view order: a record names its holder by
  // number, so a disk finds it without a walk of every disk.
  std::map<uint8_t, std::vector<shared_ptr<const FixedDisk>>> byNumber;
  for (auto devices = computer->GetDisks(); devices.IsValid(); devices.Next())
    if (shared_ptr<const FixedDisk> disk = AsFixedDisk(*devices.Current())) {
      disks.push_back(disk);
      if (const std::optional<uint8_t> number = GetBiosNumber(*disk)) byNumber[*number].push_back(disk);
    }

  for (const shared_ptr<const FixedDisk>& disk : disks) {
    const std::vector<uint8_t> sector = ReadSectorZero(*disk);
    const std::optional<LoaderActivator::LocationRecord> location =
        LoaderActivator::ReadLocationRecord(sector.data(), sector.size());
    if (!location) continue;
    if (location->driveNumber != kFirstBiosDisk && disk->GetBiosNumber() != kFirstBiosDisk) continue;
    const std::optional<uint8_t> own = GetBiosNumber(*disk);
    if (!own) continue;
    const auto holders = byNumber.find(location->driveNumber);
    if (holders == byNumber.end()) continue;
    for (const shared_ptr<const FixedDisk>& holder : holders->second) {
      if (const shared_ptr<const BasicVolume> volume = FindVolumeAt(*holder, location->startSector)) {
        volumes_[*own] = volume->GetSymbol();
        holders_[*own] = location->driveNumber;
        break;
      }
    }
  }
}

void LoaderReactivationGuard::ReactivateLoader() {
  const auto entry = volumes_.find(kFirstBiosDisk);
  if (entry == volumes_.end()) return;
  try {
    const shared_ptr<View> rebuilt = view_->Rebuild();
    EnsureLocalComputer(*rebuilt);
    const shared_ptr<Volume> volume = boost::const_pointer_cast<Volume>(FindVolume(*rebuilt, entry->second));
    const shared_ptr<rio_dir> root = volume->Mount(kMountMode, kMountArgument);
    if (!root) return;
    const std::unique_ptr<rio_dir> folder(root->OpenDirectory(kLoaderFolder));
    if (!Usable(folder.get())) return;
    if (!HoldsImage(*folder)) return;

    // The disks themselves: the commit is over, and a clone of the view's
    // stage takes no writes.
    const boost::shared_ptr<qir::computers_workspace> workspace =
        qir::CreateComputersWorkspace(Fdisk::GetMaster()->GetRealStage(), false);
    const std::unique_ptr<LoaderActivator::Activator> activator = LoaderActivator::CreateActivator();
    activator->SetTargetDirectory(folder.get());
    // The folder's volume, so the record and the area name the place the
    // commit left it at.
    const shared_ptr<qir::computer_info> current = workspace->get_current_computer();
    const shared_ptr<const BasicVolume> placed = boost::dynamic_pointer_cast<const BasicVolume>(volume);
    const auto holder = holders_.find(kFirstBiosDisk);
    if (current && placed && holder != holders_.end())
      if (const shared_ptr<qir::partition_info> partition =
              FindPartition(*current, holder->second, placed->GetStart(), placed->GetSize())) {
        activator->SetTargetVolume(partition, root.get());
        activator->SetFolderName(LowBytes(kLoaderFolder));
      }
    activator->SetBootFile(root.get(), kLoaderFile, 0);
    activator->SetConfigFile(folder.get(), kScriptFile);
    for (const char16_t* name : kFurtherFiles) {
      const std::string narrow = LowBytes(name);
      activator->AddFile(folder.get(), name, narrow.c_str(), 0);
    }
    activator->SetFinalName(kImageName);
    const Common::Error proceeded = activator->Proceed(*workspace, workspace->get_current_computer(), kActivationFlags);
    // An activation that answers its failure is as failed as one that
    // raises it.
    if (proceeded.Failed()) TraceFailure(proceeded);
  } catch (const Common::Error& caught) {
    TraceFailure(caught);
  }
}

}  // namespace Zoapi
