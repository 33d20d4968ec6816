/* A getrandom stand-in for comparing two builds' outputs: every call gets the
   next bytes of one fixed sequence, so identifiers drawn in the same order
   come out the same.  Build: cc -shared -fPIC -O2 -o fixed_getrandom.so
   tools/fixed_getrandom.c; run with LD_PRELOAD=./fixed_getrandom.so. */
#define _GNU_SOURCE
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

static uint64_t state = 0x9E3779B97F4A7C15ull;

static unsigned char next_byte(void) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return (unsigned char)(state >> 56);
}

ssize_t getrandom(void *buf, size_t len, unsigned int flags) {
  (void)flags;
  unsigned char *p = (unsigned char *)buf;
  for (size_t i = 0; i < len; ++i) p[i] = next_byte();
  return (ssize_t)len;
}

int getentropy(void *buf, size_t len) {
  getrandom(buf, len, 0);
  return 0;
}
