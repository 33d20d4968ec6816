/*
 * Runs the commands that read and change files inside a partition of a disk image or device: ls,
 * cat, cp-out, put, mkdir, rm, mv, short names, security descriptors, backup and restore. A
 * command parses its flags into a FileTarget, and MountedPartition takes the hold on the disks,
 * finds the partition and mounts its tree. Changing commands go through StartChange, which opens
 * the parent of PATH, and end in FinishChange, which prints a dry run or runs the command's lambda
 * and then flushes. Errors of the tree stay on the object that was asked, so a call on a directory
 * is followed by reading its outcome from that same directory. What can be refused is refused
 * before the lambda runs, so a dry run meets the same refusals as a commit.
 */
#include "hostlibs/host/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/text.h"
#include "component/entry/file_tree_access.h"
#include "component/entry/interface_map.h"
#include "fsdrivers/framework/entry_requests.h"
#include "hostlibs/host/backup_archive.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/file_change.h"
#include "hostlibs/host/file_replace.h"
#include "hostlibs/host/file_tree_walk.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/plugin_components.h"

namespace Host {

// The count `positional` is handed over twice, as the least and the most bare arguments, which
// makes it exact.
CommandSyntax FileSyntax(const char* command, const char* synopsis, const char* description, size_t positional,
                         bool changes, std::vector<FlagSpec> extra) {
  std::vector<FlagSpec> flags = {
      {"--disk", "N", "the disk, as view numbers them from 0"},
      {"--partition", "P", "the partition, by the number view shows (as Linux names it, from 1)"},
  };
  flags.insert(flags.end(), extra.begin(), extra.end());
  // Listed for changing commands alone; a reading command has no such flag, so its FileTarget
  // keeps commit false and its mount is read-only.
  if (changes) flags.push_back({"--commit", nullptr, "write the change; without it nothing is written"});
  return CommandSyntax{command, synopsis, description, flags, positional, positional};
}

// On false, `status` is the exit status the command returns as it stands. ParseFlags sets it for
// its own outcomes; the checks after it share the kBadUsage set in advance, and 0 is stored once
// all have passed.
bool ParseFileTarget(Session& session, const CommandSyntax& syntax, int argc, char** argv, FileTarget& t,
                     ParsedFlags& flags, int& status) {
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return false;
  status = kBadUsage;
  if (!RequireFlags(syntax, flags, {"--disk", "--partition"}, session.err)) return false;
  if (!NumberFlag(syntax, flags, "--disk", t.disk, session.err) ||
      !NumberFlag(syntax, flags, "--partition", t.partition, session.err))
    return false;
  // The upper bound matters because Open narrows the number to 32 bits: 4294967297 would otherwise
  // turn into partition 1. Zero is refused since partitions count from 1, unlike disks.
  if (t.partition == 0 || t.partition > UINT32_MAX) {
    BadUsage(syntax, session.err, "--partition needs a partition number from 1, not " + flags.Value("--partition"));
    return false;
  }
  t.commit = flags.Has("--commit");
  t.args = flags.Positional();
  status = 0;
  return true;
}

// The returned pointer is borrowed from a component held in `components`, so that object has to
// outlive its use; MountedPartition keeps its own as a member for this reason.
ComponentManagement::FileTreeAccess* FindFileTreeAccess(Session& session, PluginComponents& components) {
  if (!LoadComponents(session, components)) return nullptr;
  Core::ComponentList::Entry* entry = components.Find(kDiskManagerId);
  auto* access = entry ? static_cast<ComponentManagement::FileTreeAccess*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<ComponentManagement::FileTreeAccess>()))
                       : nullptr;
  if (!access) ReportError(session, session.subject, "the plug-in offers no access to file trees");
  return access;
}

// The steps depend on each other: the access gives the hold, the hold makes the view current, the
// view gives the ids, and the ids give the mount. On failure the hold stays with this object until
// it is destroyed.
bool MountedPartition::Open(Session& session, const FileTarget& t, bool writable) {
  ComponentManagement::FileTreeAccess* access = FindFileTreeAccess(session, components_);
  if (!access) return false;
  // Held before the view is read: a change waits for another program's
  // change and then reads what it left, never what was there before.
  const Common::Error held = access->HoldDisks(writable, hold_);
  if (held.Failed()) {
    ReportError(session, session.subject, ErrorLine(session, held));
    return false;
  }
  ChosenDisk chosen;
  const DiskListing* disk = ChooseDisk(session, components_, t.disk, chosen);
  if (!disk) return false;
  subject_ = session.subject + ": partition " + std::to_string(t.partition);
  const Extent* partition = FindPartition(*disk, static_cast<uint32_t>(t.partition));
  // An extended partition is a container for logical ones and has no file system of its own, so it
  // is answered like a number that does not exist.
  if (!partition || partition->kind == "extended") {
    ReportError(session, session.subject, "no partition " + std::to_string(t.partition) + " with a file system");
    return false;
  }
  const std::string viewId = chosen.view.Child("ID").Text();
  const Common::Error error = access->MountVolume(viewId, partition->id, writable, root_);
  // A mount may report no error and still yield no tree; MountFailure has a text for that case, so
  // both end here.
  if (error.Failed() || !root_) {
    ReportError(session, subject_, MountFailure(session, error));
    return false;
  }
  return true;
}

// Wraps the other overload for callers that report at once; PutFile hands the other one down as a
// callback, where the reason has to travel back as text.
bool MountedPartition::FlushAll(Session& session) {
  std::string why;
  if (FlushAll(why)) return true;
  ReportError(session, subject_, why);
  return false;
}

// The request goes to the root of the tree, and success is read from the root's error state, not
// from a return value. An error left on the root by an earlier call would be taken for a failed
// flush.
bool MountedPartition::FlushAll(std::string& why) {
  uint32_t request[16] = {ControlCode('D', 'M', 'N', 'T')};
  root_->Control(request);
  if (!root_->HasError()) return true;
  why = TakeReason(*root_, "the changes could not be written");
  return false;
}

void MountedPartition::BatchChanges() {
  uint32_t request[16] = {ControlCode('B', 'T', 'C', 'H')};
  root_->Control(request);
  // The answer is taken and dropped, so that a driver's refusal of batches is not met later as the
  // failure of a real change or of the flush.
  root_->TakeError();
}

// The mount's own text first: it says which way of mounting failed.
std::string MountedPartition::MountFailure(const Session& session, const Common::Error& error) {
  if (!error.Failed()) return "the volume has no tree";
  std::string line = Common::ToUtf8(error.Text());
  // The outer error says which way of mounting failed and its reason is added after a space, so
  // the line reads from the general to the particular.
  if (error.Reason().Failed()) line += " " + ErrorLine(session, error.Reason());
  return line;
}

