/*
 * Hands the factory the class's creation and probe functions under kKind, through a free function
 * needing no class definition.
 */
#include "resizer/refs/refs_registration.h"

#include "resizer/framework/processor_factory.h"
#include "resizer/refs/refs_processor.h"

namespace resizer {

void ReFSProcessor::Register() { SetProcessorFactory(kKind, &ReFSProcessor::Create, &ReFSProcessor::Glance); }

void RegisterReFSProcessor() { ReFSProcessor::Register(); }

}  // namespace resizer
