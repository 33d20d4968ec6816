// Files taking their names from spare names as one batch: one sync lands
// every file and every spare name's removal, then the names go in, landing
// with the caller's flush. A cut leaves each file under its spare name,
// under its name or unnamed (its clusters lost), as a rename one at a time
// does, and never two entries sharing clusters.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "common/error.h"
#include "fsdrivers/fat/fat_directory.h"
#include "fsdrivers/fat/fat_driver.h"
#include "fsdrivers/fat/fat_names.h"

namespace {

namespace E = FatEntry;

struct Taken {
  FATDriver::FATDirectory* folder;
  size_t move;
  uint32_t index;
  std::vector<uint8_t> firsts;
  uint8_t saved[E::kBytes];
  bool exact;
};

// What a rename of this name would refuse, asked before anything changes.
bool NameFits(const std::u16string& name) {
  if (name.size() > E::kMaxNameChars) return false;
  try {
    E::BasisName(name);
  } catch (const Common::Error&) {
    return false;
  }
  return true;
}

}  // namespace

void FATDriver::RenameInFolders(std::vector<FolderRename>& moves) {
  std::vector<Taken> taken;
  std::set<std::pair<FATDirectory*, std::u16string>> names;
  std::set<std::pair<FATDirectory*, uint32_t>> spares;
  for (size_t m = 0; m < moves.size(); ++m) {
    FolderRename& move = moves[m];
    move.placed = false;
    FATDirectory* d = dynamic_cast<FATDirectory*>(move.folder);
    if (d == nullptr || &d->Fat() != this || !NameFits(move.to)) continue;
    uint32_t i = 0, clash = 0;
    if (!d->TryFindByName(move.from, i) || d->TryFindByName(move.to, clash)) continue;
    if ((d->At(i)[E::kAttributes] & (E::kDirectory | E::kLabel)) != 0 || d->openFiles.count(i) != 0) continue;
    if (spares.count({d, i}) != 0) continue;
    std::u16string key = move.to;
    NormalizeName(key);
    if (!names.insert({d, key}).second) continue;
    spares.insert({d, i});
    Taken t{d, m, i, {}, {}, false};
    uint8_t exact[E::kNameBytes];
    t.exact = E::ExactShortName(move.to, exact);
    taken.push_back(std::move(t));
  }
  if (taken.empty()) return;
  // Names that are short names themselves go in first, so that no short
  // name made for a long one takes theirs.
  std::stable_partition(taken.begin(), taken.end(), [](const Taken& t) { return t.exact; });

  // Room first, while every spare name stands: once they are gone nothing
  // may fail. A folder that cannot grow keeps its moves for the caller.
  std::map<FATDirectory*, std::vector<uint32_t>> counts;
  for (const Taken& t : taken) {
    const uint32_t units = static_cast<uint32_t>(moves[t.move].to.size());
    counts[t.folder].push_back(1 + (units + E::kPieceChars - 1) / E::kPieceChars);
  }
  std::set<FATDirectory*> roomless;
  for (const auto& folder : counts)
    if (!folder.first->MakeRoomForAll(folder.second)) roomless.insert(folder.first);
  taken.erase(std::remove_if(taken.begin(), taken.end(), [&](const Taken& t) { return roomless.count(t.folder) != 0; }),
              taken.end());
  if (taken.empty()) return;

  FlushOpenFiles();
  for (Taken& t : taken) {
    std::memcpy(t.saved, t.folder->At(t.index), E::kBytes);
    t.firsts = t.folder->FirstBytes(t.index);
    t.folder->DeleteEntry(t.index);
  }
  try {
    RunStepSync();
  } catch (...) {
    // Not landed: every spare name comes back in the cache.
    for (auto t = taken.rbegin(); t != taken.rend(); ++t) t->folder->Undelete(t->index, t->firsts);
    throw;
  }
  for (const Taken& t : taken) {
    t.folder->CreateEntryLike(moves[t.move].to, t.saved);
    moves[t.move].placed = true;
  }
}
