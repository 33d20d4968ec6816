/*
 * Puts Reiser4Processor's Create and Glance functions into the factory table under kKind when
 * RegisterReiser4Processor is called.
 */
#include "resizer/reiserfs/reiser4_registration.h"

#include "resizer/framework/processor_factory.h"
#include "resizer/reiserfs/reiser4_processor.h"

namespace resizer {

void RegisterReiser4Processor() { SetProcessorFactory(Reiser4Processor::kKind, &Reiser4Processor::Create, &Reiser4Processor::Glance); }

}  // namespace resizer
