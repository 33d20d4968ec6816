// The real interactor's entry handlers: target directories made on demand
// with their sources' metadata, links, files with the space check, the
// chunked move of one file that does not fit, and the removal of moved
// sources.
#include "filecopy/interactor_handlers.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"

namespace Fdisk {
namespace Files {
namespace {

constexpr uint32_t kNotSparseCode = 0x103007;
constexpr char16_t kNotSparseText[] = u"TEXT_FDISK_ERROR_OP_SPLIT_NO_SPARSED";
constexpr char16_t kHardLinkText[] = u"Cannot create hardlink '{0}' for '{1}'.";
// An entry that reports this value has no attribute word, so both places that change attributes
// test for it before they clear bits.
constexpr uint32_t kNoAttributeWord = 0xFFFFFFFFu;
constexpr uint32_t kReadOnlyBit = 0x1;
constexpr uint32_t kHiddenSystemBits = 0x6;
// Pass bit of the walks that copy (the estimate's pass has it clear).
constexpr int32_t kCopyingPass = 0x20;

// Takes the pending error out of the object, so it does not stay there to trip a later check. An
// object with no error of its own still throws, as a write error under the caller's line tag.
[[noreturn]] void ThrowTakenFrom(file_object& object, uint64_t lineTag) {
  Common::Error error = object.TakeError();
  if (!error.Failed()) error = Common::FileError(lineTag, Common::kErrFileWrite);
  throw error;
}

// Calls on volume and file objects report failure by leaving an error in the object, so this has
// to follow each call whose failure must stop the work.
void CheckObject(file_object& object, uint64_t lineTag) {
  if (object.HasError()) ThrowTakenFrom(object, lineTag);
}

// An empty path and a path of separators alone both count as the root, so loops that climb with
// GetParentPath stop on either form.
bool IsRootPath(const std::u16string& path, char16_t sep) {
  return path.find_first_not_of(sep) == std::u16string::npos;
}

}  // namespace

// The empty path is the source root and is answered without asking the volume. When Stands()
// holds, the kind comes from standing_; otherwise the volume is asked.
int32_t InteractorImpl::SourceKind() {
  if (sourcePath_.empty()) return Kinds::kDirectory;
  if (Stands()) return standing_.kind;
  return GetEntryType(source_, sourcePath_);
}

// Finds out by really opening the file, which is closed again on return. The error of a failed
// open is taken and dropped, because here it is the answer and not a fault. Anything but a regular
// file gives false.
bool InteractorImpl::SourceCannotBeOpened() {
  if (SourceKind() != Kinds::kRegular) return false;
  file_object* asked = nullptr;
  std::unique_ptr<ri_file> file(OpenSourceFile(asked));
  if (file) return false;
  (void)asked->TakeError();
  return true;
}

bool InteractorImpl::SourceHasSeveralLinks() {
  if (Stands()) return standing_.links >= 2;
  return OpenEntryIterator(source_, sourcePath_)->GetLinkCount() >= 2;
}

// Compares the entry's link count with the number of its names the registry has seen. With 3 links
// and 2 seen, one name lies outside the queries and the result is true; with 3 seen, or with none
// registered, it is false.
bool InteractorImpl::SourceHasLinksOutside() {
  uint32_t links = standing_.links;
  int64_t id = standing_.fileId;
  if (!Stands()) {
    const WiseObject<i_dir::iterator> entry = OpenEntryIterator(source_, sourcePath_);
    links = entry->GetLinkCount();
    id = static_cast<int64_t>(entry->GetFileId());
  }
  if (links < 2) return false;
  const auto found = job_.hardLinks.find(id);
  return found != job_.hardLinks.end() && found->second.seen != 0 && found->second.seen != links;
}

void InteractorImpl::Progress(uint64_t total, uint64_t done) {
  if (callback_ == nullptr) return;
  const char16_t ss = GetPathStyle(source_).separator;
  const char16_t ts = GetPathStyle(target_).separator;
  callback_->OnFileProgress(GetParentPath(ss, sourcePath_), GetLastComponent(ss, sourcePath_),
                            GetParentPath(ts, targetPath_), GetLastComponent(ts, targetPath_), total, done);
}

// Measures with a registry of its own and no excluded paths, so the job's hard link records
// neither change the result nor are changed by it.
uint64_t InteractorImpl::MeasureSource() {
  HardLinkRegistry fresh;
  if (Stands() && standing_.entry && !IsDirectoryType(standing_.kind))
    return MeasureEntry(standing_.parent, standing_.entry, sourcePath_, job_.filter, fresh, cancel_,
                        std::set<std::u16string>())
        .bytes;
  return MeasureTree(source_, sourcePath_, job_.filter, fresh, cancel_, std::set<std::u16string>()).bytes;
}

// A directory is made itself; for any other kind only its parent is. The missing levels are
// gathered from the deepest upwards, then created from the top down. With target /a/b/c, source
// /x/c and only /a present, /a/b is made from /x and then /a/b/c from /x/c.
void InteractorImpl::EnsureTargetDirectory() {
  const char16_t ss = GetPathStyle(source_).separator;
  const char16_t ts = GetPathStyle(target_).separator;
  std::u16string targetDir = targetPath_;
  std::u16string sourceDir = sourcePath_;
  if (!IsDirectoryType(SourceKind())) {
    targetDir = GetParentPath(ts, targetPath_);
    sourceDir = GetParentPath(ss, sourcePath_);
  }
  struct Level {
    std::u16string source;  // empty: the source root, below which the target goes deeper
    std::u16string target;
  };
  std::list<Level> levels;
  // The target root is never created; reaching it ends the climb just as finding a directory that
  // opens does.
  while (!IsRootPath(targetDir, ts)) {
    try {
      (void)GetSelfIterator(OpenDirectory(target_, targetDir));
      break;
    } catch (const Common::Error&) {
      // Not there yet: made below, and a real fault shows when it is made.
    }
    // Pushing to the front puts the outermost level first, so each parent exists by the time its
    // child is made. Once the source path has run out at its root, the level is stored with an
    // empty source.
    levels.push_front(Level{IsRootPath(sourceDir, ss) ? std::u16string() : sourceDir, targetDir});
    targetDir = GetParentPath(ts, targetDir);
    if (!IsRootPath(sourceDir, ss)) sourceDir = GetParentPath(ss, sourceDir);
  }
  // Set before the first change, so a failure halfway through the levels still leaves the target
  // marked for a flush.
  if (!levels.empty()) targetDirty_ = true;
  for (const Level& level : levels) {
    // Opened afresh for each level, since this parent may be the directory the previous round
    // made.
    const WiseObject<rio_dir> parent = OpenDirectory(target_, GetParentPath(ts, level.target));
    const std::u16string leaf = GetLastComponent(ts, level.target);
    if (leaf.empty()) ThrowInternalError(COMMON_LINE_TAG);
    if (!level.source.empty()) {
      CopyEntry(OpenDirectory(source_, level.source), WiseObject<i_dir::iterator>(), parent, leaf, 0, &producers_);
      continue;
    }
    // A folder the target holds beyond the source's root: the target
    // root's metadata, then the source root's over it, neither hidden nor
    // a system folder.
    CopyEntry(target_.root, WiseObject<i_dir::iterator>(), parent, leaf, 0, &producers_);
    CopyEntry(source_.root, WiseObject<i_dir::iterator>(), parent, leaf, 0, &producers_);
    const WiseObject<i_dir::iterator> made = GetEntryIterator(parent, leaf);
    CheckObject(*made, COMMON_LINE_TAG);
    const uint32_t word = made->GetAttributes();
    // Only the two bits are cleared and the rest of the word stays: 0x16 becomes 0x10. A file
    // system that does not support setting attributes is accepted as it is, while any other error
    // throws.
    if (word != kNoAttributeWord && (word & kHiddenSystemBits) != 0) {
      parent->SetFileAttributes(leaf.c_str(), word & ~kHiddenSystemBits);
      if (parent->HasError() && parent->LastError().Code() == Common::kErrNotSupported) (void)parent->TakeError();
      CheckObject(*parent, COMMON_LINE_TAG);
    }
  }
}

bool InteractorImpl::HandleDirectory() {
  if (!IsDirectoryType(SourceKind())) return false;
  EnsureTargetDirectory();
  return true;
}

// The first name met of a registered file records its target path and returns false, so its data
// still has to be copied. Each later name finds that path and becomes a link to it. Directories,
// and files the registry has not seen, also give false.
bool InteractorImpl::HandleHardLink(IncrementalProgressObserver&) {
  const WiseObject<i_dir::iterator> entry = SourceEntry();
  if (IsDirectoryType(static_cast<int32_t>(entry->GetFileType()))) return false;
  const auto found = job_.hardLinks.find(static_cast<int64_t>(entry->GetFileId()));
  if (found == job_.hardLinks.end() || found->second.seen == 0) return false;
  if (!found->second.name.empty()) {
    EnsureTargetDirectory();
    CreateHardLink(targetPath_, found->second.name);
    return true;
  }
  found->second.name = targetPath_;
  return false;
}

bool InteractorImpl::HandleLink() {
  if (sourcePath_.empty()) return false;
  const int32_t kind = SourceKind();
  if (kind != Kinds::kSymlink && kind != Kinds::kDirectoryLink && kind != Kinds::kDirectorySymlink) return false;
  // The file being moved in chunks is never treated as a link, whatever kind its entry now
  // reports.
  if (sourcePath_ == job_.specialPath) return false;
  const char16_t ts = GetPathStyle(target_).separator;
  const WiseObject<rio_dir> sourceDir = SourceParent();
  const WiseObject<i_dir::iterator> entry = SourceEntry();
  EnsureTargetDirectory();
  const WiseObject<rio_dir> targetDir = OpenParentDirectory(target_, targetPath_);
  const std::u16string leaf = GetLastComponent(ts, targetPath_);
  // A link an earlier, interrupted call made stays as it is.
  if (EntryExists(targetDir, leaf)) return true;
  const char16_t* text = entry->GetLinkTarget();
  // An entry that carries no link text goes through CopyLink first; CopyEntry then runs in both
  // cases.
  if (text == nullptr || *text == 0) CopyLink(entry, sourceDir, targetDir);
  targetDirty_ = true;
  CopyEntry(sourceDir, entry, targetDir, leaf, 0, &producers_);
  return true;
}

void InteractorImpl::CreateHardLink(const std::u16string& link, const std::u16string& existing) {
  if (link == existing) return;
  targetDirty_ = true;
  target_.root->CreateHardLink(link.c_str(), existing.c_str());
  // Taking the error keeps it from surfacing in a later check on the same root object. A target
  // that cannot do hard links is passed over silently; other failures are traced and do not throw.
  const Common::Error error = target_.root->TakeError();
  if (!error.Failed() || ErrorChainHas(error, Common::kErrNotSupported)) return;
  FormatMessage text(kHardLinkText);
  text << link << existing;
  Common::Trace(3, kEngineComponent, 0, text.c_str());
  Common::TraceError(3, error);
}

// Decides how the current file can go across. It returns when the file fits, or when it must go in
// chunks, which it marks by setting specialPath; every other outcome leaves as a StatusException,
// with spaceState_ set to the same value.
void InteractorImpl::CheckSpace() {
  const uint64_t bytes = MeasureSource();
  // Asks for a tenth of a percent more than the data: 1,000,000,000 bytes need 1,001,000,000.
  const uint64_t need = static_cast<uint64_t>(static_cast<double>(bytes) * 100.1 / 100);
  // Sources copied but not yet removed still hold their room: it counts
  // only once they are gone.
  if (!pendingRemovals_.empty() && static_cast<int64_t>(GetTargetFreeSpace()) < static_cast<int64_t>(need))
    DrainRemovals();
  const uint64_t sourceFree = GetSourceFreeSpace();
  const uint64_t targetFree = GetTargetFreeSpace();
  const uint64_t cylinders = source_.GetCylinderBytes() + target_.GetCylinderBytes();
  if (static_cast<int64_t>(targetFree) >= static_cast<int64_t>(need)) {
    deficit_ = 0;
    spaceState_ = kEnough;
    return;
  }
  // What the target lacks; MoveSparse later uses it to work out how much of the file it may carry.
  deficit_ = need - targetFree;
  const int64_t both = static_cast<int64_t>(sourceFree) + static_cast<int64_t>(targetFree);
  if (both < static_cast<int64_t>(kChunkBytes)) {
    spaceState_ = StatusException::kNoRoom;
    throw StatusException{StatusException::kNoRoom};
  }
  // If the free space of both volumes together covers the file plus one cylinder of each, giving
  // the target more room is enough. In MB, with need 1001, cylinders 16 and target free 300, a
  // source free of 800 gives 1100 against 1017 and asks for room; a source free of 400 gives 700
  // and goes on to the chunked move.
  if (both >= static_cast<int64_t>(cylinders + need)) {
    spaceState_ = StatusException::kNeedsRoom;
    throw StatusException{StatusException::kNeedsRoom};
  }
  // Asked only here, because a move in chunks has to read and cut the source in place, which a
  // file that will not open does not allow.
  if (SourceCannotBeOpened()) {
    spaceState_ = StatusException::kUnreadable;
    throw StatusException{StatusException::kUnreadable};
  }
  spaceState_ = kSpecial;
  job_.specialPath = sourcePath_;
}

// Copies through CopyEntry rather than by reading the file, so it also serves sources that cannot
// be opened. The result is the source entry's size even when withoutData is set, so it is no count
// of bytes written.
uint64_t InteractorImpl::CopyWithBackupStream(bool withoutData) {
  const char16_t ts = GetPathStyle(target_).separator;
  const WiseObject<rio_dir> sourceDir = SourceParent();
  const WiseObject<i_dir::iterator> entry = SourceEntry();
  CheckObject(*entry, COMMON_LINE_TAG);
  const WiseObject<rio_dir> targetDir = OpenParentDirectory(target_, targetPath_);
  targetDirty_ = true;
  // Under the target's own leaf: a query may give the file another name.
  CopyEntry(sourceDir, entry, targetDir, GetLastComponent(ts, targetPath_), withoutData ? 1 : 0, &producers_);
  return entry->GetSize();
}

bool InteractorImpl::HandleFile(IncrementalProgressObserver& observer) {
  if (sourcePath_.empty() || SourceKind() != Kinds::kRegular) return false;
  CheckSpace();
  // The chunked move cuts the source file as it goes, which would also take the data from a name
  // the queries do not cover. Such a file fails here, before anything is changed.
  if (job_.specialPath == sourcePath_ && SourceHasLinksOutside())
    Error::Throw(COMMON_LINE_TAG, kNotEnoughSpaceCode, kNotEnoughSpaceText);
  // Only a copying pass takes this way, and the whole file then goes across in one CopyEntry call.
  if ((pass_ & kCopyingPass) != 0 && SourceCannotBeOpened()) {
    EnsureTargetDirectory();
    observer.OnIncrement(CopyWithBackupStream(false));
    return true;
  }
  EnsureTargetDirectory();
  bool created = false;
  // A missing target is first made from the source entry without its data, and the bytes follow.
  // PlainCopy uses the flag to set the source's times only on a file made here.
  if (!EntryExists(target_, targetPath_)) {
    (void)CopyWithBackupStream(true);
    created = true;
  }
  // specialPath lives in the job between calls, so a file begun in chunks goes on in chunks even
  // if CheckSpace now finds room for it. PlainCopy would start by cutting the target to 0 and lose
  // the part that has already left the source.
  if (job_.specialPath == sourcePath_) {
    MoveInChunks(observer);
    return true;
  }
  PlainCopy(observer, created);
  return true;
}

// The order is modification, creation, access, and ApplyTimes sends the three in this same order.
InteractorImpl::EntryTimes InteractorImpl::SourceTimes() {
  const WiseObject<i_dir::iterator> entry = SourceEntry();
  return EntryTimes{{entry->GetModificationTime(), entry->GetCreationTime(), entry->GetAccessTime()}};
}

// The request is one code word followed by three 64-bit times, each split with its low half first.
// A time of 0x18000000001 in slot 0 puts 0x1 in word 1 and 0x180 in word 2. A file system without
// support for this is accepted; other errors throw.
void InteractorImpl::ApplyTimes(file_object& file, const EntryTimes& times) {
  uint32_t request[7] = {ControlCode('S', 'F', 'T', 'M')};
  for (int i = 0; i < 3; ++i) {
    request[1 + 2 * i] = static_cast<uint32_t>(times.ms[i]);
    request[2 + 2 * i] = static_cast<uint32_t>(times.ms[i] >> 32);
  }
  file.Control(request);
  if (file.HasError() && file.LastError().Code() == Common::kErrNotSupported) (void)file.TakeError();
  CheckObject(file, COMMON_LINE_TAG);
}

void InteractorImpl::PlainCopy(IncrementalProgressObserver& observer, bool created) {
  uint64_t size = 0;
  {
    const WiseObject<ri_file> probe = OpenSourceForRead();
    size = probe->GetSize();
    CheckObject(*probe, COMMON_LINE_TAG);
  }
  const WiseObject<ri_file> in = OpenSourceForRead();
  const WiseObject<ro_file> out = OpenFileForWrite(target_, targetPath_, 0);
  Progress(size, 0);
  // Drops whatever an existing target held, so a longer old file leaves no tail behind the new
  // data.
  out->SetSize(0);
  CheckObject(*out, COMMON_LINE_TAG);
  // Never larger than the file. An empty file gets an empty buffer, and the loop below does not
  // run.
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(size, kChunkBytes)));
  uint64_t left = size;
  uint64_t done = 0;
  while (left > 0) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, buffer.size()));
    uint32_t got = 0;
    in->Read(buffer.data(), want, got);
    CheckObject(*in, COMMON_LINE_TAG);
    // A source that ends before its length fails this file, never spins.
    if (got == 0) {
      std::u16string text = Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead).Text();
      text += u" '" + sourcePath_ + u"'";
      Error::Throw(COMMON_LINE_TAG, Common::kErrFileRead, text.c_str());
    }
    uint32_t wrote = 0;
    out->Write(buffer.data(), got, wrote);
    // A short write means the target ran out of room or failed. The partial copy is cut to 0 to
    // give its space back; if the target has no error to throw, the walk ends with a request for
    // more room and the source is untouched.
    if (wrote < got) {
      out->SetSize(0);
      ThrowIfFailed(*out, COMMON_LINE_TAG);
      throw StatusException{StatusException::kNeedsRoom};
    }
    done += wrote;
    left -= wrote;
    Progress(size, done);
  }
  if (created) ApplyTimes(*out, SourceTimes());
  // The copy reaches the device with the flush the walk makes before it
  // removes any source; until then the source keeps the file.
  targetDirty_ = true;
  observer.OnIncrement(size);
}

