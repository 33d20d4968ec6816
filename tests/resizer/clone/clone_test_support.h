#pragma once
// Shared by the clone tests: sparse MBR images whose partitions mkfs fills,
// a sink that cuts a clone stream into packets and feeds a receiver the way
// the engine's copy target does (targets are plain regions of an image
// here, not model portions), and the checks of a received volume with the
// real tools.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/text.h"
#include "resizer/clone_receiver.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/framework/processor_factory.h"
#include "resizer/operation_parameters.h"
#include "resizer/partition_information.h"
#include "tests/resizer/framework/raw_image_support.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace CloneTestSupport {

inline std::string TextOf(const Common::Error& e) { return Common::ToUtf8(e.Text()); }

struct Place {
  uint64_t start;
  uint64_t sectors;
};

inline void Run(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt) {
  const TestSupport::RunResult r = TestSupport::RunProgram(argv, input);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err << r.out;
}

// A sparse image of `sectors` 512-byte sectors with one MBR partition per
// place, of type 0x83 (0x06 where `fat` says so).
inline std::string MakeDisk(const std::string& dir, const std::string& name, uint64_t sectors,
                            const std::vector<Place>& places, const std::vector<bool>& fat) {
  const std::string path = dir + "/" + name;
  RawImageSupport::Truncate(path, sectors * 512);
  std::string script = "label: dos\n";
  for (size_t i = 0; i < places.size(); ++i)
    script += "start=" + std::to_string(places[i].start) + ", size=" + std::to_string(places[i].sectors) +
              ", type=" + (i < fat.size() && fat[i] ? "6" : "83") + "\n";
  Run({"sfdisk", "-q", path}, script);
  return path;
}

// Copies a whole file into the image at `place` without filling holes.
inline void PlaceFile(const std::string& image, const std::string& file, const Place& place) {
  Run({"dd", "if=" + file, "of=" + image, "bs=512", "seek=" + std::to_string(place.start), "conv=notrunc,sparse",
       "status=none"});
}

// The partition's bytes as a file of their own.
inline std::string CutOut(const std::string& image, const Place& place, const std::string& out) {
  Run({"dd", "if=" + image, "of=" + out, "bs=512", "skip=" + std::to_string(place.start),
       "count=" + std::to_string(place.sectors), "conv=sparse", "status=none"});
  return out;
}

inline std::string Sha256(const std::string& path) { return TestSupport::ToolOutput({"sha256sum", path}).substr(0, 64); }

// The blocks `debugfs testb` reports in use, from `first` (the first data
// block) to the end of a volume of `blocks` blocks.
inline std::vector<uint64_t> UsedExtBlocks(const std::string& volume, uint64_t first, uint64_t blocks) {
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {"debugfs", "-R", "testb " + std::to_string(first) + " " + std::to_string(blocks - first), volume});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint64_t> used;
  const std::regex inUse(R"(Block (\d+) marked in use)");
  std::istringstream in(r.out + r.err);
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, inUse)) used.push_back(std::stoull(m[1]));
  return used;
}

// "" when every listed block holds the same bytes in both volumes.
inline std::string CompareBlocks(const std::string& a, const std::string& b, const std::vector<uint64_t>& blocks,
                                 uint32_t blockSize) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> x(blockSize), y(blockSize);
  for (uint64_t block : blocks) {
    fa.seekg(static_cast<std::streamoff>(block * blockSize));
    fb.seekg(static_cast<std::streamoff>(block * blockSize));
    fa.read(x.data(), blockSize);
    fb.read(y.data(), blockSize);
    if (!fa || !fb || x != y) return "block " + std::to_string(block) + " differs";
  }
  return "";
}

// e2fsck -fn: "" when it exits 0 and prints only its passes and summary.
inline std::string ExtCheck(const std::string& volume) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"e2fsck", "-fn", volume});
  if (r.status != 0) return "e2fsck exit " + std::to_string(r.status) + ": " + r.out + r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("Pass ", 0) == 0 || line.find(" files (") != std::string::npos) continue;
    return "e2fsck said: " + line;
  }
  return "";
}

// fsck.fat -n: "" when it exits 0 and reports nothing to fix.
inline std::string FatCheck(const std::string& volume) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"fsck.fat", "-n", volume});
  if (r.status != 0) return "fsck.fat exit " + std::to_string(r.status) + ": " + r.out + r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.find("Checking") != std::string::npos ||
        line.find(" files, ") != std::string::npos)
      continue;
    return "fsck.fat said: " + line;
  }
  return "";
}

struct Target {
  Fdisk::SimpleDisk* drive = nullptr;
  uint64_t start = 0;
  uint64_t size = 0;
  // 0: the receiver finishes the volume at its source size; otherwise the
  // kind the target is resized as.
  uint32_t fsType = 0;
};

// The receiving end of a stream: packets cut at their length fields, the
// receiver made from the first and given one target per image, the rest
// fed in order; Flush commits. The first failure stays as the file's error.
class ReceivingSink : public o_file {
 public:
  explicit ReceivingSink(std::vector<Target> targets) : targets_(std::move(targets)) {}

  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    pending_.insert(pending_.end(), data, data + size);
    count = size;
    size_t at = 0;
    while (pending_.size() - at >= 4) {
      const uint32_t length = Common::GetLE32(pending_.data() + at);
      if (length < 5 || length > resizer::kMaxCloneRecordBytes) {
        SetError(Common::Error::ErrorA(COMMON_LINE_TAG, 0x4000D, "bad packet length"));
        return;
      }
      if (pending_.size() - at < length) break;
      const Common::Error error = Packet(pending_.data() + at, length);
      at += length;
      if (error.Failed()) {
        SetError(error);
        return;
      }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void Flush() override {
    if (HasError() || !receiver_) return;
    const Common::Error error = receiver_->Commit(nullptr);
    if (error.Failed()) SetError(error);
  }

  uint64_t Packets() const { return packets_; }
  uint64_t Bytes() const { return bytes_; }
  MulticastImageReceiver* Receiver() const { return receiver_.get(); }

 private:
  Common::Error Packet(const uint8_t* packet, uint32_t length) {
    ++packets_;
    bytes_ += length;
    if (receiver_) return receiver_->ReceivePacket(packet, length);
    const Common::Error created = resizer::CreateCloneReceiver(packet, length, receiver_);
    if (created.Failed()) return created;
    for (uint32_t i = 0; i < receiver_->GetImageCount() && i < targets_.size(); ++i) {
      resizer::PartitionInformation target;
      target.Drive = targets_[i].drive;
      target.Start = targets_[i].start;
      target.Size = targets_[i].size;
      resizer::OperationParameters parameters;
      parameters.Clear();
      parameters.FSType = targets_[i].fsType;
      const Common::Error set = receiver_->SetTarget(i, target, parameters);
      if (set.Failed()) return set;
    }
    return Common::Error();
  }

  std::vector<Target> targets_;
  std::unique_ptr<MulticastImageReceiver> receiver_;
  std::vector<uint8_t> pending_;
  uint64_t packets_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace CloneTestSupport
