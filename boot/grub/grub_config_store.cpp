#include "boot/grub/grub_config_store.h"

#include <algorithm>
#include <memory>

#include "common/file.h"
#include "common/line_tag.h"
#include "fsdrivers/framework/entry_requests.h"

namespace Grub {
namespace {

// Larger than any menu a loader reads.
constexpr uint64_t kLargestConfig = 16ull << 20;

std::u16string Beside(const std::u16string& name, const char16_t* suffix) { return name + suffix; }

bool Present(rio_dir& dir, const std::u16string& name) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetEntryIterator(name.c_str()));
  dir.TakeError();
  return entry && !entry->LastError().Failed();
}

// What one directory step left, taken so the next step starts clean.
Common::Error StepError(rio_dir& dir) { return dir.TakeError(); }

Common::Error Delete(rio_dir& dir, const std::u16string& name) {
  if (!Present(dir, name)) return Common::Error();
  dir.DeleteFile(name.c_str());
  return StepError(dir);
}

// The drivers flush everything they hold, up to the device, on a file's
// flush.
Common::Error Flush(rio_dir& dir, const std::u16string& name) {
  std::unique_ptr<rio_file> file(dir.OpenFileReadWrite(name.c_str(), false));
  if (!file) {
    const Common::Error e = dir.TakeError();
    return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileOpen);
  }
  file->Flush();
  return file->LastError();
}

// "RPLC": `fresh` takes the place of `name` in one step; 0x4000E from a
// driver that cannot.
Common::Error SwitchOver(rio_dir& dir, const std::u16string& fresh, const std::u16string& name) {
  ReplaceRequest request{ControlCode('R', 'P', 'L', 'C'), 0, fresh.c_str(), name.c_str()};
  dir.Control(&request);
  return StepError(dir);
}

Common::Error ReadWhole(rio_dir& dir, const std::u16string& name, std::string& text) {
  std::unique_ptr<ri_file> file(dir.OpenFile(name.c_str(), false));
  if (!file) {
    const Common::Error e = dir.TakeError();
    return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
  }
  const uint64_t size = file->GetSize();
  if (file->LastError().Failed()) return file->LastError();
  if (size > kLargestConfig) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileCorrupted);
  std::string bytes(static_cast<size_t>(size), '\0');
  uint32_t got = 0;
  if (size) file->Read(&bytes[0], static_cast<uint32_t>(size), got);
  if (file->LastError().Failed() && file->LastError().Code() != Common::kErrFileEnd) return file->LastError();
  if (got != size) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead);
  text.swap(bytes);
  return Common::Error();
}

}  // namespace

Common::Error ReadConfigFile(rio_dir& directory, const std::u16string& name, bool repair, std::string& text,
                             bool* recovered) {
  if (recovered) *recovered = false;
  const std::u16string fresh = Beside(name, u".new"), old = Beside(name, u".old");
  if (Present(directory, name)) {
    // Beside a present NAME, NAME.new is an edit the cut lost and NAME.old
    // the text NAME replaced: both go.
    if (repair && (Present(directory, fresh) || Present(directory, old))) {
      Common::Error e = Delete(directory, fresh);
      if (!e.Failed()) e = Delete(directory, old);
      if (!e.Failed()) e = Flush(directory, name);
      if (e.Failed()) return e;
    }
    return ReadWhole(directory, name, text);
  }
  // NAME.new is flushed before NAME steps aside, so a present one is whole.
  const bool haveNew = Present(directory, fresh), haveOld = Present(directory, old);
  if (!haveNew && !haveOld) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
  const std::u16string& source = haveNew ? fresh : old;
  if (recovered) *recovered = true;
  if (!repair) return ReadWhole(directory, source, text);
  directory.Rename(source.c_str(), name.c_str());
  Common::Error e = StepError(directory);
  if (e.Failed()) return e;
  if (haveNew && haveOld) {
    e = Delete(directory, old);
    if (e.Failed()) return e;
  }
  e = Flush(directory, name);
  if (e.Failed()) return e;
  return ReadWhole(directory, name, text);
}

