#include "component/sectoria/sectoria_manager_local.h"

#include <cstring>
#include <list>

#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>

#include "api/commandbase/simple_disk.h"
#include "api/model/device.h"
#include "api/model/disk_space.h"
#include "api/view/executor.h"
#include "api/view/view.h"
#include "common/line_tag.h"
#include "component/sectoria/disk_copy.h"
#include "component/sectoria/sector_actions.h"
#include "component/sectoria/sector_search.h"
#include "component/sectoria/sectoria_errors.h"
#include "engine/platform/disk_locks.h"

namespace DiskManagementEx {
namespace Sectoria {

void CheckDiskRange(const Fdisk::SimpleDisk& disk, uint64_t start, uint64_t size) {
  const uint64_t ss = disk.GetSectorSize();
  const uint64_t max = disk.GetMaxAbsSector();
  bool bad = ss == 0 || start / ss > max;
  if (!bad && size > 0) {
    // The bytes from start to the device's end, (max + 1) x ss - start,
    // formed only when they fit in 64 bits; a size near 2^64 must not wrap
    // into a range that passes.
    const uint64_t sectorsAfter = max - start / ss;
    const uint64_t inFirst = ss - start % ss;
    const uint64_t limit = ~uint64_t(0);
    const bool roomFits = sectorsAfter <= (limit - inFirst) / ss;
    bad = roomFits && size > sectorsAfter * ss + inFirst;
  }
  if (bad) throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kInvalidParameters);
}

namespace {

bool ChainHolds(const Common::Error& caught, uint32_t code) {
  for (Common::Error e = caught; !e.Empty(); e = e.Reason())
    if (e.Code() == code) return true;
  return false;
}

}  // namespace

Common::Error WrapRoutineError(uint64_t lineTag, uint32_t routineCode, const Common::Error& caught) {
  static const uint32_t kPicks[][2] = {
      {SectoriaCodes::kEngineAccessDenied, SectoriaCodes::kLockFailed},
      {SectoriaCodes::kEngineWriteProtected, SectoriaCodes::kWriteProtected},
      {SectoriaCodes::kEngineReadError, SectoriaCodes::kReadFailed},
      {SectoriaCodes::kEngineWriteError, SectoriaCodes::kWriteFailed},
  };
  Common::Error routine = SectoriaError(lineTag, routineCode);
  for (const auto& pick : kPicks) {
    if (!ChainHolds(caught, pick[0])) continue;
    Common::Error specific = SectoriaError(lineTag, pick[1]);
    specific.SetReason(caught);
    routine.SetReason(specific);
    return routine;
  }
  routine.SetReason(caught);
  return routine;
}

namespace {

using DiskPtr = boost::shared_ptr<Fdisk::SimpleDisk>;

struct OpenedObject {
  DiskPtr disk;
  bool volume = false;
  std::vector<CopyPiece> pieces;
};

void PutSymbol(const Zoapi::Symbol& symbol, uint8_t out[16]) { symbol.GetGuid().ToBytes(out); }

boost::shared_ptr<Zoapi::View> LoadView(Zoapi::Executor& executor, const View& record) {
  std::list<boost::shared_ptr<Zoapi::View>> views = executor.CreateViewsFromScript(record.Script);
  if (views.empty()) throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kObjectNotFound);
  return views.back();
}

bool IsFreeSpaceOf(const View& record, const Guid& object) {
  for (const auto& computer : {record.Target, record.Source}) {
    if (!computer) continue;
    for (const auto& group : computer->Groups)
      for (const auto& space : group ? group->Spaces : std::vector<boost::shared_ptr<Space>>())
        if (space && !space->SpaceVolume && space->ID == object) return true;
  }
  return false;
}

OpenedObject OpenObjectDisk(const View& record, const boost::shared_ptr<Zoapi::View>& view, const Guid& object,
                            uint32_t mode) {
  OpenedObject opened;
  bool anyDevice = false;
  for (auto devices = view->EnumerateDevices(); devices.IsValid(); devices.Next()) {
    const boost::shared_ptr<Zoapi::Device> device = devices.Current();
    if (!device || device->GetSymbol().GetGuid() != object) continue;
    anyDevice = true;
    const auto disk = boost::dynamic_pointer_cast<Zoapi::FixedDisk>(device);
    if (!disk) continue;
    opened.disk = disk->GetSimpleDisk(mode);
    CopyPiece whole{};
    PutSymbol(disk->GetSymbol(), whole.device);
    whole.deviceByte = 0;
    whole.byteLength = (opened.disk->GetMaxAbsSector() + 1) * uint64_t(opened.disk->GetSectorSize());
    if (whole.byteLength == 0) whole.byteLength = ~uint64_t(0);
    whole.objectByte = 0;
    opened.pieces.push_back(whole);
    return opened;
  }
  if (anyDevice) throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kUnsupportedObject);
  bool anySpace = false;
  for (auto spaces = view->EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const boost::shared_ptr<Zoapi::DiskSpace> space = spaces.Current();
    if (!space || space->GetSymbol().GetGuid() != object) continue;
    anySpace = true;
    const auto volume = boost::dynamic_pointer_cast<Zoapi::Volume>(space);
    if (!volume) continue;
    opened.disk = volume->GetSimpleDisk(mode);
    opened.volume = true;
    const uint64_t ss = opened.disk->GetSectorSize();
    for (auto pieces = volume->GetDeviceSpaces(); pieces.IsValid(); pieces.Next()) {
      const boost::shared_ptr<Zoapi::DeviceSpace> piece = pieces.Current();
      CopyPiece p{};
      PutSymbol(piece->GetSymbol(), p.device);
      p.deviceByte = piece->GetStart() * ss;
      p.byteLength = piece->GetSize() * ss;
      p.objectByte = piece->GetVolumeOffset() * ss;
      opened.pieces.push_back(p);
    }
    return opened;
  }
  // Free spaces get new symbols each time a view is replayed: the caller's
  // record, whose symbols it sends, tells one from an unknown symbol.
  if (!anySpace) anySpace = IsFreeSpaceOf(record, object);
  throw SectoriaError(COMMON_LINE_TAG, anySpace ? SectoriaCodes::kUnsupportedObject : SectoriaCodes::kObjectNotFound);
}

