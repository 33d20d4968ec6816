#include "common/lzma/lzma_codec.h"

#include <cstdlib>

extern "C" {
#include <LzmaDec.h>
#include <LzmaEnc.h>
}

namespace Lzma {
namespace {

void* Allocate(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void Free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {Allocate, Free};

}  // namespace

int LzmaCompress(uint8_t* dest, size_t* destLen, const uint8_t* src, size_t srcLen, uint8_t* outProps,
                 size_t* outPropsSize, int level, unsigned dictSize, int lc, int lp, int pb, int fb, int numThreads) {
  if (*outPropsSize < kPropsSize) return kParamError;
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = level;
  props.dictSize = dictSize;
  props.lc = lc;
  props.lp = lp;
  props.pb = pb;
  props.fb = fb;
  props.numThreads = numThreads;
  *outPropsSize = kPropsSize;
  SizeT written = *destLen;
  SizeT propsWritten = kPropsSize;
  const SRes result =
      LzmaEncode(dest, &written, src, srcLen, &props, outProps, &propsWritten, 0, nullptr, &g_alloc, &g_alloc);
  *destLen = written;
  return result;
}

int LzmaUncompress(uint8_t* dest, size_t* destLen, const uint8_t* src, size_t* srcLen, const uint8_t* props,
                   size_t propsSize) {
  SizeT written = *destLen;
  SizeT consumed = *srcLen;
  ELzmaStatus status;
  const SRes result = LzmaDecode(dest, &written, src, &consumed, props, static_cast<unsigned>(propsSize),
                                 LZMA_FINISH_ANY, &status, &g_alloc);
  *destLen = written;
  *srcLen = consumed;
  // A stream that runs out before its end mark or the output's end.
  if (result == SZ_OK && status == LZMA_STATUS_NEEDS_MORE_INPUT) return kInputEof;
  return result;
}

}  // namespace Lzma
