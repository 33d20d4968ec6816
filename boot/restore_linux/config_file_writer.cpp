#include "boot/restore_linux/config_file_writer.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "filecopy/backup_stream.h"
#include "fsdrivers/framework/entry_requests.h"

namespace RestoreAnywhere {

namespace {

// Links followed before the name is taken for a loop.
constexpr int kLinkDepth = 16;
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

struct ExtendedAttribute {
  std::string name;
  std::vector<uint8_t> value;
};

// What the old file hands on to the new one.
struct Keepings {
  uint32_t mode = kUnknown;
  uint32_t uid = kUnknown;
  uint32_t gid = kUnknown;
  std::vector<ExtendedAttribute> attributes;
};

Common::Error Taken(file_object& object, uint64_t lineTag, uint32_t code) {
  Common::Error error = object.TakeError();
  if (!error.Failed()) error = Common::FileError(lineTag, code);
  return error;
}

bool IsNotSupported(const Common::Error& error) { return error.Code() == Common::kErrNotSupported; }

// Collects the chunks of one entry's backup in memory.
class ChunkStream : public file_backup_stream {
 public:
  explicit ChunkStream(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  void Write(raw_data*& data) override {
    if (data != nullptr) bytes_.insert(bytes_.end(), data->buffer + data->offset, data->buffer + data->offset + data->length);
  }

 private:
  std::vector<uint8_t>& bytes_;
};

class ChunkCollector : public file_backup_writer {
 public:
  file_backup_stream* CreateStream(uint8_t kind) override {
    chunks.push_back({kind, {}});
    return new ChunkStream(chunks.back().second);
  }
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> chunks;
};

// What the record does not know (all ones) stays as the iterator said.
void ReadPosixChunk(const std::vector<uint8_t>& bytes, Keepings& keep) {
  if (bytes.size() < PosixRecord::kHeaderBytes) return;
  const uint32_t uid = Common::GetLE32(bytes.data() + 8);
  const uint32_t gid = Common::GetLE32(bytes.data() + 12);
  const uint32_t mode = Common::GetLE32(bytes.data() + 16);
  if (uid != kUnknown) keep.uid = uid;
  if (gid != kUnknown) keep.gid = gid;
  if (mode != kUnknown) keep.mode = mode;
}

void ReadAttributeChunk(const std::vector<uint8_t>& bytes, Keepings& keep) {
  size_t at = 0;
  while (bytes.size() - at >= 10) {
    const uint16_t nameBytes = Common::GetLE16(bytes.data() + at);
    const uint64_t valueBytes = Common::GetLE64(bytes.data() + at + 2);
    at += 10;
    if (nameBytes == 0 || bytes.size() - at < nameBytes || bytes.size() - at - nameBytes < valueBytes) return;
    ExtendedAttribute attribute;
    attribute.name.assign(reinterpret_cast<const char*>(bytes.data() + at), nameBytes - 1);
    at += nameBytes;
    attribute.value.assign(bytes.data() + at, bytes.data() + at + valueBytes);
    at += static_cast<size_t>(valueBytes);
    keep.attributes.push_back(std::move(attribute));
  }
}

// Mode and owner from the entry's iterator; extended attributes (and the
// exact owner) from its backup without data, where the tree makes one.
void ReadKeepings(rio_dir& dir, i_dir::iterator& entry, Keepings& keep) {
  keep.mode = entry.GetMode();
  keep.uid = entry.GetUid();
  keep.gid = entry.GetGid();
  std::unique_ptr<file_identifier> id(entry.GetIdentifier());
  if (!id) return;
  ChunkCollector collector;
  BackupControlRequest request{};
  request.code = ControlCode('B', 'K', 'U', 'P');
  request.backup.writer = &collector;
  request.backup.flags = BackupFlags::kNoData;
  request.entry = id.get();
  dir.Control(&request);
  if (dir.TakeError().Failed()) return;
  for (const auto& chunk : collector.chunks) {
    if (chunk.first == BackupChunkKind::kPosixInfo) ReadPosixChunk(chunk.second, keep);
    if (chunk.first == BackupChunkKind::kExtendedAttributes) ReadAttributeChunk(chunk.second, keep);
  }
}

bool DirectoryIdentity(rio_dir& dir, uint64_t& identity) {
  DirectoryIdentityRequest request{ControlCode('D', 'R', 'I', 'D'), 0, 0};
  dir.Control(&request);
  if (dir.TakeError().Failed()) return false;
  identity = request.identity;
  return true;
}

// The root of the tree `dir` stands in: the folder whose ".." is itself.
// Trees that name no folder identities (the local one, whose root is the
// host's) answer 0x4000E.
Common::Error ClimbToRoot(std::unique_ptr<rio_dir>& owned, rio_dir*& dir) {
  for (int depth = 0; depth < 256; ++depth) {
    uint64_t here = 0;
    uint64_t above = 0;
    if (!DirectoryIdentity(*dir, here)) return Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
    std::unique_ptr<rio_dir> parent(dir->OpenDirectory(u".."));
    if (!parent || parent->HasError()) return Taken(*dir, COMMON_LINE_TAG, Common::kErrFileNotFound);
    if (!DirectoryIdentity(*parent, above)) return Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported);
    if (above == here) return Common::Error();
    owned = std::move(parent);
    dir = owned.get();
  }
  return Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
}

// The directory and leaf a name stands for once its links are followed.
// Relative targets start at the link's own directory, absolute ones at the
// root of its volume.
Common::Error ResolveLinks(rio_dir& start, const std::u16string& name, std::unique_ptr<rio_dir>& owned,
                           rio_dir*& dir, std::u16string& leaf, Keepings& keep) {
  dir = &start;
  leaf = name;
  for (int depth = 0; depth <= kLinkDepth; ++depth) {
    std::unique_ptr<i_dir::iterator> entry(dir->GetEntryIterator(leaf.c_str()));
    if (!entry || entry->LastError().Failed() || dir->HasError()) {
      Common::Error error = dir->TakeError();
      if (!error.Failed() && entry) error = entry->TakeError();
      return error.Failed() ? error : Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
    }
    const char16_t* target = entry->GetLinkTarget();
    if (target == nullptr || target[0] == 0) {
      ReadKeepings(*dir, *entry, keep);
      return Common::Error();
    }
    std::u16string path(target);
    entry.reset();
    if (path[0] == u'/') {
      const Common::Error climbed = ClimbToRoot(owned, dir);
      if (climbed.Failed()) return climbed;
    }
    size_t from = 0;
    for (;;) {
      const size_t slash = path.find(u'/', from);
      if (slash == std::u16string::npos) break;
      const std::u16string piece = path.substr(from, slash - from);
      from = slash + 1;
      if (piece.empty() || piece == u".") continue;
      std::unique_ptr<rio_dir> next(dir->OpenDirectory(piece.c_str()));
      if (!next || next->HasError()) return Taken(*dir, COMMON_LINE_TAG, Common::kErrFileNotFound);
      owned = std::move(next);
      dir = owned.get();
    }
    leaf = path.substr(from);
    if (leaf.empty()) return Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
  }
  return Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound);
}

// Failures of trees that keep no such thing (FAT: no owner, no attributes)
// are not failures of the save.
Common::Error Kept(rio_dir& dir) {
  Common::Error error = dir.TakeError();
  return IsNotSupported(error) ? Common::Error() : error;
}

Common::Error ApplyKeepings(rio_dir& dir, const std::u16string& name, const Keepings& keep) {
  if (keep.mode != kUnknown) {
    dir.SetPermissions(name.c_str(), keep.mode & 07777);
    Common::Error error = Kept(dir);
    if (error.Failed()) return error;
  }
  if (keep.uid != kUnknown && keep.gid != kUnknown) {
    dir.SetOwner(name.c_str(), keep.uid, keep.gid);
    Common::Error error = Kept(dir);
    if (error.Failed()) return error;
  }
  for (const ExtendedAttribute& attribute : keep.attributes) {
    SetExtendedAttributeRequest request{};
    request.code = ControlCode('S', 'X', 'A', 'T');
    request.name = name.c_str();
    request.attribute = attribute.name.c_str();
    request.value = attribute.value.data();
    request.size = attribute.value.size();
    dir.Control(&request);
    Common::Error error = Kept(dir);
    if (error.Failed()) return error;
  }
  return Common::Error();
}

Common::Error WriteNewFile(rio_dir& dir, const std::u16string& name, const std::string& text) {
  std::unique_ptr<ro_file> file(dir.CreateFile(name.c_str(), false, nullptr));
  if (!file || dir.HasError()) {
    Common::Error error = Taken(dir, COMMON_LINE_TAG, Common::kErrFileCreate);
    return error;
  }
  size_t done = 0;
  while (done < text.size()) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(text.size() - done, 1u << 20));
    uint32_t count = 0;
    file->Write(text.data() + done, piece, count);
    if (file->HasError()) return file->TakeError();
    if (count != piece) return Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull);
    done += piece;
  }
  file->Flush();
  if (file->HasError()) return file->TakeError();
  file.reset();
  return Kept(dir);
}

