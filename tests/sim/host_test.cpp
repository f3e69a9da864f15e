// Host descriptions: what is refused and how it is named, the built-in default host, the
// choice of host and clock from the environment, and ZXCOMM's default agent.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zxmgm/zxcomm.h>

#include "sim_fixture.h"

namespace zxtest {
namespace {

using ::testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The error that ParseHost raises for json, or "" when it is accepted.
std::string Refusal(const std::string& json) {
  try {
    zxsim::ParseHost(json, "bad.json");
  } catch (const zxsim::HostError& e) {
    return e.what();
  }
  return "";
}

// One card with the given port array.
std::string WithPorts(const std::string& ports) {
  return R"({"cards": [{"card": 1, "ports": )" + ports + "}]}";
}
std::string WithFault(const std::string& fault) {
  return R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1}, {"port": 2, "protocol": 0}]}],
            "faults": [)" +
         fault + "]}";
}

TEST(SimHostDescription, RefusalsNameTheFileThePlaceAndTheFault) {
  const auto circuits = [](int count) {
    std::string list = "[";
    // Appended piece by piece: g++ 12 sees a false overlap in "literal" + std::string at -O2.
    for (int i = 0; i < count; ++i) {
      list += i ? "," : "";
      list += R"({"dlci": )" + std::to_string(16 + i) + "}";
    }
    return list + "]";
  };
  struct Case {
    std::string json;
    std::string message;  // "" when the description is accepted
  } cases[] = {
      {"{\"cards\": [", "bad.json: /cards/0: not valid JSON (line 1, column 12): "},
      {"[]", "bad.json: /: must be an object, not an array"},
      {R"({"cards": [{"card": 1}, {"card": 2, "ports": [], "card": 3}]})",
       "bad.json: /cards/1/card: is given twice"},
      {"{}", "bad.json: /: lacks the field \"cards\""},
      {R"({"cards": [], "uptime": -1})", "bad.json: /uptime: must not be negative"},
      {R"({"cards": [], "hosts": 1})", "bad.json: /hosts: unknown field"},
      {R"({"cards": [{"card": 1}, {"card": 2}, {"card": 1}]})",
       "bad.json: /cards/2/card: card 1 is listed twice (first at /cards/0)"},
      {R"({"cards": [{"card": "1"}]})",
       "bad.json: /cards/0/card: must be a whole number, not a string"},
      {R"({"cards": [{"card": 1.5}]})",
       "bad.json: /cards/0/card: must be a whole number, not a fractional number"},
      {R"({"cards": [{"card": 4294967296}]})",
       "bad.json: /cards/0/card: 4294967296 is outside 0-4294967295"},
      {R"({"cards": [{"card": 1, "prots": []}]})", "bad.json: /cards/0/prots: unknown field"},
      {WithPorts(R"([{"port": 2, "protocol": 0}, {"port": 2, "protocol": 1}])"),
       "bad.json: /cards/0/ports/1/port: port 2 is listed twice on card 1 (first at "
       "/cards/0/ports/0)"},
      {WithPorts(R"([{"port": 2}])"), "bad.json: /cards/0/ports/0: lacks the field \"protocol\""},
      {WithPorts(R"([{"port": 1, "protocol": 0, "dlcis": [{"dlci": 16}]}])"),
       "bad.json: /cards/0/ports/0/dlcis: a port of protocol 0 has no circuits"},
      {WithPorts(
           R"([{"port": 1, "protocol": 1, "dlcis": [{"dlci": 16}, {"dlci": 17}, {"dlci": 70000}]}])"),
       "bad.json: /cards/0/ports/0/dlcis/2/dlci: 70000 is outside 0-65535"},
      {WithPorts(R"([{"port": 1, "protocol": 1, "dlcis": [{"dlci": -1}]}])"),
       "bad.json: /cards/0/ports/0/dlcis/0/dlci: -1 is outside 0-65535"},
      {WithPorts(R"([{"port": 1, "protocol": 1, "dlcis": [{"dlci": 16}, {"dlci": 16}]}])"),
       "bad.json: /cards/0/ports/0/dlcis/1/dlci: DLCI 16 is listed twice (first at "
       "/cards/0/ports/0/dlcis/0)"},
      {WithPorts(
           R"([{"port": 1, "protocol": 1, "dlcis": [{"dlci": 16, "ref": 4}, {"dlci": 17, "ref": 4}]}])"),
       "bad.json: /cards/0/ports/0/dlcis/1/ref: port reference 4 is listed twice"},
      {WithPorts(R"([{"port": 1, "protocol": 1, "dlcis": [{"dlci": 16, "ref": 0}]}])"),
       "bad.json: /cards/0/ports/0/dlcis/0/ref: 0 is outside 1-65535"},
      {WithPorts(R"([{"port": 1, "protocol": 1, "dlcis": [{"dlci": 16, "status": "up"}]}])"),
       "bad.json: /cards/0/ports/0/dlcis/0/status: \"up\" is not active, inactive or invalid"},
      {WithPorts(
           R"([{"port": 1, "protocol": 1, "dlcis": [{"dlci": 16, "traffic": {"becn": "often"}}]}])"),
       "bad.json: /cards/0/ports/0/dlcis/0/traffic/becn: must be a number, not a string"},
      {WithPorts(R"([{"port": 1, "protocol": 1, "dlcis": )" + circuits(255) + "}]"), ""},
      {WithPorts(R"([{"port": 1, "protocol": 1, "dlcis": )" + circuits(256) + "}]"),
       "bad.json: /cards/0/ports/0/dlcis: more than 255 circuits on a port"},
      {WithPorts(R"([{"port": 1, "protocol": 1, "frame_relay": {"lmi": "cisco"}}])"),
       "bad.json: /cards/0/ports/0/frame_relay/lmi: \"cisco\" is not none, ansi, q933 or "
       "consortium"},
      {WithPorts(R"([{"port": 1, "protocol": 1, "config": {"remove_dlcis": [16]}}])"),
       "bad.json: /cards/0/ports/0/config/remove_dlcis/0: DLCI 16 is not a circuit of this port"},
      {WithPorts(
           R"([{"port": 1, "protocol": 1, "config": {"protocol": 0, "add_dlcis": [{"dlci": 16}]}}])"),
       "bad.json: /cards/0/ports/0/config/add_dlcis: a port of protocol 0 has no circuits"},
      {R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 0}]}],
           "traces": [{"card": 1, "port": 1, "name": 5}]})",
       "bad.json: /traces/0/name: must be a string, not a number"},
      {R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 0}]}],
           "traces": [{"card": 1, "port": 2}]})",
       "bad.json: /traces/0/port: port 2 is not listed on card 1"},
      {R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 0}]}],
           "traces": [{"card": 1, "port": 1, "name": "x"}, {"card": 1, "port": 1, "name": "x"}]})",
       "bad.json: /traces/1: the same trace (card, port and name) is listed at /traces/0"},
      {R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 0}]}],
           "traces": [{"card": 1, "port": 1, "params": [1, 2, 3, 4, 5, 6, 7, 8]}]})",
       "bad.json: /traces/0/params: more than 7 parameters"},
      {WithFault(R"({"command": 5, "status": 3})"),
       "bad.json: /faults/0/command: 5 is not a command of the index"},
      {WithFault(R"({"command": 1, "status": 3, "busy": 2})"),
       "bad.json: /faults/0: needs exactly one of"},
      {WithFault(R"({"command": 1, "card": 1, "busy": 2})"),
       "bad.json: /faults/0/card: command 1 carries no card number"},
      {WithFault(R"({"command": 3, "drop": 1})"),
       "bad.json: /faults/0/command: only the listings 1, 2, 6 and 15 change between their phases"},
      {WithFault(R"({"command": 6, "card": 1, "port": 2, "drop": 16})"),
       "bad.json: /faults/0/port: port 2 is not a frame relay port"},
      {WithFault(R"({"command": 6, "card": 1, "drop": 16})"),
       "bad.json: /faults/0: a change of a circuit list needs \"card\" and \"port\""},
      {WithFault(
           R"({"command": 1, "add": {"card": 2, "ports": [{"port": 1, "protocol": 0, "dlcis": [{"dlci": 1}]}]}})"),
       "bad.json: /faults/0/add/ports/0/dlcis: a port of protocol 0 has no circuits"},
      {WithFault(R"({"command": 1, "add": {"card": 1}})"),
       "bad.json: /faults/0/add/card: card 1 is listed already"},
      {WithFault(R"({"command": 2, "card": 1, "add": {"port": 2, "protocol": 0}})"),
       "bad.json: /faults/0/add/port: port 2 is listed already on card 1"},
      {WithFault(R"({"command": 6, "card": 1, "port": 1, "add": {"dlci": 70000}})"),
       "bad.json: /faults/0/add/dlci: 70000 is outside 0-65535"},
      {WithFault(R"({"command": 15, "add": {"card": 1, "port": 3}})"),
       "bad.json: /faults/0/add/port: port 3 is not listed on card 1"},
      {WithFault(R"({"command": 4, "busy": 0})"), "bad.json: /faults/0/busy: 0 is outside 1-1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string message = Refusal(c.json);
    if (c.message.empty()) {
      EXPECT_EQ(message, "");
    }
    EXPECT_THAT(message, HasSubstr(c.message));
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

// Each bound, set small, refuses at its first entry past it and accepts what is at it.
TEST(SimHostDescription, BoundsAreCheckedWhileParsing) {
  zxsim::HostLimits limits;
  limits.maxDepth = 7;
  limits.maxCards = 2;
  limits.maxPortsPerCard = 2;
  limits.maxTraces = 1;
  limits.maxFaults = 1;
  limits.maxArray = 3;
  limits.maxString = 12;
  limits.maxBusy = 5;
  limits.maxFileBytes = 200;
  const std::string port = R"({"port": 1, "protocol": 0})";
  struct Case {
    std::string json;
    std::string refusal;  // "" when accepted
  } cases[] = {
      {R"({"cards": [{"card": 1}, {"card": 2}]})", ""},
      {R"({"cards": [{"card": 1}, {"card": 2}, {"card": 3}]})",
       "b.json: /cards: more than 2 cards"},
      {R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 0}, {"port": 2, "protocol": 0},
           {"port": 3, "protocol": 0}]}]})",
       "b.json: /cards/0/ports: more than 2 ports on a card"},
      {R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 0}]}],
           "traces": [{"card": 1, "port": 1, "name": "a"}, {"card": 1, "port": 1, "name": "b"}]})",
       "b.json: /traces: more than 1 traces"},
      {R"({"cards": [], "faults": [{"refuse_open": 1}, {"refuse_open": 1}]})",
       "b.json: /faults: more than 1 faults"},
      {R"({"cards": [], "other": [1, 2, 3, 4]})", "b.json: /other: more than 3 entries"},
      {R"({"cards": [], "description": "123456789012"})", ""},
      {R"({"cards": [], "description": "1234567890123"})",
       "b.json: /description: a string of 13 bytes; at most 12"},
      {R"({"cards": [], "1234567890123": 1})", "b.json: /: a key of 13 bytes; at most 12"},
      {R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1, "dlcis": [{"dlci": 1}]}]}]})",
       ""},
      {R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1, "dlcis": [{"dlci": 1,
           "traffic": {}}]}]}]})",
       "b.json: /cards/0/ports/0/dlcis/0/traffic: nested deeper than 7 levels"},
      {R"({"cards": [], "faults": [{"command": 1, "busy": 5}]})", ""},
      {R"({"cards": [], "faults": [{"command": 1, "busy": 6}]})",
       "b.json: /faults/0/busy: 6 is outside 1-5"},
      {R"({"cards": [], "faults": [{"command": 1, "status": 12}]})",
       "b.json: /faults/0/status: 12 (busy) is injected with \"busy\": COUNT, at most 5"},
      {R"({"cards": []})" + std::string(200 - 13, ' '), ""},
      {R"({"cards": []})" + std::string(200 - 12, ' '), "b.json: is larger than 200 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const zxsim::HostLoad load = zxsim::TryParseHost(c.json, "b.json", limits);
    EXPECT_EQ(load.error, c.refusal);
    EXPECT_EQ(load.host != nullptr, c.refusal.empty());
  }
}

