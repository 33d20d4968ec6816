#include "resizer/framework/operation_interface.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "common/line_tag.h"
#include "engine/platform/simple_disk.h"
#include "engine/platform/snapshot_volume.h"
#include "resizer/framework/drive_place.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/framework/raw_processor.h"

namespace resizer {

namespace {

using ProcessorPtr = std::unique_ptr<FSProcessor>;

constexpr uint32_t kCandidateMask = 0x1FFFFE;
constexpr uint32_t kCanceledCode = Canceled::kCode;

// A block that names a step without its argument is a caller's mistake, not
// a null to follow.
template <class T>
T& Required(T* argument, const char* text) {
  if (argument == nullptr) ThrowInternal(COMMON_LINE_TAG, text);
  return *argument;
}

constexpr char kNoParameters[] = "Internal error: operation parameters not specified";
constexpr char kNoDestination[] = "Internal error: destination drive not specified";
constexpr char kNoArgument[] = "Internal error: operation argument not specified";

bool PureRead(uint32_t flags) { return (flags & Flags::kNotPureRead) == 0; }

uint32_t FSTypeOf(const OperationParameters* parameters) { return parameters != nullptr ? parameters->FSType : 0; }

Common::Error Guarded(void (*body)(const void*), const void* argument) {
  const NewHandlerGuard guard;
  try {
    body(argument);
    return Common::NoError;
  } catch (const Common::Error& error) {
    return error;
  } catch (...) {
    return Common::Error::ErrorA(COMMON_LINE_TAG, kInternalErrorCode, "Internal error: unexpected failure");
  }
}

Common::Error RunGuarded(const OperationBlock& block) {
  return Guarded([](const void* b) { RunOperation(*static_cast<const OperationBlock*>(b)); }, &block);
}

}  // namespace

ProcessorPtr ProbeProcessor(const PartitionInformation& record, uint32_t kind, ProbeReadCache* glances = nullptr) {
  if (record.Size == 0) throw InvalidPartitionSize(COMMON_LINE_TAG);
  if (glances != nullptr && glances->RulesOut(kind, record)) return nullptr;  // a foreign region: no processor, no throw
  ProcessorPtr processor(CreateProcessor(kind));
  processor->SetPlacement(record);
  if (glances != nullptr && GetProcessorGlance(kind) == nullptr && glances->RulesOut(*processor)) return nullptr;
  try {
    processor->ReadSuperblock();
  } catch (ErrorInSuperblock& error) {
    error.kindWord = processor->GetFSType();
    throw;
  }
  return processor;
}

namespace {
// The hint, then every candidate with a factory in ascending order; unmatched without a hint: raw sectors.
// Given `blank`, raw sectors found after the candidates are described into
// the destination with no processor made: null comes back, `blank` set.
ProcessorPtr DetectProcessor(uint32_t flags, const PartitionInformation& source, PartitionInformation* destination,
                             Common::Error* noKind, bool* blank = nullptr) {
  ProbeReadCache glances;  // nothing writes while the kinds glance, so they share what they read
  const uint32_t hint = source.FSType;
  uint32_t candidates = source.CandidateTypes & kCandidateMask;
  try {
    if (candidates == 0) return ProbeProcessor(source, hint);
    if (hint < 32) candidates &= ~(1u << hint);
    for (uint32_t kind = 1; kind < kFactoryTableSize; ++kind)
      if ((candidates & (1u << kind)) != 0 && !HasProcessor(kind)) candidates &= ~(1u << kind);
    if (candidates == 0) return ProbeProcessor(source, hint);
    if (hint != 0) {
      try {
        if (ProcessorPtr found = ProbeProcessor(source, hint, &glances)) return found;
      } catch (const InvalidFileSystem&) {}
    }
    for (uint32_t kind = 1; kind < kFactoryTableSize; ++kind) {
      if ((candidates & (1u << kind)) == 0) continue;
      try {
        if (ProcessorPtr found = ProbeProcessor(source, kind, &glances)) return found;
      } catch (const InvalidFileSystem&) {}
    }
    if (hint != 0) {
      InvalidFileSystem unmatched(COMMON_LINE_TAG);
      // A caller that takes the answer learns of it without a throw, which
      // costs more than every kind's glance together.
      if (noKind == nullptr) throw unmatched;
      *noKind = unmatched;
      return nullptr;
    }
    if (blank != nullptr && destination != nullptr && source.Size != 0 &&
        NoFSProcessor::DescribeRegion(source, *destination)) {
      *blank = true;
      return nullptr;
    }
    return ProbeProcessor(source, 0);
  } catch (const ErrorInSuperblock& error) {
    if (PureRead(flags) && destination != nullptr) destination->FSType = error.kindWord;
    throw;
  }
}

}  // namespace

ProcessorPtr OpenSourceProcessor(uint32_t flags, const PartitionInformation& source, Bitmap* filter,
                                 PartitionInformation* destination, const OperationParameters* parameters,
                                 uint8_t backupFlag, uint64_t backupValue, const void* backupParameter,
                                 Common::Error* noKind = nullptr) {
  ProcessorPtr processor;
  if ((flags & Flags::kReadSource) == 0) {
    if ((flags & Flags::kFromRecord) == 0) return nullptr;
    if (FSTypeOf(parameters) != 0) {
      if ((flags & Flags::kPlan) != 0 && source.Error.Failed()) throw ResizeImpossible(COMMON_LINE_TAG);
      processor.reset(CreateProcessor(source.FSType));
    } else {
      processor.reset(CreateProcessor(0));
    }
    // The placement words go along, so a finishing pass still finds what
    // the record tracks (a backup boot sector).
    if ((flags & Flags::kFinishPass) != 0)
      processor->SetPlacement(source.Drive, source.SectorSize, source.Start, source.Size, source.CancelFlag, nullptr,
                              nullptr, source.PlacementData);
    processor->SetPartitionInformation(source);
    if ((flags & Flags::kFileFilter) != 0) processor->SetFileFilter(Required(filter, kNoArgument));
    return processor;
  }
  if ((flags & Flags::kPlan) != 0 && FSTypeOf(parameters) == 0) {
    processor = ProbeProcessor(source, 0);
    processor->SetPartitionInformation(source);
  } else {
    // A read for the record alone takes nothing else from the processor.
    bool blank = false;
    processor = DetectProcessor(flags, source, destination, noKind, flags == Flags::kReadSource ? &blank : nullptr);
    if (!processor) return nullptr;
  }
  if ((flags & Flags::kFileFilter) != 0) processor->SetFileFilter(Required(filter, kNoArgument));
  const bool known = source.Checked != 0 && source.FSType == processor->GetFSType();
  if (PureRead(flags) && destination != nullptr) {
    if (known) {
      if (destination != &source) *destination = source;
    } else {
      processor->GetPartitionInformation(*destination);
    }
  }
  if ((flags & (Flags::kImageMaps | Flags::kIncrementalMaps)) != 0) {
    processor->SetBackupFlag(backupFlag);
    processor->SetBackupValue(backupValue);
    if (backupParameter != nullptr) processor->SetBackupParameter(backupParameter, 4);
  }
  if ((flags & (Flags::kReadControl | Flags::kQuickRead)) != 0) {
    try {
      if ((flags & Flags::kReadControl) != 0 && (flags & Flags::kChecked) != 0)
        processor->ReadControlStructuresChecked();
      else
        processor->ReadControlStructures(flags & 3, known ? &source : nullptr);
    } catch (const OperationNotBuilt&) {
      if (!PureRead(flags) || destination == nullptr) throw;
      // A kind whose reading is not there yet looks like a volume nothing
      // recognises: raw sectors, no file system and no error.
      processor = ProbeProcessor(source, 0);
      processor->ReadControlStructures(flags & 3, nullptr);
    }
  }
  if (PureRead(flags) && destination != nullptr) {
    processor->GetPartitionInformation(*destination);
    if ((flags & Flags::kReadControl) != 0) destination->Checked = 1;
  }
  return processor;
}

void RunOperation(const OperationBlock& block) {
  const uint32_t flags = block.Flags;
  if ((flags & (Flags::kFinishPass | Flags::kReadSource)) != 0 && (block.Source == nullptr || block.Source->Drive == nullptr))
    ThrowInternal(COMMON_LINE_TAG, "Internal error: source drive not specified");

  ProcessorPtr source;
  if ((flags & Flags::kMerge) != 0) {
    const char16_t* name = nullptr;
    if ((flags & Flags::kCopy) != 0) {
      name = block.Parameters != nullptr ? block.Parameters->MergeDirName : nullptr;
      if (name == nullptr || name[0] == 0)
        ThrowInternal(COMMON_LINE_TAG, "Internal error: merge directory name not specified");
    }
    ProcessorPtr first =
        OpenSourceProcessor(flags, *block.Source, nullptr, nullptr, block.Parameters, 0, 0, nullptr);
    ProcessorPtr second = OpenSourceProcessor(flags, Required(block.SecondSource, kNoArgument), nullptr, nullptr,
                                              block.Parameters, 0, 0, nullptr);
    if (!first || !second) ThrowInternal(COMMON_LINE_TAG, "Internal error: source drive not specified");
    FSProcessor* merged = first->Merge(*second, name);
    // The merged processor owns both now.
    first.release();
    second.release();
    source.reset(merged);
  } else if (block.Source != nullptr) {
    source = OpenSourceProcessor(flags, *block.Source, block.FileFilter, block.Destination, block.Parameters,
                                 block.BackupFlag, block.BackupValue, block.BackupParameter, block.NoKind);
    if (!source && block.NoKind != nullptr && block.NoKind->Failed()) return;
  }

  if ((flags & Flags::kImageMaps) != 0 && source) source->GetJournalBlocks(Required(block.JournalBlocks, kNoArgument));
  if ((flags & Flags::kReplayDisk) != 0 && source)
    Required(block.ReplayDiskOut, kNoArgument) = source->CreateJournalReplayDisk();
  if ((flags & Flags::kFileInfo) != 0 && source)
    source->CollectFileInfo(block.FileInfoConsumer, block.FileInfoContext,
                            (flags & Flags::kIncrementalMaps) != 0 ? 1 : 0);
  if ((flags & Flags::kIncrementalMaps) != 0 && source) {
    source->GetIncremetalHash(Required(block.HashBitmap, kNoArgument), block.HashBuffer,
                              Required(block.HashBitmap2, kNoArgument));
    source->GetMetadataBitmap(Required(block.MetadataBitmap, kNoArgument));
    if ((flags & Flags::kFileInfo) != 0) {
      source->TakeUsedInodeBitmap(Required(block.FileFilter, kNoArgument));
      if (block.FileFilter->BitCount() != 0) source->GetBitmap(Required(block.UsedBitmap, kNoArgument));
    }
  }
  if ((flags & Flags::kImageMaps) != 0 && source) {
    if ((flags & Flags::kChecked) != 0)
      source->GetBitmapEx(Required(block.UsedBitmap, kNoArgument));
    else
      source->GetBitmap(Required(block.UsedBitmap, kNoArgument));
    source->GetAreaBoundaries(Required(block.AreaBoundaries, kNoArgument));
  }
  if ((flags & Flags::kRelabel) != 0 && source) {
    try {
      source->SetLabel(Required(block.Parameters, kNoParameters));
      source->FlushWrites();
    } catch (...) {
      if (source->CopiedSectors() != 0 && block.Damaged != nullptr) *block.Damaged = 1;
      throw;
    }
    PartitionInformation relabelled;
    source->GetPartitionInformation(relabelled);
    if (block.Destination != nullptr)
      std::copy(std::begin(relabelled.VolumeLabel), std::end(relabelled.VolumeLabel), block.Destination->VolumeLabel);
  }
  if ((flags & Flags::kPlan) != 0) {
    const OperationParameters& parameters = Required(block.Parameters, kNoParameters);
    PartitionInformation& destinationRecord = Required(block.Destination, kNoDestination);
    ProcessorPtr destination(CreateProcessor(parameters.FSType));
    if ((flags & (Flags::kFormat | Flags::kCopy)) != 0) {
      if (destinationRecord.Drive == nullptr) ThrowInternal(COMMON_LINE_TAG, kNoDestination);
      const volatile bool* cancel = (flags & Flags::kCopy) != 0 && block.Source != nullptr ? block.Source->CancelFlag
                                                                                           : destinationRecord.CancelFlag;
      destination->SetPlacement(destinationRecord.Drive, destinationRecord.SectorSize, destinationRecord.Start,
                                destinationRecord.Size, cancel, parameters.Callback, parameters.ProgressTotal,
                                nullptr);
    } else {
      destination->SetPlacement(nullptr, destinationRecord.SectorSize, 0, destinationRecord.Size, nullptr, nullptr,
                                nullptr, nullptr);
    }
    destination->CalculateParameters(parameters, source.get());
    // Every writing step ends with a barrier: its answer never comes
    // before its data are on stable storage.
    if ((flags & Flags::kFormat) != 0) {
      destination->Format();
      destination->FlushWrites();
    }
    if ((flags & Flags::kCopy) != 0) {
      if (!source) ThrowInternal(COMMON_LINE_TAG, "Internal error: source drive not specified");
      const DrivePlace from(source->Drive(), source->StartSector(), source->FileSystemSize());
      const DrivePlace to(destination->Drive(), destination->StartSector(), destination->FileSystemSize());
      const bool overlapping = block.Damaged != nullptr && to.Overlaps(from);
      if (overlapping) {
        // Once it overwrites its own source the copy cannot stop halfway.
        source->ResetCancelFlag();
        destination->ResetCancelFlag();
        try {
          destination->Resize(*source);
          destination->FlushWrites();
        } catch (...) {
          if (destination->CopiedSectors() != 0) *block.Damaged = 1;
          throw;
        }
      } else {
        destination->Resize(*source);
        destination->FlushWrites();
      }
    }
    destination->GetPartitionInformation(destinationRecord);
    destinationRecord.Checked =
        (flags & Flags::kFromRecord) != 0 ? (block.Source != nullptr ? block.Source->Checked : 0) : 1;
  }
  if ((flags & Flags::kFinishPass) != 0 && source) {
    source->FinishPass(Required(block.Parameters, kNoParameters));
    source->FlushWrites();
  }
}

Common::Error Execute(uint32_t flags, const OperationParameters* parameters, const PartitionInformation* source,
                      const PartitionInformation* secondSource, PartitionInformation* destination, uint8_t* damaged) {
  OperationBlock block;
  block.Flags = flags;
  block.Parameters = parameters;
  block.Source = source;
  block.SecondSource = secondSource;
  block.Destination = destination;
  block.Damaged = damaged;
  return RunGuarded(block);
}

namespace {

PartitionInformation WorkingRecord(const PartitionInformation& record) {
  PartitionInformation working;
  working.Drive = record.Drive;
  working.Start = record.Start;
  working.Size = record.Size;
  working.CancelFlag = record.CancelFlag;
  working.FSSize = working.ReportedSize = record.Size;
  working.BlockSize = 1;
  // Without a drive the executor answers that none was given.
  working.SectorSize = record.Drive != nullptr ? record.Drive->GetSectorSize() : 0;
  return working;
}

void MarkFailed(PartitionInformation& working, const Common::Error& error) {
  working.CandidateTypes = 0;
  working.Checked = 0;
  working.Error = error;
}

Common::Error ReadInformationWith(PartitionInformation& record, uint32_t flags) {
  PartitionInformation working = WorkingRecord(record);
  // A region holding none of the kinds its entry names is the common
  // failure of a read: it comes back as a record, not a throw.
  Common::Error unmatched = Common::NoError;
  OperationBlock block;
  block.Flags = flags;
  block.Source = &record;
  block.Destination = &working;
  block.NoKind = &unmatched;
  Common::Error error = RunGuarded(block);
  if (!error.Failed() && unmatched.Failed()) error = unmatched;
  if (error.Code() == kCanceledCode) return error;
  if (error.Failed()) MarkFailed(working, error);
  working.WriteCounter = record.WriteCounter;
  record = working;
  return error;
}

}  // namespace

Common::Error ReadInformation(PartitionInformation& record) { return ReadInformationWith(record, 0x8); }

Common::Error ReadInformationQuick(PartitionInformation& record) { return ReadInformationWith(record, 0x9); }

Common::Error CheckInformation(PartitionInformation& record) { return ReadInformationWith(record, 0x18); }

bool FoundNoKind(const Common::Error& error) { return error.Code() == InvalidFileSystem::kCode; }

bool IdentifiedIsRead(uint32_t kind) noexcept { return IdentificationIsQuickRead(kind); }

void PlaceOnSnapshot(PartitionInformation& record, Fdisk::SnapshotVolume* snapshot) {
  if (snapshot == nullptr) ThrowInternal(COMMON_LINE_TAG, "Internal error: snapshot drive not specified");
  record.Drive = snapshot;
  record.Start = 0;
  record.Size = snapshot->GetMaxAbsSector() + 1;
}

Common::Error CheckSnapshotInformation(PartitionInformation& record, Fdisk::SnapshotVolume* snapshot) {
  const NewHandlerGuard guard;
  if (snapshot == nullptr)
    return Common::Error::ErrorA(COMMON_LINE_TAG, kInternalErrorCode, "Internal error: snapshot drive not specified");
  try {
    PartitionInformation working = WorkingRecord(record);
    uint64_t stamp = 0;
    const Common::Error stampError = snapshot->GetStateStamp(stamp);
    if (stampError.Failed()) throw SnapshotError(COMMON_LINE_TAG, stampError);
    PartitionInformation placed = record;
    PlaceOnSnapshot(placed, snapshot);
    const uint32_t flags = snapshot->IsStateTracked() ? 0x18 : 0x38;
    const Common::Error error = Execute(flags, nullptr, &placed, nullptr, &working, nullptr);
    if (error.Code() == kCanceledCode) return error;
    working.Drive = record.Drive;
    working.Start = record.Start;
    working.Size = record.Size;
    working.WriteCounter = stamp;
    if (error.Failed()) MarkFailed(working, error);
    record = working;
    return error;
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error CalculateFormat(PartitionInformation& destination, const OperationParameters& parameters) {
  return Execute(0x100, &parameters, nullptr, nullptr, &destination, nullptr);
}

Common::Error CalculateResize(PartitionInformation& destination, const PartitionInformation& source,
                              const OperationParameters& parameters) {
  return Execute(0x140, &parameters, &source, nullptr, &destination, nullptr);
}

Common::Error Format(PartitionInformation& destination, const OperationParameters& parameters) {
  return Execute(0x300, &parameters, nullptr, nullptr, &destination, nullptr);
}

Common::Error Resize(PartitionInformation& destination, const PartitionInformation& source,
                     const OperationParameters& parameters, uint8_t* damaged) {
  if (damaged != nullptr) *damaged = 0;
  return Execute(0x518, &parameters, &source, nullptr, &destination, damaged);
}

Common::Error CheckResizeSupported(uint32_t kind) {
  return Guarded(
      [](const void* k) {
        const ProcessorPtr processor(CreateProcessor(*static_cast<const uint32_t*>(k)));
        processor->CheckResizeSupported();
      },
      &kind);
}

Common::Error SetLabel(PartitionInformation& record, const OperationParameters& parameters, uint8_t* damaged) {
  const NewHandlerGuard guard;
  if (damaged != nullptr) *damaged = 0;
  OperationBlock block;
  block.Flags = 0x88;
  block.Parameters = &parameters;
  block.Source = &record;
  block.Destination = &record;
  block.Damaged = damaged;
  try {
    try {
      RunOperation(block);
      return Common::NoError;
    } catch (const ResizeRequired&) {
    }
    // Only a rewrite of the volume changes this label: a copy onto itself
    // with the record's own kind. A raw rewrite would apply no label.
    if (record.FSType == 0) return UnableToSetVolumeLabel(COMMON_LINE_TAG);
    OperationParameters rewrite;
    rewrite.FSType = record.FSType;
    rewrite.LabelGiven = parameters.LabelGiven;
    std::copy(std::begin(parameters.VolumeLabel), std::end(parameters.VolumeLabel), rewrite.VolumeLabel);
    if (damaged != nullptr) *damaged = 0;
    OperationBlock copy;
    copy.Flags = 0x518;
    copy.Parameters = &rewrite;
    copy.Destination = &record;
    copy.Damaged = damaged;
    // The destination record is also the source: copy it first.
    const PartitionInformation source = record;
    copy.Source = &source;
    RunOperation(copy);
    return Common::NoError;
  } catch (const Common::Error& error) {
    return error;
  } catch (...) {
    return Common::Error::ErrorA(COMMON_LINE_TAG, kInternalErrorCode, "Internal error: unexpected failure");
  }
}

Common::Error GetJournalReplayDisk(PartitionInformation& record, Fdisk::SimpleDisk** device) {
  OperationBlock block;
  block.Flags = 0x20008;
  block.Source = &record;
  block.ReplayDiskOut = device;
  return RunGuarded(block);
}

namespace {

void RunThrowing(const OperationBlock& block) {
  const NewHandlerGuard guard;
  RunOperation(block);
}

}  // namespace

namespace {

// Clear runs of `used`, as [first, end) block numbers.
template <typename Visit>
void ForEachClearRun(const Bitmap& used, Visit visit) {
  const uint8_t* bytes = used.Bytes();
  const uint32_t bits = used.BitCount();
  const auto whole = [&](uint32_t b, uint8_t value) { return (b & 7) == 0 && bits - b >= 8 && bytes[b >> 3] == value; };
  const auto set = [&](uint32_t b) { return ((bytes[b >> 3] >> (b & 7)) & 1) != 0; };
  uint32_t b = 0;
  while (b < bits) {
    if (whole(b, 0xFF)) {
      b += 8;
    } else if (set(b)) {
      ++b;
    } else {
      const uint32_t first = b;
      while (b < bits && !set(b)) b += whole(b, 0) ? 8 : 1;
      visit(first, b);
    }
  }
}

}  // namespace

bool ReadFreeSectors(const PartitionInformation& record, std::vector<std::pair<uint64_t, uint64_t>>& free) noexcept {
  free.clear();
  try {
    const NewHandlerGuard guard;
    if (record.FSType == 0 || record.Drive == nullptr || !HasProcessor(record.FSType)) return false;
    PartitionInformation source = record;
    source.CandidateTypes = 0;
    ProcessorPtr processor = ProbeProcessor(source, source.FSType);
    Bitmap used;
    uint64_t firstSector = 0;
    if (!processor || processor->GetFSType() != record.FSType || !processor->GetAllocationMap(used, firstSector))
      return false;
    const uint64_t perBlock = processor->SectorsPerBlock();
    if (perBlock == 0) return false;
    ForEachClearRun(used, [&](uint32_t first, uint32_t end) {
      const uint64_t from = firstSector + first * perBlock;
      const uint64_t until = std::min(record.Size, firstSector + end * perBlock);
      if (from < until) free.emplace_back(from, until - from);
    });
    return true;
  } catch (...) {
    free.clear();
    return false;
  }
}

void FinishReceivedVolume(PartitionInformation& record, const OperationParameters& parameters) {
  OperationBlock block;
  block.Flags = 0x1040;
  block.Parameters = &parameters;
  block.Source = &record;
  RunThrowing(block);
}

void FinishReceivedVolumeFiltered(PartitionInformation& record, const OperationParameters& parameters,
                                  Bitmap& filter) {
  OperationBlock block;
  block.Flags = 0x11008;
  block.Parameters = &parameters;
  block.Source = &record;
  block.FileFilter = &filter;
  RunThrowing(block);
}

void ResizeReceivedVolume(PartitionInformation& destination, const PartitionInformation& source,
                          const OperationParameters& parameters) {
  OperationBlock block;
  block.Flags = 0x51A;
  block.Parameters = &parameters;
  block.Source = &source;
  block.Destination = &destination;
  RunThrowing(block);
}

void ResizeReceivedVolumeFiltered(PartitionInformation& destination, const PartitionInformation& source,
                                  const OperationParameters& parameters, Bitmap& filter) {
  OperationBlock block;
  block.Flags = 0x1051A;
  block.Parameters = &parameters;
  block.Source = &source;
  block.Destination = &destination;
  block.FileFilter = &filter;
  RunThrowing(block);
}

void CollectImageMaps(Fdisk::SnapshotVolume* snapshot, PartitionInformation& record, NumberArray* areaBoundaries,
                      Bitmap* usedBitmap, NumberArray* journalBlocks, uint8_t backupFlag,
                      const void* backupParameter) {
  const NewHandlerGuard guard;
  PlaceOnSnapshot(record, snapshot);
  OperationBlock block;
  block.Flags = 0x2029;
  block.Source = &record;
  block.Destination = &record;
  block.AreaBoundaries = areaBoundaries;
  block.UsedBitmap = usedBitmap;
  block.JournalBlocks = journalBlocks;
  block.BackupFlag = backupFlag;
  block.BackupParameter = backupParameter;
  block.BackupValue = snapshot->GetBackupValue();
  RunOperation(block);
}

void CollectIncrementalMaps(Fdisk::SnapshotVolume* snapshot, const PartitionInformation& source,
                            void* fileInfoContext, void* fileInfoConsumer, uint8_t backupFlag, Bitmap* inodeBitmap,
                            Bitmap* usedBitmap, Bitmap* hashBitmap, uint8_t** hashBuffer, Bitmap* hashBitmap2,
                            Bitmap* metadataBitmap) {
  const NewHandlerGuard guard;
  PartitionInformation placed = source;
  PlaceOnSnapshot(placed, snapshot);
  OperationBlock block;
  block.Flags = 0xC008;
  block.Source = &placed;
  block.FileInfoContext = fileInfoContext;
  block.FileInfoConsumer = fileInfoConsumer;
  block.BackupFlag = backupFlag;
  block.FileFilter = inodeBitmap;
  block.UsedBitmap = usedBitmap;
  block.HashBitmap = hashBitmap;
  block.HashBuffer = hashBuffer;
  block.HashBitmap2 = hashBitmap2;
  block.MetadataBitmap = metadataBitmap;
  block.BackupValue = snapshot->GetBackupValue();
  RunOperation(block);
}

bool ProbeReadCache::RulesOut(uint32_t kind, const PartitionInformation& record) noexcept {
  const ProcessorGlance glance = GetProcessorGlance(kind);
  if (glance == nullptr) return false;
  // The sector size as SetPlacement takes it.
  const uint32_t driveSectors = record.Drive != nullptr ? record.Drive->GetSectorSize() : 0;
  const uint32_t sectorSize = record.SectorSize != 0 ? record.SectorSize : driveSectors;
  if (sectorSize == 0 || (record.Drive != nullptr && driveSectors != sectorSize)) return false;
  return RulesOut(glance, GlanceRegion(record.Drive, sectorSize, record.Start, record.Size, record.CancelFlag));
}

}  // namespace resizer