void Sync(rio_dir& dir, SyncRequest::What what) {
  SyncRequest request{ControlCode('S', 'Y', 'N', 'C'), what, nullptr};
  dir.Control(&request);
  dir.TakeError();
}

// The barrier after the rename: a driver's file flush covers every write
// of its volume, the local tree's the folder's too (through Sync).
Common::Error FlushRenamed(rio_dir& dir, const std::u16string& name) {
  Sync(dir, SyncRequest::kFileSystem);
  std::unique_ptr<rio_file> file(dir.OpenFileReadWrite(name.c_str(), false));
  if (!file) return Taken(dir, COMMON_LINE_TAG, Common::kErrFileOpen);
  file->Flush();
  return file->TakeError();
}

// One step where the tree can; a plain rename replaces the old name on the
// trees that cannot.
Common::Error RenameOver(rio_dir& dir, const std::u16string& from, const std::u16string& to) {
  ReplaceRequest request{ControlCode('R', 'P', 'L', 'C'), 0, from.c_str(), to.c_str()};
  dir.Control(&request);
  Common::Error error = dir.TakeError();
  if (!IsNotSupported(error)) return error;
  dir.Rename(from.c_str(), to.c_str());
  return dir.TakeError();
}

}  // namespace

std::u16string NewTextName(const std::u16string& name) { return name + u".corvane-new"; }

Common::Error ReplaceFileText(rio_dir& start, const std::u16string& name, const std::string& text) {
  std::unique_ptr<rio_dir> owned;
  rio_dir* dir = nullptr;
  std::u16string leaf;
  Keepings keep;
  Common::Error error = ResolveLinks(start, name, owned, dir, leaf, keep);
  if (error.Failed()) return error;
  const std::u16string fresh = NewTextName(leaf);
  // What an earlier cut left under the new name goes first.
  dir->DeleteFile(fresh.c_str());
  dir->TakeError();
  error = WriteNewFile(*dir, fresh, text);
  if (!error.Failed()) error = ApplyKeepings(*dir, fresh, keep);
  if (!error.Failed()) {
    Sync(*dir, SyncRequest::kFileSystem);
    error = RenameOver(*dir, fresh, leaf);
  }
  if (error.Failed()) {
    dir->DeleteFile(fresh.c_str());
    dir->TakeError();
    return error;
  }
  return FlushRenamed(*dir, leaf);
}

}  // namespace RestoreAnywhere
