// resume end to end, over records the test writes itself from the file's
// format alone: a shift of an ext3 and of a FAT16 volume the real tools made,
// recorded as the sectors that differ between the old image and the new one.
// view names the interrupted change, every changing command on that disk is
// refused with the same line and writes nothing, a dry run writes nothing,
// --abandon is refused, and resume --commit turns the old image into the new
// one byte for byte, which the checker finds clean. Damaged and hostile
// records are refused with nothing written; --state-dir takes one folder.
// Last, commits interrupted (SIGINT) at a progress line: the host's last line
// says what the disk then holds, and a cancelled move or copy leaves no
// partition behind; and commits killed once their record is complete, which
// the next run of the host names, refuses changes over and finishes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/resume_record.h"
#include "tests/hostlibs/host/host_file_system_tools.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"
#include "tests/support/sfdisk_entries.h"

extern char** environ;

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;
using TestSupport::FolderFiles;
using TestSupport::TempDir;

constexpr uint32_t kSector = 512;
constexpr uint64_t kImageSectors = 98304;  // 48 MiB
constexpr uint64_t kOldStart = 2048;
constexpr uint64_t kNewStart = 6144;  // overlaps the old place
constexpr uint64_t kVolumeSectors = 32768;
constexpr char kLabelId[] = "0x2a5c0e71";

// ---- A record, written from its format: little-endian throughout, the
// data area from byte 16, then the header block, its place and length, and
// the SHA-256 of every byte before it.

struct RecordRun {
  uint64_t first = 0;
  std::string bytes;  // whole sectors
  std::string old;    // what the disk holds there
};

struct RecordDisk {
  uint32_t kind = 1;  // a file: device and inode
  uint64_t first = 0;
  uint64_t second = 0;
  std::string path;
  uint32_t sectorSize = kSector;
  uint64_t sectors = kImageSectors;
  std::string table;
  std::vector<RecordRun> runs;
};

struct RecordFields {
  std::string operation = "resize";
  uint32_t step = 3;
  uint32_t steps = 4;
  uint32_t partition = 1;
  uint64_t oldStart = kOldStart;
  uint64_t oldSize = kVolumeSectors;
  uint64_t newStart = kNewStart;
  uint64_t newSize = kVolumeSectors;
  std::string fsKind;
  std::vector<RecordDisk> disks;
  // Version 4: each run kept as a patch, its changed bytes against `old`.
  bool patched = false;
};

// The changes of a patch from `old` to `now`, each offset and length
// followed by nothing: the bytes go to `data`.
std::vector<std::pair<uint32_t, uint32_t>> ChangesOf(const std::string& old, const std::string& now,
                                                     std::string& data) {
  std::vector<std::pair<uint32_t, uint32_t>> changes;
  for (size_t i = 0; i < now.size(); ++i) {
    if (old[i] == now[i]) continue;
    if (!changes.empty() && changes.back().first + changes.back().second == i)
      ++changes.back().second;
    else
      changes.emplace_back(static_cast<uint32_t>(i), 1);
    data += now[i];
  }
  return changes;
}

void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void PutText(std::string& out, const std::string& text) {
  PutLe(out, text.size(), 4);
  out += text;
}

std::string Sha256Of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string RecordBytes(const RecordFields& r) {
  std::string data;
  std::string header;
  PutText(header, r.operation);
  PutLe(header, r.step, 4);
  PutLe(header, r.steps, 4);
  PutLe(header, r.partition, 4);
  PutLe(header, r.oldStart, 8);
  PutLe(header, r.oldSize, 8);
  PutLe(header, r.newStart, 8);
  PutLe(header, r.newSize, 8);
  PutText(header, r.fsKind);
  header.append(32, '\0');
  PutLe(header, r.disks.size(), 4);
  for (const RecordDisk& d : r.disks) {
    PutLe(header, d.kind, 4);
    PutLe(header, d.first, 8);
    PutLe(header, d.second, 8);
    PutText(header, d.path);
    PutLe(header, d.sectorSize, 4);
    PutLe(header, d.sectors, 8);
    PutText(header, d.table);
    PutLe(header, r.patched ? 0 : d.runs.size(), 4);
    for (const RecordRun& run : d.runs) {
      if (r.patched) break;
      PutLe(header, run.first, 8);
      PutLe(header, run.bytes.size() / d.sectorSize, 8);
      PutLe(header, data.size(), 8);
      data += run.bytes;
    }
    if (!r.patched) continue;
    PutLe(header, 0, 4);  // moves
    PutLe(header, 0, 4);  // fills
    PutLe(header, d.runs.size(), 4);
    for (const RecordRun& run : d.runs) {
      PutLe(header, run.first, 8);
      PutLe(header, run.bytes.size() / d.sectorSize, 8);
      PutLe(header, data.size(), 8);
      const auto changes = ChangesOf(run.old, run.bytes, data);
      PutLe(header, changes.size(), 4);
      for (const auto& change : changes) {
        PutLe(header, change.first, 4);
        PutLe(header, change.second, 4);
      }
    }
  }
  std::string file = "CVRESUME";
  PutLe(file, r.patched ? 4 : 1, 4);
  PutLe(file, 0, 4);
  file += data;
  const uint64_t headerAt = file.size();
  file += header;
  // Records from version 2 on have two mark slots before the trailer, left
  // out of the digest: the first holds sequence 1, no move done.
  std::string slots;
  if (r.patched) {
    std::string slot = std::string("CVMARK\0\0", 8);
    PutLe(slot, 1, 8);
    PutLe(slot, 0, 8);
    slot.append(8, '\0');
    slots = slot + Sha256Of(slot) + std::string(64, '\0');
  }
  PutLe(file, headerAt, 8);
  PutLe(file, header.size(), 8);
  const std::string sum = Sha256Of(file);
  file.insert(headerAt + header.size(), slots);
  file += sum;
  return file;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The storage of a file as the engine names it: device and inode.
void SetStorage(RecordDisk& disk, const std::string& path) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  disk.kind = 1;
  disk.first = static_cast<uint64_t>(st.st_dev);
  disk.second = static_cast<uint64_t>(st.st_ino);
  disk.path = path;
}

