// Power cuts over writes through a sparse child of a flat parent and
// through a COWD file: every write and barrier its files get is recorded,
// and every cut is replayed, in order and with the cut write landing alone
// ahead of the rest of its barrier's span (a write cache reorders within
// it). After each cut every sector reads a value it once held, never older
// than its value at the last finished FinishWrites, and no map entry names
// a grain whose fill did not land. The sparse child's cut states are read
// through qemu-img convert as well, which must find the same sectors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/vdisk/cowd_fixture.h"
#include "vdisk/extent_files.h"
#include "vdisk/vmdk_descriptor.h"
#include "vdisk/vmdk_image.h"
#include "vdisk/vmdk_shared.h"

namespace VirtualDisks {
namespace {

using Bytes = std::vector<uint8_t>;

struct Op {
  std::string file;
  uint64_t offset = 0;
  Bytes bytes;  // empty: a barrier
};

// Forwards to a memory directory and records what reaches the files.
class RecordingDirectory : public ExtentDirectory {
 public:
  explicit RecordingDirectory(MemoryDirectory& inner) : inner_(inner) {}
  std::vector<Op> ops;

  std::unique_ptr<ExtentFile> OpenFile(const std::string& name, bool writable, Common::Error& error) override {
    std::unique_ptr<ExtentFile> file = inner_.OpenFile(name, writable, error);
    if (!file) return nullptr;
    return std::unique_ptr<ExtentFile>(new Recorded(std::move(file), name, ops));
  }
  std::unique_ptr<ExtentFile> CreateFile(const std::string& name, Common::Error& error) override {
    return inner_.CreateFile(name, error);
  }
  bool Exists(const std::string& name) override { return inner_.Exists(name); }
  Common::Error DeleteFile(const std::string& name) override { return inner_.DeleteFile(name); }
  std::string Identity(const std::string& name) override { return inner_.Identity(name); }

 private:
  class Recorded : public ExtentFile {
   public:
    Recorded(std::unique_ptr<ExtentFile> file, std::string name, std::vector<Op>& ops)
        : file_(std::move(file)), name_(std::move(name)), ops_(ops) {}
    Common::Error ReadAt(uint64_t offset, void* buffer, uint32_t size) override {
      return file_->ReadAt(offset, buffer, size);
    }
    Common::Error WriteAt(uint64_t offset, const void* buffer, uint32_t size) override {
      const uint8_t* at = static_cast<const uint8_t*>(buffer);
      ops_.push_back(Op{name_, offset, Bytes(at, at + size)});
      return file_->WriteAt(offset, buffer, size);
    }
    uint64_t GetSize() override { return file_->GetSize(); }
    Common::Error Flush() override {
      ops_.push_back(Op{name_, 0, {}});
      return file_->Flush();
    }
    bool IsWritable() const override { return file_->IsWritable(); }

