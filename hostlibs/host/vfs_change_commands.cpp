/*
 * Runs five commands that read or change one file or folder by URI, each as a syntax table and a
 * piece of work handed to one shared runner. The runner parses the flags, gets a manager for the
 * URI, calls the work once and turns its error into one line and an exit status. Printing a file
 * first tries to have the kernel move the bytes from the reader's descriptor and falls back to a
 * read and write loop. The changing commands ask for the manager before they look at --commit, so
 * a URI that no provider serves fails in a trial run too.
 */
#include "hostlibs/host/vfs_change_commands.h"

#include <sys/sendfile.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "hostlibs/host/command_line.h"
#include "hostlibs/host/file_tree_walk.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/vfs_commands.h"
#include "hostlibs/host/vfs_put.h"

namespace Host {

namespace {

using FileManagement::Addon::VfsManager;

// The reader's chunk, the writer's.
constexpr uint32_t kChunk = kVfsChunk;
// Parses the flags, makes the manager for the URI at positional `at` and
// runs `work` with it and the path text it takes; the failure line names
// the URI.
int RunOnManager(Session& session, int argc, char** argv, const CommandSyntax& syntax, size_t at,
                 const std::function<Common::Error(const ParsedFlags&, VfsManager&, const std::u16string&)>& work) {
  ParsedFlags flags;
  int status = 0;
  // On false, `status` already holds the exit status to hand back.
  if (!ParseFlags(syntax, argc, argv, flags, session.out, session.err, status)) return status;
  // `at` has to stay below the least number of positionals the syntax demands: vfs-put passes 1
  // because SRC comes first, the others 0.
  const std::string uri = flags.Positional()[at];
  // Declared before the manager and so destroyed after it: the manager comes from an add-on these
  // components hold.
  PluginComponents components;
  boost::shared_ptr<VfsManager> manager;
  std::u16string path;
  Common::Error failed;
  // False means the error line is already out, so nothing more is reported here. A failure to make
  // the manager comes back as true with `failed` set, and is reported below with the URI.
  if (!ManagerOf(session, components, uri, manager, path, failed)) return kFailed;
  try {
    // `manager` may be null when `failed` is set, so the work is skipped then.
    if (!failed.Failed()) failed = work(flags, *manager, path);
  } catch (const Common::Error& caught) {
    // A thrown error takes the same way out as a returned one: one line, then kFailed.
    failed = caught;
  }
  if (failed.Failed()) {
    ReportError(session, session.subject, uri + ": " + DescribeVfsError(session, failed));
    return kFailed;
  }
  return 0;
}

// Sends a local file to the output in the kernel (sendfile), where the
// output takes it: a pipe, a file, /dev/null. The bytes then never pass
// through user memory, which the copy into a buffer and out again costs
// about half the time of. `sent` stays false when the file is not a local
// one or the output refuses before the first byte (one opened for
// appending does), so that the chunks go through the buffer instead.
Common::Error SendLocalFile(int source, FILE* out, bool& sent) {
  sent = false;
  // A stream with no descriptor behind it gives -1, and the caller then uses its buffer.
  const int fd = fileno(out);
  if (source < 0 || fd < 0) return Common::Error();
  // Bytes still waiting in the stream's buffer have to go first: sendfile writes to the descriptor
  // directly and would overtake them.
  if (std::fflush(out) != 0)
    return Common::Error(COMMON_LINE_TAG, Common::kErrFileWrite, u"the output takes no more bytes");
  // The most one call moves, below the kernel's own limit of a call.
  constexpr size_t kRun = size_t(1) << 30;
  // The 64-bit offset form: a 32-bit build reaches past 2 GiB too.
  off64_t offset = 0;
  for (;;) {
    // The kernel reads from `offset` and advances it by what it moved, leaving the descriptor's
    // own position alone. A file of 2.5 GiB takes at least three calls, 1 + 1 + 0.5 GiB, and one
    // more that returns 0 for the end.
    const ssize_t n = sendfile64(fd, source, &offset, kRun);
    // Zero counts as well: an empty file is then sent in full, and the caller does not start its
    // own loop.
    if (n >= 0) sent = true;
    if (n > 0) continue;
    if (n == 0) return Common::Error();
    const int err = errno;
    if (err == EINTR) continue;
    // Falling back is right only while nothing has gone out. The caller's loop starts at offset 0,
    // so after a partial send it would print the first bytes twice; the same errors then end in
    // the write failure below.
    if (offset == 0 && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) {
      sent = false;
      return Common::Error();
    }
    // sendfile gives one errno for both ends; EIO is put down to the file, the rest to the output.
    if (err == EIO)
      return Common::Error(COMMON_LINE_TAG, Common::kErrFileRead,
                           Common::ToUtf16(std::string("the file cannot be read: ") + std::strerror(err)).c_str());
    return Common::Error(COMMON_LINE_TAG, Common::kErrFileWrite,
                         Common::ToUtf16(std::string("the output takes no more bytes: ") + std::strerror(err)).c_str());
  }
}

}  // namespace

// Changes nothing, so it has no --commit. The reader is asked for a local descriptor first, and
// the chunk loop runs only if nothing was sent that way.
int VfsCat(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "vfs-cat",
      "URI",
      "Print the bytes of the file a URI names (a local path, or a URI the file-management add-on serves), read "
      "through the add-on's manager in chunks of 1,024,000 bytes.",
      {},
      1,
      1};
  return RunOnManager(session, argc, argv, syntax, 0,
                      [&](const ParsedFlags&, VfsManager& manager, const std::u16string& path) {
                        boost::shared_ptr<FileManagement::Addon::File> file;
                        Common::Error failed = manager.OpenFile(path, file);
                        std::unique_ptr<FileManagement::Addon::FileReader> reader;
                        if (!failed.Failed()) failed = file->GetReader(reader);
                        if (failed.Failed()) return failed;
                        bool sent = false;
                        failed = SendLocalFile(reader->LocalDescriptor(), session.out, sent);
                        // An error here is final even when some bytes went out; only no error with
                        // `sent` false goes on to the buffer.
                        if (failed.Failed() || sent) return failed;
                        // One buffer on a page boundary: the kernel copies into it and
                        // out of it at full speed (a vector's storage is 16 bytes off a
                        // cache line, which costs an eighth more a byte).
                        const PageAlignedBuffer buffer(kChunk);
                        if (!buffer.get()) return Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory);
                        uint32_t count = 0;
                        // Advances by the bytes really read, so a short read leaves no gap; only a
                        // count of 0 ends the loop. With full chunks of 1,024,000, a file of
                        // 2,500,000 bytes is read at 0, 1,024,000 and 2,048,000 (452,000 bytes),
                        // then at 2,500,000 for the 0.
                        for (uint64_t offset = 0;; offset += count) {
                          failed = reader->ReadInto(offset, kChunk, buffer.get(), count);
                          if (failed.Failed()) return failed;
                          if (count == 0) break;
                          if (!WriteBytesOut(session.out, buffer.get(), count))
                            return Common::Error(COMMON_LINE_TAG, Common::kErrFileWrite, u"the output takes no more bytes");
                        }
                        return Common::Error();
                      });
}