namespace {

// PATH split into names; a path that does not start at the volume's root
// is refused, not read from it.
bool SplitVolumePath(const std::string& path, std::vector<std::u16string>& names, std::string& why) {
  // An empty path is tested first, since path[0] of it says nothing, and is shown as a pair of
  // quotes so that the error line still names something.
  if (path.empty() || path[0] != '/') {
    why = (path.empty() ? std::string("\"\"") : path) +
          ": not a path from the volume's root; paths on the volume start with '/'";
    return false;
  }
  return SplitTreePath(path, names, why);
}

}  // namespace

// The parent directory of PATH and its last name; false after the error.
bool OpenParent(Session& session, MountedPartition& m, const std::string& path, std::unique_ptr<rio_dir>& parent,
                std::u16string& leaf) {
  // For "/a/b/c" the names are a, b, c: `leaf` becomes c and `parent` is opened on a, b. For "/c"
  // the parent is the root. Whether the leaf itself exists is not asked here; StartChange and
  // CatFile do that.
  std::vector<std::u16string> names;
  std::string why;
  if (!SplitVolumePath(path, names, why)) {
    ReportError(session, m.Subject(), why);
    return false;
  }
  // The path "/" splits into no names. Commands that accept the root have to catch it before they
  // call this.
  if (names.empty()) {
    ReportError(session, m.Subject(), path + ": the root has no parent");
    return false;
  }
  leaf = names.back();
  names.pop_back();
  parent = OpenTreeDirectory(m.Root(), names, why);
  if (!parent) {
    ReportError(session, m.Subject(), why);
    return false;
  }
  // Here the parent is the mounted root itself, which needs no proof that it exists.
  if (names.empty()) return true;
  // A directory opened by its path alone need not exist: ask for it, so a
  // dry run does not promise a change below nothing.
  std::string shown;
  for (const std::u16string& n : names) shown += "/" + Common::ToUtf8JoiningPairs(n);
  // The iterator stands on the directory's own entry, so it can answer both whether the directory
  // exists and what kind it is.
  std::unique_ptr<i_dir::iterator> self(parent->GetSelfIterator());
  if (!self || self->HasError()) {
    // When there is an iterator the reason lies on it; when none came back, the parent directory
    // holds the reason.
    ReportError(session, m.Subject(),
                shown + ": " + TakeReason(self ? static_cast<file_object&>(*self) : *parent, "no such directory"));
    return false;
  }
  if (!EntryKinds::IsDirectory(self->GetFileType())) {
    ReportError(session, m.Subject(), shown + ": is not a directory");
    return false;
  }
  return true;
}


// The fork is opened by a control request to the directory, which names the entry and the fork and
// brings the file back in the request. The caller owns the result; null means `why` is set.
std::unique_ptr<rio_file> OpenNamedFork(rio_dir& dir, const std::u16string& leaf, const std::string& fork,
                                        const std::string& path, std::string& why) {
  std::u16string name;
  if (fork.empty() || !Common::Utf8ToUtf16(name, fork)) {
    why = path + ": the fork name " + fork + " is not UTF-8 text";
    return nullptr;
  }
  // The request borrows the characters of `leaf` and `name`; both live past the Control call, so
  // the pointers stay valid while the driver reads them.
  OpenForkRequest request{ControlCode('O', 'F', 'R', 'K'), 0, leaf.c_str(), name.c_str(), nullptr};
  dir.Control(&request);
  // Taken over before any check, so a file handed back together with an error is closed too.
  std::unique_ptr<rio_file> file(request.file);
  if (!file || dir.HasError()) {
    file.reset();
    why = path + ": " + TakeReason(dir, "has no such fork");
  }
  return file;
}

namespace {

// For mkdir of /x this prints "would make the directory /x (nothing written; add --commit)", so
// callers word `what` as a bare verb phrase.
void DryRun(Session& session, const std::string& what) {
  std::fprintf(session.out, "would %s (nothing written; add --commit)\n", what.c_str());
}

}  // namespace

int ListFiles(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("ls", "--disk N --partition P PATH [-l] [-R]",
                 "List a directory of the partition's file system ('/' is its root).", 1, false,
                 {{"-l", nullptr, "show each entry's kind, size, modification time (UTC) and link target"}, {"-R", nullptr, "list the directories below too"}});
  FileTarget t;
  ParsedFlags flags;
  int status = 0;
  if (!ParseFileTarget(session, syntax, argc, argv, t, flags, status)) return status;
  MountedPartition m;
  if (!m.Open(session, t, false)) return kFailed;
  std::vector<std::u16string> names;
  std::string why;
  std::unique_ptr<rio_dir> dir;
  // When the split fails, `dir` stays null and `why` is already set, so one error branch serves
  // both a bad path and a directory that cannot be opened.
  if (SplitVolumePath(t.args[0], names, why)) dir = OpenTreeDirectory(m.Root(), names, why);
  if (!dir) {
    ReportError(session, m.Subject(), why);
    return kFailed;
  }
  std::string shown = "/";
  // The slash is left out after the bare root: names a and b give "/a" and then "/a/b", not
  // "//a/b".
  for (const std::u16string& n : names) shown += (shown == "/" ? "" : "/") + Common::ToUtf8JoiningPairs(n);
  if (!ListTree(*dir, shown, flags.Has("-l"), flags.Has("-R"), session.out, why)) {
    ReportError(session, m.Subject(), why);
    return kFailed;
  }
  return 0;
}

int CatFile(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("cat", "--disk N --partition P PATH [--fork NAME]", "Print a file of the partition's file system.", 1,
                 false, {{"--fork", "NAME", "print the named fork of PATH instead (rsrc: the resource fork)"}});
  FileTarget t;
  ParsedFlags flags;
  int status = 0;
  if (!ParseFileTarget(session, syntax, argc, argv, t, flags, status)) return status;
  MountedPartition m;
  if (!m.Open(session, t, false)) return kFailed;
  std::unique_ptr<rio_dir> parent;
  std::u16string leaf;
  if (!OpenParent(session, m, t.args[0], parent, leaf)) return kFailed;
  std::string other;
  // Stops only when the tree found an entry that goes by another name. A missing name passes, and
  // opening it below gives the file system's own reason.
  if (Exists(*parent, leaf, other) && !other.empty()) {
    ReportError(session, m.Subject(), t.args[0] + ": " + other);
    return kFailed;
  }
  std::unique_ptr<ri_file> file;
  if (flags.Has("--fork")) {
    std::string why;
    file = OpenNamedFork(*parent, leaf, flags.Value("--fork"), t.args[0], why);
    if (!file) {
      ReportError(session, m.Subject(), why);
      return kFailed;
    }
  } else {
    file.reset(parent->OpenFile(leaf.c_str(), false));
    if (!file) {
      ReportError(session, m.Subject(), t.args[0] + ": " + TakeReason(*parent, "cannot be opened"));
      return kFailed;
    }
  }
  std::string why;
  // The data goes straight to the output as it is read, so a failure midway may come after part of
  // the file was printed; the exit status tells.
  if (!WriteFileOut(*file, session.out, why)) {
    ReportError(session, m.Subject(), t.args[0] + ": " + why);
    return kFailed;
  }
  return 0;
}

