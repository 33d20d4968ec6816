#pragma once
// The directories on a tree walk's way down from where it began. A damaged
// tree can hold a directory below itself (a link to an ancestor, a cluster
// or record naming its own parent's): a walk that went on would never end
// and a copy would make folders without end. Each directory is known by
// the identity its file system gives it (an inode, a cluster, a record),
// so a loop is found however it is reached; the depth is bounded too, for
// trees whose identities are not known.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Common {

// Deeper than any tree a walk is expected to meet, and few enough open
// directories (one per level) for a process's descriptors.
constexpr size_t kDeepestWalk = 256;

class WalkPath {
 public:
  explicit WalkPath(size_t deepest = kDeepestWalk) : deepest_(deepest) {}

  // Steps into the directory `shown`; `identity` empty when not known.
  // False with the reason, naming `shown` and the ancestor it repeats,
  // when it is already on the path or the path is as deep as allowed;
  // nothing is entered then.
  bool Enter(const std::string& identity, const std::string& shown, std::string& why);
  // Leaves the directory entered last.
  void Leave();
  size_t Depth() const noexcept { return steps_.size(); }

  // The identity bytes of a number, as the walks over trees use them.
  static std::string NumberIdentity(uint64_t number);

 private:
  size_t deepest_;
  std::vector<std::string> steps_;  // identities, outermost first
  std::vector<std::string> shown_;
  std::unordered_map<std::string, size_t> at_;  // identity -> its step
};

// Enters on construction, leaves when it goes: `Entered()` says whether the
// step was taken.
class WalkStep {
 public:
  WalkStep(WalkPath& path, const std::string& identity, const std::string& shown, std::string& why)
      : path_(path), entered_(path.Enter(identity, shown, why)) {}
  ~WalkStep() {
    if (entered_) path_.Leave();
  }
  WalkStep(const WalkStep&) = delete;
  WalkStep& operator=(const WalkStep&) = delete;
  bool Entered() const noexcept { return entered_; }

 private:
  WalkPath& path_;
  bool entered_;
};

}  // namespace Common
