#pragma once
// Changing one attribute of a file: writing its value, growing and
// truncating it, turning it non-resident. Resident values change inside
// their record's free bytes; non-resident ones take clusters from the
// cluster bitmap and give them back. The order of the writes keeps the
// volume readable at every prefix: cluster data and bitmap bits first,
// then the record, then bits freed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsdrivers/ntfs/attribute.h"
#include "fsdrivers/ntfs/bitmap.h"
#include "fsdrivers/ntfs/file_record.h"
#include "fsdrivers/ntfs/mft.h"

namespace ntfs {

// Sets the attribute at `offset` of a checked record to `newLength` bytes,
// moving what follows; 0x4000E when the record's free bytes do not allow
// it (moving attributes out is the driver's).
void ResizeAttributeInRecord(std::vector<uint8_t>& record, uint32_t offset, uint32_t newLength);

// The non-resident form of a resident attribute: clusters for its value
// taken from `clusters` and the value written into them (not flushed).
std::vector<uint8_t> MakeNonResident(const uint8_t* header, ClusterSource& volume, Bitmap& clusters);
// The same with another value in place of the resident one.
std::vector<uint8_t> MakeNonResident(const uint8_t* header, const uint8_t* value, uint32_t size,
                                     ClusterSource& volume, Bitmap& clusters);
// Short of clusters the value is cut where they end, down to no fewer
// than `least` bytes (0x40004 below that); its data size says where.
std::vector<uint8_t> MakeNonResident(const uint8_t* header, const uint8_t* value, uint32_t size, uint32_t least,
                                     ClusterSource& volume, Bitmap& clusters);

// The header of a list in clusters mapping one run.
constexpr uint32_t kListInClustersHeaderLength = 0x40 + 24;
// Writes a file's list `value` into fresh clusters and sets the list
// header at `at` of the base record copy to name them; the header may be
// resident (the list moves out) or already name clusters. The old
// clusters stay taken (`old` receives them) until the base record no
// longer names them, so a cut shows either list whole; `fresh` receives
// the new ones, to give back when the change is not committed. Nothing
// is flushed. 0x40004 when the header does not fit the record (the
// fresh clusters are then given back).
void StoreListInClusters(std::vector<uint8_t>& base, uint32_t at, const std::vector<uint8_t>& value,
                         ClusterSource& volume, Bitmap& clusters, RunList* fresh, RunList* old);

// Empties a compressed or sparse value, in one base record write that
// also drops its compression and sparse flags (the compression-unit byte
// stays) and, under a list, its later pieces and their entries (their
// records go after it); its clusters are freed only after that write.
// From then on the value is plain.
void TruncateStoredForm(Mft& mft, Bitmap& clusters, uint64_t record, uint32_t type, const std::u16string& name);

// One unnamed-or-named attribute whose first piece lies in the base
// record; a sparse one keeps its holes, a compressed one is written unit
// by unit. Runs that no longer fit there go into pieces of new extension
// records named by the file's attribute list (made or grown): a piece
// whose runs change is written anew into a new record, so the last piece
// takes growth until full, and the base record names the new pieces in
// its one write. Truncation drops whole pieces. Encrypted values change
// size only (their bytes are never written here: 0x4000E); a first piece
// in an extension record is changed there while it is the value's only
// one and stays in that record; once it has more its pieces all lie in
// extension records. Each call ends with its writes flushed.
class AttributeWriter {
 public:
  AttributeWriter(Mft& mft, Bitmap& clusters, uint64_t record, uint32_t type, const std::u16string& name);

  uint64_t Size() const { return value_->Size(); }
  bool Resident() const { return value_->Resident(); }
  const AttributeValue& Value() const { return *value_; }

  // Growth short of clusters takes what the volume has and stops there:
  // a write ends where its clusters do (a sparse or compressed one at the
  // first hole or unit it found none for, a value moving out of its
  // record where its clusters end); without this, and whenever not one
  // byte fits, it fails with 0x40004 and nothing changes.
  void AllowShortGrowth() { shortGrowth_ = true; }
  // Growth takes its clusters `clusters` at a time, each lot contiguous,
  // while the volume has such stretches: an index buffer larger than a
  // cluster then lies in one run and lands in one write.
  void KeepUnitsWhole(uint32_t clusters) { unit_ = clusters; }
  // Writes count bytes at offset, growing the value first when they pass
  // its end; a resident value that no longer fits goes non-resident.
  // Returns the bytes written: fewer only after short growth, never 0.
  uint32_t Write(uint64_t offset, const uint8_t* in, uint32_t count);
  // Grows (new bytes read as zeros) or truncates the value; truncated
  // clusters are freed only after the record no longer names them.
  // Returns the size reached.
  uint64_t SetSize(uint64_t size);
  void MakeNonResident();
  // An empty plain value becomes an empty sparse one in one record write,
  // so that writes past holes leave them holes; 0x4000E when the value is
  // not empty and plain or the record has no room for the longer header.
  void MakeSparse();
  // A sparse or compressed value under a list emptied into a plain one:
  // its later pieces, their entries and records go in the base record's
  // one write (the records after it), then its clusters.
  void EmptyStoredForm();

