#pragma once
// Changing ext images through the driver and checking them with the real
// tools: e2fsck -fn must print nothing but its passes and summary, and
// debugfs must show the files the test expects.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fsdrivers/extfs/extfs_test_support.h"
#include "tests/support/scratch_disk.h"

namespace ExtfsTest {

// The lines of `e2fsck -fn` beyond its version, passes and summary: what it
// found wrong; "" for a clean volume. An extent tree that could have fewer
// nodes at a level is a hint, not a fault: a tree grown by random writes
// has half-full nodes.
// The lines of an e2fsck run beyond its version, passes, summary and the
// one line `also` names.
inline std::string FsckFindings(const TestSupport::RunResult& r, const std::string& also) {
  std::istringstream in(r.out + "\n" + r.err);
  std::string line, problems;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("e2fsck ", 0) == 0 || line.rfind("Pass ", 0) == 0) continue;
    if (line.find(" files (") != std::string::npos && line.find(" blocks") != std::string::npos) continue;
    if (line.find(also) != std::string::npos) continue;
    problems += line + "\n";
  }
  return problems;
}

inline std::string FsckProblems(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"e2fsck", "-fn", image});
  std::string problems = FsckFindings(r, ") could be narrower.  Optimize? no");
  if (problems.empty() && r.status != 0) problems = "exit status " + std::to_string(r.status) + "\n";
  return problems;
}

// A volume with a journal, cut anywhere: e2fsck -fy on a copy replays the
// journal and reports nothing else, and a second e2fsck -fn finds nothing.
inline std::string ProblemsAfterReplay(const std::string& copy) {
  const TestSupport::RunResult fixing = TestSupport::RunProgram({"e2fsck", "-fy", copy});
  std::string problems = FsckFindings(fixing, copy + ": recovering journal");
  if (fixing.status > 1) problems += "e2fsck -fy exit " + std::to_string(fixing.status) + "\n";
  return problems + FsckProblems(copy);
}

// The lines of FsckProblems beyond what a power cut in a change may leave:
// leaked blocks and inodes and their counts, a link count one off, an
// inode nothing names yet; `more` adds what a caller's change may leave
// beside. "" when nothing else was found.
inline std::string CutLeftovers(const std::string& image, const std::vector<std::regex>& more = {}) {
  static const std::vector<std::regex> allowed = {
      std::regex("^(Block|Inode) bitmap differences: .*"),
      std::regex("^Fix\\? no$"),
      std::regex("^Free (blocks|inodes) count wrong.*"),
      std::regex("^Inode [0-9]+ ref count is [0-9]+, should be [0-9]+\\.  Fix\\? no$"),
      std::regex("^Unattached (zero-length )?inode [0-9]+.*"),
      std::regex("^Connect to /lost\\+found\\? no$"),
      std::regex("^Padding at end of (block|inode) bitmap is not set\\..*"),
      std::regex(".*\\*\\*\\*\\*\\* WARNING: Filesystem still has errors \\*\\*\\*\\*\\*.*"),
      std::regex("^\\s*$"),
  };
  std::istringstream in(FsckProblems(image));
  std::string line, out;
  while (std::getline(in, line)) {
    bool ok = false;
    for (const std::regex& r : allowed) ok = ok || std::regex_match(line, r);
    for (const std::regex& r : more) ok = ok || std::regex_match(line, r);
    if (!ok) out += line + "\n";
  }
  return out;
}

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The changes a test makes, by path from a root directory; each answers
// the code it left (0 for none).
class EntryOps {
 public:
  explicit EntryOps(rio_dir* root = nullptr) : root_(root) {}
  rio_dir& Root() { return *root_; }

  // The code the root's last call left (0 for none).
  uint32_t Code() { return root_->TakeError().Code(); }

  uint32_t Put(const std::u16string& path, const Bytes& data, uint64_t at = 0, bool create = true) {
    std::unique_ptr<ro_file> f(create ? root_->CreateFile(path.c_str(), false, nullptr)
                                      : root_->OpenFileForWrite(path.c_str(), false));
    if (!f) return Code();
    if (at) f->Seek(at);
    uint32_t done = 0;
    f->Write(data.data(), static_cast<uint32_t>(data.size()), done);
    const uint32_t code = f->TakeError().Code();
    if (code == 0 && done != data.size()) return 1;
    return code;
  }

  uint32_t Truncate(const std::u16string& path, uint64_t size) {
    std::unique_ptr<ro_file> f(root_->OpenFileForWrite(path.c_str(), false));
    if (!f) return Code();
    f->SetSize(size);
    return f->TakeError().Code();
  }

