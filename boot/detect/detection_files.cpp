// The small file and text readers the detectors share, and the mounted
// root each detector holds while it looks into a partition.
#include <algorithm>
#include <memory>

#include "boot/detect/os_iterators.h"
#include "common/file.h"

namespace qir {
namespace {

constexpr uint32_t kSmallFileLimit = 1000000;

}  // namespace

uint64_t GetFileSize(i_dir& directory, const char16_t* name) {
  const char16_t* rest = name;
  std::unique_ptr<ri_dir> parent(directory.OpenDirectoryPath(&rest));
  if (!parent || rest == nullptr) return 0;
  std::unique_ptr<i_dir::iterator> entry(parent->GetEntryIterator(rest));
  if (!entry || entry->LastError().Failed()) return 0;
  return entry->GetSize();
}

uint32_t ReadSmallFile(i_dir& directory, const char16_t* name, std::unique_ptr<uint8_t[]>& buffer) {
  std::unique_ptr<ri_file> file(directory.OpenFile(name, false));
  if (!file) return 0;
  const uint64_t size = file->SeekEnd(0);
  if (file->LastError().Failed() || size == 0 || size > kSmallFileLimit) return 0;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  file->Seek(0);
  uint32_t got = 0;
  file->Read(bytes.get(), static_cast<uint32_t>(size), got);
  if (file->LastError().Failed() || got < size) {
    buffer.reset();
    return 0;
  }
  buffer = std::move(bytes);
  return static_cast<uint32_t>(size);
}

bool ReadTextLine(const uint8_t* buffer, uint32_t size, uint32_t& position, std::string& line) {
  line.clear();
  if (position >= size) return false;
  const uint8_t* begin = buffer + position;
  const uint8_t* end = buffer + size;
  const uint8_t* lf = std::find(begin, end, static_cast<uint8_t>('\n'));
  position = lf == end ? size : static_cast<uint32_t>(lf - buffer) + 1;
  const uint8_t* stop = lf;
  if (stop > begin && stop[-1] == '\r') --stop;
  line.assign(reinterpret_cast<const char*>(begin), static_cast<size_t>(stop - begin));
  return true;
}

MountedRoot::MountedRoot(const partition_info& partition) : root_(partition.mount()) {}

MountedRoot::~MountedRoot() {
  if (root_ == nullptr) return;
  uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  root_->Control(request);
  delete root_;
}

}  // namespace qir
