/*
 * Looks through one directory for a known loader file, settles which boot loader it belongs to,
 * and builds the matching loader or activator. Both detection paths share FindUefiLoaderFiles,
 * whose directory path and file names are joined into the path handed to the new object. An empty
 * pointer means either that nothing was found or that building failed; the loader path tells these
 * apart through its error argument, the activator path only through the trace.
 */
#include "boot/grub/uefi_loader_detection.h"

#include <memory>

#include "boot/grub/elilo_uefi.h"
#include "boot/grub/grub_files.h"
#include "boot/grub/grub_uefi_loaders.h"
#include "boot/workspace/partition_helper.h"
#include "common/file.h"
#include "common/format_message.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace qir {
namespace {

constexpr uint32_t kUefiDetectComponent = 57;
constexpr int32_t kUefiDetectLevel = 2;
constexpr int32_t kUefiDetectErrorLevel = 4;

// The file is opened just to see whether it is there and closes again on return. The directory's
// pending error is taken and dropped, as a name that doesn't open is an ordinary outcome of the
// search.
bool OpensInDirectory(i_dir& directory, const char16_t* name) {
  std::unique_ptr<ri_file> file(directory.OpenFile(name, false));
  directory.TakeError();
  return file != nullptr;
}

// Deleter for the root mounted in FindUefiLoaderFiles. unique_ptr doesn't call it for a null
// pointer, so a failed mount needs no extra handling.
struct LookedRootRelease {
  void operator()(rio_dir* root) const {
    // Only destroyed: the root was mounted for a look, not for use.
    delete root;
  }
};

void TraceFound(const GrubLoader& loader) {
  const boost::shared_ptr<disk_info> disk = loader.GetDisk();
  const std::u16string diskName = disk ? disk->get_display_name() : std::u16string();
  const boost::shared_ptr<partition_info> partition = loader.GetPartition();
  std::u16string text;
  // The two templates differ in their arguments: the activated one takes disk and partition, the
  // other the disk alone. A GRUB 2 loader whose prefix led to no partition gets the second.
  if (loader.IsActivated()) {
    Fdisk::FormatMessage message(Common::Msg(kUefiLoaderActivatedMessage));
    message << diskName << (partition ? partition->get_display_name() : std::u16string());
    text = message;
  } else {
    Fdisk::FormatMessage message(Common::Msg(kUefiLoaderFoundMessage));
    message << diskName;
    text = message;
  }
  Common::Trace(kUefiDetectLevel, kUefiDetectComponent, 0, text.c_str());
}

}  // namespace

// The first row whose loader opens wins, so a directory with both grubx64.efi and grub.efi is
// reported as grubx64.efi. For the grub rows the second name is a probe: its presence separates
// GRUB legacy from GRUB 2.
const UefiLoaderFileRow kUefiLoaderFiles[4] = {
    {u"grubx64.efi", u"grub.conf"},
    {u"grub.efi", u"grub.conf"},
    {u"elilo.efi", u"elilo.conf"},
    {u"grubia32.efi", u"grub.conf"},
};

// ASCII paths come through unchanged. Other characters lose their high byte: U+0141 becomes 'A'
// (0x41), and U+0100 ends the text.
std::string NarrowLowBytes(const std::u16string& text) {
  std::string narrow;
  for (char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    if (low == 0) break;
    narrow.push_back(low);
  }
  return narrow;
}

// The outputs count only when the result is true: the file names and the path are already set when
// a failed mount or a foreign path returns false, and `kind` is set last.
bool FindUefiLoaderFiles(const boost::shared_ptr<partition_info>& esp, i_dir& directory,
                         std::u16string& directoryPath, std::u16string& loaderFile, std::u16string& configFile,
                         UefiLoaderKind& kind) {
  const UefiLoaderFileRow* found = nullptr;
  for (const UefiLoaderFileRow& row : kUefiLoaderFiles) {
    if (OpensInDirectory(directory, row.loader)) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) return false;
  loaderFile = found->loader;
  configFile = found->config;
  const char16_t* path = directory.GetPath();
  directoryPath = path ? path : u"";
  // Mounted only to learn the root's path. A null `esp` ends in the same false as a failed mount.
  std::unique_ptr<rio_dir, LookedRootRelease> root(esp ? esp->mount() : nullptr);
  if (!root) return false;
  // A second mount is another driver, whose location test answers 2 for
  // every directory of the first: the paths decide.
  const char16_t* rootPath = root->GetPath();
  const std::u16string rootText = rootPath ? rootPath : u"";
  // A directory that doesn't lie under this root is rejected. Otherwise the root's text is cut
  // off: with root "E:\" the directory "E:\EFI\redhat\" becomes "EFI\redhat\", and the loop below
  // makes it "EFI/redhat/".
  if (directoryPath.compare(0, rootText.size(), rootText) != 0) return false;
  directoryPath.erase(0, std::min(directoryPath.size(), rootText.size()));
  // Loader paths of this system take '/' between components, whatever the
  // driver shows.
  for (char16_t& c : directoryPath)
    if (directory.IsSeparator(c)) c = u'/';
  // ELILO is known by its table row alone, without checking that elilo.conf exists. For the others
  // grub.conf is looked for beside the image, so grubx64.efi on its own means GRUB 2.
  if (configFile == u"elilo.conf")
    kind = UefiLoaderKind::ELilo;
  else if (OpensInDirectory(directory, configFile.c_str()))
    kind = UefiLoaderKind::Grub1;
  else
    kind = UefiLoaderKind::Grub2;
  return true;
}

