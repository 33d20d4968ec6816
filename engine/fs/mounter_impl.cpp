#include "engine/fs/mounter_impl.h"

#include <map>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/fs/mount_wrappers.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"
#include "engine/platform/sector_io_codes.h"
#include "engine/platform/simple_disk.h"
#include "fsdrivers/framework/mount_handler.h"

namespace Fdisk {
namespace Mount {
namespace {

Error Over(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& reason) {
  Error error(lineTag, code, Common::Msg(message));
  error.SetReason(reason);
  return error;
}

[[noreturn]] void ThrowCode(uint64_t lineTag, uint32_t code, uint32_t message) {
  Error::Throw(lineTag, code, Common::Msg(message));
}

using DiskHolder = OrvCommon::GuardingHolder<WiseObject<SimpleDisk>>;
using FSGuardHolder = OrvCommon::GuardingHolder<std::shared_ptr<PortionImpl::ScopedFSGuard>>;

std::unique_ptr<rio_dir> DriverMount(const WiseObject<Portion>& portion, bool writable,
                                     const MounterImpl::SectorRange* range) {
  if (!portion) Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter, Common::Msg(Fdisk::Messages::kInvalidParameter));
  WiseObject<SimpleDisk> device = portion->Open(writable);
  if (!device) ThrowCode(COMMON_LINE_TAG, Codes::kIoObjectGone, Messages::kIoObjectGone);
  uint64_t start = 0;
  uint64_t length = 0;
  if (range == nullptr || range->start == range->end) {
    length = device->GetMaxAbsSector() + 1;
  } else {
    if (range->end < range->start)
      Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInvalidParameter, Common::Msg(Fdisk::Messages::kInvalidParameter));
    start = range->start;
    length = range->end - range->start;
  }
  std::unique_ptr<rio_dir> root(OpenFileSystemRoot(&OpenFileSystemHandler, device.get(), start, length));
  if (!root) ThrowCode(COMMON_LINE_TAG, Codes::kNoFileSystem, Messages::kNoFileSystem);

  auto guards = std::make_shared<OrvCommon::GuardList>();
  guards->Append(std::make_shared<DiskHolder>(std::move(device)));
  if (writable) {
    const WiseObject<PortionImpl> impl = DynamicPointerCast<PortionImpl>(portion);
    if (!impl) Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
    guards->Append(std::make_shared<FSGuardHolder>(impl->CreateFSGuard()));
  }
  const ObjectHandle handle = portion->GetHandle();
  std::unique_ptr<rio_dir> wrapped(new WrapperImpl<rio_dir>(root.get(), handle, std::move(guards)));
  root.release();
  return wrapped;
}

// Separator of a system path: '/' anywhere wins over '\'; 0 for none.
char16_t SeparatorOf(const std::u16string& path) {
  if (path.find(u'/') != std::u16string::npos) return u'/';
  if (path.find(u'\\') != std::u16string::npos) return u'\\';
  return 0;
}

}  // namespace

std::shared_ptr<MounterImpl> MounterImpl::Instance() {
  static const std::shared_ptr<MounterImpl> instance = std::make_shared<MounterImpl>();
  return instance;
}

std::shared_ptr<Mounter> MounterImpl::Make() { return Instance(); }

