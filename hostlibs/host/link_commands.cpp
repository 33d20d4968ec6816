#include "hostlibs/host/link_commands.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "fsdrivers/framework/entry_requests.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/entry_values.h"
#include "hostlibs/host/file_change.h"
#include "hostlibs/host/file_tree_walk.h"

namespace Host {
namespace {

// A path from the root without its leading '/', as the root's own calls
// take it; false with the reason.
bool RootRelative(const std::string& path, std::u16string& relative, std::string& why) {
  std::vector<std::u16string> names;
  if (!SplitTreePath(path, names, why)) return false;
  if (names.empty()) {
    why = path + ": names the root";
    return false;
  }
  relative.clear();
  for (const std::u16string& n : names) relative += (relative.empty() ? u"" : u"/") + n;
  return true;
}

// The entry PATH names, standing on it; null after the error.
std::unique_ptr<i_dir::iterator> EntryOf(Change& c, const std::string& path, std::string& why) {
  std::unique_ptr<i_dir::iterator> it(c.parent->GetEntryIterator(c.leaf.c_str()));
  if (!it || it->HasError()) {
    why = path + ": " + TakeReason(it ? static_cast<file_object&>(*it) : *c.parent, "no such entry");
    return nullptr;
  }
  return it;
}

uint64_t NowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace

int MakeLink(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax = FileSyntax(
      "ln", "--disk N --partition P [-s | --junction] TARGET PATH [--commit]",
      "Make PATH a hard link to the file TARGET of the partition's file system, or with -s a symbolic link whose "
      "target is the text TARGET. PATH must not exist. With --junction the existing empty directory PATH becomes "
      "a junction to the Windows path TARGET (C:\\dir or \\??\\C:\\dir).",
      2, true, {{"-s", nullptr, "make a symbolic link"}, {"--junction", nullptr, "make a directory a junction"}});
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 1, Needs::kAnything, c, status)) return status;
  const std::string& target = c.t.args[0];
  const std::string& path = c.t.args[1];
  std::string why;
  if (c.flags.Has("--junction")) {
    std::u16string text;
    if (c.flags.Has("-s")) {
      ReportError(session, c.m.Subject(), "-s and --junction exclude each other");
      return kFailed;
    }
    if (target.empty() || !Common::Utf8ToUtf16(text, target)) {
      ReportError(session, c.m.Subject(), "the junction target \"" + target + "\" is empty or not UTF-8");
      return kFailed;
    }
    if (!c.exists || !c.leafIsDirectory) {
      ReportError(session, c.m.Subject(), path + (c.exists ? ": is not a directory" : ": no such entry"));
      return kFailed;
    }
    return FinishChange(session, c, "make " + path + " a junction to " + target, [&](std::string& reason) {
      JunctionRequest request{ControlCode('M', 'K', 'J', 'N'), 0, c.leaf.c_str(), text.c_str()};
      c.parent->Control(&request);
      return Outcome(*c.parent, path, "cannot be made a junction", reason);
    });
  }
  if (c.exists) {
    ReportError(session, c.m.Subject(), path + ": exists already");
    return kFailed;
  }
  if (c.flags.Has("-s")) {
    std::u16string text;
    if (target.empty() || !Common::Utf8ToUtf16(text, target)) {
      ReportError(session, c.m.Subject(), "the link target \"" + target + "\" is empty or not UTF-8");
      return kFailed;
    }
    return FinishChange(session, c, "make " + path + " a symbolic link to " + target, [&](std::string& reason) {
      c.parent->CreateSymlink(c.leaf.c_str(), text.c_str(), 0, 0);
      return Outcome(*c.parent, path, "cannot be made", reason);
    });
  }
  // A hard link's target is an existing file of the same volume.
  std::u16string existing, made;
  std::unique_ptr<rio_dir> targetParent;
  std::u16string targetLeaf;
  if (!RootRelative(target, existing, why) || !RootRelative(path, made, why)) {
    ReportError(session, c.m.Subject(), why);
    return kFailed;
  }
  if (!OpenParent(session, c.m, target, targetParent, targetLeaf)) return kFailed;
  bool directory = false;
  if (!Exists(*targetParent, targetLeaf, &directory)) {
    ReportError(session, c.m.Subject(), target + ": no such entry");
    return kFailed;
  }
  if (directory) {
    ReportError(session, c.m.Subject(), target + ": is a directory");
    return kFailed;
  }
  targetParent.reset();
  return FinishChange(session, c, "make " + path + " a hard link to " + target, [&](std::string& reason) {
    c.parent.reset();
    c.m.Root().CreateHardLink(made.c_str(), existing.c_str());
    return Outcome(c.m.Root(), path, "cannot be made", reason);
  });
}

