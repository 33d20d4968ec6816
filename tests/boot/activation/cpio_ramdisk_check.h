#pragma once
// Ramdisks made by the real cpio (and gzip), and a rebuilt ramdisk taken
// apart again with them: the original bytes first, zeros up to a multiple
// of four, then one newc archive that `cpio -t` lists and `cpio -i -u`
// unpacks, a later entry of a path replacing an earlier one as the
// kernel's unpacker does.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace CpioCheck {

namespace fs = std::filesystem;

inline std::string ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteLocal(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A newc archive of `files` (path -> bytes, folders made as needed), made
// by cpio in `work`; gzip'd when asked.
inline std::string MakeArchive(const std::string& work, const std::map<std::string, std::string>& files,
                               bool gzip) {
  const std::string tree = work + "/tree";
  fs::remove_all(tree);
  for (const auto& file : files) {
    fs::create_directories(fs::path(tree + "/" + file.first).parent_path());
    WriteLocal(tree + "/" + file.first, file.second);
  }
  const std::string out = work + "/made.cpio";
  const std::string pipeline = std::string("cd \"$0\" && find . -mindepth 1 | sort | cpio -o -H newc --quiet") +
                               (gzip ? " | gzip -n" : "") + " > \"$1\"";
  const TestSupport::RunResult made = TestSupport::RunProgram({"sh", "-c", pipeline, tree, out});
  if (made.status != 0) return "cpio failed: " + made.err;
  fs::remove_all(tree);
  const std::string bytes = ReadLocal(out);
  fs::remove(out);
  return bytes;
}

// What the real tools find in a ramdisk `rebuilt` from `original`.
struct Parts {
  std::string why;                              // empty when the layout holds
  std::string listed;                           // cpio -t of the appended archive
  std::map<std::string, std::string> unpacked;  // its regular files, by path
  std::string originalListed;                   // cpio -t of the original part (when it is an archive)
};

inline Parts TakeApart(const std::string& work, const std::string& original, const std::string& rebuilt,
                       bool originalIsArchive, bool gzip) {
  Parts parts;
  const size_t aligned = (original.size() + 3) / 4 * 4;
  if (rebuilt.size() <= aligned || rebuilt.compare(0, original.size(), original) != 0) {
    parts.why = "the original ramdisk is not the rebuilt one's start";
    return parts;
  }
  if (rebuilt.substr(original.size(), aligned - original.size()) != std::string(aligned - original.size(), '\0')) {
    parts.why = "the padding is not zeros";
    return parts;
  }
  const std::string tail = work + "/appended.cpio";
  WriteLocal(tail, rebuilt.substr(aligned));
  const TestSupport::RunResult listed = TestSupport::RunProgram({"cpio", "-i", "-t", "--quiet", "-F", tail});
  if (listed.status != 0) {
    parts.why = "cpio -t: " + listed.err;
    return parts;
  }
  parts.listed = listed.out;
  const std::string into = work + "/unpacked";
  fs::remove_all(into);
  fs::create_directories(into);
  const TestSupport::RunResult unpacked =
      TestSupport::RunProgram({"cpio", "-i", "-d", "-u", "--quiet", "--no-absolute-filenames", "-D", into, "-F", tail});
  if (unpacked.status != 0) {
    parts.why = "cpio -i: " + unpacked.err;
    return parts;
  }
  for (const auto& entry : fs::recursive_directory_iterator(into))
    if (entry.is_regular_file())
      parts.unpacked[fs::relative(entry.path(), into).string()] = ReadLocal(entry.path().string());
  fs::remove_all(into);
  fs::remove(tail);
  if (originalIsArchive) {
    const std::string head = work + "/original.cpio";
    WriteLocal(head, original);
    const std::string pipeline =
        std::string(gzip ? "gzip -dc < \"$0\"" : "cat \"$0\"") + " | cpio -i -t --quiet";
    const TestSupport::RunResult first = TestSupport::RunProgram({"sh", "-c", pipeline, head});
    if (first.status != 0) parts.why = "the original part: " + first.err;
    parts.originalListed = first.out;
    fs::remove(head);
  }
  return parts;
}

}  // namespace CpioCheck
