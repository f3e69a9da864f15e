// The agent a program chooses from its settings (zxstart::ChooseAgent, as every program calls
// it): the agent spec from --agent or $ZXMGM_AGENT (embedded, unix:, record:FILE,INNER, replay:FILE,
// replay-strict:FILE and anything else), $ZXMGM_AGENT_TIMEOUT, $ZXMGM_SIM_CLOCK, and the files
// the choice reads before their decoders: the host description (--host or $ZXMGM_HOST) and the
// recording a replay answers from, whose bytes come from the input.
//
// The input is text, written by hand as easily as by the fuzzer: a first byte of flags, then
// NUL-separated fields: the agent spec, the timeout, the clock, the host file's bytes, the
// recording's bytes. In the agent spec, @host, @rec, @dir, @none and @out stand for the host file,
// the recording, a directory, a path where nothing is and a recording to write, all in a
// directory of the harness's own; it takes no spec that names a path of its own (a relative
// one is read or connected to at most, and a recorder writes only to a placeholder).
//
// It aborts when a refusal's exit code is not the one its setting calls for (2 for --agent, 3
// for the environment, the clock and the host description), when a refusal has no reason or a
// line that is not one line, when a choice made gives no agent, and when the chosen agent
// breaks the command library's contract on a few calls (a returned length left unwritten,
// bytes written past the buffer, a name text not terminated within its buffer).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "zxstart/agent.h"
#include "zxstart/program.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "agent_spec_fuzzer: %s\n", what);
  std::abort();
}

void Require(bool ok, const char* what) {
  if (!ok) Finding(what);
}

// The harness's directory, made once and removed at exit.
const std::string& Home() {
  static const std::string home = [] {
    char pattern[] = "/tmp/agent_spec_fuzzer-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) Finding("no directory to work in");
    const std::string dir = made;
    ::mkdir((dir + "/dir").c_str(), 0700);
    return dir;
  }();
  // Registered once home is made, so that it runs before home is destroyed.
  [[maybe_unused]] static const bool removed = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(Home(), ignored);
  }) == 0;
  return home;
}

