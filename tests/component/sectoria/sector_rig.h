/*
 * Backs sector tests with a plain byte vector, so a test can compare what a walk left on the
 * device with what it should have left. Requests come in through the disk's I/O call, which logs
 * them, applies any injected failure and then moves the bytes. Progress comes in through the host
 * context, which can answer a post by canceling the handler it was given. A scope object makes
 * that context current on the calling thread, so a test builds the context first, then the scope,
 * then the work.
 */
#pragma once
// A memory device of any sector size that counts how often each sector is
// read and logs every request, and a host context that records the progress
// posted to it and can cancel after a given number of posts.
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/progress.h"
#include "engine/platform/simple_disk.h"
#include "hostlibs/dravenel/dravenel.h"
#include "hostlibs/dravenel/operational_context.h"

namespace SectoriaRig {

class CountingDisk : public Fdisk::SimpleDisk {
 public:
  struct Request {
    Fdisk::DiskOp op;
    uint64_t first;
    uint64_t count;
    bool operator==(const Request& o) const { return op == o.op && first == o.first && count == o.count; }
  };

  // The i / 509 term keeps sectors apart: i * 7 alone repeats after 256 bytes, so sectors of 512
  // would be identical. With it, byte 0 holds 0 and byte 512 holds 1.
  CountingDisk(uint32_t sectorSize, uint64_t sectors) : bytes(sectorSize * sectors), reads(sectors, 0) {
    SetGeometry(sectorSize, sectors - 1, Fdisk::Locus{63, 254, 0});
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 509);
  }
  Common::Error IoOp(Fdisk::DiskOp op, uint64_t first, void* buffer, uint64_t count) override {
    // Logged before any check, so refused and failed requests show up in the log too.
    requests.push_back({op, first, count});
    const uint64_t ss = GetSectorSize();
    if (op == Fdisk::DiskOp::Flush) {
      ++flushes;
      return Common::Error();
    }
    if (first + count > reads.size()) return Common::Error(COMMON_LINE_TAG, 0x10040A, u"past the end");
    if (op == Fdisk::DiskOp::Read) {
      if (failReads) return Common::Error(COMMON_LINE_TAG, 0x10040A, u"injected read failure");
      std::memcpy(buffer, bytes.data() + first * ss, count * ss);
      // Counted only after the copy, so a failed read leaves the counters as they were.
      for (uint64_t s = first; s < first + count; ++s) ++reads[s];
    } else if (op == Fdisk::DiskOp::Write) {
      if (failWrites) return Common::Error(COMMON_LINE_TAG, 0x10040B, u"injected write failure");
      std::memcpy(bytes.data() + first * ss, buffer, count * ss);
    }
    return Common::Error();
  }
  std::vector<Request> Of(Fdisk::DiskOp op) const {
    std::vector<Request> out;
    for (const Request& r : requests)
      if (r.op == op) out.push_back(r);
    return out;
  }

  std::vector<uint8_t> bytes;
  std::vector<uint32_t> reads;
  std::vector<Request> requests;
  uint32_t flushes = 0;
  bool failReads = false;
  bool failWrites = false;
};

inline boost::shared_ptr<CountingDisk> MakeDisk(uint32_t sectorSize, uint64_t sectors) {
  return boost::make_shared<CountingDisk>(sectorSize, sectors);
}

class RecordingContext : public Core::OperationalContext {
 public:
  struct Post {
    uint32_t state;
    uint32_t percent;
  };
  void PostProgress(Core::ProgressRecord& record) override {
    posts.push_back({record.GetState(), record.GetPercent()});
    // The equality makes this fire on one post only, and 0 turns it off. The cancel arrives while
    // the poster is still inside its call.
    if (cancelAfterPosts != 0 && posts.size() == cancelAfterPosts && handler) (void)handler->Cancel();
  }
  void SetHandler(Core::OperationalHandler* given) override {
    handler = given;
    ++handlerChanges;
  }
  uint64_t GetVersion() const override { return 1; }

  std::vector<Post> posts;
  Core::OperationalHandler* handler = nullptr;
  uint32_t handlerChanges = 0;
  size_t cancelAfterPosts = 0;
};

// Installs a context on the calling thread for its lifetime.
class ContextScope {
 public:
  explicit ContextScope(Core::OperationalContext* context) : installed_(context) {
    DravenelSetCurrentContext(installed_);
  }
  // Clears the context instead of restoring an earlier one, so scopes must not be nested.
  ~ContextScope() { DravenelSetCurrentContext(nullptr); }

 private:
  Core::OperationalContext* installed_;
};

}  // namespace SectoriaRig