int CopyOut(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("cp-out", "--disk N --partition P PATH DEST [--no-sync]",
                 "Copy a file or a directory tree of the partition's file system to DEST, which must not exist. "
                 "Symbolic links are made as links, never followed; FIFOs, sockets and devices are made as "
                 "cp -a makes them, and a device that cannot be made without root is named as skipped while the "
                 "rest is copied (exit 1). Nothing is written outside DEST: an entry whose name could leave it, "
                 "a directory met again on its own path or directories nested too deep stop the copy. It ends "
                 "once the copy is on the disk (a barrier of DEST's file system), so what it reports copied "
                 "survives a power cut.",
                 2, false,
                 {{"--no-sync", nullptr,
                   "copy as cp does: end once the copy is in the page cache, without waiting for the disk "
                   "(errors met are still reported)"}});
  FileTarget t;
  ParsedFlags flags;
  int status = 0;
  if (!ParseFileTarget(session, syntax, argc, argv, t, flags, status)) return status;
  MountedPartition m;
  if (!m.Open(session, t, false)) return kFailed;
  std::vector<std::u16string> names;
  std::string why;
  if (!SplitVolumePath(t.args[0], names, why)) {
    ReportError(session, m.Subject(), why);
    return kFailed;
  }
  std::u16string leaf;
  // For "/" there is no name to take off: `leaf` stays empty and the parent is the root, which is
  // how CopyEntryOut is asked for the whole volume.
  if (!names.empty()) {
    leaf = names.back();
    names.pop_back();
  }
  std::unique_ptr<rio_dir> parent = OpenTreeDirectory(m.Root(), names, why);
  CopyOptions options;
  // Copies wait for the disk unless --no-sync is given, so the flag is turned round here.
  options.durable = !flags.Has("--no-sync");
  std::vector<std::string> skipped;
  options.skipped = &skipped;
  // With no parent, `why` comes from OpenTreeDirectory; otherwise it comes from the copy. The
  // order of the test keeps a null parent from being used.
  if (!parent || !CopyEntryOut(*parent, leaf, t.args[1], options, why)) {
    ReportError(session, m.Subject(), why);
    return kFailed;
  }
  for (const std::string& path : skipped)
    ReportError(session, path, "a device is made only by root: skipped, the rest is copied");
  // A copy that skipped devices is complete otherwise, yet it exits as failed so that a script
  // notices.
  return skipped.empty() ? 0 : kFailed;
}

// Shared start of the commands that act on one entry. `pathArg` is the index of PATH among the
// bare arguments: 0 for rm, 1 for put, where SRC comes first. GetSecurity and BackupEntry use it
// too, without --commit, for its path checks. On false the error is printed already and `status`
// is set.
bool StartChange(Session& session, const CommandSyntax& syntax, int argc, char** argv, size_t pathArg, Needs needs,
                 Change& c, int& status) {
  if (!ParseFileTarget(session, syntax, argc, argv, c.t, c.flags, status)) return false;
  // Set in advance for each early return below; the two successful ends set it back to 0.
  status = kFailed;
  // A dry run mounts for reading and takes a shared hold, so it cannot change the volume even by
  // mistake.
  if (!c.m.Open(session, c.t, c.t.commit)) return false;
  const std::string& path = c.t.args[pathArg];
  if (needs == Needs::kExistingOrRoot) {
    std::vector<std::u16string> names;
    std::string why;
    // A bad path falls through with its reason unused, because OpenParent splits the path again
    // and reports it.
    if (SplitVolumePath(path, names, why) && names.empty()) {
      c.root = c.exists = c.leafIsDirectory = true;
      status = 0;
      return true;
    }
    // Whatever is not the root has to exist, so from here the case is the ordinary one.
    needs = Needs::kExisting;
  }
  if (!OpenParent(session, c.m, path, c.parent, c.leaf)) return false;
  std::string other;
  // Both facts are kept in the Change, as put decides by them between a new file, a replacement
  // and a refusal.
  const bool exists = c.exists = Exists(*c.parent, c.leaf, other, &c.leafIsDirectory);
  // Nothing is done to an entry the path does not name exactly.
  if (!other.empty()) {
    ReportError(session, c.m.Subject(), path + ": " + other);
    return false;
  }
  if (needs == Needs::kExisting && !exists) {
    ReportError(session, c.m.Subject(), path + ": no such entry");
    return false;
  }
  if (needs == Needs::kNothing && exists) {
    ReportError(session, c.m.Subject(), path + ": exists already");
    return false;
  }
  status = 0;
  return true;
}

// `act` runs only with --commit, so checks that a dry run should make too belong before this call.
// Its lambda may capture the caller's locals by reference, since it is called before this returns.
int FinishChange(Session& session, Change& c, const std::string& what, const std::function<bool(std::string&)>& act) {
  if (!c.t.commit) {
    DryRun(session, what);
    return 0;
  }
  std::string why;
  if (!act(why)) {
    ReportError(session, c.m.Subject(), why);
    return kFailed;
  }
  // The parent directory is let go before the flush, and the mount then writes out what is left.
  // After this line c.parent is null.
  c.parent.reset();
  return c.m.FlushAll(session) ? 0 : kFailed;
}

