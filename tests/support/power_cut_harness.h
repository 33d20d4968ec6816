#pragma once
// Power cuts at every write of a store. An edit runs over an image through
// a PowerCutDisk once per cut k = 0 .. N (N the writes of an uncut run): the
// first k writes land, the rest are dropped. After each cut the image is
// read by every reader and each partition it lists must be one of the old
// or the new layout (the new one as that same run would have left it), and
// no partition both layouts hold may be missing. Between two flushes any
// subset of the writes since the last flush may land as well, which is what
// a device that reorders writes leaves behind; those states are tried too.
// In write-cache mode the device is one whose cache holds every write
// until a flush: the subsets are always tried, an edit that answers
// success while a write is not yet behind a flush fails, and so does one
// that answers success though every flush failed.
// An edit that holds its writes back in a resume record (a data-moving
// change) tells the harness what its record replays: a state in which
// every write before the record was complete has landed is read after that
// replay, as `resume` leaves it; before then the record is not there.
// Any writer of an on-disk format runs its edits through here.
// Readers answer from the image's bytes alone, so a state whose bytes were
// read before (the new layout after each cut, a subset equal to a prefix)
// takes the earlier answer instead of running every reader again (an edit
// whose readers keep something of each call sets `readEveryState`).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "engine/core/base/wise_ptr.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/partition_table_checker.h"
#include "tests/support/power_cut_disk.h"
#include "tests/support/process.h"

namespace TestSupport {

// What one reader sees on an image: one text per partition, with every
// field of it that an edit may change.
using PartitionSet = std::set<std::string>;

struct PowerCutReader {
  std::string name;
  std::function<PartitionSet(const std::string& image)> read;
};

// Which states of a long edit are tried (PowerCutEdit::pick).
enum class CutPick : uint8_t {
  kSkip,
  kCut,            // the cut after that many writes
  kCutAndSubsets,  // that cut and, at a segment's first cut, every subset of the segment
  // That cut and, at a segment's first cut, PowerCutEdit::sampledSubsets
  // subsets of the segment drawn from subsetSeed: for a segment too long
  // to try every subset of.
  kCutAndSampledSubsets,
};

// What a run's resume record replays onto the edited device.
struct RecordReplay {
  bool completed = false;
  // The writes the run had asked for when the record was complete.
  uint64_t completedAt = 0;
  std::vector<PowerCutDisk::Write> writes;
  // Of those, the sectors the record lists as moves in place, not bytes;
  // of the moves, those of another distance than the volume's shift
  // (references to sectors a block was copied from); and the sectors it
  // lists as fills of one byte value.
  uint64_t movedSectors = 0;
  uint64_t referencedSectors = 0;
  uint64_t filledSectors = 0;
};

struct PowerCutEdit {
  std::string name;
  std::string image;  // holds the old layout
  uint32_t sectorSize = 512;
  // Runs the edit and its store over `device`; "" or what went wrong.
  std::function<std::string(const Fdisk::WiseObject<Fdisk::SimpleDisk>& device)> run;
  // Cuts (numbers of landed writes, both ends included) at which a reader
  // may misread: edits that rewrite a table in place. A window holding the
  // first cut of a segment between two flushes holds its subsets too.
  std::vector<std::pair<uint64_t, uint64_t>> misreadWindows;
  // Checks the image after the uncut run; "" when sound.
  std::function<std::string(const std::string& image)> verify;
  // The device caches writes until a flush (see the top).
  bool writeCache = false;
  // The record of the last run, for an edit that holds writes back.
  std::function<RecordReplay()> record;
  // Every record the last run completed, in order, for an edit that holds
  // writes back more than once (set instead of `record`): a cut is read
  // after the replay of the record still kept then, the latest one whose
  // writes have not all been asked for yet, or the last.
  std::function<std::vector<RecordReplay>()> records;
  // Bounds a long edit's states: given the uncut run's writes and where
  // its flushes fall, one pick per cut 0 .. N-1. Unset, every state is
  // tried.
  std::function<std::vector<CutPick>(const std::vector<PowerCutDisk::Write>& writes,
                                     const std::vector<size_t>& barriers)>
      pick;
  uint32_t sampledSubsets = 0;
  uint32_t subsetSeed = 0;
  // The readers keep something of each call (a list of what each state
  // read as): run them on every state, even one whose bytes came before.
  bool readEveryState = false;
};

struct PowerCutReport {
  uint64_t writes = 0;
  // The uncut run's writes as "first+count", in order.
  std::vector<std::string> sectors;
  std::vector<size_t> barriers;
  // Cuts at which some reader misread, whether allowed or not.
  std::vector<uint64_t> misreadCuts;
  // Everything outside the allowed windows.
  std::vector<std::string> problems;

