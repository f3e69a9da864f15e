// What recording and replaying cost per command. The workload is the calls that the library
// makes for a discovery and a statistics sweep (captured once from the benchmarks' replay
// agent); each case runs it against an agent and against that agent's counterpart in
// alternating batches, and reports the medians of the time per command and of their ratio:
//   record/sim     RecordingAgent over the simulated agent      vs the simulated agent alone
//   record/replay  RecordingAgent over the benchmarks' replay agent vs that agent alone
//   replay/keyed   ReplayAgent (keyed) from a recording          vs the benchmarks' replay agent
//   replay/strict  ReplayAgent (strict) from a recording         vs the benchmarks' replay agent
// and the bytes that a recording takes per command. Before timing, every agent's answers are
// checked against the replay agent's: a case that answered otherwise would measure nothing.
//   zxmgm_record_bench [--quick]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zxmgm/record_agents.h>
#include <zxmgm/zxmgm.h>
#include <zxsim/sim.h>

#include "replay_agent.h"

namespace {

using zxbench::RecordedCall;
using Clock = std::chrono::steady_clock;
namespace rec = zxcomm::recording;

// The benchmarks' replay agent behind the agent interface.
class BenchReplay final : public zxcomm::Agent {
 public:
  std::uint32_t Open() override { return zxbench::Replay().Open(); }
  std::uint32_t Command(std::uint32_t h, std::uint32_t c, const void* req, std::uint32_t reqLen,
                        void* resp, std::uint32_t respLen, std::uint32_t* returned) override {
    return zxbench::Replay().Command(h, c, req, reqLen, resp, respLen, returned);
  }
  std::uint32_t Close(std::uint32_t h) override { return zxbench::Replay().Close(h); }
  std::uint32_t NameRef(const char16_t* text) override { return zxbench::Replay().NameRef(text); }
  std::uint32_t NameText(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) override {
    return zxbench::Replay().NameText(ref, buffer, capacity);
  }
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "record bench: %s\n", what.c_str());
  std::exit(1);
}

struct Workload {
  std::vector<RecordedCall> calls;
  std::size_t commands = 0;
  std::uint32_t largestResponse = 0;
};

// The library's calls for discovery and a sweep of every circuit's statistics.
Workload Capture(const zxbench::HostShape& shape) {
  zxbench::Replay().LoadHost(shape);
  zxbench::Replay().StartRecording();
  {
    CzxMgmServer server;
    if (!server.Init().GetBool()) Fail("discovery failed on the replay agent");
    for (CzxMgmCard& card : server.GetcardList()) {
      CList<CzxMgmPort, CzxMgmPort&>* ports = nullptr;
      card.GetPortList(&ports);
      for (CzxMgmPort& port : *ports) {
        CzxMgmProtocol* protocol = nullptr;
        if (!port.GetProtocol(&protocol).GetBool()) continue;
        auto* fr = dynamic_cast<CzxMgmFrameRelay*>(protocol);
        if (fr == nullptr) continue;
        CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* circuits = nullptr;
        fr->GetDlciList(&circuits);
        for (CzxMgmFrameRelayCircuit& circuit : *circuits) {
          CzxMgmDLCIStat stat;
          if (!circuit.GetCircuitEntry(stat).GetBool()) Fail("a statistics query failed");
        }
      }
    }
  }
  Workload w;
  w.calls = zxbench::Replay().StopRecording();
  for (const RecordedCall& c : w.calls) {
    if (c.kind != RecordedCall::kCommand) continue;
    ++w.commands;
    w.largestResponse = std::max(w.largestResponse, c.responseLength);
  }
  return w;
}

