// Run in a process of its own that does not link libcrypto: the library is
// opened by the first call that needs it, not at load, and a library that
// cannot be opened is an error at the call. Exit status 0 when every check
// holds; each failed check is printed.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/crypto_library.h"
#include "common/serialization/credentials.h"
#include "common/serialization/serializer.h"
#include "common/shared_library.h"

namespace {

// Counts failed checks for the whole run; main turns any non-zero count into exit status 1.
int g_failures = 0;

// A failed check is printed and counted but does not stop the run, so one run reports every check
// that fails.
void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "failed: %s\n", what);
  ++g_failures;
}

// RTLD_NOLOAD makes dlopen return a handle only when the library is already loaded, so asking does
// not load it. A successful call still adds a reference, which dlclose gives back.
bool CryptoMapped() {
  void* handle = dlopen(Common::CryptoLibraryName(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// The chain stops at the first step that fails and sets the size to 0, so failure comes back as an
// empty string. The context is freed on both paths.
std::string Md5Hex(const char* text) {
  EVP_MD_CTX* context = Common::Crypto::MdCtxNew();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (context == nullptr || Common::Crypto::DigestInitEx(context, Common::Crypto::Md5(), nullptr) != 1 ||
      Common::Crypto::DigestUpdate(context, text, std::strlen(text)) != 1 ||
      Common::Crypto::DigestFinalEx(context, digest, &size) != 1)
    size = 0;
  Common::Crypto::MdCtxFree(context);
  std::string out;
  // Room for two hex digits and the terminator that snprintf writes.
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

// The first check means something only if nothing earlier in the process has called into the
// library, which is why main runs a single mode per process.
void Digest() {
  Check(!CryptoMapped(), "libcrypto is not mapped before the first digest");
  Check(Md5Hex("abc") == "900150983cd24fb0d6963f7d28e17f72", "MD5 of abc");
  Check(CryptoMapped(), "libcrypto is mapped after the first digest");
}

void Credentials() {
  Check(!CryptoMapped(), "libcrypto is not mapped before the first credential");
  // Starts out non-empty so that the check proves decoding cleared it.
  std::u16string empty = u"old";
  Check(DecodeCredentialText(EncodeCredentialText(u""), empty) && empty.empty(), "empty credential round trip");
  // Has to stay ahead of the non-empty credential below, which does load the library.
  Check(!CryptoMapped(), "an empty credential at the default settings needs no cipher");
  const std::u16string value = u"p\u00e4ss w\u00f6rd";
  const std::u16string stored = EncodeCredentialText(value);
  std::u16string back;
  Check(DecodeCredentialText(stored, back) && back == value, "credential round trip");
  Check(stored != value && !stored.empty(), "credential text is enciphered");
  Check(CryptoMapped(), "libcrypto is mapped after the first credential");
}

// Built with a soname that names no library (`code` 1) or one without the
// calls (`code` 23).
void Unusable(uint32_t code) {
  const Common::Error failure = Common::CryptoLibraryFailure();
  Check(failure.Code() == code, "the failure names why the library cannot be used");

  bool thrown = false;
  try {
    Common::Crypto::MdCtxNew();
  } catch (const Common::Error& e) {
    thrown = e.Code() == code;
  }
  Check(thrown, "a call throws the failure");

  thrown = false;
  try {
    Common::RequireCryptoLibrary(7, 0x70001, "Internal error: MD5 failed");
  } catch (const Common::Error& e) {
    // The outer code is the one the caller passed in; the load failure sits one level down as its
    // reason.
    thrown = e.Code() == 0x70001 && e.Reason().Code() == code;
  }
  Check(thrown, "a caller's own error, with the failure as its reason");

  thrown = false;
  try {
    EncodeCredentialText(u"value");
  } catch (const Common::Error& e) {
    // Three levels deep: the serializer's error, then a reason with code 1, then the library
    // failure itself.
    thrown = e.Code() == Serialization::kErrNoData && e.Reason().Code() == 1 && e.Reason().Reason().Code() == code;
  }
  Check(thrown, "the credential cipher fails as a set-up failure");

  // Filled with a non-zero byte so that zeros afterwards can only come from the wipe.
  std::vector<unsigned char> secret(16, 0xA5);
  Common::Crypto::Cleanse(secret.data(), secret.size());
  Check(secret == std::vector<unsigned char>(16, 0), "wiping works without the library");
  Common::Crypto::MdCtxFree(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the mode is empty, matches no branch and ends as a failed check.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "digest")
    Digest();
  else if (mode == "credentials")
    Credentials();
  else if (mode == "no-library")
    Unusable(Common::kErrLibraryLoad);
  else if (mode == "no-symbol")
    Unusable(Common::kErrSymbolNotFound);
  else
    Check(false, "mode is one of digest, credentials, no-library, no-symbol");
  return g_failures == 0 ? 0 : 1;
}
