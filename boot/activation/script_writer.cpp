// The script pelmora.cfg and the small file classes around it.
#include "boot/activation/script_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "boot/activation/activation_errors.h"
#include "common/line_tag.h"
#include "common/text.h"

namespace LoaderActivator {

namespace {
const char kCrLf[] = "\r\n";
std::atomic<uint32_t> fileCounter{1};

std::string FolderPathOf(i_dir* dir) {
  if (dir == nullptr) return std::string();
  const char16_t* path = dir->GetPath();
  return path != nullptr ? Common::ToUtf8(path) : std::string();
}
}  // namespace

void StrFileImpl::Read(void* buffer, uint32_t size, uint32_t& count) {
  count = std::min(size_ - position_, size);
  if (data_ != nullptr)
    std::memcpy(buffer, data_ + position_, count);
  else
    std::memset(buffer, 0, count);
  position_ += count;
}

void FileSource::Define(i_dir* dir, const std::u16string& fileName, const char* text, uint8_t flagByte) {
  file.reset();
  backing.reset();
  directory.reset(dir != nullptr ? dir->OpenDirectory(u".") : nullptr);
  name = fileName;
  options = text != nullptr ? text : "";
  flag = flagByte;
}

void FileSource::Define(std::unique_ptr<si_file> open, const char* text) {
  directory.reset();
  name.clear();
  if (open.get() != file.get()) backing.reset();
  file = std::move(open);
  options = text != nullptr ? text : "";
}

void DefineSource(FileSource& source, uint32_t kind, i_dir* dir, const std::u16string& name, const char* options,
                  uint32_t flag) {
  source.Define(dir, name, options, static_cast<uint8_t>(flag));
  source.kind = kind;
}

std::unique_ptr<FileSource> MakeNamedSource(uint32_t kind, i_dir* dir, const std::u16string& name,
                                            const char* targetName, const char* options, uint32_t flag) {
  std::unique_ptr<FileSource> source(new FileSource());
  DefineSource(*source, kind, dir, name, options, flag);
  source->targetName = targetName != nullptr ? targetName : "";
  return source;
}

si_file* FileSource::Open(std::unique_ptr<si_file>& holder) {
  if (file) return file.get();
  ri_file* opened = directory ? directory->OpenFile(name.c_str(), false) : nullptr;
  if (opened == nullptr) {
    const Common::Error why = directory ? directory->TakeError() : Common::Error();
    ThrowNamedActivationError(COMMON_LINE_TAG, Codes::kOpenSource, Common::ToUtf8(name),
                              FolderPathOf(directory.get()), why);
  }
  holder.reset(opened);
  return opened;
}

i_dir* FileIteratorImpl::OpenDirectory() {
  const boost::shared_ptr<i_dir>& dir = list_[at_].first;
  return dir ? dir->OpenDirectory(u".") : nullptr;
}

std::string NextFileName() {
  uint32_t value = fileCounter.load();
  uint32_t next = 0;
  do {
    next = value >= 9999 ? 1 : value + 1;
  } while (!fileCounter.compare_exchange_weak(value, next));
  char name[16];
  std::snprintf(name, sizeof name, "file%04u.dat", value);
  return name;
}

std::string DefaultTargetName(uint32_t kind) {
  switch (kind) {
    case Kinds::kDataFile: return "pelmora.dat";
    case Kinds::kKernel: return "kernel.dat";
    case Kinds::kRamdisk: return "ramdisk.dat";
    case Kinds::kConfiguration: return "pelmora.cfg";
    case Kinds::kBootFile:
    case Kinds::kThirdLevelMap:
    case Kinds::kSecondLevelMap:
    case Kinds::kRootDirectory:
    case Kinds::kAreaHeader:
    case Kinds::kSectorList:
    case Kinds::kBootRecord: return std::string();
    default: return NextFileName();
  }
}

ScriptWriter::ScriptWriter() { header_.Init(); }

void ScriptWriter::Begin(LoaderPlacement& placement, uint32_t flags) {
  flags_ = flags;
  script_ = std::string("[28-3-28]") + kCrLf;
  patch_ = PatchFields();
  highestBlock_ = 0;
  folders_.clear();
  boost::shared_ptr<i_dir> dir(placement.directory ? placement.directory->OpenDirectory(u".") : nullptr);
  folders_.emplace_back(dir, placement.containerName);
  placed_.clear();
  texts_.clear();
}

void ScriptWriter::AddEchoLine(const std::string& text) { script_ += "ECHO " + text + kCrLf; }

void ScriptWriter::AddBootLine(const LoaderPlacement& placement) {
  if (placement.bootActive) {
    script_ += std::string("SYSBOOT /ACTIVE") + kCrLf;
    return;
  }
  if (!placement.bootPartition) return;
  const boost::shared_ptr<qir::disk_info> disk = placement.bootPartition->get_disk();
  if (!disk) ThrowActivationError(COMMON_LINE_TAG, Codes::kPartitionWithoutOwner);
  // As the loader record numbers a disk: by the number the placement reaches it by.
  const uint32_t bios = placement.BiosNumberOf(*disk);
  if (bios == 0) ThrowActivationError(COMMON_LINE_TAG, Codes::kDiskWithoutBiosNumber);
  char line[48];
  std::snprintf(line, sizeof line, "SYSBOOT %d-%d", static_cast<int>(bios) - 127,
                static_cast<int>(placement.bootPartition->get_number(0)));
  script_ += std::string(line) + kCrLf;
}

void ScriptWriter::WriteConfiguration(FileSource& source, LoaderPlacement& placement) {
  if (source.IsDefined()) {
    source.kind = Kinds::kConfiguration;
    PlaceFile(source, placement);
    return;
  }
  for (const PlacedFile& file : placed_) {
    const std::string options = file.options.empty() ? std::string() : " " + file.options;
    switch (file.kind) {
      case Kinds::kKernel: script_ += "KERNEL " + file.targetName + " quiet" + options + kCrLf; break;
      case Kinds::kRamdisk:
        script_ += std::string("VGA VESA") + kCrLf + "MBRCRCS ON" + kCrLf;
        script_ += "INITRD " + file.targetName + " /S" + options + kCrLf;
        break;
      case Kinds::kProgram: script_ += "RUN " + file.targetName + options + kCrLf; break;
      case Kinds::kSectorImage:
        if ((flags_ & Flags::kNoWriteMbr) == 0) script_ += "WRITEMBR " + file.targetName + options + kCrLf;
        break;
      default: break;
    }
  }
  if (!placement.HasBootTarget()) script_ += std::string("RESTART") + kCrLf;
  auto onOff = [this](uint32_t bit) { return (flags_ & bit) != 0 ? "ON" : "OFF"; };
  script_ += std::string("[BOOTMGR]") + kCrLf;
  script_ += std::string("AUTOMATIC ") + onOff(Flags::kAutomatic) + kCrLf;
  script_ += std::string("QUIET ") + onOff(Flags::kQuiet) + kCrLf;
  script_ += std::string("BOOTMENU ") + onOff(Flags::kBootMenu) + kCrLf;
  script_ += std::string("EMERGENCY ") + onOff(Flags::kEmergency) + kCrLf;
  // The text lives as long as the run; the in-memory file reads it.
  texts_.push_back(std::make_shared<std::string>(script_));
  FileSource generated;
  generated.kind = Kinds::kConfiguration;
  generated.Define(std::unique_ptr<si_file>(new StrFileImpl(texts_.back()->data(),
                                                            static_cast<uint32_t>(texts_.back()->size()))),
                   nullptr);
  PlaceFile(generated, placement);
}

void AddMbrCopies(ScriptWriter& writer, LoaderPlacement& placement) {
  const uint32_t n = placement.BootDisk()->get_sector_size();
  auto place = [&](std::vector<uint8_t>& image, const char* name, bool writeBack) {
    if (image.empty()) return;
    // A copy shorter than a sector is padded, never read past its end.
    if (image.size() < n) image.resize(n, 0);
    FileSource source;
    source.kind = writeBack ? Kinds::kSectorImage : Kinds::kPlain;
    source.Define(std::unique_ptr<si_file>(new StrFileImpl(image.data(), n)), nullptr);
    source.targetName = name;
    writer.PlaceFile(source, placement);
  };
  const bool toDisk = placement.mbrOutputFile == nullptr;
  const bool hadPrevious = !placement.previousMbr.empty();
  place(placement.previousMbr, "prev_mbr.dat", toDisk);
  place(placement.initialMbr, "orig_mbr.dat", toDisk && !hadPrevious);
}

}  // namespace LoaderActivator
