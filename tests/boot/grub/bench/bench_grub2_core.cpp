// The LZMA part of core.img made by grub-mkimage, minimal (biosdisk,
// part_msdos, ext2) and large (as many of /usr/lib/grub/i386-pc's modules
// as grub-mkimage takes), decoded and re-encoded with the settings the core
// image reader and writer use, beside xz --format=lzma decoding the same
// stream and encoding the same bytes with the same settings, interleaved:
// each round runs the two in turn, the order changing every round.
// Counters: the medians and their ratio. A program to run by hand, not a
// test.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/lzma/lzma_codec.h"
#include "tests/support/bench_interleave.h"
#include "tests/support/process.h"

namespace {

const char kModules[] = "/usr/lib/grub/i386-pc";
const uint8_t kProps[5] = {0x5D, 0x00, 0x00, 0x01, 0x00};

struct Core {
  std::string stream;  // the raw LZMA part
  std::string part;    // what it decodes to
};

std::string ReadAll(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"cat", path});
  if (r.status != 0) throw std::runtime_error("cannot read " + path);
  return r.out;
}

bool MakeImage(const std::string& out, const std::vector<std::string>& modules) {
  std::vector<std::string> argv{"grub-mkimage", "-O", "i386-pc", "-d", kModules, "-p", "/boot/grub", "-o", out};
  argv.insert(argv.end(), modules.begin(), modules.end());
  return TestSupport::RunProgram(argv).status == 0;
}

// The core of `modules`, or with `greedy` as many of the folder's modules
// as fit, taken twenty at a time.
Core MakeCore(const std::vector<std::string>& modules, bool greedy) {
  TestSupport::TempDir dir("corvane-grub2-bench");
  const std::string out = dir / "core.img";
  std::vector<std::string> taken = modules;
  if (greedy) {
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(kModules))
      if (entry.path().extension() == ".mod") all.push_back(entry.path().stem().string());
    std::sort(all.begin(), all.end());
    for (size_t at = 0; at < all.size(); at += 20) {
      std::vector<std::string> more = taken;
      more.insert(more.end(), all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(std::min(all.size(), at + 20)));
      if (MakeImage(out, more)) taken = more;
    }
  }
  if (!MakeImage(out, taken)) throw std::runtime_error("grub-mkimage failed");
  const std::string image = ReadAll(out);
  const uint32_t compressed = Common::GetLE32(image.data() + 512 + 8);
  const uint32_t uncompressed = Common::GetLE32(image.data() + 512 + 12);
  Core core;
  core.stream = image.substr(512 + 0xB20, compressed);
  core.part.assign(uncompressed, '\0');
  size_t produced = uncompressed, consumed = compressed;
  if (Lzma::LzmaUncompress(reinterpret_cast<uint8_t*>(&core.part[0]), &produced,
                           reinterpret_cast<const uint8_t*>(core.stream.data()), &consumed, kProps, 5) != 0 ||
      produced != uncompressed)
    throw std::runtime_error("the stream does not decode");
  return core;
}

std::string AloneHeader(uint64_t size) {
  std::string header(reinterpret_cast<const char*>(kProps), 5);
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>(size >> (8 * i)));
  return header;
}

const Core& CoreOf(bool large) {
  static const Core minimal = MakeCore({"biosdisk", "part_msdos", "ext2"}, false);
  static const Core big = MakeCore({"biosdisk", "part_msdos", "ext2"}, true);
  return large ? big : minimal;
}

void BM_DecodeBesideXz(benchmark::State& state) {
  const Core& core = CoreOf(state.range(0) != 0);
  const std::string alone = AloneHeader(core.part.size()) + core.stream;
  std::vector<uint8_t> out(core.part.size());
  BenchSupport::Interleave(
      state,
      [&] {
        size_t produced = out.size(), consumed = core.stream.size();
        if (Lzma::LzmaUncompress(out.data(), &produced, reinterpret_cast<const uint8_t*>(core.stream.data()),
                                 &consumed, kProps, 5) != 0)
          throw std::runtime_error("decode");
      },
      [&] {
        if (TestSupport::RunProgram({"xz", "--format=lzma", "-dc"}, alone).status != 0) throw std::runtime_error("xz");
      },
      "xz_median_ms");
  state.counters["part_bytes"] = static_cast<double>(core.part.size());
}
BENCHMARK(BM_DecodeBesideXz)->Arg(0)->Arg(1)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_EncodeBesideXz(benchmark::State& state) {
  const Core& core = CoreOf(state.range(0) != 0);
  std::vector<uint8_t> out(core.part.size());
  BenchSupport::Interleave(
      state,
      [&] {
        size_t produced = out.size(), propsSize = 5;
        uint8_t props[5];
        if (Lzma::LzmaCompress(out.data(), &produced, reinterpret_cast<const uint8_t*>(core.part.data()),
                               core.part.size(), props, &propsSize, 5, 0x10000, 3, 0, 2, -1, 1) != 0)
          throw std::runtime_error("encode");
      },
      [&] {
        if (TestSupport::RunProgram({"xz", "--format=lzma", "--lzma1=preset=5,dict=64KiB,lc=3,lp=0,pb=2", "-c"},
                                    core.part)
                .status != 0)
          throw std::runtime_error("xz");
      },
      "xz_median_ms");
  state.counters["part_bytes"] = static_cast<double>(core.part.size());
}
BENCHMARK(BM_EncodeBesideXz)->Arg(0)->Arg(1)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
