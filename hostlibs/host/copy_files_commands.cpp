/*
 * Copies a file or a directory tree from one partition's file system into a directory of
 * another's, or lists what such a copy would take. The arguments fill two sides, source and
 * target; one hold on the disks is taken for both, each side's volume is then mounted, and the
 * paths are opened on the mounted trees. A dry run walks the source itself and prints it; a
 * committed run hands both directories to the plug-in and then flushes the target. The way out has
 * its order too: directories, trees, hold and components are released in that sequence.
 */
#include "hostlibs/host/copy_files_commands.h"

#include <boost/shared_ptr.hpp>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "component/entry/file_tree_access.h"
#include "component/entry/interface_map.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/file_tree_walk.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/plugin_components.h"

namespace Host {

namespace {

// The static is local to the function, so the helpers below and the command share one description,
// built at the first call.
const CommandSyntax& Syntax() {
  static const CommandSyntax syntax{
      "copy-files",
      "--disk N --partition P [PATH] --to-disk M --to-partition Q [--to PATH] [--commit]",
      "Copy the file or directory PATH (default /, the whole tree) of one partition's file system into the "
      "directory --to (default /) of another partition's, with the data, sparse runs, attributes, times, owner, "
      "mode and extended attributes both file systems keep. Files replace those of their name; directories merge. "
      "Without --commit nothing is written: the entries that would be copied are listed.",
      {{"--disk", "N", "the source disk, as view numbers them from 0"},
       {"--partition", "P", "the source partition, by the number view shows (from 1)"},
       {"--to-disk", "M", "the target disk"},
       {"--to-partition", "Q", "the target partition"},
       {"--to", "PATH", "the target directory, from the target's root (default /)"},
       {"--commit", nullptr, "write the copy; without it nothing is written"}},
      0,
      1};
  return syntax;
}

// One end of the copy. The numbers and `path` come from the arguments; `subject` and `root` are
// filled in by Mount, and until then `root` is null and must not be followed.
struct Side {
  uint64_t disk = 0;
  uint64_t partition = 0;
  std::string path = "/";
  std::string subject;  // image and partition, for error lines
  boost::shared_ptr<rio_dir> root;
};

bool ReadSide(const ParsedFlags& flags, const char* diskFlag, const char* partitionFlag, Side& side, FILE* err) {
  if (!NumberFlag(Syntax(), flags, diskFlag, side.disk, err) ||
      !NumberFlag(Syntax(), flags, partitionFlag, side.partition, err))
    return false;
  // The upper bound keeps Mount's cast to 32 bits exact: without it 4294967297 would become
  // partition 1.
  if (side.partition == 0 || side.partition > UINT32_MAX) {
    BadUsage(Syntax(), err, std::string(partitionFlag) + " needs a partition number from 1");
    return false;
  }
  return true;
}

// Finds the partition in the disk's listing and mounts its volume into side.root, writable only
// where the caller asks for it. The hold on the disks must already be taken.
bool Mount(Session& session, PluginComponents& components, ComponentManagement::FileTreeAccess& access, Side& side,
           bool writable) {
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components, side.disk, chosen);
  if (!disk) return false;
  side.subject = session.subject + ": partition " + std::to_string(side.partition);
  const Extent* partition = FindPartition(*disk, static_cast<uint32_t>(side.partition));
  // An extended partition is only a container for logical ones, so it is refused in the same way
  // as a number that is not there.
  if (!partition || partition->kind == "extended") {
    ReportError(session, session.subject, "no partition " + std::to_string(side.partition) + " with a file system");
    return false;
  }
  const Common::Error e = access.MountVolume(chosen.view.Child("ID").Text(), partition->id, writable, side.root);
  // Success without a root counts as a failure too, since the later steps follow side.root
  // unchecked. The error's own text comes first, and the reason behind it, if there is one, after
  // it.
  if (e.Failed() || !side.root) {
    std::string why = e.Failed() ? Common::ToUtf8(e.Text()) : std::string("the volume has no tree");
    if (e.Reason().Failed()) why += " " + ErrorLine(session, e.Reason());
    ReportError(session, side.subject, why);
    return false;
  }
  return true;
}

// The directory holding PATH and PATH's last name (empty for the root).
bool OpenSource(Session& session, Side& side, std::unique_ptr<rio_dir>& dir, std::u16string& leaf) {
  std::vector<std::u16string> names;
  std::string why;
  // The empty test comes first, so that path[0] is read only from a path that has one. When
  // SplitTreePath is not reached, `why` is still empty and the fixed text is reported.
  if (side.path.empty() || side.path[0] != '/' || !SplitTreePath(side.path, names, why)) {
    ReportError(session, side.subject, side.path + ": " + (why.empty() ? "not a path from the root" : why));
    return false;
  }
  // For /a/b the leaf is b and only a is left in `names`, so the parent directory is what gets
  // opened; the copy call takes that directory and the leaf. For / both stay empty and the root
  // itself is opened.
  if (!names.empty()) {
    leaf = names.back();
    names.pop_back();
  }
  dir = OpenTreeDirectory(*side.root, names, why);
  if (!dir) {
    ReportError(session, side.subject, side.path + ": " + why);
    return false;
  }
  if (leaf.empty()) return true;
  // The leaf is looked up now, so that a wrong name fails before anything is listed or copied. The
  // reason sits on the iterator if there is one, else on the directory.
  std::unique_ptr<i_dir::iterator> at(dir->GetEntryIterator(leaf.c_str()));
  if (!at || at->HasError()) {
    ReportError(session, side.subject,
                side.path + ": " + TakeReason(at ? static_cast<file_object&>(*at) : *dir, "no such file or directory"));
    return false;
  }
  return true;
}

// Unlike the source, the whole path must name a directory, and one that exists already: no last
// name is split off.
bool OpenTarget(Session& session, Side& side, std::unique_ptr<rio_dir>& dir) {
  std::vector<std::u16string> names;
  std::string why;
  if (side.path.empty() || side.path[0] != '/' || !SplitTreePath(side.path, names, why)) {
    ReportError(session, side.subject, side.path + ": " + (why.empty() ? "not a path from the root" : why));
    return false;
  }
  dir = OpenTreeDirectory(*side.root, names, why);
  std::unique_ptr<i_dir::iterator> self(dir ? dir->GetSelfIterator() : nullptr);
  // An opened directory is not enough: its own entry must be readable and of a directory kind.
  if (!dir || !self || self->HasError() || !EntryKinds::IsDirectory(self->GetKind())) {
    ReportError(session, side.subject,
                side.path + ": " + (why.empty() ? std::string("no such directory") : why));
    return false;
  }
  return true;
}

// The dry run's listing: every entry below `dir` (or the one named).
bool List(Session& session, const Side& side, i_dir& dir, const std::u16string& prefix, uint64_t& count,
          uint64_t& bytes) {
  std::unique_ptr<i_dir::iterator> at(dir.CreateIterator());
  if (!at) {
    // No iterator together with no error, or with end of file, is taken as an empty directory: a
    // success with nothing printed.
    const Common::Error e = dir.TakeError();
    if (!e.Failed() || e.Code() == Common::kErrFileEnd) return true;
    ReportError(session, side.subject, Common::ToUtf8JoiningPairs(prefix) + ": " + ErrorLine(session, e));
    return false;
  }
  for (; !at->HasError(); at->Next()) {
    const char16_t* name = at->GetName();
    // Fetching the name can itself set an error. Leaving the loop hands it to the check below
    // instead of printing a nameless entry.
    if (at->HasError()) break;
    const std::u16string path = prefix + u"/" + (name ? name : u"");
    const bool directory = EntryKinds::IsDirectory(at->GetKind());
    std::fprintf(session.out, "%s%s\n", Common::ToUtf8JoiningPairs(path).c_str(), directory ? "/" : "");
    ++count;
    if (!directory) bytes += at->GetSize();
    // Other kinds that IsDirectory accepts get their slash and are counted, but are not entered;
    // only the plain kind is walked.
    if (directory && at->GetKind() == EntryKinds::kDirectory) {
      std::unique_ptr<ri_dir> child(dir.OpenDirectoryAt(at.get()));
      if (!child) {
        ReportError(session, side.subject, Common::ToUtf8JoiningPairs(path) + ": " + TakeReason(dir, "cannot be opened"));
        return false;
      }
      // `count` and `bytes` are references shared by the whole recursion, so they end as totals
      // over all levels.
      if (!List(session, side, *child, path, count, bytes)) return false;
    }
  }
  // The loop ends only on an error, and end of file is the normal one. With any other the listing
  // is incomplete, so the run fails.
  const Common::Error e = at->TakeError();
  if (e.Code() == Common::kErrFileEnd) return true;
  ReportError(session, side.subject, Common::ToUtf8JoiningPairs(prefix) + ": " + ErrorLine(session, e));
  return false;
}

// Receives the plug-in's calls during CopyFiles, prints each entry to the error stream and keeps
// the figures for the closing line. `last` also names the entry a failed copy had reached.
class ProgressLines : public ComponentManagement::FileCopyProgress {
 public:
  explicit ProgressLines(FILE* err) : err_(err) {}
  void OnEntry(const char16_t* path) override {
    last = path ? path : u"";
    ++entries;
    std::fprintf(err_, "copying %s\n", Common::ToUtf8JoiningPairs(last).c_str());
  }
  // Keeps the highest figure seen: reports of 4096 and then 1024 leave 4096.
  void OnBytes(uint64_t done) override { bytes = done > bytes ? done : bytes; }