constexpr uint32_t kReadMode = 0;
constexpr uint32_t kWriteMode = 1;

// Holds the process-wide executor for the call and answers the view.
struct RoutineFrame {
  boost::shared_ptr<Zoapi::Executor> executor = Zoapi::Executor::GetInstance();
  boost::shared_ptr<Zoapi::View> view;
  const View& record;
  explicit RoutineFrame(const View& r) : view(LoadView(*executor, r)), record(r) {}
};

bool SameSectors(const Fdisk::SimpleDisk& a, const Fdisk::SimpleDisk& b) {
  const Fdisk::SectorOrigin x = a.GetOrigin(), y = b.GetOrigin();
  return x.SameStorage(y) && x.byte == y.byte && a.GetSectorSize() == b.GetSectorSize() &&
         a.GetMaxAbsSector() == b.GetMaxAbsSector();
}

// The sectors of one volume on a disk's device: requests past the volume's
// last sector are refused, the rest go to the disk moved by the volume's start.
class VolumeWindow : public Fdisk::SimpleDisk {
 public:
  VolumeWindow(const DiskPtr& disk, uint64_t first, uint64_t count) : disk_(disk), first_(first), count_(count) {
    SetGeometry(disk->GetSectorSize(), count - 1, *disk->GetMaxLocus());
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Read || op == Fdisk::DiskOp::Write) {
      if (first > count_ || count > count_ - first)
        return SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kInvalidParameters);
      return disk_->IoOp(op, first + first_, buffer, count);
    }
    return disk_->IoOp(op, first, buffer, count);
  }
  Fdisk::SectorOrigin GetOrigin() const noexcept override {
    return disk_->GetOrigin().Shifted(first_, disk_->GetSectorSize());
  }

 private:
  DiskPtr disk_;
  uint64_t first_;
  uint64_t count_;
};