namespace {

// The bytes of `fd` as the new file `leaf` of `parent` (a file of put -R),
// or as its fork `fork`. A file made here that cannot be filled goes
// again: no part of a copy is left under its name.
bool CopyIn(int fd, rio_dir& parent, const std::u16string& leaf, const std::string& source, const std::string& path,
            const std::string& fork, std::vector<char>& buffer, const VolumeSpace& space, std::string& why) {
  // Turns true only once this call has created the file, so dropMade cannot delete a file that was
  // there before.
  bool made = false;
  const auto dropMade = [&] {
    if (!made) return;
    parent.DeleteFile(leaf.c_str());
    // The deletion's own error is cleared and not reported: `why` already holds the failure that
    // matters, and the parent must not carry a stale error into its next call.
    parent.TakeError();
  };
  std::unique_ptr<rio_file> file;
  if (fork.empty()) {
    file.reset(parent.CreateFile(leaf.c_str(), false, nullptr));
    // The comma form, used throughout below, runs the call for the reason it writes to `why`,
    // drops its result and returns false.
    if (!file) return SpaceOutcome(parent, path, "cannot be created", space, why), false;
    made = true;
  } else {
    // The fork of an existing file, or of an empty one made for it; its data
    // fork is kept.
    if (!Exists(parent, leaf)) {
      std::unique_ptr<rio_file> empty(parent.CreateFile(leaf.c_str(), false, nullptr));
      if (!empty) return Outcome(parent, path, "cannot be created", why), false;
      made = true;
      // The empty file is flushed and closed before its fork is opened through the directory by
      // name, so the entry is in place when the request looks for it.
      empty->Flush();
      const bool flushed = Outcome(*empty, path, "cannot be created", why);
      empty.reset();
      if (!flushed) return dropMade(), false;
    }
    file = OpenNamedFork(parent, leaf, fork, path, why);
    if (!file) return dropMade(), false;
    // An old fork is emptied first: 40 bytes written over a fork of 100 would otherwise leave its
    // last 60 behind them.
    file->SetSize(0);
    // The fork is closed before dropMade, which deletes the file when it was made for this fork
    // and does nothing when it existed already.
    if (!Outcome(*file, path, "cannot be written", why)) return file.reset(), dropMade(), false;
  }
  if (FillFile(fd, *file, source, path, buffer, space, why)) return true;
  // Closed first: no driver deletes a file still open.
  file.reset();
  dropMade();
  return false;
}

// A local folder as put -R copies it: folders and regular files only.
struct LocalEntry {
  // The name as the local file system spells it, used to open the entry again; `wide` is the same
  // name in the form the volume takes.
  std::string name;
  std::u16string wide;
  bool directory = false;
  // The size seen while planning, which feeds the free-space check; it stays 0 for a folder.
  uint64_t size = 0;
  // In byte order of the local names, so the same folder is copied in the same order each time.
  std::vector<LocalEntry> below;
};

// Totals over the whole tree, without the top folder. A folder holding one subfolder and two files
// of 10 and 20 bytes gives 1, 2 and 30, and PutTree adds one to report 2 folders.
struct LocalCounts {
  uint64_t folders = 0, files = 0, bytes = 0;
};

// Closes its descriptor at the end of the scope; -1 stands for none. A copy of this struct would
// close the same number twice, so functions are passed the bare `fd`.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

constexpr char kKernelFiles[] =
    "is one of the kernel's own files (/proc, /sys), whose size says nothing of what a read gives; put copies "
    "regular files";

// File systems whose files are the kernel's interfaces: a read of one may
// give nothing, fail, or never end.
bool OnKernelFileSystem(int fd) {
  struct statfs fs {};
  // When the file system cannot be asked, the file counts as an ordinary one and the copy goes on.
  if (fstatfs(fd, &fs) != 0) return false;
  // The field is signed and may be 32 bits wide, where a constant with its top bit set, such as
  // BPF_FS_MAGIC, would compare as negative; the cast makes both sides unsigned.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
      return true;
    default:
      return false;
  }
}

// What a local entry is when it is no regular file or folder.
std::string LocalKind(mode_t mode) {
  // Regular files and folders are told apart by the caller first. The link case arises only for
  // entries below a folder, since a path given on the command line is followed.
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

// The regular file `name` of the folder `dir` (AT_FDCWD: a path, links
// followed; otherwise no link followed) open for reading, `st` its
// state; false with the reason after `shown`. A device, pipe or socket is
// never opened, so none blocks or changes by being opened, and what is
// opened is checked again.
bool OpenLocalFileAt(int dir, const std::string& name, const std::string& shown, int& fd, struct stat& st,
                     std::string& why) {
  // SRC itself may be a link, as the user named it. An entry met inside a folder is not followed,
  // so the copy stays within the folder that was planned.
  const int follow = dir == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW;
  // The kind is asked by name before opening, because opening a device or a pipe can already wait
  // or act on it.
  if (fstatat(dir, name.c_str(), &st, follow) != 0) return why = shown + ": " + std::strerror(errno), false;
  if (S_ISDIR(st.st_mode)) return why = shown + ": is a folder; put -R copies a folder", false;
  if (!S_ISREG(st.st_mode))
    return why = shown + ": is " + LocalKind(st.st_mode) + "; put copies regular files", false;
  // Should a pipe or a terminal take the name after the check above, O_NONBLOCK keeps the open
  // from waiting and O_NOCTTY keeps the terminal from becoming the controlling one.
  fd = openat(dir, name.c_str(),
              O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (dir == AT_FDCWD ? 0 : O_NOFOLLOW));
  // From a successful open on, `fd` is the caller's to close even when a later check returns
  // false; both callers pass the member of an Fd, which does so.
  if (fd < 0) return why = shown + ": " + std::strerror(errno), false;
  struct stat opened {};
  // Device and inode together identify a file, so a different pair means the name now leads to
  // another file than the one examined.
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino)
    return why = shown + ": changed while it was opened", false;
  if (OnKernelFileSystem(fd)) return why = shown + ": " + kKernelFiles, false;
  // Reads of a regular file do not block; the flag only kept the open
  // from waiting.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The state of the opened file replaces the one read by name, so the size used for the space
  // check belongs to the bytes that will be read.
  st = opened;
  return true;
}

// A name a Windows-style volume holds as given and reaches again exactly.
bool VolumeMayHold(const std::string& name, std::u16string& wide, std::string& why) {
  if (!Common::Utf8ToUtf16(wide, name)) return why = "the name is not UTF-8", false;
  // The limit counts UTF-16 units, not characters: 128 emoji outside the basic plane take 256
  // units and are refused, while 255 Latin letters pass.
  if (wide.size() > 255) return why = "the name is longer than 255 UTF-16 units", false;
  // Needs a name that is not empty; directory entries, the one source of names here, meet that.
  if (name.back() == '.' || name.back() == ' ')
    return why = "the volume would read the name without its trailing dots and spaces", false;
  return true;
}