  std::u16string last;
  uint64_t entries = 0;
  uint64_t bytes = 0;

 private:
  FILE* err_;
};

}  // namespace

int CopyFilesBetweenPartitions(Session& session, int argc, char** argv) {
  const CommandSyntax& syntax = Syntax();
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  if (!RequireFlags(syntax, flags, {"--disk", "--partition", "--to-disk", "--to-partition"}, session.err))
    return kBadUsage;
  // Declared first, so that they go last: the trees go before the disks'
  // hold, and the hold before the plug-in's components.
  PluginComponents components;
  boost::shared_ptr<void> hold;
  Side from, to;
  if (!ReadSide(flags, "--disk", "--partition", from, session.err) ||
      !ReadSide(flags, "--to-disk", "--to-partition", to, session.err))
    return kBadUsage;
  if (!flags.Positional().empty()) from.path = flags.Positional()[0];
  if (flags.Has("--to")) to.path = flags.Value("--to");
  const bool commit = flags.Has("--commit");
  // Compared by number alone, so the mistake is refused before the plug-in is loaded or a disk is
  // held.
  if (from.disk == to.disk && from.partition == to.partition) {
    BadUsage(syntax, session.err, "the source and the target are the same partition");
    return kBadUsage;
  }

  if (!LoadComponents(session, components)) return kFailed;
  // The interface is asked for by name through Cast; a null `access` covers both an absent
  // component and one without this interface.
  Core::ComponentList::Entry* entry = components.Find(kDiskManagerId);
  auto* access = entry ? static_cast<ComponentManagement::FileTreeAccess*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<ComponentManagement::FileTreeAccess>()))
                       : nullptr;
  if (!access) {
    ReportError(session, session.subject, "the plug-in offers no access to file trees");
    return kFailed;
  }
  // One hold for both sides, taken before the view is read.
  const Common::Error held = access->HoldDisks(commit, hold);
  if (held.Failed()) {
    ReportError(session, session.subject, ErrorLine(session, held));
    return kFailed;
  }
  // The source is mounted read-only even in a committed run; the target is writable only with
  // --commit.
  if (!Mount(session, components, *access, from, false) || !Mount(session, components, *access, to, commit))
    return kFailed;
  std::unique_ptr<rio_dir> source, target;
  std::u16string leaf;
  if (!OpenSource(session, from, source, leaf) || !OpenTarget(session, to, target)) return kFailed;

  if (!commit) {
    uint64_t count = 0, bytes = 0;
    // An empty leaf means the whole tree: its entries are listed with an empty prefix, as /name,
    // and the root itself is not counted.
    if (leaf.empty()) {
      if (!List(session, from, *source, u"", count, bytes)) return kFailed;
    } else {
      std::unique_ptr<i_dir::iterator> at(source->GetEntryIterator(leaf.c_str()));
      const bool directory = at && EntryKinds::IsDirectory(at->GetKind());
      std::fprintf(session.out, "%s%s\n", from.path.c_str(), directory ? "/" : "");
      // The named file or directory is an entry itself; List then adds what is below it.
      ++count;
      if (directory) {
        std::unique_ptr<ri_dir> child(source->OpenDirectoryAt(at.get()));
        std::u16string prefix;
        // Trailing slashes are cut off next, since List puts one before each name: /docs/ becomes
        // /docs, and its entry a is shown as /docs/a.
        Common::Utf8ToUtf16(prefix, from.path);
        while (!prefix.empty() && prefix.back() == u'/') prefix.pop_back();
        if (!child || !List(session, from, *child, prefix, count, bytes)) return kFailed;
      } else if (at) {
        bytes += at->GetSize();
      }
    }
    std::fprintf(session.out, "would copy %" PRIu64 " entries, %" PRIu64 " bytes, into %s (nothing written; add --commit)\n",
                 count, bytes, to.path.c_str());
    return 0;
  }

  // An ext target lands the whole copy in one ordered sync at the flush;
  // its batch stays sound when the copy replaces files (a change that frees
  // commits at once).
  uint32_t named[16] = {ControlCode('G', 'F', 'S', 'T')};
  // The buffer carries the code in and the file system's name out, as UTF-16 text from the second
  // word on. It starts zeroed, so a short answer is still terminated.
  to.root->Control(named);
  if (!to.root->TakeError().Failed() && std::u16string(reinterpret_cast<const char16_t*>(named + 1)).rfind(u"Ext", 0) == 0) {
    uint32_t batch[16] = {ControlCode('B', 'T', 'C', 'H')};
    to.root->Control(batch);
    // Clears any error the request left, which the check after the flush would otherwise take for
    // its own.
    to.root->TakeError();
  }
  ProgressLines progress(session.err);
  bool pendingRename = false;
  // A null leaf asks for the whole of `source`. `pendingRename` only changes the closing line; it
  // does not make the run fail.
  const Common::Error e =
      access->CopyFiles(*source, leaf.empty() ? nullptr : leaf.c_str(), *target, &progress, pendingRename);
  // What was copied reaches the target's device whatever the outcome.
  uint32_t flush[16] = {ControlCode('D', 'M', 'N', 'T')};
  to.root->Control(flush);
  // Collected before the copy's result is looked at, but reported only if the copy itself
  // succeeded; otherwise the copy's error is the one shown.
  const std::string flushFailure = to.root->HasError() ? TakeReason(*to.root, "the changes could not be written") : "";
  if (e.Failed()) {
    // If the copy failed before it reported an entry, the source path stands in for the name.
    const std::string where = progress.last.empty() ? from.path : Common::ToUtf8JoiningPairs(progress.last);
    ReportError(session, from.subject + " -> " + to.subject, where + ": " + ErrorLine(session, e));
    return kFailed;
  }
  if (!flushFailure.empty()) {
    ReportError(session, to.subject, flushFailure);
    return kFailed;
  }
  std::fprintf(session.out, "copied %" PRIu64 " entries, %" PRIu64 " bytes, into %s%s\n", progress.entries,
               progress.bytes, to.path.c_str(), pendingRename ? " (a replacement waits for the next start)" : "");
  return 0;
}

}  // namespace Host
