#pragma once
// A configuration file turned into a Config and back into text: lines read
// whatever their terminators, the dialect found by parsing the file on trial
// with each one, and the line ending of the file's first line used for every
// line written back.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_config_model.h"

class ri_file;

namespace Common {
class MemoryFile;
}

namespace Grub {

class CommonFactory;

// One line into `buffer`: its length without the terminator; -1 at the end
// of the file or on a read error. The file is left after the terminator.
int32_t ReadFileLine(ri_file& file, char* buffer, uint32_t capacity);

class LineReader {
 public:
  static constexpr uint32_t kFreshCapacity = 4096;
  explicit LineReader(ri_file& file);
  void Reset();
  // 1: LF, 0: CR LF, from the first line end of the file's first 4096
  // bytes (LF when there is none); the file is rewound after.
  int DetectLineEnding();
  bool ReadLine();
  // The current line, without its terminator, up to its first NUL byte.
  const std::string& Line() const { return line_; }
  uint64_t GetLineStart() const { return lineStart_; }
  // The next ReadLine reads the line that began at `lineStart` again.
  void Unread(uint64_t lineStart);

  // How many GRUB 2 menu entries are open around the current line.
  uint32_t Depth() const { return depth_; }
  void Enter() { ++depth_; }
  void Leave() { --depth_; }

 private:
  // ReadFileLine, or the same over the bytes of a file in memory without
  // copying what lies past the line.
  int32_t ReadPiece(char* buffer, uint32_t capacity);
  std::unique_ptr<char[]> buffer_;
  uint32_t capacity_ = 0;
  uint64_t lineStart_ = 0;
  ri_file& file_;
  Common::MemoryFile* memory_;
  std::string line_;
  uint32_t depth_ = 0;
};

void SetLineEndingFromFile(CommonFactory& factory, LineReader& reader);
Common::Error ParseNextEntry(LineReader& reader, CommonFactory& factory, EntryPtr& entry);
Common::Error ScoreDialect(ri_file& file, int dialect, uint32_t& unrecognised, uint32_t& menus);
Common::Error DetectDialect(ri_file& file, int& dialect);
Common::Error ParseConfig(ri_file& file, int dialect, ConfigImpl& config);
// `config` holds an empty configuration even when loading fails. A read
// error of the file (other than its end) fails the load with that error.
Common::Error LoadConfig(ri_file& file, boost::shared_ptr<Config>& config);
Common::Error LoadConfigFromText(const std::string& text, boost::shared_ptr<Config>& config);
// Each entry's text followed by the factory's line end, the last line end
// removed; the first entry that cannot be rendered gives the failure.
Common::Error WriteEntries(const CommonFactory& factory, Position begin, Position end, std::string& text);

}  // namespace Grub