// The only command here whose URI is the second positional; the write itself is left to
// PutThroughManager.
int VfsPut(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "vfs-put",
      "SRC URI [--append] [--commit]",
      "Write the local file SRC into the file a URI names through the file-management add-on's manager, "
      "replacing its content (or adding it at the end with --append); without --commit only say what would be "
      "written.",
      {{"--append", nullptr, "add SRC's bytes at the end"}, {"--commit", nullptr, "write (else only say what)"}},
      2,
      2};
  return RunOnManager(session, argc, argv, syntax, 1,
                      [&](const ParsedFlags& flags, VfsManager& manager, const std::u16string& path) {
                        const std::string source = flags.Positional()[0];
                        // Opened ahead of the --commit test, so a trial run also reports a source
                        // that cannot be opened. The pointer closes the file on every return.
                        std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(source.c_str(), "rb"), std::fclose);
                        // The text names SRC itself, since the runner's failure line starts with
                        // the URI.
                        if (!in)
                          return Common::Error(COMMON_LINE_TAG, Common::kErrFileOpen,
                                               Common::ToUtf16(source + ": " + std::strerror(errno)).c_str());
                        const bool append = flags.Has("--append");
                        if (!flags.Has("--commit")) {
                          std::fprintf(session.out, "would %s %s to %s\n", append ? "append" : "write",
                                       source.c_str(), flags.Positional()[1].c_str());
                          return Common::Error();
                        }
                        return PutThroughManager(manager, path, in.get(), source, append);
                      });
}

