// libFuzzer target of the host packet loaders. The first input byte picks
// the loader, the second the version the reader starts at, the rest is the
// packet (text or binary). Any packet must load or be refused without a
// crash, a leak or a hang; a record that loaded is written to a packet that
// loads again with every field required, and from then on writing and
// loading change no byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/support/packet_loaders.h"
#include "fuzz/support/tree_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const std::vector<FuzzSupport::PacketLoader>& loaders = FuzzSupport::PacketLoaders();
  const FuzzSupport::PacketLoader& loader = loaders[data[0] % loaders.size()];
  const uint64_t version = data[1] % 7;
  const FuzzSupport::Bytes packet(data + 2, data + size);

  FuzzSupport::Bytes first;
  if (!loader.run(packet, version, &first) || first.empty()) return 0;
  FuzzSupport::Bytes second;
  FuzzSupport::Check(loader.run(first, 5, &second));
  FuzzSupport::Bytes third;
  FuzzSupport::Check(loader.run(second, 5, &third));
  FuzzSupport::Check(second == third);
  return 0;
}
