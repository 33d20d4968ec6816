#pragma once
// Column I/O (a concatenation of sub-disks) and the plexes without parity:
// simple (one column) and striped.
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/schemes/dm/device_mapper.h"

namespace Fdisk {
namespace DM {

// Tells the observers which sub-disk failed and what its disk answered.
class SubDiskErrorMessage : public Message {
 public:
  SubDiskErrorMessage(const SubDiskRecord& record, const Common::Error& error)
      : column(record.column), start(record.start), length(record.length), diskId(record.diskId),
        failed(record.IsFailed() ? 1 : 0), error(error) {}
  void Accept(MessageReceiver& receiver) override { receiver.OnSubDiskError(*this); }
  Message* Clone() const override { return new SubDiskErrorMessage(*this); }

  uint32_t column;
  uint64_t start;
  uint64_t length;
  uint32_t diskId;
  uint32_t failed;
  Common::Error error;
};

class SubDiskUnion : public SubIO {
 public:
  SubDiskUnion(const std::vector<SubDiskRecord>* records, const DiskMap* disks, uint32_t column, Subject* subject)
      : subject_(subject), records_(records), disks_(disks), column_(column) {}

  // Column-relative sectors; every operation code is passed on.
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  // The sector size of the member with the lowest disk id; 0 when none.
  virtual uint32_t GetSectorSize() const;
  // (record index, offset in it); DM::Error 0x102C01 past the column's end.
  std::pair<uint32_t, uint64_t> Locate(uint64_t sector) const;

 private:
  void Tell(const SubDiskRecord& record, const Common::Error& error) const;

  Subject* subject_;
  const std::vector<SubDiskRecord>* records_;
  const DiskMap* disks_;
  uint32_t column_;
};

class Raid0PlexIO;
class Raid4PlexIO;
class Raid5PlexIO;
class SimplePlexIO;

class PlexIoVisitor {
 public:
  virtual ~PlexIoVisitor() = default;
  virtual void Visit(Raid5PlexIO&) {}
  virtual void Visit(Raid4PlexIO&) {}
  virtual void Visit(Raid0PlexIO&) {}
  virtual void Visit(SimplePlexIO&) {}
};

// The status and columns of a plex without parity.
class ColumnsPlexIO : public PlexIO {
 public:
  PlexStatus GetStatus() const noexcept { return status_.Get(); }

 protected:
  ColumnsPlexIO(const NamedVars::VarContainer& parameters, const ColumnMap* columns, uint32_t plexId)
      : status_(parameters.GetOr(Keys::kPlexStatus, PlexStatus::kHealthy)), plexId_(plexId), columns_(columns) {}

  RisingStatus<PlexStatus> status_;
  uint32_t plexId_;
  const ColumnMap* columns_;
};

class SimplePlexIO : public ColumnsPlexIO {
 public:
  SimplePlexIO(const NamedVars::VarContainer& parameters, const ColumnMap* columns, uint32_t plexId)
      : ColumnsPlexIO(parameters, columns, plexId) {}
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  void Accept(PlexIoVisitor& visitor) override { visitor.Visit(*this); }
};

class Raid0PlexIO : public ColumnsPlexIO {
 public:
  Raid0PlexIO(const NamedVars::VarContainer& parameters, const ColumnMap* columns, uint32_t plexId);
  Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) override;
  void Accept(PlexIoVisitor& visitor) override { visitor.Visit(*this); }

 private:
  uint64_t chunkSize_;
  uint64_t sectorSize_;
};

}  // namespace DM
}  // namespace Fdisk
