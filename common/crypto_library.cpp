/*
 * Binds libcrypto at run time and forwards calls to it through one process-wide table of function
 * pointers. The first call of Library() loads the library and fills the table; the outcome, good
 * or bad, stays for the life of the process. The wrappers that may throw go through Usable(),
 * which turns a stored failure into an exception, while MdCtxFree and Cleanse read the table
 * directly because they must not throw.
 */
#include "common/crypto_library.h"

#include <string.h>

#include <memory>
#include <new>
#include <utility>

#include "common/shared_library.h"

#ifndef CORVANE_CRYPTO_SONAME
#error "CORVANE_CRYPTO_SONAME names the libcrypto the build found"
#endif

namespace Common {

namespace {

const char kSoname[] = CORVANE_CRYPTO_SONAME;
// The empty u literal joins the narrow macro text beside it, and the whole becomes UTF-16, the
// form Load is given.
const char16_t kSonameText[] = u"" CORVANE_CRYPTO_SONAME;

// Either the required pointers are set and `failure` is empty, or the pointers are null and
// `failure` tells why; Usable() rests on that.
struct Calls {
  void (*bfSetKey)(BF_KEY*, int, const unsigned char*) = nullptr;
  void (*bfCfb64Encrypt)(const unsigned char*, unsigned char*, long, const BF_KEY*, unsigned char*, int*,
                         int) = nullptr;
  const EVP_MD* (*md5)() = nullptr;
  const EVP_MD* (*sha256)() = nullptr;
  // Where the library fetches (3.0 on); null before.
  EVP_MD* (*mdFetch)(OSSL_LIB_CTX*, const char*, const char*) = nullptr;
  EVP_MD_CTX* (*mdCtxNew)() = nullptr;
  void (*mdCtxFree)(EVP_MD_CTX*) = nullptr;
  int (*digestInitEx)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
  int (*digestUpdate)(EVP_MD_CTX*, const void*, size_t) = nullptr;
  int (*digestFinalEx)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
  void (*cleanse)(void*, size_t) = nullptr;
  int (*memoryCompare)(const void*, const void*, size_t) = nullptr;
  Error failure;
};

template <typename Function>
void Take(SharedLibrary& library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(library.GetSymbol(name));
}

void Open(Calls& calls) {
  try {
    std::unique_ptr<SharedLibrary> library;
    SharedLibrary::Load(library, kSonameText, 0);
    // Filled apart from `calls`, so a symbol missing halfway leaves the shared table's pointers
    // null instead of partly set.
    Calls found;
    Take(*library, "BF_set_key", found.bfSetKey);
    Take(*library, "BF_cfb64_encrypt", found.bfCfb64Encrypt);
    Take(*library, "EVP_md5", found.md5);
    Take(*library, "EVP_sha256", found.sha256);
    Take(*library, "EVP_MD_CTX_new", found.mdCtxNew);
    Take(*library, "EVP_MD_CTX_free", found.mdCtxFree);
    Take(*library, "EVP_DigestInit_ex", found.digestInitEx);
    Take(*library, "EVP_DigestUpdate", found.digestUpdate);
    Take(*library, "EVP_DigestFinal_ex", found.digestFinalEx);
    Take(*library, "OPENSSL_cleanse", found.cleanse);
    Take(*library, "CRYPTO_memcmp", found.memoryCompare);
    // FindSymbol rather than GetSymbol: this call may be absent without making the library
    // unusable.
    found.mdFetch = reinterpret_cast<decltype(found.mdFetch)>(library->FindSymbol("EVP_MD_fetch"));
    // Kept for the rest of the process, like the other libraries loaded by
    // name: exit handlers may still wipe with it.
    KeepLoaded(std::move(library));
    calls = found;
  } catch (const Error& failure) {
    calls.failure = failure;
  }
}

// Opened once, by whichever thread asks first; never unloaded. The table is
// never destroyed either, since static destructors wipe keys through it.
const Calls& Library() noexcept {
  // Placement new into a plain byte array registers no destructor at exit, and the static
  // initialiser below makes other threads wait until Open has finished.
  alignas(Calls) static unsigned char storage[sizeof(Calls)];
  static Calls* const calls = [] {
    Calls* c = new (storage) Calls;
    Open(*c);
    return c;
  }();
  return *calls;
}

// The calls, or the failure thrown.
const Calls& Usable() {
  const Calls& calls = Library();
  if (calls.failure.Failed()) throw calls.failure;
  return calls;
}

}  // namespace

Error CryptoLibraryFailure() noexcept { return Library().failure; }

const char* CryptoLibraryName() noexcept { return kSoname; }

void RequireCryptoLibrary(uint64_t lineTag, uint32_t code, const char* text) {
  const Error& failure = Library().failure;
  if (!failure.Failed()) return;
  Error error = Error::ErrorA(lineTag, code, text);
  error.SetReason(failure);
  throw error;
}

namespace Crypto {

void BfSetKey(BF_KEY* key, int length, const unsigned char* data) { Usable().bfSetKey(key, length, data); }

void BfCfb64Encrypt(const unsigned char* in, unsigned char* out, long length, const BF_KEY* schedule,
                    unsigned char* ivec, int* num, int enc) {
  Usable().bfCfb64Encrypt(in, out, length, schedule, ivec, num, enc);
}

const EVP_MD* Md5() { return Usable().md5(); }

const EVP_MD* Sha256() {
  // Usable() comes first, so an unusable library throws before the static is set. If the one fetch
  // gives null, that null is kept and later calls use the legacy object.
  const Calls& calls = Usable();
  // Fetched from the default provider once and never freed: a digest begun
  // with the legacy object looks the implementation up again each time,
  // which costs more than digesting a sector.
  static const EVP_MD* const fetched = calls.mdFetch != nullptr ? calls.mdFetch(nullptr, "SHA256", nullptr) : nullptr;
  return fetched != nullptr ? fetched : calls.sha256();
}

EVP_MD_CTX* MdCtxNew() { return Usable().mdCtxNew(); }

void MdCtxFree(EVP_MD_CTX* context) noexcept {
  // A null context returns before Library(), so freeing nothing does not load libcrypto.
  if (context != nullptr) Library().mdCtxFree(context);
}

int DigestInitEx(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  return Usable().digestInitEx(context, type, engine);
}

int DigestUpdate(EVP_MD_CTX* context, const void* data, size_t count) {
  return Usable().digestUpdate(context, data, count);
}

int DigestFinalEx(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size) {
  return Usable().digestFinalEx(context, digest, size);
}

void Cleanse(void* bytes, size_t length) noexcept {
  const Calls& calls = Library();
  // A failed open leaves this pointer null; explicit_bzero then does the wipe, and the compiler
  // may not drop it as a dead store.
  if (calls.cleanse != nullptr)
    calls.cleanse(bytes, length);
  else
    explicit_bzero(bytes, length);
}

// 0 means equal; a nonzero result gives no order, unlike memcmp. The time taken depends on the
// length, not on where the bytes differ.
int MemoryCompare(const void* a, const void* b, size_t length) { return Usable().memoryCompare(a, b, length); }

}  // namespace Crypto
}  // namespace Common