// The sectors of `to` that differ from `from`, as runs of the new bytes.
std::vector<RecordRun> ChangedRuns(const std::string& from, const std::string& to) {
  const std::string a = ReadFile(from);
  const std::string b = ReadFile(to);
  EXPECT_EQ(a.size(), b.size());
  std::vector<RecordRun> runs;
  for (uint64_t s = 0; (s + 1) * kSector <= std::min(a.size(), b.size()); ++s) {
    if (a.compare(s * kSector, kSector, b, s * kSector, kSector) == 0) continue;
    if (runs.empty() || runs.back().first + runs.back().bytes.size() / kSector != s) runs.push_back({s, ""});
    runs.back().bytes.append(b, s * kSector, kSector);
    runs.back().old.append(a, s * kSector, kSector);
  }
  return runs;
}

std::string FileSha(const std::string& path) { return RunProgram({"sha256sum", path}).out.substr(0, 64); }

std::string TableScript(uint64_t start, const char* type, const char* labelId = kLabelId) {
  return std::string("label: dos\nlabel-id: ") + labelId + "\nstart=" + std::to_string(start) +
         ", size=" + std::to_string(kVolumeSectors) + ", type=" + type + "\n";
}

// ---- The volumes: made by the real tools, with files, and checked by them.

struct VolumeKind {
  const char* name;
  const char* type;    // the dos type byte
  const char* fsKind;  // as the record names it
  // Formats the volume at kOldStart of the image, with files.
  std::function<void(const std::string& image, const std::string& work)> make;
  // The checker's verdict on a copy of the volume: empty when clean.
  std::function<std::string(const std::string& copy)> check;
};

void WriteFiles(const std::string& folder, int count) {
  std::filesystem::create_directories(folder);
  std::mt19937 random(114);
  for (int i = 0; i < count; ++i) {
    std::string bytes(3000 + 997 * i, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    WriteFile(folder + "/F" + std::to_string(i) + ".BIN", bytes);
  }
}

const VolumeKind kKinds[] = {
    {"ext3", "83", "FS_EXT3FS",
     [](const std::string& image, const std::string& work) {
       WriteFiles(work + "/tree", 24);
       const RunResult made = RunProgram({"mkfs.ext3", "-q", "-F", "-L", "SHIFTED", "-d", work + "/tree", "-E",
                                          "offset=" + std::to_string(kOldStart * kSector), image,
                                          std::to_string(kVolumeSectors / 2) + "k"});
       ASSERT_EQ(made.status, 0) << made.err;
     },
     [](const std::string& copy) {
       const RunResult r = RunProgram({"e2fsck", "-fn", copy});
       return r.status == 0 && r.out.find("35/") != std::string::npos ? std::string() : r.out + r.err;
     }},
    {"fat16", "6", "FS_FAT16",
     [](const std::string& image, const std::string& work) {
       const RunResult made = RunProgram({"mkfs.fat", "-F", "16", "-n", "SHIFTED", "--offset=" + std::to_string(kOldStart),
                                          image, std::to_string(kVolumeSectors / 2)});
       ASSERT_EQ(made.status, 0) << made.err;
       WriteFiles(work + "/tree", 24);
       const std::string volume = image + "@@" + std::to_string(kOldStart * kSector);
       for (int i = 0; i < 24; ++i) {
         const std::string name = "F" + std::to_string(i) + ".BIN";
         ASSERT_EQ(RunProgram({"mcopy", "-i", volume, work + "/tree/" + name, "::/" + name}).status, 0);
       }
     },
     [](const std::string& copy) {
       const RunResult r = RunProgram({"fsck.fat", "-n", copy});
       return r.status == 0 && r.out.find(" files, ") != std::string::npos ? std::string() : r.out + r.err;
     }},
};

void PrintTo(const VolumeKind& kind, std::ostream* out) { *out << kind.name; }

class HostResume : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_REBOOT_PROGRAM", "/bin/true", 1);
    setenv("CORVANE_POWEROFF_PROGRAM", "/bin/true", 1);
    state_ = dir_ / "state";
    ASSERT_EQ(mkdir(state_.c_str(), 0700), 0);
    image_ = dir_ / "disk.img";
  }

  RunResult Host(const std::vector<std::string>& command, const std::vector<std::string>& images = {}) {
    std::vector<std::string> argv{CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--state-dir", state_,
                                  "--image", image_};
    for (const std::string& image : images) argv.insert(argv.end(), {"--image", image});
    argv.insert(argv.end(), command.begin(), command.end());
    return RunProgram(argv);
  }

  // A 48 MiB image with one partition at `start` and nothing in it.
  void MakeTable(const std::string& image, uint64_t start, const char* type, const char* labelId = kLabelId) {
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageSectors * kSector), image}).status, 0);
    const RunResult made = RunProgram({"sfdisk", "-q", image}, TableScript(start, type, labelId));
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The old volume of `kind` in image_, and its new state made apart in
  // `after`: the volume's sectors at their new start (read whole before any
  // is written, as they overlap), then the new table; checked in `copy`.
  void MakeShift(const VolumeKind& kind, const std::string& after, const std::string& copy) {
    MakeTable(image_, kOldStart, kind.type);
    kind.make(image_, dir_.Path());
    if (HasFatalFailure()) return;
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", image_, after}).status, 0);
    {
      std::string volume = ReadFile(image_).substr(kOldStart * kSector, kVolumeSectors * kSector);
      // A FAT boot sector counts the sectors before it.
      if (std::string(kind.name) == "fat16")
        for (int i = 0; i < 4; ++i) volume[28 + i] = static_cast<char>((kNewStart >> (8 * i)) & 0xFF);
      std::fstream out(after, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(kNewStart * kSector));
      out.write(volume.data(), static_cast<std::streamsize>(volume.size()));
      ASSERT_TRUE(out.good());
    }
    const RunResult moved = RunProgram({"sfdisk", "-q", after}, TableScript(kNewStart, kind.type));
    ASSERT_EQ(moved.status, 0) << moved.err;
    HostTest::CopyPartition(after, kNewStart, kVolumeSectors, copy);
    ASSERT_EQ(kind.check(copy), "") << "the test's own new state";
  }

  // The record of a change that turns image_ into `after`.
  RecordFields RecordTowards(const std::string& after, const char* fsKind) {
    RecordFields fields;
    fields.fsKind = fsKind;
    RecordDisk disk;
    SetStorage(disk, image_);
    disk.table = std::string("dos:") + kLabelId;
    disk.runs = ChangedRuns(image_, after);
    fields.disks.push_back(disk);
    return fields;
  }

  std::string RecordPath() const { return state_ + "/shift-0001.resume"; }

  TempDir dir_{"corvane-resume"};
  std::string state_;
  std::string image_;
};

