/*
 * Lists and prints what is in the plug-in's tree of drives, without writing to it. Both commands
 * open a DriveTree first, because the tree's separator decides how a path is read: in a Unix tree
 * it is passed on as given, otherwise a network path is opened through the network's levels or as
 * a share, and a drive path is normalised and its letter checked. Directories are then printed by
 * ListTree and files by WriteFileOut. A failure becomes an error line and kFailed.
 */
#include "hostlibs/host/drive_commands.h"

#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "common/text.h"
#include "common/windows_dir.h"
#include "component/entry/file_tree_access.h"
#include "component/entry/interface_map.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/file_change.h"
#include "hostlibs/host/file_tree_walk.h"
#include "hostlibs/host/host_calls.h"
#include "hostlibs/host/plugin_components.h"

namespace Host {

namespace {

// A code outside the list is shown as unknown, so such a drive still gets its line.
const char* KindName(uint32_t kind) {
  switch (kind) {
    case 129: return "floppy";
    case 130: return "removable";
    case 131: return "fixed";
    case 133: return "cdrom";
    case 139: return "network";
    case 142: return "share";
    default: return "unknown";
  }
}

// The tree of drives, opened for looking, with every disk held shared
// around it.
class DriveTree {
 public:
  // The hold comes before the tree, and both are asked for with false, as nothing here writes.
  // Root and IsUnixTree may be called only after this returned true, since they follow root_
  // unchecked.
  bool Open(Session& session) {
    ComponentManagement::FileTreeAccess* access = FindFileTreeAccess(session, components_);
    if (!access) return false;
    Common::Error error = access->HoldDisks(false, hold_);
    if (!error.Failed()) error = access->OpenDriveTree(false, root_);
    if (error.Failed() || !root_) {
      ReportError(session, session.subject,
                  error.Failed() ? ErrorLine(session, error) : "the plug-in shows no drive tree here");
      return false;
    }
    return true;
  }
  rio_dir& Root() { return *root_; }
  // The Linux boot media's tree names its entries with '/' ("sdb1:/docs").
  bool IsUnixTree() const { return root_->GetSeparator() == u'/'; }
  // The tree goes before the hold.
  ~DriveTree() { root_.reset(); }

