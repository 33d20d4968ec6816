// The share lists beside the reference clients over the same servers: the
// export list of an nfs-ganesha with 1,000 exports by the MOUNT client
// beside `showmount -e`, and the share list of an smbd with 200 shares by
// the host-services browser beside `smbclient -L`. Each pair runs
// interleaved; ours must take no longer than the reference (a ratio of at
// most 1.0). A program to run by hand, not a test.
#include <benchmark/benchmark.h>

#include <memory>

#include "hostlibs/meskiv/meskiv.h"
#include "mount/network/mount_protocol.h"
#include "mount/network/share_browser.h"
#include "tests/mount/network/net_servers.h"

namespace {

NetTest::NfsServer* g_nfs = nullptr;
NetTest::SmbServer* g_smb = nullptr;
Network::BrowseNode* g_host = nullptr;

void QueryExports(benchmark::State& state) {
  if (!g_nfs) return state.SkipWithError("no NFS server");
  for (auto _ : state) {
    std::vector<std::string> exports;
    if (!NfsDetails::QueryExports("127.0.0.1", exports) || exports.size() < 1000) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(exports);
  }
}

void Showmount(benchmark::State& state) {
  if (!g_nfs) return state.SkipWithError("no NFS server");
  for (auto _ : state) benchmark::DoNotOptimize(g_nfs->Showmount());
}

void SmbShareList(benchmark::State& state) {
  if (!g_smb) return state.SkipWithError("no SMB server");
  for (auto _ : state) {
    Common::Error e;
    std::unique_ptr<Network::ShareBrowser::Iterator> it(Network::NetworkBrowser().ShareIterator(g_host, e));
    int n = 0;
    for (; it && it->Current(); it->Next()) ++n;
    if (n < 200) state.SkipWithError("list failed");
  }
}

void SmbclientList(benchmark::State& state) {
  if (!g_smb) return state.SkipWithError("no SMB server");
  for (auto _ : state) benchmark::DoNotOptimize(g_smb->List());
}

// Interleaved: ours, the reference, ours, the reference.
BENCHMARK(QueryExports)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(Showmount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(SmbShareList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(SmbclientList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(QueryExports)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(Showmount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(SmbShareList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(SmbclientList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> names;
  for (int i = 0; i < 999; ++i) names.push_back("e" + std::to_string(i));
  auto nfs = std::make_unique<NetTest::NfsServer>();
  const std::string nfsWhy = nfs->Start(names);
  if (nfsWhy.empty())
    g_nfs = nfs.get();
  else
    std::fprintf(stderr, "NFS rows skipped: %s\n", nfsWhy.c_str());
  auto smb = std::make_unique<NetTest::SmbServer>();
  smb->extraShares = 200;
  const std::string smbWhy = smb->Start();
  if (smbWhy.empty()) {
    g_smb = smb.get();
    const std::string hosts = "WORKGROUP=127.0.0.1:" + std::to_string(smb->Port());
    MeskivAddSmbHosts(hosts.c_str());
    g_host = Network::NetworkBrowser().ResolveHost(u"127.0.0.1", nullptr);
  } else {
    std::fprintf(stderr, "SMB rows skipped: %s\n", smbWhy.c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
