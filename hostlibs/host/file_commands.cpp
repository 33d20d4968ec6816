#include "hostlibs/host/file_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/serialization/xml_packet_writer.h"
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

struct FileTarget {
  uint64_t disk = 0;
  uint64_t partition = 0;
  bool commit = false;
  std::vector<std::string> args;
};

CommandSyntax FileSyntax(const char* command, const char* synopsis, const char* description, size_t positional,
                         bool changes, std::vector<FlagSpec> extra = {}) {
  std::vector<FlagSpec> flags = {
      {"--disk", "N", "the disk, as view numbers them from 0"},
      {"--partition", "P", "the partition, by the number view shows (as Linux names it, from 1)"},
  };
  flags.insert(flags.end(), extra.begin(), extra.end());
  if (changes) flags.push_back({"--commit", nullptr, "write the change; without it nothing is written"});
  return CommandSyntax{command, synopsis, description, flags, positional, positional};
}

bool ParseFileTarget(Session& session, const CommandSyntax& syntax, int argc, char** argv, FileTarget& t,
                     ParsedFlags& flags, int& status) {
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return false;
  status = kBadUsage;
  if (!RequireFlags(syntax, flags, {"--disk", "--partition"}, session.err)) return false;
  if (!NumberFlag(syntax, flags, "--disk", t.disk, session.err) ||
      !NumberFlag(syntax, flags, "--partition", t.partition, session.err))
    return false;
  if (t.partition == 0 || t.partition > UINT32_MAX) {
    BadUsage(syntax, session.err, "--partition needs a partition number from 1, not " + flags.Value("--partition"));
    return false;
  }
  t.commit = flags.Has("--commit");
  t.args = flags.Positional();
  status = 0;
  return true;
}

// The chosen partition's mounted tree; null after an error naming the image,
// the partition and the reason.
class MountedPartition {
 public:
  bool Open(Session& session, const FileTarget& t, bool writable) {
    if (!LoadComponents(session, components_)) return false;
    ChosenDisk chosen;
    const DiskListing* disk = ChooseDisk(session, components_, t.disk, chosen);
    if (!disk) return false;
    subject_ = session.subject + ": partition " + std::to_string(t.partition);
    const Extent* partition = FindPartition(*disk, static_cast<uint32_t>(t.partition));
    if (!partition || partition->kind == "extended") {
      ReportError(session, session.subject, "no partition " + std::to_string(t.partition) + " with a file system");
      return false;
    }
    Core::ComponentList::Entry* entry = components_.Find(kDiskManagerId);
    auto* access = entry ? static_cast<ComponentManagement::FileTreeAccess*>(entry->first->Cast(
                               Common::DynamicCasterImpl::InterfaceName<ComponentManagement::FileTreeAccess>()))
                         : nullptr;
    if (!access) {
      ReportError(session, subject_, "the plug-in offers no access to file trees");
      return false;
    }
    const std::string viewId = chosen.view.Child("ID").Text();
    const Common::Error error = access->MountVolume(viewId, partition->id, writable, root_);
    if (error.Failed() || !root_) {
      ReportError(session, subject_, MountFailure(session, error));
      return false;
    }
    return true;
  }
  rio_dir& Root() { return *root_; }
  const std::string& Subject() const { return subject_; }
  // Everything the tree changed reaches the device; false after the error.
  bool FlushAll(Session& session) {
    uint32_t request[16] = {ControlCode('D', 'M', 'N', 'T')};
    root_->Control(request);
    if (!root_->HasError()) return true;
    ReportError(session, subject_, TakeReason(*root_, "the changes could not be written"));
    return false;
  }
  ~MountedPartition() { root_.reset(); }

 private:
  // The mount's own text first: it says which way of mounting failed.
  static std::string MountFailure(const Session& session, const Common::Error& error) {
    if (!error.Failed()) return "the volume has no tree";
    std::string line = Common::ToUtf8(error.Text());
    if (error.Reason().Failed()) line += " " + ErrorLine(session, error.Reason());
    return line;
  }
  PluginComponents components_;
  boost::shared_ptr<rio_dir> root_;
  std::string subject_;
};