 private:
  // Members are destroyed in reverse order, so the components, declared first, outlast the hold
  // and the tree that came from them.
  PluginComponents components_;
  boost::shared_ptr<void> hold_;
  boost::shared_ptr<rio_dir> root_;
};

// PATH as a full drive path ("C:\data\"), or false with the reason: it
// must name a directory of a drive, '\' or '/' between names.
bool FullDrivePath(const std::string& path, std::u16string& full, std::string& why) {
  std::u16string wide;
  // A NUL would end the text early at the c_str() calls that follow, and a shorter path than the
  // one named would be opened.
  if (!Common::Utf8ToUtf16(wide, path) || wide.find(u'\0') != std::u16string::npos) {
    why = "not UTF-8 text";
    return false;
  }
  if (!CombineWindowsPath(std::u16string(), full, wide.c_str(), false)) {
    why = "not a drive path (a letter, ':', then names without control bytes or any of \"*:<>?|)";
    return false;
  }
  // The shortest accepted form is C:\, three characters. HasDrive and Shown index into the path on
  // the strength of this test.
  if (full.size() < 3 || full[0] < u'A' || full[0] > u'Z' || full[1] != u':') {
    why = "not a drive path: it must start with a drive letter and ':'";
    return false;
  }
  return true;
}

// Whether the tree has a drive of the path's letter; else the error line.
bool HasDrive(Session& session, rio_dir& root, const std::u16string& full, const std::string& path) {
  const char16_t letter[] = {full[0], u':', 0};
  std::unique_ptr<i_dir::iterator> entry(root.GetEntryIterator(letter));
  // The lookup may leave an error on the root; it is cleared here, so that a later TakeReason on
  // the root does not pick it up.
  root.TakeError();
  if (entry && !entry->HasError()) return true;
  ReportError(session, path, std::string("no drive ") + static_cast<char>(full[0]) + ":");
  return false;
}

// "C:" then each name after '/', as the listings show paths.
std::string Shown(const std::u16string& full) {
  std::string shown(1, static_cast<char>(full[0]));
  shown += ':';
  const std::u16string rest = full.substr(3);
  size_t at = 0;
  while (at < rest.size()) {
    const size_t end = rest.find(u'\\', at);
    shown += "/" + Common::ToUtf8JoiningPairs(rest.substr(at, end - at));
    at = end + 1;
  }
  return shown;
}

// The letters with their kinds; with `recursive` each drive's tree after.
bool ListDrives(Session& session, rio_dir& root, bool detailed, bool recursive) {
  std::unique_ptr<i_dir::iterator> it(root.CreateIterator());
  if (!it) {
    ReportError(session, session.subject, TakeReason(root, "the drives cannot be listed"));
    return false;
  }
  // The names are kept, so that the whole list of letters is printed first and the trees follow in
  // the same order.
  std::vector<std::u16string> letters;
  for (; !it->HasError(); it->Next()) {
    const char16_t* name = it->GetName();
    if (!name) break;
    letters.push_back(name);
    std::fprintf(session.out, "%s %s\n", Common::ToUtf8JoiningPairs(name).c_str(), KindName(it->GetKind()));
  }
  if (!recursive) return true;
  for (const std::u16string& letter : letters) {
    // The network is listed on its own ("drive-ls net"), never walked.
    if (letter == u"net") continue;
    // Entries are named without a separator, while a drive's root is opened with one: C: becomes
    // C:\.
    std::unique_ptr<rio_dir> drive(root.OpenDirectory((letter + u"\\").c_str()));
    std::string why;
    if (!drive) {
      ReportError(session, Common::ToUtf8JoiningPairs(letter), TakeReason(root, "cannot be opened"));
      return false;
    }
    if (!ListTree(*drive, Common::ToUtf8JoiningPairs(letter), detailed, true, session.out, why)) {
      ReportError(session, Common::ToUtf8JoiningPairs(letter), why);
      return false;
    }
  }
  return true;
}

// A directory of the boot media's tree (empty PATH: its top) listed as
// the tree names it.
int UnixTreeList(Session& session, rio_dir& root, const std::string& path, bool detailed, bool recursive) {
  // `dir` is what gets listed; `opened` owns it only when a path was given, since the root belongs
  // to the DriveTree.
  std::unique_ptr<rio_dir> opened;
  rio_dir* dir = &root;
  if (!path.empty()) {
    const std::u16string wide = Common::ToUtf16(path);
    opened.reset(root.OpenDirectory(wide.c_str()));
    if (!opened) {
      ReportError(session, path, ErrorLine(session, root.TakeError()));
      return kFailed;
    }
    dir = opened.get();
  }
  // The first listing mounts the device: its failure names the entry.
  std::unique_ptr<i_dir::iterator> first(dir->CreateIterator());
  if (!first) {
    ReportError(session, path, ErrorLine(session, dir->TakeError()));
    return kFailed;
  }
  // The iterator has done its work once the mount is known to have succeeded; the listing itself
  // is left to ListTree.
  first.reset();
  // Trailing slashes are cut for display, so sdb1:/docs/ is shown as sdb1:/docs. The loop stops at
  // one character and so keeps a lone /, which is also what an empty path is shown as.
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  if (shown.empty()) shown = "/";
  std::string why;
  // -R counts only below a named path. At the top it would go on into the devices, and listing a
  // device mounts it.
  if (!ListTree(*dir, shown, detailed, recursive && !path.empty(), session.out, why)) {
    ReportError(session, path, why);
    return kFailed;
  }
  return 0;
}

// The path goes to the root as it was typed; unlike a drive path it is neither normalised nor
// checked for a letter first.
int UnixTreeCat(Session& session, rio_dir& root, const std::string& path) {
  const std::u16string wide = Common::ToUtf16(path);
  std::unique_ptr<ri_file> file(root.OpenFile(wide.c_str(), false));
  if (!file) {
    ReportError(session, path, ErrorLine(session, root.TakeError()));
    return kFailed;
  }
  std::string why;
  if (!WriteFileOut(*file, session.out, why)) {
    ReportError(session, path, why);
    return kFailed;
  }
  return 0;
}

// "net", "net\GROUP" or a network path ("\\HOST\share\dir"): the levels
// of the network the tree browses.
bool IsNetworkPath(const std::string& path) {
  // The separator is part of the test, so a name such as network is not taken for the network. A
  // share path is recognised only by two backslashes in front, not by two slashes.
  return path == "net" || path.rfind("net\\", 0) == 0 || path.rfind("net/", 0) == 0 || path.rfind("\\\\", 0) == 0;
}

// Opens a network path level by level from the root; null with the reason.
rio_dir* OpenNetworkPath(rio_dir& root, const std::string& path, std::string& why) {
  std::u16string wide;
  if (!Common::Utf8ToUtf16(wide, path) || wide.find(u'\0') != std::u16string::npos) {
    why = "not UTF-8 text";
    return nullptr;
  }
  // One separator from here on, so net/GROUP and net\GROUP open the same level.
  for (char16_t& c : wide)
    if (c == u'/') c = u'\\';
  std::unique_ptr<rio_dir> at;
  if (wide.rfind(u"net", 0) == 0) {
    // "net" is there only while a network interface is up.
    std::unique_ptr<i_dir::iterator> net(root.GetEntryIterator(u"net"));
    if (!net) {
      why = TakeReason(root, "there is no network");
      return nullptr;
    }
    at.reset(root.OpenDirectory(u"net"));
    // Skips net and its separator. For net alone, 4 is already past the end, so the loop does not
    // run and the network's top level is returned.
    size_t from = 4;
    while (at && from < wide.size()) {
      const size_t end = wide.find(u'\\', from);
      const std::u16string name = wide.substr(from, end == std::u16string::npos ? end : end - from);
      from = end == std::u16string::npos ? wide.size() : end + 1;
      // Doubled or trailing separators give empty names, which stand for no level.
      if (name.empty()) continue;
      // The new level is checked before `at` is replaced: on failure the reason has to be read
      // from the level above, which the reset would destroy.
      rio_dir* next = at->OpenDirectory(name.c_str());
      if (!next) {
        why = TakeReason(*at, "cannot be opened");
        return nullptr;
      }
      at.reset(next);
    }
  } else {
    // A share path is opened from the root in one step and, like a full drive path, with a '\' at
    // its end.
    if (wide.back() != u'\\') wide.push_back(u'\\');
    at.reset(root.OpenDirectory(wide.c_str()));
  }
  if (!at) why = TakeReason(root, "cannot be opened");
  // Ownership passes to the caller, who has to wrap the pointer; a null comes with the reason in
  // `why`.
  return at.release();
}

int NetworkList(Session& session, rio_dir& root, const std::string& path, bool detailed) {
  std::string why;
  std::unique_ptr<rio_dir> dir(OpenNetworkPath(root, path, why));
  // A level is browsed (or its share mounted) by its first listing.
  std::unique_ptr<i_dir::iterator> first(dir ? dir->CreateIterator() : nullptr);
  // Two failures meet here: if the path did not open, `why` already has the reason; if it opened
  // but could not be listed, the directory has it.
  if (!first) {
    ReportError(session, path, dir ? TakeReason(*dir, "cannot be listed") : why);
    return kFailed;
  }
  first.reset();
  std::string shown = path;
  while (shown.size() > 1 && (shown.back() == '\\' || shown.back() == '/')) shown.pop_back();
  // The fixed false keeps a network listing to one level, so -R has no effect on these paths.
  if (!ListTree(*dir, shown, detailed, false, session.out, why)) {
    ReportError(session, path, why);
    return kFailed;
  }
  return 0;
}

int NetworkCat(Session& session, rio_dir& root, const std::string& path) {
  // The last separator parts the file's name from its directory: \\HOST\share\a.txt gives
  // \\HOST\share and a.txt. Plain net has no separator, so no directory is opened, `why` stays
  // empty and the fixed text is reported.
  const size_t cut = path.find_last_of("\\/");
  std::string why;
  std::unique_ptr<rio_dir> dir(cut == std::string::npos ? nullptr : OpenNetworkPath(root, path.substr(0, cut), why));
  if (!dir) {
    ReportError(session, path, why.empty() ? "not a file of a share" : why);
    return kFailed;
  }
  const std::u16string leaf = Common::ToUtf16(path.substr(cut + 1));
  std::unique_ptr<ri_file> file(dir->OpenFile(leaf.c_str(), false));
  if (!file) {
    ReportError(session, path, TakeReason(*dir, "cannot be opened"));
    return kFailed;
  }
  if (!WriteFileOut(*file, session.out, why)) {
    ReportError(session, path, why);
    return kFailed;
  }
  return 0;
}

}  // namespace

int DriveList(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "drive-ls", "[PATH] [-l] [-R]",
      "List the drive letters with their kinds, or a directory of a drive such as 'C:\\data' (also 'C:/data'); "
      "paths are shown as the letter, ':' and each name after '/'; 'net', 'net\\GROUP' and '\\\\HOST\\share\\dir' "
      "list the network's levels.",
      {{"-l", nullptr, "show each entry's kind, size, modification time (UTC) and link target"},
       {"-R", nullptr, "list the directories below too"}},
      0,
      1};
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  const bool detailed = flags.Has("-l"), recursive = flags.Has("-R");
  std::u16string full;
  std::string why;
  const bool drives = flags.Positional().empty();
  DriveTree tree;
  if (!tree.Open(session)) return kFailed;
  // Tested before the path is looked at, because the rules for drive letters and network names do
  // not apply to this tree.
  if (tree.IsUnixTree())
    return UnixTreeList(session, tree.Root(), drives ? std::string() : flags.Positional()[0], detailed, recursive);
  // Network paths have to be taken out before FullDrivePath, which accepts only a letter and a
  // colon in front.
  if (!drives && IsNetworkPath(flags.Positional()[0]))
    return NetworkList(session, tree.Root(), flags.Positional()[0], detailed);
  if (!drives && !FullDrivePath(flags.Positional()[0], full, why)) {
    ReportError(session, flags.Positional()[0], why);
    return kFailed;
  }
  if (drives) return ListDrives(session, tree.Root(), detailed, recursive) ? 0 : kFailed;
  const std::string& path = flags.Positional()[0];
  // Checked ahead of the open, so that a missing drive is reported by its letter instead of as a
  // directory that cannot be opened.
  if (!HasDrive(session, tree.Root(), full, path)) return kFailed;
  std::unique_ptr<rio_dir> dir(tree.Root().OpenDirectory(full.c_str()));
  if (!dir) {
    ReportError(session, path, TakeReason(tree.Root(), "cannot be opened"));
    return kFailed;
  }
  // An object over a path alone need not stand on anything: ask.
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  if (!self || self->HasError()) {
    ReportError(session, path,
                TakeReason(self ? static_cast<file_object&>(*self) : static_cast<file_object&>(*dir),
                           "no such directory (or no drive of that letter)"));
    return kFailed;
  }
  // The path may name a file, which has a readable entry of its own but nothing to list.
  if (!EntryKinds::IsDirectory(self->GetKind())) {
    ReportError(session, path, "is not a directory");
    return kFailed;
  }
  self.reset();
  if (!ListTree(*dir, Shown(full), detailed, recursive, session.out, why)) {
    ReportError(session, path, why);
    return kFailed;
  }
  return 0;
}

