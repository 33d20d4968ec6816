#pragma once
// The files and folders the manager hands out: each keeps the directory
// object it was given and never resolves its VFS again.
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>
#include <vector>

#include "vfs/addon/addon.h"
#include "vfs/filtered_views.h"

namespace FileManagement {
namespace Addon {

// The longest chunk a reader moves at once.
constexpr uint32_t kReadChunk = 1024000;

// A name the host gives for one entry: refused when the local tree would
// read it as a path (empty, ".", "..", a separator or a NUL), so nothing is
// made or moved elsewhere.
bool IsPlainEntryName(i_dir& dir, const std::u16string& name);

// What a File and a Folder hold: the directory object that reaches their
// entry, their path text and a share of the host's credentials source.
class EntryHold {
 protected:
  EntryHold(std::unique_ptr<i_dir> dir, const std::u16string& path,
            const boost::shared_ptr<CredentialsSource>& credentials)
      : dir_(std::move(dir)), path_(path), credentials_(credentials) {}

  std::unique_ptr<i_dir> dir_;
  std::u16string path_;
  boost::shared_ptr<CredentialsSource> credentials_;
};

class FileImpl : public File, private EntryHold {
 public:
  FileImpl(std::unique_ptr<i_dir> dir, const std::u16string& path,
           const boost::shared_ptr<CredentialsSource>& credentials)
      : EntryHold(std::move(dir), path, credentials) {}
  std::u16string GetPath() override { return path_; }
  Common::Error GetReader(std::unique_ptr<FileReader>& reader) override;
  Common::Error GetWriter(std::unique_ptr<FileWriter>& writer) override;
};

class FolderImpl : public Folder, private EntryHold {
 public:
  FolderImpl(std::unique_ptr<i_dir> dir, const std::u16string& path,
             const boost::shared_ptr<CredentialsSource>& credentials)
      : EntryHold(std::move(dir), path, credentials) {}
  std::u16string GetPath() override { return path_; }
  Common::Error Rename(const std::u16string& newName) override;
};

class FileReaderImpl : public FileReader {
 public:
  explicit FileReaderImpl(std::unique_ptr<ri_file> file) : file_(std::move(file)) {}
  Common::Error Read(uint64_t offset, uint32_t size, std::vector<uint8_t>& buffer) override;
  Common::Error ReadInto(uint64_t offset, uint32_t size, uint8_t* into, uint32_t& count) override;
  int LocalDescriptor() override;

 private:
  std::unique_ptr<ri_file> file_;
};

// Writes into the file in place, but a whole rewrite (the first write sets
// the size to 0) of a file with one name goes to a spare beside it, which
// takes the file's name in one step at Flush after its own barrier, and a
// second barrier covers the switch: a cut leaves the old bytes or the new.
// Where the folder cannot switch names in one step the old file goes
// first, and a cut between the two leaves the new bytes under the spare
// name.
class FileWriterImpl : public FileWriter {
 public:
  // `folder` (owned; null: in place only) holds the file as `leaf`.
  // What the spare takes over of the file (0xFFFFFFFF: not kept).
  struct Kept {
    bool singleName = false;
    uint32_t mode = 0xFFFFFFFFu, uid = 0xFFFFFFFFu, gid = 0xFFFFFFFFu;
  };
  FileWriterImpl(std::unique_ptr<ro_file> file, std::unique_ptr<i_dir> folder, const std::u16string& leaf,
                 const Kept& kept)
      : file_(std::move(file)), folder_(std::move(folder)), leaf_(leaf), kept_(kept) {}
  explicit FileWriterImpl(std::unique_ptr<ro_file> file) : FileWriterImpl(std::move(file), nullptr, u"", Kept()) {}
  ~FileWriterImpl() override;
  Common::Error Write(uint64_t offset, uint32_t mode, const std::vector<uint8_t>& data) override;
  Common::Error Flush() override;

 private:
  // Sends the writes to a new spare file; false keeps them in place.
  bool StartSpare();
  void DropSpare();

  std::unique_ptr<ro_file> file_;
  std::unique_ptr<i_dir> folder_;
  std::u16string leaf_;
  Kept kept_;
  bool written_ = false;
  std::u16string spare_;  // non-empty while the writes go to it
};

}  // namespace Addon
}  // namespace FileManagement
