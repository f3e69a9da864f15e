// The recording shim: a command library that stands in an application's place of the real one.
// It loads the real library named by $ZXMGM_SHIM_LIBRARY, hands it every call with the very
// arguments it got, gives back what the real library gave, and records each call to the file
// named by $ZXMGM_SHIM_RECORDING in the recording format, as RecordingAgent does.
//
// Without a usable real library every open gives handle 0 and every command status 11, as from
// an agent that cannot be reached; without a recording file the calls are forwarded
// unrecorded. Either is said once on standard error.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <zxmgm/codes.h>
#include <zxmgm/recording.h>
#include <zxmgm/zxcomm.h>

namespace {

using zxmgm::kStatusUnreachable;

struct RealLibrary {
  decltype(&ZxCommMgOpen) open = nullptr;
  decltype(&ZxCommMgCommand) command = nullptr;
  decltype(&ZxCommMgClose) close = nullptr;
  decltype(&ZxCommMgNameRef) nameRef = nullptr;
  decltype(&ZxCommMgNameText) nameText = nullptr;
};

// Loads the real library; on failure says why and leaves every function null.
RealLibrary LoadReal() {
  RealLibrary real;
  const char* path = std::getenv("ZXMGM_SHIM_LIBRARY");
  if (path == nullptr || *path == '\0') {
    std::fprintf(stderr,
                 "zxmgm shim: ZXMGM_SHIM_LIBRARY names no command library; no agent answers\n");
    return real;
  }
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "zxmgm shim: %s; no agent answers\n", why != nullptr ? why : path);
    return real;
  }
  RealLibrary found;
  found.open = reinterpret_cast<decltype(found.open)>(dlsym(handle, "ZxCommMgOpen"));
  found.command = reinterpret_cast<decltype(found.command)>(dlsym(handle, "ZxCommMgCommand"));
  found.close = reinterpret_cast<decltype(found.close)>(dlsym(handle, "ZxCommMgClose"));
  found.nameRef = reinterpret_cast<decltype(found.nameRef)>(dlsym(handle, "ZxCommMgNameRef"));
  found.nameText = reinterpret_cast<decltype(found.nameText)>(dlsym(handle, "ZxCommMgNameText"));
  if (found.open == nullptr || found.command == nullptr || found.close == nullptr ||
      found.nameRef == nullptr || found.nameText == nullptr) {
    std::fprintf(stderr, "zxmgm shim: %s lacks one of the five functions; no agent answers\n",
                 path);
    return real;
  }
  // The shim itself as the "real" library would call itself without end.
  if (found.open == &ZxCommMgOpen) {
    std::fprintf(stderr, "zxmgm shim: %s is the shim itself; no agent answers\n", path);
    return real;
  }
  return found;
}

struct Shim {
  RealLibrary real = LoadReal();
  std::unique_ptr<zxcomm::recording::Recorder> recorder;

  Shim() {
    const char* file = std::getenv("ZXMGM_SHIM_RECORDING");
    if (file == nullptr || *file == '\0') {
      std::fprintf(stderr, "zxmgm shim: ZXMGM_SHIM_RECORDING is not set; nothing is recorded\n");
      return;
    }
    recorder = std::make_unique<zxcomm::recording::Recorder>(file);
  }
  bool recording() const { return recorder != nullptr && recorder->active(); }
};

// Never destroyed: calls made while the process exits still find it. What is recorded up to
// exit is written then.
Shim& TheShim() {
  static Shim* const shim = [] {
    auto* s = new Shim;
    std::atexit([] {
      if (TheShim().recorder != nullptr) TheShim().recorder->Flush();
    });
    return s;
  }();
  return *shim;
}

}  // namespace

extern "C" {

uint32_t ZxCommMgOpen(void) {
  Shim& s = TheShim();
  const std::uint64_t time = s.recording() ? s.recorder->Now() : 0;
  const uint32_t handle = s.real.open != nullptr ? s.real.open() : 0;
  if (s.recording()) s.recorder->Open(time, handle);
  return handle;
}

uint32_t ZxCommMgCommand(uint32_t handle, uint32_t command, const void* request,
                         uint32_t requestLength, void* response, uint32_t responseLength,
                         uint32_t* returnedLength) {
  Shim& s = TheShim();
  const std::uint64_t time = s.recording() ? s.recorder->Now() : 0;
  uint32_t status = kStatusUnreachable;
  if (s.real.command != nullptr) {
    status = s.real.command(handle, command, request, requestLength, response, responseLength,
                            returnedLength);
  } else if (returnedLength != nullptr) {
    *returnedLength = 0;
  }
  if (s.recording()) {
    s.recorder->Command(time, handle, command, request, requestLength, response, responseLength,
                        returnedLength, status);
  }
  return status;
}

uint32_t ZxCommMgClose(uint32_t handle) {
  Shim& s = TheShim();
  const std::uint64_t time = s.recording() ? s.recorder->Now() : 0;
  const uint32_t result = s.real.close != nullptr ? s.real.close(handle) : 0;
  if (s.recording()) s.recorder->Close(time, handle, result);
  return result;
}

uint32_t ZxCommMgNameRef(const char16_t* text) {
  Shim& s = TheShim();
  const std::uint64_t time = s.recording() ? s.recorder->Now() : 0;
  const uint32_t ref = s.real.nameRef != nullptr ? s.real.nameRef(text) : 0;
  if (s.recording()) s.recorder->NameRef(time, text, ref);
  return ref;
}

uint32_t ZxCommMgNameText(uint32_t nameRef, char16_t* buffer, uint32_t capacity) {
  Shim& s = TheShim();
  const std::uint64_t time = s.recording() ? s.recorder->Now() : 0;
  uint32_t length = 0;
  if (s.real.nameText != nullptr) {
    length = s.real.nameText(nameRef, buffer, capacity);
  } else if (buffer != nullptr && capacity > 0) {
    buffer[0] = u'\0';
  }
  if (s.recording()) s.recorder->NameText(time, nameRef, buffer, capacity, length);
  return length;
}
}
