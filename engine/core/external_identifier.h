#pragma once
// Persistent identifiers: the external-identifier texts by which stored
// commands and scripts find engine objects again after a reload. A text is
// built from what the object is (its kind, the disk signature, the scheme,
// the extents, the device it lies on, the computer it belongs to) and is
// compared only as a whole. Scripts keep these texts, so the form is fixed
// byte for byte:
//
//   marker=( host01 ) item={ type=[ disk ] serial=[ 3F2A0C11 ] }
//
// A question asked alone builds the texts of the whole stage. Code that
// asks about many objects opens an ExtIdQueryBatch: its questions share one
// table of the stage, kept with the stage, instead of each building it
// again, which made asking about every object quadratic in the objects.
// The table outlives the batch: later batches take it over until the stage
// notes a change of its model (StageImpl::NoteModelChange, or the end of a
// StageImpl::ModelChangeScope), so a stage state has its table built once.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/id_object.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/stage.h"

namespace Fdisk {

class ArchiveImpl;
class ComputerImpl;
class DiskImpl;

// Object id number to the object's text. Inserting a present key keeps the
// text already there.
using ExtIdMap = std::map<uint32_t, std::string>;

// Scope bits of BuildComputerExtIds; the computer's own text is always
// written.
constexpr uint32_t ExtIdDevices = 1;
constexpr uint32_t ExtIdPortions = 2;
constexpr uint32_t ExtIdGroups = 4;
constexpr uint32_t ExtIdOperatingSystems = 8;
constexpr uint32_t ExtIdAll = 15;

// Numbers the disks that have no usable signature: per disk size, order
// numbers get indexes 1, 2, ... in the order they are first asked for, fixed
// for the life of the stage.
using DiskIndexRegister = StageImpl::OrdinalTable;

// The texts of the computer and of the objects the scope selects, all with
// the computer's marker. Throws Fdisk::Error, Fdisk::BadWeakPtr or
// Fdisk::NamedVars::Error; nothing is returned then.
ExtIdMap BuildComputerExtIds(const ComputerImpl& computer, uint32_t scope);

// The archive's one text, marked with the archive's identity text.
ExtIdMap BuildArchiveExtIds(const ArchiveImpl& archive);

// The item of one disk, without marker: by signature, else by size and
// index, else empty. The index comes from `indexes`.
std::string BuildDiskExtId(DiskIndexRegister& indexes, const DiskImpl& disk);

// Fdisk::Error 0x101C04 when a text of the batch equals `text`.
void CheckExtIdUnique(const ExtIdMap& batch, const std::string& text);

// Every text of the stage: its computers (local, foreign and those of its
// archives) with all scopes, and its archives.
ExtIdMap BuildStageExtIds(const StageImpl& stage);

// A build takes over the text of a portion whose kind, extents and device
// texts are those an earlier build of its computer wrote it from. This
// drops what earlier builds kept, so the next build writes every text.
void ForgetEarlierPortionTexts();

struct ExtIdPortionTexts;

// The stage's texts, and whether a computer or an archive of the stage was
// found gone while they were built. The portions' texts are kept as the
// parts they were written from, each written out with its computer's
// marker when asked for: a question is asked about a few of them.
struct ExtIdStageTable {
  struct ComputerTexts {
    // The computer's own texts but its portions', marked.
    ExtIdMap texts;
    std::string marker;
    std::shared_ptr<const ExtIdPortionTexts> portions;
  };
  // In the order the stage lists its computers.
  std::vector<ComputerTexts> computers;
  ExtIdMap archives;
  bool lostComputer = false;
  bool lostArchive = false;
};

// While a batch lives on a thread, the questions that thread asks of a stage
// are answered from the stage's kept table, built at the first question and
// rebuilt only when the stage notes a model change. Open one only around
// code that asks and changes nothing the texts are made of. A table built
// while a change scope is open serves only the batch that built it.
// Batches nest; the outermost one delimits that batch.
class ExtIdQueryBatch {
 public:
  ExtIdQueryBatch() noexcept;
  ~ExtIdQueryBatch();
  ExtIdQueryBatch(const ExtIdQueryBatch&) = delete;
  ExtIdQueryBatch& operator=(const ExtIdQueryBatch&) = delete;
};

// The persistent identifier of the object of that id on the stage; the empty
// text for an object the stage's table lacks. When the table lacks the id
// and a computer or an archive of the stage has gone meanwhile, the object
// may have been one of theirs: 0x101C05 or 0x101C0E. A null stage is an
// internal error.
PersistentID MakeExternalIdentifier(const StageImpl* stage, InternalID id);

// The same answer for a device's id. Inside a batch, while the stage's whole
// table is not built for its state, it comes from a table of the stage's
// computers and their devices alone: a view's rebuild after a command asks
// about its disks only. Should the whole table fail to build on something
// other than a device (a portion's text taken twice), this still answers.
PersistentID MakeDeviceExternalIdentifier(const StageImpl* stage, InternalID id);

}  // namespace Fdisk
