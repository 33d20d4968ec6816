#include "hostlibs/host/file_tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/text.h"
#include "common/walk_path.h"
#include "fsdrivers/framework/entry_requests.h"
#include "hostlibs/host/local_file_writer.h"

namespace Host {
namespace {

bool IsEnd(const file_object& object) { return object.LastError().Code() == Common::kErrFileEnd; }

bool IsDevice(uint32_t kind) { return kind == EntryKinds::kCharDevice || kind == EntryKinds::kBlockDevice; }

bool IsSpecial(uint32_t kind) { return IsDevice(kind) || kind == EntryKinds::kFifo || kind == EntryKinds::kSocket; }

// What making a FIFO, device or socket takes of its entry.
struct Special {
  uint32_t kind = 0;
  uint32_t mode = 0xFFFFFFFFu;
  uint32_t major = 0, minor = 0;
};

Special SpecialOf(i_dir::iterator& entry, uint32_t kind) {
  Special s;
  s.kind = kind;
  s.mode = entry.GetMode();
  if (IsDevice(kind)) {
    s.major = entry.GetDeviceMajor();
    s.minor = entry.GetDeviceMinor();
  }
  return s;
}

// What a listing keeps of each entry of a directory.
struct Listed {
  std::u16string name;
  uint32_t kind = 0;
  uint64_t size = 0;
  uint64_t time = 0;
  uint32_t major = 0, minor = 0;
  std::u16string target;
};

// The entries of `dir` in the order the tree gives them, with times, device
// numbers and link targets when `detailed`; false with the reason when
// listing fails.
bool Entries(rio_dir& dir, std::vector<Listed>& entries, std::string& why, bool detailed = false) {
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  if (!it) {
    if (IsEnd(dir)) {
      dir.TakeError();
      return true;
    }
    why = TakeReason(dir, "the directory cannot be listed");
    return false;
  }
  while (!it->HasError()) {
    const char16_t* name = it->GetName();
    if (it->HasError()) break;
    Listed e;
    e.name = name ? name : u"";
    e.kind = it->GetFileType();
    e.size = it->GetSize();
    if (detailed) {
      e.time = it->GetModificationTime();
      if (IsDevice(e.kind)) {
        e.major = it->GetDeviceMajor();
        e.minor = it->GetDeviceMinor();
      }
      const char16_t* target = it->GetLinkTarget();
      e.target = target ? target : u"";
    }
    if (it->HasError()) break;
    entries.push_back(std::move(e));
    it->Next();
  }
  if (!IsEnd(*it)) {
    why = TakeReason(*it, "the directory cannot be listed");
    return false;
  }
  return true;
}

// A listing's failure with the directory it was of: "/" for the root.
bool NamedFailure(const std::string& shown, std::string& why) {
  why = (shown.empty() ? std::string("/") : shown) + ": " + why;
  return false;
}

// The identity the directory's file system knows it by in `identity`,
// empty when the tree does not say; false with the reason when the
// directory cannot be reached.
bool IdentityOf(rio_dir& dir, std::string& identity, std::string& why) {
  DirectoryIdentityRequest asked{ControlCode('D', 'R', 'I', 'D'), 0, 0};
  dir.Control(&asked);
  identity.clear();
  if (!dir.HasError()) {
    identity = Common::WalkPath::NumberIdentity(asked.identity);
    return true;
  }
  if (dir.LastError().Code() == Common::kErrNotSupported) {
    dir.TakeError();
    return true;
  }
  why = TakeReason(dir, "cannot be opened");
  return false;
}

// `dir` (`shown`) entered on the walk's path, left when the step goes;
// null with the reason when it cannot be reached, comes again on its own
// path or nests too deep.
std::unique_ptr<Common::WalkStep> Step(Common::WalkPath& path, rio_dir& dir, const std::string& shown,
                                       std::string& why) {
  std::string identity;
  if (!IdentityOf(dir, identity, why)) {
    why = shown + ": " + why;
    return nullptr;
  }
  std::unique_ptr<Common::WalkStep> step(new Common::WalkStep(path, identity, shown, why));
  if (!step->Entered()) return nullptr;
  return step;
}

// The letter `ls -l` shows for a kind.
char KindLetter(uint32_t kind) {
  if (EntryKinds::IsDirectory(kind)) return 'd';
  switch (kind) {
    case EntryKinds::kSymlink: return 'l';
    case EntryKinds::kFifo: return 'p';
    case EntryKinds::kCharDevice: return 'c';
    case EntryKinds::kBlockDevice: return 'b';
    case EntryKinds::kSocket: return 's';
    default: return '-';
  }
}

// One line of a detailed listing: the kind, the size (a device's numbers
// as "major, minor" in its place), the modification time in UTC, the path
// and where a link leads.
void PrintDetailed(const Listed& e, const std::string& path, FILE* out) {
  const time_t seconds = static_cast<time_t>(e.time / 1000);
  struct tm utc {};
  char when[32] = "-";
  if (gmtime_r(&seconds, &utc)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
  char size[32];
  if (IsDevice(e.kind))
    std::snprintf(size, sizeof size, "%" PRIu32 ", %" PRIu32, e.major, e.minor);
  else
    std::snprintf(size, sizeof size, "%" PRIu64, e.size);
  const std::string link = e.target.empty() ? std::string() : " -> " + Common::ToUtf8JoiningPairs(e.target);
  std::fprintf(out, "%c %12s %s %s%s\n", KindLetter(e.kind), size, when, path.c_str(), link.c_str());
}

bool ListBelow(rio_dir& dir, const std::string& shown, bool detailed, bool recursive, FILE* out,
               Common::WalkPath& path, std::string& why) {
  const std::unique_ptr<Common::WalkStep> step = Step(path, dir, shown, why);
  if (!step) return false;
  std::vector<Listed> entries;
  if (!Entries(dir, entries, why, detailed)) return NamedFailure(shown, why);
  const std::string prefix = shown == "/" ? "/" : shown + "/";
  for (const Listed& e : entries) {
    if (!out) break;
    const std::string name = Common::ToUtf8JoiningPairs(e.name);
    if (detailed)
      PrintDetailed(e, prefix + name, out);
    else
      std::fprintf(out, "%s%s%s\n", prefix.c_str(), name.c_str(), EntryKinds::IsDirectory(e.kind) ? "/" : "");
  }
  if (!recursive) return true;
  for (const Listed& e : entries) {
    if (!EntryKinds::IsDirectory(e.kind)) continue;
    const std::string name = Common::ToUtf8JoiningPairs(e.name);
    if (!IsSafeLocalName(name)) {
      why = "refusing the entry \"" + name + "\" of " + shown;
      return false;
    }
    std::unique_ptr<rio_dir> child(dir.OpenDirectory(e.name.c_str()));
    if (!child) {
      why = prefix + name + ": " + TakeReason(dir, "cannot be opened");
      return false;
    }
    if (!ListBelow(*child, prefix + name, detailed, recursive, out, path, why)) return false;
  }
  return true;
}

// False, `why` naming `shown`, when `dir` answers another entry for `name`;
// an absent one is left to the open that follows.
bool ReachesExactly(rio_dir& dir, const std::u16string& name, const std::string& shown, std::string& why) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetEntryIterator(name.c_str()));
  if (!entry) {
    dir.TakeError();
    return true;
  }
  std::string other;
  if (NamesTheEntry(*entry, name, other)) return true;
  why = shown + ": " + other;
  return false;
}

// A link is made as a link, below `folder` itself: nothing there, nor the
// target, is followed. A target that is no local path is refused.
bool CopyLinkOut(const std::u16string& target, int folder, const std::string& leaf, const std::string& shown,
                 std::string& why) {
  const std::string narrow = Common::ToUtf8JoiningPairs(target);
  if (target.empty()) {
    why = shown + ": refusing the link's target";
    return false;
  }
  if (symlinkat(narrow.c_str(), folder, leaf.c_str()) != 0) {
    why = shown + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A FIFO, a device or a socket made as `cp -a` makes it: a device needs
// the right to make one, and without it the entry is named as skipped and
// the copy goes on.
bool CopySpecialOut(const Special& special, int folder, const std::string& leaf, const std::string& shown,
                    const CopyOptions& options, std::string& why) {
  const uint32_t kind = special.kind;
  const bool device = IsDevice(kind);
  const auto skip = [&] {
    if (!options.skipped) return why = shown + ": a device is made only with the right to make devices", false;
    options.skipped->push_back(shown);
    return true;
  };
  if (device && !options.makeDevices) return skip();
  const mode_t type = kind == EntryKinds::kFifo         ? S_IFIFO
                      : kind == EntryKinds::kCharDevice ? S_IFCHR
                      : kind == EntryKinds::kBlockDevice ? S_IFBLK
                                                        : S_IFSOCK;
  const mode_t permissions = special.mode == 0xFFFFFFFFu ? 0644 : static_cast<mode_t>(special.mode & 07777);
  if (mknodat(folder, leaf.c_str(), type | permissions, device ? makedev(special.major, special.minor) : 0) == 0)
    return true;
  if (errno == EPERM && device) return skip();
  why = shown + ": " + std::strerror(errno);
  return false;
}

// Copies the data of `file` into a new local file `leaf` of `folder`.
bool CopyFileData(ri_file& file, int folder, const std::string& leaf, const std::string& shown,
                  const CopyOptions& options, std::string& why) {
  // Made fresh in the folder itself: an existing entry or a link is refused.
  const int fd = openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = shown + ": " + std::strerror(errno);
    return false;
  }
  bool ended = false;
  const LocalWrite written = WriteLocalFile(fd, options.durable, [&](char* buffer, size_t capacity, size_t& got) {
    got = 0;
    while (!ended && got < capacity) {
      uint32_t n = 0;
      file.Read(buffer + got, static_cast<uint32_t>(std::min<size_t>(capacity - got, UINT32_MAX)), n);
      got += n;
      if (file.HasError()) {
        if (!IsEnd(file)) return false;
        ended = true;
      } else if (n == 0) {
        ended = true;
      }
    }
    return true;
  });
  bool ok = written.Ok();
  if (written.readFailed)
    why = shown + ": " + TakeReason(file, "cannot be read");
  else if (written.error != 0)
    why = shown + ": " + std::strerror(written.error);
  // A durable copy's data reaches the disk with the one syncfs at the end.
  if (close(fd) != 0 && ok) {
    why = shown + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

// The file `name` of `from`, opened by name once the name is known to
// reach exactly that entry.
bool CopyFileOut(rio_dir& from, const std::u16string& name, int folder, const std::string& leaf,
                 const std::string& shown, const CopyOptions& options, std::string& why) {
  if (!ReachesExactly(from, name, shown, why)) return false;
  std::unique_ptr<ri_file> file(from.OpenFile(name.c_str(), false));
  if (!file) {
    why = shown + ": " + TakeReason(from, "cannot be opened");
    return false;
  }
  return CopyFileData(*file, folder, leaf, shown, options, why);
}

// The file `entry` of `from` stands on, opened from there.
bool CopyFileAt(rio_dir& from, i_dir::iterator& entry, int folder, const std::string& leaf,
                const std::string& shown, const CopyOptions& options, std::string& why) {
  std::unique_ptr<ri_file> file(from.OpenFileAt(&entry, false));
  if (!file) {
    why = shown + ": " + TakeReason(from, "cannot be opened");
    return false;
  }
  return CopyFileData(*file, folder, leaf, shown, options, why);
}

// Files and links are copied as the listing meets them, each file opened
// from the entry the listing stands on where the tree gives its whole name:
// no lookup by name, and the entry opened is the one whose name it gave.
// Elsewhere the name is looked up and must reach that entry. Folders wait
// until the listing is done, so that one listing is open at a time.
bool CopyDirectoryOut(rio_dir& dir, int folder, const std::string& shown, Common::WalkPath& path,
                      const CopyOptions& options, std::string& why) {
  std::vector<std::u16string> folders;
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  if (!it && !IsEnd(dir)) {
    why = TakeReason(dir, "the directory cannot be listed");
    return NamedFailure(shown, why);
  }
  if (!it) dir.TakeError();
  while (it && !it->HasError()) {
    const char16_t* got = it->GetName();
    if (it->HasError()) break;
    const std::u16string wide = got ? got : u"";
    const std::string name = Common::ToUtf8JoiningPairs(wide);
    if (!IsSafeLocalName(name)) {
      why = "refusing the entry \"" + name + "\" of " + shown;
      return false;
    }
    const std::string here = shown + "/" + name;
    const uint32_t kind = it->GetFileType();
    if (kind == EntryKinds::kSymlink) {
      const char16_t* target = it->GetLinkTarget();
      if (it->HasError()) break;
      if (!CopyLinkOut(target ? target : u"", folder, name, here, why)) return false;
    } else if (EntryKinds::IsDirectory(kind)) {
      folders.push_back(wide);
    } else if (IsSpecial(kind)) {
      const Special special = SpecialOf(*it, kind);
      if (it->HasError()) break;
      if (!CopySpecialOut(special, folder, name, here, options, why)) return false;
    } else {
      const bool whole = it->IsNameWhole();
      if (it->HasError()) break;
      // Otherwise only a lookup by that name can tell whether it reaches the entry.
      if (!(whole ? CopyFileAt(dir, *it, folder, name, here, options, why)
                  : CopyFileOut(dir, wide, folder, name, here, options, why)))
        return false;
    }
    it->Next();
  }
  if (it && !IsEnd(*it)) {
    why = TakeReason(*it, "the directory cannot be listed");
    return NamedFailure(shown, why);
  }
  it.reset();
  for (const std::u16string& wide : folders) {
    const std::string name = Common::ToUtf8JoiningPairs(wide);
    const std::string here = shown + "/" + name;
    if (!ReachesExactly(dir, wide, here, why)) return false;
    std::unique_ptr<rio_dir> child(dir.OpenDirectory(wide.c_str()));
    if (!child) {
      why = here + ": " + TakeReason(dir, "cannot be opened");
      return false;
    }
    // Refused before its folder is made: nothing of a loop is copied.
    const std::unique_ptr<Common::WalkStep> step = Step(path, *child, here, why);
    if (!step) return false;
    if (mkdirat(folder, name.c_str(), 0755) != 0) {
      why = here + ": " + std::strerror(errno);
      return false;
    }
    const int sub = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      why = here + ": " + std::strerror(errno);
      return false;
    }
    const bool ok = CopyDirectoryOut(*child, sub, here, path, options, why);
    close(sub);
    if (!ok) return false;
  }
  return true;
}

// Every directory below `dir` (`shown`) once, refusing one met again on
// its own path or nested too deep: the check a change makes before it
// touches any of the tree.
bool CheckTree(rio_dir& dir, const std::string& shown, Common::WalkPath& path, std::string& why) {
  return ListBelow(dir, shown, false, true, nullptr, path, why);
}

// Whether the entry `name` of `dir` is a directory; false with the reason
// when there is no such entry.
bool KindOf(rio_dir& dir, const std::u16string& name, const std::string& shown, bool& directory, std::string& why) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetEntryIterator(name.c_str()));
  if (!entry) {
    why = shown + ": " + TakeReason(dir, "no such entry");
    return false;
  }
  directory = EntryKinds::IsDirectory(entry->GetFileType());
  return true;
}

bool RemoveBelow(rio_dir& dir, const std::u16string& name, const std::string& shown, std::string& why) {
  bool directory = false;
  if (!KindOf(dir, name, shown, directory, why)) return false;
  if (!directory) {
    dir.DeleteFile(name.c_str());
    if (dir.HasError()) {
      why = shown + ": " + TakeReason(dir, "cannot be removed");
      return false;
    }
    return true;
  }
  std::unique_ptr<rio_dir> child(dir.OpenDirectory(name.c_str()));
  if (!child) {
    why = shown + ": " + TakeReason(dir, "cannot be opened");
    return false;
  }
  std::vector<Listed> entries;
  if (!Entries(*child, entries, why)) return NamedFailure(shown, why);
  for (const Listed& below : entries) {
    const std::string narrow = Common::ToUtf8JoiningPairs(below.name);
    if (!IsSafeLocalName(narrow)) {
      why = "refusing the entry \"" + narrow + "\" of " + shown;
      return false;
    }
    if (!RemoveBelow(*child, below.name, shown + "/" + narrow, why)) return false;
  }
  child.reset();
  dir.RemoveDirectory(name.c_str());
  if (dir.HasError()) {
    why = shown + ": " + TakeReason(dir, "cannot be removed");
    return false;
  }
  return true;
}

}  // namespace

