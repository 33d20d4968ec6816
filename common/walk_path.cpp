#include "common/walk_path.h"

namespace Common {

bool WalkPath::Enter(const std::string& identity, const std::string& shown, std::string& why) {
  if (!identity.empty()) {
    const auto met = at_.find(identity);
    if (met != at_.end()) {
      why = shown + ": the directory comes again on its own path (it is " + shown_[met->second] + ")";
      return false;
    }
  }
  if (steps_.size() >= deepest_) {
    why = shown + ": directories nest deeper than " + std::to_string(deepest_);
    return false;
  }
  if (!identity.empty()) at_.emplace(identity, steps_.size());
  steps_.push_back(identity);
  shown_.push_back(shown);
  return true;
}

void WalkPath::Leave() {
  if (steps_.empty()) return;
  if (!steps_.back().empty()) at_.erase(steps_.back());
  steps_.pop_back();
  shown_.pop_back();
}

std::string WalkPath::NumberIdentity(uint64_t number) {
  std::string bytes(8, '\0');
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(number >> (8 * i));
  return bytes;
}

}  // namespace Common
