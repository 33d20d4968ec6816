#pragma once
// What an operation asks to carry between two volumes: the copy queries,
// what to leave alone, and the counts and notifications of the copy.
#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "engine/core/base/wise_ptr.h"
#include "filecopy/file_filters.h"

namespace Fdisk {
namespace Files {

struct CopyQuery {
  CopyQuery() = default;
  // An empty source stands for the volume's root.
  CopyQuery(const std::u16string& source, const std::u16string& destination)
      : source(source.empty() ? std::u16string(u"/") : source), destination(destination) {}

  std::u16string source;
  std::u16string destination;  // empty: the source's own path
  std::string source8;
  std::string destination8;
};

using CopyQueryList = std::list<CopyQuery>;
using IgnoreList = std::set<std::u16string>;
struct CopyStatistics {
  uint64_t bytes = 0;
  uint64_t entries = 0;

  void Clear() noexcept { bytes = entries = 0; }
  void Add(const CopyStatistics& other) noexcept {
    bytes += other.bytes;
    entries += other.entries;
  }
  // What the job costs when each entry weighs `unitBytes` besides its data.
  uint64_t Estimate(uint64_t unitBytes) const noexcept { return bytes + entries * unitBytes; }
};

// An operation's notifications of copied files; the default hears nothing.
class Callback {
 public:
  virtual ~Callback() = default;
  // `done` bytes of the file copied so far.
  virtual void OnFileProgress(const std::u16string& source, const std::u16string& destination, uint32_t,
                              uint32_t, uint32_t, uint32_t, uint64_t done) {}
  // The walk's form: where the file lies and goes, its bytes and those
  // carried so far.
  virtual void OnFileProgress(const std::u16string& sourceFolder, const std::u16string& sourceName,
                              const std::u16string& targetFolder, const std::u16string& targetName, uint64_t total,
                              uint64_t done) {}
  virtual void OnFileDone(const std::u16string&, const std::u16string&) {}
  virtual void OnFileSkipped(const std::u16string&, const std::u16string&) {}
};

class CopyRequest {
 public:
  CopyRequest() : filter_(new NullFileFilter()) {}

  const CopyQueryList& GetQueries() const noexcept { return queries_; }
  void SetQueries(const CopyQueryList& queries) { queries_ = queries; }
  const IgnoreList& GetIgnoreList() const noexcept { return ignore_; }
  void SetIgnoreList(const IgnoreList& ignore) { ignore_ = ignore; }
  const WiseObject<FileFilter>& GetFilter() const noexcept { return filter_; }
  // An empty filter is refused with 0x10047F.
  void SetFilter(const WiseObject<FileFilter>& filter);

  const std::u16string& GetText() const noexcept { return text_; }
  void SetText(const std::u16string& text) { text_ = text; }

 private:
  CopyQueryList queries_;
  std::u16string text_;
  IgnoreList ignore_;
  WiseObject<FileFilter> filter_;
};

}  // namespace Files
}  // namespace Fdisk