 private:
  void Load();
  // Moves the value out with the write applied to it; the bytes of the
  // write that went (fewer only after short growth).
  uint32_t MoveOut(uint64_t offset, const uint8_t* in, uint32_t count);
  std::vector<uint8_t> RecordCopy(uint32_t* offset);
  uint64_t SetResidentSize(uint64_t size);
  uint64_t SetNonResidentSize(uint64_t size);
  // Clusters [have, want) taken from the bitmap and appended to runs.
  std::vector<Extent> AddClusters(RunList& runs, uint64_t have, uint64_t want);
  // Rebuilds the header from its sizes and runs and writes the record.
  void StoreNonResident(std::vector<uint8_t>& record, uint32_t offset, const std::vector<DataRun>& runs,
                        uint64_t allocated, uint64_t size, uint64_t initialized);
  // The same for runs (all of the value's) that may outgrow the record:
  // pieces in extension records when they must (see StorePieces).
  void StoreRuns(std::vector<uint8_t>& record, uint32_t offset, const std::vector<DataRun>& runs,
                 uint64_t allocated, uint64_t size, uint64_t initialized);
  // Sparse values: holes stay holes, and only the clusters a write
  // touches are taken, splitting the hole they lie in.
  uint32_t WriteSparse(uint64_t offset, const uint8_t* in, uint32_t count);
  void SetSparseSize(uint64_t size);
  // Compressed values: every unit the write touches is rebuilt in fresh
  // clusters, a hole when all zeros, compressed when that saves a
  // cluster, else stored; the old clusters go after the record write.
  uint32_t WriteCompressed(uint64_t offset, const uint8_t* in, uint32_t count);
  // A value in several pieces shrinks to the first piece start at or past
  // the new end: later pieces and their records go, in one base record
  // write that also shortens the list; records holding more than the
  // piece answer 0x4000E.
  void ShrinkPieces(uint64_t size);
  // Stores every run of a sparse or compressed value: in the base record
  // while they fit, else over pieces in extension records named by the
  // list. Pieces whose runs change go to new records (the base record
  // names them in its one write, the old records go after); a piece in a
  // record holding more is rewritten there when its VCNs stay, else
  // 0x4000E before anything is written.
  void StoreSparse(const std::vector<DataRun>& runs, uint64_t allocated, uint64_t size, uint64_t initialized);
  // The same for any non-resident value in the plain header form or the
  // stored one (`held`: bytes of clusters held, in the first piece).
  void StorePieces(std::vector<uint8_t>& record, uint32_t offset, const std::vector<DataRun>& runs,
                   uint64_t allocated, uint64_t size, uint64_t initialized, uint64_t held, bool plain);
  // A piece of the value as the list names it: [lowest, end) in VCNs.
  struct Piece {
    uint64_t lowest;
    uint64_t end;
    uint64_t reference;
    uint16_t id;
  };
  // The value's pieces by lowest VCN, the first one in record `first`.
  std::vector<Piece> PiecesOf(const AttributeList& list, uint64_t first) const;
  // A new extension record of the file holding `piece` alone, noted in
  // `made` and named by `list`.
  void AddPieceRecord(const std::vector<uint8_t>& piece, uint64_t lowest, uint64_t baseReference,
                      std::vector<uint64_t>& made, AttributeList& list);
  // A store not committed gives back its new records and list clusters.
  void Forget(const std::vector<uint64_t>& made, RunList& listFresh) noexcept;
  // The same when the first piece lies in an extension record: that
  // piece and every one whose runs change go to new records, the base
  // record's list names them in its one write, and after it the old
  // records go (one holding more only loses the first piece).
  void StorePiecesAway(const std::vector<DataRun>& runs, uint64_t allocated, uint64_t size, uint64_t initialized,
                       uint64_t held, bool plain);
  bool Sparse() const { return sparse_; }
  // Runs a store as far as its refusals: nothing is written, no record
  // taken (a refusal still throws).
  void Rehearse(const std::function<void()>& store);

  Mft& mft_;
  Bitmap& clusters_;
  uint64_t record_;
  uint32_t type_;
  std::u16string name_;
  std::unique_ptr<AttributeValue> value_;
  // Clusters the base record's piece maps; all of them unless the value
  // goes on in other pieces.
  uint64_t basePieceEnd_ = 0;
  bool multiPiece_ = false;
  bool sparse_ = false;
  bool compressed_ = false;
  bool encrypted_ = false;
  bool plainForm_ = false;
  bool rehearsal_ = false;
  uint8_t unitShift_ = 0;
  bool shortGrowth_ = false;
  uint32_t unit_ = 1;
  // The record holding the value's first piece: the base record, or an
  // extension record when that piece is the value's only one.
  uint64_t pieceRecord_ = 0;
};

}  // namespace ntfs