std::string TakeReason(file_object& object, const char* fallback) {
  const Common::Error e = object.TakeError();
  std::string text;
  for (Common::Error at = e; at.Failed(); at = at.Reason()) {
    const std::string here = Common::ToUtf8JoiningPairs(at.Text());
    if (!here.empty()) text = here;
  }
  return text.empty() ? std::string(fallback) : text;
}

bool SplitTreePath(const std::string& path, std::vector<std::u16string>& names, std::string& why) {
  names.clear();
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? path.size() + 1 : slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      why = "the path " + path + " may not name \".\" or \"..\"";
      return false;
    }
    std::u16string wide;
    if (!Common::Utf8ToUtf16(wide, part)) {
      why = "the path " + path + " is not UTF-8";
      return false;
    }
    names.push_back(wide);
  }
  return true;
}

bool NamesTheEntry(i_dir::iterator& found, const std::u16string& asked, std::string& why) {
  std::u16string wanted = asked;
  Common::ToUpper(wanted);
  for (const char16_t* name : {found.GetName(), found.GetShortName()}) {
    if (found.HasError()) found.TakeError();
    if (!name) continue;
    std::u16string upper = name;
    Common::ToUpper(upper);
    if (upper == wanted) return true;
  }
  const char16_t* name = found.GetName();
  if (found.HasError()) found.TakeError();
  why = "the file system takes the name " + Common::ToUtf8JoiningPairs(asked) + " for the entry " +
        Common::ToUtf8JoiningPairs(name ? name : u"") + " and cannot reach it exactly";
  return false;
}

