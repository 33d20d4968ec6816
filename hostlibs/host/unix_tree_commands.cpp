/*
 * Lists directories and prints files of the drive tree that the disk manager component exposes.
 * Both commands go through Start, which parses the flags, loads the components and opens the root,
 * then they open their path from that root. Failures are collected with TakeError from the object
 * that refused the call and reported under the path.
 */
#include "hostlibs/host/unix_tree_commands.h"

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "component/entry/drive_tree_access.h"
#include "component/entry/interface_map.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/file_tree_walk.h"
#include "hostlibs/host/host_calls.h"

namespace Host {

namespace {

// The tree's root from the plug-in; null after the error line.
std::unique_ptr<rio_dir> OpenRoot(Session& session, PluginComponents& components) {
  if (!LoadComponents(session, components)) return nullptr;
  Core::ComponentList::Entry* entry = components.Find(kDiskManagerId);
  // The component is asked for its DriveTreeAccess interface by name; a missing component or
  // interface leaves null and ends in the same error line as a tree that does not open.
  auto* access = entry ? static_cast<ComponentManagement::DriveTreeAccess*>(entry->first->Cast(
                             Common::DynamicCasterImpl::InterfaceName<ComponentManagement::DriveTreeAccess>()))
                       : nullptr;
  std::unique_ptr<rio_dir> root(access ? access->OpenDriveTree() : nullptr);
  if (!root) ReportError(session, session.subject, "the plug-in shows no drive tree here");
  return root;
}

// The command line read and the root opened; false with the exit status.
bool Start(Session& session, const CommandSyntax& syntax, int argc, char** argv, ParsedFlags& flags,
           PluginComponents& components, std::unique_ptr<rio_dir>& root, int& status) {
  // Flags come first, so a call that parsing settles returns its status without loading
  // components.
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return false;
  root = OpenRoot(session, components);
  status = root ? 0 : kFailed;
  return root != nullptr;
}

}  // namespace

int TreeList(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{"tree-ls", "[PATH] [-l] [-R]",
                                    "List a directory of the drive tree (no PATH: its top, the drives).",
                                    {{"-l", nullptr, "show each entry's kind, size, modification time (UTC) and link target"},
                                     {"-R", nullptr, "list the directories below too"}},
                                    0, 1};
  ParsedFlags flags;
  // Declared before the root and the directory, so it is destroyed after them: objects obtained
  // through a component go before the components do.
  PluginComponents components;
  std::unique_ptr<rio_dir> root;
  int status = 0;
  if (!Start(session, syntax, argc, argv, flags, components, root, status)) return status;
  const std::string path = flags.Positional().empty() ? std::string() : flags.Positional()[0];
  std::unique_ptr<rio_dir> dir;
  if (path.empty()) {
    // Without a path the root itself is listed, so its ownership moves to `dir`; otherwise the
    // root stays alive beside the opened directory.
    dir = std::move(root);
  } else {
    const std::u16string wide = Common::ToUtf16(path);
    dir.reset(root->OpenDirectory(wide.c_str()));
    if (!dir) {
      ReportError(session, path, ErrorLine(session, root->TakeError()));
      return kFailed;
    }
  }
  // The first listing mounts the device: its failure names the entry.
  std::unique_ptr<i_dir::iterator> first(dir->CreateIterator());
  // The iterator serves just to bring out such a failure early; ListTree is given the directory,
  // not this iterator.
  if (!first) {
    ReportError(session, path, ErrorLine(session, dir->TakeError()));
    return kFailed;
  }
  // Trailing slashes are dropped from the name shown, but a lone "/" stays: "/a//" is shown as
  // "/a".
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  if (shown.empty()) shown = "/";
  std::string why;
  // Recursion needs a path: at the top, -R has no effect and the drives alone are listed.
  if (!ListTree(*dir, shown, flags.Has("-l"), flags.Has("-R") && !path.empty(), session.out, why)) {
    ReportError(session, path, why);
    return kFailed;
  }
  return 0;
}

// Copies the file's bytes unchanged to the output in pieces of up to 64 KiB. When it fails midway,
// the pieces already written stay in the output.
int TreeCat(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{"tree-cat", "PATH", "Print a file of the drive tree.", {}, 1, 1};
  ParsedFlags flags;
  PluginComponents components;
  std::unique_ptr<rio_dir> root;
  int status = 0;
  if (!Start(session, syntax, argc, argv, flags, components, root, status)) return status;
  const std::string path = flags.Positional()[0];
  const std::u16string wide = Common::ToUtf16(path);
  std::unique_ptr<ri_file> file(root->OpenFile(wide.c_str(), false));
  if (!file) {
    ReportError(session, path, ErrorLine(session, root->TakeError()));
    return kFailed;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    uint32_t got = 0;
    file->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), got);
    // The bytes are written before the error is looked at, because a read may deliver the last
    // piece and signal the end of the file together.
    if (got > 0 && std::fwrite(buffer.data(), 1, got, session.out) != got) {
      ReportError(session, path, "the output cannot be written");
      return kFailed;
    }
    if (file->HasError()) {
      const Common::Error error = file->TakeError();
      // The end of the file arrives as an error code and counts as success; other codes are
      // reported.
      if (error.Code() == Common::kErrFileEnd) break;
      ReportError(session, path, ErrorLine(session, error));
      return kFailed;
    }
    // A read that gives neither bytes nor an error also ends the copy, or the loop would never
    // finish.
    if (got == 0) break;
  }
  return 0;
}

}  // namespace Host
