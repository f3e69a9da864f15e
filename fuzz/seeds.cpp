// Writes the seed inputs of fuzz/corpus: each agent seed replays a planned conversation of an
// honest host, bent the way its name says; the lifetime seeds are fixed pseudo-random inputs.
//
//   zxmgm_fuzz_seeds <repo>/fuzz/corpus
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "agent_harness.h"
#include "host.h"

namespace {

using zxfuzz::Answer;
using zxfuzz::LoadU32;
using zxfuzz::StoreU32;
using namespace zxcomm;  // commands, record sizes and statuses as they travel

constexpr std::uint32_t kCount = count_head::kSize;
constexpr std::uint32_t kCard = card_record::kSize;
constexpr std::uint32_t kPort = port_record::kSize;
constexpr std::uint32_t kTrace = trace_record::kSize;
constexpr std::uint32_t kSummary = fr_summary::kSize;
constexpr std::uint32_t kCircuit = circuit_record::kSize;

// Head sizes and record sizes of the counted answers.
std::uint32_t Wrap(std::uint32_t head, std::uint32_t record) {
  return (0xFFFFFFFFu - head) / record + 1;
}

bool IsFetch(std::uint32_t command, std::uint32_t length) {
  return (command == kCmdCardList && length > kCount) ||
         (command == kCmdTraceList && length > kCount) ||
         (command == kCmdCardInfo && length > kCard) ||
         (command == kCmdFrameRelay && length > kSummary);
}

// An honest host whose answers a scenario may bend.
class Scenario : public zxfuzz::Planner {
 public:
  using Bend = std::function<void(Scenario&, std::uint32_t command, std::uint32_t length, Answer&)>;
  explicit Scenario(Bend bend, zxfuzz::Host host = zxfuzz::Host::Sample())
      : host_(std::move(host)), bend_(std::move(bend)) {}

  std::vector<std::u16string> Names() override {
    std::vector<std::u16string> out;
    for (std::uint32_t r = 1; r <= host_.names.size(); ++r) out.push_back(*host_.names.Find(r));
    return out;
  }
  bool RefuseOpen() override { return refuseEvery > 0 && ++opens % refuseEvery == 0; }
  Answer Plan(std::uint32_t command, const std::uint8_t* request, std::uint32_t requestLength,
              std::uint32_t responseLength) override {
    ++calls;
    Answer a = host_.Respond(command, request, requestLength, responseLength);
    if (bend_) bend_(*this, command, responseLength, a);
    return a;
  }
  zxmgm::SweepOptions SweepPlan() override {
    sweeping = true;
    return sweep;
  }
  bool SweepStop() override { return stopAt > 0 && ++stops == stopAt; }

  int calls = 0;
  int opens = 0;
  int refuseEvery = 0;
  // The sweep at the end of the run: its options, the Stop that ends it (0: none), and
  // whether it has begun.
  zxmgm::SweepOptions sweep;
  int stopAt = 0;
  int stops = 0;
  bool sweeping = false;
  int lost = 0;

 private:
  zxfuzz::Host host_;
  Bend bend_;
};

void Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
}