Common::Error ReplaceConfigFile(rio_dir& directory, const std::u16string& name, const std::string& text) {
  if (text.size() > kLargestConfig) return Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
  if (!Present(directory, name)) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
  return WriteFileSafely(directory, name, [&](ro_file& created) {
    uint32_t put = 0;
    if (!text.empty()) created.Write(text.data(), static_cast<uint32_t>(text.size()), put);
    if (created.LastError().Failed()) return created.LastError();
    if (put != text.size()) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite);
    return Common::Error();
  });
}

namespace {

// NAME.new made and filled, not flushed; stale NAME.new and NAME.old go
// first. A failure leaves no NAME.new.
Common::Error WriteBeside(rio_dir& directory, const std::u16string& name, const FileWriter& write) {
  const std::u16string fresh = Beside(name, u".new"), old = Beside(name, u".old");
  Common::Error e = Delete(directory, fresh);
  if (!e.Failed()) e = Delete(directory, old);
  if (e.Failed()) return e;
  {
    std::unique_ptr<ro_file> created(directory.CreateFile(fresh.c_str(), false, nullptr));
    if (!created) {
      e = directory.TakeError();
      return e.Failed() ? e : Common::FileError(COMMON_LINE_TAG, Common::kErrFileCreate);
    }
    e = write(*created);
  }
  if (e.Failed()) (void)Delete(directory, fresh);
  return e;
}

// NAME.new, on the disk already, takes NAME's place; no flush. A failed
// step puts the old NAME back and drops NAME.new.
Common::Error SwitchToFresh(rio_dir& directory, const std::u16string& name, bool oneStep) {
  const std::u16string fresh = Beside(name, u".new"), old = Beside(name, u".old");
  const bool replacing = Present(directory, name);
  if (replacing && oneStep) {
    // One step where the driver can: NAME names the old bytes or the new.
    const Common::Error switched = SwitchOver(directory, fresh, name);
    if (!switched.Failed()) return switched;
    if (switched.Code() != Common::kErrNotSupported) {
      (void)Delete(directory, fresh);
      return switched;
    }
  }
  Common::Error e;
  if (replacing) {
    directory.Rename(name.c_str(), old.c_str());
    e = StepError(directory);
    if (e.Failed()) {
      (void)Delete(directory, fresh);
      return e;
    }
  }
  directory.Rename(fresh.c_str(), name.c_str());
  e = StepError(directory);
  if (e.Failed()) {
    if (replacing) {
      directory.Rename(old.c_str(), name.c_str());
      (void)StepError(directory);
    }
    (void)Delete(directory, fresh);
    return e;
  }
  if (replacing) {
    directory.DeleteFile(old.c_str());
    e = StepError(directory);
  }
  return e;
}

}  // namespace

Common::Error WriteFileSafely(rio_dir& directory, const std::u16string& name, const FileWriter& write,
                              bool oneStep) {
  FileBatch batch(directory, oneStep);
  const Common::Error e = batch.Add(name, write);
  return e.Failed() ? e : batch.Commit();
}

FileBatch::~FileBatch() {
  for (const std::u16string& name : pending_) (void)Delete(directory_, Beside(name, u".new"));
}

Common::Error FileBatch::Add(const std::u16string& name, const FileWriter& write) {
  const Common::Error e = WriteBeside(directory_, name, write);
  if (!e.Failed()) pending_.push_back(name);
  return e;
}

void FileBatch::Placed(const std::u16string& name) {
  pending_.erase(std::remove(pending_.begin(), pending_.end(), name), pending_.end());
}

void FileBatch::Drop(const std::u16string& name) {
  if (std::find(pending_.begin(), pending_.end(), name) == pending_.end()) return;
  Placed(name);
  (void)Delete(directory_, Beside(name, u".new"));
}

Common::Error FileBatch::Commit() {
  if (pending_.empty()) return Common::Error();
  // Every new file's bytes are on the disk before any old file steps aside.
  Common::Error e = Flush(directory_, Beside(pending_.front(), u".new"));
  if (e.Failed()) return e;
  while (!pending_.empty()) {
    const std::u16string name = pending_.front();
    pending_.erase(pending_.begin());
    e = SwitchToFresh(directory_, name, oneStep_);
    if (e.Failed()) {
      // The names already switched are made to last; the failure is the
      // answer.
      (void)Flush(directory_, name);
      return e;
    }
    last_ = name;
  }
  return Flush(directory_, last_);
}

}  // namespace Grub