std::unique_ptr<rio_dir> MounterImpl::Mount(const WiseObject<Portion>& portion, uint32_t mode, bool writable) {
  switch (mode) {
    case Modes::kDrivers:
      try {
        return DriverMount(portion, writable, nullptr);
      } catch (const Common::Error& e) {
        Error::Throw(Over(COMMON_LINE_TAG, Codes::kDriverMountFailed, Messages::kDriverMountFailed, e));
      }
    case Modes::kOperatingSystem: {
      // This platform offers no mount of its own.
      const Common::Error none(COMMON_LINE_TAG, Codes::kSystemMountNotSupported,
                               Common::Msg(Fdisk::SectorIo::Messages::kNotSupported));
      Error::Throw(Over(COMMON_LINE_TAG, Codes::kOperatingSystemMountFailed, Messages::kOperatingSystemMountFailed,
                        none));
    }
    case Modes::kAutomatic:
      try {
        if (portion && portion->HasVolume()) {
          const Common::Error none(COMMON_LINE_TAG, Codes::kSystemMountNotSupported,
                                   Common::Msg(Fdisk::SectorIo::Messages::kNotSupported));
          Common::TraceError(Log::kDebugLevel, Over(COMMON_LINE_TAG, Codes::kOperatingSystemMountFailed,
                                               Messages::kOperatingSystemMountFailed, none));
        }
        return DriverMount(portion, writable, nullptr);
      } catch (const Common::Error& e) {
        Error::Throw(Over(COMMON_LINE_TAG, Codes::kAutomaticMountFailed, Messages::kAutomaticMountFailed, e));
      }
    default:
      Error::Throw(COMMON_LINE_TAG, Fdisk::Codes::kInternalError, Common::Msg(Fdisk::Messages::kInternalError));
  }
}

std::unique_ptr<rio_dir> MounterImpl::MountRange(const WiseObject<Portion>& portion, bool writable,
                                                 const SectorRange* range) {
  try {
    return DriverMount(portion, writable, range);
  } catch (const Common::Error& e) {
    Error::Throw(Over(COMMON_LINE_TAG, Codes::kDriverMountFailed, Messages::kDriverMountFailed, e));
  }
}

std::unique_ptr<rio_dir> MounterImpl::OpenDirectory(const WiseObject<OperatingSystem>& system,
                                                    const std::u16string& path, uint32_t mode, bool writable) {
  try {
    const char16_t separator = SeparatorOf(path);
    if (separator == 0) ThrowCode(COMMON_LINE_TAG, Codes::kInvalidDirectoryPath, Messages::kInvalidDirectoryPath);
    const WiseObject<OperatingSystemImpl> impl = DynamicPointerCast<OperatingSystemImpl>(system);
    if (!impl) ThrowCode(COMMON_LINE_TAG, Codes::kInvalidDirectoryPath, Messages::kInvalidDirectoryPath);
    const std::map<MountPoint, WeakObject<PortionImpl>> points = impl->GetMountPointMap();

    size_t bestLength = 0;
    const WeakObject<PortionImpl>* best = nullptr;
    std::u16string remainder;
    for (const auto& entry : points) {
      const std::u16string& text = entry.first.GetText();
      if (text.size() <= bestLength) continue;
      if (path.compare(0, text.size(), text) != 0) continue;
      std::u16string rest = path.substr(text.size());
      // A mount point matches at a separator boundary only.
      if (!rest.empty() && rest[0] != separator && text.back() != separator) continue;
      bestLength = text.size();
      best = &entry.second;
      remainder = std::move(rest);
    }
    if (best == nullptr) ThrowCode(COMMON_LINE_TAG, Codes::kInvalidDirectoryPath, Messages::kInvalidDirectoryPath);

    const WiseObject<PortionImpl> portion(*best);  // gone: 0x100C01
    std::unique_ptr<rio_dir> root = Mount(WiseObject<Portion>(portion), mode, writable);
    if (remainder.empty()) return root;
    std::unique_ptr<rio_dir> directory(root->OpenDirectory(remainder.c_str()));
    if (!directory)
      Error::Throw(Over(COMMON_LINE_TAG, Codes::kRemainderNotOpened, Messages::kRemainderNotOpened, root->TakeError()));
    return directory;
  } catch (const Common::Error& e) {
    Common::Error error(COMMON_LINE_TAG, Codes::kOpenDirectoryFailed, Common::Msg(Messages::kOpenDirectoryFailed));
    error.SetReason(e);
    throw error;
  }
}

}  // namespace Mount
}  // namespace Fdisk