   private:
    std::unique_ptr<ExtentFile> file_;
    std::string name_;
    std::vector<Op>& ops_;
  };
  MemoryDirectory& inner_;
};

void Apply(MemoryDirectory& dir, const Op& op) {
  if (op.bytes.empty()) return;
  Bytes& file = *dir.files[op.file];
  if (file.size() < op.offset + op.bytes.size()) file.resize(op.offset + op.bytes.size(), 0);
  std::memcpy(file.data() + op.offset, op.bytes.data(), op.bytes.size());
}

struct Scenario {
  MemoryDirectory start;
  std::string image;
  uint64_t capacity = 0;
  // Whether qemu-img reads the image kind too (it has no COWD parents).
  bool qemu = false;
};

// Writes a memory file out sparsely: only its 64 KiB pieces holding data.
bool WriteSparse(const std::string& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  constexpr size_t kPiece = 65536;
  for (size_t at = 0; ok && at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    bool zero = true;
    for (size_t i = 0; i < n && zero; ++i) zero = bytes[at + i] == 0;
    if (!zero) ok = ::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

// One cut state for qemu-img: the files its writes changed, and the
// sectors our reader found in it.
struct QemuCase {
  std::string label;
  std::map<std::string, Bytes> files;
  std::map<uint64_t, Bytes> ours;
};

// qemu-img convert of each state, the unchanged files shared from one
// folder, a few at a time: every sector equals what our reader found.
void CheckWithQemu(const MemoryDirectory& start, const std::map<std::string, Bytes>& changed,
                   const std::string& image, const std::vector<QemuCase>& cases) {
  TestSupport::TempDir dir("corvane-vmdk-cuts");
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  for (const auto& entry : start.files)
    if (changed.count(entry.first) == 0) ASSERT_TRUE(WriteSparse(shared + "/" + entry.first, *entry.second));
  std::mutex mutex;
  std::vector<std::string> failures;
  size_t next = 0;
  auto work = [&]() {
    for (;;) {
      size_t index;
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (next == cases.size()) return;
        index = next++;
      }
      const QemuCase& c = cases[index];
      const std::string folder = dir / ("cut" + std::to_string(index));
      std::string failure;
      if (::mkdir(folder.c_str(), 0755) != 0) failure = "cannot make " + folder;
      for (const auto& entry : start.files) {
        if (!failure.empty()) break;
        const auto written = c.files.find(entry.first);
        const bool ok = written != c.files.end()
                            ? WriteSparse(folder + "/" + entry.first, written->second)
                            : ::symlink((shared + "/" + entry.first).c_str(), (folder + "/" + entry.first).c_str()) == 0;
        if (!ok) failure = "cannot write " + entry.first;
      }
      const std::string raw = folder + "/converted.raw";
      if (failure.empty()) {
        const TestSupport::RunResult r =
            TestSupport::RunProgram({"qemu-img", "convert", "-f", "vmdk", "-O", "raw", folder + "/" + image, raw});
        if (r.status != 0) failure = "qemu-img convert: " + r.err;
      }
      if (failure.empty()) {
        std::ifstream in(raw, std::ios::binary);
        Bytes sector(512);
        for (const auto& entry : c.ours) {
          in.seekg(static_cast<std::streamoff>(entry.first * 512));
          in.read(reinterpret_cast<char*>(sector.data()), 512);
          if (!in || sector != entry.second) {
            failure = "qemu-img reads sector " + std::to_string(entry.first) + " otherwise";
            break;
          }
        }
      }
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      if (!failure.empty()) {
        std::lock_guard<std::mutex> hold(mutex);
        failures.push_back(c.label + ": " + failure);
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases.size() << " states, first " << failures[0];
}

void RunCuts(Scenario& scenario, uint32_t seed) {
  // Snapshot of the files the writes change; the rest stay shared.
  std::map<std::string, Bytes> initial;
  for (auto& entry : scenario.start.files) initial[entry.first] = *entry.second;
  RecordingDirectory recording(scenario.start);
  std::unique_ptr<VmdkImage> image;
  const Common::Error opened = VmdkImage::Open(recording, scenario.image, true, image);
  ASSERT_FALSE(opened.Failed()) << std::hex << opened.Code() << " " << ToNarrow(opened.Text());
  recording.ops.clear();

  // Versions of each touched sector, and the op count at each finished
  // FinishWrites.
  std::map<uint64_t, std::vector<std::pair<size_t, Bytes>>> versions;
  std::vector<uint64_t> touched;
  std::vector<size_t> finished;
  std::mt19937 random(seed);
  Bytes sector(512);
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = 0; i < 6; ++i) {
      const uint64_t length = 1 + random() % 140;
      const uint64_t first = random() % (scenario.capacity - length);
      Bytes data(length * 512);
      for (uint8_t& b : data) b = static_cast<uint8_t>(random());
      for (uint64_t s = first; s < first + length; ++s) {
        if (versions.count(s) == 0) {
          ASSERT_FALSE(image->Read(s, 1, sector.data()).Failed());
          versions[s].push_back({0, sector});
          touched.push_back(s);
        }
      }
      ASSERT_FALSE(image->Write(first, length, data.data()).Failed());
      for (uint64_t s = first; s < first + length; ++s)
        versions[s].push_back({recording.ops.size(), Bytes(data.begin() + (s - first) * 512,
                                                           data.begin() + (s - first + 1) * 512)});
    }
    ASSERT_FALSE(image->FinishWrites().Failed());
    finished.push_back(recording.ops.size());
  }
  image.reset();
  const std::vector<Op>& ops = recording.ops;
  ASSERT_FALSE(ops.empty());
  std::map<std::string, Bytes> written;
  for (const Op& op : ops)
    if (!op.bytes.empty() && written.count(op.file) == 0) written[op.file] = initial[op.file];

  size_t checked = 0;
  std::vector<QemuCase> qemuCases;
  for (size_t cut = 0; cut <= ops.size(); ++cut) {
    size_t spanStart = 0;
    for (size_t i = 0; i < cut; ++i)
      if (ops[i].bytes.empty()) spanStart = i + 1;
    for (int form = 0; form < 2; ++form) {
      // Form 1: the last write of the cut alone of its span.
      if (form == 1 && (cut == 0 || ops[cut - 1].bytes.empty() || cut - 1 == spanStart)) continue;
      MemoryDirectory state;
      for (auto& entry : scenario.start.files)
        state.files[entry.first] = written.count(entry.first) ? std::make_shared<Bytes>(written[entry.first])
                                                              : entry.second;
      const size_t landed = form == 0 ? cut : spanStart;
      for (size_t i = 0; i < landed; ++i) Apply(state, ops[i]);
      if (form == 1) Apply(state, ops[cut - 1]);
      std::unique_ptr<VmdkImage> after;
      const Common::Error error = VmdkImage::Open(state, scenario.image, false, after);
      ASSERT_FALSE(error.Failed()) << "cut " << cut << " form " << form << ": " << std::hex << error.Code();
      size_t floor = 0;
      for (size_t f : finished)
        if (f <= landed) floor = f;
      QemuCase qemuCase;
      if (scenario.qemu) {
        qemuCase.label = "cut " + std::to_string(cut) + " form " + std::to_string(form);
        for (const auto& entry : written) qemuCase.files[entry.first] = *state.files[entry.first];
      }
      for (uint64_t s : touched) {
        ASSERT_FALSE(after->Read(s, 1, sector.data()).Failed()) << "cut " << cut << " sector " << s;
        if (scenario.qemu) qemuCase.ours[s] = sector;
        const auto& list = versions[s];
        size_t oldest = 0;
        for (size_t v = 0; v < list.size(); ++v)
          if (list[v].first <= floor) oldest = v;
        bool known = false;
        for (size_t v = oldest; v < list.size() && !known; ++v) known = list[v].second == sector;
        ASSERT_TRUE(known) << "cut " << cut << " form " << form << ": sector " << s
                           << " reads a value it never held since the last barrier";
      }
      ++checked;
      if (scenario.qemu) qemuCases.push_back(std::move(qemuCase));
    }
  }
  EXPECT_GT(checked, ops.size());
  if (scenario.qemu) CheckWithQemu(scenario.start, written, scenario.image, qemuCases);
}

// A flat parent whose first 4,096 sectors hold random bytes.
void MakeParent(MemoryDirectory& dir) {
  ASSERT_FALSE(CreateImage(dir, "p.vmdk", 209715, kAdapterIde, kCreateFlat, false).Failed());
  std::unique_ptr<VmdkImage> parent;
  ASSERT_FALSE(VmdkImage::Open(dir, "p.vmdk", true, parent).Failed());
  Bytes data(4096 * 512);
  std::mt19937 random(1);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  ASSERT_FALSE(parent->Write(0, 4096, data.data()).Failed());
}

TEST(VmdkPowerCut, SparseChildOfAFlatParent) {
  Scenario scenario;
  MemoryDirectory& dir = scenario.start;
  MakeParent(dir);
  ASSERT_FALSE(SparseExtent::CreateFile(dir, "c-s001.vmdk", 209715, false).Failed());
  const std::string text = BuildDescriptorText({NewExtentLine{209715, "SPARSE", "c-s001.vmdk", ""}}, 209715, true,
                                               kAdapterIde, 0, 3, 1);
  const std::string hint = "parentFileNameHint=\"p.vmdk\"\n";
  // The parent's content id, which qemu-img wants to find in the child.
  const std::string parentText(dir.files["p.vmdk"]->begin(), dir.files["p.vmdk"]->end());
  std::string parentCid;
  ASSERT_TRUE(DescriptorText(parentText).FindValue("CID", parentCid));
  std::string childText = text;
  const size_t unset = childText.find("parentCID=ffffffff");
  ASSERT_NE(unset, std::string::npos) << childText;
  childText.replace(unset, 18, "parentCID=" + parentCid);
  dir.files["c.vmdk"] = std::make_shared<Bytes>(childText.begin(), childText.end());
  dir.files["c.vmdk"]->insert(dir.files["c.vmdk"]->begin() + 22, hint.begin(), hint.end());
  scenario.image = "c.vmdk";
  // The writes fall inside the parent's data, so a missing fill shows.
  scenario.capacity = 4096;
  scenario.qemu = true;
  RunCuts(scenario, 21);
}

TEST(VmdkPowerCut, CowdChildOfAFlatParent) {
  Scenario scenario;
  MakeParent(scenario.start);
  const std::string cowd = MakeCowd("p.vmdk");
  scenario.start.files["c.cowd"] = std::make_shared<Bytes>(cowd.begin(), cowd.end());
  scenario.image = "c.cowd";
  scenario.capacity = 4096;
  RunCuts(scenario, 22);
}

}  // namespace
}  // namespace VirtualDisks
