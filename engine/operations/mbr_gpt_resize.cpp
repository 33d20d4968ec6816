/*
 * Resizes MBR and GPT entries by adding the table's own data to the general plain resize. Each
 * constructor runs Init, which appends the platform case ahead of the base's cases and then works
 * out the current and the new extent from the two bags and the scheme location. The platform case
 * takes only an NTFS growth at the end that Windows can do itself, and returns without SetDone for
 * anything else. The bag methods let the base build its bag first and then add what an MBR or GPT
 * entry needs. The Windows probe is shared by the whole process and guarded by a mutex.
 */
#include "engine/operations/mbr_gpt_resize.h"

#include <mutex>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/model/computer.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/operation_parameters.h"
#include "engine/platform/system_info.h"
#include "engine/platform/volume.h"
#include "engine/schemes/plain_default_parameters.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {
namespace Operations {
namespace {

// Last argument of SetExtents, by which each Init tells the base its table; the two must stay with
// their own class.
constexpr uint32_t kMbrType = 2;
constexpr uint32_t kGptType = 8;

// Finds the scheme location of the wanted kind by visitor and throws if the portion lies in
// another kind of table. The answer refers to the visited object and is no copy, so it must not be
// used after the portion is gone.
template <class Kind>
const Kind& SchemeLocationOf(const PortionImpl& portion) {
  Detector::DeepPsLocation<Kind> detector;
  portion.GetPsPortion().GetLocation().Accept(static_cast<PS::LocationVisitor&>(detector));
  if (detector.GetSeen() == nullptr) Error::Throw(COMMON_LINE_TAG, kInvalidPointer, Common::Msg(kInvalidPointerMessage));
  return *detector.GetSeen();
}

// An x86 system is looked for first, and the A64 one only if there is none. With neither, found
// stays false and the platform case steps aside.
WindowsPlatform DetectWindows() {
  WindowsPlatform found;
  const WindowsOSDetector& detector = WindowsOSDetector::Instance();
  if (const SysInfo::PlatformOS* os = detector.GetX86WindowsOS()) {
    found.found = true;
    found.major = SysInfo::GetMajorVersion(*os);
  } else if (const SysInfo::PlatformOS* os = detector.GetA64WindowsOS()) {
    found.found = true;
    found.a64 = true;
    found.major = SysInfo::GetMajorVersion(*os);
  }
  return found;
}

std::mutex g_probeMutex;
WindowsVersionProbe g_probe = &DetectWindows;

WindowsPlatform ProbeWindows() {
  // The probe runs with the mutex held, so it must not call SetWindowsVersionProbe: std::mutex
  // cannot be locked twice by one thread.
  std::lock_guard<std::mutex> guard(g_probeMutex);
  return g_probe();
}

}  // namespace

WindowsVersionProbe SetWindowsVersionProbe(WindowsVersionProbe probe) {
  std::lock_guard<std::mutex> guard(g_probeMutex);
  const WindowsVersionProbe before = g_probe;
  // Null brings back the built-in detector, so g_probe can be called without a null test. Passing
  // the returned probe in again restores the earlier state.
  g_probe = probe != nullptr ? probe : &DetectWindows;
  return before;
}

// Grows an NTFS volume at its end through the platform's own volume resize.
class PlainResize::WinResizeIncludeCase : public Case<PlainResize> {
 public:
  void Run(PlainResize& owner) override {
    if (owner.IsOtherTarget()) return;
    const uint64_t start = owner.GetCurrentStart(), length = owner.GetCurrentLength();
    // The request to the platform carries only a size, so the start must stay where it is. From
    // start 2048 and length 1000, a new size of 1500 at 2048 goes on; a size of 1000 or less, or
    // another start, does not.
    if (!(owner.GetNewSize() > length && owner.GetNewStart() == start)) return;
    const WiseObject<PortionImpl> portion = owner.RequirePortion();
    const WiseObject<Volume> volume = portion->GetVolume().Lock();
    if (!volume) return;
    const WiseObject<FileSystemImpl> fileSystem = portion->GetFileSystemImpl();
    if (!fileSystem || fileSystem->GetType() != FsTypes::kNtfs) return;
    const WindowsPlatform windows = ProbeWindows();
    // Major version 4 is enough on x86, while A64 needs 5.
    if (!windows.found || windows.major < (windows.a64 ? 5u : 4u)) return;
    const uint32_t blockSize = fileSystem->GetBlockSize();
    // The platform request cannot change the block size. A bag without one falls back to the
    // present size and passes.
    if (owner.GetResizeParameters().GetOr(FsKeys::BlockSize, ULong32(blockSize)) != blockSize) return;
    Extent e;
    e.start = owner.GetNewStart();
    e.size = owner.GetNewSize();
    e.beginAligned = true;
    owner.AlignExtent(e, Bag());
    // Alignment may move the start or use up the growth, so the test is made again on the aligned
    // extent. If a wish for 1003 over a length of 1000 is aligned back to 1000, nothing is left to
    // grow.
    if (!(e.start == start && e.size > length)) return;
    // Below version 7 the extent is aligned a second time, from the same unaligned wish, by the
    // rules of the active operating system. Any difference from the first result drops the case.
    // Without an active system there is nothing to compare and the case goes on.
    if (windows.major < 7) {
      const WiseObject<OperatingSystemImpl> online =
          owner.GetComputer()->GetOSManagerImpl().GetActiveOperatingSystemImpl();
      if (online) {
        Bag forced;
        (void)forced.Set(AlignmentKeys::kForcedAlignmentFactory,
                         MakeForcedAlignerFactory(CreateAlignerFactoryForOs(*online)));
        Extent again;
        again.start = owner.GetNewStart();
        again.size = owner.GetNewSize();
        owner.AlignExtent(again, forced);
        if (again.start != e.start || again.size != e.size) return;
      }
    }

    owner.LogCase("win resize include case");
    // Up to here an unsuitable resize just returned. From this request on a failure throws, so
    // that no other case starts on a volume the platform may already have touched.
    ResizeVolume request(e.size);
    const Common::Error grown = volume->IOCTL(request);
    if (grown.Code() != 0) Error::Throw(grown);

    // On a virtual stage the entry and the file system are changed here in the model; otherwise
    // the model is read again from what the platform did.
    if (owner.IsVirtualStage()) {
      Bag unlocked;
      (void)unlocked.Set(VolumeKeys::kNoPlatformLock, true);
      owner.DeleteOSVolume(unlocked);
      owner.SetResult(owner.ChangeExtent(owner.GetNewStart(), owner.GetNewSize(), true, Bag()));
      uint64_t shift = 0;
      owner.ResizeFileSystemAt(start, length, e.start, e.size, shift);
    } else {
      // The platform grew the entry and the file system: the model follows.
      const WiseObject<ComputerImpl> computer = owner.GetComputer();
      // Taken before the refresh, which may put a new portion object in place of this one;
      // afterwards the old place is the only link between the two.
      const std::set<Platform::DiskRange> before = portion->GetExtents();
      computer->RefreshLocked(nullptr);
      WiseObject<PortionImpl> grownPortion;
      for (const auto& entry : computer->GetPortions()) {
        const WiseObject<PortionImpl> candidate = entry.second.Lock();
        if (!candidate) continue;
        const std::set<Platform::DiskRange> extents = candidate->GetExtents();
        if (extents.size() != 1 || before.empty()) continue;
        // The end has moved but the disk and the begin have not, so these two identify the grown
        // portion. An entry that began at 2048 with length 1000 still begins at 2048 with length
        // 1500.
        if (extents.begin()->GetDisk() == before.begin()->GetDisk() &&
            extents.begin()->GetBegin() == before.begin()->GetBegin()) {
          grownPortion = candidate;
          break;
        }
      }
      if (!grownPortion) Error::Throw(COMMON_LINE_TAG, Codes::kInternalError, Common::Msg(Messages::kInternalError));
      // Leads from the old handle to the new one, for whoever still holds the old.
      owner.ReplacedPortions()[portion->GetHandle()] = grownPortion->GetHandle();
      owner.SetResult(AlgorithmResult(grownPortion->GetHandle(), ObjectHandle(), ObjectHandle()));
    }
    SetDone();
  }
};

// The platform case is appended before the base's Init so that it comes ahead of the cases added
// there.
void MbrResize::Init() {
  AppendCase(new WinResizeIncludeCase());
  PlainResize::Init();
  const PS::MbrLocation& location = SchemeLocationOf<PS::MbrLocation>(*RequirePortion());
  // The parameter bag overrides the entry's own extent, and what the resize bag leaves out stays
  // as it is now. For an entry at 2048 of 1000 and a resize bag with only Size 1500, the current
  // extent is 2048 and 1000, the new one 2048 and 1500.
  const uint64_t currentStart = GetParameters().GetOr(MbrKeys::Start, location.GetStart());
  const uint64_t currentSize = GetParameters().GetOr(OperationKeys::Size, location.GetLength());
  SetExtents(currentStart, currentSize, GetResizeParameters().GetOr(MbrKeys::Start, currentStart),
             GetResizeParameters().GetOr(OperationKeys::Size, currentSize), kMbrType);
}

void GptResize::Init() {
  AppendCase(new WinResizeIncludeCase());
  PlainResize::Init();
  const PS::GptLocation& location = SchemeLocationOf<PS::GptLocation>(*RequirePortion());
  const uint64_t currentStart = GetParameters().GetOr(MbrKeys::Start, location.GetStart());
  const uint64_t currentSize = GetParameters().GetOr(OperationKeys::Size, location.GetLength());
  SetExtents(currentStart, currentSize, GetResizeParameters().GetOr(MbrKeys::Start, currentStart),
             GetResizeParameters().GetOr(OperationKeys::Size, currentSize), kGptType);
}

// The base must run first, because it makes the bag that is copied, extended and put back here.
// The start and size given are stored after the base's values.
void MbrResize::SetChangeParameters(uint64_t start, uint64_t size, bool beginAligned, const Bag& parameters) {
  PlainResize::SetChangeParameters(start, size, beginAligned, parameters);
  Bag made(GetChangeParameterBag());
  (void)made.Set(MbrKeys::Start, start);
  (void)made.Set(OperationKeys::Size, size);
  (void)made.Set(MbrKeys::BeginAligned, beginAligned);
  ReplaceChangeParameters(made);
}

void GptResize::SetChangeParameters(uint64_t start, uint64_t size, bool beginAligned, const Bag& parameters) {
  PlainResize::SetChangeParameters(start, size, beginAligned, parameters);
  Bag made(GetChangeParameterBag());
  (void)made.Set(MbrKeys::Start, start);
  (void)made.Set(OperationKeys::Size, size);
  // Read from the entry at each call, so a type in the passed parameters does not decide.
  const PS::GptLocation& location = SchemeLocationOf<PS::GptLocation>(*RequirePortion());
  (void)made.Set(PS::DefaultKeys::kPartitionType, location.GetTypeGuid());
  ReplaceChangeParameters(made);
}

NamedVars::VarContainer MbrResize::PrepareCreateParameters() {
  Bag made = ResizeBase::PrepareCreateParameters();
  const PS::MbrLocation& location = SchemeLocationOf<PS::MbrLocation>(*RequirePortion());
  SetOrThrow(made, MbrKeys::PrimaryFlag, location.IsPrimary());
  // A type already in the bag wins over the entry's; the flag and the size are always written.
  // SetOrThrow turns a value that cannot be stored into an error instead of a copy with wrong
  // settings.
  const ULong32 type = made.GetOr(MbrKeys::Type, ULong32(location.GetPartitionType()));
  SetOrThrow(made, MbrKeys::Type, type);
  SetOrThrow(made, OperationKeys::Size, GetNewSize());
  SetOrThrow(made, OperationKeys::NoCreateVolume, true);
  return made;
}

NamedVars::VarContainer GptResize::PrepareCreateParameters() {
  Bag made = ResizeBase::PrepareCreateParameters();
  const PS::GptLocation& location = SchemeLocationOf<PS::GptLocation>(*RequirePortion());
  SetOrThrow(made, PS::DefaultKeys::kPartitionType, location.GetTypeGuid());
  SetOrThrow(made, OperationKeys::Size, GetNewSize());
  return made;
}

// Init is called in the body of the most derived constructor, when all bases are complete and
// virtual calls reach the final overrides; from a base's constructor they would not. MakeAnother
// builds the same class on the same stage, so Init runs again and works out the extents from the
// new bags.
#define CORVANE_PLAIN_RESIZE_FORM(Name, Family, Stage)                                                      \
  Name::Name(StageImpl* stage, const Bag& parameters, const Bag& resizeParameters)                         \
      : Stage(stage, parameters, resizeParameters) {                                                        \
    Init();                                                                                                 \
  }                                                                                                         \
  std::unique_ptr<ResizeBase> Name::MakeAnother(const Bag& parameters, const Bag& resizeParameters) {       \
    return std::unique_ptr<ResizeBase>(new Name(GetStage(), parameters, resizeParameters));                \
  }

CORVANE_PLAIN_RESIZE_FORM(MbrResizeReal, MbrResize, PlainResizeReal)
CORVANE_PLAIN_RESIZE_FORM(MbrResizeVirtual, MbrResize, PlainResizeVirtual)
CORVANE_PLAIN_RESIZE_FORM(GptResizeReal, GptResize, PlainResizeReal)
CORVANE_PLAIN_RESIZE_FORM(GptResizeVirtual, GptResize, PlainResizeVirtual)
#undef CORVANE_PLAIN_RESIZE_FORM

std::unique_ptr<ResizeBase> MakePlainResizeAlgorithm(bool virtualStage, bool gpt, StageImpl* stage,
                                                     const NamedVars::VarContainer& parameters,
                                                     const NamedVars::VarContainer& resizeParameters) {
  // The flag must match the portion's table: Init runs during construction and throws when the
  // scheme location is of the other kind. The caller owns the result.
  if (gpt) {
    if (virtualStage) return std::unique_ptr<ResizeBase>(new GptResizeVirtual(stage, parameters, resizeParameters));
    return std::unique_ptr<ResizeBase>(new GptResizeReal(stage, parameters, resizeParameters));
  }
  if (virtualStage) return std::unique_ptr<ResizeBase>(new MbrResizeVirtual(stage, parameters, resizeParameters));
  return std::unique_ptr<ResizeBase>(new MbrResizeReal(stage, parameters, resizeParameters));
}

}  // namespace Operations
}  // namespace Fdisk
