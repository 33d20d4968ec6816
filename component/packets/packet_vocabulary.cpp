#include "component/packets/packet_vocabulary.h"

#include "common/trace.h"

namespace DiskManagementEx {

bool GuidLess::operator()(const Guid& a, const Guid& b) const {
  if (a.data1 != b.data1) return a.data1 < b.data1;
  if (a.data2 != b.data2) return a.data2 < b.data2;
  if (a.data3 != b.data3) return a.data3 < b.data3;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return a.data4[i] < b.data4[i];
  return false;
}

}  // namespace DiskManagementEx

namespace Serialization {

void SaveInPlace(Serializer& serializer, const ElementInfo& info, uint32_t value) {
  SerializerElementGuard guard(serializer, info);
  serializer.Write(ElementInfo(""), value);
}

void LoadInPlace(Deserializer& deserializer, const ElementInfo& info, uint32_t& value) {
  DeserializerElementGuard guard(deserializer, info);
  deserializer.Read(ElementInfo(""), value);
}

namespace {
// The failure last traced on this thread, held so that its record cannot be
// reused: a failure climbing out of nested records is the same record at
// every level.
thread_local Common::Error gLastTraced;
}  // namespace

void TraceLoadFailure(const Common::Error& error) {
  if (error.Record() == nullptr || error.Record() == gLastTraced.Record()) return;
  gLastTraced = error;
  Common::TraceError(4, error);
}

}  // namespace Serialization