// Whether every recorder of spec writes to a placeholder's file (a relative path would be
// made wherever the harness runs).
bool RecordsToPlaceholders(std::string_view spec) {
  for (std::size_t at = spec.find("record:"); at != std::string_view::npos;
       at = spec.find("record:", at + 1)) {
    const std::string_view file = spec.substr(at + 7);
    bool named = false;
    for (std::string_view p : {"@out", "@rec", "@host", "@dir", "@none"}) {
      named = named || (file.substr(0, p.size()) == p &&
                        (file.size() == p.size() || file[p.size()] == ','));
    }
    if (!named) return false;
  }
  return true;
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// A few calls through the chosen agent: whatever it is, the contract holds.
void Exercise(zxcomm::Agent& agent) {
  constexpr std::uint8_t kCanary = 0xA5;
  const std::uint32_t handle = agent.Open();
  for (std::uint32_t command : {1u, 2u, 4u, 6u, 10u}) {
    std::vector<std::uint8_t> response(64 + 8, kCanary);
    std::uint32_t request[2] = {1, 1};
    // A replay tells the returned length its recording holds, past the buffer if the agent
    // recorded said so; the length is written on every return all the same.
    constexpr std::uint32_t kUnwritten = 0xFEEDFACE;
    std::uint32_t returned = kUnwritten;
    agent.Command(handle, command, request, sizeof request, response.data(), 64, &returned);
    Require(returned != kUnwritten, "a returned length left unwritten");
    for (std::size_t i = 64; i < response.size(); ++i) {
      Require(response[i] == kCanary, "bytes written past the buffer");
    }
  }
  const std::uint32_t ref = agent.NameRef(u"fuzz");
  char16_t text[8 + 4];
  std::fill(std::begin(text), std::end(text), char16_t{0xA5A5});
  const std::uint32_t full = agent.NameText(ref, text, 8);
  Require(text[std::min<std::uint32_t>(full, 7)] == u'\0', "a name text not terminated");
  for (std::size_t i = 8; i < std::size(text); ++i) {
    Require(text[i] == 0xA5A5, "units written past the name buffer");
  }
  if (handle != 0) agent.Close(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& home = Home();
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::vector<std::string> fields(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0 && fields.size() < 5) {
      fields.emplace_back();
    } else {
      fields.back() += static_cast<char>(data[i]);
    }
  }
  fields.resize(5);
  std::string spec = fields[0];
  // Paths come from the placeholders alone: a spec of the input must not reach a socket or
  // a file of the machine.
  if (spec.find('/') != std::string::npos || !RecordsToPlaceholders(spec)) return 0;
  const std::string hostPath = home + "/host.json";
  const std::string recordingPath = home + "/replay.rec";
  Write(hostPath, fields[3]);
  Write(recordingPath, fields[4]);
  spec = Replace(spec, "@host", hostPath);
  spec = Replace(spec, "@rec", recordingPath);
  spec = Replace(spec, "@dir", home + "/dir");
  spec = Replace(spec, "@none", home + "/none");
  spec = Replace(spec, "@out", home + "/out.rec");

  // Flags: 1 spec by --agent (else $ZXMGM_AGENT), 2 the timeout set, 4 the clock set,
  // 8 the host by --host, 16 by $ZXMGM_HOST, 32 the host a directory or a missing file.
  const bool byOption = flags & 1;
  if (byOption || spec.empty()) {
    ::unsetenv("ZXMGM_AGENT");
  } else {
    ::setenv("ZXMGM_AGENT", spec.c_str(), 1);
  }
  if (flags & 2) {
    ::setenv("ZXMGM_AGENT_TIMEOUT", fields[1].c_str(), 1);
  } else {
    ::unsetenv("ZXMGM_AGENT_TIMEOUT");
  }
  if (flags & 4) {
    ::setenv("ZXMGM_SIM_CLOCK", fields[2].c_str(), 1);
  } else {
    ::unsetenv("ZXMGM_SIM_CLOCK");
  }
  const std::string host =
      flags & 32 ? home + (flags & 64 ? "/dir" : "/none") : hostPath;
  const std::string hostOption = flags & 8 ? host : "";
  if (flags & 16) {
    ::setenv("ZXMGM_HOST", host.c_str(), 1);
  } else {
    ::unsetenv("ZXMGM_HOST");
  }

  zxstart::AgentChoice choice = zxstart::ChooseAgent(byOption ? spec : "", hostOption);
  if (choice.error) {
    const zxstart::AgentError& e = *choice.error;
    const bool usage = e.where == "--agent";
    // The clock and the host description are read first; --agent is blamed only when given.
    Require(!usage || (byOption && !spec.empty() && spec != "embedded"),
            "a refusal blamed on another setting");
    Require(usage || e.where == "ZXMGM_AGENT" || e.where == "ZXMGM_SIM_CLOCK" ||
                e.where == "host description",
            "a refusal that names no setting");
    Require(e.exitCode == (usage ? zxstart::kExitUsage : zxstart::kExitRefused),
            "a refusal with another exit code than its setting's");
    Require((e.fault == zxstart::AgentFault::kUsage) == usage,
            "a refusal typed otherwise than it is blamed");
    Require(!e.reason.empty() && !e.line.empty(), "a refusal without a reason");
    Require(e.line.find('\n') == std::string::npos || spec.find('\n') != std::string::npos ||
                fields[1].find('\n') != std::string::npos ||
                fields[2].find('\n') != std::string::npos,
            "a refusal of more than one line");
    Require(!choice.agent, "a refusal that made an agent");
    return 0;
  }
  Require(choice.clock != nullptr, "a choice without a clock");
  Require(choice.agent != nullptr, "a choice without an agent");
  Require(choice.embedded == (choice.spec == "embedded"), "the embedded agent not said so");
  std::unique_ptr<zxcomm::Agent> agent = choice.TakeAgent();
  Require(agent != nullptr, "a choice that gives no agent");
  // No daemon listens in the harness's directory: a unix: agent fails its calls at once.
  Exercise(*agent);
  return 0;
}
