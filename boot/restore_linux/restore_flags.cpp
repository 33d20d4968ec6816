/*
 * Finds the restore flags of a Linux partition by comparing its version file with the known
 * releases. Each release supplies a file path, a version text and flags; the first release whose
 * text starts a line of that file decides. Recognized partitions are remembered by identity, and 0
 * is returned when nothing matches or a Common::Error is thrown.
 */
#include "boot/restore_linux/restore_flags.h"

#include <memory>

#include "boot/grub/grub_device_texts.h"
#include "boot/restore_linux/detail/byte_text.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/trace.h"

namespace RestoreAnywhere {

namespace {

constexpr int32_t kFlagsTraceDebug = 1;
constexpr uint32_t kFlagsTraceComponent = 29;

bool Matches(i_dir& root, const LinuxVersionInfo& release) {
  std::unique_ptr<ri_dir> self(root.OpenDirectory(u"."));
  if (!self) return false;
  std::unique_ptr<ri_file> file(qir::OpenRelativeFile(*self, detail::NarrowText(release.GetVersionFilePath())));
  if (!file || file->HasError()) return false;
  const std::string version = release.GetVersionText();
  qir::ConfigLineReader lines(*file);
  std::string line;
  // Compares only the start of each line, so text after the version does not matter. A line
  // shorter than the version cannot match.
  while (lines.Next(line))
    if (line.compare(0, version.size(), version) == 0) return true;
  return false;
}

}  // namespace

uint32_t OSMetaProvider::GetFlags(const PartitionInfoPtr& partition) {
  if (!partition) return 0;
  const boost::shared_ptr<PartitionID> id = partition->GetPartitionID();
  // Compares identifiers and not pointers, so a new record of the same partition also hits.
  for (const auto& known : cache_)
    if (known.first && known.first->Equals(id)) return known.second;
  try {
    const Debian4Info debian4;
    const LinuxVersionInfo* releases[] = {&debian4};
    for (const LinuxVersionInfo* release : releases) {
      i_dir* root = partition->GetRoot();
      if (!root || !Matches(*root, *release)) continue;
      const uint32_t flags = release->GetFlags();
      // Only recognized releases are stored; after a mismatch or an error the next call reads the
      // partition again.
      cache_.emplace_back(id, flags);
      return flags;
    }
  } catch (const Common::Error& e) {
    Common::Error wrapped(COMMON_LINE_TAG, kErrRestoreFlags, "Failed to obtain bootability restore flags for Linux OS");
    // Keeps the original error as the cause, since the caller only sees 0 and the trace alone
    // tells a failure from an unrecognized system.
    wrapped.SetReason(e);
    // Error records below the threshold are dropped; the line still reaches
    // a debug tap.
    if (kFlagsTraceDebug >= Common::GetTraceThreshold()) {
      Common::TraceError(kFlagsTraceDebug, wrapped);
    } else {
      const std::u16string text = wrapped.Text() + u" (" + e.Text() + u")";
      Common::Trace(kFlagsTraceDebug, kFlagsTraceComponent, 0, text.c_str());
    }
  }
  return 0;
}

}  // namespace RestoreAnywhere
