// Planning of a conversion that needs no stage: the route table, the fit of
// saved volumes into a free range, the order of file-system moves, the
// choice of primary volumes, the reserved-partition repair, the moves
// themselves and the stepwise walk along a route.
#include "engine/operations/convert_plan.h"
#include "engine/operations/operation_failures.h"

#include <algorithm>
#include <mutex>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/fs/fs_holder.h"
#include "engine/schemes/gpt/gpt_type_guids.h"

namespace Fdisk {
namespace Operations {

namespace {

// Pairs an error code with the message id whose text ConvertError attaches to it.
struct CodeText {
  uint32_t code;
  uint32_t text;
};

// A code with no row here still becomes an error, but one without text, so a new convert code that
// should show a message needs a row.
constexpr CodeText kCodeTexts[] = {
    {ConvertCodes::kConvertFailed, ConvertTexts::kConvertFailed},
    {ConvertCodes::kUnconvertiblePortion, ConvertTexts::kUnconvertiblePortion},
    {ConvertCodes::kUnsupportedScheme, ConvertTexts::kUnsupportedScheme},
    {ConvertCodes::kUnknownFileSystem, ConvertTexts::kUnknownFileSystem},
    {ConvertCodes::kNeedsMoreSpace, ConvertTexts::kNeedsMoreSpace},
    {ConvertCodes::kCannotResize, ConvertTexts::kCannotResize},
    {ConvertCodes::kReadOnlyDisk, ConvertTexts::kReadOnlyDisk},
    {ConvertCodes::kOfflineDisk, ConvertTexts::kOfflineDisk},
    {ConvertCodes::kCorruptedFileSystem, ConvertTexts::kCorruptedFileSystem},
    {ConvertCodes::kInvalidPointer, ConvertTexts::kInvalidPointer},
    {ConvertCodes::kComputerGone, ConvertTexts::kComputerGone},
    {ConvertCodes::kRestartRequired, ConvertTexts::kRestartRequired},
    {Codes::kInternalError, Messages::kInternalError},
};

// Needs end >= begin; the subtraction is unsigned, so a reversed range would come out as a huge
// size.
uint64_t SizeOf(const ExtentRange& range) noexcept { return range.end - range.begin; }

// Unsigned 64-bit values as doubles and back, without the signed detour
// losing the top bit.
double ToDouble(uint64_t value) noexcept { return static_cast<double>(value); }
uint64_t TruncateToUnsigned(double value) noexcept {
  // Written as a negated test so that NaN ends here too. Converting NaN or a value of -1 or below
  // to an unsigned integer is undefined.
  if (!(value > 0.0)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  // The upper half is converted with 2^63 taken off and then put back as an integer: 2^63 + 4096
  // is cast as 4096, then 2^63 is added.
  if (value >= kTwo63) return static_cast<uint64_t>(value - kTwo63) + (uint64_t(1) << 63);
  return static_cast<uint64_t>(value);
}

// Moves the volumes out of the vector, so the caller must be done with it. The map is rebuilt
// because the old keys no longer match the planned begins.
SavedVolumeMap KeyByPlannedBegin(std::vector<SavedVolume>& volumes) {
  SavedVolumeMap result;
  for (SavedVolume& volume : volumes) result[volume.Planned.Extent.begin] = std::move(volume);
  return result;
}

// Ends the last volume at `end` and every earlier one before its follower.
void PackFromEnd(std::vector<SavedVolume>& volumes, uint64_t end) {
  // Runs backwards because each volume is limited by its follower's final begin. With end 200,
  // [120,170) and [180,220) become [110,160) and [160,200): the last is pinned to the end, then
  // 120 + 50 passes 160, so the first slides down.
  for (size_t i = volumes.size(); i-- > 0;) {
    ExtentRange& extent = volumes[i].Planned.Extent;
    const uint64_t size = SizeOf(extent);
    if (i + 1 == volumes.size()) {
      extent.begin = end - size;
    } else {
      const uint64_t next = volumes[i + 1].Planned.Extent.begin;
      // A volume that already ends before its follower keeps its begin, so gaps survive where
      // there is room for them.
      if (extent.begin + size > next) extent.begin = next - size;
    }
    extent.end = extent.begin + size;
    extent.word = 0;
  }
}

// A function-local static is built on first use, so the table doesn't depend on the order in which
// globals are initialised. Callers hold TableLock() while they touch it.
ConvertStepTable& Table() {
  static ConvertStepTable table;
  return table;
}
std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

// The caller must hold TableLock(). Only an empty table is filled, so later calls cost one test.
void FillLocked(ConvertStepTable& table) {
  if (!table.empty()) return;
  using PS::Type;
  // Serves as the key list for both rows and columns, so its order must stay in step with the
  // cells below.
  constexpr Type kSchemes[] = {PS::kRaw, PS::kMbr, PS::kApple, PS::kGpt, PS::kLdm};
  // Rows: the present scheme; columns: the target, in the order above.
  const ConvertStep cells[5][5] = {
      {{0, PS::kNone}, {2, PS::kMbr}, {2, PS::kApple}, {2, PS::kMbr}, {2, PS::kMbr}},
      {{1, PS::kMbr}, {0, PS::kNone}, {1, PS::kMbr}, {2, PS::kGpt}, {2, PS::kLdm}},
      {{1, PS::kApple}, {1, PS::kApple}, {0, PS::kNone}, {1, PS::kApple}, {1, PS::kApple}},
      {{1, PS::kGpt}, {1, PS::kGpt}, {1, PS::kGpt}, {0, PS::kNone}, {2, PS::kLdm}},
      {{1, PS::kLdm}, {1, PS::kLdm}, {1, PS::kLdm}, {1, PS::kLdm}, {0, PS::kNone}},
  };
  // A cell gives only the next step, not the whole route. Kind 2 adds the scheme it names, kind 1
  // names the present scheme, and kind 0 on the diagonal means nothing is left to do. From raw to
  // GPT the cell says MBR, and the MBR row then leads on to GPT.
  for (int row = 0; row < 5; ++row)
    for (int column = 0; column < 5; ++column)
      table[static_cast<int32_t>(kSchemes[row])][static_cast<int32_t>(kSchemes[column])] = cells[row][column];
}

// Collects handles up to a fixed number. Inserts beyond it are dropped silently, so the order of
// the calls sets the priority, and a handle offered twice takes one place.
class PrimaryCandidates {
 public:
  explicit PrimaryCandidates(uint32_t capacity) : capacity_(capacity) {}
  bool Full() const { return handles_.size() >= capacity_; }
  void Insert(const ObjectHandle& handle) {
    if (!Full()) handles_.insert(handle);
  }
  const std::set<ObjectHandle>& Handles() const { return handles_; }

 private:
  uint32_t capacity_;
  std::set<ObjectHandle> handles_;
};

// Turns an invalid handle into an internal error, so a failed lookup can't take up one of the few
// primary places.
ObjectHandle RequirePortion(const ObjectHandle& handle) {
  if (!handle.IsValid()) ThrowInternal(COMMON_LINE_TAG);
  return handle;
}

}  // namespace

Common::Error ConvertError(uint64_t lineTag, uint32_t code) {
  for (const CodeText& entry : kCodeTexts)
    if (entry.code == code) return Common::Error(lineTag, code, Common::Msg(entry.text));
  return Common::Error(lineTag, code);
}

// Looks at the error itself and then at each nested reason, so a code is found even after a caller
// has wrapped it.
bool ChainHasCode(const Common::Error& error, uint32_t code) {
  for (Common::Error at = error; !at.Empty(); at = at.Reason())
    if (at.Code() == code) return true;
  return false;
}

bool Intersects(const ExtentRange& a, const ExtentRange& b) noexcept {
  // Two ranges that each hold their begin meet exactly when one begin lies
  // in the other range.
  return ExtentRangeContains(a, b.begin) || ExtentRangeContains(b, a.begin);
}

// Keeps the volumes in map order and picks one of four outcomes: shrink all in proportion, push up
// from the start, pack down from the end, or return the input as it is. It relies on map order
// being disk order, since front and back are taken as the lowest and highest volume.
SavedVolumeMap FitVolumesIntoRange(const SavedVolumeMap& volumes, const ExtentRange& target) {
  if (volumes.empty()) return SavedVolumeMap();
  std::vector<SavedVolume> placed;
  placed.reserve(volumes.size());
  uint64_t total = 0;
  for (const auto& entry : volumes) {
    placed.push_back(entry.second);
    total += SizeOf(entry.second.Planned.Extent);
  }
  const uint64_t room = target.end - target.begin;
  if (ToDouble(total) > ToDouble(room)) {
    // Example: sizes 120 and 80 for a target [1000,1100) give a factor of 0.5 and the ranges
    // [1000,1060) and [1060,1100). The volumes are laid end to end, so former gaps vanish.
    // Fractions are cut off, which leaves any slack at the end.
    const double factor = ToDouble(room) / ToDouble(total);
    uint64_t cursor = target.begin;
    for (SavedVolume& volume : placed) {
      const uint64_t size = TruncateToUnsigned(ToDouble(SizeOf(volume.Planned.Extent)) * factor);
      volume.Planned.Extent = ExtentRange{cursor, cursor + size, 0};
      cursor += size;
    }
    return KeyByPlannedBegin(placed);
  }
  // The first volume moves to the target's begin and the others move only as far as they are
  // pushed. For target [100,200), [80,110) and [110,130) become [100,130) and [130,150).
  if (placed.front().Planned.Extent.begin < target.begin) {
    uint64_t previousEnd = 0;
    for (size_t i = 0; i < placed.size(); ++i) {
      ExtentRange& extent = placed[i].Planned.Extent;
      const uint64_t size = SizeOf(extent);
      if (i == 0)
        extent.begin = target.begin;
      else if (previousEnd > extent.begin)
        extent.begin = previousEnd;
      extent.end = extent.begin + size;
      extent.word = 0;
      previousEnd = extent.end;
    }
    // Pushing up can run past the end when gaps were kept. The total is known to fit by now, so
    // packing back from the end doesn't cross target.begin.
    if (placed.back().Planned.Extent.end > target.end) PackFromEnd(placed, target.end);
    return KeyByPlannedBegin(placed);
  }
  if (placed.back().Planned.Extent.end > target.end) {
    PackFromEnd(placed, target.end);
    return KeyByPlannedBegin(placed);
  }
  return volumes;
}

// Finds an order in which each volume moves into space that no volume still waiting occupies. The
// map is taken by value because entries are erased as they are settled. Volumes that block each
// other in a cycle are left out of the result, which RequireEveryMoveOrdered detects.
std::list<ObjectHandle> OrderVolumeMoves(SavedVolumeMap work) {
  std::list<ObjectHandle> order;
  auto at = work.begin();
  while (at != work.end()) {
    const SavedVolume& volume = at->second;
    if (volume.Planned.Extent.begin == volume.Initial.Extent.begin &&
        volume.Planned.Extent.end == volume.Initial.Extent.end) {
      at = work.erase(at);
      continue;
    }
    bool blocked = false;
    for (const auto& other : work) {
      // A volume may overlap its own old place, so it is no obstacle to itself.
      if (other.second.Initial.Handle == volume.Initial.Handle) continue;
      if (Intersects(volume.Planned.Extent, other.second.Initial.Extent)) {
        blocked = true;
        break;
      }
    }
    if (blocked) {
      ++at;
      continue;
    }
    // The handle is copied out before the erase, because `volume` refers into the entry being
    // erased.
    order.push_back(volume.Initial.Handle);
    work.erase(at);
    // The freed space may unblock a volume passed over earlier, so the scan restarts. With A going
    // from [0,10) to [10,20) and B from [10,20) to [20,30), A is blocked first, B is listed, and
    // the restart then lists A.
    at = work.begin();
  }
  return order;
}

// Throws when a volume whose range changes is absent from the move list. Volumes that stay put are
// not expected there.
void RequireEveryMoveOrdered(const SavedVolumeMap& plan, const std::list<ObjectHandle>& moves) {
  const std::set<ObjectHandle> listed(moves.begin(), moves.end());
  for (const auto& entry : plan) {
    const SavedVolume& volume = entry.second;
    const bool moving = volume.Planned.Extent.begin != volume.Initial.Extent.begin ||
                        volume.Planned.Extent.end != volume.Initial.Extent.end;
    if (moving && listed.count(volume.Initial.Handle) == 0) ThrowInternal(COMMON_LINE_TAG);
  }
}

// The lock covers both the filling and the read, and the step is returned by value, so nothing
// refers to the shared table afterwards.
ConvertStep LookupConvertStep(PS::Type present, PS::Type target) {
  std::lock_guard<std::mutex> guard(TableLock());
  ConvertStepTable& table = Table();
  FillLocked(table);
  return table[static_cast<int32_t>(present)][static_cast<int32_t>(target)];
}

ConvertStepTable CopyConvertStepTable() {
  std::lock_guard<std::mutex> guard(TableLock());
  FillLocked(Table());
  return Table();
}

// Offers volumes in falling priority: the first active one, the portions of the online and the
// given system, flagged system volumes, partition-backed ones, then other systems with a loader on
// the device. The returned set is sorted by handle, so that priority can't be read from it.
// Targets other than MBR and LDM get an empty set.
std::set<ObjectHandle> SelectPrimaryVolumes(PrimaryVolumeQueries& queries, const SavedVolumeMap& saved,
                                            const ObjectHandle& device, PS::Type target, uint32_t system) {
  uint32_t capacity = 0;
  if (target == PS::kMbr)
    capacity = 3;
  else if (target == PS::kLdm)
    capacity = 4;
  else
    return std::set<ObjectHandle>();
  PrimaryCandidates candidates(capacity);
  std::set<uint32_t> extra;
  for (const auto& entry : saved) {
    if (!entry.second.Active) continue;
    candidates.Insert(entry.second.Initial.Handle);
    // Systems that boot from the active volume are remembered so that they can go ahead of the
    // other systems further down.
    extra = queries.SystemsBootingFrom(entry.second.Initial.Handle);
    break;
  }
  std::set<uint32_t> onDevice = queries.SystemsWithLoaderOnDevice(device);
  const uint32_t online = queries.OnlineSystem();
  // Erasing both tests for the system and removes it, so the later passes don't handle it again.
  if (onDevice.erase(online) != 0) candidates.Insert(RequirePortion(queries.SystemPortionOf(online)));
  if (system != online && onDevice.erase(system) != 0)
    candidates.Insert(RequirePortion(queries.SystemPortionOf(system)));
  for (const auto& entry : saved)
    if (entry.second.SystemFlag) candidates.Insert(entry.second.Initial.Handle);
  for (const auto& entry : saved)
    if (entry.second.PartitionBacked) candidates.Insert(entry.second.Initial.Handle);
  std::set<uint32_t> both;
  // The set algorithms need sorted input, which std::set supplies.
  std::set_intersection(onDevice.begin(), onDevice.end(), extra.begin(), extra.end(),
                        std::inserter(both, both.end()));
  if (candidates.Full()) return candidates.Handles();
  for (uint32_t id : both) {
    candidates.Insert(RequirePortion(queries.SystemPortionOf(id)));
    candidates.Insert(RequirePortion(queries.BootPortionOf(id)));
    if (candidates.Full()) return candidates.Handles();
  }
  // Systems with a loader here that don't boot from the active volume come last, and only their
  // system portion is offered.
  std::set<uint32_t> rest;
  std::set_difference(onDevice.begin(), onDevice.end(), both.begin(), both.end(), std::inserter(rest, rest.end()));
  for (uint32_t id : rest) candidates.Insert(RequirePortion(queries.SystemPortionOf(id)));
  return candidates.Handles();
}

// Plans one reserved partition that spans the metadata partition and any existing reserved one.
// With reserved [34,100) and metadata [200,300) the span is [34,300), size 266. Without metadata,
// or with another portion inside the span, the plan is returned untouched.
GptFixUpPlan PlanGptFixUp(const std::vector<GptPortionView>& portions) {
  const Gpt::TypeGuid& metadataType = Gpt::TypeLdmMetadata();
  const Gpt::TypeGuid& reservedType = Gpt::TypeMsReserved();
  const GptPortionView* metadata = nullptr;
  const GptPortionView* reserved = nullptr;
  std::vector<ExtentRange> others;
  for (const GptPortionView& portion : portions) {
    if (portion.type == metadataType)
      metadata = &portion;
    else if (portion.type == reservedType)
      reserved = &portion;
    else
      others.push_back(portion.range);
  }
  GptFixUpPlan plan;
  if (metadata == nullptr) return plan;
  ExtentRange span{metadata->range.begin, metadata->range.end, 0};
  if (reserved != nullptr) {
    span.begin = std::min(span.begin, reserved->range.begin);
    span.end = std::max(span.end, reserved->range.end);
  }
  for (const ExtentRange& other : others)
    if (Intersects(other, span)) return plan;
  plan.action = reserved != nullptr ? GptFixUpPlan::kStretchReserved : GptFixUpPlan::kCreateReserved;
  plan.metadataId = metadata->id;
  plan.reservedId = reserved != nullptr ? reserved->id : 0;
  plan.start = span.begin;
  plan.size = span.end - span.begin;
  return plan;
}

// Works on its own copy of the map, so the caller's map is unchanged if a move throws. Mode 0
// carries out the moves; other modes only ask the mover for a plan. The list order matters in mode
// 0, since a later move may need space that an earlier one vacates.
SavedVolumeMap RelocateVolumes(VolumeMover& mover, SavedVolumeMap saved, const std::list<ObjectHandle>& volumes,
                               uint32_t mode) {
  switch (mover.AccessState()) {
    case 0:
      break;
    case 1:
      Error::Throw(ConvertError(COMMON_LINE_TAG, ConvertCodes::kReadOnlyDisk));
    case 2:
      Error::Throw(ConvertError(COMMON_LINE_TAG, ConvertCodes::kOfflineDisk));
    // Any other access state skips the moves and hands the volumes back unchanged, without an
    // error.
    default:
      return saved;
  }
  for (const ObjectHandle& handle : volumes) {
    SavedVolume* volume = nullptr;
    for (auto& entry : saved) {
      if (entry.second.Initial.Handle == handle) {
        volume = &entry.second;
        break;
      }
    }
    if (volume == nullptr) ThrowInternal(COMMON_LINE_TAG);
    const ExtentRange from = volume->Initial.Extent;
    ExtentRange& to = volume->Planned.Extent;
    if (from.begin == to.begin && from.end == to.end) continue;
    resizer::PartitionInformation source = volume->Initial.FileSystemInfo;
    FS::ThrowResultError(source);
    // Start holds the base to which the extent offsets are added. It is read, and the source
    // bound, before Start is overwritten: base 1000 with extents beginning at 50 and 80 gives
    // starts 1050 and 1080.
    const uint64_t base = source.Start;
    mover.BindSource(source);
    source.Start = base + from.begin;
    resizer::PartitionInformation target = source;
    target.Start = base + to.begin;
    target.Size = to.end - to.begin;
    if (mode == 0) {
      const Common::Error error = mover.Move(target, source);
      if (error.Failed()) {
        Common::Error wrapped = ConvertError(COMMON_LINE_TAG, ConvertCodes::kCorruptedFileSystem);
        // The mover's own error is kept as the reason, so ChainHasCode can still find its code.
        wrapped.SetReason(error);
        throw wrapped;
      }
      to = ExtentRange{target.Start, target.Start + target.Size, 0};
    } else {
      const Common::Error error = mover.Plan(target, source);
      if (error.Failed()) Error::Throw(error);
      std::copy(std::begin(source.PrivatePart), std::end(source.PrivatePart), std::begin(target.PrivatePart));
      // The end is taken from target.Size after the call, so a size adjusted by the mover is
      // carried into the plan.
      to.end = to.begin + target.Size;
    }
    target.Start = 0;
    volume->Planned.FileSystemInfo = target;
  }
  return saved;
}

// Looks up one step, runs it and asks the device for its scheme again, until the target is
// reached. Each scheme met is appended to `visited`, the starting one included. The result spans
// the space freed by deletions, and saved may gain volumes on the way.
ExtentRange ConvertSchemeStepwise(SchemeStepper& stepper, PS::Type target, std::vector<PS::Type>& visited,
                                  SavedVolumeMap& saved, bool stopBeforeAdd) {
  ExtentRange freed{0, 0, 0};
  PS::Type present = stepper.PresentScheme();
  visited.push_back(present);
  while (present != target) {
    const SavedVolumeMap fresh = stepper.CollectVolumes(present);
    ExtentRange deleted{0, 0, 0};
    SavedVolumeMap blocking;
    for (const auto& entry : fresh) {
      const ExtentRange& extent = entry.second.Initial.Extent;
      for (const auto& kept : saved) {
        // A present volume with exactly the same range as a saved one is deleted before the step
        // runs; a mere overlap doesn't count.
        if (kept.second.Initial.Extent.begin == extent.begin && kept.second.Initial.Extent.end == extent.end) {
          blocking.insert(entry);
          break;
        }
      }
    }
    if (!blocking.empty()) deleted = stepper.DeleteVolumes(blocking);
    const ConvertStep step = LookupConvertStep(present, target);
    if (stopBeforeAdd && step.kind == 2) return freed;
    Common::Error error = stepper.RunStep(step);
    if (error.Failed()) {
      // Only a refusal because the device is not empty is recoverable, and it may be nested in the
      // chain. It gets one retry after the remaining volumes are deleted; a second failure is
      // thrown whatever its code.
      if (!ChainHasCode(error, ConvertCodes::kNotEmptyDevice)) Error::Throw(error);
      // The blocking volumes are gone already; a second delete of them
      // would fail, so only the others go now and both regions count.
      SavedVolumeMap others;
      for (const auto& entry : fresh)
        if (blocking.count(entry.first) == 0) others.insert(entry);
      const ExtentRange more = others.empty() ? ExtentRange{0, 0, 0} : stepper.DeleteVolumes(others);
      if (deleted.begin == deleted.end)
        deleted = more;
      else if (more.begin != more.end)
        deleted = ExtentRange{std::min(deleted.begin, more.begin), std::max(deleted.end, more.end), 0};
      // The deleted volumes join the saved ones, which also keeps the freed range tracked below
      // when saved was empty. Entries already under the same key stay as they are.
      for (const auto& entry : fresh) saved.insert(entry);
      error = stepper.RunStep(step);
      if (error.Failed()) Error::Throw(error);
    }
    const PS::Type before = present;
    present = stepper.PresentScheme();
    if (present == PS::kFree) ThrowInternal(COMMON_LINE_TAG);
    // A step that claims success yet leaves the scheme as it was would be
    // tried for ever.
    if (present == before) ThrowInternal(COMMON_LINE_TAG);
    visited.push_back(present);
    // With no saved volumes there is nothing to fit back in, so the freed range is not tracked.
    if (saved.empty()) continue;
    if (freed.begin == freed.end) {
      if (deleted.begin != deleted.end) freed = deleted;
    } else if (deleted.begin != deleted.end) {
      // Takes the hull of both regions, gap included: [10,20) and [40,50) give [10,50). Equal
      // begin and end mean nothing has been freed yet, so such a range must not enter the hull,
      // where its zero begin would drag the result to 0.
      freed = ExtentRange{std::min(freed.begin, deleted.begin), std::max(freed.end, deleted.end), 0};
    }
    const ExtentRange longest = stepper.LongestFree();
    // The hull may cover space that is still in use, so it is cut to the longest free range unless
    // the device is raw.
    if (present != PS::kRaw) ExtentRangeIntersect(freed, longest);
  }
  return freed;
}

}  // namespace Operations
}  // namespace Fdisk
