#include <zxmgm/os_wait.h>

#include <chrono>
#include <thread>

namespace zxos {
namespace {
SleepFunction g_sleep = nullptr;
}

void Sleep(std::uint32_t milliseconds) {
  if (g_sleep != nullptr) {
    g_sleep(milliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

SleepFunction InstallSleep(SleepFunction fn) {
  SleepFunction previous = g_sleep;
  g_sleep = fn;
  return previous;
}

}  // namespace zxos