std::unique_ptr<rio_dir> OpenTreeDirectory(rio_dir& root, const std::vector<std::u16string>& names, std::string& why) {
  std::unique_ptr<rio_dir> here(root.Duplicate());
  if (!here) {
    why = TakeReason(root, "the root cannot be opened");
    return nullptr;
  }
  std::string shown;
  for (const std::u16string& name : names) {
    shown += "/" + Common::ToUtf8JoiningPairs(name);
    if (!ReachesExactly(*here, name, shown, why)) return nullptr;
    std::unique_ptr<rio_dir> next(here->OpenDirectory(name.c_str()));
    if (!next) {
      why = shown + ": " + TakeReason(*here, "no such directory");
      return nullptr;
    }
    here = std::move(next);
  }
  return here;
}

bool ListTree(rio_dir& dir, const std::string& shown, bool detailed, bool recursive, FILE* out, std::string& why) {
  Common::WalkPath path;
  return ListBelow(dir, shown, detailed, recursive, out, path, why);
}

PageAlignedBuffer::PageAlignedBuffer(size_t size)
    : bytes(static_cast<uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)), &std::free) {}

bool WriteBytesOut(FILE* out, const void* bytes, size_t size) {
  const int fd = fileno(out);
  if (fd < 0) return std::fwrite(bytes, 1, size, out) == size;
  if (std::fflush(out) != 0) return false;
  const uint8_t* at = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFileOut(ri_file& file, FILE* out, std::string& why) {
  // Four MiB a read: the driver hands long runs to the device whole, and the
  // output takes one write for each (64 KiB cost two writes each, a
  // quarter of a large file's time). A removable medium, read with direct
  // transfers, gets its four pieces in flight a MiB each, and the run after
  // them read ahead meanwhile: at a MiB a read they were a quarter of that,
  // and a device waits as long for a small request as for a large one.
  constexpr uint32_t kRun = 4u << 20;
  // A small file takes a buffer of its own size: four MiB would grow the
  // heap for a few bytes.
  uint32_t run = kRun;
  const uint64_t size = file.GetSize();
  if (file.HasError())
    (void)file.TakeError();
  else if (size < kRun)
    run = static_cast<uint32_t>((size / 4096 + 1) * 4096);
  const PageAlignedBuffer buffer(run);
  if (!buffer.get()) {
    why = "no memory for the copy buffer";
    return false;
  }
  for (;;) {
    uint32_t got = 0;
    file.Read(buffer.get(), run, got);
    if (got > run) got = run;
    if (got > 0 && !WriteBytesOut(out, buffer.get(), got)) {
      why = "the output cannot be written";
      return false;
    }
    if (file.HasError()) {
      if (file.LastError().Code() == Common::kErrFileEnd) return true;
      why = TakeReason(file, "cannot be read");
      return false;
    }
    if (got == 0) return true;
  }
}

bool IsSafeLocalName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool CopyEntryOut(rio_dir& from, const std::u16string& name, const std::string& dest, const CopyOptions& options,
                  std::string& why) {
  // An empty name copies `from` itself.
  const std::string shown = name.empty() ? std::string("/") : Common::ToUtf8JoiningPairs(name);
  bool directory = true, link = false;
  Special special;  // kind 0: none
  std::u16string target;
  if (!name.empty()) {
    std::unique_ptr<i_dir::iterator> entry(from.GetEntryIterator(name.c_str()));
    if (!entry) {
      why = shown + ": " + TakeReason(from, "no such entry");
      return false;
    }
    if (!ReachesExactly(from, name, shown, why)) return false;
    const uint32_t kind = entry->GetFileType();
    directory = EntryKinds::IsDirectory(kind);
    link = kind == EntryKinds::kSymlink;
    if (IsSpecial(kind)) special = SpecialOf(*entry, kind);
    if (link) {
      const char16_t* to = entry->GetLinkTarget();
      if (entry->HasError()) {
        why = shown + ": " + TakeReason(*entry, "the link cannot be read");
        return false;
      }
      if (to) target = to;
    }
  }
  // DEST is made here; its parent is the only place outside it touched.
  const std::string::size_type slash = dest.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : dest.substr(0, slash));
  const std::string leaf = slash == std::string::npos ? dest : dest.substr(slash + 1);
  if (!IsSafeLocalName(leaf)) {
    why = "refusing the destination " + dest;
    return false;
  }
  const int folder = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    why = parent + ": " + std::strerror(errno);
    return false;
  }
  bool ok = false;
  if (link) {
    ok = CopyLinkOut(target, folder, leaf, dest, why);
  } else if (special.kind != 0) {
    ok = CopySpecialOut(special, folder, leaf, dest, options, why);
  } else if (!directory) {
    ok = CopyFileOut(from, name, folder, leaf, dest, options, why);
  } else if (mkdirat(folder, leaf.c_str(), 0755) != 0) {
    why = dest + ": " + std::strerror(errno);
  } else {
    const int top = openat(folder, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::unique_ptr<rio_dir> source(name.empty() ? from.Duplicate() : from.OpenDirectory(name.c_str()));
    if (top < 0) {
      why = dest + ": " + std::strerror(errno);
    } else if (!source) {
      why = shown + ": " + TakeReason(from, "cannot be opened");
    } else {
      Common::WalkPath path;
      // The folder the entry is taken from is on the way too: a link back
      // to it is refused at once.
      const std::unique_ptr<Common::WalkStep> holder =
          name.empty() ? nullptr : Step(path, from, "the directory holding " + shown, why);
      const std::unique_ptr<Common::WalkStep> step =
          name.empty() || holder ? Step(path, *source, dest, why) : nullptr;
      ok = step && CopyDirectoryOut(*source, top, dest, path, options, why);
    }
    if (top >= 0) close(top);
  }
  // One barrier for every file and folder made, not one per file: the file
  // system holding DEST writes all it has, and says when any write failed.
  if (ok && options.durable && (syncfs(folder) != 0 || fsync(folder) != 0)) {
    why = parent + ": " + std::strerror(errno);
    ok = false;
  }
  close(folder);
  return ok;
}

bool RemoveTreeEntry(rio_dir& dir, const std::u16string& name, std::string& why) {
  const std::string shown = Common::ToUtf8JoiningPairs(name);
  bool directory = false;
  if (!KindOf(dir, name, shown, directory, why)) return false;
  if (directory) {
    // A tree that loops or nests too deep is refused before anything goes.
    std::unique_ptr<rio_dir> child(dir.OpenDirectory(name.c_str()));
    if (!child) {
      why = shown + ": " + TakeReason(dir, "cannot be opened");
      return false;
    }
    Common::WalkPath path;
    const std::unique_ptr<Common::WalkStep> holder = Step(path, dir, "the directory holding " + shown, why);
    if (!holder || !CheckTree(*child, shown, path, why)) return false;
  }
  return RemoveBelow(dir, name, shown, why);
}

}  // namespace Host
