// A few bytes of thread-local storage: opened at run time, its block for a
// thread is allocated on that thread's first use, by the dynamic linker
// through malloc.
thread_local char probeBytes[6];

extern "C" __attribute__((visibility("default"))) char* CorvaneProbeTouch() {
  probeBytes[0] = 1;
  return probeBytes;
}
