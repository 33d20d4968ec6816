#pragma once
// Replaced by the file-system processors of each kind (the resizer's
// processors of subsystems 37 to 39 and the framework's own).
//
// FakeFsProcessor stands in for any kind: each kind's script says whether it
// recognises its file system, what it finds, what its steps answer and
// which of them fail; every call is written to one log, as "<kind>:<call>",
// and the live processors are counted. A script may instead have it read
// and relabel a real ext2 superblock on its region. ScopedFakeProcessor registers the
// stand-in for a kind in the processor factory table and puts the table
// entry back when it goes.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"
#include "resizer/framework/processor_factory.h"

namespace Fakes {

// What a scripted plan answers: the file system's size, sectors per block
// and block count.
struct FakePlan {
  uint64_t fileSystemSize = 0;
  uint32_t sectorsPerBlock = 1;
  uint32_t blockCount = 0;
};

struct FakeProcessorScript {
  // ReadSuperblock succeeds; otherwise it throws InvalidFileSystem.
  bool recognise = true;
  // ReadSuperblock throws ErrorInSuperblock with this code when not 0.
  uint32_t superblockDefect = 0;
  uint8_t identifier[16] = {};
  uint64_t fileSystemSize = 0;  // 0: the placement's
  uint32_t blockCount = 100;
  uint32_t freeBlocks = 10;
  // The size a plan leaves; 0 keeps the placement's.
  uint64_t plannedSize = 0;
  // When set, a plan answers this instead of plannedSize and blockCount:
  // given the parameters and the placement's size, it fills the plan, which
  // comes in holding the placement's size and the processor's geometry.
  std::function<void(const resizer::OperationParameters&, uint64_t placementSize, FakePlan&)> plan;
  // The call named here (as logged) throws `failure`.
  std::string failingCall;
  Common::Error failure{COMMON_LINE_TAG, 0x70004, "Internal error: scripted failure"};
  // SetLabel throws ResizeRequired.
  bool labelNeedsRewrite = false;
  // Sectors a Resize, Format or SetLabel writes (through the base's I/O).
  uint32_t writtenSectors = 0;
  // ReadSuperblock recognises only an ext2 superblock on the region (the
  // magic 0xEF53 at byte 1080) and takes its size, free blocks, identifier
  // and label from it; SetLabel writes the label into it before its step.
  bool ext2Superblock = false;
  // Runs as each step begins, on the processor's thread (a test's gate).
  std::function<void(const std::string& call)> onStep;
};

struct FakeProcessorLog {
  std::vector<std::string> calls;
  int live = 0;
  int created = 0;
  std::map<uint32_t, FakeProcessorScript> scripts;
  // What the last plan was given: its parameters, the destination's
  // placement (drive, start, size) and the record a processor was built from.
  resizer::OperationParameters lastParameters;
  const Fdisk::SimpleDisk* lastPlanDrive = nullptr;
  uint64_t lastPlanStart = 0;
  uint64_t lastPlanSize = 0;
  resizer::PartitionInformation lastRecord;
  // Every plan, in order: the placement it was made over and its parameters.
  struct PlanCall {
    uint32_t kind = 0;
    uint32_t sectorSize = 0;
    uint64_t start = 0;
    uint64_t size = 0;
    bool fromSource = false;
    resizer::OperationParameters parameters;
  };
  std::vector<PlanCall> plans;
  // The placement the last superblock read was made over.
  const Fdisk::SimpleDisk* probeDrive = nullptr;
  uint32_t probeSectorSize = 0;
  uint64_t probeStart = 0;
  uint64_t probeSize = 0;

  // The kinds whose superblock was read, in order.
  std::vector<uint32_t> ProbedKinds() const {
    std::vector<uint32_t> out;
    for (const std::string& c : calls) {
      const size_t colon = c.find(':');
      if (c.compare(colon + 1, std::string::npos, "ReadSuperblock") == 0) out.push_back(std::stoul(c.substr(0, colon)));
    }
    return out;
  }

