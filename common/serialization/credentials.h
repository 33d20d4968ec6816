#pragma once
// Login credentials inside stored and transmitted records. Each field is
// kept as Base64 of Blowfish-CFB64 ciphertext of salt + value (UTF-16LE).
// This hides the value from a casual look; with a shared key it is not
// protection against anyone who holds this library.
//
// Settings (environment variables, read at each use; a record can only be
// read with the values it was written with):
//   CORVANE_CREDENTIAL_KEY   Blowfish key as hexadecimal digits, 4 to 56
//                            bytes. Default: the 16 characters
//                            "3B7E1D05A2F8c61e" and their NUL, 17 bytes:
//                            3342374531443035413246386336316500
//   CORVANE_CREDENTIAL_IV    initialisation vector as hexadecimal digits,
//                            exactly 8 bytes. Default: the 8 characters
//                            "C4A1F08E": 4334413146303845
//   CORVANE_CREDENTIAL_SALT  salt, exactly 11 characters (UTF-8).
//                            Default: "7E2A09F5B13"
// A setting that is present but malformed fails every use instead of falling
// back to the default.
//
// Failures are thrown as Common::Error 0x9C0004 ("SERIALIZER_ERROR_NO_DATA"):
// for a stored text that is not a record, and, with an inner record of code 1
// naming the cause, for a malformed setting, a text too long to cipher, or a
// libcrypto that cannot be loaded (its failure then the inner record's reason).
// No text ever holds a value. The key schedule is kept in memory while the
// key stays the same (wiped when it changes and at exit).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/serialization/serializer.h"

struct LoginCredentials {
  std::u16string userName;
  std::u16string password;

  // Writes "UserName" and "Password", each enciphered; `credentials` stays.
  static void Save(Serialization::Serializer& serializer, const LoginCredentials& credentials);
  // Reads both elements; both fields change only when both decode.
  static void Load(Serialization::Deserializer& deserializer, LoginCredentials& credentials);
};

// The stored form of one field; never empty (an empty value gives the
// enciphered salt, 32 characters).
std::u16string EncodeCredentialText(const std::u16string& value);
// False, with `value` empty, for a stored text that is not valid Base64,
// deciphers to an odd number of bytes or to fewer units than the salt. An
// empty text, or exactly the salt's length, is a valid empty value.
bool DecodeCredentialText(const std::u16string& stored, std::u16string& value);

// Blowfish in 64-bit cipher feedback over the whole input, with a fresh copy
// of the configured initialisation vector; the output has the input's length.
std::vector<uint8_t> BlowfishCfb64(const uint8_t* input, size_t length, bool encrypt);
