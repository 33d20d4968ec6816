// The resizer's error kinds: codes, classes and texts, the translation of a
// number back into a record, and the allocation-failure policy.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"

namespace {

using namespace resizer;

// Throws a Kind and catches it by that very class, so a row of the table below proves that the
// class can be thrown, is caught by its own type and reports its code. Caught() runs while the
// table is being initialised, before the loop looks at any row.
template <class Kind>
struct Row {
  static uint32_t Caught() {
    try {
      throw Kind(COMMON_LINE_TAG);
    } catch (const Kind& e) {
      return e.Code();
    }
    // Not reached, because the try block always throws and an exception of another type would
    // leave the function; it only gives the function a value on its last path.
    return 0;
  }
};

std::string TextOf(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

TEST(ResizerErrors, EveryKindHasItsCodeClassAndText) {
  // The number is the low part of the code, under 0x70000: 34 is 0x22, so Canceled answers
  // 0x70022. The numbers 12, 13 and 40 have no row here; the next test pins what they give.
  struct Case {
    uint32_t number;
    uint32_t caughtAsOwnClass;
    const char* text;
  };
  const Case cases[] = {
      {2, Row<NotEnoughMemory>::Caught(), "Not enough memory"},
      {3, Row<ReadError>::Caught(), "Read error"},
      {4, Row<WriteError>::Caught(), "Write error"},
      {5, Row<InvalidFileSystem>::Caught(), "Invalid format"},
      {6, Row<InvalidPartitionSize>::Caught(), "Invalid partition size"},
      {7, Row<FormatImpossible>::Caught(), "Format impossible"},
      {8, Row<ResizeImpossible>::Caught(), "Resize impossible"},
      {9, Row<UnableToSetVolumeLabel>::Caught(), "Unable to set volume label"},
      {10, Row<UnsupportedFSVersion>::Caught(), "Unsupported file system version"},
      {11, Row<CorruptFAT>::Caught(), "FAT corrupted"},
      {14, Row<CorruptDirectory>::Caught(), "Directory corrupted"},
      {15, Row<InvalidFileSize>::Caught(), "Invalid file size"},
      {16, Row<UnsupportedFS>::Caught(), "Unsupported file system"},
      {17, Row<CorruptGroupDescriptor>::Caught(), "The group descriptor is corrupted."},
      {18, Row<CorruptInode>::Caught(), "I-node corrupted"},
      {19, Row<InconsistentLinkCount>::Caught(), "Inconsistent link count"},
      {20, Row<InvalidBlockList>::Caught(), "Invalid block list"},
      {21, Row<DiskFull>::Caught(), "Disk is full"},
      {22, Row<CorruptBlockBitmap>::Caught(), "Block bitmap corrupted"},
      {23, Row<CorruptInodeBitmap>::Caught(), "I-node bitmap corrupted"},
      {24, Row<CorruptMFTBitmap>::Caught(), "MFT bitmap corrupted"},
      {25, Row<CorruptFileRecord>::Caught(), "File record corrupted"},
      {26, Row<InvalidFileReference>::Caught(), "Invalid file reference"},
      {27, Row<CorruptAttributeList>::Caught(), "Attribute list corrupted"},
      {28, Row<CorruptRunList>::Caught(), "Run list corrupted"},
      {29, Row<CorruptNode>::Caught(), "Node corrupted"},
      {30, Row<UnfinishedTransactions>::Caught(), "Journal contains unfinished transactions"},
      {31, Row<UnsupportedImageVersion>::Caught(), "The backup archive was created by a newer version of the program."},
      {32, Row<CorruptImage>::Caught(), "The archive is corrupted"},
      {33, Row<SnapshotError>::Caught(), "Unable to create volume snapshot"},
      {34, Row<Canceled>::Caught(), "Operation canceled by user"},
      {35, Row<BadBlocks>::Caught(), "Partition with bad blocks cannot be resized"},
      {36, Row<MergeImpossible>::Caught(), "Merge impossible"},
      {37, Row<CorruptIndex>::Caught(), "Index corrupted"},
      {38, Row<LimitOf32Bit>::Caught(), "File System is too large for 32-bit version."},
      {39, Row<EncryptionError>::Caught(), "Encryption has failed."},
      {41, Row<DedupInvalid>::Caught(), "Deduplicated archives are not supported."},
      {42, Row<DiskQuotaOverflow>::Caught(), "There is a quota capacity overflow."},
      {43, Row<NothingToBackup>::Caught(), "Nothing is selected for backup."},
      {44, Row<SectorNotStored>::Caught(), "The backup does not contain the sector."},
      {45, Row<SectorSizeMismatch>::Caught(), "Sector size mismatch."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(c.caughtAsOwnClass, 0x70000u + c.number);
    const Common::Error made = MakeError(c.number);
    EXPECT_EQ(made.Code(), 0x70000u + c.number);
    EXPECT_EQ(made.Facility(), 0x7u);
    EXPECT_EQ(TextOf(made), c.text);
    // A record made from a bare number has no inner error, unlike one built around a drive's
    // error, as in the ReadError case further down.
    EXPECT_TRUE(made.Reason().Empty());
  }
}

TEST(ResizerErrors, MakeErrorOfNumbersWithoutKind) {
  EXPECT_FALSE(MakeError(0).Failed());
  EXPECT_EQ(MakeError(0).Code(), 0u);
  // 12, 13 and 40 are gaps between the kinds and 46 is one past the last. Simply adding 0x70000 to
  // 0xFFFFFFFF would wrap to 0x6FFFF, a code outside this facility, so unknown numbers have to be
  // mapped to 0x70001 before any sum is made.
  for (uint32_t number : {1u, 12u, 13u, 40u, 46u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(number);
    const Common::Error made = MakeError(number);
    EXPECT_EQ(made.Code(), 0x70001u);
    EXPECT_EQ(TextOf(made), "Internal error: unknown error");
  }
}

TEST(ResizerErrors, KindsCatchTheirSubkindsAndCallersSeeTheDefectsCode) {
  try {
    // The handler names only ResizeImpossible, so this passes only while ResizeRequired derives
    // from it and keeps its code; otherwise the exception would leave the test body and fail the
    // test.
    throw ResizeRequired(COMMON_LINE_TAG);
  } catch (const ResizeImpossible& e) {
    EXPECT_EQ(e.Code(), 0x70008u);
  }
  try {
    // The class says where the defect was met, the second argument which defect it was. Code and
    // text both follow the argument: 0x70006 reads as "Invalid partition size".
    throw ErrorInSuperblock(COMMON_LINE_TAG, 0x70006);
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x70006u);
    EXPECT_EQ(TextOf(e), "Invalid partition size");
  }
  // A drive error is kept as the inner error.
  const Common::Error drive(1, 0x100BAD, "drive");
  const ReadError read(COMMON_LINE_TAG, drive);
  EXPECT_EQ(read.Reason().Code(), 0x100BADu);
}

TEST(ResizerErrors, TheGuardPutsThePreviousHandlerBack) {
  const std::new_handler before = std::get_new_handler();
  {
    const NewHandlerGuard guard;
    EXPECT_NE(std::get_new_handler(), before);
    {
      const NewHandlerGuard inner;
    }
    // The end of the inner guard must bring back what the outer one installed. A guard that reset
    // the handler to the one from before both of them would fail here, while the outer scope is
    // still open.
    EXPECT_NE(std::get_new_handler(), before);
  }
  EXPECT_EQ(std::get_new_handler(), before);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro, Clang through __has_feature.
#define CORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test needs an #if of its own: a preprocessor without __has_feature could not parse
// the call, even behind a defined() check on the same line.
#define CORVANE_ASAN 1
#endif
#endif

TEST(ResizerErrors, AnImpossibleAllocationInAGuardedCallIsNotEnoughMemory) {
#ifdef CORVANE_ASAN
  // The sanitizer's allocator reports an impossible size itself and never
  // calls the handler.
  GTEST_SKIP() << "allocation failure handling is the sanitizer's own here";
#else
  // Must be in place before the allocation, since operator new calls whichever handler is current
  // when it fails. Without the guard a std::bad_alloc would pass the catch below.
  const NewHandlerGuard guard;
  // Half the range of size_t, which is 2^63 - 1 bytes where size_t has 64 bits, more than can be
  // allocated. Being volatile, it is read at run time and the compiler cannot reason about a
  // constant size.
  volatile size_t huge = std::numeric_limits<size_t>::max() / 2;
  try {
    // Compilers may drop a new and delete pair whose result is unused, and then nothing would
    // fail. Storing the pointer in a volatile object keeps the allocation in the program.
    static char* volatile kept = nullptr;
    kept = new char[huge];
    delete[] kept;
    FAIL() << "the allocation succeeded";
  } catch (const NotEnoughMemory& e) {
    EXPECT_EQ(e.Code(), 0x70002u);
    EXPECT_EQ(TextOf(e), "Not enough memory");
  }
#endif
}

}  // namespace
