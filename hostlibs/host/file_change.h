#pragma once
// What the file commands share: the disk and partition they name, the
// mounted tree (writable only to commit), the parent of a PATH argument,
// and the frame of a change (a dry run without --commit, the flush after).
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "component/entry/file_tree_access.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/commands.h"
#include "hostlibs/host/plugin_components.h"

namespace Host {

struct FileTarget {
  uint64_t disk = 0;
  uint64_t partition = 0;
  bool commit = false;
  std::vector<std::string> args;
};

// --disk and --partition, `extra` after them, --commit for a command that
// changes; exactly `positional` bare arguments.
CommandSyntax FileSyntax(const char* command, const char* synopsis, const char* description, size_t positional,
                         bool changes, std::vector<FlagSpec> extra = {});

bool ParseFileTarget(Session& session, const CommandSyntax& syntax, int argc, char** argv, FileTarget& t,
                     ParsedFlags& flags, int& status);

// The disk manager's access to file trees, or null after the error line.
ComponentManagement::FileTreeAccess* FindFileTreeAccess(Session& session, PluginComponents& components);

// The chosen partition's mounted tree; Open is false after an error naming
// the image, the partition and the reason (another program's hold of the
// disk past the wait among them).
class MountedPartition {
 public:
  bool Open(Session& session, const FileTarget& t, bool writable);
  rio_dir& Root() { return *root_; }
  const std::string& Subject() const { return subject_; }
  // Everything the tree changed reaches the device; false after the error.
  bool FlushAll(Session& session);
  // The same, the reason in `why`.
  bool FlushAll(std::string& why);
  // The changes up to FlushAll may land in one ordered sync; a driver
  // without batches lands each change on its own.
  void BatchChanges();
  // The tree goes before the disks' hold: its last writes land under it.
  ~MountedPartition() { root_.reset(); }

 private:
  static std::string MountFailure(const Session& session, const Common::Error& error);
  PluginComponents components_;
  // Every disk held from before the view is read: exclusively for a tree
  // mounted to write, shared for one mounted to read.
  boost::shared_ptr<void> hold_;
  boost::shared_ptr<rio_dir> root_;
  std::string subject_;
};

// The parent directory of PATH and its last name; false after the error.
bool OpenParent(Session& session, MountedPartition& m, const std::string& path, std::unique_ptr<rio_dir>& parent,
                std::u16string& leaf);

// Whether `dir` holds `name`, and if so whether it is a directory; `other`
// says why when the entry the tree found for the name is another one.
bool Exists(rio_dir& dir, const std::u16string& name, std::string& other, bool* directory = nullptr);
// The same, an entry found under another name counting as none.
bool Exists(rio_dir& dir, const std::u16string& name, bool* directory = nullptr);

// The named fork of the entry `leaf` of `dir` as a file ("rsrc": a resource
// fork); null with the reason after `path`.
std::unique_ptr<rio_file> OpenNamedFork(rio_dir& dir, const std::u16string& leaf, const std::string& fork,
                                        const std::string& path, std::string& why);

// kExistingOrRoot: an existing entry, or "/" itself (then `root` is set and
// `parent` stays null).
enum class Needs { kAnything, kExisting, kNothing, kExistingOrRoot };

// What the changing commands share: the target parsed, the partition mounted
// (writable only to commit) and the parent of the PATH argument opened.
struct Change {
  FileTarget t;
  ParsedFlags flags;
  MountedPartition m;
  std::unique_ptr<rio_dir> parent;
  std::u16string leaf;
  bool exists = false;
  bool leafIsDirectory = false;
  bool root = false;
};

// False when the command is done: `status` is its exit status.
bool StartChange(Session& session, const CommandSyntax& syntax, int argc, char** argv, size_t pathArg, Needs needs,
                 Change& c, int& status);

// After a dry run, what would be done; after a change, the device flushed.
int FinishChange(Session& session, Change& c, const std::string& what, const std::function<bool(std::string&)>& act);

// The call's outcome on `object`, the reason named after `path`.
bool Outcome(file_object& object, const std::string& path, const char* fallback, std::string& why);

}  // namespace Host