  static FakeProcessorLog& Get() {
    static FakeProcessorLog log;
    return log;
  }
  void Clear() {
    calls.clear();
    plans.clear();
    created = 0;
  }
  // The calls of one kind, in order, without the kind prefix.
  std::vector<std::string> CallsOf(uint32_t kind) const {
    std::vector<std::string> out;
    const std::string prefix = std::to_string(kind) + ":";
    for (const std::string& c : calls)
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c.substr(prefix.size()));
    return out;
  }
};

class FakeFsProcessor : public resizer::FSProcessor {
 public:
  explicit FakeFsProcessor(uint32_t kind) : kind_(kind) {
    ++FakeProcessorLog::Get().live;
    ++FakeProcessorLog::Get().created;
  }
  ~FakeFsProcessor() override { --FakeProcessorLog::Get().live; }

  uint32_t GetFSType() const override { return kind_; }
  void ReadSuperblock() override {
    FakeProcessorLog& log = FakeProcessorLog::Get();
    log.probeDrive = Drive();
    log.probeSectorSize = SectorSize();
    log.probeStart = StartSector();
    log.probeSize = PlacementSize();
    Step("ReadSuperblock");
    const FakeProcessorScript& s = Script();
    if (s.ext2Superblock) return ReadExt2Superblock();
    if (s.superblockDefect != 0) throw resizer::ErrorInSuperblock(COMMON_LINE_TAG, s.superblockDefect);
    if (!s.recognise) throw resizer::InvalidFileSystem(COMMON_LINE_TAG);
    if (s.fileSystemSize != 0) fsSize_ = s.fileSystemSize;
    std::memcpy(volumeId_, s.identifier, sizeof volumeId_);
    blockCount_ = s.blockCount;
    freeBlocks_ = s.freeBlocks;
  }
  void ReadControlStructures(uint32_t mode, const resizer::PartitionInformation* known) override {
    Step("ReadControlStructures(" + std::to_string(mode) + (known != nullptr ? ",known)" : ")"));
  }
  void ReadControlStructuresChecked() override { Step("ReadControlStructuresChecked"); }
  void CalculateParameters(const resizer::OperationParameters& parameters, resizer::FSProcessor* source) override {
    FakeProcessorLog& log = FakeProcessorLog::Get();
    log.lastParameters = parameters;
    log.lastPlanDrive = Drive();
    log.lastPlanStart = StartSector();
    log.lastPlanSize = PlacementSize();
    log.plans.push_back(
        FakeProcessorLog::PlanCall{kind_, SectorSize(), StartSector(), PlacementSize(), source != nullptr, parameters});
    Step(source != nullptr ? "CalculateParameters(source)" : "CalculateParameters");
    if (Script().plan) {
      FakePlan plan{fsSize_, sectorsPerBlock_, blockCount_};
      Script().plan(parameters, PlacementSize(), plan);
      fsSize_ = plan.fileSystemSize;
      sectorsPerBlock_ = plan.sectorsPerBlock;
      blockCount_ = plan.blockCount;
      return;
    }
    if (Script().plannedSize != 0) fsSize_ = Script().plannedSize;
    blockCount_ = Script().blockCount;
  }
  // The writing steps write before they fail.
  void Resize(resizer::FSProcessor& source) override {
    Write();
    Step("Resize");
  }
  void Format() override {
    Write();
    Step("Format");
  }
  void SetFileFilter(resizer::Bitmap&) override { Step("SetFileFilter"); }
  void FinishPass(const resizer::OperationParameters&) override { Step("FinishPass"); }
  void GetPartitionInformation(resizer::PartitionInformation& record) override {
    resizer::FSProcessor::GetPartitionInformation(record);
    Step("GetPartitionInformation");
  }
  void SetPartitionInformation(const resizer::PartitionInformation& record) override {
    FakeProcessorLog::Get().lastRecord = record;
    Step("SetPartitionInformation");
    resizer::FSProcessor::SetPartitionInformation(record);
  }
  void SetLabel(const resizer::OperationParameters& parameters) override {
    Write();
    if (Script().ext2Superblock) WriteExt2Label(parameters);
    Step("SetLabel");
    if (Script().labelNeedsRewrite) throw resizer::ResizeRequired(COMMON_LINE_TAG);
    std::memcpy(label_, parameters.VolumeLabel, sizeof label_);
  }
  void GetBitmap(resizer::Bitmap& bitmap) override {
    Step("GetBitmap");
    bitmap.Reset(8);
  }
  void GetBitmapEx(resizer::Bitmap& bitmap) override {
    Step("GetBitmapEx");
    bitmap.Reset(8);
  }
  void GetJournalBlocks(resizer::NumberArray& blocks) override {
    Step("GetJournalBlocks");
    resizer::FSProcessor::GetJournalBlocks(blocks);
  }
  Fdisk::SimpleDisk* CreateJournalReplayDisk() override {
    Step("CreateJournalReplayDisk");
    return nullptr;
  }
  void GetAreaBoundaries(resizer::NumberArray& boundaries) override {
    Step("GetAreaBoundaries");
    resizer::FSProcessor::GetAreaBoundaries(boundaries);
  }

