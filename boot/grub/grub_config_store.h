#pragma once
// A configuration file read and replaced through a file-system driver so
// that a cut at any point leaves the old or the new text whole: the drivers
// refuse to rename onto a used name, so the new text goes to NAME.new and is
// flushed, NAME steps aside as NAME.old, NAME.new takes the name, NAME.old
// goes, and a last flush covers every step.
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

class rio_dir;
class ro_file;

namespace Grub {

// The text under `name` in `directory`. A missing NAME beside NAME.new or
// NAME.old is a replacement a cut left half done: the complete new text
// wins; beside a present NAME they are strays. With `repair` the names are
// put right (and flushed); without it the text is only read from where it
// lies.
// `recovered` says whether the text came from beside NAME.
Common::Error ReadConfigFile(rio_dir& directory, const std::u16string& name, bool repair, std::string& text,
                             bool* recovered = nullptr);
// Replaces the text under `name`; a stale NAME.new or NAME.old beside it is
// deleted first. Success only once the last flush covered every step.
Common::Error ReplaceConfigFile(rio_dir& directory, const std::u16string& name, const std::string& text);

// Writes a file under `name` the same way, whether or not NAME is there
// yet: `write` fills NAME.new, which is flushed before NAME steps aside; a
// failed step after that puts the old NAME back. With `oneStep` NAME.new
// takes NAME's place in one driver step ("RPLC") where the driver offers
// it (the FAT driver's keeps NAME naming the old bytes or the new).
using FileWriter = std::function<Common::Error(ro_file&)>;
Common::Error WriteFileSafely(rio_dir& directory, const std::u16string& name, const FileWriter& write,
                              bool oneStep = false);

// Several files of one directory written as WriteFileSafely writes one,
// sharing the flushes: Add fills NAME.new; Commit flushes once, so that
// every new file is whole before the first old one steps aside, puts each
// in its place in the order added, and flushes once more. The NAME.new
// files not committed go with the batch.
class FileBatch {
 public:
  explicit FileBatch(rio_dir& directory, bool oneStep = false) : directory_(directory), oneStep_(oneStep) {}
  ~FileBatch();
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;
  Common::Error Add(const std::u16string& name, const FileWriter& write);
  Common::Error Commit();
  // The names waiting, each under SpareName(name) until committed.
  const std::vector<std::u16string>& Waiting() const { return pending_; }
  static std::u16string SpareName(const std::u16string& name) { return name + u".new"; }
  // `name` took its place by another step (a batch of renames landing with
  // a flush of its own): no longer this batch's to place or remove.
  void Placed(const std::u16string& name);
  // `name` leaves the batch, its spare name removed.
  void Drop(const std::u16string& name);

 private:
  rio_dir& directory_;
  bool oneStep_;
  std::vector<std::u16string> pending_;
  std::u16string last_;
};

}  // namespace Grub