// The folder open as `fd`, read whole before anything is written: links,
// devices, pipes and sockets, names the volume cannot hold, and names
// equal but for case refuse the copy.
bool PlanLocal(int fd, const std::string& shown, LocalEntry& folder, LocalCounts& counts, int depth,
               std::string& why) {
  // The top folder is depth 0, so folders down to depth 256 are read and one at 257 is refused.
  // The bound also limits the recursion and the descriptors held open, since each level keeps its
  // folder open.
  if (depth > 256) return why = shown + ": folders nest too deep", false;
  // closedir closes the descriptor it was given, so the listing works on a duplicate and `fd`
  // stays open for the lookups by name below.
  const int listed = dup(fd);
  DIR* d = listed < 0 ? nullptr : fdopendir(listed);
  if (!d) {
    if (listed >= 0) close(listed);
    return why = shown + ": " + std::strerror(errno), false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call, again inside the loop because storing a name may have changed it.
  errno = 0;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
    errno = 0;
  }
  // Saved at once, since closedir may change errno.
  const int readError = errno;
  closedir(d);
  if (readError != 0) return why = shown + ": " + std::strerror(readError), false;
  std::sort(names.begin(), names.end());
  std::vector<std::u16string> folded;
  for (const std::string& n : names) {
    const std::string path = shown + "/" + n;
    LocalEntry entry;
    entry.name = n;
    std::string reason;
    if (!VolumeMayHold(n, entry.wide, reason)) return why = path + ": " + reason, false;
    // Only this copy is upper-cased, for the comparison at the end; the entry keeps the name as
    // given.
    std::u16string upper = entry.wide;
    Common::ToUpper(upper);
    folded.push_back(upper);
    struct stat st {};
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return why = path + ": " + std::strerror(errno), false;
    if (S_ISDIR(st.st_mode)) {
      // The kind was read by name a moment ago; these flags make the open fail if the name has
      // since become a link or something other than a folder.
      Fd child{openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (child.fd < 0) return why = path + ": " + std::strerror(errno), false;
      entry.directory = true;
      ++counts.folders;
      // The same counts go down through every level, which makes them totals of the tree, and the
      // first refusal ends the whole plan.
      if (!PlanLocal(child.fd, path, entry, counts, depth + 1, why)) return false;
    } else if (S_ISREG(st.st_mode)) {
      entry.size = static_cast<uint64_t>(st.st_size);
      ++counts.files;
      counts.bytes += entry.size;
    } else {
      const char* kind = S_ISLNK(st.st_mode) ? "a symbolic link" : "a special file";
      return why = path + ": " + kind + "; put copies only folders and regular files", false;
    }
    folder.below.push_back(std::move(entry));
  }
  // Sorting brings equal names together, so comparing neighbours finds any pair. "Readme" and
  // "README" both fold to "README" and refuse the folder; the same name in two different folders
  // does not, as each folder has its own list.
  std::sort(folded.begin(), folded.end());
  const auto twin = std::adjacent_find(folded.begin(), folded.end());
  if (twin != folded.end())
    return why = shown + ": holds names that differ only in case (" + Common::ToUtf8(*twin) +
                 "); the volume keeps one of them", false;
  return true;
}

// Tells the volume how many entries `dir` is about to get: one that can
// sizes its index for them at once. A hint, whatever it answers.
void ExpectEntries(rio_dir& dir, size_t count) {
  // The count travels in a 32-bit word, so a larger one is capped at the highest value and not
  // wrapped to a small one.
  uint32_t request[16] = {ControlCode('E', 'X', 'P', 'N'),
                          static_cast<uint32_t>(std::min<size_t>(count, 0xFFFFFFFFu))};
  dir.Control(request);
  // A driver that does not know the request leaves an error here, which must not be mistaken for
  // that of the first entry made.
  dir.TakeError();
}

// Makes what `folder` holds below `dir`, reading each file through `fd`'s folder.
bool CopyTreeIn(int fd, rio_dir& dir, const LocalEntry& folder, const std::string& shown, const std::string& path,
                std::vector<char>& buffer, const VolumeSpace& space, std::string& why) {
  // Sent before the first entry is made, as the hint is of use only while the index is still to
  // grow.
  ExpectEntries(dir, folder.below.size());
  for (const LocalEntry& e : folder.below) {
    const std::string local = shown + "/" + e.name, target = path + "/" + e.name;
    if (e.directory) {
      dir.CreateDirectory(e.wide.c_str(), nullptr);
      // The create call's result is read from the directory it was made in; the space figures let
      // a full volume be named as the cause.
      if (!SpaceOutcome(dir, target, "cannot be made", space, why)) return false;
      std::unique_ptr<rio_dir> made(dir.OpenDirectory(e.wide.c_str()));
      if (!made) return Outcome(dir, target, "cannot be opened", why), false;
      // The folders opened while planning are closed by now, so each is opened again from its
      // parent's descriptor, and a link put in its place meanwhile is refused.
      Fd child{openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (child.fd < 0) return why = local + ": " + std::strerror(errno), false;
      if (!CopyTreeIn(child.fd, *made, e, local, target, buffer, space, why)) return false;
      continue;
    }
    // Declared inside the loop, so each file is closed before the next is opened and a large
    // folder does not use up the descriptors.
    Fd file{-1};
    struct stat st {};
    // The file's kind is checked afresh here, since time has passed since the plan was made.
    if (!OpenLocalFileAt(fd, e.name, local, file.fd, st, why)) return false;
    // The empty fork name asks for a new file with its data. The names were found distinct while
    // planning and the folder was just made, so no existing file is expected here.
    if (!CopyIn(file.fd, dir, e.wide, local, target, "", buffer, space, why)) return false;
  }
  return true;
}

// put -R: the local folder SRC becomes the new folder PATH.
int PutTree(Session& session, Change& c) {
  const std::string& source = c.t.args[0];
  const std::string& path = c.t.args[1];
  // A folder is copied as a new one and not merged into what is there, so anything at PATH ends
  // the command.
  if (c.exists) {
    ReportError(session, c.m.Subject(), path + ": exists already");
    return kFailed;
  }
  // Never waiting: a pipe in its place is no folder either.
  Fd top{open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)};
  if (top.fd < 0) {
    ReportError(session, source, std::strerror(errno));
    return kFailed;
  }
  LocalEntry tree;
  LocalCounts counts;
  std::string why;
  // Trailing slashes go, so that messages join names with a single one: "/srv/x//" becomes
  // "/srv/x", while "/" alone is kept.
  std::string shown = source;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  if (OnKernelFileSystem(top.fd)) {
    ReportError(session, source, kKernelFiles);
    return kFailed;
  }
  // The whole tree is examined before the volume is touched and before a dry run prints, so a link
  // deep inside refuses the copy at the start.
  if (!PlanLocal(top.fd, shown, tree, counts, 0, why)) {
    ReportError(session, source, why);
    return kFailed;
  }
  // The sum covers the bytes of the files, not the room for folders and indexes; a volume that
  // fills up for those is met during the copy by SpaceOutcome.
  const VolumeSpace space = SpaceFor(c.m.Root(), counts.bytes);
  if (!Fits(space, path, why)) {
    ReportError(session, c.m.Subject(), why);
    return kFailed;
  }
  const std::string what = "copy the folder " + source + " (" + std::to_string(counts.folders + 1) + " folders, " +
                           std::to_string(counts.files) + " files, " + std::to_string(counts.bytes) + " bytes) to " +
                           path;
  // One buffer of 4 MiB (4 << 20 = 4194304 bytes) serves every file of the tree, so none is
  // allocated per file.
  std::vector<char> buffer(size_t{4} << 20);
  return FinishChange(session, c, what, [&](std::string& reason) {
    // Asked for before the first entry is made, so the whole tree falls into one batch that ends
    // with the flush in FinishChange.
    c.m.BatchChanges();
    c.parent->CreateDirectory(c.leaf.c_str(), nullptr);
    if (!Outcome(*c.parent, path, "cannot be made", reason)) return false;
    std::unique_ptr<rio_dir> made(c.parent->OpenDirectory(c.leaf.c_str()));
    if (!made) return Outcome(*c.parent, path, "cannot be opened", reason), false;
    return CopyTreeIn(top.fd, *made, tree, shown, path, buffer, space, reason);
  });
}

}  // namespace