 private:
  const FakeProcessorScript& Script() const { return FakeProcessorLog::Get().scripts[kind_]; }
  void Step(const std::string& call) {
    if (Script().onStep) Script().onStep(call);
    FakeProcessorLog::Get().calls.push_back(std::to_string(kind_) + ":" + call);
    if (Script().failingCall == call) throw Script().failure;
  }
  void Write() {
    const uint32_t n = Script().writtenSectors;
    if (n == 0 || drive_ == nullptr) return;
    std::vector<uint8_t> storage;
    uint8_t* aligned = Aligned(storage, n);
    ReadSectors(0, n, aligned);
    WriteSectors(0, n, aligned);
  }

  // The ext2 superblock: 1024 bytes at byte 1024 of the region.
  static constexpr uint32_t kSuperblockAt = 1024;
  static constexpr uint32_t kSuperblockBytes = 1024;
  static constexpr uint32_t kMagicAt = 56;
  static constexpr uint16_t kMagic = 0xEF53;
  static constexpr uint32_t kLabelAt = 120;
  static constexpr uint32_t kLabelBytes = 16;
  static constexpr uint32_t kUuidAt = 104;

  // The sectors that hold the superblock, and where it starts in them.
  struct SuperblockSectors {
    uint64_t first;
    uint32_t count;
    uint32_t offset;
  };
  SuperblockSectors SuperblockPlace() const {
    const uint64_t first = kSuperblockAt / sectorSize_;
    const uint64_t end = (kSuperblockAt + kSuperblockBytes + sectorSize_ - 1) / sectorSize_;
    return SuperblockSectors{first, static_cast<uint32_t>(end - first),
                             static_cast<uint32_t>(kSuperblockAt - first * sectorSize_)};
  }
  // Aligned storage for `count` sectors; the data starts at the result.
  uint8_t* Aligned(std::vector<uint8_t>& storage, uint32_t count) const {
    storage.assign((count + 1) * static_cast<size_t>(sectorSize_), 0);
    return storage.data() + (sectorSize_ - reinterpret_cast<uintptr_t>(storage.data()) % sectorSize_) % sectorSize_;
  }
  void ReadExt2Superblock() {
    const SuperblockSectors place = SuperblockPlace();
    if (place.first + place.count > fsSize_) throw resizer::InvalidFileSystem(COMMON_LINE_TAG);
    std::vector<uint8_t> storage;
    uint8_t* sectors = Aligned(storage, place.count);
    ReadSectors(place.first, place.count, sectors);
    const uint8_t* sb = sectors + place.offset;
    if (Common::GetLE16(sb + kMagicAt) != kMagic) throw resizer::InvalidFileSystem(COMMON_LINE_TAG);
    const uint64_t blockBytes = uint64_t{1024} << (Common::GetLE32(sb + 24) & 15);
    const uint32_t perBlock = static_cast<uint32_t>(std::max<uint64_t>(1, blockBytes / sectorSize_));
    blockCount_ = Common::GetLE32(sb + 4);
    freeBlocks_ = Common::GetLE32(sb + 12);
    sectorsPerBlock_ = perBlock;
    fsSize_ = uint64_t{blockCount_} * perBlock;
    std::memcpy(volumeId_, sb + kUuidAt, sizeof volumeId_);
    std::fill(std::begin(label_), std::end(label_), u'\0');
    for (uint32_t i = 0; i < kLabelBytes && sb[kLabelAt + i] != 0; ++i) label_[i] = sb[kLabelAt + i];
  }
  void WriteExt2Label(const resizer::OperationParameters& parameters) {
    const SuperblockSectors place = SuperblockPlace();
    std::vector<uint8_t> storage;
    uint8_t* sectors = Aligned(storage, place.count);
    ReadSectors(place.first, place.count, sectors);
    uint8_t* label = sectors + place.offset + kLabelAt;
    std::memset(label, 0, kLabelBytes);
    for (uint32_t i = 0; i < kLabelBytes && parameters.VolumeLabel[i] != 0; ++i)
      label[i] = static_cast<uint8_t>(parameters.VolumeLabel[i]);
    WriteSectors(place.first, place.count, sectors);
  }

