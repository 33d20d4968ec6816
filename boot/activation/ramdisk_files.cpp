#include "boot/activation/ramdisk_files.h"

#include "boot/activation/activation_errors.h"
#include "common/line_tag.h"
#include "common/text.h"
#include "mount/unixtree/memory_file.h"

namespace LoaderActivator {

namespace {

// Where a file queued without a path lands.
constexpr const char* kDefaultRamdiskPath = "/etc/config";

}  // namespace

void RamdiskFiles::Add(std::unique_ptr<si_file> file, const std::u16string& path) {
  std::unique_ptr<FileSource> source(new FileSource());
  source->Define(std::move(file), nullptr);
  source->kind = Kinds::kRamdiskMember;
  source->ramdiskPath = path;
  files_.push_back(std::move(source));
}

void RamdiskFiles::Add(i_dir* directory, const std::u16string& name, const std::u16string& path) {
  std::unique_ptr<FileSource> source = MakeNamedSource(Kinds::kRamdiskMember, directory, name, nullptr, nullptr, 0);
  source->ramdiskPath = path;
  files_.push_back(std::move(source));
}

void RamdiskFiles::MergeInto(FileSource& ramdisk) {
  if (files_.empty()) return;
  if (!builder_) throw Common::Error(COMMON_LINE_TAG, Codes::kNoRamdiskBuilder);
  if (!ramdisk.IsDefined()) throw Common::Error(COMMON_LINE_TAG, Codes::kRamdiskNotDefined, "Ramdisk not defined");
  // Every file held open, rewound, until the builder is done.
  std::vector<std::unique_ptr<si_file>> holders(files_.size());
  std::vector<std::pair<si_file*, std::string>> pairs;
  for (size_t i = 0; i < files_.size(); ++i) {
    si_file* opened = files_[i]->Open(holders[i]);
    opened->Rewind();
    std::string path = Common::ToUtf8(files_[i]->ramdiskPath);
    if (path.empty()) path = kDefaultRamdiskPath;
    pairs.emplace_back(opened, path);
  }
  std::unique_ptr<Common::MemoryFile> rebuilt(CreateMemoryFile());
  if (!rebuilt) throw Common::Error::NoMemoryError();
  std::unique_ptr<si_file> ramdiskHolder;
  si_file* input = ramdisk.Open(ramdiskHolder);
  input->Rewind();
  const Common::Error built = builder_->Append(*rebuilt, *input, pairs);
  if (built.Failed()) {
    Common::Error failed(COMMON_LINE_TAG, Codes::kRamdiskAppend, "Unable to append to ramdisk");
    failed.SetReason(built);
    throw failed;
  }
  // A write the memory file refused is the builder's failure too.
  if (rebuilt->LastError().Failed()) {
    Common::Error failed(COMMON_LINE_TAG, Codes::kRamdiskAppend, "Unable to append to ramdisk");
    failed.SetReason(rebuilt->LastError());
    throw failed;
  }
  rebuilt->Rewind();
  ramdiskHolder.reset();
  ramdisk.Define(std::unique_ptr<si_file>(rebuilt.release()), nullptr);
  ramdisk.flag = 0;
  files_.clear();
}

}  // namespace LoaderActivator