// The same host for the simulated agent: odd ports frame relay with the same circuits.
std::string SimHost(const zxbench::HostShape& shape) {
  // Appended piece by piece: "literal" + string chains trip g++ 12's -Wrestrict.
  std::string json = R"({"cards": [)";
  const auto add = [&json](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) json += part;
  };
  for (std::uint32_t c = 1; c <= shape.cards; ++c) {
    add({c > 1 ? "," : "", R"({"card": )", std::to_string(c), R"(, "ports": [)"});
    for (std::uint32_t p = 1; p <= shape.portsPerCard; ++p) {
      const bool fr = shape.IsFrameRelay(p);
      add({p > 1 ? "," : "", R"({"port": )", std::to_string(p), R"(, "protocol": )",
           fr ? "1" : "200"});
      if (fr) {
        json += R"(, "dlcis": [)";
        for (std::uint32_t k = 0; k < shape.circuitsPerFrPort; ++k) {
          add({k > 0 ? "," : "", R"({"dlci": )", std::to_string(zxbench::DlciOf(k)), R"(, "ref": )",
               std::to_string(zxbench::PortRefOf(k)), "}"});
        }
        json += "]";
      }
      json += "}";
    }
    json += "]}";
  }
  return json + "]}";
}

// What the calls gave back, for the check before timing.
struct Answers {
  std::vector<std::uint32_t> words;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Answers&) const = default;
};

