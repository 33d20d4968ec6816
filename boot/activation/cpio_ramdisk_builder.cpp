#include "boot/activation/cpio_ramdisk_builder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

#include "boot/activation/activation_errors.h"
#include "common/line_tag.h"
#include "common/text.h"

namespace LoaderActivator {

namespace {

constexpr uint32_t kCpioRegularMode = 0100644;
constexpr uint32_t kCpioFolderMode = 040755;
constexpr uint32_t kCpioCopyChunk = 64 * 1024;

class CpioArchiveWriter {
 public:
  explicit CpioArchiveWriter(o_file& output) : output_(output) {}

  uint64_t Written() const { return written_; }

  void Put(const void* bytes, uint32_t size) {
    if (size == 0) return;
    uint32_t put = 0;
    output_.Write(bytes, size, put);
    if (output_.HasError()) throw output_.LastError();
    if (put != size) throw ActivationError(COMMON_LINE_TAG, Codes::kUnknownFileError);
    written_ += size;
  }

  void PadToFour() {
    static const uint8_t kZeros[4] = {0, 0, 0, 0};
    Put(kZeros, static_cast<uint32_t>((4 - written_ % 4) % 4));
  }

  // The 110-byte header, the name with its terminating zero, the padding.
  void Header(uint32_t inode, uint32_t mode, uint32_t links, uint32_t size, const std::string& name) {
    char header[111];
    std::snprintf(header, sizeof header,
                  "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", inode, mode, 0u, 0u, links, 0u,
                  size, 0u, 0u, 0u, 0u, static_cast<uint32_t>(name.size() + 1), 0u);
    Put(header, 110);
    Put(name.c_str(), static_cast<uint32_t>(name.size() + 1));
    PadToFour();
  }

  // Exactly `size` bytes of `file`; fewer is the file's failure.
  void Copy(si_file& file, uint64_t size) {
    std::vector<uint8_t> buffer(kCpioCopyChunk);
    for (uint64_t left = size; left > 0;) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, buffer.size()));
      uint32_t got = 0;
      file.Read(buffer.data(), want, got);
      if (file.HasError()) throw ActivationError(COMMON_LINE_TAG, Codes::kFileError, 0, file.TakeError());
      if (got == 0) throw ActivationError(COMMON_LINE_TAG, Codes::kUnknownFileError);
      Put(buffer.data(), got);
      left -= got;
    }
  }

  // All that is left of `file`.
  void CopyRest(si_file& file) {
    std::vector<uint8_t> buffer(kCpioCopyChunk);
    for (;;) {
      uint32_t got = 0;
      file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), got);
      if (file.HasError()) throw ActivationError(COMMON_LINE_TAG, Codes::kFileError, 0, file.TakeError());
      if (got == 0) return;
      Put(buffer.data(), got);
    }
  }

 private:
  o_file& output_;
  uint64_t written_ = 0;
};

}  // namespace

std::string CpioMemberName(const std::string& path) {
  const size_t start = path.find_first_not_of('/');
  if (start == std::string::npos) return std::string();
  const std::string name = path.substr(start);
  return Common::PlainPathParts(name) ? name : std::string();
}

Common::Error CpioRamdiskBuilder::Append(o_file& output, si_file& ramdisk,
                                         const std::vector<std::pair<si_file*, std::string>>& files) {
  try {
    // Every size and name is checked before a byte is written.
    std::vector<std::pair<std::string, uint64_t>> members;
    for (const auto& file : files) {
      const std::string name = CpioMemberName(file.second);
      if (name.empty()) return ActivationError(COMMON_LINE_TAG, Codes::kInvalidSource);
      const uint64_t size = file.first->GetSize();
      if (file.first->HasError()) return ActivationError(COMMON_LINE_TAG, Codes::kFileError, 0, file.first->TakeError());
      if (size > UINT32_MAX) return ActivationError(COMMON_LINE_TAG, Codes::kFileTooLarge, static_cast<int64_t>(size));
      members.emplace_back(name, size);
    }
    CpioArchiveWriter archive(output);
    archive.CopyRest(ramdisk);
    if (files.empty()) return Common::Error();
    archive.PadToFour();
    // The folders of each path come first, once each: the unpacker makes
    // no folder a file's name needs.
    std::set<std::string> folders;
    uint32_t inode = 1;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string& name = members[i].first;
      for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        const std::string folder = name.substr(0, slash);
        if (folders.insert(folder).second) archive.Header(inode++, kCpioFolderMode, 2, 0, folder);
      }
      archive.Header(inode++, kCpioRegularMode, 1, static_cast<uint32_t>(members[i].second), name);
      archive.Copy(*files[i].first, members[i].second);
      archive.PadToFour();
    }
    archive.Header(0, 0, 1, 0, "TRAILER!!!");
    output.Flush();
    if (output.HasError()) return output.LastError();
  } catch (const Common::Error& failure) {
    return failure;
  }
  return Common::Error();
}

}  // namespace LoaderActivator