  // "4 writes, flushes after 1 2 3": what the uncut run wrote.
  std::string Writes() const {
    std::ostringstream out;
    out << writes << " writes, flushes after";
    for (size_t b : barriers) out << " " << b;
    return out.str();
  }

  // The misread cuts as ranges: "2-3, 5"; "none" when there were none.
  std::string Windows() const {
    if (misreadCuts.empty()) return "none";
    std::ostringstream out;
    for (size_t i = 0; i < misreadCuts.size();) {
      size_t j = i;
      while (j + 1 < misreadCuts.size() && misreadCuts[j + 1] == misreadCuts[j] + 1) ++j;
      if (i != 0) out << ", ";
      out << misreadCuts[i];
      if (j != i) out << "-" << misreadCuts[j];
      i = j + 1;
    }
    return out.str();
  }
};

// The partitions `sfdisk --json` lists. It answers 0 for a table it could
// read only in part, so its output is what counts; a disk it finds no
// table on lists nothing.
inline PartitionSet SfdiskJsonPartitions(const std::string& image) {
  PartitionSet set;
  const RunResult run = RunProgram({"sfdisk", "--json", image}, "");
  if (run.out.find('{') == std::string::npos) return set;
  boost::property_tree::ptree tree;
  std::istringstream in(run.out);
  try {
    boost::property_tree::read_json(in, tree);
  } catch (const boost::property_tree::json_parser_error& error) {
    set.insert(std::string("unreadable sfdisk output: ") + error.what());
    return set;
  }
  const std::string label = tree.get<std::string>("partitiontable.label", "");
  const auto partitions = tree.get_child_optional("partitiontable.partitions");
  if (!partitions) return set;
  for (const auto& item : *partitions) {
    const boost::property_tree::ptree& p = item.second;
    std::ostringstream text;
    text << label << " start=" << p.get<std::string>("start", "") << " size=" << p.get<std::string>("size", "")
         << " type=" << p.get<std::string>("type", "") << " uuid=" << p.get<std::string>("uuid", "")
         << " name=" << p.get<std::string>("name", "") << " attrs=" << p.get<std::string>("attrs", "")
         << " bootable=" << p.get<std::string>("bootable", "false");
    set.insert(text.str());
  }
  return set;
}

namespace detail {

inline std::string Join(const PartitionSet& set) {
  std::string out;
  for (const std::string& s : set) out += "\n    " + s;
  return out;
}

// "" when every partition of `seen` is old or new and none both hold is
// missing; else what is wrong.
inline std::string Compare(const PartitionSet& seen, const PartitionSet& before, const PartitionSet& after) {
  PartitionSet extra, missing;
  for (const std::string& s : seen)
    if (before.count(s) == 0 && after.count(s) == 0) extra.insert(s);
  for (const std::string& s : before)
    if (after.count(s) != 0 && seen.count(s) == 0) missing.insert(s);
  std::string out;
  if (!extra.empty()) out += "  in neither layout:" + Join(extra) + "\n";
  if (!missing.empty()) out += "  missing:" + Join(missing) + "\n";
  return out;
}

inline std::vector<PartitionSet> ReadAll(const std::vector<PowerCutReader>& readers, const std::string& image) {
  std::vector<PartitionSet> sets;
  for (const PowerCutReader& r : readers) sets.push_back(r.read(image));
  return sets;
}

// The image's length and its bytes' digest, holes skipped: equal bytes
// give equal values whichever blocks are holes (a restore fills some). ""
// when the image cannot be read.
inline std::string ContentDigest(const std::string& image) {
  const std::string state = TableCheck::ImageState(image);
  return state.rfind("cannot", 0) == 0 ? std::string() : state;
}

// The old layout's bytes, kept to tell each later state by the 4 KiB
// blocks in which it differs from them: a state's key is its length and the
// digest of those blocks with their offsets, equal exactly when the bytes
// are. Most of a state is the old layout, which a digest of the whole image
// hashed again at each of thousands of states.
class BaseBlocks {
 public:
  static constexpr uint64_t kBlock = 4096;
  // An image holding more data than this is keyed by its whole digest.
  static constexpr uint64_t kMostKept = uint64_t{256} << 20;

