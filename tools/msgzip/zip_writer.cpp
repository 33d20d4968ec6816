#include "tools/msgzip/zip_writer.h"

#include <zlib.h>

#include "common/endian.h"

namespace MsgZip {

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndRecordSig = 0x06054b50;
constexpr uint16_t kVersionNeeded = 20;              // 2.0: deflate
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;   // Unix, 2.0
constexpr uint16_t kMethodDeflate = 8;
// 2020-01-01 00:00:00.
constexpr uint16_t kDosDate = ((2020 - 1980) << 9) | (1 << 5) | 1;
constexpr uint16_t kDosTime = 0;
constexpr uint32_t kUnixFileMode = 0100644;

class Out {
 public:
  explicit Out(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  void U16(uint16_t v) {
    uint8_t b[2];
    Common::PutLE16(b, v);
    bytes_.insert(bytes_.end(), b, b + 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    Common::PutLE32(b, v);
    bytes_.insert(bytes_.end(), b, b + 4);
  }
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }

 private:
  std::vector<uint8_t>& bytes_;
};

bool Deflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, std::string& why) {
  z_stream zs{};
  // Raw deflate: the zip headers carry what the zlib wrapper would.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    why = "deflateInit2 failed";
    return false;
  }
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    why = std::string("deflate failed: ") + (zs.msg ? zs.msg : std::to_string(rc));
    return false;
  }
  out.resize(produced);
  return true;
}

struct Placed {
  uint32_t crc;
  uint32_t packedSize;
  uint32_t size;
  uint32_t localOffset;
};

}  // namespace

bool BuildZip(const std::vector<ZipItem>& items, std::vector<uint8_t>& archive, std::string& why) {
  archive.clear();
  Out out(archive);
  std::vector<Placed> placed;
  if (items.size() > 0xFFFF) {
    why = "too many items for a zip without 64-bit extensions";
    return false;
  }
  for (const ZipItem& item : items) {
    if (item.name.empty() || item.name.size() > 0xFFFF) {
      why = "item name of unusable length";
      return false;
    }
    // Stay clear of the 64-bit markers (0xFFFFFFFF) in every size field.
    if (item.data.size() >= 0xFFFFFFFFu) {
      why = "item " + item.name + " is too large";
      return false;
    }
    std::vector<uint8_t> packed;
    if (!Deflate(item.data, packed, why)) return false;
    if (static_cast<uint64_t>(archive.size()) + 30 + item.name.size() + packed.size() >=
        0xFFFFFFFFu) {
      why = "archive too large for a zip without 64-bit extensions";
      return false;
    }
    Placed p;
    p.crc = static_cast<uint32_t>(
        crc32(crc32(0, Z_NULL, 0), item.data.data(), static_cast<uInt>(item.data.size())));
    p.packedSize = static_cast<uint32_t>(packed.size());
    p.size = static_cast<uint32_t>(item.data.size());
    p.localOffset = static_cast<uint32_t>(archive.size());
    placed.push_back(p);

    out.U32(kLocalHeaderSig);
    out.U16(kVersionNeeded);
    out.U16(0);  // flags
    out.U16(kMethodDeflate);
    out.U16(kDosTime);
    out.U16(kDosDate);
    out.U32(p.crc);
    out.U32(p.packedSize);
    out.U32(p.size);
    out.U16(static_cast<uint16_t>(item.name.size()));
    out.U16(0);  // extra field length
    out.Bytes(item.name.data(), item.name.size());
    out.Bytes(packed.data(), packed.size());
  }

  const uint64_t directoryOffset = archive.size();
  for (size_t i = 0; i < items.size(); ++i) {
    const ZipItem& item = items[i];
    const Placed& p = placed[i];
    out.U32(kCentralHeaderSig);
    out.U16(kVersionMadeBy);
    out.U16(kVersionNeeded);
    out.U16(0);  // flags
    out.U16(kMethodDeflate);
    out.U16(kDosTime);
    out.U16(kDosDate);
    out.U32(p.crc);
    out.U32(p.packedSize);
    out.U32(p.size);
    out.U16(static_cast<uint16_t>(item.name.size()));
    out.U16(0);  // extra field length
    out.U16(0);  // comment length
    out.U16(0);  // disk number start
    out.U16(0);  // internal attributes
    out.U32(kUnixFileMode << 16);
    out.U32(p.localOffset);
    out.Bytes(item.name.data(), item.name.size());
  }
  const uint64_t directorySize = archive.size() - directoryOffset;
  if (static_cast<uint64_t>(archive.size()) + 22 >= 0xFFFFFFFFu) {
    why = "archive too large for a zip without 64-bit extensions";
    return false;
  }

  out.U32(kEndRecordSig);
  out.U16(0);  // this disk
  out.U16(0);  // disk with the directory
  out.U16(static_cast<uint16_t>(items.size()));
  out.U16(static_cast<uint16_t>(items.size()));
  out.U32(static_cast<uint32_t>(directorySize));
  out.U32(static_cast<uint32_t>(directoryOffset));
  out.U16(0);  // comment length
  return true;
}

}  // namespace MsgZip
