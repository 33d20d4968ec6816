// The file-management add-on: the names it casts to, the providers it lists
// with their flags, and which URIs a provider's Vfs can open; and the same
// list through the real plug-in, as corvane_host's vfs-providers shows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/text.h"
#include "tests/support/process.h"
#include "vfs/addon/addon.h"

namespace addon_cases {

using FileManagement::Addon::VfsAddon;
using FileManagement::Addon::VfsAddonImpl;
using FileManagement::Addon::VfsProvider;

struct Collected : FileManagement::Addon::VfsProviderSink {
  void Add(const boost::shared_ptr<VfsProvider>& provider) override { providers.push_back(provider); }
  std::vector<boost::shared_ptr<VfsProvider>> providers;
};

struct NoCredentials : FileManagement::Addon::CredentialsSource {
  FileManagement::LoginCredentials GetCredentials(const std::u16string&) override {
    ++asked;
    return {};
  }
  int asked = 0;
};

TEST(VfsAddon, CastsToItsTwoNamesOnly) {
  VfsAddonImpl addon;
  struct Row {
    const char* name;
    void* expected;
  };
  const Row rows[] = {
      {"PN6Common13DynamicCasterE", static_cast<Common::DynamicCaster*>(&addon)},
      {"PN14FileManagement5Addon8VfsAddonE", static_cast<VfsAddon*>(&addon)},
      {"N14FileManagement5Addon8VfsAddonE", nullptr},
      {typeid(Core::Addon*).name(), nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Row& row : rows) EXPECT_EQ(addon.Cast(row.name), row.expected) << (row.name ? row.name : "null");
  EXPECT_EQ(addon.GetName(), "VfsAddon");
  EXPECT_TRUE(addon.IsAvailable());
}

TEST(VfsAddon, ListsTheRegisteredPrefixesInOrderAndTheirVfsesOpenWhatTheirProviderTakes) {
  VfsAddonImpl addon;
  Collected sink;
  addon.EnumerateProviders(sink);
  std::vector<std::pair<std::string, uint32_t>> listed;
  for (const auto& p : sink.providers) listed.emplace_back(Common::ToUtf8(p->GetPrefix()), p->GetFlags());
  const std::vector<std::pair<std::string, uint32_t>> expected{{"avfs:/local", 0x2}, {"avfs:/localos", 0x1}};
  ASSERT_EQ(listed, expected);

  boost::shared_ptr<NoCredentials> credentials(new NoCredentials);
  struct Row {
    size_t provider;
    std::u16string uri;
    bool opens;
  };
  const Row rows[] = {
      {0, u"smb://anything/at/all", true},  // the local Vfs opens every URI
      {0, u"%zz", true},
      {1, u"avfs:/localos", true},
      {1, u"avfs:/localos?/etc", true},
      {1, u"file:///etc", false},
      {1, u"avfs:/nope", false},
      {1, u"avfs:/localos?%zz", false},
      {1, u"", false},
  };
  std::vector<boost::shared_ptr<FileManagement::Addon::Vfs>> vfses(sink.providers.size());
  for (size_t i = 0; i < sink.providers.size(); ++i)
    ASSERT_FALSE(sink.providers[i]->CreateVfs(credentials, vfses[i]).Failed());
  for (const Row& row : rows)
    EXPECT_EQ(vfses[row.provider]->CanOpen(row.uri), row.opens) << Common::ToUtf8(row.uri);
  EXPECT_EQ(credentials->asked, 0) << "CanOpen asks for no credentials";
}

TEST(VfsAddon, ThePluginsProvidersAsTheHostListsThem) {
  struct Row {
    const char* esx;
    std::string out;
  };
  // The disk manager is made when the host loads the plug-in, and with it
  // the browsing provider of image volumes.
  const Row rows[] = {
      {nullptr, "avfs:/dmx 0x1\navfs:/local 0x2\navfs:/localos 0x1\n"},
      {"1", "avfs:/dmx 0x1\navfs:/localos 0x1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.esx ? row.esx : "unset");
    if (row.esx) setenv("esx_appliance", row.esx, 1);
    const TestSupport::RunResult r =
        TestSupport::RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "vfs-providers"});
    unsetenv("esx_appliance");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.out);
  }
  const TestSupport::RunResult extra =
      TestSupport::RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN, "vfs-providers", "x"});
  EXPECT_NE(extra.status, 0);
}

}  // namespace addon_cases