// The parent directory of PATH and its last name; false after the error.
bool OpenParent(Session& session, MountedPartition& m, const std::string& path, std::unique_ptr<rio_dir>& parent,
                std::u16string& leaf) {
  std::vector<std::u16string> names;
  std::string why;
  if (!SplitTreePath(path, names, why)) {
    ReportError(session, m.Subject(), why);
    return false;
  }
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
  return true;
}

bool Exists(rio_dir& dir, const std::u16string& name, bool* directory = nullptr) {
  std::unique_ptr<i_dir::iterator> it(dir.GetEntryIterator(name.c_str()));
  if (!it) {
    dir.TakeError();
    return false;
  }
  if (directory) *directory = EntryKinds::IsDirectory(it->GetKind());
  return true;
}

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
  if (SplitTreePath(t.args[0], names, why)) dir = OpenTreeDirectory(m.Root(), names, why);
  if (!dir) {
    ReportError(session, m.Subject(), why);
    return kFailed;
  }
  std::string shown = "/";
  for (const std::u16string& n : names) shown += (shown == "/" ? "" : "/") + Common::ToUtf8(n);
  if (!ListTree(*dir, shown, flags.Has("-l"), flags.Has("-R"), session.out, why)) {
    ReportError(session, m.Subject(), why);
    return kFailed;
  }
  return 0;
}

int CatFile(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("cat", "--disk N --partition P PATH", "Print a file of the partition's file system.", 1, false);
  FileTarget t;
  ParsedFlags flags;
  int status = 0;
  if (!ParseFileTarget(session, syntax, argc, argv, t, flags, status)) return status;
  MountedPartition m;
  if (!m.Open(session, t, false)) return kFailed;
  std::unique_ptr<rio_dir> parent;
  std::u16string leaf;
  if (!OpenParent(session, m, t.args[0], parent, leaf)) return kFailed;
  std::unique_ptr<ri_file> file(parent->OpenFile(leaf.c_str(), false));
  if (!file) {
    ReportError(session, m.Subject(), t.args[0] + ": " + TakeReason(*parent, "cannot be opened"));
    return kFailed;
  }
  char buffer[65536];
  for (;;) {
    uint32_t got = 0;
    file->Read(buffer, sizeof buffer, got);
    if (got > 0) std::fwrite(buffer, 1, got, session.out);
    if (file->HasError()) {
      if (file->LastError().Code() == Common::kErrFileEnd) break;
      ReportError(session, m.Subject(), t.args[0] + ": " + TakeReason(*file, "cannot be read"));
      return kFailed;
    }
    if (got == 0) break;
  }
  return 0;
}

int CopyOut(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("cp-out", "--disk N --partition P PATH DEST",
                 "Copy a file or a directory tree of the partition's file system to DEST, which must not exist. "
                 "Nothing is written outside DEST: an entry whose name could leave it, or a directory met again "
                 "on its own path, stops the copy. It ends once the copy is on the disk (a barrier of DEST's file "
                 "system), so what it reports copied survives a power cut.",
                 2, false);
  FileTarget t;
  ParsedFlags flags;
  int status = 0;
  if (!ParseFileTarget(session, syntax, argc, argv, t, flags, status)) return status;
  MountedPartition m;
  if (!m.Open(session, t, false)) return kFailed;
  std::vector<std::u16string> names;
  std::string why;
  if (!SplitTreePath(t.args[0], names, why)) {
    ReportError(session, m.Subject(), why);
    return kFailed;
  }
  std::u16string leaf;
  if (!names.empty()) {
    leaf = names.back();
    names.pop_back();
  }
  std::unique_ptr<rio_dir> parent = OpenTreeDirectory(m.Root(), names, why);
  if (!parent || !CopyEntryOut(*parent, leaf, t.args[1], why)) {
    ReportError(session, m.Subject(), why);
    return kFailed;
  }
  return 0;
}

