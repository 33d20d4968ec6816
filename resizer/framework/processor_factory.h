#pragma once
// The process-wide table of processor factories, by file-system kind, and
// the registrations that fill it once when the disk-management component
// starts. Kinds without an entry have no processor.
#include <cstdint>

#include "resizer/framework/fs_processor.h"

namespace resizer {

constexpr uint32_t kFactoryTableSize = 21;

using ProcessorFactory = FSProcessor* (*)();

// A new processor of the kind, owned by the caller; a kind outside the table
// or without an entry is InvalidFileSystem.
FSProcessor* CreateProcessor(uint32_t kind);
bool HasProcessor(uint32_t kind);

// Stores a factory in its entry (for the registrations and for tests that
// stand a processor in for a kind), with the kind's glance if it has one; a
// factory stored without one has its processors glance.
void SetProcessorFactory(uint32_t kind, ProcessorFactory factory, ProcessorGlance glance = nullptr);
ProcessorFactory GetProcessorFactory(uint32_t kind);
// The kind's glance, which answers as its processors' RulesOut does; none
// when the kind has no processor or was stored without one.
ProcessorGlance GetProcessorGlance(uint32_t kind);
// Kinds whose processors read at identification all that a quick read
// would (their quick ReadControlStructures reads nothing), so a record
// identified without an error stands for the quick read too. Storing a
// factory forgets the mark.
void MarkIdentificationAsQuickRead(uint32_t kind);
bool IdentificationIsQuickRead(uint32_t kind) noexcept;

bool IsFATFileSystem(uint32_t kind);
bool IsWindowsFileSystem(uint32_t kind);
bool IsLinuxFileSystem(uint32_t kind);

// The registrations of the processors built so far, in the order the
// component runs them; once per process, whatever the number of calls.
void RegisterProcessors();

}  // namespace resizer
