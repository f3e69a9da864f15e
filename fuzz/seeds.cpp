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
using zxfuzz::GetU32;
using zxfuzz::SetU32;

// Head sizes and record sizes of the counted answers.
std::uint32_t Wrap(std::uint32_t head, std::uint32_t record) {
  return (0xFFFFFFFFu - head) / record + 1;
}

bool IsFetch(std::uint32_t command, std::uint32_t length) {
  return (command == 1 && length > 4) || (command == 15 && length > 4) ||
         (command == 2 && length > 16) || (command == 6 && length > 104);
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

  int calls = 0;
  int opens = 0;
  int refuseEvery = 0;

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
           if (a.status == 0 && a.bytes.size() > 1) {
             a.bytes.resize(a.bytes.size() / 2);
             a.returned = static_cast<std::uint32_t>(a.bytes.size());
             a.status = 4;
           }
         }));

  // Between the phases the lists grow: the fetch claims more than it can hold, or does not fit.
  Record(dir, "count-grows",
         Scenario([](Scenario&, std::uint32_t command, std::uint32_t length, Answer& a) {
           if (!IsFetch(command, length) || a.status != 0) return;
           if (command == 6) {
             a.returned = length + 6;  // more than the buffer
           } else if (command == 15) {
             a.status = 4;  // the grown list does not fit
           } else {
             const std::uint32_t at = command == 2 ? 8 : 0;
             SetU32(a.bytes.data() + at, GetU32(a.bytes.data() + at) + 2);
           }
         }));

  // Between the phases the lists shrink: the agent writes one record fewer than counted.
  Record(
      dir, "count-shrinks",
      Scenario([](Scenario&, std::uint32_t command, std::uint32_t length, Answer& a) {
        if (!IsFetch(command, length) || a.status != 0) return;
        const std::uint32_t record = command == 1 ? 16 : command == 2 ? 24 : command == 15 ? 40 : 6;
        const std::uint32_t head = command == 1 || command == 15 ? 4 : command == 2 ? 16 : 104;
        if (a.bytes.size() < head + record) return;
        a.bytes.resize(a.bytes.size() - record);
        if (command == 6) {
          a.returned = static_cast<std::uint32_t>(a.bytes.size()) + 3;  // a trailing part record
        } else {
          const std::uint32_t at = command == 2 ? 8 : 0;
          SetU32(a.bytes.data() + at, GetU32(a.bytes.data() + at) - 1);
          a.returned = static_cast<std::uint32_t>(a.bytes.size());
        }
      }));

  // Counts whose answer size does not fit 32 bits: 0xFFFFFFFF / record size and above.
  Record(dir, "counts-wrap",
         Scenario([](Scenario& s, std::uint32_t command, std::uint32_t length, Answer& a) {
           if (length != 4 && !(command == 2 && length == 16)) return;
           if (a.bytes.size() < 4) return;
           if (command == 15) SetU32(a.bytes.data(), 0xFFFFFFFFu);
           if (command == 1 && s.calls > 1) SetU32(a.bytes.data(), Wrap(4, 16));
           if (command == 2 && s.calls > 3 && a.bytes.size() >= 12)
             SetU32(a.bytes.data() + 8, Wrap(16, 24));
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
      static constexpr std::uint32_t kFailures[] = {3, 5, 6, 7, 8, 9, 11};
      if (self.calls % 5 == 0) {
        a = Answer{12, {}, 0};
      } else if (self.calls % 7 == 0 && command != 1) {
        a = Answer{kFailures[(self.calls / 7) % 7], {}, 0};
      }
    });
    s.refuseEvery = 9;
    Record(dir, "busy-refused-failing", std::move(s));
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
