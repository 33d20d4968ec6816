#pragma once
// The process-wide table of processor factories, by file-system kind, and
// the registrations that fill it once when the disk-management component
// starts. Kinds without an entry have no processor.
#include <cstdint>

namespace resizer {

class FSProcessor;

constexpr uint32_t kFactoryTableSize = 21;

using ProcessorFactory = FSProcessor* (*)();

// A new processor of the kind, owned by the caller; a kind outside the table
// or without an entry is InvalidFileSystem.
FSProcessor* CreateProcessor(uint32_t kind);
bool HasProcessor(uint32_t kind);

// Stores a factory in its entry (for the registrations and for tests that
// stand a processor in for a kind).
void SetProcessorFactory(uint32_t kind, ProcessorFactory factory);
ProcessorFactory GetProcessorFactory(uint32_t kind);

bool IsFATFileSystem(uint32_t kind);
bool IsWindowsFileSystem(uint32_t kind);
bool IsLinuxFileSystem(uint32_t kind);

// The registrations of the processors built so far, in the order the
// component runs them; once per process, whatever the number of calls.
void RegisterProcessors();

}  // namespace resizer