// Duplicates are found whatever their distance, among thousands of entries.
TEST(SimHostDescription, DuplicatesAmongManyEntries) {
  std::string cards = R"({"cards": [{"card": 0, "ports": [)";
  for (int i = 0; i < 3000; ++i) {
    cards += std::string(i ? "," : "") + R"({"port": )" + std::to_string(i) + R"(, "protocol": 0})";
  }
  cards += "]}";
  for (int i = 1; i < 3000; ++i) cards += R"(, {"card": )" + std::to_string(i) + "}";
  std::string traces;
  for (int i = 0; i < 3000; ++i) {
    traces += std::string(i ? "," : "") + R"({"card": 0, "port": )" + std::to_string(i) +
              R"(, "name": "t"})";
  }
  EXPECT_EQ(zxsim::TryParseHost(cards + R"(], "traces": [)" + traces + "]}", "d.json").error, "");
  EXPECT_EQ(zxsim::TryParseHost(cards + R"(, {"card": 2999}]})", "d.json").error,
            "d.json: /cards/3000/card: card 2999 is listed twice (first at /cards/2999)");
  EXPECT_EQ(zxsim::TryParseHost(
                cards + R"(], "traces": [)" + traces + R"(, {"card": 0, "port": 7, "name": "t"}]})",
                "d.json")
                .error,
            "d.json: /traces/3000: the same trace (card, port and name) is listed at /traces/7");
}