// The arguments are parsed twice: first into `early`, so that SRC can be opened without touching
// the disk, then by StartChange into the Change. Afterwards -R goes to PutTree, an existing file
// to ReplaceFile, a fork to CopyIn and a new file to WriteNewFile.
int PutFile(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax = FileSyntax(
      "put", "--disk N --partition P SRC PATH [-R] [--fork NAME] [--commit]",
      "Copy the local file SRC to PATH in the partition's file system. The copy is written under a spare name "
      "beside PATH and takes the name (an existing file's too, with its permissions and owner) once it is on the "
      "disk, so a copy that fails leaves the old file, or none, at PATH; a file of several names is rewritten in "
      "place. A copy larger than the volume's free space is refused before anything is written (the volume is "
      "full: N bytes free, M needed). SRC must be a regular file: devices, pipes, sockets and the kernel's files "
      "(/proc, /sys) are refused at once. With -R, "
      "SRC is a folder that becomes the new folder PATH with every folder and file below it. Symbolic links, "
      "devices, pipes and sockets, names the volume cannot hold as given, and names that differ only in case refuse "
      "the copy before anything is written; hard-linked files are copied as separate files. The whole tree is "
      "flushed once, at the end; a failure on the way names the entry and leaves what was made before it.",
      2, true,
      {{"-R", nullptr, "copy the folder SRC and everything below it"},
       {"--fork", "NAME", "write the named fork of PATH instead (rsrc: the resource fork), made empty first"}});
  // The source is looked at before the image: what is no regular file is
  // refused without waiting for the disk.
  Fd source{-1};
  struct stat st {};
  {
    FileTarget early;
    ParsedFlags flags;
    int status = 0;
    if (!ParseFileTarget(session, syntax, argc, argv, early, flags, status)) return status;
    std::string why;
    // With -R the source stays at -1, as PutTree opens the folder itself.
    if (!flags.Has("-R") && !OpenLocalFileAt(AT_FDCWD, early.args[0], early.args[0], source.fd, st, why)) {
      ReportError(session, "", why);
      return kFailed;
    }
  }
  Change c;
  int status = 0;
  // PATH may exist or not, as both are allowed; what an existing entry means is decided further
  // down, by kind and by flags.
  if (!StartChange(session, syntax, argc, argv, 1, Needs::kAnything, c, status)) return status;
  const std::string& path = c.t.args[1];
  if (c.flags.Has("-R")) {
    if (c.flags.Has("--fork")) {
      ReportError(session, c.m.Subject(), path + ": -R copies folders, not forks");
      return kFailed;
    }
    return PutTree(session, c);
  }
  const std::string& from = c.t.args[0];
  if (c.leafIsDirectory) {
    ReportError(session, c.m.Subject(), path + ": is a directory");
    return kFailed;
  }
  const std::string fork = c.flags.Value("--fork");
  // An empty fork name means "no fork" from here on, so without this check `--fork ""` would
  // replace the file's data.
  if (c.flags.Has("--fork") && fork.empty()) {
    ReportError(session, c.m.Subject(), path + ": --fork needs the fork's name");
    return kFailed;
  }
  const std::string target = fork.empty() ? path : path + " (fork " + fork + ")";
  // Writing a fork of an existing file leaves its data and its entry alone, so that is no
  // replacement.
  const bool replace = c.exists && fork.empty();
  ReplacedEntry old;
  std::string why;
  if (replace) {
    // Read before FinishChange so that a dry run also refuses a link or a device at PATH. The link
    // count and the allocated size are used for the space check below.
    if (!LookUpReplaced(*c.parent, c.leaf, path, old, why)) {
      ReportError(session, c.m.Subject(), why);
      return kFailed;
    }
    // Only a file's bytes are replaced: a link or a device stays what it is.
    if (old.kind != EntryKinds::kRegular) {
      ReportError(session, c.m.Subject(),
                  path + (old.kind == EntryKinds::kSymlink ? ": is a symbolic link" : ": is not a regular file"));
      return kFailed;
    }
  }
  // The copy is written beside what it replaces and needs its whole size;
  // a file of several names is rewritten in place, over its own room.
  VolumeSpace space = SpaceFor(c.m.Root(), static_cast<uint64_t>(st.st_size));
  // With 10 MB free and an old file of 6 MB, a copy of 12 MB is refused for a file of one name,
  // but has 16 MB to go into when the file has two names.
  if (replace && old.links > 1) space.free += old.allocated;
  if (!Fits(space, target, why)) {
    ReportError(session, c.m.Subject(), why);
    return kFailed;
  }
  std::vector<char> buffer(size_t{4} << 20);
  const int fd = source.fd;
  const std::string what = replace ? "replace " + path + " with a copy of " + from : "copy " + from + " to " + target;
  // Handed down so that the new bytes can be made to reach the disk before the file takes its
  // final name; FinishChange flushes once more after that.
  const auto flush = [&](std::string& failed) { return c.m.FlushAll(failed); };
  return FinishChange(session, c, what, [&](std::string& reason) {
    // Tested first, so the lines below see either a new file or a fork. An existing file given
    // with --fork reaches CopyIn without a batch.
    if (replace) return ReplaceFile(*c.parent, c.leaf, old, fd, from, path, buffer, flush, reason, space);
    // A new file only: replacing one frees what the old one held.
    if (!c.exists) c.m.BatchChanges();
    if (!fork.empty()) return CopyIn(fd, *c.parent, c.leaf, from, path, fork, buffer, space, reason);
    return WriteNewFile(*c.parent, c.leaf, fd, from, path, buffer, space, flush, reason);
  });
}

int MakeDirectory(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax = FileSyntax(
      "mkdir", "--disk N --partition P PATH [--commit]", "Make a directory in the partition's file system.", 1, true);
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 0, Needs::kNothing, c, status)) return status;
  return FinishChange(session, c, "make the directory " + c.t.args[0], [&](std::string& why) {
    // Makes one level only: OpenParent has already refused a path whose parent is missing.
    c.parent->CreateDirectory(c.leaf.c_str(), nullptr);
    return Outcome(*c.parent, c.t.args[0], "cannot be made", why);
  });
}

int RemoveEntry(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("rm", "--disk N --partition P PATH [--commit]",
                 "Remove a file, or a directory with everything below it, from the partition's file system.", 1, true);
  Change c;
  int status = 0;
  // The root cannot be removed this way, because OpenParent refuses "/" for having no parent.
  if (!StartChange(session, syntax, argc, argv, 0, Needs::kExisting, c, status)) return status;
  return FinishChange(session, c, "remove " + c.t.args[0],
                      [&](std::string& why) { return RemoveTreeEntry(*c.parent, c.leaf, why); });
}

