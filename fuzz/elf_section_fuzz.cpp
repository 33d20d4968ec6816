// libFuzzer target of the resource store's ELF section reader: the input is
// the module file. Any file must give the section, say it is not there, or
// fail, without a crash, a hang or a read outside the file; a section it
// gives lies inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/support/memory_file.h"
#include "hostlibs/pellicor/detail/elf_section.h"
#include "hostlibs/pellicor/detail/module_file.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzSupport::MemoryFile file("module");
  file.Set(data, size);
  Pellicor::ModuleFile module;
  Check(module.Open(file.Path()));
  Check(module.Size() == size);
  for (const char* name : {".corvane_res", ".shstrtab", ""}) {
    Pellicor::FileRange range;
    Pellicor::Failure failure;
    const Pellicor::Outcome outcome = Pellicor::FindElfSection(module, name, range, failure);
    if (outcome == Pellicor::Outcome::Failed) Check(failure.code != 0);
    if (outcome != Pellicor::Outcome::Found) continue;
    Check(range.offset <= size && range.size <= size - range.offset);
  }
  return 0;
}
