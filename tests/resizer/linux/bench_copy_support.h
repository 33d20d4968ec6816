#pragma once
// Shared by the copy benchmarks of the copy-only kinds: tools run to make
// images, a sparse target made afresh, and the processor's copy of a
// volume's used blocks from one image to another, on devices that keep no
// request log.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resizer/framework/fs_processor.h"
#include "resizer/framework/processor_factory.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace BenchCopySupport {

inline void Run(const std::vector<std::string>& argv) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

inline void FreshTarget(const std::string& target, uint64_t mib) {
  Run({"rm", "-f", target});
  Run({"truncate", "-s", std::to_string(mib) + "M", target});
}

inline void CopyUsedBlocks(uint32_t kind, const std::string& sourceImage, const std::string& targetImage) {
  resizer::RegisterProcessors();
  TestSupport::FileSimpleDisk::Options in;
  in.logRequests = false;
  TestSupport::FileSimpleDisk from(sourceImage, in);
  TestSupport::FileSimpleDisk::Options out;
  out.logRequests = false;
  out.writable = true;
  TestSupport::FileSimpleDisk to(targetImage, out);
  std::unique_ptr<resizer::FSProcessor> source(resizer::CreateProcessor(kind));
  std::unique_ptr<resizer::FSProcessor> target(resizer::CreateProcessor(kind));
  source->SetPlacement(&from, 512, 0, from.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  target->SetPlacement(&to, 512, 0, to.GetMaxAbsSector() + 1, nullptr, nullptr, nullptr, nullptr);
  source->ReadSuperblock();
  source->ReadControlStructures(0, nullptr);
  target->CalculateParameters(resizer::OperationParameters(kind), source.get());
  target->Resize(*source);
  target->FlushWrites();
}

}  // namespace BenchCopySupport
