/*
 * Hands the processor factory each Linux processor's kind number, creation function and quick
 * probe, with one function per kind so that either can be registered alone.
 */
#include "resizer/linux/linux_registration.h"

#include "resizer/framework/processor_factory.h"
#include "resizer/linux/linux_swap_processor.h"
#include "resizer/linux/xfs_processor.h"

namespace resizer {

void RegisterLinuxSwapProcessor() { SetProcessorFactory(LinuxSwapProcessor::kKind, &LinuxSwapProcessor::Create, &LinuxSwapProcessor::Glance); }

void RegisterXFSProcessor() { SetProcessorFactory(XFSProcessor::kKind, &XFSProcessor::Create, &XFSProcessor::Glance); }

}  // namespace resizer
