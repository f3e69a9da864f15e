// The operating system's wait, behind a seam: tests and the fuzzer install a function of their
// own to count waits instead of sleeping.
#ifndef ZXMGM_OS_WAIT_H
#define ZXMGM_OS_WAIT_H

#include <cstdint>

#include <zxmgm/export.h>

namespace zxos {

using SleepFunction = void (*)(std::uint32_t milliseconds);

// Blocks the calling thread for the given time, or calls the installed function instead.
ZXMGM_API void Sleep(std::uint32_t milliseconds);

// Installs fn (nullptr restores the real wait) and returns the function installed before.
ZXMGM_API SleepFunction InstallSleep(SleepFunction fn);

}  // namespace zxos

#endif
