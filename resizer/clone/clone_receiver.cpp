/*
 * Takes a clone stream apart and rebuilds each image on its target, even one smaller than the
 * source. The constructor reads the image descriptions, SetTarget must then give every image a
 * target, and ReceivePacket takes one volume header per image before that image's data. The header
 * fixes a limit: sectors below it go to their own place, later ones are appended to a reserved
 * area and remembered as runs. The first sectors are held in memory all along. Commit finishes or
 * resizes each volume through disk views that hide this layout, and writes the held head last.
 */
#include "resizer/clone/clone_receiver.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/clone/clone_packets.h"
#include "resizer/clone/clone_records.h"
#include "resizer/clone/image_description.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"

namespace resizer {
namespace {

constexpr uint32_t kPacketHead = kPacketHeadBytes;
// Boot sectors and superblocks of the file systems the resizer knows lie
// in the first 4 KiB of their volumes.
constexpr uint64_t kHeadBytes = 4096;

[[noreturn]] void ThrowCorrupt(uint64_t tag) { throw CorruptImage(tag); }

// Runs the body and turns a thrown Common::Error into a returned one, so that the public methods
// can throw freely inside. Other exception types pass through.
template <typename Body>
Common::Error Guarded(Body body) {
  const NewHandlerGuard guard;
  try {
    body();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// The smallest target the source can be restored to: the end of its data area if that is known,
// otherwise its whole file system.
uint64_t RequiredSize(const PartitionInformation& source) {
  return source.DataAreaEnd != 0 ? source.DataAreaEnd : source.FSSize;
}

// The geometry a region of `size` sectors shows when it lies on `drive`.
Fdisk::Locus GeometryOver(const Fdisk::SimpleDisk& drive, uint64_t size) {
  Fdisk::Locus locus = *drive.GetMaxLocus();
  // A drive without a track geometry keeps its cylinder count.
  if (locus.sector != 0 && size != 0)
    locus.cylinder = (size - 1) / (static_cast<uint64_t>(locus.head) + 1) / locus.sector;
  return locus;
}

Common::Error DriveFailure(uint64_t tag, Fdisk::DiskOp op, const Common::Error& reason) {
  if (op == Fdisk::DiskOp::Read) return ReadError(tag, reason);
  return WriteError(tag, reason);
}

// Shows the region [start, start + limit) of a drive as a disk of
// `reported` sectors: beyond the limit nothing used lies, so reads there
// answer zeros and writes are refused.
class SizeLimitedRegion : public Fdisk::SimpleDisk {
 public:
  // The geometry covers the reported size, so code working on the volume sees its full source
  // length although only `limit` sectors are backed by the drive.
  SizeLimitedRegion(Fdisk::SimpleDisk& drive, uint64_t start, uint64_t limit, uint64_t reported)
      : drive_(drive), start_(start), limit_(limit) {
    SetGeometry(drive.GetSectorSize(), reported - 1, GeometryOver(drive, reported));
  }

  // Splits a request at the limit. With a limit of 100, a read of 10 sectors from 95 takes 5 from
  // the drive and fills 5 with zeros. A write like that stores its first 5 sectors and then
  // returns an error.
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    if (op == Fdisk::DiskOp::Flush) return drive_.IoOp(op, 0, nullptr, 0);
    if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write)
      return Common::Error::ErrorA(COMMON_LINE_TAG, kInternalErrorCode, "Internal error: unknown operation");
    if (count == 0) return Common::Error();
    uint8_t* at = static_cast<uint8_t*>(buffer);
    const uint32_t sectorSize = GetSectorSize();
    if (first < limit_) {
      const uint64_t n = std::min(limit_ - first, count);
      const Common::Error error = drive_.IoOp(op, start_ + first, at, n);
      if (error.Failed()) return DriveFailure(COMMON_LINE_TAG, op, error);
      first += n;
      count -= n;
      if (at != nullptr) at += n * sectorSize;
    }
    if (count == 0) return Common::Error();
    if (op == Fdisk::DiskOp::Write)
      return Common::Error::ErrorA(COMMON_LINE_TAG, kInternalErrorCode,
                                   "Internal error: attempt to write outside volume");
    if (at != nullptr) std::memset(at, 0, count * sectorSize);
    return Common::Error();
  }

 private:
  Fdisk::SimpleDisk& drive_;
  uint64_t start_;
  uint64_t limit_;
};

// The target drive with the held-back head of an image in memory: what
// finishes or resizes the volume reads and changes the head there, and the
// head reaches the drive only once everything else is behind a barrier.
class HeadOverlay : public Fdisk::SimpleDisk {
 public:
  // Keeps a reference to the head and not a copy, so changes made through this view are still in
  // the image entry when WriteHead stores it. The drive and the head must outlive the view.
  HeadOverlay(Fdisk::SimpleDisk& drive, uint64_t start, std::vector<uint8_t>& head, uint64_t sectors)
      : drive_(drive), start_(start), head_(head), sectors_(sectors) {
    SetGeometry(drive.GetSectorSize(), drive.GetMaxAbsSector(), *drive.GetMaxLocus());
  }

  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    // Operations such as a flush go straight to the drive and do not write out the held head.
    if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write) return drive_.IoOp(op, first, buffer, count);
    const uint32_t sectorSize = GetSectorSize();
    uint8_t* at = static_cast<uint8_t*>(buffer);
    const uint64_t headEnd = start_ + sectors_;
    while (count > 0) {
      uint64_t n = 0;
      if (first >= start_ && first < headEnd) {
        n = std::min(count, headEnd - first);
        uint8_t* held = head_.data() + (first - start_) * sectorSize;
        if (at != nullptr) {
          if (op == Fdisk::DiskOp::Read)
            std::memcpy(at, held, n * sectorSize);
          else
            std::memcpy(held, at, n * sectorSize);
        }
      } else {
        // A piece that starts before the head must stop at it; one that starts behind it can go
        // through whole. With start 2048 and 8 head sectors, 16 sectors from 2044 split into 4 on
        // the drive, 8 in memory and 4 on the drive.
        n = first < start_ ? std::min(count, start_ - first) : count;
        const Common::Error error = drive_.IoOp(op, first, at, n);
        if (error.Failed()) return error;
      }
      first += n;
      count -= n;
      if (at != nullptr) at += n * sectorSize;
    }
    return Common::Error();
  }

