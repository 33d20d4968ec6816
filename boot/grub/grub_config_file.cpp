/*
 * Turns a file's lines into a ConfigImpl and joins entries back into text. LoadConfig first has
 * the file parsed on trial to choose a dialect, then ParseConfig reads it again for the entries
 * that are kept; LoadConfigFromText takes the same path over a file in memory. Each pass makes its
 * own LineReader, which rewinds the file, so no pass depends on where the last one stopped. To the
 * line loops a failed read looks like the end of the file, so ReadFailure is asked once a pass is
 * through.
 */
#include "boot/grub/grub_config_file.h"

#include <algorithm>
#include <cstring>

#include "boot/grub/grub_dialect.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "mount/unixtree/memory_file.h"

namespace Grub {
namespace {

bool Pending(const file_object& file) { return file.LastError().Failed(); }

// A read error of the file other than its end: the lines read before it
// are not the file, so nothing is handed out as loaded.
Common::Error ReadFailure(const file_object& file) {
  const Common::Error& e = file.LastError();
  if (e.Failed() && e.Code() != Common::kErrFileEnd) return e;
  return Common::Error();
}

}  // namespace

// A returned length equal to `capacity` means that no line end was met in this piece and the line
// may go on. An empty line gives 0, so the end needs -1.
int32_t ReadFileLine(ri_file& file, char* buffer, uint32_t capacity) {
  uint32_t got = 0;
  if (capacity) file.Read(buffer, capacity, got);
  if (Pending(file) || got == 0) return -1;
  uint32_t length = got;
  uint32_t consumed = got;
  const void* lf = std::memchr(buffer, '\n', got);
  if (lf) {
    const uint32_t at = static_cast<uint32_t>(static_cast<const char*>(lf) - buffer);
    // A CR counts only with the LF right after it, both read.
    if (at > 0 && buffer[at - 1] == '\r') {
      length = at - 1;
      consumed = at + 1;
    } else {
      length = at;
      consumed = at + 1;
    }
  }
  // The read took more than the line, so the file steps back to just after the terminator. For
  // "ab", CR, LF, "cd", got is 6, the LF is at 3, length is 2 and consumed 4: it moves back 2.
  if (consumed < got) {
    file.Tell(-static_cast<int64_t>(got - consumed));
    if (Pending(file)) return 0;
  }
  return static_cast<int32_t>(length);
}

LineReader::LineReader(ri_file& file) : file_(file), memory_(dynamic_cast<Common::MemoryFile*>(&file)) {
  Reset();
}

int32_t LineReader::ReadPiece(char* buffer, uint32_t capacity) {
  if (!memory_) return ReadFileLine(file_, buffer, capacity);
  const uint64_t size = memory_->GetSize();
  const uint64_t position = file_.Tell(0);
  if (Pending(file_) || capacity == 0 || position >= size) return -1;
  // As ReadFileLine: a line end is looked for only among the bytes one
  // read of `capacity` would give.
  const uint32_t got = static_cast<uint32_t>(std::min<uint64_t>(capacity, size - position));
  const char* bytes = reinterpret_cast<const char*>(memory_->Data()) + position;
  uint32_t length = got, consumed = got;
  if (const void* lf = std::memchr(bytes, '\n', got)) {
    const uint32_t at = static_cast<uint32_t>(static_cast<const char*>(lf) - bytes);
    length = at > 0 && bytes[at - 1] == '\r' ? at - 1 : at;
    consumed = at + 1;
  }
  std::memcpy(buffer, bytes, length);
  // The bytes were looked at in place, so the position still stands at the start of the piece and
  // has to be carried past the terminator here.
  file_.Seek(position + consumed);
  return static_cast<int32_t>(length);
}

void LineReader::Reset() {
  file_.Rewind();
  buffer_.reset(new char[kFreshCapacity]);
  capacity_ = kFreshCapacity;
  buffer_[0] = '\0';
}

int LineReader::DetectLineEnding() {
  char bytes[kFreshCapacity];
  uint32_t got = 0;
  file_.Read(bytes, sizeof bytes, got);
  // LF stands unless a CR LF comes before the first lone LF: "a", LF, "b", CR, LF gives 1. A CR in
  // the last byte read does not count, as the byte after it is not in `bytes`.
  int mode = 1;
  if (!Pending(file_) && got != 0) {
    for (uint32_t i = 0; i < got; ++i) {
      if (bytes[i] == '\r' && i + 1 < got && bytes[i + 1] == '\n') {
        mode = 0;
        break;
      }
      if (bytes[i] == '\n') break;
    }
  }
  Reset();
  return mode;
}

bool LineReader::ReadLine() {
  lineStart_ = file_.Tell(0);
  uint32_t kept = 0;
  for (;;) {
    const uint32_t asked = capacity_ - 1 - kept;
    const int32_t got = ReadPiece(buffer_.get() + kept, asked);
    if (got < 0) {
      if (kept == 0) return false;
      break;
    }
    const uint32_t length = static_cast<uint32_t>(got);
    kept += length;
    // A shorter piece ended at a line end or at the end of the file. One byte is held back for the
    // NUL, so a fresh buffer asks for 4095; a line of just that length fills it, the buffer grows
    // to 8193, and the next piece starts at the LF with length 0.
    if (length < asked) break;
    // The space filled before a line end: the line goes on.
    const uint32_t grown = 2 * capacity_ + 1;
    std::unique_ptr<char[]> larger(new char[grown]);
    std::memcpy(larger.get(), buffer_.get(), kept);
    buffer_.swap(larger);
    capacity_ = grown;
  }
  buffer_[kept] = '\0';
  line_.assign(buffer_.get(), strnlen(buffer_.get(), kept));
  return true;
}

void LineReader::Unread(uint64_t lineStart) { file_.Seek(lineStart); }

// Detection rewinds the reader, so this belongs before the first ReadLine; later it would start
// the file over.
void SetLineEndingFromFile(CommonFactory& factory, LineReader& reader) {
  factory.SetLineEnding(reader.DetectLineEnding());
}

Common::Error ParseNextEntry(LineReader& reader, CommonFactory& factory, EntryPtr& entry) {
  const Common::Error e = ParseEntry(reader, factory, entry);
  if (e.Failed()) return e;
  if (!entry) return Common::Error(COMMON_LINE_TAG, Codes::kNoEntry);
  // The entry stays set beside this code: ScoreDialect counts the line as unrecognised, while
  // ParseConfig keeps it as text.
  if (entry->GetType() == kPlainLine) return Common::Error(COMMON_LINE_TAG, Codes::kNotOfThisKind);
  return Common::Error();
}

Common::Error ScoreDialect(ri_file& file, int dialect, uint32_t& unrecognised, uint32_t& menus) {
  unrecognised = 0;
  menus = 0;
  FactoryPtr factory;
  const Common::Error made = CreateFactory(dialect, factory);
  if (made.Failed()) return ErrorWithReason(COMMON_LINE_TAG, Codes::kFactoryFailed, made);
  LineReader reader(file);
  while (reader.ReadLine()) {
    EntryPtr entry;
    const Common::Error e = ParseNextEntry(reader, *factory, entry);
    if (e.Code() == Codes::kNotOfThisKind) {
      ++unrecognised;
    } else if (e.Failed()) {
      return e;
    } else if (entry->GetType() == kMenuEntry) {
      ++menus;
    }
  }
  return Common::Error();
}

Common::Error DetectDialect(ri_file& file, int& dialect) {
  // Tried in this order; on equal unrecognised counts the earlier of GRUB
  // legacy, GRUB 2, ELILO wins.
  const int order[] = {kGrub2, kGrubLegacy, kElilo};
  // Indexed by the dialect's value, 0 to 2, not by its place in `order`.
  uint32_t unrecognised[3] = {0, 0, 0};
  for (int candidate : order) {
    uint32_t menus = 0;
    const Common::Error e = ScoreDialect(file, candidate, unrecognised[candidate], menus);
    if (e.Failed()) return e;
    const Common::Error read = ReadFailure(file);
    if (read.Failed()) return read;
    if (menus) {
      dialect = candidate;
      return Common::Error();
    }
  }
  // No trial met a menu entry; one would have settled the choice at once, whatever its count. With
  // 5 unrecognised for GRUB legacy and 3 each for GRUB 2 and ELILO, the strict comparison picks
  // GRUB 2.
  dialect = kGrubLegacy;
  for (int candidate : {kGrub2, kElilo})
    if (unrecognised[candidate] < unrecognised[dialect]) dialect = candidate;
  return Common::Error();
}

Common::Error ParseConfig(ri_file& file, int dialect, ConfigImpl& config) {
  FactoryPtr parsing;
  const Common::Error made = CreateFactory(dialect, parsing);
  if (made.Failed()) return ErrorWithReason(COMMON_LINE_TAG, Codes::kFactoryFailed, made);
  // Comes before any entry is added, since AppendParsed hands each one the factory the
  // configuration holds at that moment.
  const Common::Error set = config.SetDialect(dialect);
  if (set.Failed()) return set;
  LineReader reader(file);
  SetLineEndingFromFile(*parsing, reader);
  SetLineEndingFromFile(*config.Factory(), reader);
  while (reader.ReadLine()) {
    EntryPtr entry;
    const Common::Error e = ParseNextEntry(reader, *parsing, entry);
    if (e.Failed() && e.Code() != Codes::kNotOfThisKind) return e;
    // The parsing factory's entries take the configuration's.
    const Common::Error added = config.AppendParsed(std::move(entry));
    if (added.Failed()) return added;
  }
  return Common::Error();
}

Common::Error LoadConfig(ri_file& file, boost::shared_ptr<Config>& config) {
  boost::shared_ptr<ConfigImpl> loaded(new ConfigImpl());
  // Shares the object that ParseConfig fills, so after a parse failure the caller's configuration
  // has the entries added up to it.
  config = loaded;
  Common::Error e = ReadFailure(file);
  if (e.Failed()) return e;
  int dialect = kGrubLegacy;
  e = DetectDialect(file, dialect);
  if (e.Failed()) return e;
  e = ParseConfig(file, dialect, *loaded);
  // Asked before `e` is looked at, because a read error can show up as a parse failure or as an
  // early end. What was loaded by then is replaced by a new configuration.
  const Common::Error read = ReadFailure(file);
  if (read.Failed()) {
    config.reset(new ConfigImpl());
    return read;
  }
  return e;
}

Common::Error LoadConfigFromText(const std::string& text, boost::shared_ptr<Config>& config) {
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  if (!file) {
    config.reset(new ConfigImpl());
    return Common::Error::NoMemoryError();
  }
  uint32_t put = 0;
  // The cast cuts a size beyond 32 bits; `put` then falls short of text.size() and the load fails
  // instead of taking part of the text.
  if (!text.empty()) file->Write(text.data(), static_cast<uint32_t>(text.size()), put);
  if (file->LastError().Failed() || put != text.size()) {
    config.reset(new ConfigImpl());
    return file->LastError().Failed() ? file->LastError() : Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
  }
  return LoadConfig(*file, config);
}

Common::Error WriteEntries(const CommonFactory& factory, Position begin, Position end, std::string& text) {
  std::string out;
  Common::Error first;
  const std::string lineEnd = factory.GetLineEnd();
  for (Position it = begin; it != end; ++it) {
    std::string piece;
    const Common::Error e = (*it)->GetText(piece);
    // The loop goes on after a failure. Commands and menu entries leave `piece` empty when they
    // fail, so an empty line stands in their place.
    if (e.Failed() && !first.Failed()) first = e;
    out += piece;
    out += lineEnd;
  }
  if (!out.empty()) out.resize(out.size() - lineEnd.size());
  text.swap(out);
  return first;
}

}  // namespace Grub