// StartChange looks at OLD alone. NEW is checked here for its form and for lying inside OLD;
// whether it is taken or its parent exists is left to the rename, so a dry run does not tell.
int MoveEntry(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("mv", "--disk N --partition P OLD NEW [--commit]",
                 "Rename or move a file or a directory tree within the partition's file system.", 2, true);
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 0, Needs::kExisting, c, status)) return status;
  std::vector<std::u16string> from, to;
  std::string why;
  if (!SplitVolumePath(c.t.args[0], from, why) || !SplitVolumePath(c.t.args[1], to, why)) {
    ReportError(session, c.m.Subject(), why);
    return kFailed;
  }
  if (to.empty()) {
    ReportError(session, c.m.Subject(), "the root cannot be replaced");
    return kFailed;
  }
  // A directory cannot move below itself.
  if (to.size() > from.size() && std::equal(from.begin(), from.end(), to.begin())) {
    ReportError(session, c.m.Subject(), c.t.args[1] + ": lies inside " + c.t.args[0]);
    return kFailed;
  }
  std::u16string oldPath, newPath;
  // Both paths are joined again without a leading slash, "a/b" for "/a/b", as Rename is called on
  // the root and takes them from there.
  for (const std::u16string& n : from) oldPath += (oldPath.empty() ? u"" : u"/") + n;
  for (const std::u16string& n : to) newPath += (newPath.empty() ? u"" : u"/") + n;
  return FinishChange(session, c, "move " + c.t.args[0] + " to " + c.t.args[1], [&](std::string& reason) {
    // The handle on the old parent is given up before the tree is changed from the root; the reset
    // in FinishChange then finds nothing left to do.
    c.parent.reset();
    c.m.Root().Rename(oldPath.c_str(), newPath.c_str());
    // The call was made on the root, so the outcome is read there, although the message names OLD.
    return Outcome(c.m.Root(), c.t.args[0], "cannot be moved", reason);
  });
}

namespace {

// The bytes of a local file of at most `limit` bytes; false with the reason.
bool ReadLocalFile(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, std::string& why) {
  // What is read is appended to `bytes`, so the caller passes an empty vector; after a failure it
  // may hold part of the file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A read broken off by a signal has moved no data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    // Checked before the bytes are added, so the vector does not grow past `limit`; a file of
    // exactly `limit` bytes is accepted. Counting what is read also covers sources that report no
    // size.
    if (bytes.size() + static_cast<size_t>(n) > limit) {
      why = "larger than " + std::to_string(limit) + " bytes";
      return false;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

// Largest descriptor a volume's security store holds.
constexpr size_t kLongestDescriptor = 0x40000 - 40;

// The outline of a self-relative descriptor: revision 1, the self-relative
// flag, the four offsets inside. The file system checks the rest.
bool LooksSelfRelative(const std::vector<uint8_t>& d) {
  // The length is tested first, so the reads inside the 20-byte header stay in bounds.
  if (d.size() < 20 || d[0] != 1 || !(Common::GetLE16(d.data() + 2) & 0x8000)) return false;
  // The offsets of owner, group, SACL and DACL stand at bytes 4, 8, 12 and 16.
  for (size_t at = 4; at < 20; at += 4) {
    const uint32_t offset = Common::GetLE32(d.data() + at);
    // Zero means the part is absent. Any other offset has to point past the header and into the
    // data: with 48 bytes, 20 to 47 pass and 48 is refused. Only where a part starts is checked,
    // not where it ends.
    if (offset != 0 && (offset < 20 || offset >= d.size())) return false;
  }
  return true;
}

// The high half of each byte comes first, so 0x1f gives "1f" and the text is twice as long as the
// input.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// A control request to `dir` naming the entry; false with the reason.
template <class Request>
bool SendControl(rio_dir& dir, Request& request, const std::string& path, const char* fallback, std::string& why) {
  // The request is passed by address, and a driver may write its answer into it; success is read
  // from the directory's error state.
  dir.Control(&request);
  return Outcome(dir, path, fallback, why);
}

}  // namespace

int SetShortName(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("short-name", "--disk N --partition P PATH NAME [--commit]",
                 "Give the file or directory PATH the short (8.3) name NAME beside its long one; a short name it "
                 "had goes.",
                 2, true);
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 0, Needs::kExisting, c, status)) return status;
  std::u16string shortName;
  // Only the encoding and emptiness are checked here; whether the name fits the 8.3 form or is
  // taken is for the file system to say, once the change is committed.
  if (!Common::Utf8ToUtf16(shortName, c.t.args[1]) || shortName.empty()) {
    ReportError(session, c.m.Subject(), c.t.args[1] + ": not a name");
    return kFailed;
  }
  return FinishChange(session, c, "give " + c.t.args[0] + " the short name " + c.t.args[1], [&](std::string& why) {
    // The parent receives the request and the leaf names the entry in it. Both name pointers are
    // borrowed from strings that outlive the call.
    ShortNameRequest request{ControlCode('S', 'S', 'F', 'N'), 0, c.leaf.c_str(), shortName.c_str()};
    return SendControl(*c.parent, request, c.t.args[0], "cannot take the short name", why);
  });
}

// Uses StartChange for its path checks only. With no --commit in the syntax the mount is
// read-only, and the answer is printed here without FinishChange.
int GetSecurity(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("get-security", "--disk N --partition P PATH",
                 "Print the self-relative security descriptor of the file or directory PATH as one line of hex.", 1,
                 false);
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 0, Needs::kExistingOrRoot, c, status)) return status;
  std::unique_ptr<i_dir::iterator> it;
  if (!c.root) {
    it.reset(c.parent->GetEntryIterator(c.leaf.c_str()));
    if (!it) {
      ReportError(session, c.m.Subject(), c.t.args[0] + ": " + TakeReason(*c.parent, "cannot be opened"));
      return kFailed;
    }
  }
  // The root has no entry to stand on: it answers for itself.
  file_object& asked = c.root ? static_cast<file_object&>(c.m.Root()) : static_cast<file_object&>(*it);
  SecurityRequest request{ControlCode('G', 'R', 'S', 'Q'), 0, nullptr};
  if (c.root)
    c.m.Root().Control(&request);
  else
    it->Control(&request);
  // Owned from here on, before the outcome is looked at, so the record is released on the failing
  // paths too.
  std::unique_ptr<uint8_t[]> record(static_cast<uint8_t*>(request.record));
  std::string why;
  if (!Outcome(asked, c.t.args[0], "has no readable descriptor", why)) {
    ReportError(session, c.m.Subject(), why);
    return kFailed;
  }
  // A call that reports no error but brings nothing back is treated as a failure, so an empty line
  // is not printed as a descriptor.
  if (!record || request.size == 0) {
    ReportError(session, c.m.Subject(), c.t.args[0] + ": has no readable descriptor");
    return kFailed;
  }
  std::fprintf(session.out, "%s\n", Hex(record.get(), request.size).c_str());
  return 0;
}

