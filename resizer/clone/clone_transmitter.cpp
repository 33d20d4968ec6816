/*
 * Turns partition snapshots into the packets of a clone stream and writes them on a worker thread.
 * Each image gets one job: PrepareImage, PublishCopyMap, PlanImage and BindBuffer fill it in that
 * order, then CopyNext is called until it returns false. CopyBeforeWrite sends a still unsent area
 * out of turn from the same job, so both paths share the cursor, the group map and the sent flags.
 * Image packets go into one queue that copies their bytes into rotating buffers, which frees the
 * job's read buffer for the next read at once.
 */
#include "resizer/clone/clone_transmitter.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "resizer/clone/clone_packets.h"
#include "resizer/clone/clone_records.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/snapshot_emulation.h"

namespace resizer {
namespace {

constexpr uint32_t kMinimumSendBuffer = 0x100000;
// Jobs that may wait for the worker. Together with the buffer being filled and the one being
// written they account for the four buffers of the queue, so this number and the ring size belong
// together.
constexpr uint32_t kQueueCapacity = 2;
constexpr uint32_t kDiskFull = 0x40004;
constexpr uint32_t kDiskFullMessage = 3450;  // "The disk is full."
constexpr uint32_t kWriteErrorMessage = 5197;

// PrepareImage points job.cancel here when the caller passes no flag.
const volatile bool kNeverCanceled = false;

[[noreturn]] void ThrowSnapshot(uint64_t tag, const Common::Error& reason) { throw SnapshotError(tag, reason); }

// The flag is volatile and read anew on each call. The check stands before a block of sectors is
// read, so a cancel takes effect between two blocks and not inside one.
void CheckCanceled(const CloneImageJob& job) {
  if (job.cancel != nullptr && *job.cancel) throw Canceled(COMMON_LINE_TAG);
}

// Counts single bits up to a byte boundary, then whole bytes, then the leftover bits. From 3 to 20
// that is bits 3 to 7, byte 1, and bits 16 to 19.
uint32_t CountSetBits(const Bitmap& map, uint32_t first, uint32_t end) {
  end = std::min(end, map.BitCount());
  uint32_t count = 0;
  const uint8_t* bytes = map.Bytes();
  while (first < end && (first & 7) != 0) count += (bytes[first >> 3] >> (first & 7)) & 1, ++first;
  while (first + 8 <= end) count += static_cast<uint32_t>(__builtin_popcount(bytes[first >> 3])), first += 8;
  while (first < end) count += (bytes[first >> 3] >> (first & 7)) & 1, ++first;
  return count;
}

// The first bit at or after `from` whose value is `value`, or `end`.
uint32_t FindBit(const Bitmap& map, uint32_t from, uint32_t end, bool value) {
  // The end is cut to the map's size first, so a search without a match may return less than the
  // end passed in.
  end = std::min(end, map.BitCount());
  const uint8_t* bytes = map.Bytes();
  // A byte of this value holds no match and is skipped whole. Looking for a set bit from 8, with
  // byte 1 equal to 0x00 and byte 2 equal to 0x04, the loop jumps to 16 and then steps to 18.
  const uint8_t skip = value ? 0x00 : 0xFF;
  while (from < end) {
    if ((from & 7) == 0 && from + 8 <= end && bytes[from >> 3] == skip) {
      from += 8;
      continue;
    }
    if ((((bytes[from >> 3] >> (from & 7)) & 1) != 0) == value) return from;
    ++from;
  }
  return end;
}

// The region of a drive read as a snapshot that never changes: reads go
// to the drive at the region's start, writes are refused, and a read
// without buffer (the notice that a range will not be read) does nothing.
class RegionSnapshot : public SnapshotEmulation {
 public:
  RegionSnapshot(Fdisk::SimpleDisk& drive, uint64_t start, uint64_t size)
      : SnapshotEmulation(Fdisk::WeakObject<Fdisk::SimpleDisk>()), drive_(drive), start_(start) {
    // The geometry takes the last sector, not the count. A size of 0 would wrap around here;
    // AddImage makes no region for it.
    SetGeometry(drive.GetSectorSize(), size - 1, *drive.GetMaxLocus());
  }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op != Fdisk::DiskOp::Read) ThrowInternal(COMMON_LINE_TAG, "Internal error: only read is supported");
    if (buffer == nullptr) return Common::Error();
    return drive_.IoOp(op, start_ + first, buffer, count);
  }

