#pragma once
// The files an image is made of, reached through one directory: the
// descriptor's. Two kinds stand behind it: the host's folders and, for the
// fuzz targets and tests, files held in memory. Every call answers its
// failure; nothing throws.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace VirtualDisks {

class ExtentFile {
 public:
  virtual ~ExtentFile() = default;
  // A read past the end fails with 0x40002 and fills nothing.
  virtual Common::Error ReadAt(uint64_t offset, void* buffer, uint32_t size) = 0;
  virtual Common::Error WriteAt(uint64_t offset, const void* buffer, uint32_t size) = 0;
  virtual uint64_t GetSize() = 0;
  virtual Common::Error Flush() = 0;
  virtual bool IsWritable() const = 0;
  // `size` zero bytes at `offset`, in pieces of at most 64 KiB from one
  // shared zero buffer.
  Common::Error WriteZerosAt(uint64_t offset, uint64_t size);
};

class ExtentDirectory {
 public:
  virtual ~ExtentDirectory() = default;
  // Null with the reason in `error` when the file does not open.
  virtual std::unique_ptr<ExtentFile> OpenFile(const std::string& name, bool writable, Common::Error& error) = 0;
  // A new, empty file; refused when one of that name exists.
  virtual std::unique_ptr<ExtentFile> CreateFile(const std::string& name, Common::Error& error) = 0;
  virtual bool Exists(const std::string& name) = 0;
  virtual Common::Error DeleteFile(const std::string& name) = 0;
  // The identity of the named file, to find it again in a chain of images;
  // empty when it has none.
  virtual std::string Identity(const std::string& name) = 0;
  // The path the named file is found by outside this directory, for the
  // ones who must lock it; the name itself where there is none.
  virtual std::string PathOf(const std::string& name) const { return name; }
  // The name of the file system that holds the directory, as a tree's
  // "GFST" request answers it ("NTFS", "FAT32", ...); empty when it cannot
  // be told.
  virtual std::string FileSystemName() { return std::string(); }
};

// Ends the making of a new file: flushes it (unless `error` is already a
// failure), closes it, and on failure deletes it and answers 0x3C0007
// naming it.
Common::Error FinishNewFile(ExtentDirectory& directory, const std::string& name, std::unique_ptr<ExtentFile>& file,
                            Common::Error error);

// True for a name that stays inside the directory: not absolute, no ".."
// component, not empty.
bool IsContainedName(const std::string& name) noexcept;

// A folder of the host's file tree; names are joined to its path.
class HostDirectory : public ExtentDirectory {
 public:
  explicit HostDirectory(std::string path) : path_(std::move(path)) {}
  std::unique_ptr<ExtentFile> OpenFile(const std::string& name, bool writable, Common::Error& error) override;
  std::unique_ptr<ExtentFile> CreateFile(const std::string& name, Common::Error& error) override;
  bool Exists(const std::string& name) override;
  Common::Error DeleteFile(const std::string& name) override;
  std::string Identity(const std::string& name) override;
  // From statfs: the kinds the image layout cares about by name, any other
  // by its magic number in hexadecimal.
  std::string FileSystemName() override;
  std::string Join(const std::string& name) const;
  std::string PathOf(const std::string& name) const override { return Join(name); }

 private:
  std::string path_;
};

// Files held in memory by name; a file opened read-only refuses writes.
class MemoryDirectory : public ExtentDirectory {
 public:
  std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> files;
  // What FileSystemName answers.
  std::string fileSystem;
  // Counts the writes reaching any file, read-only opens' refused ones too.
  uint64_t writes = 0;

  std::unique_ptr<ExtentFile> OpenFile(const std::string& name, bool writable, Common::Error& error) override;
  std::unique_ptr<ExtentFile> CreateFile(const std::string& name, Common::Error& error) override;
  bool Exists(const std::string& name) override { return files.count(name) != 0; }
  Common::Error DeleteFile(const std::string& name) override;
  std::string Identity(const std::string& name) override { return "mem:" + name; }
  std::string FileSystemName() override { return fileSystem; }
};

}  // namespace VirtualDisks