void InteractorImpl::MoveInChunks(IncrementalProgressObserver& observer) {
  // Each chunk's flush of T orders it before S changes: that needs a flush
  // that syncs, so the chunks go outside any batch.
  EndTargetBatch();
  if (target_.GetFsType() == FsTypes::kExt2)
    MoveSparse(observer);
  else
    MoveBySwapping(observer);
  // Reached only when the whole file has moved; a move that stops early throws past this line.
  BeginTargetBatch();
}

// S shrinks as T grows, one chunk a cycle: while T is shorter, T takes S's
// next chunk and S's last chunk fills the place just taken; then T takes
// S's chunks from its end. T is on the device before S changes, and S's
// filled hole before S is cut, so a cut leaves the file whole in the two.
void InteractorImpl::MoveBySwapping(IncrementalProgressObserver& observer) {
  // S keeps its times while it shrinks: its writes here stamp their own.
  const EntryTimes times = SourceTimes();
  const WiseObject<rio_file> s = OpenFileForReadWrite(source_, sourcePath_, 0);
  const WiseObject<rio_file> t = OpenFileForReadWrite(target_, targetPath_, 0);
  const uint64_t total = s->GetSize();
  Progress(total, t->GetSize());
  std::vector<char> buffer(static_cast<size_t>(kChunkBytes), 0);
  // No position is stored: the two lengths alone say where the move stands, which is how a later
  // call picks it up. For a source of chunks ABCD, T takes A and S becomes DBC; T takes B and S
  // becomes DC; T then takes C and D from the end, giving ABCD.
  for (;;) {
    const uint64_t sLength = s->GetSize();
    CheckObject(*s, COMMON_LINE_TAG);
    if (sLength == 0) break;
    const uint64_t tLength = t->GetSize();
    CheckObject(*t, COMMON_LINE_TAG);
    // While S is longer, its bytes at T's length are the next ones in file order. After that S
    // holds only moved-down tail chunks in reverse, so its last chunk is next. With a chunk of 4
    // and S of length 6, that one starts at 4 and has 2 bytes.
    s->Seek(sLength > tLength ? tLength : (sLength - 1) / kChunkBytes * kChunkBytes);
    const uint64_t p = tLength;
    t->Seek(p);
    uint32_t got = 0;
    s->Read(buffer.data(), static_cast<uint32_t>(kChunkBytes), got);
    CheckObject(*s, COMMON_LINE_TAG);
    uint32_t wrote = 0;
    t->Write(buffer.data(), got, wrote);
    // T goes back to its length before this cycle and its error is dropped. S has not been changed
    // yet in this cycle, so it still holds the chunk, and the code after the loop asks for more
    // room.
    if (wrote < got) {
      (void)t->TakeError();
      t->SetSize(p);
      t->Flush();
      break;
    }
    // Nothing was read, so another cycle would change nothing and the loop would never end.
    if (wrote == 0) break;
    t->Flush();
    CheckObject(*t, COMMON_LINE_TAG);
    observer.OnIncrement(wrote);
    if (p + wrote < sLength) {
      // A full read from p would have reached the end of a source this short, so only a short read
      // gets here; it stops before bytes are put in the wrong place.
      if (sLength <= kChunkBytes || sLength <= p) ThrowInternalError(COMMON_LINE_TAG);
      // The tail must not begin inside the chunk just taken. With a chunk of 4, sLength 10 and p
      // 4, r is max(6, 8) = 8: bytes 8 and 9 go to 4 and 5, and S is then cut to 6.
      const uint64_t r = std::max<uint64_t>(sLength - kChunkBytes, p + kChunkBytes);
      if (r < sLength) {
        s->Seek(r);
        uint32_t tail = 0;
        s->Read(buffer.data(), static_cast<uint32_t>(sLength - r), tail);
        CheckObject(*s, COMMON_LINE_TAG);
        s->Seek(p);
        uint32_t put = 0;
        s->Write(buffer.data(), tail, put);
        CheckObject(*s, COMMON_LINE_TAG);
        if (put != tail || tail != sLength - r) ThrowInternalError(COMMON_LINE_TAG);
        s->Flush();
        CheckObject(*s, COMMON_LINE_TAG);
      }
    }
    s->SetSize(sLength - wrote);
    CheckObject(*s, COMMON_LINE_TAG);
    // Repeated in every cycle, since the move may stop after any of them and S must then still
    // show its own times.
    ApplyTimes(*s, times);
    Progress(total, t->GetSize());
  }
  remaining_ = s->GetSize();
  CheckObject(*s, COMMON_LINE_TAG);
  // S still holds part of the file. specialPath stays set, so the next call carries on with the
  // same file.
  if (remaining_ != 0) {
    s->Flush();
    throw StatusException{StatusException::kNeedsRoom};
  }
  job_.specialPath.clear();
  ApplyTimes(*t, times);
  t->Flush();
  CheckObject(*t, COMMON_LINE_TAG);
  targetDirty_ = false;
}