 private:
  // Borrowed, so the drive has to outlive the snapshot.
  Fdisk::SimpleDisk& drive_;
  uint64_t start_;
};

}  // namespace

// --- send queue --------------------------------------------------------------------------

class CloneSendQueue::Thread : public JobQueue::Thread {
 public:
  explicit Thread(o_file& output) : output_(output) {}
  // Runs on the worker thread, which has the output to itself until Finish has waited for it.
  void Run(void* job) override {
    const Pair& pair = *static_cast<const Pair*>(job);
    uint32_t written = 0;
    output_.Write(pair.data, pair.used, written);
    // A short write that reports no error is taken for a full disk. An error the output has
    // already set is kept.
    if (!output_.HasError() && written < pair.used)
      output_.SetError(Common::Error(COMMON_LINE_TAG, kDiskFull, Common::Msg(kDiskFullMessage)));
    if (output_.HasError())
      ThrowCarrierError(COMMON_LINE_TAG, WriteError::kCode, kWriteErrorMessage, output_.TakeError());
  }
  // The pairs belong to the queue.
  void Discard(void*) override {}

 private:
  o_file& output_;
};

CloneSendQueue::CloneSendQueue(std::unique_ptr<o_file> output) : output_(std::move(output)) {}

CloneSendQueue::~CloneSendQueue() {
  // The worker stops before the buffers and the output it uses go.
  if (queue_) queue_->Finish(false);
  queue_.reset();
  storage_.reset();
  output_.reset();
}

void CloneSendQueue::Init(uint32_t size) {
  if (queue_) ThrowInternal(COMMON_LINE_TAG, "Internal error: queue already initialized");
  size_ = std::max(size, kMinimumSendBuffer);
  // One allocation is cut into four: with a size of 0x100000 the buffers start at 0, 0x100000,
  // 0x200000 and 0x300000. The product is formed in size_t because four large sizes need not fit
  // in 32 bits.
  storage_.reset(new uint8_t[static_cast<size_t>(size_) * 4]);
  for (uint32_t i = 0; i < 4; ++i) buffers_[i] = Pair{storage_.get() + static_cast<size_t>(size_) * i, 0};
  current_ = 0;
  // Made last, since a non-null queue_ tells Write and Finish that the buffers exist.
  queue_.reset(new JobQueue(new Thread(*output_), kQueueCapacity));
}

// Hands the current buffer to the worker and moves on in the ring. Clearing the next buffer's
// count relies on the worker being done with it, that is, on Post holding the caller back while
// the queue is full.
void CloneSendQueue::PostCurrent() {
  queue_->Post(&buffers_[current_]);
  current_ = (current_ + 1) % 4;
  buffers_[current_].used = 0;
}

void CloneSendQueue::Write(const void* data, uint32_t length) {
  if (!queue_) ThrowInternal(COMMON_LINE_TAG, "Internal error: queue not initialized");
  const uint8_t* at = static_cast<const uint8_t*>(data);
  while (length > 0) {
    Pair& pair = buffers_[current_];
    const uint32_t room = size_ - pair.used;
    // The test is strict: data that just fills the buffer takes the path below and is posted at
    // once, so each pass starts with room left. With 16 bytes free, a write of 40 copies 16, posts
    // the buffer and puts 24 into the next.
    if (length < room) {
      std::memcpy(pair.data + pair.used, at, length);
      pair.used += length;
      return;
    }
    std::memcpy(pair.data + pair.used, at, room);
    pair.used = size_;
    at += room;
    length -= room;
    PostCurrent();
  }
}

