// libFuzzer target of the engine's archive load and rescan: the input is an
// archive file, held in a memory file, opened by the host's reader and lent
// to the engine, which splits it into computers and refreshes each: real
// disks read by the scheme drivers through the archive, fake disks and the
// volumes linked to them built from their records alone. A hostile archive
// is refused or loads without a crash or a hang, the file is never written,
// and a loaded model keeps these: no fake disk is listed by GetDisks, every
// portion built from a record alone names a volume record, lies on a fake
// disk's device, and is of no scheme without a place of its own on one disk.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/backup_records.h"
#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/stage.h"
#include "engine/model/archive.h"
#include "engine/model/computer.h"
#include "engine/model/device_kinds.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"
#include "hostlibs/host/archive_reader_loan.h"
#include "fuzz/support/memory_file.h"
#include "fuzz/support/real_stage.h"
#include "hostlibs/host/volume_archive.h"

namespace {

using Fdisk::WiseObject;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckComputer(Fdisk::ComputerArchiveImpl& computer, ::BackupImageReader& reader) {
  const auto disks = computer.GetDisks();
  for (const auto& fake : computer.GetFakeDisks()) Check(disks.count(fake.first) == 0);
  std::vector<Fdisk::ObjectHandle> fakeDevices;
  for (const auto& entry : computer.GetDevices())
    if (const auto device = Fdisk::DynamicPointerCast<Fdisk::ArchiveFakeDeviceImpl>(entry.second.Lock())) {
      const uint32_t kind = reader.GetRecordKind(device->GetArchiveIndex());
      Check(kind == ::BackupImageReader::kDiskDescription || kind == ::BackupImageReader::kGroupParameters);
      fakeDevices.push_back(device->GetHandle());
    }
  for (const auto& entry : computer.GetPortions()) {
    const WiseObject<Fdisk::PortionImpl> portion = entry.second.Lock();
    Check(static_cast<bool>(portion));
    if (portion->HasLocation() || portion->GetLocation() == nullptr) continue;
    // Built from a record alone.
    const uint32_t record = computer.GetArchiveIndex(entry.first);
    Check(reader.GetRecordKind(record) == ::BackupImageReader::kVolume);
    Check(computer.IsLinkedRecord(record));
    const auto extents = portion->GetLocation()->GetCommonData();
    Check(extents.size() == 1);
    bool onFake = false;
    for (const Fdisk::ObjectHandle& device : fakeDevices) onFake = onFake || device == extents.front().device;
    Check(onFake);
    const uint32_t scheme = portion->GetLocation()->GetType();
    Check(scheme != Common::kSchemeLdm && scheme != Common::kSchemeMd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::MemoryFile file("archive_rescan_fuzz");
  file.Set(data, size);
  const int fd = file.Descriptor();
  {
    Host::BackupImageReader reader;
    std::string why;
    if (reader.OpenDescriptor(fd, why)) {
      Host::EngineArchiveReader lent(reader);
      Fdisk::NamedVars::VarContainer parameters;
      (void)parameters.Set(Fdisk::NamedVars::VarKey<::BackupImageReader*>("BackupImageReader"),
                           static_cast<::BackupImageReader*>(&lent));
      try {
        WiseObject<Fdisk::ArchiveImpl> archive(new Fdisk::ArchiveImpl(FuzzSupport::RealStage(), parameters));
        for (const auto& entry : archive->GetComputers()) {
          const WiseObject<Fdisk::ComputerArchiveImpl> computer = entry.second.Lock();
          Check(static_cast<bool>(computer));
          CheckComputer(*computer, lent);
          // A second refresh keeps what the first made.
          const size_t fakes = computer->GetFakeDisks().size();
          computer->Refresh(nullptr);
          Check(computer->GetFakeDisks().size() == fakes);
          CheckComputer(*computer, lent);
        }
      } catch (const Common::Error&) {
        // refused
      }
    }
  }
  // Nothing was written to the archive.
  std::vector<uint8_t> after(size + 1, 0);
  const ssize_t read = pread(fd, after.data(), after.size(), 0);
  Check(read == static_cast<ssize_t>(size));
  for (size_t i = 0; i < size; ++i) Check(after[i] == data[i]);
  return 0;
}