// An ext2 target takes S's chunks from its end at their own offsets and
// stays sparse below them; S is cut to what T does not hold yet.
void InteractorImpl::MoveSparse(IncrementalProgressObserver& observer) {
  const EntryTimes times = SourceTimes();
  uint64_t remaining = 0;
  {
    const WiseObject<ro_file> t = OpenFileForWrite(target_, targetPath_, 0);
    const uint64_t tLength = t->GetSize();
    CheckObject(*t, COMMON_LINE_TAG);
    if (tLength != 0) {
      // An existing T must have a hole, as a file half moved by this method does, because its
      // lower chunks are not written yet. A T of length 0 has had nothing moved and skips the
      // test.
      AllocationMapRequest request{ControlCode('A', 'L', 'C', 'M'), 0, tLength, nullptr};
      t->Control(&request);
      bool sparse = !t->HasError() && request.reply != nullptr;
      if (sparse) {
        const auto* reply = static_cast<const uint8_t*>(request.reply);
        uint32_t count = 0;
        // The reply is a 32-bit count followed by 64-bit start and length pairs. The first pair
        // begins 4 bytes in and may be unaligned, hence the byte copies.
        std::memcpy(&count, reply, sizeof count);
        uint64_t start = 0, length = 0;
        if (count != 0) {
          std::memcpy(&start, reply + sizeof count, sizeof start);
          std::memcpy(&length, reply + sizeof count + sizeof start, sizeof length);
        }
        // A single range from 0 that covers the whole length means no hole. For a T of length 100,
        // the range 0 to 100 is not sparse, while one range starting at 60 is.
        sparse = count != 0 && !(count == 1 && start == 0 && length >= tLength);
      }
      if (!sparse) {
        (void)t->TakeError();
        Error::Throw(COMMON_LINE_TAG, kNotSparseCode, kNotSparseText);
      }
    }
    const WiseObject<ri_file> s = OpenFileForRead(source_, sourcePath_, 1);
    const uint64_t sLength = s->GetSize();
    CheckObject(*s, COMMON_LINE_TAG);
    // The first chunk is written at the end of the file, so T has the full length from then on,
    // and what S has lost is what was moved: with T at 1000 and S at 600, 400 are done.
    const uint64_t total = tLength == 0 ? sLength : tLength;
    uint64_t done = tLength == 0 ? 0 : tLength - sLength;
    remaining = sLength;
    // Chunks are counted from the end of the file, so the odd remainder lies at its start and is
    // carried last.
    const uint64_t head = remaining % kChunkBytes;
    const int64_t available = static_cast<int64_t>(remaining) - static_cast<int64_t>(deficit_);
    // Without room for even one chunk, a move not yet begun stops before it writes anything. One
    // already under way goes on, as only the head may be left.
    if (done == 0 && available < static_cast<int64_t>(kChunkBytes)) throw StatusException{StatusException::kNeedsRoom};
    const uint64_t limit =
        available < static_cast<int64_t>(kChunkBytes) ? 0 : static_cast<uint64_t>(available) / kChunkBytes * kChunkBytes;
    std::vector<char> buffer(static_cast<size_t>(kChunkBytes));
    uint64_t moved = 0;
    // Carries one piece to the same offset in T. It changes the counters only after T has flushed,
    // so remaining never claims more than T holds.
    const auto carry = [&](uint64_t at, uint32_t bytes) {
      s->Seek(at);
      uint32_t got = 0;
      s->Read(buffer.data(), bytes, got);
      CheckObject(*s, COMMON_LINE_TAG);
      if (got != bytes) ThrowInternalError(COMMON_LINE_TAG);
      t->Seek(at);
      uint32_t wrote = 0;
      t->Write(buffer.data(), got, wrote);
      if (wrote < got) {
        ThrowIfFailed(*t, COMMON_LINE_TAG);
        throw StatusException{StatusException::kNeedsRoom};
      }
      // Each chunk is on the device before S is cut below it.
      t->Flush();
      CheckObject(*t, COMMON_LINE_TAG);
      done += wrote;
      moved += wrote;
      remaining -= wrote;
      Progress(total, done);
    };
    // The position is signed because it steps below 0. With a chunk of 4, sLength 22 and a deficit
    // of 9, available is 13 and limit 12, so the pieces at 18, 14 and 10 go and 10 bytes remain.
    // With no deficit, those at 6 and 2 follow and only the head of 2 is left.
    for (int64_t pos = static_cast<int64_t>(sLength) - static_cast<int64_t>(kChunkBytes);
         pos >= 0 && pos >= static_cast<int64_t>(sLength - limit); pos -= static_cast<int64_t>(kChunkBytes))
      carry(static_cast<uint64_t>(pos), static_cast<uint32_t>(kChunkBytes));
    if (remaining == head && head != 0) carry(0, static_cast<uint32_t>(head));
    remaining_ = remaining;
    observer.OnIncrement(moved);
    // With the file whole on T, S is not cut here; its removal is a separate step.
    if (remaining == 0) {
      job_.specialPath.clear();
      ApplyTimes(*t, times);
      t->Flush();
      CheckObject(*t, COMMON_LINE_TAG);
      targetDirty_ = false;
      return;
    }
  }
  const WiseObject<rio_file> s = OpenFileForReadWrite(source_, sourcePath_, 0);
  // S is cut only now, when every chunk above this length has been flushed to T. The throw that
  // ends the method leaves specialPath set, so the next call continues from the new length.
  s->SetSize(remaining);
  CheckObject(*s, COMMON_LINE_TAG);
  ApplyTimes(*s, times);
  s->Flush();
  CheckObject(*s, COMMON_LINE_TAG);
  throw StatusException{StatusException::kNeedsRoom};
}