void CloneSendQueue::Finish() {
  if (!queue_) ThrowInternal(COMMON_LINE_TAG, "Internal error: queue not initialized");
  if (buffers_[current_].used != 0) PostCurrent();
  // The worker must be done before the flush, as both use the output and the flush has to cover
  // the last buffer.
  queue_->Finish(true);
  output_->Flush();
  if (output_->HasError())
    ThrowCarrierError(COMMON_LINE_TAG, WriteError::kCode, kWriteErrorMessage, output_->TakeError());
}

// --- the transmitter ---------------------------------------------------------------------

CloneStreamTransmitter::CloneStreamTransmitter(std::unique_ptr<o_file> output) : queue_(std::move(output)) {}

CloneStreamTransmitter::~CloneStreamTransmitter() {
  for (std::unique_ptr<CloneImage>& image : images_) {
    image->snapshot.reset();
    image->description.ReleaseExtents();
  }
  images_.clear();
  // Owned since SetParameters; deleting a null pointer does nothing.
  delete parameters_.Visitor;
  parameters_.Visitor = nullptr;
}

void CloneStreamTransmitter::AppendImage(uint32_t tag, std::unique_ptr<Fdisk::SnapshotVolume> snapshot,
                                       const PartitionInformation& information,
                                       const VolumeDescription& description) {
  std::unique_ptr<CloneImage> image(new CloneImage());
  image->information.Clear();
  // The index is the position in images_ and goes into the image's packets, so the order of the
  // list must not change once images are added.
  image->index = static_cast<uint32_t>(images_.size());
  image->tag = tag;
  image->snapshot = std::move(snapshot);
  image->information = information;
  image->description.Assign(description);
  images_.push_back(std::move(image));
}

// The record names the visitor the transmitter still owns, so the caller must not delete it.
// Handing the same record back to SetParameters keeps that visitor alive.
void CloneStreamTransmitter::GetParameters(BackupImageBuilderParameters& parameters) { parameters = parameters_; }

void CloneStreamTransmitter::SetParameters(const BackupImageBuilderParameters& parameters) {
  // The visitor named by the record is the transmitter's from now on.
  if (parameters_.Visitor != nullptr && parameters_.Visitor != parameters.Visitor) delete parameters_.Visitor;
  parameters_ = parameters;
}

void CloneStreamTransmitter::AddImage(uint32_t tag, const PartitionInformation& information,
                                      const VolumeDescription& description, bool flag) {
  // Without a drive or with a size of zero the image is added with no snapshot.
  std::unique_ptr<Fdisk::SnapshotVolume> snapshot;
  if (information.Drive != nullptr && information.Size != 0)
    snapshot.reset(new RegionSnapshot(*information.Drive, information.Start, information.Size));
  AddSnapshotImage(tag, std::move(snapshot), information, description, flag);
}

void CloneStreamTransmitter::AddSnapshotImage(uint32_t tag, std::unique_ptr<Fdisk::SnapshotVolume> snapshot,
                                              const PartitionInformation& information,
                                              const VolumeDescription& description, bool) {
  AppendImage(tag, std::move(snapshot), information, description);
}