 private:
  Fdisk::SimpleDisk& drive_;
  uint64_t start_;
  std::vector<uint8_t>& head_;
  uint64_t sectors_;
};

// The k-th set bit (from 0) among bits [0, bits) of `bytes`, or `bits`.
uint32_t NthSetBit(const uint8_t* bytes, uint32_t bits, uint32_t k) {
  // Bits count from the lowest of each byte, the order in which ComputeVolumeHeader sets them. In
  // the byte 0x05, bits 0 and 2 are set, so k = 1 answers 2.
  for (uint32_t i = 0; i < bits; ++i) {
    if (((bytes[i >> 3] >> (i & 7)) & 1) == 0) continue;
    if (k == 0) return i;
    --k;
  }
  return bits;
}

}  // namespace

CloneReceiver::ImageEntry::ImageEntry() { source.Clear(); }

CloneReceiver::ImageEntry::~ImageEntry() = default;

CloneReceiver::CloneReceiver(const uint8_t* header, uint32_t length) {
  if (header == nullptr) ThrowCorrupt(COMMON_LINE_TAG);
  // Every description is checked as a container before any is read, so
  // that nothing is kept of a header whose later description is broken.
  const std::vector<std::pair<const uint8_t*, uint32_t>> descriptions = SplitImageHeader(header, length);
  for (const auto& description : descriptions) {
    RecordReader reader;
    reader.Parse(description.first, description.second);
  }
  entries_.reserve(descriptions.size());
  for (const auto& description : descriptions) {
    std::unique_ptr<ImageEntry> entry(new ImageEntry());
    DecodeImageDescription(description.first, description.second, entry->source, entry->description);
    entries_.push_back(std::move(entry));
  }
  // ReceivePacket refuses all packets until SetTarget has brought this count down to zero.
  withoutTarget_ = static_cast<uint32_t>(entries_.size());
}

