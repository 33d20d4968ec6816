#pragma once
// The resizer's failures: each kind a class of its own over one error record
// of facility 0x07, so a caller can catch one kind and still read the code,
// the message-table text and the inner error. Violations of the resizer's own
// invariants are plain records of code 0x70001 with a fixed English text.
#include <cstdint>
#include <new>

#include "common/error.h"
#include "common/line_tag.h"

namespace resizer {

constexpr uint32_t kFacility = 0x70000;
constexpr uint32_t kInternalErrorCode = 0x70001;

// The record of kind `number` (its code and message-table text), or the
// internal error "Internal error: unknown error" for a number without a
// kind. Builds exactly what the kind's throw site builds.
Common::Error MakeKindRecord(uint64_t lineTag, uint32_t number);

[[noreturn]] void ThrowInternal(uint64_t lineTag, const char* text);

// An internal error of code 0x70001 from an operation whose slot a
// processor keeps but does not fill yet; a look at the volume passes over
// its reading instead of reporting it.
class OperationNotBuilt : public Common::Error {
 public:
  OperationNotBuilt(uint64_t lineTag, const char* text);
};

#define CORVANE_RESIZER_ERROR_KIND(Name, Base, Number)                                          \
  class Name : public Base {                                                                    \
   public:                                                                                      \
    static constexpr uint32_t kCode = kFacility + (Number);                                     \
    explicit Name(uint64_t lineTag) : Base(::resizer::MakeKindRecord(lineTag, (Number))) {}     \
    Name(uint64_t lineTag, const Common::Error& inner) : Name(lineTag) { SetReason(inner); }    \
                                                                                                \
   protected:                                                                                   \
    explicit Name(const Common::Error& record) : Base(record) {}                                \
  };

CORVANE_RESIZER_ERROR_KIND(NotEnoughMemory, Common::Error, 2)
CORVANE_RESIZER_ERROR_KIND(ReadError, Common::Error, 3)
CORVANE_RESIZER_ERROR_KIND(WriteError, Common::Error, 4)
CORVANE_RESIZER_ERROR_KIND(InvalidFileSystem, Common::Error, 5)
CORVANE_RESIZER_ERROR_KIND(InvalidPartitionSize, Common::Error, 6)
CORVANE_RESIZER_ERROR_KIND(FormatImpossible, Common::Error, 7)
CORVANE_RESIZER_ERROR_KIND(ResizeImpossible, Common::Error, 8)
CORVANE_RESIZER_ERROR_KIND(UnableToSetVolumeLabel, Common::Error, 9)
CORVANE_RESIZER_ERROR_KIND(UnsupportedFSVersion, Common::Error, 10)
CORVANE_RESIZER_ERROR_KIND(CorruptFAT, Common::Error, 11)
CORVANE_RESIZER_ERROR_KIND(CorruptDirectory, Common::Error, 14)
CORVANE_RESIZER_ERROR_KIND(InvalidFileSize, Common::Error, 15)
CORVANE_RESIZER_ERROR_KIND(UnsupportedFS, Common::Error, 16)
CORVANE_RESIZER_ERROR_KIND(CorruptGroupDescriptor, Common::Error, 17)
CORVANE_RESIZER_ERROR_KIND(CorruptInode, Common::Error, 18)
CORVANE_RESIZER_ERROR_KIND(InconsistentLinkCount, Common::Error, 19)
CORVANE_RESIZER_ERROR_KIND(InvalidBlockList, Common::Error, 20)
CORVANE_RESIZER_ERROR_KIND(DiskFull, Common::Error, 21)
CORVANE_RESIZER_ERROR_KIND(CorruptBlockBitmap, Common::Error, 22)
CORVANE_RESIZER_ERROR_KIND(CorruptInodeBitmap, Common::Error, 23)
CORVANE_RESIZER_ERROR_KIND(CorruptMFTBitmap, Common::Error, 24)
CORVANE_RESIZER_ERROR_KIND(CorruptFileRecord, Common::Error, 25)
CORVANE_RESIZER_ERROR_KIND(InvalidFileReference, Common::Error, 26)
CORVANE_RESIZER_ERROR_KIND(CorruptAttributeList, Common::Error, 27)
CORVANE_RESIZER_ERROR_KIND(CorruptRunList, Common::Error, 28)
CORVANE_RESIZER_ERROR_KIND(CorruptNode, Common::Error, 29)
CORVANE_RESIZER_ERROR_KIND(UnfinishedTransactions, Common::Error, 30)
CORVANE_RESIZER_ERROR_KIND(UnsupportedImageVersion, Common::Error, 31)
CORVANE_RESIZER_ERROR_KIND(CorruptImage, Common::Error, 32)
CORVANE_RESIZER_ERROR_KIND(SnapshotError, Common::Error, 33)
CORVANE_RESIZER_ERROR_KIND(Canceled, Common::Error, 34)
CORVANE_RESIZER_ERROR_KIND(BadBlocks, Common::Error, 35)
CORVANE_RESIZER_ERROR_KIND(MergeImpossible, Common::Error, 36)
CORVANE_RESIZER_ERROR_KIND(CorruptIndex, Common::Error, 37)
CORVANE_RESIZER_ERROR_KIND(LimitOf32Bit, Common::Error, 38)
CORVANE_RESIZER_ERROR_KIND(EncryptionError, Common::Error, 39)
CORVANE_RESIZER_ERROR_KIND(DedupInvalid, Common::Error, 41)
CORVANE_RESIZER_ERROR_KIND(DiskQuotaOverflow, Common::Error, 42)
CORVANE_RESIZER_ERROR_KIND(NothingToBackup, Common::Error, 43)
CORVANE_RESIZER_ERROR_KIND(SectorNotStored, Common::Error, 44)
CORVANE_RESIZER_ERROR_KIND(SectorSizeMismatch, Common::Error, 45)
// Kinds that mean "not this way, but a copy would do".
CORVANE_RESIZER_ERROR_KIND(ResizeRequired, ResizeImpossible, 8)

#undef CORVANE_RESIZER_ERROR_KIND

// A file system a processor recognised but cannot handle: it carries the
// code and text of the kind that describes the defect, and the kind word of
// the processor that met it (set by the executor).
class ErrorInSuperblock : public Common::Error {
 public:
  ErrorInSuperblock(uint64_t lineTag, uint32_t code, uint32_t kindWord = 0)
      : Common::Error(MakeKindRecord(lineTag, code - kFacility)), kindWord(kindWord) {}
  uint32_t kindWord;
};

// Throws NotEnoughMemory; also the allocation-failure handler.
[[noreturn]] void ThrowNotEnoughMemory();

// Installs ThrowNotEnoughMemory as the allocation-failure handler for its
// lifetime and puts the previous one back.
class NewHandlerGuard {
 public:
  NewHandlerGuard() noexcept : previous_(std::set_new_handler(&NewHandler)) {}
  ~NewHandlerGuard() { std::set_new_handler(previous_); }
  NewHandlerGuard(const NewHandlerGuard&) = delete;
  NewHandlerGuard& operator=(const NewHandlerGuard&) = delete;

 private:
  static void NewHandler();
  std::new_handler previous_;
};

// The record of kind `number`, as if it had been thrown; 0 gives the shared
// no-error record. Never throws.
Common::Error MakeError(uint32_t number) noexcept;

}  // namespace resizer