TEST(SimHostDescription, MessagesShowOutsideTextEscapedAndCut) {
  EXPECT_EQ(zxsim::PrintableText("plain é", 40), "plain é");
  EXPECT_EQ(zxsim::PrintableText("\x1b]0;t\a\n\x7f", 40), "\\u001b]0;t\\u0007\\u000a\\u007f");
  EXPECT_EQ(zxsim::PrintableText("\xc2\x9b"
                                 "2J \xe2\x80\xae \xe2\x80\xa8",
                                 40),
            "\\u009b2J \\u202e \\u2028");
  EXPECT_EQ(zxsim::PrintableText("\xff\xc3(\xed\xa0\x80", 40), "\\xff\\xc3(\\xed\\xa0\\x80");
  EXPECT_EQ(zxsim::PrintableText("abcdefghij", 4), "abcd\xe2\x80\xa6");
  // A cut never splits a character or an escape.
  EXPECT_EQ(zxsim::PrintableText("abcé", 4), "abc\xe2\x80\xa6");
  EXPECT_EQ(zxsim::PrintableText("ab\n", 4), "ab\xe2\x80\xa6");
  // Loading never throws, whatever the file; the throwing form throws only HostError.
  EXPECT_EQ(zxsim::TryLoadHostFile("/").error, "/: is a directory");
  EXPECT_THROW(zxsim::LoadHostFile("/dev/zero"), zxsim::HostError);
}

