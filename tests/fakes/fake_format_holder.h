#pragma once
// Stand-in for the file-system layer's format (the holders of engine/fs replace it).
//
// FormatHolder hands the format's bag to the test's `onFormat`, which may
// throw or block as the case needs.
#include <functional>

#include "engine/fs/fs_holder.h"

namespace Fakes {

class FormatHolder : public Fdisk::FS::Holder {
 public:
  explicit FormatHolder(std::function<void(Fdisk::NamedVars::VarContainer&)> onFormat)
      : onFormat_(std::move(onFormat)) {}
  void Format(Fdisk::NamedVars::VarContainer& parameters) override {
    if (onFormat_) onFormat_(parameters);
  }

 private:
  std::function<void(Fdisk::NamedVars::VarContainer&)> onFormat_;
};

}  // namespace Fakes
