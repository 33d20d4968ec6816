#pragma once
// Replaced by the resizer's clone transmitter and receiver
// (resizer::CloneTransmitter, the resizer's MulticastImageReceiver): a raw clone that
// copies every sector of each source volume as it stands, with no
// file-system knowledge. Its commit reads the sectors through the engine's
// sector devices (the snapshot added, or the image's information.Drive
// region when no snapshot came) and streams them as length-prefixed
// records; its receiver writes them through the target's device and
// flushes every target at the end. Installed through both factories for as
// long as the fixture lives.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "engine/platform/simple_disk.h"
#include "engine/platform/snapshot_volume.h"
#include "resizer/clone_receiver.h"
#include "resizer/clone_transmitter.h"

namespace Fakes {

namespace RawClone {

constexpr uint8_t kHeader = 'R';
constexpr uint8_t kData = 'D';
// Length, kind; the header then holds the count and per volume its sectors,
// sector size, the start it was read from, its primary flag and MBR type
// (0: none); a data record its volume, first sector and the bytes.
constexpr uint32_t kHeaderFixed = 4 + 1 + 4;
constexpr uint32_t kHeaderPerVolume = 8 + 4 + 8 + 1 + 1;
constexpr uint32_t kDataFixed = 4 + 1 + 4 + 8;
constexpr uint32_t kChunkBytes = 1u << 20;

inline Common::Error Bad(uint64_t tag) { return Common::Error(tag, 0x4000D, u"raw clone stream corrupted"); }

}  // namespace RawClone

struct RawCloneStats {
  uint64_t bytesSent = 0;
  uint64_t bytesWritten = 0;
  int flushes = 0;
};

class RawCloneReceiver : public MulticastImageReceiver {
 public:
  RawCloneReceiver(RawCloneStats& stats, const uint8_t* header, uint32_t length) : stats_(stats) {
    if (length < RawClone::kHeaderFixed || header[4] != RawClone::kHeader) return;
    const uint32_t count = Common::GetLE32(header + 5);
    if (length != RawClone::kHeaderFixed + count * RawClone::kHeaderPerVolume) return;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* at = header + RawClone::kHeaderFixed + i * RawClone::kHeaderPerVolume;
      volumes_.push_back(Volume{Common::GetLE64(at), Common::GetLE32(at + 8), nullptr, 0, 0, Common::GetLE64(at + 12),
                                at[20], at[21]});
    }
    valid_ = true;
  }
  bool IsValid() const noexcept { return valid_; }

  uint32_t GetImageCount() override { return static_cast<uint32_t>(volumes_.size()); }
  Common::Error GetImageInfo(uint32_t index, resizer::PartitionInformation& information,
                             resizer::VolumeDescription& description, uint64_t& requiredSize) override {
    if (index >= volumes_.size()) return RawClone::Bad(COMMON_LINE_TAG);
    information.SectorSize = volumes_[index].sectorSize;
    information.Start = volumes_[index].sourceStart;
    information.Size = volumes_[index].sectors;
    description.Primary = volumes_[index].primary;
    description.TypeId = volumes_[index].mbrType;
    // The MBR scheme kind, where a type came.
    description.SchemeKind = volumes_[index].mbrType != 0 ? 2 : 0;
    requiredSize = volumes_[index].sectors;
    return Common::Error();
  }
  Common::Error SetTarget(uint32_t index, resizer::PartitionInformation& information,
                          const resizer::OperationParameters&) override {
    if (index >= volumes_.size() || information.Drive == nullptr) return RawClone::Bad(COMMON_LINE_TAG);
    if (information.Drive->GetSectorSize() != volumes_[index].sectorSize || information.Size < volumes_[index].sectors)
      return Common::Error(COMMON_LINE_TAG, 0x103003, u"Not enough space to carry out the operation.");
    volumes_[index].drive = information.Drive;
    volumes_[index].start = information.Start;
    volumes_[index].room = information.Size;
    return Common::Error();
  }
  uint64_t QueryValue64() override { return 0; }
  uint32_t QueryValue32() override { return 0; }
  Common::Error ReceivePacket(const uint8_t* record, uint32_t length) override {
    if (length < RawClone::kDataFixed || record[4] != RawClone::kData) return RawClone::Bad(COMMON_LINE_TAG);
    const uint32_t index = Common::GetLE32(record + 5);
    const uint64_t first = Common::GetLE64(record + 9);
    if (index >= volumes_.size() || volumes_[index].drive == nullptr) return RawClone::Bad(COMMON_LINE_TAG);
    const Volume& volume = volumes_[index];
    const uint32_t bytes = length - RawClone::kDataFixed;
    if (bytes % volume.sectorSize != 0) return RawClone::Bad(COMMON_LINE_TAG);
    const uint64_t count = bytes / volume.sectorSize;
    if (first > volume.sectors || count > volume.sectors - first) return RawClone::Bad(COMMON_LINE_TAG);
    buffer_.assign(record + RawClone::kDataFixed, record + length);
    const Common::Error written = volume.drive->IoOp(Fdisk::DiskOp::Write, volume.start + first, buffer_.data(), count);
    if (!written.Failed()) stats_.bytesWritten += bytes;
    return written;
  }
  Common::Error Commit(const volatile bool*) override {
    for (const Volume& volume : volumes_) {
      if (volume.drive == nullptr) continue;
      const Common::Error flushed = Fdisk::FlushWrites(*volume.drive);
      if (flushed.Failed()) return flushed;
    }
    ++stats_.flushes;
    return Common::Error();
  }