// The real view's fixed disk whose sectors are the same storage at the same
// place as `copy`'s, or null.
boost::shared_ptr<Zoapi::FixedDisk> RealDiskOf(Zoapi::View& real, const Fdisk::SimpleDisk& copy) {
  for (auto devices = real.EnumerateDevices(); devices.IsValid(); devices.Next()) {
    const auto disk = boost::dynamic_pointer_cast<Zoapi::FixedDisk>(devices.Current());
    if (!disk) continue;
    const DiskPtr reading = disk->GetSimpleDisk(kReadMode);
    if (reading && SameSectors(*reading, copy)) return disk;
  }
  return boost::shared_ptr<Zoapi::FixedDisk>();
}

// The devices of a replayed view are read-only copies of the real ones: a
// routine that writes opens the same disk on the real stage's view (the one
// whose sectors are the same storage at the same place), or the volume that
// lies on it where the replayed one lies.
DiskPtr OpenForWriting(RoutineFrame& frame, const OpenedObject& copy) {
  const boost::shared_ptr<Zoapi::View> real = frame.executor->CreateView(true);
  if (!copy.volume) {
    const auto disk = RealDiskOf(*real, *copy.disk);
    if (disk) return disk->GetSimpleDisk(kWriteMode);
    throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kObjectNotFound);
  }
  // A volume of several pieces has no one place to match.
  if (copy.pieces.size() != 1) throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kUnsupportedObject);
  const CopyPiece& piece = copy.pieces[0];
  boost::shared_ptr<Zoapi::FixedDisk> under;
  for (auto devices = frame.view->EnumerateDevices(); devices.IsValid() && !under; devices.Next()) {
    const auto disk = boost::dynamic_pointer_cast<Zoapi::FixedDisk>(devices.Current());
    uint8_t symbol[16];
    if (!disk) continue;
    PutSymbol(disk->GetSymbol(), symbol);
    if (std::memcmp(symbol, piece.device, sizeof symbol) == 0) under = disk;
  }
  const auto realDisk = under ? RealDiskOf(*real, *under->GetSimpleDisk(kReadMode)) : nullptr;
  if (!realDisk) throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kObjectNotFound);
  // The real stage opens no sector device for a volume; its disk's, cut to
  // the volume's sectors, is the same bytes.
  const uint64_t ss = copy.disk->GetSectorSize();
  return DiskPtr(new VolumeWindow(realDisk->GetSimpleDisk(kWriteMode), piece.deviceByte / ss,
                                  piece.byteLength / ss));
}

// A writing routine holds every disk exclusively from before it reads the
// view until its last flush, as a commit does: another program's commit or
// sector write waits for it or is refused busy, never interleaved.
using WritingLocks = Fdisk::Platform::DiskWriteLocks;

OpenedObject OpenWritable(RoutineFrame& frame, const Guid& object) {
  OpenedObject opened = OpenObjectDisk(frame.record, frame.view, object, kReadMode);
  opened.disk = OpenForWriting(frame, opened);
  return opened;
}

constexpr uint64_t kLargestTransfer = uint64_t(1) << 32;

}  // namespace
}  // namespace Sectoria

using namespace Sectoria;

Common::Error SectoriaManagerLocal::Read(const View& view, const Guid& object, std::vector<uint8_t>& buf,
                                         uint64_t start, uint64_t size) {
  buf.clear();
  try {
    RoutineFrame frame(view);
    const OpenedObject opened = OpenObjectDisk(frame.record, frame.view, object, kReadMode);
    CheckDiskRange(*opened.disk, start, size);
    // The buffer's length travels as 32 bits.
    if (size >= kLargestTransfer) throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kInvalidParameters);
    if (size != 0) {
      buf.assign(size, 0);
      DiskReader reader(opened.disk, start, static_cast<uint32_t>(size), buf.data());
      reader.Run();
    }
    return Common::Error();
  } catch (const Common::Error& caught) {
    return WrapRoutineError(COMMON_LINE_TAG, SectoriaCodes::kReadFailed, caught);
  }
}

