#pragma once
// The file-management add-on the host receives from LoadAddons, and the
// chain of objects it makes: one provider object per registered URI prefix,
// a Vfs per provider and credentials source, and from a Vfs its browsers
// and managers. The interfaces are the host's too, so they stay inline;
// operations answering a Common::Error answer the empty record on success
// and every failure as the record.
#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/entry/interface_map.h"
#include "vfs/vfs.h"

namespace FileManagement {
namespace Addon {

// Provider flag: the add-on's own mark of the local provider (bit 0 is the
// registry's hidden mark).
constexpr uint32_t kLocalProviderFlag = 0x2;

// A property's value, read by its index: 0 texts, 1 "Size" and
// "PathSeparator", 2 "FileType" and "DriveType", 3 times (milliseconds
// since 1970), 4 "Hidden", 5 "HasSubdirectoriesFlag".
using PropertyValue = boost::variant<std::u16string, uint64_t, int32_t, int64_t, bool, uint32_t>;
using PropertyMap = std::map<std::string, PropertyValue>;

class BrowsableItem;

// The host's watcher of an item: told on the watched tree's thread.
class BrowsableItemObserver {
 public:
  virtual ~BrowsableItemObserver() = default;
  virtual void OnChanged(boost::shared_ptr<BrowsableItem>& item) = 0;
};

// The entries of a directory, each handed out as a new item.
class BrowsableItemEnumerator {
 public:
  virtual ~BrowsableItemEnumerator() = default;
  // True while it stands on an entry; the first call stands on the first.
  virtual bool MoveNext() = 0;
  // Empty before the first MoveNext and where the entry does not open.
  virtual boost::shared_ptr<BrowsableItem> GetCurrent() = 0;
};

// One directory-like entry of a VFS as the host holds it: it keeps a share
// of its VFS, one directory of it and the host's credentials source.
class BrowsableItem {
 public:
  virtual ~BrowsableItem() = default;
  // Raises the VFS's errors.
  virtual std::u16string GetUri() = 0;
  // Empty on any failure.
  virtual std::u16string GetDisplayName() = 0;
  virtual std::u16string GetPath() = 0;
  virtual Common::Error GetKind(uint32_t& kind) = 0;
  // Filled once, on the first success; later calls copy what it read then.
  virtual Common::Error GetProperties(PropertyMap& properties) = 0;
  // The named properties alone, each as GetProperties answers it (one the
  // item lacks is left out); the map's nodes are reused and nothing is kept.
  // For a listing that prints a few values of many items.
  virtual Common::Error GetNamedProperties(const std::vector<std::string>& names, PropertyMap& properties) {
    PropertyMap all;
    const Common::Error failed = GetProperties(all);
    if (failed.Failed()) return failed;
    properties.clear();
    for (const std::string& name : names) {
      const auto found = all.find(name);
      if (found != all.end()) properties.insert(*found);
    }
    return Common::Error();
  }
  // Empty when the item is at the top of its tree.
  virtual boost::shared_ptr<BrowsableItem> GetParent() = 0;
  virtual Common::Error GetChild(const std::u16string& name, boost::shared_ptr<BrowsableItem>& child) = 0;
  // Of the tree under the root of the item's VFS.
  virtual Common::Error GetStatistics(uint64_t& totalSize, uint64_t& files, uint64_t& folders) = 0;
  // The entries of the root of the item's VFS.
  virtual Common::Error CreateEnumerator(std::unique_ptr<BrowsableItemEnumerator>& enumerator) = 0;
  // Whether CreateOwnEnumerator lists the item's own directory, as the
  // root of a VFS opened at the item's URI would list it. A walk down a
  // tree takes it where offered instead of writing and reopening the URI.
  virtual bool ListsOwnEntries() { return false; }
  // The entries of the item's own directory; 0x4000E where it is not
  // offered.
  virtual Common::Error CreateOwnEnumerator(std::unique_ptr<BrowsableItemEnumerator>& enumerator) {
    enumerator.reset();
    return Common::Error(0, Common::kErrNotSupported);
  }
  // Each change of the root of the item's VFS comes to the observer as a
  // new item; an item watches once in its life (0x920032 after).
  virtual Common::Error EnableNotification(const boost::shared_ptr<BrowsableItemObserver>& observer) = 0;
  // After it no notice reaches the observer.
  virtual Common::Error DisableNotification() = 0;
};

class VfsBrowser {
 public:
  virtual ~VfsBrowser() = default;
  virtual Common::Error GetRoot(boost::shared_ptr<BrowsableItem>& item) = 0;
  virtual Common::Error GetItem(const std::u16string& uri, boost::shared_ptr<BrowsableItem>& item) = 0;
  virtual Common::Error GetVfsPrefix(const std::u16string& uri, std::u16string& prefix) = 0;
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  // One chunk from `offset`: `size` bytes when 1 to 1,023,999, else
  // 1,024,000; the buffer ends up as long as what was read.
  virtual Common::Error Read(uint64_t offset, uint32_t size, std::vector<uint8_t>& buffer) = 0;
  // The same chunk into `into`, which has room for it; `count` is what was
  // read. The bytes land where the caller put its memory: one aligned for
  // the kernel's copy stays so (a vector's storage is often 16 bytes off a
  // cache line, which slows every copy into it).
  virtual Common::Error ReadInto(uint64_t offset, uint32_t size, uint8_t* into, uint32_t& count) = 0;
  // The open descriptor of a file of the local tree, which a caller may
  // move bytes from in the kernel (sendfile, splice) at explicit offsets,
  // never moving its position; it stays the reader's. -1 for any other.
  virtual int LocalDescriptor() { return -1; }
};

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Mode 0 writes at `offset`, 1 at the end, 2 sets the size to `offset`
  // first; other modes are refused.
  virtual Common::Error Write(uint64_t offset, uint32_t mode, const std::vector<uint8_t>& data) = 0;
  // Makes every write so far durable (the file's barrier); a writer that
  // reports success must have flushed.
  virtual Common::Error Flush() = 0;
};

class FileObject {
 public:
  virtual ~FileObject() = default;
  virtual std::u16string GetPath() = 0;
};

class File : public virtual FileObject {
 public:
  virtual Common::Error GetReader(std::unique_ptr<FileReader>& reader) = 0;
  virtual Common::Error GetWriter(std::unique_ptr<FileWriter>& writer) = 0;
};

class Folder : public virtual FileObject {
 public:
  virtual Common::Error Rename(const std::u16string& newName) = 0;
};

// Changes files under one prefix; every call resolves its own VFS and keeps
// nothing open but what it hands out. Outputs are written only on success.
class VfsManager {
 public:
  virtual ~VfsManager() = default;
  virtual Common::Error OpenFolder(const std::u16string& path, boost::shared_ptr<Folder>& folder) = 0;
  virtual Common::Error OpenFile(const std::u16string& path, boost::shared_ptr<File>& file) = 0;
  virtual Common::Error CreateFolder(const std::u16string& parent, const std::u16string& name,
                                     boost::shared_ptr<Folder>& folder) = 0;
  virtual Common::Error CreateFile(const std::u16string& path, boost::shared_ptr<File>& file) = 0;
  virtual Common::Error Delete(const std::u16string& path, bool recursive) = 0;
};

// The host's source of login data for a path text.
class CredentialsSource {
 public:
  virtual ~CredentialsSource() = default;
  virtual LoginCredentials GetCredentials(const std::u16string& path) = 0;
};

class Vfs {
 public:
  virtual ~Vfs() = default;
  virtual Common::Error CreateBrowser(boost::shared_ptr<VfsBrowser>& browser) = 0;
  virtual Common::Error CreateManager(boost::shared_ptr<VfsManager>& manager) = 0;
  virtual bool CanOpen(const std::u16string& uri) = 0;
};

class VfsProvider {
 public:
  virtual ~VfsProvider() = default;
  virtual Common::Error CreateVfs(const boost::shared_ptr<CredentialsSource>& credentials,
                                  boost::shared_ptr<Vfs>& vfs) = 0;
  virtual uint32_t GetFlags() = 0;
  // The URI prefix the provider stands for.
  virtual std::u16string GetPrefix() = 0;
};

// The host's collector of providers.
class VfsProviderSink {
 public:
  virtual ~VfsProviderSink() = default;
  virtual void Add(const boost::shared_ptr<VfsProvider>& provider) = 0;
};

class VfsAddon {
 public:
  virtual ~VfsAddon() = default;
  // One provider per registered prefix, hidden ones included, in prefix
  // order. Errors of the registry are raised.
  virtual void EnumerateProviders(VfsProviderSink& sink) = 0;
};

class VfsAddonImpl : public VfsAddon, public Core::AddonImpl {
 public:
  VfsAddonImpl();
  void EnumerateProviders(VfsProviderSink& sink) override;
  std::string GetName() const { return "VfsAddon"; }
  bool IsAvailable() const { return true; }
};

class VfsProviderImpl : public VfsProvider {
 public:
  VfsProviderImpl(const std::u16string& prefix, uint32_t flags) : prefix_(prefix), flags_(flags) {}
  Common::Error CreateVfs(const boost::shared_ptr<CredentialsSource>& credentials,
                          boost::shared_ptr<Vfs>& vfs) override;
  uint32_t GetFlags() override { return flags_; }
  std::u16string GetPrefix() override { return prefix_; }

 protected:
  const std::u16string& Prefix() const { return prefix_; }

 private:
  std::u16string prefix_;
  uint32_t flags_;
};

class VfsImpl : public Vfs {
 public:
  VfsImpl(const std::u16string& prefix, const boost::shared_ptr<CredentialsSource>& credentials)
      : prefix_(prefix), credentials_(credentials) {}
  Common::Error CreateBrowser(boost::shared_ptr<VfsBrowser>& browser) override;
  Common::Error CreateManager(boost::shared_ptr<VfsManager>& manager) override;
  // Whether the registry opens a VFS for the URI under this prefix; no
  // credentials are asked.
  bool CanOpen(const std::u16string& uri) override;

 protected:
  const std::u16string& Prefix() const { return prefix_; }
  const boost::shared_ptr<CredentialsSource>& Credentials() const { return credentials_; }
  virtual VfsBrowser* MakeBrowser();
  virtual VfsManager* MakeManager();

 private:
  std::u16string prefix_;
  boost::shared_ptr<CredentialsSource> credentials_;
};

}  // namespace Addon
}  // namespace FileManagement
