/*
 * Copies an open local stream into a file reached through the add-on's manager, one chunk at a
 * time, and returns the first error met.
 */
#include "hostlibs/host/vfs_put.h"

#include <memory>
#include <vector>

#include "common/file.h"
#include "common/line_tag.h"
#include "common/text.h"

namespace Host {

Common::Error PutThroughManager(FileManagement::Addon::VfsManager& manager, const std::u16string& path,
                                std::FILE* in, const std::string& source, bool append) {
  boost::shared_ptr<FileManagement::Addon::File> file;
  Common::Error failed = manager.CreateFile(path, file);
  std::unique_ptr<FileManagement::Addon::FileWriter> writer;
  if (!failed.Failed()) failed = file->GetWriter(writer);
  if (failed.Failed()) return failed;
  std::vector<uint8_t> buffer(kVfsChunk);
  uint64_t offset = 0;
  for (bool first = true;; first = false) {
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
    // fread gives a short count for an error as well as for the end, so this comes before the
    // count is used; chunks already written stay.
    if (std::ferror(in))
      return Common::Error(COMMON_LINE_TAG, Common::kErrFileRead, Common::ToUtf16(source + ": cannot be read").c_str());
    // Empty input still makes one write of no bytes, so the size is set then too.
    if (got == 0 && !first) break;
    const std::vector<uint8_t> data(buffer.begin(), buffer.begin() + got);
    // The first write sets the size, so a shorter file leaves no old tail.
    const uint32_t mode = append ? 1 : first ? 2 : 0;
    // 2,500,000 bytes go out at offsets 0, 1,024,000 and 2,048,000; when appending, offsets still
    // count from the input's start.
    failed = writer->Write(offset, mode, data);
    if (failed.Failed()) return failed;
    offset += got;
    if (got == 0) break;
  }
  // Success only once the file's barrier covers every write.
  return writer->Flush();
}

}  // namespace Host