void InteractorImpl::RemoveSource() {
  const char16_t ss = GetPathStyle(source_).separator;
  // The volume's root is where the files were; it stays.
  if (IsRootPath(sourcePath_, ss)) return;
  const int32_t kind = SourceKind();
  // Files with a name outside the queries are left out, because cutting the data would empty that
  // name too.
  if (kind == Kinds::kRegular && SourceHasSeveralLinks() && !SourceHasLinksOutside()) {
    // Its space goes now, not with its last name; the other names are
    // linked on the target, not copied.
    const WiseObject<rio_file> file = OpenFileForReadWrite(source_, sourcePath_, 0);
    file->SetSize(0);
    ThrowIfFailed(*file, COMMON_LINE_TAG);
  }
  rio_dir& root = *source_.root;
  // Links to directories are removed as directories, not as files.
  const bool directory = IsDirectoryType(kind) || kind == Kinds::kDirectoryLink || kind == Kinds::kDirectorySymlink;
  const auto remove = [&] {
    if (directory)
      root.RemoveDirectory(sourcePath_.c_str());
    else
      root.DeleteFile(sourcePath_.c_str());
  };
  remove();
  if (!root.HasError()) return;
  (void)root.TakeError();
  // Once more without the read-only bit and with default attributes.
  const WiseObject<rio_dir> parent = OpenParentDirectory(source_, sourcePath_);
  const std::u16string leaf = GetLastComponent(ss, sourcePath_);
  const WiseObject<i_dir::iterator> entry = GetEntryIterator(parent, leaf);
  const uint32_t word = entry->GetAttributes();
  // The attribute changes are best effort: their errors are dropped, and the second removal
  // decides whether the source can go.
  if (word != kNoAttributeWord && (word & kReadOnlyBit) != 0) parent->SetFileAttributes(leaf.c_str(), word & ~kReadOnlyBit);
  (void)parent->TakeError();
  parent->SetAttributes(leaf.c_str(), nullptr);
  (void)parent->TakeError();
  const std::u16string up = GetParentPath(ss, sourcePath_);
  // The folder that holds the entry gets default attributes too, set through its own parent; a
  // root has no parent to go through.
  if (!IsRootPath(up, ss)) {
    const WiseObject<rio_dir> grand = OpenParentDirectory(source_, up);
    grand->SetAttributes(GetLastComponent(ss, up).c_str(), nullptr);
    (void)grand->TakeError();
  }
  remove();
  if (root.HasError()) ThrowTakenFrom(root, COMMON_LINE_TAG);
}

