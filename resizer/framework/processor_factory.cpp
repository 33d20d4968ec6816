/*
 * Maps a file-system kind number to the function that creates its processor, through tables
 * indexed by kind that the whole process shares. SetProcessorFactory is the one way into the
 * factory table, and RegisterProcessors runs the registrations behind a once flag. Only that flag
 * guards against concurrent use, so entries must be stored before other threads look them up.
 * Lookups test the range before they index.
 */
#include "resizer/framework/processor_factory.h"

#include <mutex>

#include "common/line_tag.h"
#include "resizer/clone/clone_registration.h"
#include "resizer/ext2/ext2_registration.h"
#include "resizer/fat/fat_registration.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/hpfs_processor.h"
#include "resizer/framework/raw_processor.h"
#include "resizer/hfsplus/hfsplus_registration.h"
#include "resizer/linux/linux_registration.h"
#include "resizer/ntfs/ntfs_registration.h"
#include "resizer/refs/refs_registration.h"
#include "resizer/reiserfs/reiserfs_registration.h"
#include "resizer/reiserfs/reiser4_registration.h"

namespace resizer {

namespace {

ProcessorFactory gFactories[kFactoryTableSize] = {};

}  // namespace

FSProcessor* CreateProcessor(uint32_t kind) {
  // A kind past the table, such as 21, and an empty entry end in the same exception.
  if (kind >= kFactoryTableSize || gFactories[kind] == nullptr) throw InvalidFileSystem(COMMON_LINE_TAG);
  return gFactories[kind]();
}

bool HasProcessor(uint32_t kind) { return kind < kFactoryTableSize && gFactories[kind] != nullptr; }

namespace {

ProcessorGlance gGlances[kFactoryTableSize] = {};
bool gQuickInIdentification[kFactoryTableSize] = {};

}  // namespace

void SetProcessorFactory(uint32_t kind, ProcessorFactory factory, ProcessorGlance glance) {
  if (kind >= kFactoryTableSize) return;
  gFactories[kind] = factory;
  gGlances[kind] = glance;
  // The mark belongs to the factory being replaced, so a registration must store its factory first
  // and mark the kind afterwards.
  gQuickInIdentification[kind] = false;
}

void MarkIdentificationAsQuickRead(uint32_t kind) {
  if (kind < kFactoryTableSize) gQuickInIdentification[kind] = true;
}

bool IdentificationIsQuickRead(uint32_t kind) noexcept {
  return kind < kFactoryTableSize && gFactories[kind] != nullptr && gQuickInIdentification[kind];
}

ProcessorGlance GetProcessorGlance(uint32_t kind) {
  return kind < kFactoryTableSize && gFactories[kind] != nullptr ? gGlances[kind] : nullptr;
}

ProcessorFactory GetProcessorFactory(uint32_t kind) {
  return kind < kFactoryTableSize ? gFactories[kind] : nullptr;
}

// These three tests go by number alone and do not ask whether a processor is registered. Kinds 13
// to 15 satisfy both this test and the Windows one.
bool IsFATFileSystem(uint32_t kind) { return kind >= 13 && kind <= 15; }

bool IsWindowsFileSystem(uint32_t kind) { return kind >= 10 && kind <= 15; }

bool IsLinuxFileSystem(uint32_t kind) { return (kind >= 1 && kind <= 6) || kind == 9; }

void RegisterProcessors() {
  static std::once_flag once;
  // Kinds 0, 1, 2, 5, 6, 4, 7, 9, 10, 11, 12, 13, 14, 8, 16 in that order, then
  // the clone factories.
  std::call_once(once, [] {
    RegisterNoFSProcessor();
    RegisterReiser4Processor();
    RegisterReiserFSProcessor();
    RegisterExt3Processor();
    RegisterExt2Processor();
    RegisterExt4Processor();
    RegisterHFSPlusProcessor();
    RegisterXFSProcessor();
    RegisterNTFSProcessor();
    RegisterReFSProcessor();
    RegisterHPFSProcessor();
    RegisterFAT16Processor();
    RegisterFAT32Processor();
    RegisterHFSXProcessor();
    RegisterLinuxSwapProcessor();
    RegisterCloneFactories();
  });
}

}  // namespace resizer
