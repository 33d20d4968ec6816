#include "hostlibs/host/archive_reader_loan.h"

#include <string>

#include "common/file.h"
#include "common/line_tag.h"
#include "engine/core/base/progress_observer.h"

namespace Host {

Common::Error EngineArchiveReader::Validate(Fdisk::ProgressObserver* progress) {
  ArchiveProgress report;
  if (progress != nullptr) report = [progress](uint64_t done, uint64_t total) { progress->OnProgress(done, total); };
  std::string why;
  if (reader_.Validate(why, report)) return Common::NoError;
  return Common::Error(COMMON_LINE_TAG, Common::kErrFileCorrupted, why.c_str());
}

}  // namespace Host