namespace {

enum class Needs { kAnything, kExisting, kNothing };

// What the changing commands share: the target parsed, the partition mounted
// (writable only to commit) and the parent of the PATH argument opened.
struct Change {
  FileTarget t;
  ParsedFlags flags;
  MountedPartition m;
  std::unique_ptr<rio_dir> parent;
  std::u16string leaf;
  bool leafIsDirectory = false;
};

// False when the command is done: `status` is its exit status.
bool StartChange(Session& session, const CommandSyntax& syntax, int argc, char** argv, size_t pathArg, Needs needs,
                 Change& c, int& status) {
  if (!ParseFileTarget(session, syntax, argc, argv, c.t, c.flags, status)) return false;
  status = kFailed;
  if (!c.m.Open(session, c.t, c.t.commit)) return false;
  const std::string& path = c.t.args[pathArg];
  if (!OpenParent(session, c.m, path, c.parent, c.leaf)) return false;
  const bool exists = Exists(*c.parent, c.leaf, &c.leafIsDirectory);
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

// After a dry run, what would be done; after a change, the device flushed.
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
  c.parent.reset();
  return c.m.FlushAll(session) ? 0 : kFailed;
}

// The call's outcome on `object`, the reason named after `path`.
bool Outcome(file_object& object, const std::string& path, const char* fallback, std::string& why) {
  if (!object.HasError()) return true;
  why = path + ": " + TakeReason(object, fallback);
  return false;
}

bool CopyIn(int fd, rio_dir& parent, const std::u16string& leaf, const std::string& source, const std::string& path,
            std::string& why) {
  std::unique_ptr<rio_file> file(parent.CreateFile(leaf.c_str(), false, nullptr));
  if (!file) return Outcome(parent, path, "cannot be created", why), false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = source + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    uint32_t wrote = 0;
    file->Write(buffer, static_cast<uint32_t>(n), wrote);
    if (!Outcome(*file, path, "cannot be written", why)) return false;
    if (wrote != static_cast<uint32_t>(n)) {
      why = path + ": cannot be written";
      return false;
    }
  }
  file->Flush();
  return Outcome(*file, path, "cannot be written", why);
}

}  // namespace

int PutFile(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax = FileSyntax(
      "put", "--disk N --partition P SRC PATH [--commit]",
      "Copy the local file SRC to PATH in the partition's file system; an existing file there is replaced.", 2, true);
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 1, Needs::kAnything, c, status)) return status;
  const std::string& source = c.t.args[0];
  const std::string& path = c.t.args[1];
  if (c.leafIsDirectory) {
    ReportError(session, c.m.Subject(), path + ": is a directory");
    return kFailed;
  }
  const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ReportError(session, source, std::strerror(errno));
    return kFailed;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  return FinishChange(session, c, "copy " + source + " to " + path,
                      [&](std::string& why) { return CopyIn(fd, *c.parent, c.leaf, source, path, why); });
}

int MakeDirectory(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax = FileSyntax(
      "mkdir", "--disk N --partition P PATH [--commit]", "Make a directory in the partition's file system.", 1, true);
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 0, Needs::kNothing, c, status)) return status;
  return FinishChange(session, c, "make the directory " + c.t.args[0], [&](std::string& why) {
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
  if (!StartChange(session, syntax, argc, argv, 0, Needs::kExisting, c, status)) return status;
  return FinishChange(session, c, "remove " + c.t.args[0],
                      [&](std::string& why) { return RemoveTreeEntry(*c.parent, c.leaf, why); });
}

int MoveEntry(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("mv", "--disk N --partition P OLD NEW [--commit]",
                 "Rename or move a file or a directory tree within the partition's file system.", 2, true);
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 0, Needs::kExisting, c, status)) return status;
  std::vector<std::u16string> from, to;
  std::string why;
  if (!SplitTreePath(c.t.args[0], from, why) || !SplitTreePath(c.t.args[1], to, why)) {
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
  for (const std::u16string& n : from) oldPath += (oldPath.empty() ? u"" : u"/") + n;
  for (const std::u16string& n : to) newPath += (newPath.empty() ? u"" : u"/") + n;
  return FinishChange(session, c, "move " + c.t.args[0] + " to " + c.t.args[1], [&](std::string& reason) {
    c.parent.reset();
    c.m.Root().Rename(oldPath.c_str(), newPath.c_str());
    return Outcome(c.m.Root(), c.t.args[0], "cannot be moved", reason);
  });
}

}  // namespace Host
