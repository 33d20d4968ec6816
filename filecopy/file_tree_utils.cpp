/*
 * Copies streams, removes directory trees, reads file flags, finds the share containers and reads
 * the clock, working on raw interface pointers. File errors are returned as Common::Error or left
 * on the objects, not thrown. The container openers that take a directory consume it: they delete
 * it or hand it back as the result, so the caller must not use the old pointer afterwards.
 */
#include "filecopy/file_tree_utils.h"

#include <sys/time.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/line_tag.h"
#include "common/probes.h"

Common::Error CopyStreamCounted(i_file* source, o_file* target, uint64_t& copied, uint32_t bufferSize) {
  copied = 0;
  if (!source) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
  if (!target) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufferSize ? bufferSize : 1]);
  if (!buffer) return Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory);
  for (;;) {
    uint32_t got = 0;
    source->Read(buffer.get(), bufferSize, got);
    // Checked before the byte count, so a failed read that delivered nothing is not mistaken for
    // the end of the source.
    if (source->HasError()) return source->TakeError();
    if (got == 0) return Common::Error();
    uint32_t put = 0;
    target->Write(buffer.get(), got, put);
    // A short write without an error of its own, say 1000 of 4096 bytes, gets one set here, so
    // both kinds of failure leave through the next line.
    if (!target->HasError() && put < got) target->SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
    if (target->HasError()) return target->TakeError();
    copied += put;
  }
}

Common::Error CopyStream(i_file* source, o_file* target, uint32_t bufferSize) {
  uint64_t copied = 0;
  return CopyStreamCounted(source, target, copied, bufferSize);
}

void RemoveDirectoryTree(rio_dir* dir, bool keepRoot) {
  if (!dir) return;
  // Front of the list first; the given directory stays the caller's.
  std::vector<std::pair<rio_dir*, bool>> work{{dir, false}};
  while (!work.empty()) {
    auto& top = work.back();
    // Copied out because emplace_back below may reallocate the vector and leave top dangling; top
    // is not touched after its flag is set.
    rio_dir* current = top.first;
    if (top.second) {
      work.pop_back();
      if (work.empty() && keepRoot) break;
      current->RemoveDirectory(u".");
      // An empty stack means this was the given directory; the others were opened here and are
      // deleted below.
      if (work.empty()) break;
      delete current;
      continue;
    }
    top.second = true;
    std::unique_ptr<i_dir::iterator> it(current->CreateIterator());
    if (!it) continue;
    // Names are gathered first and deleted after the iterator is released, so the listing never
    // runs over entries being removed.
    std::vector<std::u16string> names;
    for (; !it->HasError(); it->Next()) {
      const uint32_t kind = it->GetFileType();
      if (kind == EntryKinds::kDirectory || kind == 150 || kind == 151) {
        rio_dir* child = current->OpenDirectoryAt(it.get());
        // A link to a directory goes as it is, its contents untouched.
        if (child) work.emplace_back(child, kind != EntryKinds::kDirectory);
      } else if (kind < EntryKinds::kDirectory) {
        const char16_t* name = it->GetName();
        if (name) names.emplace_back(name);
      }
    }
    it.reset();
    for (const std::u16string& name : names) current->DeleteFile(name.c_str());
  }
}

Common::Error GetFileFlags(i_dir* dir, const char16_t* name, uint32_t& flags) {
  flags = 0;
  std::unique_ptr<ri_file> file(dir->OpenFile(name, true));
  if (!file) return dir->TakeError();
  // The answer is written into the request itself; its second word starts at 0, which is what the
  // caller gets if the call leaves it alone.
  struct {
    uint32_t code;
    uint32_t flags;
  } request = {ControlCode('G', 'U', 'F', 'L'), 0};
  file->Control(&request);
  flags = request.flags;
  return file->TakeError();
}

namespace {

// The drive tree's root; none until the mount layer builds one.
ri_dir* OpenDriveTreeRoot() { return nullptr; }

// Takes ownership of special and deletes it on return, whether or not a match is found. The name
// must match exactly, case included, and an entry of another type is passed over.
ri_dir* FindContainer(ri_dir* special, const char16_t* wanted) {
  if (!special) return nullptr;
  std::unique_ptr<ri_dir> owned(special);
  std::unique_ptr<i_dir::iterator> it(special->CreateIterator());
  if (!it) return nullptr;
  for (; !it->HasError(); it->Next()) {
    const char16_t* name = it->GetName();
    if (name && std::u16string(name) == wanted && it->GetFileType() == 146) return special->OpenDirectoryAt(it.get());
  }
  return nullptr;
}

ri_dir* OpenSharesDirectory() {
  std::unique_ptr<ri_dir> root(OpenDriveTreeRoot());
  return root ? root->OpenSpecialDirectory(139) : nullptr;
}

}  // namespace

ri_dir* OpenSambaContainer() { return OpenSambaContainer(OpenSharesDirectory()); }

ri_dir* OpenNfsContainer() { return OpenNfsContainer(OpenSharesDirectory()); }

ri_dir* OpenSambaContainer(ri_dir* shares) {
  // Here the shares directory itself serves as the container, and ownership goes back to the
  // caller.
  if (!Common::IsMediaForLinux()) return shares;
  return FindContainer(shares, u"SAMBA");
}

ri_dir* OpenNfsContainer(ri_dir* shares) {
  if (!Common::IsMediaForLinux()) {
    // Deleted because the caller has already given it up.
    delete shares;
    return nullptr;
  }
  return FindContainer(shares, u"NFS");
}

int64_t CurrentTimeMs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // Widened before multiplying so the product is 64-bit; 5 s and 250999 us give 5250.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}