// Makes every call of the workload on agent; the handle of each open serves until its close.
void Run(zxcomm::Agent& agent, const Workload& w, std::vector<std::uint8_t>& buffer,
         Answers* answers) {
  std::uint32_t handle = 0;
  char16_t text[256];
  for (const RecordedCall& c : w.calls) {
    switch (c.kind) {
      case RecordedCall::kOpen:
        handle = agent.Open();
        break;
      case RecordedCall::kClose:
        agent.Close(handle);
        break;
      case RecordedCall::kCommand: {
        std::uint32_t returned = c.returnedOnEntry;
        const std::uint32_t status = agent.Command(
            handle, c.command, c.requestNull ? nullptr : c.request.data(),
            static_cast<std::uint32_t>(c.request.size()), c.responseNull ? nullptr : buffer.data(),
            c.responseLength, c.hasReturnedCell ? &returned : nullptr);
        if (answers != nullptr) {
          answers->words.insert(answers->words.end(), {status, returned});
          answers->bytes.insert(answers->bytes.end(), buffer.begin(),
                                buffer.begin() + std::min(returned, c.responseLength));
        }
        break;
      }
      case RecordedCall::kNameRef:
        agent.NameRef(c.text.c_str());
        break;
      case RecordedCall::kNameText:
        agent.NameText(c.nameRef, c.bufferNull ? nullptr : text,
                       std::min<std::uint32_t>(c.capacity, 256));
        break;
    }
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double subjectNs = 0;
  double baseNs = 0;
  double ratio = 0;
};

// Alternating batches of passes over the workload: subject, then base, rounds times. make
// gives the agent of one batch (a strict replay is used up by one pass).
Figures Measure(const std::function<zxcomm::Agent&(int pass)>& subject, zxcomm::Agent& base,
                const Workload& w, int rounds, int passes) {
  std::vector<std::uint8_t> buffer(w.largestResponse);
  std::vector<double> subjectNs, baseNs, ratios;
  for (int r = 0; r < rounds; ++r) {
    double s = 0;
    for (int p = 0; p < passes; ++p) {
      zxcomm::Agent& agent = subject(r * passes + p);  // made before its pass is timed
      const auto start = Clock::now();
      Run(agent, w, buffer, nullptr);
      s += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    const auto start = Clock::now();
    for (int p = 0; p < passes; ++p) Run(base, w, buffer, nullptr);
    const double b = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    const double perCommand = static_cast<double>(passes) * static_cast<double>(w.commands);
    subjectNs.push_back(s / perCommand);
    baseNs.push_back(b / perCommand);
    ratios.push_back(s / b);
  }
  return {Median(subjectNs), Median(baseNs), Median(ratios)};
}

void Check(const std::string& name, zxcomm::Agent& agent, zxcomm::Agent& reference,
           const Workload& w) {
  std::vector<std::uint8_t> buffer(w.largestResponse);
  Answers got, expected;
  Run(reference, w, buffer, &expected);
  Run(agent, w, buffer, &got);
  if (!(got == expected)) Fail(name + ": the answers differ from the reference agent's");
}

void Row(const char* name, const char* base, const Figures& f) {
  std::printf("%-14s %-22s %10.1f %10.1f %7.2f\n", name, base, f.subjectNs, f.baseNs, f.ratio);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (argc > 1 && !quick) {
    std::fprintf(stderr, "usage: zxmgm_record_bench [--quick]\n");
    return 2;
  }
  const int rounds = quick ? 3 : 31;
  const int passes = quick ? 1 : 5;
  const zxbench::HostShape shape{4, 8, 32};
  const Workload w = Capture(shape);

  char dirTemplate[] = "/tmp/zxmgm-record-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) Fail("no temporary directory");
  const std::filesystem::path dir = dirTemplate;

  BenchReplay replay;
  // A recording of the workload on the replay agent, for the replay cases.
  {
    zxcomm::RecordingAgent recorder(replay, (dir / "workload.rec").string());
    std::vector<std::uint8_t> buffer(w.largestResponse);
    Run(recorder, w, buffer, nullptr);
  }
  const std::uintmax_t recordingBytes = std::filesystem::file_size(dir / "workload.rec");
  rec::Recording recording;
  std::string error;
  if (!rec::ReadFile((dir / "workload.rec").string(), recording, error)) Fail(error);

  // The embedded agent as programs make it: on the steady clock.
  zxsim::SimAgent sim(zxsim::ParseHost(SimHost(shape), "bench"),
                      std::make_unique<zxsim::SystemClock>(1000));
  zxcomm::RecordingAgent recordSim(sim, (dir / "sim.rec").string());
  zxcomm::RecordingAgent recordReplay(replay, (dir / "replay.rec").string());
  zxcomm::ReplayAgent keyed(recording, zxcomm::ReplayAgent::Mode::kKeyed, nullptr);
  std::vector<std::unique_ptr<zxcomm::ReplayAgent>> strict;
  const auto strictFor = [&](int) -> zxcomm::Agent& {
    strict.push_back(std::make_unique<zxcomm::ReplayAgent>(
        recording, zxcomm::ReplayAgent::Mode::kStrict, nullptr));
    return *strict.back();
  };
  Check("record/replay", recordReplay, replay, w);
  Check("replay/keyed", keyed, replay, w);
  Check("replay/strict", strictFor(0), replay, w);
  if (!strict.back()->finished()) Fail("replay/strict: " + strict.back()->difference());
  strict.clear();

  std::printf(
      "workload: discovery of %u cards x %u ports (odd ports frame relay, %u circuits) "
      "and a statistics sweep: %zu commands, %zu calls\n",
      shape.cards, shape.portsPerCard, shape.circuitsPerFrPort, w.commands, w.calls.size());
  std::printf(
      "recording: %ju bytes, %.1f bytes per command (its open and close included), "
      "%.1f per call\n\n",
      recordingBytes, static_cast<double>(recordingBytes) / static_cast<double>(w.commands),
      static_cast<double>(recordingBytes) / static_cast<double>(w.calls.size()));
  std::printf("%-14s %-22s %10s %10s %7s\n", "case", "against", "ns/cmd", "base ns", "ratio");
  Row("record/sim", "simulated agent",
      Measure([&](int) -> zxcomm::Agent& { return recordSim; }, sim, w, rounds, passes));
  Row("record/replay", "bench replay agent",
      Measure([&](int) -> zxcomm::Agent& { return recordReplay; }, replay, w, rounds, passes));
  Row("replay/keyed", "bench replay agent",
      Measure([&](int) -> zxcomm::Agent& { return keyed; }, replay, w, rounds, passes));
  Row("replay/strict", "bench replay agent", Measure(strictFor, replay, w, rounds, passes));
  std::printf(
      "\nns/cmd: the case's agent per command (with the command's open and close); base: "
      "the agent it is measured against; ratio: median of the per-round ratios\n");
  if (!recordSim.recording() || !recordReplay.recording()) Fail("a recorder stopped recording");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