TEST(SimHostDescription, FilesAreNamedInTheirRefusals) {
  const auto dir = std::filesystem::temp_directory_path() / "zxsim_host_test";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "broken.json").string();
  std::ofstream(path) << R"({"cards": [{"card": 1}, {"card": 1}]})";
  try {
    zxsim::LoadHostFile(path);
    ADD_FAILURE() << "accepted";
  } catch (const zxsim::HostError& e) {
    EXPECT_EQ(std::string(e.what()),
              path + ": /cards/1/card: card 1 is listed twice (first at /cards/0)");
  }
  const std::string missing = (dir / "missing.json").string();
  EXPECT_THROW(
      {
        try {
          zxsim::LoadHostFile(missing);
        } catch (const zxsim::HostError& e) {
          EXPECT_EQ(std::string(e.what()), missing + ": cannot be read: No such file or directory");
          throw;
        }
      },
      zxsim::HostError);
  std::filesystem::remove_all(dir);
}

TEST(SimHostDescription, TheDefaultHostIsTheShippedFileAndCoversEveryKindOfPort) {
  EXPECT_EQ(zxsim::DefaultHostJson(), ReadFile(ZXSIM_HOSTS_DIR "/default.json"));
  EXPECT_NO_THROW(zxsim::LoadHostFile(ZXSIM_HOSTS_DIR "/large.json"));
  EXPECT_NO_THROW(zxsim::LoadHostFile(ZXSIM_HOSTS_DIR "/faults.json"));
  EXPECT_NO_THROW(zxsim::LoadHostFile(ZXSIM_HOSTS_DIR "/living.json"));

  auto clock = std::make_unique<zxsim::ManualClock>(0);
  zxsim::SimAgent agent(zxsim::DefaultHost(), std::move(clock));
  const std::uint32_t h = agent.Open();
  auto send = [&](std::uint32_t command, const Bytes& request, std::uint32_t size) {
    Bytes out(size);
    std::uint32_t returned = 0;
    const std::uint32_t status =
        agent.Command(h, command, request.empty() ? nullptr : request.data(),
                      static_cast<std::uint32_t>(request.size()), out.data(), size, &returned);
    EXPECT_EQ(status, 0u) << "command " << command;
    out.resize(returned);
    return out;
  };
  const Bytes cards = send(1, {}, 4 + 16 * 16);
  ASSERT_GE(Word(cards, 0), 2u);
  std::set<std::uint32_t> protocols;
  int circuitPorts = 0, emptyFrameRelayPorts = 0, circuits = 0;
  for (std::uint32_t i = 0; i < Word(cards, 0); ++i) {
    const std::uint32_t card = Word(cards, 4 + 16 * i);
    const Bytes ports = send(2, U32Bytes({card}), 16 + 24 * 32);
    for (std::uint32_t k = 0; k < Word(ports, 8); ++k) {
      const std::uint32_t port = Word(ports, 16 + 24 * k);
      const Bytes summary = send(3, U32Bytes({card, port}), 24);
      EXPECT_NE(Word(summary, 4), 0u) << "card " << card << " port " << port;
      protocols.insert(Word(summary, 8));
      send(12, U32Bytes({card, port}), 8);
      send(4, U32Bytes({card, port}), 44);
      if (Word(summary, 8) != 1) continue;
      const Bytes list = send(6, U32Bytes({card, port}), 104 + 6 * 255);
      const std::size_t n = (list.size() - 104) / 6;
      EXPECT_EQ(list[18], n);
      (n == 0 ? emptyFrameRelayPorts : circuitPorts) += 1;
      for (std::size_t c = 0; c < n; ++c) {
        const std::uint16_t dlci = Half(list, 104 + 6 * c);
        EXPECT_TRUE(dlci >= 16 && dlci <= 1007) << dlci;
        const Bytes stat =
            send(10, Le().U32s({card, port}).U16(Half(list, 104 + 6 * c + 2)).U16(0), 72);
        EXPECT_EQ(Half(stat, 4), dlci);
        EXPECT_NE(Half(stat, 56), 0u);  // committed burst
        EXPECT_NE(Half(stat, 60), 0u);  // throughput
        ++circuits;
      }
    }
  }
  EXPECT_TRUE(protocols.count(0) && protocols.count(1) && protocols.count(200));
  EXPECT_TRUE(std::any_of(protocols.begin(), protocols.end(),
                          [](std::uint32_t p) { return p != 0 && p != 1 && p != 200; }));
  EXPECT_GE(circuitPorts, 1);
  EXPECT_GE(circuits, 3);
  EXPECT_GE(emptyFrameRelayPorts, 1);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SimEnvironment, ClockSettings) {
  struct Case {
    const char* value;
    double first, second;  // two reads
  } cases[] = {{"100", 100, 100}, {"100+2.5", 100, 102.5}, {"0+1", 0, 1}, {"0.5+0", 0.5, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("ZXMGM_SIM_CLOCK", c.value);
    auto clock = zxsim::ClockFromEnvironment();
    EXPECT_EQ(clock->Now(), c.first);
    EXPECT_EQ(clock->Now(), c.second);
  }
  for (const char* bad :
       {"soon", "100+", "+3", "1+2+3", "5+-1", "1e999", "7 ", "-5", "-5+1", "-0"}) {
    SCOPED_TRACE(bad);
    ScopedEnv env("ZXMGM_SIM_CLOCK", bad);
    EXPECT_THROW(zxsim::ClockFromEnvironment(), zxsim::HostError);
  }
  ScopedEnv unset("ZXMGM_SIM_CLOCK", nullptr);
  auto system = zxsim::ClockFromEnvironment();
  const double a = system->Now();
  EXPECT_GE(system->Now(), a);
  EXPECT_NE(dynamic_cast<zxsim::SystemClock*>(system.get()), nullptr);
}

TEST(SimEnvironment, HostSelection) {
  const auto dir = std::filesystem::temp_directory_path() / "zxsim_select_test";
  std::filesystem::create_directories(dir);
  const std::string one = (dir / "one.json").string();
  std::ofstream(one) << R"({"cards": [{"card": 41}]})";
  const std::string broken = (dir / "broken.json").string();
  std::ofstream(broken) << "{";
  auto firstCard = [](std::shared_ptr<const zxsim::Host> host) {
    zxsim::SimAgent agent(std::move(host), std::make_unique<zxsim::ManualClock>());
    const std::uint32_t h = agent.Open();
    Bytes out(20);
    agent.Command(h, 1, nullptr, 0, out.data(), 20, nullptr);
    return Word(out, 0) == 0 ? 0u : Word(out, 4);
  };
  {
    ScopedEnv env("ZXMGM_HOST", nullptr);
    EXPECT_EQ(zxsim::SelectHost(""), zxsim::DefaultHost());
    EXPECT_EQ(firstCard(zxsim::SelectHost(one)), 41u);
  }
  {
    ScopedEnv env("ZXMGM_HOST", one.c_str());
    EXPECT_EQ(firstCard(zxsim::SelectHost("")), 41u);
    EXPECT_THROW(zxsim::SelectHost(broken), zxsim::HostError);  // the named file wins
  }
  {
    ScopedEnv env("ZXMGM_HOST", "");
    EXPECT_EQ(zxsim::SelectHost(""), zxsim::DefaultHost());
  }
  std::filesystem::remove_all(dir);
}

TEST(SimEnvironment, ZxcommDefaultAgentIsTheSimulatedDefaultHost) {
  const std::uint32_t h = ZxCommMgOpen();
  ASSERT_NE(h, 0u);
  std::uint8_t count[4] = {};
  std::uint32_t returned = 0;
  EXPECT_EQ(ZxCommMgCommand(h, 1, nullptr, 0, count, 4, &returned), 4u);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(Word(Bytes(count, count + 4), 0), 2u);
  const std::uint32_t ref = ZxCommMgNameRef(u"lmi");
  EXPECT_NE(ref, 0u);
  char16_t text[4];
  EXPECT_EQ(ZxCommMgNameText(ref, text, 4), 3u);
  EXPECT_EQ(ZxCommMgClose(h), 0u);
}

TEST(SimEnvironment, ABatchAnswersEachCommandAsItWouldAlone) {
  const std::uint32_t h = ZxCommMgOpen();
  ASSERT_NE(h, 0u);
  const std::uint8_t card[4] = {1, 0, 0, 0};
  const std::uint8_t noCard[4] = {0xE7, 0x03, 0, 0};
  struct Sent {
    std::uint32_t command;
    const std::uint8_t* request;
    std::uint32_t requestLength;
    std::uint32_t responseLength;
  };
  // A whole answer, a cut one, the command's own refusal and an unknown command.
  const Sent sent[] = {
      {1, nullptr, 0, 64}, {2, card, 4, 8}, {2, noCard, 4, 256}, {99, nullptr, 0, 4}};
  std::vector<Bytes> alone, batched;
  std::vector<ZxCommMgBatchEntry> entries;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> aloneResults;
  for (const Sent& s : sent) {
    alone.emplace_back(s.responseLength, 0);
    batched.emplace_back(s.responseLength, 0xAA);
    std::uint32_t returned = 0;
    const std::uint32_t status = ZxCommMgCommand(h, s.command, s.request, s.requestLength,
                                                 alone.back().data(), s.responseLength, &returned);
    aloneResults.emplace_back(status, returned);
  }
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    entries.push_back({sent[i].command, sent[i].request, sent[i].requestLength, batched[i].data(),
                       sent[i].responseLength, 0xDEAD, 0xDEAD});
  }
  ASSERT_EQ(ZxCommMgCommandBatch(h, entries.data(), static_cast<std::uint32_t>(entries.size())),
            0u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::make_pair(entries[i].status, entries[i].returnedLength), aloneResults[i]);
    const std::size_t n = entries[i].returnedLength;
    EXPECT_EQ(Bytes(batched[i].begin(), batched[i].begin() + static_cast<std::ptrdiff_t>(n)),
              Bytes(alone[i].begin(), alone[i].begin() + static_cast<std::ptrdiff_t>(n)));
  }
  EXPECT_EQ(aloneResults[1].first, 4u);
  EXPECT_EQ(aloneResults[2].first, 5u);
  EXPECT_EQ(aloneResults[3].first, 2u);
  EXPECT_EQ(ZxCommMgCommandBatch(h, nullptr, 0), 0u);
  EXPECT_EQ(ZxCommMgCommandBatch(h, nullptr, 1), 3u);
  EXPECT_EQ(ZxCommMgClose(h), 0u);
}

}  // namespace
}  // namespace zxtest