// The URI names the parent folder, and NAME is passed to the manager apart from it.
int VfsMkdir(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "vfs-mkdir",
      "URI NAME [--commit]",
      "Make the folder NAME in the folder a URI names through the file-management add-on's manager; without "
      "--commit only say what would be made.",
      {{"--commit", nullptr, "make it (else only say what)"}},
      2,
      2};
  return RunOnManager(session, argc, argv, syntax, 0,
                      [&](const ParsedFlags& flags, VfsManager& manager, const std::u16string& path) {
                        const std::string name = flags.Positional()[1];
                        if (!flags.Has("--commit")) {
                          std::fprintf(session.out, "would make %s in %s\n", name.c_str(),
                                       flags.Positional()[0].c_str());
                          return Common::Error();
                        }
                        // CreateFolder hands back the new folder; nothing more is done with it,
                        // and it is let go on return.
                        boost::shared_ptr<FileManagement::Addon::Folder> folder;
                        return manager.CreateFolder(path, Common::ToUtf16(name), folder);
                      });
}

// Does not look at the entry itself: whether it is a file, an empty folder or a full one is left
// to the manager, which is told only if -R was given.
int VfsRemove(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "vfs-rm",
      "URI [-R] [--commit]",
      "Remove the entry a URI names through the file-management add-on's manager: a file, an empty folder, or "
      "with -R a folder and all below it (without -R a folder that holds entries is kept); without --commit "
      "only say what would be removed.",
      {{"-R", nullptr, "remove a folder with what it holds"}, {"--commit", nullptr, "remove (else only say what)"}},
      1,
      1};
  return RunOnManager(session, argc, argv, syntax, 0,
                      [&](const ParsedFlags& flags, VfsManager& manager, const std::u16string& path) {
                        // The trial run repeats the request and does not ask if the entry exists,
                        // so its line is no proof that the removal would succeed.
                        if (!flags.Has("--commit")) {
                          std::fprintf(session.out, "would remove %s%s\n", flags.Positional()[0].c_str(),
                                       flags.Has("-R") ? " and all below it" : "");
                          return Common::Error();
                        }
                        return manager.Delete(path, flags.Has("-R"));
                      });
}

// Works in two steps, because the rename is a call on the opened folder and not on the manager.
int VfsMove(Session& session, int argc, char** argv) {
  static const CommandSyntax syntax{
      "vfs-mv",
      "URI NEWNAME [--commit]",
      "Rename the folder a URI names to NEWNAME in the same folder, through the file-management add-on's "
      "manager; without --commit only say what would be renamed.",
      {{"--commit", nullptr, "rename (else only say what)"}},
      2,
      2};
  return RunOnManager(session, argc, argv, syntax, 0,
                      [&](const ParsedFlags& flags, VfsManager& manager, const std::u16string& path) {
                        const std::string name = flags.Positional()[1];
                        if (!flags.Has("--commit")) {
                          std::fprintf(session.out, "would rename %s to %s\n", flags.Positional()[0].c_str(),
                                       name.c_str());
                          return Common::Error();
                        }
                        boost::shared_ptr<FileManagement::Addon::Folder> folder;
                        const Common::Error failed = manager.OpenFolder(path, folder);
                        // `folder` is used only after a successful open; otherwise the open's
                        // error is the result and no rename is tried.
                        return failed.Failed() ? failed : folder->Rename(Common::ToUtf16(name));
                      });
}

}  // namespace Host
