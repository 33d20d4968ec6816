// corvane_host against the real plug-in: registering its components, routine
// requests as text and binary packets, the replies, and the command line of
// the routine commands with their error texts and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_packet_writer.h"
#include "tests/support/process.h"
#include "tests/support/sanitizer.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;
using TestSupport::TempDir;
namespace fs = std::filesystem;

const std::string kPlugin = CORVANE_TEST_REAL_PLUGIN;

RunResult Host(std::vector<std::string> args) {
  args.insert(args.begin(), {CORVANE_TEST_HOST, "--lib", kPlugin});
  return RunProgram(args);
}

void Write(const fs::path& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// A sparse file of `bytes`, partitioned by the sfdisk script `table` when
// one is given.
void MakeImage(const std::string& path, uint64_t bytes, const std::string& table = "") {
  Write(path, "");
  fs::resize_file(path, bytes);
  if (!table.empty()) ASSERT_EQ(RunProgram({"sfdisk", "-q", path}, table).status, 0);
}

std::string Binary(const std::string& text) {
  buf_ifile<char> in(text.data(), static_cast<uint32_t>(text.size()));
  std::unique_ptr<xml_parser::tag> root;
  uint32_t line = 0;
  uint32_t column = 0;
  EXPECT_TRUE(xml_parser::ParseDocument(root, in, line, column)) << text;
  if (!root) return std::string();
  buf_ofile<unsigned char> out;
  xml_parser::binary_writer(*root).Write(out);
  const std::vector<unsigned char>& bytes = out.Data();
  return std::string(bytes.begin(), bytes.end());
}

TEST(HostProgramTest, RegistersTheThreeComponentsInOrder) {
  RunResult r = Host({"components"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "loaded " + kPlugin + "\n");
  EXPECT_EQ(r.out,
            "187 \"Disk manager local, zo_api 2\" 5.1 stub\n"
                "  casts: PN6Common13DynamicCasterE PN19ComponentManagement9ComponentE "
                "PN16DiskManagementEx18DiskManagerMounterE\n"
                "367 \"Sectoria Manager 2\" 1.1 stub\n"
                "  casts: PN6Common13DynamicCasterE PN19ComponentManagement9ComponentE "
                "PN16DiskManagementEx15SectoriaManagerE\n"
                "207 \"RebootManager\" 1.1 no stub\n"
                "  casts: PN6Common13DynamicCasterE PN19ComponentManagement9ComponentE "
                "PN16RebootManagement13RebootManagerE\n"
                "add-ons 1\n");
}

TEST(HostProgramTest, PluginWithoutTheRegistrationExports) {
  RunResult r = RunProgram({CORVANE_TEST_HOST, "--lib", CORVANE_TEST_PLUGIN, "components"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "loaded " + std::string(CORVANE_TEST_PLUGIN) + "\ncorvane_host: components: " +
                       CORVANE_TEST_PLUGIN + ": not exported: ComponentInitializePlugin\n");
}

// Every routine by name reaches its component through its stub and answers
// with its reply packet (the disk manager's on a machine without disks, the
// sector editor's stand-in refusing); numbers the stubs do not know are
// refused before anything runs.
TEST(HostProgramTest, RoutinesByNameAndUnknownNumbers) {
  const std::string kRefused = "the request was refused: ERROR_UNKNOWN_COMPONENT_METHOD (0xAD000B)";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPart;       // empty: no error line
    std::string replyElement;  // empty: the stub refused, no reply
  } cases[] = {
      {{"call", "DiskManagerEx", "GetView"}, 0, "", "reply_DiskManagerEx_GetView"},
      {{"call", "DiskManagerEx", "IsRebootRequired"}, 0, "", "reply_DiskManagerEx_IsRebootRequired"},
      {{"call", "SectoriaManager", "Read"}, 1, "corvane_host: call: Read: ZOAPI object cannot be found. (0x16F0006)\n",
       "reply_SectoriaManager_Read"},
      {{"call", "DiskManagerEx", "0"}, 1, "corvane_host: call: 0: " + kRefused + "\n", ""},
      {{"call", "DiskManagerEx", "15"}, 1, "corvane_host: call: 15: " + kRefused + "\n", ""},
      {{"call", "SectoriaManager", "1"}, 1, "corvane_host: call: 1: " + kRefused + "\n", ""},
  };
  for (const Case& c : cases) {
    RunResult r = Host(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2] << ": " << r.err;
    // One line for the error, after what was loaded; no trace line.
    EXPECT_EQ(r.err, "loaded " + kPlugin + "\n" + c.errPart) << c.args[2];
    if (c.replyElement.empty()) {
      EXPECT_EQ(r.out, "") << c.args[2];
    } else {
      EXPECT_NE(r.out.find("<" + c.replyElement + ">"), std::string::npos) << r.out;
    }
    if (c.status == 0) {
      EXPECT_NE(r.out.find("<result>AQ==</result>"), std::string::npos) << "success: " << r.out;
    }
  }
}

// The requests the host sends and the replies it gets are well-formed
// packets, and the binary form of a request answers as its text does.
TEST(HostProgramTest, TextAndBinaryRequestsGiveTheSameReply) {
  TempDir dir;
  // The reply of this routine holds no fresh view identifier, so both
  // forms must give it byte for byte.
  const std::string request =
      "<XML_SERIALIZER><request_DiskManagerEx_IsRebootRequired><view/><mode><RebootMode>NEEDED_AFTER</RebootMode>"
      "</mode></request_DiskManagerEx_IsRebootRequired></XML_SERIALIZER>";
  Write(dir / "reboot.xml", request);
  Write(dir / "reboot.bxml", Binary(request));
  fs::create_directories(dir / "text");
  fs::create_directories(dir / "binary");
  RunResult text = Host({"--packets", dir / "text", "call", "DiskManagerEx", "IsRebootRequired", "--request",
                         dir / "reboot.xml"});
  RunResult binary = Host({"--packets", dir / "binary", "call", "DiskManagerEx", "IsRebootRequired", "--request",
                           dir / "reboot.bxml"});
  RunResult converted =
      Host({"call", "DiskManagerEx", "IsRebootRequired", "--request", dir / "reboot.xml", "--bxml"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("<mode><RebootMode>NOT_NEEDED</RebootMode></mode>"), std::string::npos) << text.out;
  EXPECT_EQ(binary.status, text.status);
  EXPECT_EQ(binary.out, text.out);
  EXPECT_EQ(binary.err, text.err);
  EXPECT_EQ(converted.out, text.out);
  EXPECT_TRUE(fs::exists(dir / "binary/00-request.bxml"));
  for (const char* kept : {"text/00-request.xml", "text/00-reply.xml", "binary/00-reply.xml"}) {
    ASSERT_TRUE(fs::exists(dir / kept)) << kept;
    RunResult lint = RunProgram({"xmllint", "--noout", dir / kept});
    EXPECT_EQ(lint.status, 0) << kept << ": " << lint.err;
  }
}

// The packets of the view command, kept as sent: the host's own GetView
// request passes the XML checker too.
TEST(HostProgramTest, ViewSendsAWellFormedRequest) {
  TempDir dir;
  RunResult r = Host({"--packets", dir.Path(), "view"});
  EXPECT_EQ(r.status, 0) << r.err;
  // No disk without an image; the running system alone, on no partition.
  EXPECT_EQ(r.out.find("disk "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("\nsystem 0: ", 0), 0u) << r.out;
  for (const char* kept : {"00-request.xml", "00-reply.xml"}) {
    RunResult lint = RunProgram({"xmllint", "--noout", dir / kept});
    EXPECT_EQ(lint.status, 0) << kept << ": " << lint.err;
  }
}

// Bad command lines are refused before the plug-in is asked anything, with
// status 2 and one line naming the flag; files that cannot be used name the
// file, with status 1.
TEST(HostProgramTest, CommandLineErrors) {
  TempDir dir;
  Write(dir / "broken.xml", "<XML_SERIALIZER><request_DiskManagerEx_GetView>");
  const std::vector<std::string> create = {"create-volume", "--disk", "0"};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errLine;  // the whole last line of stderr
  } cases[] = {
      {{"call"}, 2, "corvane_host: call: missing argument: COMPONENT ROUTINE [--request FILE] [--bxml] [--version N] [--commit]"},
      {{"call", "DiskManagerEx", "Frobnicate"}, 2, "corvane_host: call: no routine Frobnicate of component DiskManagerEx"},
      {{"call", "RebootManager", "1"}, 2, "corvane_host: call: no routine 1 of component RebootManager"},
      {{"call", "DiskManagerEx", "GetView", "--version", "x"}, 2,
       "corvane_host: call: --version needs a whole number, not \"x\""},
      {{"call", "DiskManagerEx", "GetView", "--bogus"}, 2, "corvane_host: call: unknown flag: --bogus"},
      {{"call", "DiskManagerEx", "GetView", "--bxml", "--bxml"}, 2, "corvane_host: call: flag given twice: --bxml"},
      {{"call", "DiskManagerEx", "GetView", "--bxml=1"}, 2, "corvane_host: call: flag takes no value: --bxml"},
      {{"call", "DiskManagerEx", "GetView", "--request", dir / "missing.xml"},
       1,
       "corvane_host: call: " + (dir / "missing.xml") + ": No such file or directory"},
      {{"call", "DiskManagerEx", "GetView", "--request", dir / "broken.xml", "--bxml"},
       1,
       "corvane_host: call: " + (dir / "broken.xml") + ": not a well-formed document (line 1, column 48)"},
      {{"view", "--yaml"}, 2, "corvane_host: view: unknown flag: --yaml"},
      {{"view", "--json", "--json"}, 2, "corvane_host: view: flag given twice: --json"},
      {{"components", "extra"}, 2, "corvane_host: components: unexpected argument: extra"},
      {{"create-volume"}, 2, "corvane_host: create-volume: missing flag: --disk N"},
      {create, 2, "corvane_host: create-volume: missing flag: --free K or --start S"},
      {{"create-volume", "--disk", "x", "--free", "0"}, 2,
       "corvane_host: create-volume: --disk needs a whole number, not \"x\""},
      {{"create-volume", "--disk", "-1", "--free", "0"}, 2,
       "corvane_host: create-volume: --disk needs a whole number, not \"-1\""},
      {{"create-volume", "--disk", "0", "--free"}, 2, "corvane_host: create-volume: --free needs a value (K)"},
      {{"create-volume", "--disk", "0", "--disk", "1", "--free", "0", "--commit"}, 2,
       "corvane_host: create-volume: flag given twice: --disk"},
      {{"create-volume", "--disk", "0", "--free", "0", "--commit", "--commit"}, 2,
       "corvane_host: create-volume: flag given twice: --commit"},
      {{"create-volume", "--disk", "0", "--free", "0", "--start", "2048"}, 2,
       "corvane_host: create-volume: conflicting flags: --free and --start"},
      {{"create-volume", "--disk", "0", "--free", "0", "--primary", "--logical"}, 2,
       "corvane_host: create-volume: conflicting flags: --primary and --logical"},
      {{"create-volume", "--disk", "0", "--free", "0", "--size", "0"}, 2,
       "corvane_host: create-volume: --size: \"0\" is less than one sector"},
      {{"create-volume", "--disk", "0", "--free", "0", "--size", "10X"}, 2,
       "corvane_host: create-volume: --size: \"10X\" is not a size (sectors, or a number with K, M, G, T, P, KiB, "
       "MiB, ..., KB, MB, ...)"},
      {{"create-volume", "--disk", "0", "--start", "1MiBs"}, 2,
       "corvane_host: create-volume: --start: \"1MiBs\" is not a size (sectors, or a number with K, M, G, T, P, "
       "KiB, MiB, ..., KB, MB, ...)"},
      {{"create-volume", "--disk", "0", "--free", "0", "--letter", "E"}, 2,
       "corvane_host: create-volume: unknown flag: --letter"},
      {{"frobnicate"}, 2, "corvane_host: unknown command: frobnicate (corvane_host --help lists them)"},
      {{"--bogus", "view"}, 2, "corvane_host: unknown flag: --bogus (corvane_host --help lists them)"},
      {{"--packets", dir.Path(), "--packets", dir.Path(), "view"}, 2, "corvane_host: flag given twice: --packets"},
      {{"-v", "-v", "view"}, 2, "corvane_host: flag given twice: -v"},
      {{"--image", (dir / "a.img") + ":1000", "view"}, 2,
       "corvane_host: " + (dir / "a.img") + ":1000: the sector size must be 512, 2048 or 4096"},
      {{"--image"}, 2, "corvane_host: --image needs a value (PATH[:SECTORSIZE])"},
      {{"--packets"}, 2, "corvane_host: --packets needs a value (DIR)"},
  };
  for (const Case& c : cases) {
    // The global --lib comes first, so a repeated one is its own case.
    RunResult r = Host(c.args);
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    std::string last = r.err;
    if (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    EXPECT_EQ(last, c.errLine) << what;
    EXPECT_EQ(r.out, "") << what;
  }
  RunResult twice = RunProgram({CORVANE_TEST_HOST, "--lib", kPlugin, "--lib", kPlugin, "view"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "corvane_host: flag given twice: --lib\n");
}

// Every command answers --help with its usage on standard output, status 0,
// whatever else its line holds; --version names the build and the plug-in's
// interface version.
TEST(HostProgramTest, HelpOfEveryCommandAndVersion) {
  for (const char* command : {"info", "components", "call", "view", "create-volume"}) {
    for (const std::vector<std::string>& rest :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"--disk", "x", "--bogus", "-h"}}) {
      std::vector<std::string> args = {command};
      args.insert(args.end(), rest.begin(), rest.end());
      RunResult r = Host(args);
      EXPECT_EQ(r.status, 0) << command << r.err;
      EXPECT_EQ(r.out.rfind(std::string("usage: corvane_host [GLOBAL FLAGS] ") + command, 0), 0u) << r.out;
      EXPECT_NE(r.out.find("--help"), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find("corvane_host:"), std::string::npos) << r.err;
    }
  }
  RunResult create = Host({"create-volume", "--help"});
  for (const char* flag : {"--disk N", "--free K", "--start S", "--size SIZE", "--type T", "--primary", "--logical",
                           "--commit", "1M = 1MiB"})
    EXPECT_NE(create.out.find(flag), std::string::npos) << flag << "\n" << create.out;
  RunResult global = Host({"--help"});
  EXPECT_EQ(global.status, 0);
  for (const char* word : {"--version", "-v, --verbose", "--image PATH[:SECTORSIZE]", "create-volume", "view"})
    EXPECT_NE(global.out.find(word), std::string::npos) << word << "\n" << global.out;

  RunResult version = Host({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out.rfind("corvane_host ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("plug-in " + kPlugin + ": interface version 1 (this host speaks 1)\n"),
            std::string::npos)
      << version.out;
  EXPECT_EQ(version.out.find('\n'), version.out.find("\nplug-in ")) << "the build's version is one line";
}

// Every command pays for what loading the plug-in loads. The SMB client and
// the hundred libraries behind it (about 25 ms a command) come only with a
// share listing, the RPC library and the Kerberos ones behind it (near a
// millisecond) only with an NFS listing; the dynamic loader's own list of
// the files it loads shows whether they came with the plug-in.
TEST(HostProgramTest, LoadingThePluginLeavesTheShareClientsForTheirFirstListing) {
  const RunResult r = RunProgram({"env", "LD_DEBUG=files", CORVANE_TEST_HOST, "--lib", kPlugin, "--version"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.err.find("libCorvaneEx.so"), std::string::npos) << "no list of loaded files:\n" << r.err;
  ASSERT_NE(r.err.find("libmeskiv.so"), std::string::npos) << r.err;
  std::vector<std::string> left = {"libsmbclient", "samba", "libgnutls"};
  // A sanitizer build links the RPC library, whose XDR calls it intercepts.
  if (!TestSupport::kSanitized) left.insert(left.end(), {"libtirpc", "libkrb5", "libgssapi"});
  for (const std::string& library : left)
    EXPECT_EQ(r.err.find(library), std::string::npos) << library << " is loaded with the plug-in";
}

// Neither the host nor the plug-in's device library links libblkid: a run
// that probes no signature never loads it, and one that does (a format's
// check of what the partition holds) loads it then and answers as before.
TEST(HostProgramTest, LibblkidComesOnlyWithTheFirstSignatureProbe) {
  TempDir dir;
  const std::string image = dir / "swap.img";
  MakeImage(image, 8u << 20, "label: dos\nstart=2048, size=8192, type=83\n");
  const std::string swap = dir / "part.img";
  MakeImage(swap, 4u << 20);
  ASSERT_EQ(RunProgram({"mkswap", "-q", swap}).status, 0);
  ASSERT_EQ(RunProgram({"dd", "if=" + swap, "of=" + image, "bs=1M", "seek=1", "conv=notrunc", "status=none"}).status, 0);
  const std::string before = RunProgram({"sha256sum", image}).out;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // on standard error
    bool loads;
  } cases[] = {
      {{"--version"}, 0, "", false},
      {{"--image", image, "view"}, 0, "", false},
      {{"--image", image, "format-volume", "--disk", "0", "--partition", "1", "--fs", "fat32"}, 1,
       "partition 1 holds a swap signature (use --force to format over it)", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"env", "LD_DEBUG=files", CORVANE_TEST_HOST, "--lib", kPlugin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram(argv);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.status, c.status) << r.err;
    ASSERT_NE(r.err.find("libCorvaneEx.so"), std::string::npos) << "no list of loaded files:\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("file=libblkid.so.1") != std::string::npos, c.loads) << r.err;
  }
  EXPECT_EQ(RunProgram({"sha256sum", image}).out, before);
}

// An image that cannot be a disk is one line naming it and why; the run
// goes on with the others and ends with status 1.
TEST(HostProgramTest, ImagesThatCannotBeDisksAreNamedAndTheOthersServed) {
  TempDir dir;
  const std::string good = dir / "good.img";
  MakeImage(good, 8u << 20, "label: dos\nstart=2048, size=4096\n");
  Write(dir / "empty.img", "");
  Write(dir / "short.img", std::string(511, '\0'));
  Write(dir / "short4k.img", std::string(4095, '\0'));
  fs::create_directories(dir / "folder.img");
  ASSERT_EQ(RunProgram({"mkfifo", std::string(dir / "fifo.img")}).status, 0);
  Write(dir / "locked.img", std::string(4096, '\0'));
  fs::permissions(dir / "locked.img", fs::perms::none);
  // Whoever may read any file anyway (root) has no unreadable image.
  FILE* probe = std::fopen((dir / "locked.img").c_str(), "rb");
  const bool canLock = probe == nullptr;
  if (probe) std::fclose(probe);
  struct Case {
    std::string image;
    std::string reason;
  } cases[] = {
      {dir / "missing.img", "No such file or directory"},
      {std::string(dir / "empty.img"), "empty, not a disk image"},
      {std::string(dir / "short.img"), "shorter than one sector (511 bytes, sectors of 512)"},
      {std::string(dir / "short4k.img") + ":4096", "shorter than one sector (4095 bytes, sectors of 4096)"},
      {std::string(dir / "folder.img"), "a directory, not a disk image"},
      {std::string(dir / "fifo.img"), "a FIFO, not a disk image"},
      {std::string(dir / "locked.img"), "Permission denied"},
  };
  for (const Case& c : cases) {
    if (c.reason == "Permission denied" && !canLock) continue;
    const std::string path = c.image.substr(0, c.image.rfind(":4096") == std::string::npos ? c.image.size()
                                                                                           : c.image.rfind(":4096"));
    // Before and after a good image: neither place hides it.
    for (bool first : {true, false}) {
      std::vector<std::string> args = {"--image", first ? c.image : good, "--image",
                                       first ? good : c.image, "view", "--json"};
      RunResult r = Host(args);
      EXPECT_EQ(r.status, 1) << c.image << r.err;
      EXPECT_NE(r.err.find("corvane_host: " + path + ": " + c.reason + "\n"), std::string::npos) << r.err;
      RunResult disks = RunProgram(
          {"python3", "-c",
           "import json, sys\nfor d in json.load(sys.stdin)['disks']: print(d['disk'], d['image'], d['label'])"},
          r.out);
      EXPECT_EQ(disks.out, "0 " + good + " dos\n") << c.image << "\n" << r.out;
    }
  }
  // Nothing but bad images: no disk, and still status 1.
  RunResult none = Host({"--image", std::string(dir / "empty.img"), "view", "--json"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out.rfind("{\"disks\": [],\n \"systems\": [", 0), 0u) << none.out;
}

// The view lists disks in an order of its own: each still names its own
// image, whose table and identifier are the ones sfdisk reads there.
TEST(HostProgramTest, EachDiskNamesItsOwnImage) {
  TempDir dir;
  const std::string dos = dir / "small-dos.img", gpt = dir / "large-gpt.img";
  for (const auto& [image, bytes, script] :
       {std::make_tuple(dos, 32u << 20, "label: dos\nstart=2048, size=2048\n"),
        std::make_tuple(gpt, 48u << 20, "label: gpt\nstart=2048, size=4096\n")}) {
    Write(image, "");
    fs::resize_file(image, bytes);
    ASSERT_EQ(RunProgram({"sfdisk", "-q", image}, std::string(script)).status, 0);
  }
  for (const std::vector<std::string>& order : {std::vector<std::string>{gpt, dos}, std::vector<std::string>{dos, gpt}}) {
    RunResult r = Host({"--image", order[0], "--image", order[1], "view", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult disks = RunProgram(
        {"python3", "-c",
         "import json, sys\nfor d in json.load(sys.stdin)['disks']: print(d['image'], d['label'], d['id'])"},
        r.out);
    std::vector<std::string> seen;
    std::istringstream lines(disks.out);
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    ASSERT_EQ(seen.size(), 2u) << disks.out;
    for (const std::string& line : seen) {
      const std::string image = line.substr(0, line.find(' '));
      const RunResult json = RunProgram({"sfdisk", "--json", image});
      RunResult theirs = RunProgram(
          {"python3", "-c", "import json, sys\nt = json.load(sys.stdin)['partitiontable']; print(t['label'], t['id'])"},
          json.out);
      EXPECT_EQ(line, image + " " + theirs.out.substr(0, theirs.out.size() - 1));
    }
  }
}

// With an image named, the routines run against it. Without --commit, and
// on every error (a disk or free space the view does not have, a size larger
// than the space, an operation the engine refuses), the image is untouched.
TEST(HostProgramTest, CreateVolumeWithoutCommitWritesNothing) {
  TempDir dir;
  const fs::path image = dir / "disk.img";
  Write(image, "");
  fs::resize_file(image, 64u << 20);
  // Four primary partitions: a fifth primary in the gap between them cannot be.
  RunResult layout = RunProgram({"sfdisk", "-q", image.string()},
                                std::string("label: dos\nstart=2048, size=8192\nstart=10240, size=8192\n"
                                            "start=18432, size=8192\nstart=40960, size=8192\n"));
  ASSERT_EQ(layout.status, 0) << layout.err;
  const std::string before = RunProgram({"sha256sum", image.string()}).out;
  const std::string disk = image.string() + ":512";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string part;  // in stdout on success, in stderr otherwise
  } cases[] = {
      {{"view"}, 0, "\n  1    26624  40959   14336      7M -\n"},
      {{"view", "--json"},
       0,
       "\"free\": [\n    {\"free\": 0, \"start\": 1, \"end\": 2047, \"size\": 2047, \"bytes\": 1048064, "
       "\"extended\": false},\n    {\"free\": 1, \"start\": 26624, \"end\": 40959, \"size\": 14336, \"bytes\": "
       "7340032, \"extended\": false},"},
      {{"create-volume", "--disk", "1", "--free", "0"}, 1,
       "corvane_host: create-volume: the view has no disk 1 (1 disks)\n"},
      {{"create-volume", "--disk", "0", "--free", "3"}, 1,
       "corvane_host: create-volume: " + image.string() + ": disk 0 has no free space 3 (3 free spaces)\n"},
      {{"create-volume", "--disk", "0", "--free", "1", "--size", "14337", "--commit"},
       1,
       "corvane_host: create-volume: " + image.string() +
           ": --size 14337 (14337 sectors) is larger than the 14336 sectors free in the free space\n"},
      {{"create-volume", "--disk", "0", "--start", "40960"}, 1,
       "corvane_host: create-volume: " + image.string() + ": --start 40960: sector 40960 lies in no free space\n"},
      {{"create-volume", "--disk", "0", "--start", "26624", "--size", "7MiB", "--type", "zz"}, 1,
       "corvane_host: create-volume: " + image.string() +
           ": --type: \"zz\" is no dos type (a hex byte such as 83, or linux, swap, uefi, lvm, raid, extended)\n"},
      {{"create-volume", "--disk", "0", "--free", "1", "--type", "extended"}, 1,
       "corvane_host: create-volume: " + image.string() +
           ": --type extended: the engine makes the extended container itself (ask for --logical)\n"},
      {{"create-volume", "--disk", "0", "--free", "1", "--primary"}, 1,
       "corvane_host: create-volume: " + image.string() + ": --primary: every slot of the MBR is taken\n"},
      {{"create-volume", "--disk", "0", "--free", "1", "--commit"},
       1,
       "corvane_host: create-volume: " + image.string() +
           ": Apply: All MBR slots are already in use. (0x10840A)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--image", disk};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Host(args);
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.part), std::string::npos) << what << "\n" << r.out << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("new partition"), std::string::npos) << what << r.out;
    }
  }
  EXPECT_EQ(RunProgram({"sha256sum", image.string()}).out, before);
}

}  // namespace
