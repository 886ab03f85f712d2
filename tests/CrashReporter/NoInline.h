// Keeps a function a frame of its own for the stack-walk tests: g++ may
// otherwise inline it or clone it (noclone); clang makes no such clones and
// knows no such attribute.
#pragma once

#if defined(__clang__)
#define CRASHTEST_NOINLINE __attribute__((noinline))
#else
#define CRASHTEST_NOINLINE __attribute__((noinline, noclone))
#endif
