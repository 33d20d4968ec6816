#pragma once
// A backup archive opened in a stage: the computers stored in it, each an
// archive computer. The real stage holds the archive object itself; a
// virtual stage holds a virtual copy that keeps the archive's identity.
#include <cstdint>
#include <map>
#include <string>

#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/persistent_id_object.h"
#include "engine/core/object_visitor.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/model/backup_image_reader.h"
#include "engine/model/computer.h"

namespace Fdisk {

class StageImpl;

class Archive : public virtual Object {
 public:
  ~Archive() override = default;
  void Accept(ObjectVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(ObjectConstVisitor& visitor) const override { visitor.Visit(*this); }
  virtual const std::u16string& GetText() const = 0;
  virtual uint64_t GetNumber() const = 0;
};

class ArchiveImpl : public virtual Archive, public PersistentIDObjectImpl {
 public:
  using ComputerMap = std::map<InternalID, WeakObject<ComputerArchiveImpl>>;

  // Reads "BackupImageReader" (absent or null: 0x100404) and makes one
  // archive computer per computer header; an archive without records
  // throws 0x101C05.
  ArchiveImpl(StageImpl& stage, const NamedVars::VarContainer& parameters);
  ArchiveImpl(const ArchiveImpl&) = delete;
  ArchiveImpl& operator=(const ArchiveImpl&) = delete;
  ~ArchiveImpl() override;

  StageImpl* GetStage() const noexcept { return stage_; }
  BackupImageReader* GetReader() const noexcept { return reader_; }

  // Weak references to the archive's computers, by id.
  ComputerMap GetComputers() const;
  // The GUID texts of the computers in id order; two archives with equal
  // texts are the same archive.
  std::string GetIdentityText() const;

  // Has the reader validate the whole archive, its progress going to the
  // bag's "Observer" (absent or null: none); the reader's answer is
  // returned. Without a reader: throws 0x100408.
  virtual Common::Error Check(const NamedVars::VarContainer& parameters);

  // Not kept by a real archive: 0x100401.
  const std::u16string& GetText() const override;
  uint64_t GetNumber() const override;

 protected:
  // The virtual copy: the source's handle and id, a virtual copy of each
  // computer under the same id, no reader.
  ArchiveImpl(const ArchiveImpl& source, StageImpl& target);

 private:
  StageImpl* stage_;  // not owned
  std::map<InternalID, WiseObject<ComputerArchiveImpl>> computers_;
  BackupImageReader* reader_;  // not owned; null in a copy
};

// The archive on a virtual stage, over the archive it copies.
class ArchiveImplVirtual : public ArchiveImpl {
 public:
  ArchiveImplVirtual(const ArchiveImpl& source, StageImpl& target) : ArchiveImpl(source, target), number_(0) {}

  const std::u16string& GetText() const override { return text_; }
  uint64_t GetNumber() const override { return number_; }
  // Nothing to read before the commit: sound.
  Common::Error Check(const NamedVars::VarContainer&) override { return Common::NoError; }

 private:
  std::u16string text_;
  uint64_t number_;
};

}  // namespace Fdisk