// Brings the file system information into line with the snapshot, decides between copying used
// groups and copying everything, and lays out the groups. The job works on its own copy of the
// information; the image's record changes here just when a recheck was made.
void CloneStreamTransmitter::PrepareImage(CloneImageJob& job, CloneImage& image, const volatile bool* cancel) {
  job.transmitter = this;
  job.image = &image;
  job.cancel = cancel != nullptr ? cancel : &kNeverCanceled;
  if (image.information.CandidateTypes != 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: file system not detected before backup");
  job.information = image.information;
  Fdisk::SnapshotVolume& snapshot = *image.snapshot;
  if (snapshot.IsStateTracked()) {
    const Common::Error stamped = snapshot.GetStateStamp(job.information.WriteCounter);
    if (stamped.Failed()) ThrowSnapshot(COMMON_LINE_TAG, stamped);
    // The stamp has replaced the write counter in the job's copy. If it differs from the image's
    // counter, the volume was written to since and Checked is dropped; if it is equal and Checked
    // is set, the reread is saved.
    bool reread = true;
    if (job.information.WriteCounter != image.information.WriteCounter)
      job.information.Checked = 0;
    else if (job.information.Checked != 0)
      reread = false;
    if (reread && !job.information.Error.Failed()) {
      // The check reads through the snapshot, whose sector 0 is the image's first sector, so the
      // start becomes 0 and the size is cut to the snapshot's end. Afterwards the image's own
      // drive, start, size and placement are put back.
      job.information.Drive = &snapshot;
      job.information.Start = 0;
      job.information.Size = std::min(job.information.Size, snapshot.GetMaxAbsSector() + 1);
      job.information.CancelFlag = cancel;
      const Common::Error checked = CheckInformation(job.information);
      if (checked.Code() == Canceled::kCode) throw Canceled(COMMON_LINE_TAG);
      job.information.Drive = image.information.Drive;
      job.information.Start = image.information.Start;
      job.information.Size = image.information.Size;
      std::copy(std::begin(image.information.PlacementData), std::end(image.information.PlacementData),
                job.information.PlacementData);
      image.information = job.information;
    }
    job.informationCurrent = job.information.Checked;
  } else {
    // Without a state stamp nothing shows that the information still fits the data, so it counts
    // as unchecked.
    job.information.Checked = 0;
    job.informationCurrent = 0;
  }

  image.description.AnalysisWord = 0;
  // A raw copy is made when it was asked for, when the file system is unknown, or when its
  // information carries an error. From here on FSType 0 in the job marks a raw image; the image's
  // own FSType stays, and PlanImage compares the two.
  if (image.description.RawCopy != 0 || job.information.FSType == 0 || job.information.Error.Failed()) {
    image.description.RawCopy = 1;
    job.information.FSType = 0;
  }

  NumberArray usedGroups;
  CollectImageMaps(&snapshot, job.information, &job.prefixRuns, &job.groupMap, &usedGroups,
                   parameters_.AnalysisSwitch, parameters_.AnalysisBlock);
  job.imageSectors = job.information.Size;
  if (job.information.FSType != 0) {
    // Used groups reported as a list are merged into the map, so that one bit per group decides
    // what is sent.
    for (uint32_t i = 0; i < usedGroups.Count(); ++i) job.groupMap.Set(usedGroups.Get(i), true);
    job.groupMapInUse = 1;
    job.sectorsPerGroup = job.information.BlockSize;
    job.groupCount = job.groupMap.BitCount();
    if (job.prefixRuns.Count() == 0) job.prefixRuns.Get(0);
    // The runs are pairs of start and end sectors sent ahead of the groups, and the last number is
    // where group 0 begins. With 0, 8, 24, 32 the prefix is sectors 0 to 7 and 24 to 31, and group
    // 0 starts at sector 32.
    job.firstGroupedSector = job.prefixRuns.Get(job.prefixRuns.Count() - 1);
  } else {
    // A raw image starts without a map: the cursor alone separates sent from unsent groups. An
    // image of 100 sectors with 64 per group has 2 groups, the second holding 36 sectors.
    job.groupMapInUse = 0;
    job.sectorsPerGroup = snapshot.GetPreferredGroupSize();
    if (job.sectorsPerGroup == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: snapshot group size is 0");
    // The last group may be partial; it is sent up to the image's end.
    job.groupCount = static_cast<uint32_t>((job.imageSectors + job.sectorsPerGroup - 1) / job.sectorsPerGroup);
    job.firstGroupedSector = 0;
    const Common::Error controlled = snapshot.Control(Fdisk::SnapshotVolume::kControlRawImage);
    if (controlled.Failed()) ThrowSnapshot(COMMON_LINE_TAG, controlled);
  }
  job.prepared = true;
}

// Passes on the layout PrepareImage has set, so it must come after it. A raw image has no map and
// passes null.
void CloneStreamTransmitter::PublishCopyMap(CloneImageJob& job) {
  const Common::Error error = job.image->snapshot->SetCopyMap(
      job.firstGroupedSector, job.sectorsPerGroup, job.groupCount, job.groupMapInUse != 0 ? job.groupMap.Bytes() : nullptr);
  if (error.Failed()) ThrowSnapshot(COMMON_LINE_TAG, error);
}

void CloneStreamTransmitter::PlanImage(CloneImageJob& job) {
  CloneImage& image = *job.image;
  // Confirmed information just gets its mark. If the job fell back to raw, the image keeps its
  // file system data but as unchecked. Otherwise the job's newer record is taken over, except for
  // the fields that say where the image lies.
  if (job.informationCurrent != 0) {
    image.information.Checked = 1;
  } else if (job.information.FSType == 0 && image.information.FSType != 0) {
    image.information.Checked = 0;
  } else {
    const uint64_t start = image.information.Start;
    const uint64_t size = image.information.Size;
    uint64_t placement[PartitionInformation::kPlacementWords];
    std::copy(std::begin(image.information.PlacementData), std::end(image.information.PlacementData), placement);
    image.information = job.information;
    image.information.Start = start;
    image.information.Size = size;
    std::copy(std::begin(placement), std::end(placement), image.information.PlacementData);
  }

  Bitmap keep;
  if (job.groupMapInUse != 0 && parameters_.Visitor != nullptr) {
    try {
      uint32_t tag = image.tag;
      Bitmap hashes, hashes2, metadata;
      uint8_t* hashBuffer = nullptr;
      CollectIncrementalMaps(image.snapshot.get(), job.information, &tag, parameters_.Visitor,
                             parameters_.AnalysisSwitch, &job.fileFilter, &keep, &hashes, &hashBuffer, &hashes2,
                             &metadata);
      std::free(hashBuffer);
    } catch (const Common::Error& error) {
      // A cancel is passed on. Any other failure costs the filter but not the copy: with an empty
      // keep map all used groups are sent, and the image's record carries the error.
      if (error.Code() == Canceled::kCode) throw;
      job.fileFilter.Reset(0);
      keep.Reset(0);
      image.information.Checked = 0;
      image.information.Error = error;
    }
  }
  const Common::Error controlled = image.snapshot->Control(Fdisk::SnapshotVolume::kControlReadPlanComplete);
  if (controlled.Failed()) ThrowSnapshot(COMMON_LINE_TAG, controlled);
  // An empty keep map means no filter. Otherwise a group stays pending if its bit is set there
  // too, and groups past the map's end are dropped.
  if (keep.BitCount() != 0) {
    for (uint32_t g = FindBit(job.groupMap, 0, job.groupMap.BitCount(), true); g < job.groupMap.BitCount();
         g = FindBit(job.groupMap, g + 1, job.groupMap.BitCount(), true))
      if (g >= keep.BitCount() || !keep.Test(g)) job.groupMap.Set(g, false);
  }
  job.sectorSize = image.snapshot->GetSectorSize();
  if (job.sectorSize == 0 || job.sectorsPerGroup == 0)
    ThrowInternal(COMMON_LINE_TAG, "Internal error: image without sectors or groups");
  // Expected is counted in sectors, like job.sent. Runs of 0, 8, 24, 32 give a prefix of 16, and
  // three pending groups of 8 sectors bring the total to 40.
  uint64_t prefix = 0;
  for (uint32_t k = 0; k + 1 < job.prefixRuns.Count(); k += 2)
    prefix += job.prefixRuns.Get(k + 1) - job.prefixRuns.Get(k);
  if (job.groupMapInUse != 0)
    job.expected = static_cast<uint64_t>(CountSetBits(job.groupMap, 0, job.groupMap.BitCount())) * job.sectorsPerGroup +
                   prefix;
  else
    job.expected = prefix + (job.imageSectors - job.firstGroupedSector);
}

void CloneStreamTransmitter::BindBuffer(CloneImageJob& job, uint8_t* buffer, uint32_t size) {
  job.buffer = buffer;
  // Needs the sector size PlanImage has read. A buffer of 1 MiB with 512-byte sectors and 8
  // sectors per group takes 256 groups; it must hold at least one.
  job.groupsPerBuffer = size / (job.sectorSize * job.sectorsPerGroup);
  // Odd positions open the gaps between the runs: in 0, 8, 24, 32 the gap is 8 to 24. The snapshot
  // is told that these sectors will not be read.
  for (uint32_t k = 1; k + 1 < job.prefixRuns.Count(); k += 2) {
    const uint64_t from = job.prefixRuns.Get(k);
    const uint64_t to = job.prefixRuns.Get(k + 1);
    if (to <= from) continue;
    const Common::Error error = job.image->snapshot->IoOp(Fdisk::DiskOp::Read, from, nullptr, to - from);
    if (error.Failed()) throw ReadError(COMMON_LINE_TAG, error);
  }
}

// Makes one step: the whole prefix, or one buffer's worth of groups at most. False means that no
// group is pending.
bool CloneStreamTransmitter::CopyNext(CloneImageJob& job) {
  if (job.volumeHeaderSent == 0) SendVolumeHeader(job);
  if (job.prefixSent == 0) {
    SendPrefix(job);
    return true;
  }
  if (job.groupMapInUse != 0) {
    const uint32_t g = FindBit(job.groupMap, job.cursor, job.groupMap.BitCount(), true);
    if (g >= job.groupMap.BitCount()) {
      job.cursor = 0xFFFFFFFF;
      return false;
    }
    // Stepping over groups already cleared makes first equal to the cursor in SendGroups, which
    // then moves the cursor on.
    job.cursor = g;
    if (g >= job.groupCount) return false;
    SendGroups(job, g);
    return true;
  }
  if (job.cursor >= job.groupCount) return false;
  SendGroups(job, job.cursor);
  return true;
}

void CloneStreamTransmitter::CopyBeforeWrite(CloneImageJob& job, uint64_t sector) {
  if (job.volumeHeaderSent == 0) SendVolumeHeader(job);
  if (sector < job.firstGroupedSector) {
    if (job.prefixSent == 0) {
      // The prefix goes out whole, whichever of its sectors was asked for.
      SendPrefix(job);
      return;
    }
    ThrowInternal(COMMON_LINE_TAG, "Internal error: start sector is not in uncopied area #1");
  }
  // Without a map the groups from the cursor on are pending; with one, the group's bit decides.
  // Asking for a group already sent is an error of the caller.
  const uint64_t g = (sector - job.firstGroupedSector) / job.sectorsPerGroup;
  const bool pending = job.groupMapInUse == 0
                           ? g >= job.cursor && g < job.groupCount
                           : g < job.groupMap.BitCount() && job.groupMap.Test(static_cast<uint32_t>(g));
  if (!pending) ThrowInternal(COMMON_LINE_TAG, "Internal error: start sector is not in uncopied area #2");
  SendGroups(job, static_cast<uint32_t>(g));
}

void CloneStreamTransmitter::SendGroups(CloneImageJob& job, uint32_t first) {
  CheckCanceled(job);
  const uint64_t byBuffer = static_cast<uint64_t>(first) + job.groupsPerBuffer;
  uint32_t end = 0;
  if (job.groupMapInUse == 0 && first == job.cursor) {
    end = static_cast<uint32_t>(std::min<uint64_t>(job.groupCount, byBuffer));
  } else {
    // Take 10 groups, the cursor at 3, 2 groups per buffer and a request for group 6. Bits 3 to 9
    // are set, groups 6 and 7 are sent and cleared, and the cursor stays at 3. CopyNext then sends
    // 3 and 4, 5 alone, and goes on at 8.
    if (job.groupMapInUse == 0) {
      // A group ahead of the cursor: from now on every group is tracked.
      job.groupMap.Reset(job.groupCount);
      job.groupMap.SetRange(job.cursor, job.groupCount, true);
      job.groupMapInUse = 1;
    }
    uint64_t limit = std::min<uint64_t>(std::min<uint64_t>(job.groupCount, byBuffer), job.groupMap.BitCount());
    end = FindBit(job.groupMap, first + 1, static_cast<uint32_t>(limit), false);
  }
  const uint64_t from = job.firstGroupedSector + static_cast<uint64_t>(first) * job.sectorsPerGroup;
  uint64_t count = static_cast<uint64_t>(end - first) * job.sectorsPerGroup;
  // The last group of a raw image stops at the image's end.
  if (job.information.FSType == 0 && from + count > job.imageSectors) count = job.imageSectors - from;
  SendSectors(job, from, static_cast<uint32_t>(count));
  // Cleared after the sectors were queued, so a failed read leaves the groups marked as pending.
  if (job.groupMapInUse != 0) job.groupMap.SetRange(first, end, false);
  if (job.cursor == first) job.cursor = end;
}

void CloneStreamTransmitter::SendPrefix(CloneImageJob& job) {
  // The largest piece that fits the buffer, in whole groups.
  const uint64_t piece = static_cast<uint64_t>(job.sectorsPerGroup) * job.groupsPerBuffer;
  for (uint32_t k = 0; k + 1 < job.prefixRuns.Count(); k += 2) {
    uint64_t from = job.prefixRuns.Get(k);
    const uint64_t to = job.prefixRuns.Get(k + 1);
    while (from < to) {
      CheckCanceled(job);
      const uint64_t n = std::min(piece, to - from);
      SendSectors(job, from, static_cast<uint32_t>(n));
      from += n;
    }
  }
  job.prefixSent = 1;
}

void CloneStreamTransmitter::SendSectors(CloneImageJob& job, uint64_t first, uint32_t count) {
  if (count == 0) return;
  const uint64_t bytes = static_cast<uint64_t>(count) * job.sectorSize;
  uint8_t head[kPacketHeadBytes];
  // The head is queued before the data is read. The count must fit job.buffer, which both callers
  // see to by way of groupsPerBuffer.
  EncodeDataPacketHead(head, job.image->index, first, static_cast<uint32_t>(bytes));
  queue_.Write(head, sizeof head);
  const Common::Error error = job.image->snapshot->IoOp(Fdisk::DiskOp::Read, first, job.buffer, count);
  if (error.Failed()) throw ReadError(COMMON_LINE_TAG, error);
  queue_.Write(job.buffer, static_cast<uint32_t>(bytes));
  job.sent += count;
}

void CloneStreamTransmitter::SendVolumeHeader(CloneImageJob& job) {
  std::vector<uint8_t> packet;
  // Has to run before any group is sent, because SendGroups clears the bits this header is
  // computed from. FSType is tested and not groupMapInUse, as a raw image may get a map later.
  if (job.information.FSType != 0) {
    // The header describes the groups the job counts, no more.
    Bitmap used;
    used.Assign(job.groupMap);
    if (used.BitCount() > job.groupCount) used.Shrink(job.groupCount);
    CloneVolumeHeader header = ComputeVolumeHeader(job.image->index, used, job.sectorsPerGroup,
                                                   job.firstGroupedSector, job.sectorSize,
                                                   job.information.BlockCount - job.information.FreeBlockCount);
    header.FileFilter = FilterBytesOf(job.fileFilter);
    packet = EncodeVolumeHeader(header);
  } else {
    packet = EncodeRawVolumeHeader(job.image->index, job.information.FSSize);
  }
  queue_.Write(packet.data(), static_cast<uint32_t>(packet.size()));
  job.volumeHeaderSent = 1;
}

}  // namespace resizer
