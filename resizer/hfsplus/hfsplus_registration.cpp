/*
 * Hands each kind's number, Create and Glance to SetProcessorFactory; the free functions spare
 * callers the processor header.
 */
#include "resizer/hfsplus/hfsplus_registration.h"

#include "resizer/framework/processor_factory.h"
#include "resizer/hfsplus/hfsplus_processor.h"

namespace resizer {

void HFSPlusProcessor::Register() { SetProcessorFactory(kKind, &HFSPlusProcessor::Create, &HFSPlusProcessor::Glance); }

// Statics bind by class: the inherited Register would enter kind 7.
void HFSXProcessor::Register() { SetProcessorFactory(kKind, &HFSXProcessor::Create, &HFSXProcessor::Glance); }

void RegisterHFSPlusProcessor() { HFSPlusProcessor::Register(); }

void RegisterHFSXProcessor() { HFSXProcessor::Register(); }

}  // namespace resizer