  uint32_t kind_;
};

namespace Detail {
template <uint32_t Kind>
resizer::FSProcessor* CreateFake() {
  return new FakeFsProcessor(Kind);
}
template <uint32_t... Kinds>
constexpr resizer::ProcessorFactory FakeFactory(uint32_t kind, std::integer_sequence<uint32_t, Kinds...>) {
  constexpr resizer::ProcessorFactory table[] = {&CreateFake<Kinds>...};
  return table[kind];
}
}  // namespace Detail

class ScopedFakeProcessor {
 public:
  explicit ScopedFakeProcessor(uint32_t kind, const FakeProcessorScript& script = FakeProcessorScript())
      : kind_(kind), previous_(resizer::GetProcessorFactory(kind)), previousGlance_(resizer::GetProcessorGlance(kind)) {
    FakeProcessorLog::Get().scripts[kind] = script;
    resizer::SetProcessorFactory(
        kind, Detail::FakeFactory(kind, std::make_integer_sequence<uint32_t, resizer::kFactoryTableSize>()));
  }
  ~ScopedFakeProcessor() {
    resizer::SetProcessorFactory(kind_, previous_, previousGlance_);
    FakeProcessorLog::Get().scripts.erase(kind_);
  }
  ScopedFakeProcessor(const ScopedFakeProcessor&) = delete;
  ScopedFakeProcessor& operator=(const ScopedFakeProcessor&) = delete;

  FakeProcessorScript& Script() { return FakeProcessorLog::Get().scripts[kind_]; }

 private:
  uint32_t kind_;
  resizer::ProcessorFactory previous_;
  resizer::ProcessorGlance previousGlance_;
};

// Empties a kind's entry for the life of a test (a kind no processor
// serves), putting the previous one back.
class ScopedNoProcessor {
 public:
  explicit ScopedNoProcessor(uint32_t kind)
      : kind_(kind), previous_(resizer::GetProcessorFactory(kind)), previousGlance_(resizer::GetProcessorGlance(kind)) {
    resizer::SetProcessorFactory(kind, nullptr);
  }
  ~ScopedNoProcessor() { resizer::SetProcessorFactory(kind_, previous_, previousGlance_); }
  ScopedNoProcessor(const ScopedNoProcessor&) = delete;
  ScopedNoProcessor& operator=(const ScopedNoProcessor&) = delete;

 private:
  uint32_t kind_;
  resizer::ProcessorFactory previous_;
  resizer::ProcessorGlance previousGlance_;
};

}  // namespace Fakes
