#pragma once
// The power-cut checker of the B-tree engine's write-backs: every state a
// cut can leave, read by the engine and walked from the format. Compiled at
// -O2 as the other test-side checkers: it reads thousands of states a run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/fakes/fake_hfsplus_special_file.h"

namespace hfsplus_test {

// A file that also notes where each write-back starts.
struct NotedFile : fakes::FakeHfsPlusSpecialFile {
  using FakeHfsPlusSpecialFile::FakeHfsPlusSpecialFile;
  void BeforeWriteBack() override { starts.push_back(log.size()); }
  std::vector<size_t> starts;
};

// Every cut of the write-backs `file` logged over the tree `before`: each
// write-back starts and ends in a sound tree, and at every barrier and
// every subset of the writes after it the tree opens and reads without
// failure, old or new, and names no node its map has free. Counts the
// states tried and the write-backs that freed records.
// Shard `shard` of `shards` checks write-backs shard, shard + shards, ...
// (the seeded subsets are drawn for all, so each shard tries the states
// the whole run would); shard 0 counts the frees of every write-back,
// from the leaf counts alone where another shard checks the trees.
void CheckEveryCut(const NotedFile& file, const std::vector<uint8_t>& before, size_t& states, size_t& frees,
                   size_t shard = 0, size_t shards = 1);

}  // namespace hfsplus_test