// The search runs outside the try block, so an exception from it reaches the caller; only building
// and tracing the loader are covered. `error` may be null, and it stays untouched when no loader
// file is found.
boost::shared_ptr<GrubLoader> DetectUefiGrubLoader(const boost::shared_ptr<GrubLayout>& layout,
                                                   const boost::shared_ptr<partition_info>& esp, i_dir& directory,
                                                   Common::Error* error) {
  std::u16string directoryPath, loaderFile, configFile;
  UefiLoaderKind kind = UefiLoaderKind::Grub2;
  if (!FindUefiLoaderFiles(esp, directory, directoryPath, loaderFile, configFile, kind))
    return boost::shared_ptr<GrubLoader>();
  try {
    boost::shared_ptr<GrubLoader> loader;
    switch (kind) {
      case UefiLoaderKind::ELilo:
        loader.reset(new Lilo::ELiloUefiLoader(layout, esp, directoryPath + configFile));
        break;
      case UefiLoaderKind::Grub2:
        // Gets the image, not the configuration file: the GRUB 2 loader finds grub.cfg through the
        // image's prefix. The other two get the configuration path.
        loader.reset(new Grub2::Grub2UefiLoader(layout, esp, directoryPath + loaderFile));
        break;
      case UefiLoaderKind::Grub1:
        loader.reset(new Grub1::Grub1UefiLoader(layout, esp, directoryPath + configFile));
        break;
    }
    if (loader) TraceFound(*loader);
    return loader;
  } catch (const Common::Error& cause) {
    if (error != nullptr) {
      Common::Error failure(COMMON_LINE_TAG, kGrubErrorCode, Common::Msg(kDetectLoaderFailedMessage));
      failure.SetReason(cause);
      // An error the caller already holds keeps its place at the top and gets this failure as its
      // reason; an empty one is replaced.
      if (error->Code() == 0)
        *error = failure;
      else
        error->SetReason(failure);
    }
    return boost::shared_ptr<GrubLoader>();
  }
}

// With no error argument to fill, a Common::Error is traced and the caller sees just an empty
// pointer. Here the search is inside the try block too.
boost::shared_ptr<GrubActivator> DetectUefiGrubActivator(const boost::shared_ptr<GrubLayout>& layout,
                                                         const boost::shared_ptr<partition_info>& esp,
                                                         i_dir& directory) {
  try {
    std::u16string directoryPath, loaderFile, configFile;
    UefiLoaderKind kind = UefiLoaderKind::Grub2;
    if (!FindUefiLoaderFiles(esp, directory, directoryPath, loaderFile, configFile, kind))
      return boost::shared_ptr<GrubActivator>();
    switch (kind) {
      case UefiLoaderKind::Grub2:
        // This one opens the image and follows its prefix while being built, so a prefix that
        // leads to no grub.cfg can end in the handler below.
        return Grub2::CreateGrub2UefiActivator(layout, esp, directoryPath + loaderFile);
      case UefiLoaderKind::Grub1:
        return Grub1::CreateGrub1UefiActivator(layout, esp, directoryPath + configFile);
      case UefiLoaderKind::ELilo:
        return Lilo::CreateELiloUefiActivator(layout, esp, directoryPath + configFile);
    }
  } catch (const Common::Error& cause) {
    Common::Error failure(COMMON_LINE_TAG, kGrubErrorCode, Common::Msg(kDetectActivatorFailedMessage));
    failure.SetReason(cause);
    Common::TraceError(kUefiDetectErrorLevel, failure);
  }
  return boost::shared_ptr<GrubActivator>();
}

// For callers that hold only a const reference. The layout must already be owned by a shared_ptr,
// because shared_from_this can't work on one that lives on the stack. The const is cast away since
// the activators take a shared pointer to a mutable layout.
boost::shared_ptr<GrubActivator> DetectUefiGrubActivator(const GrubLayout& layout,
                                                         const boost::shared_ptr<partition_info>& esp,
                                                         i_dir& directory) {
  return DetectUefiGrubActivator(boost::const_pointer_cast<GrubLayout>(layout.shared_from_this()), esp, directory);
}

}  // namespace qir