 private:
  struct Volume {
    uint64_t sectors;
    uint32_t sectorSize;
    Fdisk::SimpleDisk* drive;
    uint64_t start;
    uint64_t room;
    uint64_t sourceStart;
    uint8_t primary;
    uint8_t mbrType;
  };
  RawCloneStats& stats_;
  std::vector<Volume> volumes_;
  std::vector<uint8_t> buffer_;
  bool valid_ = false;
};

class RawCloneTransmitter : public resizer::CloneTransmitter {
 public:
  RawCloneTransmitter(RawCloneStats& stats, std::unique_ptr<o_file> output)
      : stats_(stats), output_(std::move(output)) {}

  void GetParameters(BackupImageBuilderParameters& parameters) override { parameters = parameters_; }
  void SetParameters(const BackupImageBuilderParameters& parameters) override { parameters_ = parameters; }
  // Reads the information's own drive range.
  void AddImage(uint32_t tag, const resizer::PartitionInformation& information,
                const resizer::VolumeDescription& description, bool flag) override {
    AddSnapshotImage(tag, nullptr, information, description, flag);
  }
  void AnnounceImages(CommitCallback*) override {}

  void AddSnapshotImage(uint32_t, std::unique_ptr<Fdisk::SnapshotVolume> snapshot,
                        const resizer::PartitionInformation& information, const resizer::VolumeDescription& description,
                        bool) override {
    Image image;
    image.primary = description.Primary;
    image.mbrType = description.TypeId;
    image.snapshot = std::move(snapshot);
    if (image.snapshot) {
      image.device = image.snapshot.get();
      image.start = 0;
      image.sectors = image.snapshot->GetMaxAbsSector() + 1;
    } else {
      image.device = information.Drive;
      image.start = information.Start;
      image.sectors = information.Size;
    }
    images_.push_back(std::move(image));
  }

  Common::Error Commit(const volatile bool* cancel, CommitCallback* callback, ResizerCallback*) override {
    if (callback != nullptr) callback->OnImage(0, 0);
    std::vector<uint8_t> record(RawClone::kHeaderFixed + images_.size() * RawClone::kHeaderPerVolume);
    Common::PutLE32(record.data(), static_cast<uint32_t>(record.size()));
    record[4] = RawClone::kHeader;
    Common::PutLE32(record.data() + 5, static_cast<uint32_t>(images_.size()));
    for (size_t i = 0; i < images_.size(); ++i) {
      if (images_[i].device == nullptr) return RawClone::Bad(COMMON_LINE_TAG);
      uint8_t* at = record.data() + RawClone::kHeaderFixed + i * RawClone::kHeaderPerVolume;
      Common::PutLE64(at, images_[i].sectors);
      Common::PutLE32(at + 8, images_[i].device->GetSectorSize());
      Common::PutLE64(at + 12, images_[i].start);
      at[20] = images_[i].primary;
      at[21] = images_[i].mbrType;
    }
    Common::Error sent = Send(record);
    for (uint32_t index = 0; index < images_.size() && !sent.Failed(); ++index) {
      const Image& image = images_[index];
      const uint32_t sectorSize = image.device->GetSectorSize();
      const uint64_t perRecord = std::max<uint64_t>(1, RawClone::kChunkBytes / sectorSize);
      for (uint64_t first = 0; first < image.sectors && !sent.Failed(); first += perRecord) {
        if (cancel != nullptr && *cancel) return Common::Error(COMMON_LINE_TAG, 0x103030, u"The operation has been canceled.");
        const uint64_t count = std::min(perRecord, image.sectors - first);
        record.resize(RawClone::kDataFixed + count * sectorSize);
        Common::PutLE32(record.data(), static_cast<uint32_t>(record.size()));
        record[4] = RawClone::kData;
        Common::PutLE32(record.data() + 5, index);
        Common::PutLE64(record.data() + 9, first);
        sent = image.device->IoOp(Fdisk::DiskOp::Read, image.start + first, record.data() + RawClone::kDataFixed, count);
        if (!sent.Failed()) sent = Send(record);
      }
    }
    if (!sent.Failed()) {
      output_->Flush();
      if (output_->HasError()) sent = output_->LastError();
    }
    if (callback != nullptr) callback->OnImage(1, 0);
    return sent;
  }

