// Credentials and a view's crypto information never reach the trace: a
// child process traces into a file through the event-trace stand-in while
// it saves, loads and fails to load records that carry them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/serialization/base64.h"
#include "common/serialization/credentials.h"
#include "common/trace.h"
#include "tests/component/packets/packet_samples.h"
#include "tests/component/packets/packet_testing.h"
#include "tests/support/process.h"

namespace {

using namespace PacketSamples;
using namespace PacketTesting;

// The same text in two encodings, because the trace is searched for the raw UTF-16 bytes as well
// as for UTF-8. Change both together, and keep the text odd enough not to turn up in a trace by
// chance.
const char16_t kPassword[] = u"Qx7-unusual-secret";
const char kPasswordUtf8[] = "Qx7-unusual-secret";

View SecretView() {
  View view = SampleView();
  view.LoginCredentials.password = kPassword;
  return view;
}

// The slice goes in as given, so a caller can spoil that one field while the credentials after it
// stay well formed.
Bytes IdentifierPacket(const std::string& slice) {
  return Fixture("<arg version=\"1\"><ID>10000001-0001-4000-0708-090A0B0C0D0E</ID><ArchiveUri>nfs://h/a</ArchiveUri>"
                 "<SliceID>" + slice + "</SliceID><LoginCredentials><UserName>" +
                 xml_parser::ToUtf8Text(EncodeCredentialText(u"backup")) + "</UserName><Password>" +
                 xml_parser::ToUtf8Text(EncodeCredentialText(kPassword)) +
                 "</Password></LoginCredentials></arg>");
}

// Runs in the death test's child. Failed steps leave with codes of their own, 3 to 8, so the
// status the parent reports tells which step broke; 0 is reached only past all of them.
void TraceWhileReading(const std::string& traceFile) {
  // Set before the library is loaded, so the path is there however early it is looked up.
  setenv("CORVANE_TRACE_FILE", traceFile.c_str(), 1);
  const std::string library = TestSupport::LibraryDir() + "/libquibbet.so";
  if (dlopen(library.c_str(), RTLD_NOW) == nullptr) std::_Exit(3);
  if (!Common::AttachHostTraceSinks()) std::_Exit(4);

  const Bytes packet = SaveAsElement(SecretView());
  View view;
  // Comparing the password proves that the reader really had the secret in hand; otherwise its
  // absence from the trace would mean little.
  if (LoadAsElement(packet, view) != 0 || view.LoginCredentials.password != kPassword) std::_Exit(5);
  // A later field broken, and an enumeration that is no name: both traced.
  Bytes broken = Edited(packet, {"arg", "VerifyAfter"}, [](xml_parser::tag& t) { t.texts.front() = u"x"; });
  // Edits the packet already broken above, so one load meets both faults. Target is read before
  // VerifyAfter: the unknown enumeration name only warns, the credentials are read, and then the
  // "x" ends the load with 0x9C0004.
  broken = Edited(broken, {"arg", "Target", "shared_ptr", "raw_ptr", "ptr_value", "OperatingSystems", "vector", "item",
                           "shared_ptr", "raw_ptr", "ptr_value", "Type", "OperatingSystemType"},
                  [](xml_parser::tag& t) { t.texts.front() = u"OS_TYPE_BEOS"; });
  View again;
  if (LoadAsElement(broken, again) != 0x9C0004) std::_Exit(6);

  ComputerIdentifier id;
  if (LoadAsElement(IdentifierPacket("10000001-0001-4000-0708-090A0B0C0D0E"), id) != 0 ||
      id.LoginCredentials.password != kPassword)
    std::_Exit(7);
  ComputerIdentifier bad;
  if (LoadAsElement(IdentifierPacket("not a guid"), bad) != 0x9C0004) std::_Exit(8);
  // Unlike _Exit in the failing steps, exit runs the exit handlers and flushes open streams, so
  // buffered trace output can still reach the file.
  std::exit(0);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PacketSecrets, NeitherPasswordNorCryptoInformationReachesTheTrace) {
  // In this style the child starts the test program anew and runs this body from the top up to
  // EXPECT_EXIT, so the lines in between run in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again and must use the parent's file.
  if (std::getenv("CORVANE_TEST_PACKET_TRACE") == nullptr) {
    // The name holds the parent's process id. A child that built the name itself would use its own
    // id, and the parent would then read a file that was not written.
    const std::string path = TestSupport::TempBase() + "/corvane_packet_trace." + std::to_string(getpid());
    setenv("CORVANE_TEST_PACKET_TRACE", path.c_str(), 1);
  }
  const std::string traceFile = std::getenv("CORVANE_TEST_PACKET_TRACE");
  unlink(traceFile.c_str());
  EXPECT_EXIT(TraceWhileReading(traceFile), ::testing::ExitedWithCode(0), "");
  const std::string trace = ReadAll(traceFile);
  unlink(traceFile.c_str());
  unsetenv("CORVANE_TEST_PACKET_TRACE");

  // The loaders' failures are there, so the file is not empty by accident.
  EXPECT_NE(trace.find("SERIALIZER_ERROR_NO_DATA"), std::string::npos) << trace;
  EXPECT_NE(trace.find("SERIALIZER_ERROR_INVALID_ENUM_VALUE"), std::string::npos) << trace;

  const View view = SecretView();
  // The array's size includes the two-byte terminator: 18 characters take 38 bytes, of which 36
  // are compared. The length is passed explicitly because the UTF-16 bytes contain zeros.
  const std::string password16(reinterpret_cast<const char*>(kPassword), sizeof kPassword - 2);
  // The sample's crypto information must not be empty: an empty string is found at position 0, and
  // the checks below would fail.
  const std::string crypto(view.CryptoInformation.begin(), view.CryptoInformation.end());
  const std::string crypto64 = Base64EncodeString(view.CryptoInformation.data(), view.CryptoInformation.size());
  EXPECT_EQ(trace.find(kPasswordUtf8), std::string::npos);
  EXPECT_EQ(trace.find(password16), std::string::npos);
  EXPECT_EQ(trace.find(crypto), std::string::npos);
  EXPECT_EQ(trace.find(crypto64), std::string::npos);
}

}  // namespace
