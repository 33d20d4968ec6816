/*
 * Finds the home partition by comparing directory names: home names are taken from the root's
 * etc/passwd, then counted among the top-level entries of the candidate partitions. The highest
 * count wins. If no names can be read, no candidate is opened and the result is null.
 */
#include "boot/restore_linux/home_partition.h"

#include <memory>
#include <set>

#include "boot/restore_linux/device_texts.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/trace.h"

namespace RestoreAnywhere {

namespace {

constexpr int32_t kHomeTraceDebug = 1;
constexpr uint32_t kHomeTraceComponent = 29;

std::string ReadPasswd(i_dir& root) {
  std::unique_ptr<ri_dir> self(root.OpenDirectory(u"."));
  if (!self) return std::string();
  std::unique_ptr<ri_file> file(qir::OpenRelativeFile(*self, "etc/passwd"));
  if (!file || file->HasError()) return std::string();
  const uint64_t size = file->GetSize();
  if (size > kPasswdReadLimit) {
    // A huge or sparse file is no account list worth its memory.
    Common::TraceA(kHomeTraceDebug, kHomeTraceComponent, 0, "etc/passwd is too large; no home names read");
    return std::string();
  }
  std::string text(static_cast<size_t>(size), '\0');
  uint32_t count = 0;
  if (size > 0) file->Read(&text[0], static_cast<uint32_t>(size), count);
  return text;
}

// The set is taken by value because matches are erased from it, so a name counts at most once and
// the next partition starts with the full set.
size_t CountHomes(i_dir& top, std::set<std::u16string> names) {
  std::unique_ptr<i_dir::iterator> entries(top.CreateIterator());
  size_t count = 0;
  for (; entries && !entries->LastError().Failed(); entries->Next()) {
    const char16_t* name = entries->GetName();
    if (name && names.erase(name)) ++count;
  }
  return count;
}

}  // namespace

std::vector<std::string> SplitString(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  SplitText(text, separator, pieces);
  return pieces;
}

std::vector<std::u16string> HomeNamesOf(const std::string& passwd) {
  std::vector<std::u16string> names;
  for (const std::string& line : SplitString(passwd, '\n')) {
    const size_t at = line.find(":/home/");
    if (at == std::string::npos) continue;
    // In "ann:x:1000:1000::/home/ann:/bin/sh" the name starts 7 characters after the match and
    // runs to the next colon, giving "ann". A line without that closing colon is skipped.
    const size_t end = line.find(':', at + 7);
    if (end == std::string::npos) continue;
    names.push_back(WidenBytes(line.data() + at + 7, line.data() + end));
  }
  return names;
}

PartitionInfoPtr FindHomePartition(PartitionInfo& root, const RecordPairs& pairs) {
  i_dir* rootDir = root.GetRoot();
  const std::vector<std::u16string> homes = rootDir ? HomeNamesOf(ReadPasswd(*rootDir)) : std::vector<std::u16string>();
  if (homes.empty()) return PartitionInfoPtr();
  const std::set<std::u16string> names(homes.begin(), homes.end());
  size_t best = 0;
  PartitionInfoPtr chosen;
  for (const auto& pair : pairs) {
    // Partitions that already have a role are left out, so a recognised one cannot be chosen
    // again.
    if (!pair.first || pair.first->GetRole() != kRoleUnknown) continue;
    size_t count = 0;
    // A candidate that fails to open or list is passed over, and the search goes on with the
    // others.
    try {
      i_dir* top = pair.first->GetRoot();
      if (!top) continue;
      count = CountHomes(*top, names);
    } catch (const Common::Error&) {
      continue;
    }
    // The strict comparison keeps the earlier partition on a tie and never picks one with no
    // match.
    if (count > best) {
      best = count;
      chosen = pair.first;
    }
  }
  return chosen;
}

}  // namespace RestoreAnywhere