void Record(const std::string& dir, const std::string& name, Scenario scenario) {
  zxfuzz::Source source;
  zxfuzz::RunAgentHarness(source, &scenario);
  Write(dir + "/agent_fuzzer/seed-" + name, source.Input());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];

  Record(dir, "honest", Scenario(nullptr));

  // Every answer cut to half of what it holds, reported as a short buffer.
  Record(dir, "short-answers", Scenario([](Scenario&, std::uint32_t, std::uint32_t, Answer& a) {
           if (a.status == kStatusOk && a.bytes.size() > 1) {
             a.bytes.resize(a.bytes.size() / 2);
             a.returned = static_cast<std::uint32_t>(a.bytes.size());
             a.status = kStatusShortBuffer;
           }
         }));

  // Between the phases the lists grow: the fetch claims more than it can hold, or does not fit.
  Record(dir, "count-grows",
         Scenario([](Scenario&, std::uint32_t command, std::uint32_t length, Answer& a) {
           if (!IsFetch(command, length) || a.status != kStatusOk) return;
           if (command == kCmdFrameRelay) {
             a.returned = length + kCircuit;  // more than the buffer
           } else if (command == kCmdTraceList) {
             a.status = kStatusShortBuffer;  // the grown list does not fit
           } else {
             const std::uint32_t at =
                 command == kCmdCardInfo ? card_record::kPortCount : count_head::kCount;
             StoreU32(a.bytes.data() + at, LoadU32(a.bytes.data() + at) + 2);
           }
         }));

  // Between the phases the lists shrink: the agent writes one record fewer than counted.
  Record(dir, "count-shrinks",
         Scenario([](Scenario&, std::uint32_t command, std::uint32_t length, Answer& a) {
           if (!IsFetch(command, length) || a.status != kStatusOk) return;
           const std::uint32_t record = command == kCmdCardList    ? kCard
                                        : command == kCmdCardInfo  ? kPort
                                        : command == kCmdTraceList ? kTrace
                                                                   : kCircuit;
           const std::uint32_t head = command == kCmdCardList || command == kCmdTraceList ? kCount
                                      : command == kCmdCardInfo                           ? kCard
                                                                : kSummary;
           if (a.bytes.size() < head + record) return;
           a.bytes.resize(a.bytes.size() - record);
           if (command == kCmdFrameRelay) {
             a.returned = static_cast<std::uint32_t>(a.bytes.size()) + 3;  // a trailing part record
           } else {
             const std::uint32_t at =
                 command == kCmdCardInfo ? card_record::kPortCount : count_head::kCount;
             StoreU32(a.bytes.data() + at, LoadU32(a.bytes.data() + at) - 1);
             a.returned = static_cast<std::uint32_t>(a.bytes.size());
           }
         }));

  // Counts whose answer size does not fit 32 bits: 0xFFFFFFFF / record size and above.
  Record(
      dir, "counts-wrap",
      Scenario([](Scenario& s, std::uint32_t command, std::uint32_t length, Answer& a) {
        if (length != kCount && !(command == kCmdCardInfo && length == kCard)) return;
        if (a.bytes.size() < kCount) return;
        if (command == kCmdTraceList) StoreU32(a.bytes.data(), 0xFFFFFFFFu);
        if (command == kCmdCardList && s.calls > 1) StoreU32(a.bytes.data(), Wrap(kCount, kCard));
        if (command == kCmdCardInfo && s.calls > 3 && a.bytes.size() >= card_record::kPortCount + 4)
          StoreU32(a.bytes.data() + card_record::kPortCount, Wrap(kCard, kPort));
      }));

  // Trace records that name references the agent does not know.
  {
    zxfuzz::Host host = zxfuzz::Host::Sample();
    host.traces[0].nameRef = 0xDEADBEEFu;
    host.traces[1].nameRef = 77;
    Record(dir, "unknown-names", Scenario(nullptr, std::move(host)));
  }

  // A busy agent that sometimes cannot be reached and fails some commands.
  {
    Scenario s([](Scenario& self, std::uint32_t command, std::uint32_t, Answer& a) {
      static constexpr std::uint32_t kFailures[] = {
          kStatusMalformed,     kStatusNoCard,  kStatusNoPort,     kStatusNoCircuit,
          kStatusNotFrameRelay, kStatusNoTrace, kStatusUnreachable};
      if (self.calls % 5 == 0) {
        a = Answer{kStatusBusy, {}, 0};
      } else if (self.calls % 7 == 0 && command != kCmdCardList) {
        a = Answer{kFailures[(self.calls / 7) % 7], {}, 0};
      }
    });
    s.refuseEvery = 9;
    Record(dir, "busy-refused-failing", std::move(s));
  }

  // The sweep with a filter, dialers, no port statistics and the ports' records of command 2.
  {
    Scenario s(nullptr);
    s.sweep.card = 3;
    s.sweep.port = 1;
    s.sweep.dialers = true;
    s.sweep.portStats = false;
    s.sweep.portSummaries = false;
    Record(dir, "sweep-options", std::move(s));
  }

  // The sweep asked for a port its card does not list, and for a card the host does not list.
  for (const std::uint32_t card : {3u, 9u}) {
    Scenario s(nullptr);
    s.sweep.card = card;
    s.sweep.port = card == 3 ? 9 : 0;
    Record(dir, card == 3 ? "sweep-no-port" : "sweep-no-card", std::move(s));
  }

  // The sweep ended by its sink at the fourth Stop (the first card's second port).
  {
    Scenario s(nullptr);
    s.stopAt = 4;
    s.sweep.circuitStats = false;
    Record(dir, "sweep-stop", std::move(s));
  }

  // The sweep's handle lost once (reopened, the command sent again), then for good.
  for (const int losses : {1, 2}) {
    Scenario s([losses](Scenario& self, std::uint32_t command, std::uint32_t, Answer& a) {
      if (!self.sweeping || self.lost >= losses) return;
      if (command == kCmdFrameRelay || (self.lost > 0 && command == kCmdCircuitStat)) {
        ++self.lost;
        a.status = kStatusUnreachable;  // with the bytes of the answer: the resend is zeroed
      }
    });
    Record(dir, losses == 1 ? "sweep-reopen" : "sweep-lost", std::move(s));
  }

  // A card of 70 ports (a second read) and a service of 40 circuits (Stop between them).
  {
    zxfuzz::Host host;
    zxfuzz::Host::Card card{7, {}};
    for (std::uint32_t p = 1; p <= 70; ++p) card.ports.push_back({p, kProtocolPlain, {}});
    zxfuzz::Host::Port fr{71, kProtocolFrameRelay, {}};
    for (std::uint16_t k = 0; k < 40; ++k)
      fr.circuits.push_back({static_cast<std::uint16_t>(16 + k), k, 2});
    card.ports.push_back(fr);
    host.cards = {card};
    Scenario s(nullptr, std::move(host));
    s.sweep.portStats = false;
    s.sweep.portSummaries = false;
    Record(dir, "sweep-large", std::move(s));
  }

  // Lifetime seeds: fixed pseudo-random inputs of a few lengths.
  std::mt19937 random(20261222);
  for (int i = 0; i < 6; ++i) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(48) << (i % 4));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    Write(dir + "/lifetime_fuzzer/seed-" + std::to_string(i), bytes);
  }
  return 0;
}
