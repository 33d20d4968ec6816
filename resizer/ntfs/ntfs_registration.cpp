/*
 * Hooks the NTFS class into the processor factory through a free function, so callers need no
 * class header.
 */
#include "resizer/ntfs/ntfs_registration.h"

#include "resizer/framework/processor_factory.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

void NTFSProcessor::Register() { SetProcessorFactory(kKind, &NTFSProcessor::Create, &NTFSProcessor::Glance); }

void RegisterNTFSProcessor() { NTFSProcessor::Register(); }

}  // namespace resizer
