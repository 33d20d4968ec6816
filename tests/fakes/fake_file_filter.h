#pragma once
// A caller's file filter that answers from a table of paths and records
// every entry it is shown. Replaced by the clone options' own filter.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "resizer/framework/file_filter.h"

namespace TestSupport {

class RecordingFileFilter : public resizer::FileFilter {
 public:
  struct Seen {
    std::string path;
    std::string shortName;
    uint64_t fileId = 0;
    uint32_t kind = 0;
    uint32_t links = 0;
    uint32_t context = 0;
    int32_t decision = 0;
  };

  // Paths are UTF-8, from the volume root ("/dir/name").
  void Answer(const std::string& path, int32_t decision) { answers_[path] = decision; }
  void Default(int32_t decision) { default_ = decision; }
  // Asked for paths the table does not name; a negative answer means none.
  void Rule(std::function<int32_t(const std::string&)> rule) { rule_ = std::move(rule); }

  int32_t Decide(BackupFileInfo& entry) override {
    Seen s;
    s.path = Common::ToUtf8(std::u16string(entry.GetPath()));
    const char16_t* shortName = entry.GetShortName();
    if (shortName != nullptr) s.shortName = Common::ToUtf8(std::u16string(shortName));
    s.fileId = entry.GetFileId();
    s.kind = entry.IsDirectory();
    s.links = entry.GetLinkCount();
    s.context = entry.GetFilterContext();
    const auto at = answers_.find(s.path);
    s.decision = default_;
    if (at != answers_.end()) {
      s.decision = at->second;
    } else if (rule_) {
      const int32_t r = rule_(s.path);
      if (r >= 0) s.decision = r;
    }
    seen.push_back(s);
    return s.decision;
  }

  const Seen* Find(const std::string& path) const {
    for (const Seen& s : seen)
      if (s.path == path) return &s;
    return nullptr;
  }

  std::vector<Seen> seen;

 private:
  std::map<std::string, int32_t> answers_;
  int32_t default_ = kKeepAndEnter;
  std::function<int32_t(const std::string&)> rule_;
};

}  // namespace TestSupport
