#pragma once
// libcrypto, opened on the first call that needs it rather than at load:
// most processes never cipher or digest anything, and mapping and
// relocating the library costs every one of them at start. The calls keep
// libcrypto's signatures; its headers still give the types and constants.
//
// The library is found by its soname through the dynamic loader's usual
// search, never by a path from the environment or the input. When it cannot
// be opened, or lacks one of the calls below, every call that needs it
// throws that failure (the library-load or symbol-lookup record); the
// wiping and freeing calls never throw.
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "common/error.h"

namespace Common {

// The empty record once the library is open with every call below;
// otherwise why it cannot be used. Opens it on the first call.
Error CryptoLibraryFailure() noexcept;

// The soname opened.
const char* CryptoLibraryName() noexcept;

// Throws the record of `code` and `text`, with CryptoLibraryFailure() as its
// reason, when the library cannot be used: for callers whose failures are
// of a kind of their own.
void RequireCryptoLibrary(uint64_t lineTag, uint32_t code, const char* text);

namespace Crypto {

void BfSetKey(BF_KEY* key, int length, const unsigned char* data);
void BfCfb64Encrypt(const unsigned char* in, unsigned char* out, long length, const BF_KEY* schedule,
                    unsigned char* ivec, int* num, int enc);

const EVP_MD* Md5();
const EVP_MD* Sha256();
EVP_MD_CTX* MdCtxNew();
// Null is allowed, as with libcrypto's; a context only comes from an open library.
void MdCtxFree(EVP_MD_CTX* context) noexcept;
int DigestInitEx(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine);
int DigestUpdate(EVP_MD_CTX* context, const void* data, size_t count);
int DigestFinalEx(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size);

// Wipes even when the library cannot be opened, since it runs in destructors.
void Cleanse(void* bytes, size_t length) noexcept;
int MemoryCompare(const void* a, const void* b, size_t length);

}  // namespace Crypto
}  // namespace Common
