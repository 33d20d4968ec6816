// The host stand-in: loading a plug-in, asking its version, and what it says
// when the plug-in or an export is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/hostlibs/hostlibs_support.h"

namespace HostlibsTest {
namespace {

TEST(HostTest, InfoOnPlugins) {
  const std::string plugin = CORVANE_TEST_PLUGIN;
  const std::string noExports = CORVANE_TEST_NO_EXPORT_LIB;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errPart;
  } cases[] = {
      {"default command", {"--lib", plugin}, 0, "plugin version 1\n", "loaded " + plugin + "\n"},
      {"info", {"--lib", plugin, "info"}, 0, "plugin version 1\n", "loaded " + plugin + "\n"},
      {"library without the export",
       {"--lib", noExports},
       1,
       "",
       "loaded " + noExports + "\ncorvane_host: info: " + noExports + ": not exported: ComponentGetPluginVersion\n"},
      {"missing library", {"--lib", "/nonexistent/libCorvaneEx.so"}, 1, "",
       "/nonexistent/libCorvaneEx.so: cannot open shared object file"},
      {"unknown command", {"--lib", plugin, "frobnicate"}, 2, "", "unknown command: frobnicate"},
      {"--lib without a path", {"--lib"}, 2, "", "--lib needs a value (PATH)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{CORVANE_TEST_HOST};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.what << ": " << r.err;
  }
}

TEST(HostTest, HelpListsTheCommands) {
  RunResult r = RunProgram({CORVANE_TEST_HOST, "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("info"), std::string::npos) << r.out;
}

// Without --lib the host takes libCorvaneEx.so from the lib folder beside its
// own bin folder, found through its own executable's path.
TEST(HostTest, DefaultPluginBesideTheProgram) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "lib");
  fs::copy_file(CORVANE_TEST_HOST, dir / "bin/corvane_host");
  fs::copy_file(CORVANE_TEST_PLUGIN, dir / "lib/libCorvaneEx.so");
  fs::copy_file(CORVANE_TEST_DRAVENEL, dir / "lib/libdravenel.so");
  // The runtime's message table comes from the resource store.
  fs::copy_file(CORVANE_TEST_NO_EXPORT_LIB, dir / "lib/libpellicor.so");
  RunResult r = RunProgram({dir / "bin/corvane_host", "info"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "plugin version 1\n");
  EXPECT_EQ(r.err, "loaded " + dir.Path() + "/bin/../lib/libCorvaneEx.so\n");

  // With nothing there it falls back to the loader's search by the bare name
  // (which may or may not find a plug-in, depending on the build tree).
  fs::remove(dir / "lib/libCorvaneEx.so");
  RunResult byName = RunProgram({dir / "bin/corvane_host"});
  const bool loaded = byName.err.rfind("loaded libCorvaneEx.so\n", 0) == 0;
  const bool refused =
      byName.status == 1 &&
      byName.err.rfind("corvane_host: libCorvaneEx.so: cannot open shared object file", 0) == 0;
  EXPECT_TRUE(loaded || refused) << byName.out << byName.err;
}

}  // namespace
}  // namespace HostlibsTest
