// libFuzzer target of the resume record's parser. The first byte chooses
// how the rest is read: odd, the trailer's digest is made right first, so
// the header block's fields are reached rather than stopped at the digest;
// even, the bytes are parsed as they are. A record that parses must keep
// every run within its disk, its bytes within the data area of the input,
// and the runs of a disk apart; its moves (version 2 on) within the disk
// and apart from the runs, on one disk at most and its mark within them,
// none reading what its own batch or an earlier one writes; its fills
// (version 3) within the disk and apart from both; its patches (version 4)
// within the disk and apart from the rest, their changes ascending, apart
// and within their sectors, and the changes' bytes within the data area.
// A refused one leaves
// the record as it was and says why. Parsing writes nothing: no file is opened here.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/crypto_library.h"
#include "common/endian.h"
#include "common/error.h"
#include "common/resume_record.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kTrailer = 48;

// Version 2 on leaves the mark slots (the 128 bytes before the trailer) out.
void Resign(uint8_t* bytes, size_t size) {
  if (size < 32) return;
  EVP_MD_CTX* context = Common::Crypto::MdCtxNew();
  Check(context != nullptr && Common::Crypto::DigestInitEx(context, Common::Crypto::Sha256(), nullptr) == 1);
  if (size >= 16 + kTrailer + 128 && Common::GetLE32(bytes + 8) >= Common::Resume::kMoveVersion) {
    Common::Crypto::DigestUpdate(context, bytes, size - kTrailer - 128);
    Common::Crypto::DigestUpdate(context, bytes + size - kTrailer, 16);
  } else {
    Common::Crypto::DigestUpdate(context, bytes, size - 32);
  }
  unsigned int length = 0;
  Common::Crypto::DigestFinalEx(context, bytes + size - 32, &length);
  Common::Crypto::MdCtxFree(context);
  Check(length == 32);
}

bool Untouched(const Common::Resume::Record& r) {
  return r.operation == "before" && r.step == 7 && r.steps == 9 && r.disks.size() == 1 &&
         r.disks[0].path == "kept" && r.disks[0].runs.size() == 1 && r.disks[0].runs[0].first == 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool resign = (data[0] & 1) != 0;
  // A heap copy of exactly the record, so a read past it is caught.
  const size_t length = size - 1;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(bytes.get(), data + 1, length);
  if (resign) Resign(bytes.get(), length);

  Common::Resume::Record record;
  record.operation = "before";
  record.step = 7;
  record.steps = 9;
  record.disks.resize(1);
  record.disks[0].path = "kept";
  record.disks[0].runs.push_back(Common::Resume::Run{3, 1, 0});
  const Common::Error error = Common::Resume::ParseRecord(bytes.get(), length, record);
  if (error.Failed()) {
    Check(Untouched(record));
    Check(!error.Text().empty());
    return 0;
  }
  // Parsed: the layout it claims fits the input.
  Check(length >= 16 + kTrailer);
  const uint64_t headerOffset = Common::GetLE64(bytes.get() + length - kTrailer);
  Check(headerOffset >= 16 && headerOffset <= length - kTrailer);
  const uint64_t dataBytes = headerOffset - 16;
  Check(record.step <= record.steps);
  size_t moving = 0;
  for (const Common::Resume::Disk& disk : record.disks) {
    Check(disk.sectorSize >= 512 && disk.sectorSize <= 65536 && (disk.sectorSize & (disk.sectorSize - 1)) == 0);
    Check(disk.path.size() <= Common::Resume::kMaxText && disk.tableId.size() <= Common::Resume::kMaxText);
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const Common::Resume::Run& run : disk.runs) {
      Check(run.count != 0 && run.first <= disk.sectorCount && run.count <= disk.sectorCount - run.first);
      Check(run.count <= dataBytes / disk.sectorSize);
      Check(run.dataOffset <= dataBytes && run.count * disk.sectorSize <= dataBytes - run.dataOffset);
      spans.emplace_back(run.first, run.first + run.count);
    }
    if (!disk.moves.empty()) {
      Check(record.version >= Common::Resume::kMoveVersion && ++moving == 1);
      Check(disk.moves.back().barrier && record.mark <= disk.moves.size());
    }
    for (const Common::Resume::Move& move : disk.moves) {
      Check(move.count != 0 && move.target <= disk.sectorCount && move.count <= disk.sectorCount - move.target);
      Check(move.source <= disk.sectorCount && move.count <= disk.sectorCount - move.source);
      spans.emplace_back(move.target, move.target + move.count);
    }
    Check(disk.fills.empty() || record.version >= Common::Resume::kFillVersion);
    for (const Common::Resume::Fill& fill : disk.fills) {
      Check(fill.count != 0 && fill.first <= disk.sectorCount && fill.count <= disk.sectorCount - fill.first);
      spans.emplace_back(fill.first, fill.first + fill.count);
    }
    Check(disk.patches.empty() || record.version >= Common::Resume::kPatchVersion);
    for (const Common::Resume::Patch& patch : disk.patches) {
      Check(patch.count != 0 && patch.first <= disk.sectorCount && patch.count <= disk.sectorCount - patch.first);
      const uint64_t bytes = patch.count * disk.sectorSize;
      uint64_t end = 0, changed = 0;
      for (const Common::Resume::Change& change : patch.changes) {
        Check(change.length != 0 && change.offset >= end && change.offset + uint64_t{change.length} <= bytes);
        end = change.offset + uint64_t{change.length};
        changed += change.length;
      }
      Check(patch.dataOffset <= dataBytes && changed <= dataBytes - patch.dataOffset);
      spans.emplace_back(patch.first, patch.first + patch.count);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) Check(spans[i].first >= spans[i - 1].second);
    // No move reads what a move of its own batch or an earlier one
    // writes, whatever distance each copies over.
    std::vector<size_t> batch(disk.moves.size());
    for (size_t i = 0, b = 0; i < disk.moves.size(); ++i) {
      batch[i] = b;
      if (disk.moves[i].barrier) ++b;
    }
    for (size_t i = 0; i < disk.moves.size(); ++i)
      for (size_t j = 0; j < disk.moves.size() && batch[j] <= batch[i]; ++j) {
        const Common::Resume::Move& reader = disk.moves[i];
        const Common::Resume::Move& writer = disk.moves[j];
        Check(reader.source + reader.count <= writer.target || writer.target + writer.count <= reader.source);
      }
  }
  Check(moving != 0 || record.mark == 0);
  return 0;
}