int DriveCat(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{"drive-cat", "PATH",
                                    "Print a file of a drive, such as 'C:\\data\\notes.txt' (also 'C:/data/notes.txt').",
                                    {}, 1, 1};
  ParsedFlags flags;
  int status = 0;
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  const std::string& path = flags.Positional()[0];
  DriveTree tree;
  if (!tree.Open(session)) return kFailed;
  // The tests run in the same order as in DriveList: the kind of tree, then the network, and only
  // then a drive letter.
  if (tree.IsUnixTree()) return UnixTreeCat(session, tree.Root(), path);
  if (IsNetworkPath(path)) return NetworkCat(session, tree.Root(), path);
  std::u16string full;
  std::string why;
  if (!FullDrivePath(path, full, why)) {
    ReportError(session, path, why);
    return kFailed;
  }
  // A drive's root, C:\, is exactly three characters, which leaves no file name to open.
  if (full.size() <= 3) {
    ReportError(session, path, "names a drive, not a file");
    return kFailed;
  }
  if (!HasDrive(session, tree.Root(), full, path)) return kFailed;
  // The normalised path ends in '\', as for a directory; OpenFile gets it without, as
  // C:\data\notes.txt.
  const std::u16string name = full.substr(0, full.size() - 1);
  std::unique_ptr<ri_file> file(tree.Root().OpenFile(name.c_str(), false));
  if (!file) {
    ReportError(session, path, TakeReason(tree.Root(), "cannot be opened"));
    return kFailed;
  }
  if (!WriteFileOut(*file, session.out, why)) {
    ReportError(session, path, why);
    return kFailed;
  }
  return 0;
}

}  // namespace Host