  // Keeps the image's blocks that are not all zeros; false when it cannot
  // be read or holds too much.
  bool Keep(const std::string& image) {
    blocks_.clear();
    bytes_.clear();
    return Walk(image, [this](uint64_t block, const uint8_t* data, size_t n) {
      if (data == nullptr || TableCheck::Detail::AllZero(data, n)) return true;
      if (bytes_.size() + kBlock > kMostKept) return false;
      blocks_.push_back(block);
      bytes_.insert(bytes_.end(), data, data + n);
      bytes_.resize(blocks_.size() * kBlock, 0);
      return true;
    });
  }

  // The key of the image's bytes as they are now; "" when it cannot be read.
  std::string Key(const std::string& image) const {
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    static const std::vector<uint8_t> zeros(kBlock, 0);
    size_t next = 0;  // the first kept block not yet passed
    uint64_t length = 0;
    const bool read = Walk(
        image,
        [&](uint64_t block, const uint8_t* data, size_t n) {
          while (next < blocks_.size() && blocks_[next] < block) ++next;
          const uint8_t* old = next < blocks_.size() && blocks_[next] == block ? &bytes_[next * kBlock] : nullptr;
          const uint8_t* now = data != nullptr ? data : zeros.data();
          const bool same = old != nullptr ? std::memcmp(old, now, n) == 0
                                           : data == nullptr || TableCheck::Detail::AllZero(data, n);
          if (!same) {
            uint8_t offset[8];
            for (int i = 0; i < 8; ++i) offset[i] = static_cast<uint8_t>(block >> (8 * i));
            EVP_DigestUpdate(md.get(), offset, sizeof offset);
            EVP_DigestUpdate(md.get(), now, n);
          }
          return true;
        },
        &length, this);
    if (!read) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(md.get(), digest, &size);
    std::string text = std::to_string(length) + " ";
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < size; ++i) {
      text += kHex[digest[i] >> 4];
      text += kHex[digest[i] & 15];
    }
    return text;
  }