  uint32_t Mkdir(const std::u16string& path) {
    root_->CreateDirectory(path.c_str(), nullptr);
    return Code();
  }
  uint32_t Delete(const std::u16string& path) {
    root_->DeleteFile(path.c_str());
    return Code();
  }
  uint32_t Rmdir(const std::u16string& path) {
    root_->RemoveDirectory(path.c_str());
    return Code();
  }
  uint32_t Move(const std::u16string& from, const std::u16string& to) {
    root_->Rename(from.c_str(), to.c_str());
    return Code();
  }
  uint32_t Symlink(const std::u16string& path, const std::u16string& target) {
    root_->CreateSymlink(path.c_str(), target.c_str(), 0, 0);
    return Code();
  }
  uint32_t Link(const std::u16string& path, const std::u16string& existing) {
    root_->CreateHardLink(path.c_str(), existing.c_str());
    return Code();
  }
  uint32_t Flush() {
    uint32_t flush[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
    root_->Control(flush);
    return Code();
  }

 protected:
  rio_dir* root_;
};

// A writable mount of an image through the probe row.
class WriteSession : public EntryOps {
 public:
  explicit WriteSession(const std::string& image, uint32_t sectorSize = 512)
      : disk_(image, TestSupport::ScratchDisk(sectorSize)) {
    FileSystemMountHandler* h = CreateExtfsHandler(&disk_, 0, disk_.SectorCount(), 0, nullptr, nullptr, 0);
    EXPECT_NE(h, nullptr) << image;
    if (!h) return;
    h->AddRef();
    held_.reset(h);
    driver_ = static_cast<extfs::ExtfsDriver*>(h);
    owned_.reset(driver_->OpenRoot());
    root_ = owned_.get();
  }
  ~WriteSession() {
    owned_.reset();
    held_.reset();
  }

  extfs::ExtfsDriver& Driver() { return *driver_; }
  bool Ok() const { return root_ != nullptr; }

 private:
  TestSupport::FileSimpleDisk disk_;
  Held held_;
  extfs::ExtfsDriver* driver_ = nullptr;
  std::unique_ptr<rio_dir> owned_;
};

// The bytes debugfs reads for `path` ("" with a note when it has none).
inline std::string DebugfsCat(const std::string& image, const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"debugfs", "-R", "cat " + path, image});
  return r.out;
}

// The names in the output of `debugfs ls -p` ("/inode/mode/uid/gid/name/size/"
// lines), "." and ".." and unused records left out; other lines are skipped.
inline std::vector<std::string> ListedNames(const std::string& output) {
  std::istringstream in(output);
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find('/');
    if (first == std::string::npos) continue;
    std::vector<std::string> parts;
    std::string part;
    std::istringstream fields(line.substr(first));
    while (std::getline(fields, part, '/')) parts.push_back(part);
    // debugfs shows a block's unused first record as inode 0.
    if (parts.size() < 6 || parts[1] == "0" || parts[5] == "." || parts[5] == "..") continue;
    names.push_back(parts[5]);
  }
  return names;
}

inline std::vector<std::string> DebugfsNames(const std::string& image, const std::string& path) {
  return ListedNames(Debugfs(image, "ls -p " + path));
}

// "" when the superblock's free block and inode counts equal the sums of
// the groups' counts that dumpe2fs prints, else both sides.
inline std::string SuperblockCountsAgainstGroups(const std::string& image) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"dumpe2fs", image});
  std::istringstream in(r.out);
  std::string line;
  uint64_t blocks = 0, inodes = 0, groupBlocks = 0, groupInodes = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Free blocks:", 0) == 0) blocks = std::stoull(line.substr(12));
    if (line.rfind("Free inodes:", 0) == 0) inodes = std::stoull(line.substr(12));
    const size_t at = line.find(" free blocks, ");
    if (at == std::string::npos || line.find(" free inodes") == std::string::npos) continue;
    std::istringstream fields(line);
    uint64_t b = 0, i = 0;
    std::string word;
    fields >> b >> word >> word >> i;
    groupBlocks += b;
    groupInodes += i;
  }
  if (blocks == groupBlocks && inodes == groupInodes && blocks != 0) return "";
  return "superblock " + std::to_string(blocks) + "/" + std::to_string(inodes) + ", groups " +
         std::to_string(groupBlocks) + "/" + std::to_string(groupInodes);
}

// The value debugfs stat prints after `key` ("Links: 2" -> "2").
inline std::string StatField(const std::string& image, const std::string& path, const std::string& key) {
  const std::string out = Debugfs(image, "stat " + path);
  const size_t at = out.find(key);
  if (at == std::string::npos) return "";
  std::istringstream in(out.substr(at + key.size()));
  std::string value;
  in >> value;
  return value;
}

}  // namespace ExtfsTest