const char kLine[] = "interrupted resize (step 3 of 4): run `corvane_host resume --disk 0 --partition 1`";

class HostResumeKinds : public HostResume, public ::testing::WithParamInterface<VolumeKind> {
 protected:
  // The shift of the test's kind made apart (see MakeShift): the digest
  // of the new image, empty where that failed.
  std::string ShiftMade() {
    MakeShift(GetParam(), after_, copy_);
    return HasFatalFailure() ? std::string() : FileSha(after_);
  }

  const std::string after_ = dir_ / "after.img";
  const std::string copy_ = dir_ / "after.part";
};

TEST_P(HostResumeKinds, ViewNamesTheShiftEveryChangeIsRefusedAndResumeFinishesIt) {
  const VolumeKind& kind = GetParam();
  const std::string wanted = ShiftMade();
  if (HasFatalFailure()) return;
  const std::string &after = after_, &copy = copy_;

  const RecordFields fields = RecordTowards(after, kind.fsKind);
  ASSERT_FALSE(fields.disks[0].runs.empty());
  uint64_t bytes = 0;
  for (const RecordRun& run : fields.disks[0].runs) bytes += run.bytes.size();
  WriteFile(RecordPath(), RecordBytes(fields));
  // A second disk with no record stays open to changes.
  const std::string other = dir_ / "other.img";
  MakeTable(other, kOldStart, "83", "0x0b0e7e1d");
  const std::string old = FileSha(image_);

  // view names it on the partition, as text and as JSON.
  const RunResult view = Host({"view"});
  ASSERT_EQ(view.status, 0) << view.err;
  EXPECT_NE(view.out.find(std::string("  1: ") + kLine + "\n"), std::string::npos) << view.out;
  const RunResult json = Host({"view", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(std::string("\"interrupted\": \"") + kLine + "\""), std::string::npos) << json.out;

  // Every changing command on the disk, dry run or not, is refused with the
  // same line and writes nothing.
  const std::vector<std::vector<std::string>> refused = {
      {"set-label", "--disk", "0", "--partition", "1", "--label", "NEW"},
      {"set-label", "--disk", "0", "--partition", "1", "--label", "NEW", "--commit"},
      {"resize-volume", "--disk", "0", "--partition", "1", "--size", "20M", "--commit"},
      {"delete-volume", "--disk", "0", "--partition", "1"},
      {"create-volume", "--disk", "0", "--free", "1", "--size", "4M", "--commit"},
      {"mkdir", "--disk", "0", "--partition", "1", "/NEWDIR", "--commit"},
      {"copy-volume", "--disk", "1", "--partition", "1", "--to-disk", "0", "--free", "1", "--commit"},
      {"call", "DiskManagerEx", "Perform", "--commit"},
  };
  for (const std::vector<std::string>& command : refused) {
    const RunResult r = Host(command, {other});
    EXPECT_NE(r.status, 0) << command[0] << ": " << r.out;
    EXPECT_NE(r.err.find(kLine), std::string::npos) << command[0] << ": " << r.err;
    EXPECT_EQ(FileSha(image_), old) << command[0];
  }
  const RunResult elsewhere = Host({"create-volume", "--disk", "1", "--free", "1", "--size", "1M"}, {other});
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;

  // A dry run says what it would write and writes nothing; --abandon is
  // refused for a complete record.
  const RunResult dry = Host({"resume", "--disk", "0", "--partition", "1"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would write " + std::to_string(fields.disks[0].runs.size()) + " runs, " +
                         std::to_string(bytes) + " bytes"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(FileSha(image_), old);
  const RunResult abandon = Host({"resume", "--disk", "0", "--partition", "1", "--abandon"});
  EXPECT_EQ(abandon.status, 1);
  EXPECT_NE(abandon.err.find("cannot abandon: "), std::string::npos) << abandon.err;
  EXPECT_EQ(FileSha(image_), old);
  EXPECT_TRUE(std::filesystem::exists(RecordPath()));

  // --commit gives the new state byte for byte, and the record goes.
  const RunResult done = Host({"resume", "--disk", "0", "--partition", "1", "--commit"});
  ASSERT_EQ(done.status, 0) << done.err;
  ASSERT_GE(done.out.size(), 9u);
  EXPECT_EQ(done.out.substr(done.out.size() - 9), "finished\n") << done.out;
  EXPECT_NE(done.out.find("disk 0: " + image_), std::string::npos) << done.out;
  EXPECT_EQ(FileSha(image_), wanted);
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
  HostTest::CopyPartition(image_, kNewStart, kVolumeSectors, copy);
  EXPECT_EQ(kind.check(copy), "");
  const RunResult now = Host({"view", "--json"});
  EXPECT_EQ(now.out.find("interrupted"), std::string::npos) << now.out;
  EXPECT_NE(now.out.find("\"start\": " + std::to_string(kNewStart)), std::string::npos) << now.out;

  // The record back over the finished disk, as a cut that lost its
  // removal leaves it: view names nothing, and neither it nor a dry run
  // changes a byte of the disk or of the state folder.
  WriteFile(RecordPath(), RecordBytes(fields));
  const std::map<std::string, std::string> folder = FolderFiles(state_);
  struct Looking {
    std::vector<std::string> command;
    int status;
  };
  const Looking looking[] = {
      {{"view"}, 0},
      {{"view", "--json"}, 0},
      {{"set-label", "--disk", "0", "--partition", "1", "--label", "NEW"}, 0},
      {{"resize-volume", "--disk", "0", "--partition", "1", "--size", "20M"}, 0},
      {{"mkdir", "--disk", "0", "--partition", "1", "/NEWDIR"}, 0},
      // Says the change had finished, and leaves its record.
      {{"resume", "--disk", "0", "--partition", "1"}, 0},
  };
  for (const Looking& look : looking) {
    const RunResult r = Host(look.command);
    EXPECT_EQ(r.status, look.status) << look.command[0] << ": " << r.err;
    EXPECT_EQ(r.out.find("interrupted"), std::string::npos) << look.command[0] << ": " << r.out;
    EXPECT_EQ(r.err.find("interrupted resize"), std::string::npos) << look.command[0] << ": " << r.err;
    EXPECT_EQ(FolderFiles(state_), folder) << look.command[0] << " changed the state folder";
    EXPECT_EQ(FileSha(image_), wanted) << look.command[0];
  }
  const RunResult stale = Host({"view", "--json"});
  EXPECT_NE(stale.out.find("\"start\": " + std::to_string(kNewStart)), std::string::npos) << stale.out;

  // resume --commit removes it, says so apart from the answer, and finds
  // nothing to write.
  const RunResult resumed = Host({"resume", "--disk", "0", "--partition", "1", "--commit"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find(RecordPath() + ": the record of a resize that had finished, removed"), std::string::npos)
      << resumed.err;
  EXPECT_NE(resumed.out.find("resume: the resize recorded in " + RecordPath() +
                             " had finished before it was cut, nothing is left to write, its record removed\nfinished\n"),
            std::string::npos)
      << resumed.out;
  EXPECT_TRUE(FolderFiles(state_).empty());
  EXPECT_EQ(FileSha(image_), wanted);

  // So does the next commit on the disk, which then goes on.
  WriteFile(RecordPath(), RecordBytes(fields));
  const RunResult commit = Host({"set-label", "--disk", "0", "--partition", "1", "--label", "NEW", "--commit"});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_NE(commit.err.find(RecordPath() + ": the record of a resize that had finished, removed"), std::string::npos)
      << commit.err;
  EXPECT_TRUE(FolderFiles(state_).empty());
  HostTest::CopyPartition(image_, kNewStart, kVolumeSectors, copy);
  EXPECT_EQ(kind.check(copy), "");
  EXPECT_NE(Host({"view"}).out.find("NEW"), std::string::npos);
}

// The same shift kept as patches (each changed sector as its changed
// bytes against the old image): a dry run says so, resume --commit gives
// the new state byte for byte, and the record back over the finished disk
// is found finished and changes nothing.
TEST_P(HostResumeKinds, APatchedRecordResumesToTheNewState) {
  const VolumeKind& kind = GetParam();
  const std::string wanted = ShiftMade();
  if (HasFatalFailure()) return;
  const std::string &after = after_, &copy = copy_;
  RecordFields fields = RecordTowards(after, kind.fsKind);
  fields.patched = true;
  uint64_t sectors = 0, changed = 0;
  for (const RecordRun& run : fields.disks[0].runs) {
    sectors += run.bytes.size();
    std::string data;
    ChangesOf(run.old, run.bytes, data);
    changed += data.size();
  }
  ASSERT_GT(changed, 0u);
  const std::string record = RecordBytes(fields);
  WriteFile(RecordPath(), record);
  const std::string old = FileSha(image_);
  const RunResult dry = Host({"resume", "--disk", "0", "--partition", "1"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would write 0 runs, 0 bytes (0B) and " + std::to_string(sectors) + " bytes"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("changed in " + std::to_string(changed) + " bytes"), std::string::npos) << dry.out;
  EXPECT_EQ(FileSha(image_), old);
  const RunResult done = Host({"resume", "--disk", "0", "--partition", "1", "--commit"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(FileSha(image_), wanted);
  EXPECT_FALSE(std::filesystem::exists(RecordPath()));
  HostTest::CopyPartition(image_, kNewStart, kVolumeSectors, copy);
  EXPECT_EQ(kind.check(copy), "");
  // Back over the finished disk: found finished, nothing written.
  WriteFile(RecordPath(), record);
  const RunResult again = Host({"resume", "--disk", "0", "--partition", "1"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("would write"), std::string::npos) << again.out;
  EXPECT_NE((again.out + again.err).find("had finished before it was cut"), std::string::npos)
      << again.out << again.err;
  EXPECT_EQ(FileSha(image_), wanted);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostResumeKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<VolumeKind>& info) { return std::string(info.param.name); });

// ---- Records the host must not replay: each refused, nothing written.

struct HostileCase {
  const char* name;
  std::function<void(RecordFields& fields, const std::string& folder)> edit;  // the header's fields
  std::function<void(std::string& bytes)> damage;                             // the file's bytes, after
  const char* said;  // on standard error
  bool damaged;      // the record cannot be read at all: named by its path
  bool holdsChanges = !damaged;  // changes on the disk wait for it
};

const HostileCase kHostile[] = {
    {"a_byte_changed", nullptr, [](std::string& bytes) { bytes[20] ^= 0x01; }, "does not match", true},
    {"cut_short", nullptr, [](std::string& bytes) { bytes.resize(bytes.size() - 10); }, "cannot be used", true},
    {"a_run_past_the_disk",
     [](RecordFields& f, const std::string&) { f.disks[0].runs.push_back({kImageSectors - 1, std::string(1024, 'x')}); },
     nullptr, "outside its disk", true},
    {"another_sector_size",
     [](RecordFields& f, const std::string&) {
       f.disks[0].sectorSize = 4096;
       f.disks[0].sectors = kImageSectors / 8;
       f.disks[0].runs = {{1, std::string(4096, 'x')}};
     },
     nullptr, "sectors of 4096 bytes", false},
    {"another_sector_count", [](RecordFields& f, const std::string&) { f.disks[0].sectors = kImageSectors + 8; },
     nullptr, "was made for", false},
    {"a_disk_not_served",
     [](RecordFields& f, const std::string& folder) {
       RecordDisk stranger = f.disks[0];
       const std::string path = folder + "/stranger.img";
       WriteFile(path, std::string(kSector, '\0'));
       SetStorage(stranger, path);
       f.disks.push_back(stranger);
     },
     nullptr, "which this run does not serve", false},
    {"another_table",
     [](RecordFields& f, const std::string&) { f.disks[0].table = "dos:0x11111111"; }, nullptr,
     "it is not replayed", false},
    // An address is storage of the process that wrote the record only.
    {"storage_by_address",
     [](RecordFields& f, const std::string&) {
       f.disks[0].kind = 0;
       f.disks[0].second = 0;
     },
     nullptr, "only the program that wrote it knew", false, false},
};

class HostResumeHostile : public HostResume, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostResumeHostile, IsRefusedWithNothingWritten) {
  const HostileCase& c = GetParam();
  MakeTable(image_, kOldStart, "83");
  RecordFields fields;
  fields.fsKind = "FS_EXT3FS";
  RecordDisk disk;
  SetStorage(disk, image_);
  disk.table = std::string("dos:") + kLabelId;
  disk.runs = {{0, std::string(kSector, 'z')}, {kOldStart, std::string(4 * kSector, 'y')}};
  fields.disks.push_back(disk);
  if (c.edit) c.edit(fields, dir_.Path());
  std::string bytes = RecordBytes(fields);
  if (c.damage) c.damage(bytes);
  WriteFile(RecordPath(), bytes);
  const std::string old = FileSha(image_);

  const RunResult view = Host({"view"});
  EXPECT_EQ(view.status, 0) << view.err;
  if (c.damaged || !c.holdsChanges) {
    EXPECT_NE(view.err.find(RecordPath()), std::string::npos) << view.err;
    EXPECT_NE(view.err.find(c.said), std::string::npos) << view.err;
    EXPECT_EQ(view.out.find("interrupted"), std::string::npos) << view.out;
  }
  // A record that reads names its disk's storage: changes there wait for
  // it. One that does not read names nothing.
  const RunResult change = Host({"create-volume", "--disk", "0", "--free", "1", "--size", "1M"});
  EXPECT_EQ(change.status, c.holdsChanges ? 1 : 0) << change.err;
  const RunResult r = Host({"resume", "--disk", "0", "--partition", "1", "--commit"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("finished"), std::string::npos) << r.out;
  EXPECT_EQ(FileSha(image_), old);
  EXPECT_TRUE(std::filesystem::exists(RecordPath()));

  // A record that cannot be read is never replayed: --abandon removes it, a
  // readable one stays refused.
  const RunResult abandon = Host({"resume", "--disk", "0", "--partition", "1", "--abandon"});
  if (c.damaged) {
    EXPECT_EQ(abandon.status, 0) << abandon.err;
    EXPECT_NE(abandon.out.find("1 record that cannot be used removed"), std::string::npos) << abandon.out;
    EXPECT_FALSE(std::filesystem::exists(RecordPath()));
    const RunResult after = Host({"view"});
    EXPECT_EQ(after.err.find(RecordPath()), std::string::npos) << after.err;
  } else {
    EXPECT_TRUE(std::filesystem::exists(RecordPath()));
  }
  EXPECT_EQ(FileSha(image_), old);
}

INSTANTIATE_TEST_SUITE_P(Records, HostResumeHostile, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// --state-dir takes one folder, given once; the records of another folder
// are not this run's.
TEST_F(HostResume, StateDirTakesOneFolder) {
  MakeTable(image_, kOldStart, "83");
  RecordFields fields;
  RecordDisk disk;
  SetStorage(disk, image_);
  disk.table = std::string("dos:") + kLabelId;
  disk.runs = {{kOldStart, std::string(kSector, 'y')}};
  fields.disks.push_back(disk);
  WriteFile(RecordPath(), RecordBytes(fields));
  const std::string base[] = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN};
  struct Refused {
    std::vector<std::string> flags;
    const char* said;
  };
  const Refused cases[] = {
      {{"--state-dir", state_, "--state-dir", state_}, "flag given twice: --state-dir"},
      {{"--state-dir=" + state_, "--state-dir", state_}, "flag given twice: --state-dir"},
      {{"--state-dir"}, "--state-dir needs a value (DIR)"},
      {{"--state-dir="}, "--state-dir needs a folder"},
  };
  for (const Refused& c : cases) {
    std::vector<std::string> argv(std::begin(base), std::end(base));
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    if (c.flags.size() > 1) argv.insert(argv.end(), {"--image", image_, "view"});
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 2) << c.said;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  const RunResult help = RunProgram({CORVANE_TEST_HOST, "--help"});
  EXPECT_NE(help.out.find("--state-dir DIR"), std::string::npos) << help.out;

  const std::string empty = dir_ / "empty";
  const RunResult other = RunProgram(
      {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--state-dir", empty, "--image", image_, "view"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out.find("interrupted"), std::string::npos) << other.out;
  const RunResult same = RunProgram(
      {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--state-dir=" + state_, "--image", image_, "view"});
  EXPECT_NE(same.out.find(kLine), std::string::npos) << same.out;
}

// A part file is a change cut before its record was complete: the old state
// is whole, view names nothing, and --abandon removes it.
TEST_F(HostResume, APartFileIsNoInterruptedChange) {
  MakeTable(image_, kOldStart, "83");
  const std::string part = state_ + "/shift-0002.part";
  WriteFile(part, "CVRESUME");
  const std::string old = FileSha(image_);
  const RunResult view = Host({"view"});
  EXPECT_EQ(view.out.find("interrupted"), std::string::npos) << view.out;
  const RunResult commit = Host({"resume", "--disk", "0", "--partition", "1", "--commit"});
  EXPECT_EQ(commit.status, 1);
  EXPECT_NE(commit.err.find("no interrupted change on partition 1 of disk 0"), std::string::npos) << commit.err;
  const RunResult allowed = Host({"create-volume", "--disk", "0", "--free", "1", "--size", "1M"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.err.find("interrupted"), std::string::npos) << allowed.err;
  const RunResult abandon = Host({"resume", "--disk", "0", "--partition", "1", "--abandon"});
  EXPECT_EQ(abandon.status, 0) << abandon.err;
  EXPECT_NE(abandon.out.find("1 part file "), std::string::npos) << abandon.out;
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(FileSha(image_), old);
}

// ---- Commits interrupted at a progress line. These rely on the engine's
// held-back writes: a change it stops is discarded before its record is
// complete (the old state, "cancelled, nothing changed", status 1), and one
// past that point is carried to the new state ("finished", status 0).

struct Interrupted {
  int status = -1;
  std::string out;
  std::string err;
  bool signalled = false;
};

// Starts the host; once its standard error holds `lines` progress lines it
// is sent `signal`; then waited for. Every wait is bounded.
Interrupted InterruptAtProgress(const std::vector<std::string>& argv, const std::string& work, int lines,
                                int signal = SIGINT) {
  const std::string out = work + "/interrupt.out";
  const std::string err = work + "/interrupt.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  Interrupted result;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int status = 0;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ended = true;
      break;
    }
    if (!result.signalled) {
      const std::string said = ReadFile(err);
      int seen = 0;
      for (size_t at = said.find("progress "); at != std::string::npos; at = said.find("progress ", at + 1)) ++seen;
      // A line is whole once its end is there.
      if (seen > 0 && said.back() != '\n') --seen;
      if (seen >= lines) {
        kill(pid, signal);
        result.signalled = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ended) {
    ADD_FAILURE() << "the host did not end within the bound";
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

// The files of an ext volume cut out of an image, by path, with their
// digests, as debugfs reads them out.
std::map<std::string, std::string> ExtFiles(const std::string& volume, const std::string& scratch) {
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  std::filesystem::create_directories(scratch);
  const RunResult dumped = RunProgram({"debugfs", "-R", "rdump / " + scratch, volume});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch))
    if (entry.is_regular_file())
      files[entry.path().lexically_relative(scratch).string()] = FileSha(entry.path().string());
  std::filesystem::remove_all(scratch, ec);
  return files;
}

std::string LastLine(const std::string& text) {
  std::string line;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) line = l;
  return line;
}

struct CancelCase {
  const char* name;
  std::vector<std::string> command;
  // The table after an uncut run, where the test knows it beforehand.
  TestSupport::SfdiskEntrySet changed;
  const char* recorded;  // the operation as its record names it
};

const CancelCase kCancels[] = {
    {"shift",
     {"resize-volume", "--disk", "0", "--partition", "1", "--start", std::to_string(kNewStart), "--commit"},
     {{kNewStart, kVolumeSectors}},
     "resize"},
    {"move",
     {"move-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1", "--commit"},
     {},
     "move"},
    {"copy",
     {"copy-volume", "--disk", "0", "--partition", "1", "--to-disk", "0", "--free", "1", "--commit"},
     {},
     "copy"},
};

class HostCancel : public HostResume, public ::testing::WithParamInterface<CancelCase> {
 protected:
  // The ext3 image, its table, the table an uncut run leaves, and the
  // progress lines at which the runs are interrupted.
  void SetUp() override {
    HostResume::SetUp();
    const CancelCase& c = GetParam();
    MakeTable(image_, kOldStart, "83");
    kKinds[0].make(image_, dir_.Path());
    if (HasFatalFailure()) return;
    base_ = dir_ / "base.img";
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", image_, base_}).status, 0);
    old_ = TestSupport::SfdiskEntries(base_);
    // An uncut run gives the new table; the engine keeps its record in the
    // folder the host names, made private when missing, and leaves none.
    const std::string fresh = state_ + "/fresh";
    const RunResult uncut = RunProgram(Command(fresh));
    ASSERT_EQ(uncut.status, 0) << uncut.err;
    struct stat folder {};
    ASSERT_EQ(stat(fresh.c_str(), &folder), 0) << "the engine was not given the host's folder";
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(fresh));
    whole_ = TestSupport::SfdiskEntries(image_);
    ASSERT_NE(whole_, old_);
    if (!c.changed.empty()) {
      ASSERT_EQ(whole_, c.changed);
    }
    // Interrupts spread over the progress an uncut run prints.
    int progress = 0;
    for (size_t at = uncut.err.find("progress "); at != std::string::npos; at = uncut.err.find("progress ", at + 1))
      ++progress;
    ASSERT_GT(progress, 0) << uncut.err;
    for (int quarter = 0; quarter <= 4; ++quarter) marks_.insert(std::max(1, progress * quarter / 4));
    progressLines_ = progress;
  }

  std::vector<std::string> Command(const std::string& state) const {
    std::vector<std::string> argv{CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "--state-dir", state,
                                  "--image", image_};
    argv.insert(argv.end(), GetParam().command.begin(), GetParam().command.end());
    return argv;
  }

  // Every volume the table lists reads clean.
  void ExpectVolumesClean(const TestSupport::SfdiskEntrySet& table) {
    for (const auto& [start, size] : table) {
      const std::string copy = dir_ / "check.part";
      HostTest::CopyPartition(image_, start, size, copy);
      EXPECT_EQ(kKinds[0].check(copy), "") << "the volume at " << start;
    }
  }

  std::vector<std::string> Records() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(state_))
      if (entry.path().extension() == ".resume") found.push_back(entry.path());
    return found;
  }

  std::string base_;
  TestSupport::SfdiskEntrySet old_;
  TestSupport::SfdiskEntrySet whole_;
  std::set<int> marks_;
  int progressLines_ = 0;
};

TEST_P(HostCancel, TheLastLineSaysWhatTheDiskHolds) {
  for (const int lines : marks_) {
    SCOPED_TRACE("interrupted at progress line " + std::to_string(lines));
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", base_, image_}).status, 0);
    const Interrupted run = InterruptAtProgress(Command(state_), dir_.Path(), lines);
    const std::string last = LastLine(run.err);
    const auto now = TestSupport::SfdiskEntries(image_);
    if (!run.signalled) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(now, whole_);
    } else if (last == "finished") {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(now, whole_) << "finished, yet the table is not the new one";
    } else if (last == "cancelled, nothing changed") {
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(now, old_) << "cancelled, yet the table changed (a cancelled move or copy leaves no partition)";
    } else if (lines == progressLines_ && run.status == 0 && last.rfind("progress ", 0) == 0) {
      // Sent after the last progress line, the signal can come once the
      // host has said its last word: then it is never taken, and the run
      // ends as an uninterrupted one.
      EXPECT_EQ(now, whole_) << run.err;
    } else {
      ADD_FAILURE() << "the last line says neither: " << run.err;
      continue;
    }
    ExpectVolumesClean(now);
    EXPECT_TRUE(Records().empty());
  }
}

// A run killed (SIGKILL) at a progress line leaves the old table, the new
// one, or a complete record: view then names the interrupted change, every
// change on the disk waits for it, and resume --commit ends in the new state.
TEST_P(HostCancel, AKilledChangeIsNamedAndResumeFinishesIt) {
  for (const int lines : marks_) {
    SCOPED_TRACE("killed at progress line " + std::to_string(lines));
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", base_, image_}).status, 0);
    for (const std::string& stale : Records()) std::filesystem::remove(stale);
    (void)InterruptAtProgress(Command(state_), dir_.Path(), lines, SIGKILL);
    const std::vector<std::string> records = Records();
    if (records.empty()) {
      const auto now = TestSupport::SfdiskEntries(image_);
      EXPECT_TRUE(now == old_ || now == whole_) << "neither the old table nor the new one";
      ExpectVolumesClean(now);
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    const RunResult view = Host({"view"});
    const std::string run = "): run `corvane_host resume --disk 0 --partition ";
    const size_t at = view.out.find(run);
    if (at == std::string::npos && view.out.find("interrupted") == std::string::npos && view.status == 0) {
      // Killed after the change's last write, before its record went: the
      // change had finished, and resume --commit only removes the record.
      EXPECT_EQ(TestSupport::SfdiskEntries(image_), whole_) << "view names nothing, yet the table is not the new one";
      const std::string stopped = FileSha(image_);
      const RunResult resumed = Host({"resume", "--disk", "0", "--partition", "1", "--commit"});
      EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
      EXPECT_NE(resumed.out.find("had finished before it was cut"), std::string::npos) << resumed.out;
      EXPECT_EQ(LastLine(resumed.out), "finished") << resumed.out;
      EXPECT_TRUE(Records().empty());
      EXPECT_EQ(FileSha(image_), stopped) << "resume wrote over a finished change";
      ExpectVolumesClean(whole_);
      continue;
    }
    ASSERT_NE(at, std::string::npos) << "view does not name the interrupted change:\n" << view.out << view.err;
    EXPECT_NE(view.out.rfind("interrupted ", at), std::string::npos) << view.out;
    const std::string partition = std::to_string(std::stoul(view.out.substr(at + run.size())));
    const RunResult refused = Host({"create-volume", "--disk", "0", "--free", "0", "--size", "512"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    const RunResult resumed = Host({"resume", "--disk", "0", "--partition", partition, "--commit"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(LastLine(resumed.out), "finished") << resumed.out;
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(TestSupport::SfdiskEntries(image_), whole_);
    ExpectVolumesClean(whole_);
  }
}

// A run killed (SIGKILL) once its record is complete, before the first of
// the record's sectors is written or after the first piece of them: the
// next run of the host finds the record by the image's storage. view names
// the change on its partition, the same command is refused with that line
// and writes nothing, and resume --commit ends in the table an uncut run
// leaves, which sfdisk verifies, each volume clean for e2fsck and holding
// every file as it was.
TEST_P(HostCancel, KilledOnceItsRecordIsCompleteTheNextRunFindsAndFinishesIt) {
  const std::string named = std::string("interrupted ") + GetParam().recorded +
                            " (step 1 of 1): run `corvane_host resume --disk 0 --partition ";
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string copy = dir_ / "files.part";
  HostTest::CopyPartition(base_, kOldStart, kVolumeSectors, copy);
  const std::map<std::string, std::string> files = ExtFiles(copy, dir_ / "files");
  ASSERT_EQ(files.size(), 24u);
  for (const char* writes : {"0", "1"}) {
    SCOPED_TRACE(std::string("killed after ") + writes + " writes of the record's sectors");
    ASSERT_EQ(RunProgram({"cp", "--sparse=always", base_, image_}).status, 0);
    for (const std::string& stale : Records()) std::filesystem::remove(stale);
    // The sanitizer's runtime then comes after the preloaded library.
    std::vector<std::string> killed{"env", std::string("LD_PRELOAD=") + CORVANE_TEST_STOP_AFTER_RECORD,
                                    std::string("CORVANE_STOP_AFTER_RECORD=") + writes,
                                    std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                                        "verify_asan_link_order=0"};
    const std::vector<std::string> command = Command(state_);
    killed.insert(killed.end(), command.begin(), command.end());
    const RunResult run = RunProgram(killed);
    ASSERT_EQ(run.status, -1) << "the host was not stopped:\n" << run.out << run.err;
    ASSERT_EQ(Records().size(), 1u) << "no complete record after the kill";
    // A record of one piece (a run or a patch) is written whole by its
    // first write: the kill then leaves a finished change, whose record
    // the next run removes.
    bool finishedByTheKill = false;
    {
      // It names the image by its file's device and inode, and by its path.
      Common::Resume::Record record;
      const Common::Error read = Common::Resume::ReadRecord(Records().front(), record);
      ASSERT_FALSE(read.Failed()) << read.Code();
      struct stat st {};
      ASSERT_EQ(stat(image_.c_str(), &st), 0);
      ASSERT_EQ(record.disks.size(), 1u);
      EXPECT_EQ(record.disks[0].originKind, 1u);
      EXPECT_EQ(record.disks[0].originFirst, static_cast<uint64_t>(st.st_dev));
      EXPECT_EQ(record.disks[0].originSecond, static_cast<uint64_t>(st.st_ino));
      EXPECT_EQ(record.disks[0].path, image_);
      EXPECT_EQ(record.operation, GetParam().recorded);
      const Common::Resume::Disk& disk = record.disks[0];
      const bool oneRun = disk.runs.size() == 1 && disk.patches.empty();
      const bool onePatch = disk.runs.empty() && disk.patches.size() == 1;
      const uint64_t pieceSectors = oneRun ? disk.runs[0].count : onePatch ? disk.patches[0].count : 0;
      finishedByTheKill = std::string(writes) == "1" && disk.moves.empty() && disk.fills.empty() &&
                          (oneRun || onePatch) && pieceSectors * disk.sectorSize <= Common::Resume::kReplayPiece;
    }
    if (std::string(writes) == "0") {
      EXPECT_EQ(TestSupport::SfdiskEntries(image_), old_) << "a record's sector was written before the kill";
      ExpectVolumesClean(old_);
    }
    const std::string stopped = FileSha(image_);
    const std::map<std::string, std::string> atKill = FolderFiles(state_);

    // The partition the record belongs to: the moved one once the new
    // table is on the disk.
    const RunResult view = Host({"view"});
    ASSERT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(FolderFiles(state_), atKill) << "the view changed the state folder";
    EXPECT_EQ(FileSha(image_), stopped) << "the view wrote";
    if (finishedByTheKill) {
      // view names nothing and leaves the record as it is; resume --commit
      // removes it and finds nothing to finish.
      EXPECT_EQ(view.out.find("interrupted"), std::string::npos) << view.out;
      // resume says the change had finished: without --commit it leaves
      // the record, --abandon removes it, and neither writes the disk.
      const std::string record = Records().front();
      const std::string kept = dir_ / "kept.resume";
      std::filesystem::copy_file(record, kept);
      const RunResult told = Host({"resume", "--disk", "0", "--partition", "1"});
      EXPECT_EQ(told.status, 0) << told.out << told.err;
      EXPECT_NE(told.out.find("had finished before it was cut, nothing is left to write (--commit removes"),
                std::string::npos)
          << told.out;
      EXPECT_EQ(FolderFiles(state_), atKill) << "resume without --commit changed the state folder";
      const RunResult abandoned = Host({"resume", "--disk", "0", "--partition", "1", "--abandon"});
      EXPECT_EQ(abandoned.status, 0) << abandoned.out << abandoned.err;
      EXPECT_NE(abandoned.out.find("had finished before it was cut, nothing is left to write, its record removed"),
                std::string::npos)
          << abandoned.out;
      EXPECT_EQ(abandoned.out.find("old state is whole"), std::string::npos) << abandoned.out;
      EXPECT_TRUE(Records().empty());
      EXPECT_EQ(FileSha(image_), stopped) << "resume --abandon wrote";
      std::filesystem::copy_file(kept, record);
      const RunResult resumed = Host({"resume", "--disk", "0", "--partition", "1", "--commit"});
      EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
      EXPECT_NE(resumed.err.find("that had finished, removed"), std::string::npos) << resumed.err;
      EXPECT_EQ(LastLine(resumed.out), "finished") << resumed.out;
      EXPECT_TRUE(Records().empty());
      EXPECT_EQ(FileSha(image_), stopped) << "resume wrote over a finished change";
      EXPECT_EQ(TestSupport::SfdiskEntries(image_), whole_);
      ExpectVolumesClean(whole_);
      for (const auto& [start, size] : whole_) {
        HostTest::CopyPartition(image_, start, size, copy);
        EXPECT_EQ(ExtFiles(copy, dir_ / "files"), files) << "the files of the volume at " << start;
      }
      continue;
    }
    const size_t at = view.out.find(named);
    ASSERT_NE(at, std::string::npos) << "view does not name the interrupted change:\n" << view.out << view.err;
    const std::string partition = std::to_string(std::stoul(view.out.substr(at + named.size())));
    if (std::string(writes) == "0") {
      EXPECT_EQ(partition, "1");
    }
    const std::string line = named + partition + "`";
    EXPECT_NE(view.out.find("  " + partition + ": " + line + "\n"), std::string::npos) << view.out;
    const RunResult refused = RunProgram(Command(state_));
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(line), std::string::npos) << refused.err;
    EXPECT_EQ(FileSha(image_), stopped) << "the refused command wrote";

    const RunResult resumed = Host({"resume", "--disk", "0", "--partition", partition, "--commit"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(LastLine(resumed.out), "finished") << resumed.out;
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(TestSupport::SfdiskEntries(image_), whole_);
    const RunResult verified = RunProgram({"sfdisk", "--verify", image_});
    EXPECT_NE(verified.out.find("No errors detected."), std::string::npos) << verified.out << verified.err;
    ExpectVolumesClean(whole_);
    for (const auto& [start, size] : whole_) {
      HostTest::CopyPartition(image_, start, size, copy);
      EXPECT_EQ(ExtFiles(copy, dir_ / "files"), files) << "the files of the volume at " << start;
    }
    const RunResult after = Host({"view"});
    EXPECT_EQ(after.out.find("interrupted"), std::string::npos) << after.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, HostCancel, ::testing::ValuesIn(kCancels),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

}  // namespace