 private:
  // Calls `visit(block, bytes, n)` for each block of the image in order:
  // the bytes read where the file holds data, nullptr for a block wholly in
  // a hole (all zeros) that `kept` holds; n is the block's length. Holes
  // other blocks lie in are skipped unread. false when the file cannot be
  // read or `visit` says so.
  template <class Visit>
  static bool Walk(const std::string& image, Visit visit, uint64_t* length = nullptr,
                   const BaseBlocks* kept = nullptr) {
    constexpr uint64_t kChunk = uint64_t{1} << 20;
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    const uint64_t end = static_cast<uint64_t>(st.st_size);
    if (length != nullptr) *length = end;
    // One buffer a thread for every walk: a state is walked at every cut,
    // and a fresh megabyte each time was mapped, zeroed and unmapped again
    // (under the sanitizers most of a power-cut test's own CPU).
    thread_local std::vector<uint8_t> chunk(kChunk);
    size_t nextKept = 0;
    // The blocks `kept` holds in [from, to), all in a hole of the file.
    const auto holes = [&](uint64_t from, uint64_t to) {
      if (kept == nullptr) return true;
      const std::vector<uint64_t>& list = kept->blocks_;
      while (nextKept < list.size() && list[nextKept] < from) ++nextKept;
      for (; nextKept < list.size() && list[nextKept] < to; ++nextKept) {
        const uint64_t block = list[nextKept];
        if (!visit(block, nullptr, static_cast<size_t>(std::min(kBlock, end - block * kBlock)))) return false;
      }
      return true;
    };
    bool ok = true;
    uint64_t at = 0;  // a block boundary: everything before it visited
    while (ok && at < end) {
      const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
      if (data < 0) {
        ok = errno == ENXIO && holes(at / kBlock, (end + kBlock - 1) / kBlock);
        break;
      }
      const uint64_t first = static_cast<uint64_t>(data) / kBlock * kBlock;
      if (!holes(at / kBlock, first / kBlock)) {
        ok = false;
        break;
      }
      const off_t hole = lseek(fd, data, SEEK_HOLE);
      const uint64_t stop = hole < 0 ? end : std::min<uint64_t>(end, static_cast<uint64_t>(hole));
      const uint64_t last = std::min(end, (stop + kBlock - 1) / kBlock * kBlock);
      for (uint64_t from = std::max(at, first); ok && from < last; from += kChunk) {
        const size_t want = static_cast<size_t>(std::min(kChunk, last - from));
        size_t got = 0;
        while (got < want) {
          const ssize_t n = pread(fd, chunk.data() + got, want - got, static_cast<off_t>(from + got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (got != want) {
          ok = false;
          break;
        }
        for (size_t o = 0; ok && o < want; o += kBlock)
          ok = visit((from + o) / kBlock, chunk.data() + o, std::min<size_t>(kBlock, want - o));
      }
      at = std::max(at, last);
    }
    close(fd);
    return ok;
  }

  std::vector<uint64_t> blocks_;  // ascending
  std::vector<uint8_t> bytes_;    // kBlock bytes for each, zeros after the file's end
};

// Every reader's view of the image, each distinct content read once.
class StateReadings {
 public:
  StateReadings(const std::vector<PowerCutReader>& readers, bool everyState)
      : readers_(readers), everyState_(everyState) {}
  std::vector<PartitionSet> Read(const std::string& image) {
    if (everyState_) return ReadAll(readers_, image);
    // The first state read is the old layout: the others are told apart
    // from it.
    if (!started_) {
      started_ = true;
      keyed_ = base_.Keep(image);
    }
    const std::string digest = keyed_ ? base_.Key(image) : ContentDigest(image);
    if (digest.empty()) return ReadAll(readers_, image);
    const auto found = seen_.find(digest);
    if (found != seen_.end()) return found->second;
    std::vector<PartitionSet> sets = ReadAll(readers_, image);
    seen_.emplace(digest, sets);
    return sets;
  }

 private:
  const std::vector<PowerCutReader>& readers_;
  bool everyState_;
  bool started_ = false;
  bool keyed_ = false;
  BaseBlocks base_;
  std::map<std::string, std::vector<PartitionSet>> seen_;
};

// Compares every reader's view; the problems, one text.
inline std::string CompareAll(const std::vector<PowerCutReader>& readers, const std::vector<PartitionSet>& seen,
                              const std::vector<PartitionSet>& before, const std::vector<PartitionSet>& after) {
  std::string out;
  for (size_t i = 0; i < readers.size(); ++i) {
    const std::string found = Compare(seen[i], before[i], after[i]);
    if (!found.empty()) out += " " + readers[i].name + ":\n" + found;
  }
  return out;
}

// The last run's record; none for an edit that keeps no record.
inline std::vector<RecordReplay> Records(const PowerCutEdit& edit) {
  if (edit.records) return edit.records();
  if (edit.record) return {edit.record()};
  return {};
}

// The record a resume finds with `landed` writes on the device: the latest
// completed by then; one a later record follows is gone once its own
// writes were all asked for. Records completed at `skipAt` do not count.
inline const RecordReplay* LiveRecord(const std::vector<RecordReplay>& records, uint64_t landed,
                                      uint64_t skipAt = UINT64_MAX) {
  const RecordReplay* live = nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    const RecordReplay& r = records[i];
    if (!r.completed || landed < r.completedAt || r.completedAt == skipAt) continue;
    if (i + 1 < records.size() && landed > r.completedAt + r.writes.size()) continue;
    live = &r;
  }
  return live;
}

// Replays the record a resume finds when `landed` writes are on the device.
inline void Resume(const std::vector<RecordReplay>& records, uint64_t landed, PowerCutDisk& device,
                   uint64_t skipAt = UINT64_MAX) {
  const RecordReplay* record = LiveRecord(records, landed, skipAt);
  if (record == nullptr) return;
  for (const PowerCutDisk::Write& w : record->writes) (void)device.Land(w);
}

inline bool InWindow(const PowerCutEdit& edit, uint64_t cut) {
  for (const auto& w : edit.misreadWindows)
    if (w.first <= cut && cut <= w.second) return true;
  return false;
}

}  // namespace detail

// Runs `edit` cut at every write, and with `subsets` every subset of the
// writes between two flushes; no more than this many writes between two
// flushes are tried that way.
constexpr size_t kMaxSubsetWrites = 12;

// A pick that samples the subsets of every segment between two flushes too
// long to try them all, and tries every subset of the others.
inline std::vector<CutPick> SampleLongSegments(const std::vector<PowerCutDisk::Write>& writes,
                                               const std::vector<size_t>& barriers) {
  std::vector<CutPick> picks(writes.size(), CutPick::kCutAndSubsets);
  size_t begin = 0;
  for (size_t end : barriers) {
    if (end > begin && end - begin > kMaxSubsetWrites) picks[begin] = CutPick::kCutAndSampledSubsets;
    begin = end;
  }
  return picks;
}

inline PowerCutReport RunPowerCuts(const PowerCutEdit& edit, const std::vector<PowerCutReader>& readers,
                                   bool subsets = true) {
  PowerCutReport report;
  if (edit.writeCache) subsets = true;
  // The states are played and read within this machine: its page cache is
  // what every reader sees, and nothing need reach its disk.
  FileSimpleDisk::Options options;
  options.sectorSize = edit.sectorSize;
  options.writable = true;
  options.syncOnFlush = false;
  const Fdisk::WiseObject<Fdisk::SimpleDisk> file(new FileSimpleDisk(edit.image, options));
  detail::StateReadings states(readers, edit.readEveryState);
  const std::vector<PartitionSet> before = states.Read(edit.image);

  // The uncut run: how many writes, where the flushes fall, the new layout.
  std::vector<PartitionSet> after;
  std::vector<PowerCutDisk::Write> log;
  std::vector<RecordReplay> uncutRecords;
  {
    PowerCutDisk* cut = new PowerCutDisk(file);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(cut);
    const std::string failed = edit.run(device);
    if (!failed.empty()) report.problems.push_back("the uncut run failed: " + failed);
    uncutRecords = detail::Records(edit);
    log = cut->Writes();
    report.writes = log.size();
    for (const PowerCutDisk::Write& w : log)
      report.sectors.push_back(std::to_string(w.first) + "+" + std::to_string(w.count));
    report.barriers = cut->Barriers();
    after = states.Read(edit.image);
    if (after == before) report.problems.push_back("the edit changed nothing any reader sees");
    if (edit.verify) {
      const std::string verified = edit.verify(edit.image);
      if (!verified.empty()) report.problems.push_back("after the uncut run: " + verified);
    }
    (void)cut->Restore();
  }
  if (edit.writeCache && report.problems.empty()) {
    const size_t covered = report.barriers.empty() ? 0 : report.barriers.back();
    if (covered < report.writes)
      report.problems.push_back("success was answered with writes " + std::to_string(covered + 1) + " to " +
                                std::to_string(report.writes) + " still in the write cache");
    PowerCutDisk* failing = new PowerCutDisk(file);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(failing);
    failing->FailFlushes();
    if (edit.run(device).empty() && !failing->Writes().empty())
      report.problems.push_back("success was answered though no flush of its writes succeeded");
    (void)failing->Restore();
  }
  if (!report.problems.empty()) return report;
  std::vector<CutPick> picks(log.size(), CutPick::kCutAndSubsets);
  if (edit.pick) {
    picks = edit.pick(log, report.barriers);
    if (picks.size() != log.size()) {
      report.problems.push_back("the pick does not cover every cut");
      return report;
    }
  }

  for (uint64_t k = 0; k < report.writes; ++k) {
    if (picks[k] == CutPick::kSkip) continue;
    PowerCutDisk* cut = new PowerCutDisk(file, k);
    const Fdisk::WiseObject<Fdisk::SimpleDisk> device(cut);
    const std::string failed = edit.run(device);
    if (!failed.empty()) report.problems.push_back("cut at " + std::to_string(k) + ": the run failed: " + failed);
    if (cut->Writes().size() != report.writes)
      report.problems.push_back("cut at " + std::to_string(k) + ": " + std::to_string(cut->Writes().size()) +
                                " writes, " + std::to_string(report.writes) + " uncut");
    // With as many writes landed as there were when the record became
    // complete, the cut may have come before that or after it.
    const std::vector<RecordReplay> records = detail::Records(edit);
    std::vector<PartitionSet> unrecorded;
    const RecordReplay* live = detail::LiveRecord(records, k);
    if (live != nullptr && k == live->completedAt) {
      detail::Resume(records, k, *cut, k);
      unrecorded = states.Read(edit.image);
    }
    detail::Resume(records, k, *cut);
    const std::vector<PartitionSet> seen = states.Read(edit.image);
    // The new layout as this run (with its own random identifiers) would
    // have left it.
    for (size_t i = k; i < cut->Writes().size(); ++i) (void)cut->Land(cut->Writes()[i]);
    const std::vector<PartitionSet> whole = states.Read(edit.image);
    (void)cut->Restore();
    std::string found = detail::CompareAll(readers, seen, before, whole);
    if (!unrecorded.empty()) {
      const std::string early = detail::CompareAll(readers, unrecorded, before, whole);
      if (!early.empty()) found += " before the record was complete:\n" + early;
    }
    if (found.empty()) continue;
    report.misreadCuts.push_back(k);
    if (!detail::InWindow(edit, k))
      report.problems.push_back("cut after " + std::to_string(k) + " of " + std::to_string(report.writes) +
                                " writes:\n" + found);
  }

  if (!subsets) return report;
  // Between two flushes: the writes before the segment landed, any subset
  // of the segment's own did (the empty and the whole one are prefixes).
  std::vector<size_t> bounds{0};
  for (size_t b : report.barriers)
    if (b > bounds.back() && b <= log.size()) bounds.push_back(b);
  if (bounds.back() != log.size()) bounds.push_back(log.size());
  for (size_t s = 0; s + 1 < bounds.size(); ++s) {
    const size_t begin = bounds[s], end = bounds[s + 1];
    const size_t n = end - begin;
    for (const RecordReplay& record : uncutRecords)
      if (record.completed && begin < record.completedAt && record.completedAt < end)
        report.problems.push_back("the record was complete after write " + std::to_string(record.completedAt) +
                                  ", between two flushes");
    if (n < 2) continue;
    const bool sampled = picks[begin] == CutPick::kCutAndSampledSubsets;
    if (!sampled && picks[begin] != CutPick::kCutAndSubsets) continue;
    if (!sampled && n > kMaxSubsetWrites) {
      report.problems.push_back(std::to_string(n) + " writes between two flushes: too many to try every subset");
      continue;
    }
    const auto tryLanded = [&](const std::vector<bool>& lands) {
      PowerCutDisk* replay = new PowerCutDisk(file);
      const Fdisk::WiseObject<Fdisk::SimpleDisk> device(replay);
      for (size_t i = 0; i < begin; ++i) (void)replay->Land(log[i]);
      std::string landed;
      for (size_t i = 0; i < n; ++i)
        if (lands[i]) {
          (void)replay->Land(log[begin + i]);
          landed += " " + std::to_string(begin + i + 1);
        }
      detail::Resume(uncutRecords, begin, *replay);
      const std::vector<PartitionSet> seen = states.Read(edit.image);
      (void)replay->Restore();
      const std::string found = detail::CompareAll(readers, seen, before, after);
      // A window that holds the segment's first cut holds its subsets.
      if (!found.empty() && !detail::InWindow(edit, begin))
        report.problems.push_back("the first " + std::to_string(begin) + " writes and write" + landed + " of " +
                                  std::to_string(report.writes) + " landed:\n" + found);
    };
    std::vector<bool> lands(n);
    if (sampled) {
      std::mt19937 random(edit.subsetSeed + static_cast<uint32_t>(begin));
      for (uint32_t t = 0; t < edit.sampledSubsets; ++t) {
        for (size_t i = 0; i < n; ++i) lands[i] = (random() & 1u) != 0;
        tryLanded(lands);
      }
      continue;
    }
    for (uint32_t mask = 1; mask + 1 < (1u << n); ++mask) {
      for (size_t i = 0; i < n; ++i) lands[i] = ((mask >> i) & 1u) != 0;
      tryLanded(lands);
    }
  }
  return report;
}

}  // namespace TestSupport