void InteractorImpl::FlushTarget() {
  if (!targetDirty_) return;
  SendTargetFlush();
  // What follows gathers behind the next flush.
  BeginTargetBatch();
}

// Also closes an open batch. The dirty mark is cleared only after the check, so a flush that fails
// leaves the target still marked. A target that does not support the request counts as flushed.
void InteractorImpl::SendTargetFlush() {
  struct {
    uint32_t code;
    uint32_t reserved;
  } request{ControlCode('D', 'M', 'N', 'T'), 0};
  batching_ = false;
  target_.root->Control(&request);
  if (target_.root->HasError() && target_.root->LastError().Code() == Common::kErrNotSupported)
    (void)target_.root->TakeError();
  CheckObject(*target_.root, COMMON_LINE_TAG);
  targetDirty_ = false;
}

namespace {

// Whether the volume is an ext one, whose driver lands a batch of changes
// in one ordered sync or in journal transactions of many changes.
bool BatchesChanges(rio_dir& root) {
  // The reply overwrites the words after the code with a UTF-16 name. The array starts zeroed, so
  // a shorter name is terminated, and the test accepts any name that begins with "Ext".
  uint32_t named[16] = {ControlCode('G', 'F', 'S', 'T')};
  root.Control(named);
  return !root.TakeError().Failed() &&
         std::u16string(reinterpret_cast<const char16_t*>(named + 1)).rfind(u"Ext", 0) == 0;
}

// A refusal is not an error for the caller: the work simply goes on without a batch.
bool OpenBatch(rio_dir& root) {
  uint32_t batch[16] = {ControlCode('B', 'T', 'C', 'H')};
  root.Control(batch);
  return !root.TakeError().Failed();
}

}  // namespace