 private:
  struct Image {
    std::unique_ptr<Fdisk::SnapshotVolume> snapshot;
    Fdisk::SimpleDisk* device = nullptr;
    uint64_t start = 0;
    uint64_t sectors = 0;
    uint8_t primary = 0;
    uint8_t mbrType = 0;
  };

  Common::Error Send(const std::vector<uint8_t>& record) {
    uint32_t count = 0;
    output_->Write(record.data(), static_cast<uint32_t>(record.size()), count);
    if (output_->HasError()) return output_->LastError();
    if (count != record.size()) return Common::Error(COMMON_LINE_TAG, 0x40003, u"short write");
    stats_.bytesSent += count;
    return Common::Error();
  }

  RawCloneStats& stats_;
  std::unique_ptr<o_file> output_;
  BackupImageBuilderParameters parameters_;
  std::vector<Image> images_;
};

// What one volume of a stream is read from, and what the stream says of it.
struct RawCloneSource {
  Fdisk::SimpleDisk* drive = nullptr;
  uint64_t start = 0;
  uint64_t sectors = 0;
  uint8_t primary = 0;
  uint8_t mbrType = 0;
};

// The whole stream a raw clone sends of the volumes, in their order; a
// failure of the read is `error`.
inline std::vector<uint8_t> RawCloneStreamOf(const std::vector<RawCloneSource>& sources, Common::Error& error) {
  class Memory : public o_file {
   public:
    explicit Memory(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    void Write(const void* buffer, uint32_t size, uint32_t& count) override {
      const uint8_t* data = static_cast<const uint8_t*>(buffer);
      bytes_.insert(bytes_.end(), data, data + size);
      count = size;
    }

   private:
    std::vector<uint8_t>& bytes_;
  };
  std::vector<uint8_t> bytes;
  RawCloneStats stats;
  RawCloneTransmitter transmitter(stats, std::unique_ptr<o_file>(new Memory(bytes)));
  for (const RawCloneSource& source : sources) {
    resizer::PartitionInformation information;
    information.Clear();
    information.Drive = source.drive;
    information.Start = source.start;
    information.Size = source.sectors;
    resizer::VolumeDescription description;
    description.Primary = source.primary;
    description.TypeId = source.mbrType;
    transmitter.AddSnapshotImage(0, nullptr, information, description, false);
  }
  error = transmitter.Commit(nullptr, nullptr, nullptr);
  return bytes;
}

// Installs the raw transmitter and receiver; the factories before come back
// when it goes.
class InstalledRawClone {
 public:
  InstalledRawClone()
      : transmitterBefore_(resizer::InstalledCloneTransmitterFactory()),
        receiverBefore_(resizer::InstalledCloneReceiverFactory()) {
    RawCloneStats* stats = &stats_;
    resizer::InstalledCloneTransmitterFactory() = [stats](std::unique_ptr<o_file> output,
                                                          std::unique_ptr<resizer::CloneTransmitter>& made) {
      made.reset(new RawCloneTransmitter(*stats, std::move(output)));
      return Common::Error();
    };
    resizer::InstalledCloneReceiverFactory() = [stats](const uint8_t* header, uint32_t length,
                                                       std::unique_ptr<MulticastImageReceiver>& made) {
      std::unique_ptr<RawCloneReceiver> receiver(new RawCloneReceiver(*stats, header, length));
      if (!receiver->IsValid()) return RawClone::Bad(COMMON_LINE_TAG);
      made = std::move(receiver);
      return Common::Error();
    };
  }
  ~InstalledRawClone() {
    resizer::InstalledCloneTransmitterFactory() = transmitterBefore_;
    resizer::InstalledCloneReceiverFactory() = receiverBefore_;
  }
  InstalledRawClone(const InstalledRawClone&) = delete;
  InstalledRawClone& operator=(const InstalledRawClone&) = delete;

  RawCloneStats& Stats() noexcept { return stats_; }

 private:
  RawCloneStats stats_;
  resizer::CloneTransmitterFactory transmitterBefore_;
  resizer::CloneReceiverFactory receiverBefore_;
};

}  // namespace Fakes
