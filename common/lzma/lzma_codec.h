#pragma once
// Raw LZMA streams (no header: the five property bytes travel apart) in one
// call each, with the SDK's own result codes (0 is success).
#include <cstddef>
#include <cstdint>

namespace Lzma {

constexpr int kOk = 0;
constexpr int kDataError = 1;
constexpr int kMemoryError = 2;
constexpr int kParamError = 5;
constexpr int kInputEof = 6;
constexpr int kOutputEof = 7;
constexpr size_t kPropsSize = 5;

// `destLen` holds the room of `dest` and gets the bytes written; `propsSize`
// holds the room of `outProps` (at least 5) and gets 5. A level, size or
// literal setting of -1 (0 for the dictionary) takes the SDK's default.
int LzmaCompress(uint8_t* dest, size_t* destLen, const uint8_t* src, size_t srcLen, uint8_t* outProps,
                 size_t* outPropsSize, int level, unsigned dictSize, int lc, int lp, int pb, int fb, int numThreads);
// `destLen` holds the room of `dest` and gets the bytes written; `srcLen`
// holds the stream's length and gets the bytes consumed. Stops when the
// room is full or the stream ends.
int LzmaUncompress(uint8_t* dest, size_t* destLen, const uint8_t* src, size_t* srcLen, const uint8_t* props,
                   size_t propsSize);

}  // namespace Lzma