void InteractorImpl::BeginTargetBatch() {
  if (batching_ || !MayBatch()) return;
  // A negative value means the volume has not been asked yet; the answer is kept, so the file
  // system is queried once.
  if (batchable_ < 0) batchable_ = BatchesChanges(*target_.root);
  if (!batchable_) return;
  batching_ = OpenBatch(*target_.root);
}

// The result tells the caller whether a batch was opened and so needs EndSourceBatch.
bool InteractorImpl::BeginSourceBatch() {
  if (!MayBatch()) return false;
  if (sourceBatchable_ < 0) sourceBatchable_ = BatchesChanges(*source_.root);
  return sourceBatchable_ && OpenBatch(*source_.root);
}

// Sends the same request as the target's flush, but here an unsupported request throws as well, so
// it belongs only after a BeginSourceBatch that returned true.
void InteractorImpl::EndSourceBatch() {
  uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  source_.root->Control(request);
  CheckObject(*source_.root, COMMON_LINE_TAG);
}

void InteractorImpl::EndTargetBatch() {
  if (batching_) SendTargetFlush();
}

uint64_t InteractorImpl::GetSourceFreeSpace() { return GetAvailableBytes(source_); }
uint64_t InteractorImpl::GetTargetFreeSpace() { return GetAvailableBytes(target_); }

}  // namespace Files
}  // namespace Fdisk
