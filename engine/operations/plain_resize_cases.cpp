// The ways a partition-table entry is resized, tried in this order: grow
// in place, shrink in place, any other placement of the portion itself
// (over the hull of both places, or through the whole device when no hull
// aligns), a copy into another portion followed by the old one's deletion,
// and the refused resize of a neighbour. Shrinking changes the file system
// first and the entry after; growing the entry first.
#include <algorithm>
#include <list>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/additional_operation_params.h"
#include "engine/core/base/error.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/fs/fs_holder.h"
#include "engine/fs/virtual_policy.h"
#include "engine/model/computer.h"
#include "engine/model/device.h"
#include "engine/model/portion.h"
#include "engine/operations/create_algorithm.h"
#include "engine/operations/operation_failures.h"
#include "engine/operations/plain_resize.h"
#include "engine/platform/volume.h"

namespace Fdisk {
namespace Operations {
namespace {

// Has two uses: the neighbour case throws it, and the copy case accepts it from CreateCopyVolume
// as no failure.
constexpr uint32_t kNotSupported = 0x100C07;
constexpr uint32_t kNotSupportedMessage = 2427;  // "The operation is not supported."

using Bag = NamedVars::VarContainer;
using Extent = PlainResize::Extent;

// The request with "PreservePortionSize".
Bag Preserving(const PlainResize& owner) {
  Bag p(owner.GetResizeParameters());
  (void)p.Set(OperationKeys::PreservePortionSize, true);
  return p;
}

// Starts from the additional parameters alone, not from the whole request. The generic case uses
// it for its first try at the hull.
Bag PreservingAdditional(const PlainResize& owner) {
  Bag p = MakeAdditionalOperationParameters(owner.GetResizeParameters());
  (void)p.Set(OperationKeys::PreservePortionSize, true);
  return p;
}

// The second try at the hull: the whole request, with the extended tables allowed to be aligned
// too.
Bag WithExtendedTables(const PlainResize& owner) {
  Bag p(owner.GetResizeParameters());
  (void)p.Set(OperationKeys::PreservePortionSize, true);
  (void)p.Set(MbrKeys::AlignExtendedTables, true);
  return p;
}

// The table may move both ends of a request, so the cases compare this aligned extent with the
// current one, not the numbers asked for. Each call starts again from the request.
Extent AlignedRequest(PlainResize& owner) {
  Extent e;
  e.start = owner.GetNewStart();
  e.size = owner.GetNewSize();
  e.beginAligned = owner.RequestBeginAligned();
  owner.AlignExtent(e, owner.GetResizeParameters());
  return e;
}

// Ends are exclusive and may touch: an outer extent of start 100 and size 50 holds 100 to 150.
bool Holds(const Extent& outer, uint64_t start, uint64_t end) { return outer.start <= start && end <= outer.End(); }

}  // namespace

class PlainResize::IncludeCase : public Case<PlainResize> {
 public:
  void Run(PlainResize& owner) override {
    if (owner.IsOtherTarget()) return;
    const Extent e = AlignedRequest(owner);
    const uint64_t start = owner.GetCurrentStart(), length = owner.GetCurrentLength();
    // The new extent must cover the old one: 2048..3048 growing to 2048..4048 applies. An
    // unchanged extent also passes and so ends here, not in the exclude case.
    if (!(e.start <= start && start + length <= e.End())) return;
    owner.LogCase("include case");
    owner.DeleteOSVolume(Bag());
    // The entry grows first, because the file system needs the room inside it. Start and length
    // were saved above, since the live values are the new ones from here on.
    owner.SetResult(owner.ChangeExtent(e.start, e.size, e.beginAligned, Preserving(owner)));
    uint64_t shift = 0;
    owner.ResizeFileSystemAt(start, length, e.start, e.size, shift);
    // The file system may end up past the requested start, and the entry follows it with its end
    // kept. With start 2048, size 2000 and shift 8 the entry becomes 2056 with size 1992, still
    // ending at 4048. Begin alignment is off so that the start stays with the file system.
    if (shift != 0) owner.SetResult(owner.ChangeExtent(e.start + shift, e.size - shift, false, Bag()));
    SetDone();
  }
};

class PlainResize::ExcludeCase : public Case<PlainResize> {
 public:
  void Run(PlainResize& owner) override {
    if (owner.IsOtherTarget()) return;
    const Extent e = AlignedRequest(owner);
    const uint64_t start = owner.GetCurrentStart(), length = owner.GetCurrentLength();
    if (!(start <= e.start && e.End() <= start + length)) return;
    owner.LogCase("exclude case");
    owner.DeleteOSVolume(Bag());
    uint64_t shift = 0;
    // The file system shrinks while the entry still has its old extent; cutting the entry first
    // would leave the tail of the file system outside it. The shift is known by the time the entry
    // changes, so one change is enough.
    owner.ResizeFileSystemAt(start, length, e.start, e.size, shift);
    owner.SetResult(owner.ChangeExtent(e.start + shift, e.size - shift, false, Preserving(owner)));
    SetDone();
  }
};

class PlainResize::GenericCase : public Case<PlainResize> {
 public:
  // Has no test of the extents: on the same target it takes whatever neither covers the old place
  // nor lies within it. It must therefore stay behind the include and exclude cases.
  void Run(PlainResize& owner) override {
    if (owner.IsOtherTarget()) return;
    const bool beginAligned = owner.RequestBeginAligned();
    Extent e = AlignedRequest(owner);
    const uint64_t start = owner.GetCurrentStart(), length = owner.GetCurrentLength();
    owner.LogCase("intersect case");

    // The smallest extent over both places: 1000..3000 moving to 2000..5000 gives start 1000 and
    // size 4000.
    Extent hull;
    hull.start = std::min(start, e.start);
    hull.size = std::max(start + length, e.End()) - hull.start;
    hull.beginAligned = beginAligned;
    // Alignment can trim the hull, so it must be checked again that both the old and the new place
    // still fit.
    const auto accepted = [&](const Extent& u) { return Holds(u, e.start, e.End()) && Holds(u, start, start + length); };

    Bag hullBag = PreservingAdditional(owner);
    Extent u = hull;
    owner.AlignExtent(u, hullBag);
    if (!accepted(u)) {
      hullBag = WithExtendedTables(owner);
      // AlignExtent overwrote the extent with its first result, so the second try is reset to the
      // plain hull.
      u = hull;
      owner.AlignExtent(u, hullBag);
      if (!accepted(u)) {
        MoveThroughDevice(owner);
        SetDone();
        return;
      }
    }

    // An entry that already spans the hull is left alone. The result of the widening is dropped
    // because the last change sets it, but ChangeExtent has already switched the owner to the
    // widened portion.
    if (u.start != start || u.End() != start + length) {
      owner.DeleteOSVolume(Bag());
      (void)owner.ChangeExtent(u.start, u.size, beginAligned, hullBag);
    }
    const Bag p = Preserving(owner);
    // The target is aligned again with the same bag the final change will use, and this may move
    // it. It is checked against the hull before any file-system data move.
    owner.AlignExtent(e, p);
    if (!Holds(u, e.start, e.End())) ThrowInternal(COMMON_LINE_TAG);
    owner.DeleteOSVolume(Bag());
    uint64_t shift = 0;
    owner.ResizeFileSystemAt(start, length, e.start, e.size, shift);
    owner.SetResult(owner.ChangeExtent(e.start + shift, e.size - shift, false, p));
    SetDone();
  }

