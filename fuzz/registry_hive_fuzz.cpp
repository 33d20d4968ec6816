// libFuzzer target of the registry hive reader and writer: the input is a
// hive file. A read-only open and a bounded walk of every key and value
// must write nothing and read only through the file; a writable open then
// makes a few edits, whose writes must stay within the hive's reach, and a
// second read-only walk must still end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/registry/file_reg.h"
#include "tests/fakes/fake_directory_base.h"

namespace {

// Every offset a store may write below: the base block, bins up to the
// offset limit, and one cell's worth past it.
constexpr uint64_t kReach = 4096ull + 0x80000000ull + 0x10000ull;
// Files do not grow past this while fuzzing; a write beyond it fails.
constexpr uint64_t kGrowthLimit = 8u << 20;

struct Image {
  std::vector<uint8_t> bytes;
  uint64_t writes = 0;
};

class ImageFile : public rio_file {
 public:
  explicit ImageFile(std::shared_ptr<Image> image) : image_(std::move(image)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError() || position_ >= image_->bytes.size()) return;
    count = static_cast<uint32_t>(std::min<uint64_t>(size, image_->bytes.size() - position_));
    std::memcpy(buffer, image_->bytes.data() + position_, count);
    position_ += count;
  }
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    ++image_->writes;
    if (position_ + size > kReach) std::abort();
    if (HasError() || position_ + size > kGrowthLimit) {
      SetError(Common::FileError(0, Common::kErrDiskFull));
      return;
    }
    if (image_->bytes.size() < position_ + size) image_->bytes.resize(static_cast<size_t>(position_ + size));
    std::memcpy(image_->bytes.data() + position_, buffer, size);
    position_ += size;
    count = size;
  }
  void Rewind() override { position_ = 0; }
  uint64_t GetSize() override { return image_->bytes.size(); }
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override { return position_ + static_cast<uint64_t>(offset); }
  uint64_t SeekEnd(uint64_t offset) override { return position_ = image_->bytes.size() + offset; }
  void SetSize(uint64_t size) override {
    ++image_->writes;
    if (size > kGrowthLimit) {
      SetError(Common::FileError(0, Common::kErrDiskFull));
      return;
    }
    image_->bytes.resize(static_cast<size_t>(size));
  }

 private:
  std::shared_ptr<Image> image_;
  uint64_t position_ = 0;
};

class ImageDirectory : public Fakes::StubDirectory {
 public:
  explicit ImageDirectory(std::shared_ptr<Image> image) : image_(std::move(image)) {}
  rio_dir* OpenDirectory(const char16_t*) override { return new ImageDirectory(image_); }
  ri_file* OpenFile(const char16_t*, bool) override { return new ImageFile(image_); }
  rio_file* OpenFileReadWrite(const char16_t*, bool) override { return new ImageFile(image_); }

 private:
  std::shared_ptr<Image> image_;
};

// Reads every value and name of at most `budget` keys, `depth` levels deep.
void Walk(Common::file_reg& key, int depth, int& budget) {
  if (--budget < 0) return;
  key.GetName();
  const uint32_t values = std::min<uint32_t>(key.GetValueCount(), 64);
  for (uint32_t i = 0; i < values; ++i) {
    uint32_t size = 0;
    uint32_t type = 0;
    std::unique_ptr<uint8_t[]> data = key.ReadValueData(i, size, type);
    const std::u16string name = key.GetValueName(i);
    // Lookups by name walk the whole list: a few are enough.
    if (i < 4) {
      key.GetStringValue(name, u"");
      key.GetDWordValue(name, 0);
    }
  }
  if (depth == 0) return;
  const uint32_t subkeys = std::min<uint32_t>(key.GetSubKeyCount(), 64);
  for (uint32_t i = 0; i < subkeys && budget > 0; ++i) {
    auto child = boost::dynamic_pointer_cast<Common::file_reg>(key.OpenKey(key.GetSubKeyName(i)));
    if (child) Walk(*child, depth - 1, budget);
  }
}

void ReadOnlyWalk(const std::shared_ptr<Image>& image) {
  const std::vector<uint8_t> before = image->bytes;
  const uint64_t writes = image->writes;
  {
    ImageDirectory directory(image);
    Common::Error error;
    auto root = Common::file_reg::Open(&directory, u"SYSTEM", true, error);
    if (root) {
      int budget = 200;
      Walk(*root, 6, budget);
      // Edits through a read-only store stay in memory.
      try {
        root->CreateKey(u"fz\\below");
      } catch (const Common::Error& e) {
        if (e.Code() != 0xBE004E) std::abort();
      }
      root->SetDWordValue(u"v", 1);
    }
  }
  if (image->writes != writes || image->bytes != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (256u << 10)) return 0;
  auto image = std::make_shared<Image>();
  image->bytes.assign(data, data + size);
  ReadOnlyWalk(image);
  {
    ImageDirectory directory(image);
    Common::Error error;
    auto root = Common::file_reg::Open(&directory, u"SYSTEM", false, error);
    if (root) {
      try {
        auto key = boost::dynamic_pointer_cast<Common::file_reg>(root->OpenOrCreateKey(u"Fuzz\\Key"));
        if (key) {
          const uint8_t blob[40] = {1, 2, 3};
          key->SetDWordValue(u"Start", 3);
          key->SetStringValue(u"Text", u"fuzzed text", false);
          key->SetBinaryValue(u"Blob", blob, sizeof blob);
          key->DeleteValue(u"Text");
        }
        root->DeleteKey(u"Fuzz");
        root->SetDWordValue(u"Start", 0);
      } catch (const Common::Error& e) {
        // A key node of a list that cannot be read stops the insertion.
        if (e.Code() != 0xBE004E) std::abort();
      }
    }
  }
  ReadOnlyWalk(image);
  return 0;
}