CloneReceiver::~CloneReceiver() = default;

uint32_t CloneReceiver::GetImageCount() { return static_cast<uint32_t>(entries_.size()); }

Common::Error CloneReceiver::GetImageInfo(uint32_t index, PartitionInformation& information,
                                          VolumeDescription& description, uint64_t& requiredSize) {
  return Guarded([&] {
    if (index >= entries_.size()) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid image index #2");
    const ImageEntry& entry = *entries_[index];
    information = entry.source;
    description = entry.description;
    requiredSize = RequiredSize(entry.source);
  });
}

// Stores the target only after all checks have passed, so a refused call leaves the entry as it
// was. The caller's sector size may already have been filled in by then.
Common::Error CloneReceiver::SetTarget(uint32_t index, PartitionInformation& target,
                                       const OperationParameters& parameters) {
  return Guarded([&] {
    if (index >= entries_.size()) ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid image index #3");
    if (target.Drive == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: no drive specified");
    ImageEntry& entry = *entries_[index];
    const uint32_t sectorSize = target.Drive->GetSectorSize();
    if (target.SectorSize == 0)
      target.SectorSize = sectorSize;
    else if (target.SectorSize != sectorSize)
      ThrowInternal(COMMON_LINE_TAG, "Internal error: secor size mismatch");
    // Sectors are copied without conversion, so source and target sector sizes must be equal.
    if (sectorSize != entry.source.SectorSize || RequiredSize(entry.source) > target.Size)
      throw ResizeImpossible(COMMON_LINE_TAG);
    // A target already written to keeps its limit: its reserved data
    // would otherwise be read from the wrong place.
    if (entry.headerReceived != 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: target replaced after data");
    // Counts down only for the entry's first target; replacing one before data arrive must not
    // count twice.
    if (entry.drive == nullptr) --withoutTarget_;
    entry.drive = target.Drive;
    entry.targetStart = target.Start;
    entry.targetSize = target.Size;
    entry.parameters = parameters;
  });
}

Common::Error CloneReceiver::ReceivePacket(const uint8_t* packet, uint32_t length) {
  return Guarded([&] {
    if (withoutTarget_ != 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: target not set");
    // The length must exceed the head, so a packet without payload is refused and the fields read
    // below lie within it.
    if (packet == nullptr || length <= kPacketHead || Common::GetLE32(packet) != length) ThrowCorrupt(COMMON_LINE_TAG);
    const uint32_t index = Common::GetLE32(packet + 4);
    if (index >= entries_.size()) ThrowCorrupt(COMMON_LINE_TAG);
    ImageEntry& entry = *entries_[index];
    const uint64_t first = Common::GetLE64(packet + 8);
    if (first == kVolumeHeaderMark) {
      ReceiveVolumeHeader(entry, packet, length);
      return;
    }
    // Without the volume header there is no limit yet, and so no way to tell where a sector
    // belongs.
    if (entry.headerReceived == 0) ThrowCorrupt(COMMON_LINE_TAG);
    const uint32_t sectorSize = entry.source.SectorSize;
    const uint32_t bytes = length - kPacketHead;
    if (sectorSize == 0 || bytes % sectorSize != 0) ThrowCorrupt(COMMON_LINE_TAG);
    const uint64_t count = bytes / sectorSize;
    // Written so that a first sector near the top of the range cannot wrap.
    if (first > entry.source.FSSize || count > entry.source.FSSize - first) ThrowCorrupt(COMMON_LINE_TAG);
    ReceiveData(entry, first, packet + kPacketHead, count);
  });
}

// Decides how the target is divided. Sectors below `limit` keep their place, and the space from
// `limit` to the target's end is the reserve for used sectors beyond it. G, E, B, M and U are the
// header fields marked with these letters.
void CloneReceiver::ReceiveVolumeHeader(ImageEntry& entry, const uint8_t* packet, uint32_t length) {
  if (entry.headerReceived != 0) ThrowCorrupt(COMMON_LINE_TAG);
  CloneVolumeHeader header;
  DecodeVolumeHeader(packet, length, header);
  const uint8_t* chunkMap = header.ChunkBitmap.data();
  const uint32_t chunkBits = header.BitmapBits;
  const uint64_t G = header.SectorsPerChunk, E = header.LastChunkSector, B = chunkBits, M = header.MinimumSize,
                 U = header.PackedSize;
  const uint64_t target = entry.targetSize;
  if (target < M) throw ResizeImpossible(COMMON_LINE_TAG);
  uint64_t limit = 0;
  // The target holds the whole file system or reaches past the last used chunk, so no sector needs
  // the reserve.
  if (target >= entry.source.FSSize || target > E) {
    limit = target;
  } else {
    uint32_t found = chunkBits;
    uint64_t r = 0;
    if (B != 0) {
      // A chunk map without chunks is no map a transmitter sends.
      if (G == 0) ThrowCorrupt(COMMON_LINE_TAG);
      // Measures how far the target falls short of E, in whole chunks k and a rest r. With G =
      // 16384, E = 81919 and a target of 60000, the gap of 21919 gives k = 1 and r = 5535.
      const uint64_t k = (E - target) / G;
      r = (E - target) % G;
      if (k < chunkBits) found = NthSetBit(chunkMap, chunkBits, static_cast<uint32_t>(k));
    }
    if (found == chunkBits) {
      if (U + target < M) ThrowCorrupt(COMMON_LINE_TAG);
      // No bit fits, so the reserve is M - U, room for all displaced groups at once. With U =
      // 3000, M = 4000 and a target of 5000 the limit is 4000.
      limit = U + target - M;
    } else {
      // The k-th set bit names a cut whose reserve is found + 1 - k chunks. Continuing the example
      // with found = 2, below is 3 * 16384 + 5535 = 54687 and the limit 27232, which leaves 32768
      // sectors, two chunks, in reserve.
      const uint64_t below = (static_cast<uint64_t>(found) + 1) * G + r;
      if (below > E) ThrowCorrupt(COMMON_LINE_TAG);
      limit = E - below;
    }
    if (limit > target) ThrowInternal(COMMON_LINE_TAG, "Internal error: reserved area size miscalculated");
  }
  // Whatever identified the target's old contents goes before the first
  // new sector lands.
  const uint32_t sectorSize = entry.source.SectorSize;
  // Rounded up to whole sectors: 8 of 512 bytes or 1 of 4096. The limit caps it so that the head
  // stays within the directly placed part.
  const uint64_t headSectors = std::min<uint64_t>((kHeadBytes + sectorSize - 1) / sectorSize, limit);
  // These zeros clear the target now and afterwards become the held head, so head sectors that
  // never arrive stay zero.
  std::vector<uint8_t> head(headSectors * sectorSize, 0);
  if (headSectors != 0) {
    const Common::Error cleared = entry.drive->IoOp(Fdisk::DiskOp::Write, entry.targetStart, head.data(), headSectors);
    if (cleared.Failed()) throw WriteError(COMMON_LINE_TAG, cleared);
    // The flush puts the cleared head on the drive ahead of the new data, so an interrupted
    // restore does not leave the old volume's head over new contents.
    const Common::Error flushed = entry.drive->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
    if (flushed.Failed()) throw WriteError(COMMON_LINE_TAG, flushed);
  }
  // Nothing of a refused header stays with the image.
  if (!header.FileFilter.empty()) {
    entry.fileFilter.Reset(static_cast<uint32_t>(header.FileFilter.size() * 8));
    std::memcpy(entry.fileFilter.Bytes(), header.FileFilter.data(), header.FileFilter.size());
    entry.hasFileFilter = true;
  }
  entry.directLimit = limit;
  entry.reservedPosition = limit;
  entry.headSectors = headSectors;
  entry.head.swap(head);
  // Set last, after everything that can throw. From here on data packets are accepted, while a
  // second header or a new target is refused.
  entry.headerReceived = 1;
}

// Cuts a packet into up to three parts: the head goes to memory, sectors below the limit to their
// own place, the rest to the reserve. With a limit of 1000, 16 sectors from 996 put 4 in place and
// 12 at reserve position 1000, recorded as the run {1000, 1000, 12}.
void CloneReceiver::ReceiveData(ImageEntry& entry, uint64_t first, const uint8_t* data, uint64_t count) {
  const uint32_t sectorSize = entry.source.SectorSize;
  if (first < entry.headSectors) {
    const uint64_t held = std::min(count, entry.headSectors - first);
    std::memcpy(entry.head.data() + first * sectorSize, data, held * sectorSize);
    first += held;
    count -= held;
    data += held * sectorSize;
    if (count == 0) return;
  }
  const uint64_t limit = entry.directLimit;
  if (first < limit) {
    const uint64_t direct = std::min(count, limit - first);
    const Common::Error error =
        entry.drive->IoOp(Fdisk::DiskOp::Write, entry.targetStart + first, const_cast<uint8_t*>(data), direct);
    if (error.Failed()) throw WriteError(COMMON_LINE_TAG, error);
    first += direct;
    count -= direct;
    data += direct * sectorSize;
  }
  if (count == 0) return;
  const uint64_t position = entry.reservedPosition;
  // The position starts at the limit and never passes the target's size, so the subtraction cannot
  // wrap.
  if (count > entry.targetSize - position) ThrowInternal(COMMON_LINE_TAG, "Internal error: reserved area overflowed");
  const Common::Error error =
      entry.drive->IoOp(Fdisk::DiskOp::Write, entry.targetStart + position, const_cast<uint8_t*>(data), count);
  if (error.Failed()) throw WriteError(COMMON_LINE_TAG, error);
  // The reserve is filled without gaps, so it is enough to check that the source sectors continue
  // the last run. In the example above, a next packet starting at sector 1012 would extend that
  // run. Sectors that arrive out of order open runs of their own.
  if (!entry.runs.empty() && entry.runs.back().sourceSector + entry.runs.back().count == first)
    entry.runs.back().count += count;
  else
    entry.runs.push_back(ReservedRun{first, position, count});
  entry.reservedPosition = position + count;
}

Common::Error CloneReceiver::Commit(const volatile bool* cancel) {
  return Guarded([&] {
    // Images are committed one after another, and the first failure ends the loop. Images before
    // it are already complete on their targets.
    for (const std::unique_ptr<ImageEntry>& entry : entries_) CommitImage(*entry, cancel);
  });
}

void CloneReceiver::CommitImage(ImageEntry& entry, const volatile bool* cancel) {
  if (entry.drive == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: target not set");
  if (entry.headerReceived == 0) ThrowCorrupt(COMMON_LINE_TAG);
  // Every sector but the head is on the target before anything reads it.
  const Common::Error flushed = entry.drive->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  if (flushed.Failed()) throw WriteError(COMMON_LINE_TAG, flushed);
  // Finishing and resizing work through this view, so their changes to the head stay in memory
  // until WriteHead.
  HeadOverlay overlay(*entry.drive, entry.targetStart, entry.head, entry.headSectors);
  FinishImage(entry, overlay, cancel);
  WriteHead(entry);
}

// Takes one of three ways: finish without resizing when no file system type is requested, resize
// in one step when nothing went to the reserve, or resize in two steps when there are runs to
// bring back into place.
void CloneReceiver::FinishImage(ImageEntry& entry, Fdisk::SimpleDisk& drive, const volatile bool* cancel) {
  PartitionInformation working = entry.source;
  working.CancelFlag = cancel;
  const uint64_t target = entry.targetSize;
  const uint32_t startLow = static_cast<uint32_t>(entry.targetStart);

  if (entry.parameters.FSType == 0) {
    if (target < entry.source.FSSize) ThrowInternal(COMMON_LINE_TAG, "Internal error: resize error not caught");
    working.Drive = &drive;
    working.Start = entry.targetStart;
    working.Size = target;
    OperationParameters parameters = entry.parameters;
    // A raw copy keeps type 0; otherwise the finishing step is given the file system type of the
    // source.
    if (entry.description.RawCopy == 0) parameters.FSType = working.FSType;
    if (entry.hasFileFilter)
      FinishReceivedVolumeFiltered(working, parameters, entry.fileFilter);
    else
      FinishReceivedVolume(working, parameters);
    return;
  }

  if (entry.runs.empty()) {
    // All received sectors are in their own place, but the volume still describes its source size.
    // The region shows that size and answers reads past the target with zeros.
    SizeLimitedRegion region(drive, entry.targetStart, target, entry.source.Size);
    PartitionInformation destination = working;
    destination.Drive = &region;
    destination.Start = 0;
    destination.Size = target;
    PartitionInformation source = destination;
    source.Size = entry.source.Size;
    OperationParameters parameters = entry.parameters;
    // The region begins at the target's start and numbers its sectors from 0, so the partition
    // start has to be made relative to it as well.
    parameters.ExtPartitionStart -= startLow;
    if (entry.hasFileFilter)
      ResizeReceivedVolumeFiltered(destination, source, parameters, entry.fileFilter);
    else
      ResizeReceivedVolume(destination, source, parameters);
    return;
  }

  // Runs were recorded in order of arrival, but the binary search in Volume::IoOp needs them
  // sorted by source sector.
  std::sort(entry.runs.begin(), entry.runs.end(),
            [](const ReservedRun& a, const ReservedRun& b) { return a.sourceSector < b.sourceSector; });
  Volume volume(entry, &drive);
  PartitionInformation destination = working;
  destination.Drive = &volume;
  destination.Start = 0;
  // The first step shrinks the volume to the limit while reading it through the run mapping. Its
  // contents then lie below the limit, and the reserve is free to be overwritten.
  destination.Size = entry.directLimit;
  PartitionInformation source = destination;
  source.Size = entry.source.Size;
  OperationParameters first;
  first.Clear();
  first.FSType = working.FSType;
  first.FATCount = 1;
  first.ClonedVolumeFlag = 1;
  first.ExtPartitionStart = entry.parameters.ExtPartitionStart - startLow;
  if (entry.hasFileFilter)
    ResizeReceivedVolumeFiltered(destination, source, first, entry.fileFilter);
  else
    ResizeReceivedVolume(destination, source, first);

  // The second step works on the target's real sector numbers, without the run mapping, and grows
  // the volume from the limit to the target size. In the example of ReceiveVolumeHeader that is
  // from 27232 to 60000 sectors.
  PartitionInformation fromLimit = destination;
  fromLimit.Drive = &drive;
  fromLimit.Start = entry.targetStart;
  fromLimit.CancelFlag = cancel;
  PartitionInformation toTarget = fromLimit;
  toTarget.Size = target;
  OperationParameters second = entry.parameters;
  // The first step asked for a single FAT, so the source's count has to be given here when the
  // caller named none.
  if (second.FATCount == 0) second.FATCount = static_cast<uint8_t>(entry.source.FATCount & 0xFF);
  ResizeReceivedVolume(toTarget, fromLimit, second);
}

// Stores the held head, as finishing or resizing left it, with a flush on either side. Until the
// write the drive still has the zeros from ReceiveVolumeHeader there, so a commit that fails
// earlier leaves no recognisable head.
void CloneReceiver::WriteHead(ImageEntry& entry) {
  // Every other sector is behind a barrier before the head names the
  // volume, and the head is behind one before success is answered.
  Common::Error flushed = entry.drive->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  if (flushed.Failed()) throw WriteError(COMMON_LINE_TAG, flushed);
  if (entry.headSectors == 0) return;
  const Common::Error written =
      entry.drive->IoOp(Fdisk::DiskOp::Write, entry.targetStart, entry.head.data(), entry.headSectors);
  if (written.Failed()) throw WriteError(COMMON_LINE_TAG, written);
  flushed = entry.drive->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0);
  if (flushed.Failed()) throw WriteError(COMMON_LINE_TAG, flushed);
}

// Shows the image at its source size, with the reserve mapped back to the original sector numbers.
// Without a drive argument it works on the entry's own drive, past the held head; FinishImage
// passes the overlay instead.
CloneReceiver::Volume::Volume(const ImageEntry& entry, Fdisk::SimpleDisk* drive)
    : entry_(entry), drive_(drive != nullptr ? *drive : *entry.drive) {
  SetGeometry(drive_.GetSectorSize(), entry.source.Size - 1, GeometryOver(drive_, entry.source.Size));
}

// Serves the part below the limit directly and then walks the runs. With a run of 10 sectors from
// 5000 at position 1000, a read of 4 sectors from 5008 takes 2 from position 1008 and, if no run
// follows at once, fills 2 with zeros.
Common::Error CloneReceiver::Volume::IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) {
  if (op == Fdisk::DiskOp::Flush) return drive_.IoOp(op, 0, nullptr, 0);
  if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write)
    return Common::Error::ErrorA(COMMON_LINE_TAG, kInternalErrorCode, "Internal error: unknown operation");
  if (count == 0) return Common::Error();
  const uint32_t sectorSize = GetSectorSize();
  uint8_t* at = static_cast<uint8_t*>(buffer);
  const auto advance = [&](uint64_t n) {
    first += n;
    count -= n;
    if (at != nullptr) at += n * sectorSize;
  };
  const uint64_t limit = entry_.directLimit;
  if (first < limit) {
    const uint64_t n = std::min(count, limit - first);
    const Common::Error error = drive_.IoOp(op, entry_.targetStart + first, at, n);
    if (error.Failed()) return DriveFailure(COMMON_LINE_TAG, op, error);
    advance(n);
  }
  const std::vector<ReservedRun>& runs = entry_.runs;
  // The first run that ends beyond `first`.
  auto run = std::upper_bound(runs.begin(), runs.end(), first,
                              [](uint64_t sector, const ReservedRun& r) { return sector < r.sourceSector + r.count; });
  while (count > 0) {
    if (run == runs.end() || first < run->sourceSector) {
      // The gap ends at the next run or with the request. Its sectors were never received, so they
      // read as zeros and have no place to be written to.
      const uint64_t gap = run == runs.end() ? count : std::min(count, run->sourceSector - first);
      if (op == Fdisk::DiskOp::Write)
        return Common::Error::ErrorA(COMMON_LINE_TAG, kInternalErrorCode,
                                     "Internal error: attempt to write outside volume");
      if (at != nullptr) std::memset(at, 0, gap * sectorSize);
      advance(gap);
      continue;
    }
    const uint64_t n = std::min(count, run->sourceSector + run->count - first);
    const Common::Error error =
        drive_.IoOp(op, entry_.targetStart + run->position + (first - run->sourceSector), at, n);
    if (error.Failed()) return DriveFailure(COMMON_LINE_TAG, op, error);
    advance(n);
    // The piece ended either at the end of this run or with the request, so moving on skips
    // nothing.
    ++run;
  }
  return Common::Error();
}

void InstallCloneReceiverFactory() {
  InstalledCloneReceiverFactory() = [](const uint8_t* header, uint32_t length,
                                       std::unique_ptr<MulticastImageReceiver>& receiver) {
    // Cleared first, so that a header the constructor refuses leaves the caller with a null
    // receiver and the error.
    receiver.reset();
    return Guarded([&] { receiver.reset(new CloneReceiver(header, length)); });
  };
}

}  // namespace resizer
