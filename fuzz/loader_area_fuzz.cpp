// libFuzzer target of the loader area's readers: the input is a partition
// (its first bytes also say where it starts on the disk and where its boot
// sector lies) holding a boot sector, area headers, block maps and a root
// directory. Whatever they say, nothing is read outside the partition,
// nothing is written, and the number of sector requests stays bounded by
// what the partition can hold. Sector 0 of the input also goes through the
// loader record check, which must accept only intact records. Last, the
// first file's whole content is replaced over a writable copy of the
// partition: every write lands inside it, and the requests stay bounded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/activation/loader_boot_records.h"
#include "boot/activation/loader_directory.h"
#include "common/file.h"
#include "common/replace_content_request.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kMaxRequests = 200000;

class FuzzPartition : public Fdisk::SimpleDisk {
 public:
  FuzzPartition(std::vector<uint8_t> bytes, bool writable = false) : bytes_(std::move(bytes)), writable_(writable) {
    SetGeometry(512, bytes_.size() / 512 - 1, Fdisk::Locus{63, 15, 0});
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    Check(++requests <= kMaxRequests);
    Check(writable_ || op != Fdisk::DiskOp::Write);
    if (op == Fdisk::DiskOp::Read || op == Fdisk::DiskOp::Write) {
      Check(count > 0 && first + count <= bytes_.size() / 512);
      if (op == Fdisk::DiskOp::Read)
        std::memcpy(buffer, bytes_.data() + first * 512, count * 512);
      else
        std::memcpy(bytes_.data() + first * 512, buffer, count * 512);
    }
    return Common::Error();
  }
  uint64_t requests = 0;

 private:
  std::vector<uint8_t> bytes_;
  bool writable_;
};

void ReplaceFirstFile(LoaderActivator::LoaderDirImpl& dir, size_t size) {
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  if (!it || it->HasError()) return;
  std::unique_ptr<rio_file> file(dir.OpenFileReadWrite(it.get(), true));
  if (!file) return;
  const std::vector<uint8_t> content(size, 0x5A);
  Common::ReplaceContentRequest replace;
  replace.bytes = content.data();
  replace.size = content.size();
  file->Control(&replace);
}

void Walk(LoaderActivator::LoaderDirImpl& dir) {
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  std::vector<uint8_t> buffer(4096);
  for (int n = 0; it && !it->HasError() && n < 8; ++n, it->Next()) {
    std::unique_ptr<ri_file> file(dir.OpenFileAt(it.get(), true));
    if (file) {
      uint32_t done = 0;
      for (int k = 0; k < 4 && !file->HasError(); ++k) {
        file->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), done);
        Check(done <= buffer.size());
        if (done == 0) break;
      }
      file->SeekEnd(static_cast<uint64_t>(-1));
      file->Read(buffer.data(), 16, done);
    }
    std::unique_ptr<rio_file> writable(dir.OpenFileReadWrite(it->GetName(), true));
  }
  std::unique_ptr<i_dir::iterator> mbr(dir.GetMbrEntry());
  std::unique_ptr<i_dir::iterator> config(dir.GetConfigEntry());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 64 * 1024) return 0;
  if (size >= 512) {
    LoaderActivator::LoaderMbrImage image;
    FuzzPartition sector0(std::vector<uint8_t>(data, data + 512));
    image.SetDevice(&sector0);
    image.Read();
    bool accepted = true;
    try {
      image.CheckLoaderRecord(false);
    } catch (const Common::Error&) {
      accepted = false;
    }
    if (accepted) {
      Check(data[0x1FE] == 0x55 && data[0x1FF] == 0xAA && data[0x1B6] == 14 && data[0x1B7] == 0);
      Check((data[0x1B2] & 0x80) != 0 && image.GetBootSectorLba() != 0);
      uint32_t sum = 0;
      for (size_t i = 0x1AA; i < 0x1B8; ++i) sum += data[i];
      Check(sum % 256 == 0);
    }
  }
  uint32_t partitionStart = 0;
  std::memcpy(&partitionStart, data, 4);
  const uint32_t bootIndex = data[4];
  std::vector<uint8_t> bytes(data + 8, data + size);
  bytes.resize(std::max<size_t>(512, (bytes.size() + 511) / 512 * 512), 0);
  auto partition = boost::shared_ptr<FuzzPartition>(new FuzzPartition(bytes));
  std::unique_ptr<LoaderActivator::LoaderDirImpl> dir(
      LoaderActivator::OpenLoaderDirAt(partition, partitionStart, bootIndex));
  Walk(*dir);
  std::unique_ptr<rio_dir> copy(dir->OpenDirectory(u"Z:\\"));
  if (copy) Walk(*static_cast<LoaderActivator::LoaderDirImpl*>(copy.get()));
  auto writable = boost::shared_ptr<FuzzPartition>(new FuzzPartition(std::move(bytes), true));
  std::unique_ptr<LoaderActivator::LoaderDirImpl> target(
      LoaderActivator::OpenLoaderDirAt(writable, partitionStart, bootIndex));
  ReplaceFirstFile(*target, data[5] * 64u + data[6]);
  return 0;
}
