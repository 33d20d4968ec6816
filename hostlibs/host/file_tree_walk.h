#pragma once
// The host's file commands over a mounted tree: paths from the volume's
// root ('/' between names), listings, and copying a file or a tree out to a
// local folder that nothing of the volume may leave.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"

namespace Host {

// A path split into names; false with the reason for an empty name, "."
// or "..". The root is the empty list.
bool SplitTreePath(const std::string& path, std::vector<std::u16string>& names, std::string& why);

// The directory of `names` below `root` (the root itself for none), owned by
// the caller; null with the reason.
std::unique_ptr<rio_dir> OpenTreeDirectory(rio_dir& root, const std::vector<std::u16string>& names, std::string& why);

// Whether `found`, the entry a directory answered for `asked`, is the entry
// that name names: its name or its short name, letters in either case.
// Windows-style trees drop a name's trailing dots and spaces, so they may
// answer another entry for such a name; `why` then says which.
bool NamesTheEntry(i_dir::iterator& found, const std::u16string& asked, std::string& why);

// The reason of an object's last error, taken out of it.
std::string TakeReason(file_object& object, const char* fallback);

// One line per entry of `dir`, named from `shown`: with `detailed` its kind
// (as `ls -l` shows it), size or device numbers, modification time and
// link target; `recursive` descends, refusing a directory met again on its
// own path (the same inode, cluster or record) and a tree nested too deep.
bool ListTree(rio_dir& dir, const std::string& shown, bool detailed, bool recursive, FILE* out, std::string& why);

// The bytes of `file` from where it stands to its end, written to `out`;
// false with the reason when a read fails.
bool WriteFileOut(ri_file& file, FILE* out, std::string& why);

// Writes `size` bytes straight from `bytes` to the stream's descriptor,
// after what the stream holds, so a long run is neither copied nor split at
// the stream's buffer; a stream without a descriptor takes them through
// stdio. False when the output takes no more.
bool WriteBytesOut(FILE* out, const void* bytes, size_t size);

// A buffer on a page boundary, for long runs the kernel copies into or out of.
struct PageAlignedBuffer {
  explicit PageAlignedBuffer(size_t size);
  uint8_t* get() const { return bytes.get(); }
  std::unique_ptr<uint8_t, void (*)(void*)> bytes;
};

// A name the local file system may take as one entry of a folder: not
// empty, ".", "..", nor holding '/' or NUL.
bool IsSafeLocalName(const std::string& name);

struct CopyOptions {
  // Done only once the copy is on the disk; otherwise it may still lie in
  // the page cache, as a plain local copy does.
  bool durable = true;
  // Devices are made as they are on the volume; without the right to make
  // them (not root) each is named in `skipped` and the copy goes on, as
  // FIFOs and sockets are made by anyone. No `skipped`: a device not made
  // fails the copy.
  bool makeDevices = geteuid() == 0;
  std::vector<std::string>* skipped = nullptr;
};

// Copies the entry `name` of `from` (a file, a symbolic link, a FIFO,
// device or socket, or a directory with all below it) to `dest`, which
// must not exist. Every entry is made below the folder DEST itself, never
// through a link; nothing existing is written over; a directory met again
// on its own path is refused before its folder is made.
bool CopyEntryOut(rio_dir& from, const std::u16string& name, const std::string& dest, const CopyOptions& options,
                  std::string& why);

// Removes the entry `name` of `dir`, a directory with all below it; a tree
// that loops or nests too deep is refused before anything is removed.
bool RemoveTreeEntry(rio_dir& dir, const std::u16string& name, std::string& why);

}  // namespace Host