int SetSecurity(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax = FileSyntax(
      "set-security", "--disk N --partition P PATH --descriptor-file FILE [--commit]",
      "Give the file or directory PATH the self-relative security descriptor held (as raw bytes) in FILE.", 1, true,
      {{"--descriptor-file", "FILE", "the descriptor's bytes, as get-security prints them in hex"}});
  // Lives outside the block because the descriptor file's name is read from it after the target is
  // gone.
  ParsedFlags early;
  int status = 0;
  {
    // The descriptor is read before the image is looked at.
    FileTarget t;
    if (!ParseFileTarget(session, syntax, argc, argv, t, early, status)) return status;
    // ParseFileTarget insists on --disk and --partition alone, so this command's own required flag
    // is checked here.
    if (!RequireFlags(syntax, early, {"--descriptor-file"}, session.err)) return kBadUsage;
  }
  const std::string& file = early.Value("--descriptor-file");
  std::vector<uint8_t> descriptor;
  std::string why;
  // The limit works out to 0x40000 - 40 = 262104 bytes, which also means the size fits the
  // request's 32-bit field.
  if (!ReadLocalFile(file, kLongestDescriptor, descriptor, why)) {
    ReportError(session, file, why);
    return kFailed;
  }
  // A file holding the hex text that get-security prints fails here: its first byte is a digit
  // character, not the value 1.
  if (!LooksSelfRelative(descriptor)) {
    ReportError(session, file, "not a self-relative security descriptor");
    return kFailed;
  }
  Change c;
  if (!StartChange(session, syntax, argc, argv, 0, Needs::kExistingOrRoot, c, status)) return status;
  return FinishChange(session, c, "set the security descriptor of " + c.t.args[0], [&](std::string& reason) {
    // A null name is the directory itself: the root has no other.
    SetSecurityRequest request{ControlCode('S', 'R', 'S', 'Q'), 0, c.root ? nullptr : c.leaf.c_str(),
                               descriptor.data(), static_cast<uint32_t>(descriptor.size())};
    // The root receives the request itself and any other entry's request goes to its parent, in
    // step with the null or given name above.
    return SendControl(c.root ? c.m.Root() : *c.parent, request, c.t.args[0], "cannot take the descriptor", reason);
  });
}

int BackupEntry(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("backup", "--disk N --partition P PATH ARCHIVE",
                 "Back the file or directory PATH up into the local file ARCHIVE, which must not exist: its "
                 "attributes, times, security, streams and link data as the file system hands them out (a "
                 "directory without what lies in it).",
                 2, false);
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 0, Needs::kExistingOrRoot, c, status)) return status;
  const std::string& archive = c.t.args[1];
  // The root is backed up as the directory itself (no entry named).
  std::unique_ptr<file_identifier> id;
  // For the root `id` stays null, and the request is sent to the root directory itself.
  if (!c.root) {
    std::unique_ptr<i_dir::iterator> it(c.parent->GetEntryIterator(c.leaf.c_str()));
    // The iterator may be missing or may yield no identifier; both leave `id` null, and the reason
    // is then taken from the iterator if there is one, else from the parent.
    id.reset(it ? it->GetIdentifier() : nullptr);
    if (!id) {
      ReportError(session, c.m.Subject(), c.t.args[0] + ": " + TakeReason(it ? static_cast<file_object&>(*it) : *c.parent, "cannot be opened"));
      return kFailed;
    }
  }
  // O_EXCL refuses an existing archive, which also means that the unlink further down removes a
  // file this command made.
  const int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    ReportError(session, archive, std::strerror(errno));
    return kFailed;
  }
  ArchiveWriter writer(fd);
  // The writer is passed by address and receives the data while Control runs, so it and `id` have
  // to live until the call returns.
  BackupControlRequest request{ControlCode('B', 'K', 'U', 'P'), 0, {&writer, nullptr, 0}, id.get()};
  std::string why;
  const bool backedUp = SendControl(c.root ? c.m.Root() : *c.parent, request, c.t.args[0], "cannot be backed up", why);
  std::string local;
  // Finished only after a complete backup; if that last step fails, `local` holds the reason and
  // the archive counts as not kept.
  const bool kept = backedUp && writer.Finish(local);
  close(fd);
  if (kept) return 0;
  // No half archive is left to be taken for a whole one.
  unlink(archive.c_str());
  // A failure of the local file comes first: when the archive cannot be written the file system's
  // call fails as well, and its message would blame the entry on the volume.
  if (!writer.Reason().empty() || !local.empty())
    ReportError(session, archive, local.empty() ? writer.Reason() : local);
  else
    ReportError(session, c.m.Subject(), why);
  return kFailed;
}

int RestoreEntry(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("restore", "--disk N --partition P ARCHIVE PATH [--commit]",
                 "Restore the entry backed up in the local file ARCHIVE as PATH, which must not exist.", 2, true);
  ParsedFlags early;
  int status = 0;
  {
    FileTarget t;
    if (!ParseFileTarget(session, syntax, argc, argv, t, early, status)) return status;
  }
  // Refers into `early`, which outlives the block above. The archive is the first bare argument
  // and PATH the second, hence the index 1 given to StartChange.
  const std::string& archive = early.Positional()[0];
  ArchiveReader reader;
  std::string why;
  // Opened before the image is mounted, so a bad archive is refused without waiting for the disk,
  // in a dry run too.
  if (!reader.Open(archive, why)) {
    ReportError(session, archive, why);
    return kFailed;
  }
  Change c;
  {
    std::vector<std::u16string> names;
    std::string ignored;
    // A path that cannot be split is passed over here, since StartChange reports it. Without this
    // check "/" would be answered with "the root has no parent", which says less.
    if (SplitTreePath(early.Positional()[1], names, ignored) && names.empty()) {
      // The root always exists and cannot be replaced by an archived entry.
      ReportError(session, archive,
                  "the root (" + early.Positional()[1] + ") cannot be restored into; restore the entry under a new name");
      return kFailed;
    }
  }
  if (!StartChange(session, syntax, argc, argv, 1, Needs::kNothing, c, status)) return status;
  return FinishChange(session, c, "restore " + archive + " as " + c.t.args[1], [&](std::string& reason) {
    // The reader is lent to the file system for the length of the call. The new entry is made in
    // the parent under `leaf`, which StartChange found to be free.
    RestoreControlRequest request{ControlCode('R', 'S', 'T', 'R'), 0, {&reader, nullptr, 0}, c.leaf.c_str()};
    return SendControl(*c.parent, request, c.t.args[1], "cannot be restored", reason);
  });
}

}  // namespace Host
