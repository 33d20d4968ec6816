#pragma once
// A file-move job between two volumes: what to move, what to leave alone,
// and what the interactor has done so far, so that a later count covers
// only what remains.
#include <cstdint>
#include <list>
#include <map>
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
// A file met under several paths, as a count records it.
struct SharedFile {
  uint32_t met = 0;    // times met among the entries counted
  uint32_t links = 0;  // the file system's link count
  uint64_t size = 0;   // bytes
  std::set<std::u16string> paths;
  std::u16string text;
};
// By the file's id bytes.
using SharedFileMap = std::map<std::string, SharedFile>;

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

  // What a virtual interactor took over without writing: the source paths
  // a count no longer covers.
  std::set<std::u16string>& MovedPaths() noexcept { return moved_; }
  const std::set<std::u16string>& MovedPaths() const noexcept { return moved_; }
  // File id -> the target path it was first written to, so that a second
  // link of it becomes a link on the target as well.
  std::map<std::string, std::u16string>& WrittenLinks() noexcept { return links_; }
  // What the interactor has moved of this job.
  CopyStatistics& Moved() noexcept { return done_; }
  const CopyStatistics& Moved() const noexcept { return done_; }

 private:
  CopyQueryList queries_;
  std::u16string text_;
  std::set<std::u16string> moved_;
  std::map<std::string, std::u16string> links_;
  CopyStatistics done_;
  IgnoreList ignore_;
  WiseObject<FileFilter> filter_;
};

}  // namespace Files
}  // namespace Fdisk
