#include "engine/platform/resume_folder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/resume_record.h"
#include "common/text.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"

namespace Fdisk {
namespace Resume {
namespace {

std::mutex g_mutex;
std::string g_folder;

[[noreturn]] void Refuse(const std::string& folder, int reason) {
  FormatMessage text(Common::Msg(Messages::kUnsafeFolder));
  text << Common::ToUtf16(folder);
  Common::Error error(COMMON_LINE_TAG, Codes::kUnsafeFolder, text.Text().c_str());
  if (reason != 0) error.SetSystemReason(reason);
  Error::Throw(error);
}

// A finished record is removed; true once it is gone.
bool IsFinished(const std::string& path, const Common::Resume::Disk& disk, SimpleDisk& device) {
  if (disk.sectorSize != device.GetSectorSize() || disk.sectorCount != device.GetMaxAbsSector() + 1) return false;
  bool nothing = false;
  const Common::Error checked = Common::Resume::ReplayChangesNothing(
      path, disk,
      [&device](uint64_t first, uint64_t count, void* bytes) { return device.IoOp(DiskOp::Read, first, bytes, count); },
      nothing);
  if (checked.Failed() || !nothing) return false;
  const Common::Error removed = Common::Resume::RemoveRecord(path);
  if (removed.Failed()) {
    Common::TraceError(Log::kWarningLevel, removed);
    return false;
  }
  return true;
}

}  // namespace

void SetFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_folder = folder;
}

std::string GetFolder() {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_folder.empty()) return g_folder;
  }
  const char* given = std::getenv("CORVANE_STATE_DIR");
  if (given != nullptr && given[0] != '\0') return given;
  return Common::Resume::kDefaultFolder;
}

void PrepareFolder(const std::string& folder) {
  if (folder.empty()) Refuse(folder, ENOENT);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) Refuse(folder, errno);
    // Only the last component is made: a missing parent is the setting's
    // fault, not ours to guess at.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) Refuse(folder, errno);
    if (stat(folder.c_str(), &st) != 0) Refuse(folder, errno);
  }
  if (!S_ISDIR(st.st_mode)) Refuse(folder, ENOTDIR);
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) Refuse(folder, EPERM);
}

std::vector<std::string> PendingRecordsFor(const std::string& folder, const SectorOrigin& storage,
                                           SimpleDisk* device) {
  // Nothing is written to a disk before this flush holds (the gate waits
  // for it), so it goes on beside the change's reading.
  Common::Resume::FlushListingBeside(folder);
  std::vector<std::string> pending;
  for (const std::string& path : Common::Resume::ListRecords(folder)) {
    Common::Resume::Record record;
    const Common::Error read = Common::Resume::ReadRecord(path, record);
    if (read.Failed()) {
      Common::TraceError(Log::kWarningLevel, read);
      continue;
    }
    for (const Common::Resume::Disk& disk : record.disks) {
      // An address names storage of the process that wrote the record only.
      if (disk.originKind == static_cast<uint32_t>(SectorOrigin::Kind::kAddress)) continue;
      if (disk.originKind == static_cast<uint32_t>(storage.kind) && disk.originFirst == storage.first &&
          disk.originSecond == storage.second) {
        if (device != nullptr && record.disks.size() == 1 && IsFinished(path, disk, *device)) break;
        pending.push_back(path);
        break;
      }
    }
  }
  return pending;
}

}  // namespace Resume
}  // namespace Fdisk
