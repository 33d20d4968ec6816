#pragma once
// Files queued for the loader's ramdisk, merged into it by a builder the
// caller supplies before the ramdisk is copied: the rebuilt ramdisk, held
// in memory, takes the place of the ramdisk source.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot/activation/script_writer.h"
#include "common/error.h"
#include "common/file.h"

namespace LoaderActivator {

// Writes to `output` the ramdisk read from `ramdisk` with each (file, path
// inside the ramdisk) pair added, in order.
class RamdiskBuilder {
 public:
  virtual ~RamdiskBuilder() = default;
  virtual Common::Error Append(o_file& output, si_file& ramdisk,
                               const std::vector<std::pair<si_file*, std::string>>& files) = 0;
};

// The queued files and the builder that adds them.
class RamdiskFiles {
 public:
  // The builder the next merge uses; the old one goes.
  void SetBuilder(std::unique_ptr<RamdiskBuilder> builder) { builder_ = std::move(builder); }
  void Add(std::unique_ptr<si_file> file, const std::u16string& path);
  void Add(i_dir* directory, const std::u16string& name, const std::u16string& path);
  bool Empty() const { return files_.empty(); }

  // Merges the queued files into `ramdisk` (raises 0x5F0033 without a
  // builder, 0x5F0018 without a ramdisk, 0x5F0019 when the builder fails,
  // the source's open error when a file does not open). The ramdisk is
  // left as it was on every failure; after a merge the queue is empty.
  void MergeInto(FileSource& ramdisk);

 private:
  std::unique_ptr<RamdiskBuilder> builder_;
  std::vector<std::unique_ptr<FileSource>> files_;
};

}  // namespace LoaderActivator