int ChangeMode(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("chmod", "--disk N --partition P MODE PATH [--commit]",
                 "Set the permission bits of PATH in the partition's file system to MODE, in octal (0 to 7777); "
                 "the kind of entry stays.",
                 2, true);
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 1, Needs::kExisting, c, status)) return status;
  const std::string& path = c.t.args[1];
  uint32_t mode = 0;
  if (!ParseOctalMode(c.t.args[0], mode)) {
    ReportError(session, c.m.Subject(), "the mode " + c.t.args[0] + " is not octal from 0 to 7777");
    return kFailed;
  }
  char shown[8];
  std::snprintf(shown, sizeof shown, "%04o", mode);
  return FinishChange(session, c, "set the mode of " + path + " to " + shown, [&](std::string& why) {
    c.parent->SetPermissions(c.leaf.c_str(), mode);
    return Outcome(*c.parent, path, "cannot be changed", why);
  });
}

int ChangeOwner(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax =
      FileSyntax("chown", "--disk N --partition P UID[:GID] PATH [--commit]",
                 "Set the owner and group of PATH in the partition's file system, as numbers; \"UID\" or "
                 "\":GID\" keeps the other.",
                 2, true);
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 1, Needs::kExisting, c, status)) return status;
  const std::string& owner = c.t.args[0];
  const std::string& path = c.t.args[1];
  OwnerIds ids;
  if (!ParseOwner(owner, ids)) {
    ReportError(session, c.m.Subject(), "the owner " + owner + " is not UID, UID:GID or :GID in decimal");
    return kFailed;
  }
  uint32_t uid = ids.uid, gid = ids.gid;
  const bool uidGiven = ids.uidGiven, gidGiven = ids.gidGiven;
  if (!uidGiven || !gidGiven) {
    std::string why;
    std::unique_ptr<i_dir::iterator> entry = EntryOf(c, path, why);
    if (!entry) {
      ReportError(session, c.m.Subject(), why);
      return kFailed;
    }
    if (!uidGiven) uid = entry->GetUid();
    if (!gidGiven) gid = entry->GetGid();
    if (uid == 0xFFFFFFFFu || gid == 0xFFFFFFFFu) {
      ReportError(session, c.m.Subject(), path + ": the file system shows no owner to keep; give UID:GID");
      return kFailed;
    }
  }
  return FinishChange(session, c,
                      "set the owner of " + path + " to " + std::to_string(uid) + ":" + std::to_string(gid),
                      [&](std::string& why) {
                        c.parent->SetOwner(c.leaf.c_str(), uid, gid);
                        return Outcome(*c.parent, path, "cannot be changed", why);
                      });
}

int TouchEntry(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax = FileSyntax(
      "touch", "--disk N --partition P PATH [--mtime T] [--atime T] [--crtime T] [--commit]",
      "Set the times of PATH in the partition's file system: those given, or without any the modification and "
      "access times to now. T is ISO 8601 UTC (2024-05-06T07:08:09Z) or seconds since 1970.",
      1, true,
      {{"--mtime", "T", "the modification time"},
       {"--atime", "T", "the access time"},
       {"--crtime", "T", "the creation time"}});
  Change c;
  int status = 0;
  if (!StartChange(session, syntax, argc, argv, 0, Needs::kExisting, c, status)) return status;
  const std::string& path = c.t.args[0];
  std::string why;
  std::unique_ptr<i_dir::iterator> entry = EntryOf(c, path, why);
  if (!entry) {
    ReportError(session, c.m.Subject(), why);
    return kFailed;
  }
  // What is not given stays as the entry has it.
  uint64_t modification = entry->GetModificationTime();
  uint64_t creation = entry->GetCreationTime();
  uint64_t access = entry->GetAccessTime();
  entry.reset();
  struct Given {
    const char* flag;
    uint64_t* time;
  } const given[] = {{"--mtime", &modification}, {"--atime", &access}, {"--crtime", &creation}};
  bool any = false;
  for (const Given& g : given) {
    if (!c.flags.Has(g.flag)) continue;
    any = true;
    if (!ParseTimeMs(c.flags.Value(g.flag), *g.time)) {
      ReportError(session, c.m.Subject(),
                  std::string(g.flag) + " " + c.flags.Value(g.flag) +
                      ": not a time in ISO 8601 UTC or seconds since 1970");
      return kFailed;
    }
  }
  if (!any) modification = access = NowMs();
  SetTimesRequest request{ControlCode('S', 'T', 'M', 'E'), 0, c.leaf.c_str(), modification, creation, access};
  return FinishChange(session, c, "set the times of " + path, [&](std::string& reason) {
    c.parent->Control(&request);
    return Outcome(*c.parent, path, "cannot be changed", reason);
  });
}

}  // namespace Host