 private:
  // The file system moves on the device as a whole, not confined to the
  // entry, for a place no hull reaches.
  static void MoveThroughDevice(PlainResize& owner) {
    // The device's holder counts sectors from the start of the device, so the places are passed as
    // absolute numbers and not as offsets from the entry. This path needs the portion to lie on
    // exactly one device.
    owner.LogCase("intersect case via disk");
    const Extent e = AlignedRequest(owner);
    const uint64_t start = owner.GetCurrentStart();
    owner.DeleteOSVolume(Bag());
    const WiseObject<PortionImpl> portion = owner.RequirePortion();
    const resizer::PartitionInformation info = portion->GetFsHolder().GetInfo();

    const std::list<ObjectHandle> devices = owner.GetPortionDevices();
    if (devices.size() != 1) ThrowInternal(COMMON_LINE_TAG);
    const WiseObject<DeviceImpl> device = owner.GetComputer()->FindDevice(devices.front()).Lock();
    if (!device) ThrowInternal(COMMON_LINE_TAG);
    const WiseObject<FS::Holder> holder = device->GetFileSystemHolder();
    if (!holder) ThrowInternal(COMMON_LINE_TAG);

    Bag q(owner.GetResizeParameters());
    (void)q.Set(FsKeys::NewStart, e.start);
    (void)q.Set(FsKeys::NewSize, e.size);
    (void)q.Set(FsKeys::OldStart, start);
    {
      // The portion is locked for writing while its sectors are moved through the device's holder,
      // which does not go through the portion itself.
      PortionImpl::ScopedLockGuard hold(portion, PortionAccessType::kWrite);
      holder->Resize(q, info);
    }
    const resizer::PartitionInformation moved = holder->GetInfo();
    const uint64_t shift = moved.Start - e.start;
    if (owner.IsVirtualStage()) {
      // The portion gets a new holder built from the moved file system: its start becomes 0,
      // counted from the portion, while the range keeps the absolute sectors.
      resizer::PartitionInformation own = moved;
      own.Start = 0;
      portion->SetFsHolder(FS::CreatePreCheckedHolder(own, FS::SectorRange{moved.Start, moved.Start + moved.Size, 0}));
    } else {
      // This path does not go through ResizeFileSystemAt, so it flushes the device itself before
      // the entry is changed.
      const WiseObject<SimpleDisk> disk = device->GetRawSimpleDisk().Lock();
      if (disk) {
        const Common::Error flushed = FlushWrites(*disk);
        if (flushed.Code() != 0) Error::Throw(flushed);
      }
    }
    owner.SetResult(owner.ChangeExtent(e.start + shift, e.size - shift, false, Preserving(owner)));
  }
};

class PlainResize::CopyDeleteCase : public Case<PlainResize> {
 public:
  void Run(PlainResize& owner) override {
    if (!owner.IsOtherTarget() || owner.GetNeighbourRelation() != 0) return;
    owner.LogCase("copy/delete case");
    // Kept because the owner is pointed at other portions below. BeforeCopyDelete runs outside the
    // try, so its own failure does not call OnCopyDeleteFailed.
    const ObjectHandle old = owner.GetPortionHandle();
    owner.BeforeCopyDelete();

    WiseObject<PortionImpl> made;
    try {
      // Two bags are needed: the bare one creates the entry, the full one still describes the
      // volume for CreateCopyVolume.
      const Bag creation = owner.PrepareCreateParameters();
      // The copy brings the file system: the new entry is only cleared.
      Bag bare(creation);
      (void)bare.Set(FsKeys::FSType, fs_type(0));
      (void)bare.Erase(FsKeys::VolumeLabel.name);
      const std::unique_ptr<CreateBase> creator =
          MakeCreateAlgorithm(owner.IsVirtualStage(), owner.GetStage(), bare);
      const AlgorithmResult created = creator->Create();

      const WiseObject<ComputerImpl> target = owner.GetTargetComputer();
      made = target->FindPortion(created.first).Lock();
      if (!made) Error::Throw(COMMON_LINE_TAG, Codes::kPartitionNotFound, Common::Msg(Messages::kPartitionNotFound));
      owner.CopyFileSystem(made, Bag());

      // A volume the copy cannot be given stops the case while the old
      // portion still stands; a platform without such volumes is no failure.
      if (!made->GetVolume().Lock()) {
        const Common::Error volume = owner.CreateCopyVolume(*target, *made, creation);
        if (volume.Code() != 0 && volume.Code() != kNotSupported) Error::Throw(volume);
      }
    } catch (const Common::Error&) {
      // An error from the clean-up is swallowed so that the caller sees the one that stopped the
      // copy.
      try {
        owner.OnCopyDeleteFailed();
      } catch (...) {
      }
      throw;
    }

    // Delete works on the owner's current portion, so the owner is turned back to the old one
    // first and to the copy afterwards. A failure from here on no longer calls OnCopyDeleteFailed,
    // since the copy is complete.
    owner.SetPortionParameters(old);
    (void)owner.Delete();
    owner.SetPortionParameters(*made);
    owner.ReplacedPortions()[old] = made->GetHandle();
    owner.SetResult(AlgorithmResult(made, WiseObject<Object>()));
    SetDone();
  }
};

class PlainResize::DoubleResizeCase : public Case<PlainResize> {
 public:
  // Takes the other targets the copy case leaves, those with a neighbour relation other than zero,
  // and ends the resize with an error before anything is changed.
  void Run(PlainResize& owner) override {
    if (!owner.IsOtherTarget() || owner.GetNeighbourRelation() == 0) return;
    owner.LogCase("double resize case");
    Error::Throw(COMMON_LINE_TAG, kNotSupported, Common::Msg(kNotSupportedMessage));
  }
};

Common::Error PlainResize::CreateCopyVolume(ComputerImpl& computer, const PortionImpl& copy, const Bag& parameters) {
  return computer.CreateVolume(copy.GetId(), parameters);
}

// The order matters for the first three: the generic case accepts any extent on the same target,
// so it would hide the other two if it came earlier.
void PlainResize::AppendPlainCases() {
  AppendCase(new IncludeCase());
  AppendCase(new ExcludeCase());
  AppendCase(new GenericCase());
  AppendCase(new CopyDeleteCase());
  AppendCase(new DoubleResizeCase());
}

}  // namespace Operations
}  // namespace Fdisk
