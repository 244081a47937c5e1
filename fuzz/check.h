// What a fuzz target does when the library breaks a promise: say which one, then crash,
// so that libFuzzer keeps the input that did it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define LRD_FUZZ_CHECK(condition, ...)                                              \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "%s:%d: broken: %s\n  ", __FILE__, __LINE__, #condition); \
      std::fprintf(stderr, __VA_ARGS__);                                            \
      std::fprintf(stderr, "\n");                                                   \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
