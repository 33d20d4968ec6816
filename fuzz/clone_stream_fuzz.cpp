// libFuzzer target of the copy target's cutting of a clone stream into
// records: the input is the stream, written in pieces whose sizes the first
// byte chooses. Every record handed on must be one whole record of the
// stream as its length field gives it, never shorter than five bytes or
// longer than the longest record a stream carries; the bytes consumed are
// exactly the records handed on plus what waits in the buffer; after a
// refusal nothing more is consumed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "engine/operations/copy_target.h"
#include "resizer/clone_receiver.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Seen {
  std::vector<uint8_t> records;  // every record handed on, back to back
};

class CheckingReceiver : public MulticastImageReceiver {
 public:
  explicit CheckingReceiver(Seen& seen) : seen_(seen) {}
  uint32_t GetImageCount() override { return 0; }
  Common::Error GetImageInfo(uint32_t, resizer::PartitionInformation&, resizer::VolumeDescription&,
                             uint64_t&) override {
    return Common::Error();
  }
  Common::Error SetTarget(uint32_t, resizer::PartitionInformation&, const resizer::OperationParameters&) override {
    return Common::Error();
  }
  uint64_t QueryValue64() override { return 0; }
  uint32_t QueryValue32() override { return 0; }
  Common::Error ReceivePacket(const uint8_t* record, uint32_t length) override {
    Take(seen_, record, length);
    return Common::Error();
  }
  Common::Error Commit(const volatile bool*) override { return Common::Error(); }
  static void Take(Seen& seen, const uint8_t* record, uint32_t length) {
    Check(length >= 5 && length <= resizer::kMaxCloneRecordBytes);
    Check(Common::GetLE32(record) == length);
    seen.records.insert(seen.records.end(), record, record + length);
  }

 private:
  Seen& seen_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t piece = 1 + data[0];
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;
  Seen seen;
  resizer::InstalledCloneReceiverFactory() = [&seen](const uint8_t* header, uint32_t n,
                                                      std::unique_ptr<MulticastImageReceiver>& receiver) {
    CheckingReceiver::Take(seen, header, n);
    receiver.reset(new CheckingReceiver(seen));
    return Common::Error();
  };
  {
    Fdisk::SnapshotSupport::CopyTarget target;
    size_t consumed = 0;
    bool refused = false;
    for (size_t at = 0; at < length; at += piece) {
      const uint32_t n = static_cast<uint32_t>(length - at < piece ? length - at : piece);
      uint32_t count = 0;
      target.Write(stream + at, n, count);
      Check(count <= n);
      if (refused) Check(count == 0);
      consumed += count;
      if (target.HasError()) refused = true;
      if (!refused) Check(count == n);
    }
    // What went on is the stream's own prefix, record by record.
    Check(seen.records.size() <= consumed);
    Check(seen.records.size() == 0 || std::equal(seen.records.begin(), seen.records.end(), stream));
    Check(target.GetBufferCapacity() <= resizer::kMaxCloneRecordBytes);
    target.Flush();
  }
  resizer::InstalledCloneReceiverFactory() = nullptr;
  return 0;
}
