#include "hostlibs/host/file_replace.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/text.h"
#include "fsdrivers/framework/entry_requests.h"
#include "hostlibs/host/file_change.h"
#include "hostlibs/host/file_tree_walk.h"

namespace Host {

bool Exists(rio_dir& dir, const std::u16string& name, std::string& other, bool* directory) {
  std::unique_ptr<i_dir::iterator> it(dir.GetEntryIterator(name.c_str()));
  if (!it) {
    dir.TakeError();
    return false;
  }
  if (!NamesTheEntry(*it, name, other)) return true;
  if (directory) *directory = EntryKinds::IsDirectory(it->GetFileType());
  return true;
}

bool Exists(rio_dir& dir, const std::u16string& name, bool* directory) {
  std::string other;
  return Exists(dir, name, other, directory) && other.empty();
}

bool Outcome(file_object& object, const std::string& path, const char* fallback, std::string& why) {
  if (!object.HasError()) return true;
  why = path + ": " + TakeReason(object, fallback);
  return false;
}

VolumeSpace SpaceFor(rio_dir& root, uint64_t needed) {
  VolumeSpace space;
  space.needed = needed;
  uint64_t total = 0, free = 0, available = 0;
  root.GetVolumeInfo(total, free, available);
  // A file system that tells no size tells no free space either.
  if (root.HasError() || total == 0) {
    root.TakeError();
    return space;
  }
  space.known = true;
  space.free = available;
  return space;
}

namespace {

std::string VolumeFull(const VolumeSpace& space) {
  if (!space.known) return "the volume is full";
  return "the volume is full: " + std::to_string(space.free) + " bytes free, " + std::to_string(space.needed) +
         " needed";
}

// Whether the object's last error says the volume has no room left.
bool IsDiskFull(file_object& object) {
  int depth = 0;
  for (Common::Error e = object.LastError(); e.Failed() && depth < 16; e = e.Reason(), ++depth)
    if (e.Code() == Common::kErrDiskFull) return true;
  return false;
}

}  // namespace

bool SpaceOutcome(file_object& object, const std::string& path, const char* fallback, const VolumeSpace& space,
                  std::string& why) {
  if (object.HasError() && IsDiskFull(object)) {
    object.TakeError();
    why = path + ": " + VolumeFull(space);
    return false;
  }
  return Outcome(object, path, fallback, why);
}

bool Fits(const VolumeSpace& space, const std::string& path, std::string& why) {
  // No free space at all is also what a file system that is only read
  // (ReFS) tells: its first write then says which of the two it is.
  if (!space.known || space.needed <= space.free || space.free == 0) return true;
  why = path + ": " + VolumeFull(space);
  return false;
}

bool FillFile(int fd, rio_file& file, const std::string& source, const std::string& path, std::vector<char>& buffer,
              const VolumeSpace& space, std::string& why) {
  for (;;) {
    // A whole buffer per write: each write that grows the file lands its data behind a flush.
    size_t filled = 0;
    while (filled < buffer.size()) {
      const ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = source + ": " + std::strerror(errno);
        return false;
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    if (filled == 0) break;
    uint32_t wrote = 0;
    file.Write(buffer.data(), static_cast<uint32_t>(filled), wrote);
    if (!SpaceOutcome(file, path, "cannot be written", space, why)) return false;
    // A driver that runs out of room part way writes what fits and says
    // how much.
    if (wrote != static_cast<uint32_t>(filled)) {
      why = path + ": " + VolumeFull(space);
      return false;
    }
    if (filled < buffer.size()) break;
  }
  file.Flush();
  return SpaceOutcome(file, path, "cannot be written", space, why);
}

bool LookUpReplaced(rio_dir& parent, const std::u16string& leaf, const std::string& path, ReplacedEntry& e,
                    std::string& why) {
  std::unique_ptr<i_dir::iterator> it(parent.GetEntryIterator(leaf.c_str()));
  if (!it || it->HasError()) {
    why = path + ": " + (it ? TakeReason(*it, "cannot be read") : TakeReason(parent, "cannot be read"));
    return false;
  }
  e.kind = it->GetFileType();
  e.mode = it->GetMode();
  e.uid = it->GetUid();
  e.gid = it->GetGid();
  e.links = it->GetLinkCount();
  e.allocated = it->GetAllocatedSize();
  return Outcome(*it, path, "cannot be read", why);
}

namespace {

// A name no entry of `dir` holds in any letter case, for the new copy.
bool SpareName(rio_dir& dir, std::u16string& name) {
  for (int i = 0; i < 100; ++i) {
    const std::string text = ".corvane-put-" + std::to_string(i);
    name.assign(text.begin(), text.end());
    std::string other;
    if (!Exists(dir, name, other)) return true;
  }
  return false;
}

void DropSpare(rio_dir& dir, const std::u16string& spare) {
  dir.DeleteFile(spare.c_str());
  dir.TakeError();
}

// The copy of `fd` written whole under a fresh spare name of `parent`,
// closed; false with the reason, and nothing left under the spare name.
bool WriteSpare(rio_dir& parent, int fd, const std::string& source, const std::string& path,
                std::vector<char>& buffer, const VolumeSpace& space, std::u16string& spare, std::string& why) {
  if (!SpareName(parent, spare)) {
    why = path + ": no spare name in its directory for the new copy";
    return false;
  }
  std::unique_ptr<rio_file> file(parent.CreateFile(spare.c_str(), false, nullptr));
  if (!file) return SpaceOutcome(parent, path, "cannot be created", space, why), DropSpare(parent, spare), false;
  const bool filled = FillFile(fd, *file, source, path, buffer, space, why);
  // Closed first: no driver deletes a file still open.
  file.reset();
  if (!filled) return DropSpare(parent, spare), false;
  return true;
}

}  // namespace

bool WriteNewFile(rio_dir& parent, const std::u16string& leaf, int fd, const std::string& source,
                  const std::string& path, std::vector<char>& buffer, const VolumeSpace& space,
                  const std::function<bool(std::string&)>& flush, std::string& why) {
  std::u16string spare;
  if (!WriteSpare(parent, fd, source, path, buffer, space, spare, why)) return false;
  // The bytes land before the name: a cut leaves at most a spare copy,
  // never a part of one under the name asked for.
  if (!flush(why)) {
    why = path + ": " + why;
    return DropSpare(parent, spare), false;
  }
  parent.Rename(spare.c_str(), leaf.c_str());
  if (!SpaceOutcome(parent, path, "cannot be named", space, why)) return DropSpare(parent, spare), false;
  return true;
}

bool ReplaceFile(rio_dir& parent, const std::u16string& leaf, const ReplacedEntry& old, int fd, const std::string& source,
                 const std::string& path, std::vector<char>& buffer, const std::function<bool(std::string&)>& flush,
                 std::string& why, const VolumeSpace& space) {
  if (old.links > 1) {
    std::unique_ptr<rio_file> file(parent.OpenFileReadWrite(leaf.c_str(), false));
    if (!file) return Outcome(parent, path, "cannot be opened", why), false;
    file->SetSize(0);
    if (!Outcome(*file, path, "cannot be written", why)) return false;
    if (FillFile(fd, *file, source, path, buffer, space, why)) return true;
    why += " (its other names share the part written)";
    return false;
  }
  std::u16string spare;
  if (!WriteSpare(parent, fd, source, path, buffer, space, spare, why)) return false;
  const auto dropSpare = [&] { DropSpare(parent, spare); };
  if (old.mode != kNotKept) {
    parent.SetPermissions(spare.c_str(), old.mode & 07777);
    if (!Outcome(parent, path, "cannot take the old file's permissions", why)) return dropSpare(), false;
  }
  if (old.uid != kNotKept && old.gid != kNotKept) {
    parent.SetOwner(spare.c_str(), old.uid, old.gid);
    if (!Outcome(parent, path, "cannot take the old file's owner", why)) return dropSpare(), false;
  }
  if (!flush(why)) {
    why = path + ": " + why;
    return dropSpare(), false;
  }
  // The copy takes the name in one step where the file system can switch
  // it over; elsewhere the old file goes first and a cut between the two
  // leaves the copy under the spare name.
  ReplaceRequest request{ControlCode('R', 'P', 'L', 'C'), 0, spare.c_str(), leaf.c_str()};
  parent.Control(&request);
  if (!parent.HasError()) return true;
  if (parent.LastError().Code() != Common::kErrNotSupported) {
    why = path + ": " + TakeReason(parent, "cannot be replaced");
    return dropSpare(), false;
  }
  parent.TakeError();
  parent.DeleteFile(leaf.c_str());
  if (!Outcome(parent, path, "cannot be replaced", why)) return dropSpare(), false;
  parent.Rename(spare.c_str(), leaf.c_str());
  if (parent.HasError()) {
    const size_t slash = path.find_last_of('/');
    const std::string shown = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                              Common::ToUtf8(spare);
    why = path + ": the new copy is left as " + shown + ": " + TakeReason(parent, "cannot be renamed");
    return false;
  }
  return true;
}

}  // namespace Host
