// Re-activation from an existing container after a restore or a move.
#include "boot/activation/activation_errors.h"
#include "boot/activation/activator_bios.h"
#include "common/line_tag.h"
#include "common/trace.h"

namespace LoaderActivator {

namespace {
constexpr uint32_t kRecoveryFlags = 0x40003;

void Trace(const char* text) { Common::TraceA(1, kTraceFacility, 0, text); }
}  // namespace

Common::Error RecoverActivation(const boost::shared_ptr<qir::computer_info>& computer, i_dir& folder,
                                std::unique_ptr<rio_file>& container,
                                const boost::shared_ptr<qir::partition_info>& partition,
                                const BiosDiskLookup& lookup) {
  Trace("LoaderActivator::RecoverActivation begin");
  try {
    if (!container) ThrowActivationError(COMMON_LINE_TAG, Codes::kTargetFileNotDefined);
    ActivatorHeader header;
    header.Init();
    container->Seek(0);
    header.Read(*container);
    if (container->HasError()) {
      Trace("Unable to load activator header");
      ThrowFileError(COMMON_LINE_TAG, *container);
    }
    const char* why = nullptr;
    // The header alone first: a damaged one never reaches the volume.
    if (!header.IsValid()) {
      Trace("Invalid activator header format");
      ThrowActivationError(COMMON_LINE_TAG, Codes::kRecoverActivation);
    }
    LoaderPlacement placement(0);
    placement.biosLookup = lookup;
    placement.targetPartition = partition;
    placement.AttachToFolder(computer, folder);
    const Common::Error refused =
        CheckRecoveryHeader(header, placement.sectorSize, placement.blockSize, container->GetSize(), why);
    if (refused.Failed()) {
      Trace(why);
      throw refused;
    }
    ScriptWriter writer;
    placement.container = std::move(container);
    // A two-copy area keeps its second copies mapped.
    writer.Begin(placement, kRecoveryFlags | (header.TwoCopies() ? Flags::kTwoCopies : 0));
    writer.RebuildMapsAndBootRecord(header, placement);
    // The rebuilt records are on the disk before sector 0 names them.
    uint32_t release[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
    placement.directory->Control(release);
    if (placement.directory->HasError()) ThrowFileError(COMMON_LINE_TAG, *placement.directory);
    writer.ActivateMbr(placement);
    Trace("LoaderActivator::RecoverActivation end success");
    return Common::Error();
  } catch (const Common::Error& failure) {
    Common::TraceError(1, failure);
    Trace("LoaderActivator::RecoverActivation end with error");
    return failure;
  }
}

}  // namespace LoaderActivator