Common::Error SectoriaManagerLocal::Write(const View& view, const Guid& object, const std::vector<uint8_t>& buf,
                                          uint64_t start) {
  try {
    const WritingLocks held;
    RoutineFrame frame(view);
    const OpenedObject opened = OpenWritable(frame, object);
    CheckDiskRange(*opened.disk, start, buf.size());
    if (uint64_t(buf.size()) >= kLargestTransfer)
      throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kInvalidParameters);
    if (!buf.empty()) {
      DiskWriter writer(opened.disk, start, static_cast<uint32_t>(buf.size()), buf.data());
      writer.Run();
    }
    return Common::Error();
  } catch (const Common::Error& caught) {
    return WrapRoutineError(COMMON_LINE_TAG, SectoriaCodes::kWriteFailed, caught);
  }
}

Common::Error SectoriaManagerLocal::Fill(const View& view, const Guid& object, const FillPattern& pattern,
                                         uint64_t start, uint64_t size) {
  try {
    const WritingLocks held;
    RoutineFrame frame(view);
    const OpenedObject opened = OpenWritable(frame, object);
    CheckDiskRange(*opened.disk, start, size);
    if (size != 0) {
      DiskFiller filler(opened.disk, start, size, pattern);
      filler.Run();
    }
    return Common::Error();
  } catch (const Common::Error& caught) {
    return WrapRoutineError(COMMON_LINE_TAG, SectoriaCodes::kFillFailed, caught);
  }
}

Common::Error SectoriaManagerLocal::Search(const View& view, const Guid& object, const SearchRequest& searchRequest,
                                           uint64_t start, uint64_t size, SearchResult& result) {
  result.Position.Reset();
  try {
    RoutineFrame frame(view);
    const OpenedObject opened = OpenObjectDisk(frame.record, frame.view, object, kReadMode);
    CheckDiskRange(*opened.disk, start, size);
    if (size != 0) {
      DiskSearcher searcher(opened.disk, start, size, searchRequest);
      searcher.Run();
      if (searcher.Found()) result.Position = searcher.FoundPosition();
    }
    return Common::Error();
  } catch (const Common::Error& caught) {
    return WrapRoutineError(COMMON_LINE_TAG, SectoriaCodes::kSearchFailed, caught);
  }
}

Common::Error SectoriaManagerLocal::Copy(const View& view, const Guid& srcObject, uint64_t srcStart, uint64_t size,
                                         const Guid& tgtObject, uint64_t tgtStart) {
  try {
    const WritingLocks held;
    RoutineFrame frame(view);
    const OpenedObject target = OpenWritable(frame, tgtObject);
    CheckDiskRange(*target.disk, tgtStart, size);
    const bool same = srcObject == tgtObject;
    OpenedObject source;
    if (!same) source = OpenObjectDisk(frame.record, frame.view, srcObject, kReadMode);
    const DiskPtr sourceDisk = same ? target.disk : source.disk;
    CheckDiskRange(*sourceDisk, srcStart, size);
    if (size == 0) return Common::Error();
    const CopyPlan plan = same ? PlanSameObject(srcStart, tgtStart, size)
                               : PlanTwoObjects(source.pieces, srcStart, target.pieces, tgtStart, size);
    if (plan.refused) throw SectoriaError(COMMON_LINE_TAG, SectoriaCodes::kInvalidParameters);
    if (plan.direction == CopyDirection::kNone) return Common::Error();
    DiskCopier copier(sourceDisk, srcStart, target.disk, tgtStart, size);
    Check(plan.direction == CopyDirection::kBackward ? copier.CoverBackward() : copier.Cover());
    return Common::Error();
  } catch (const Common::Error& caught) {
    return WrapRoutineError(COMMON_LINE_TAG, SectoriaCodes::kCopyFailed, caught);
  }
}

}  // namespace DiskManagementEx
