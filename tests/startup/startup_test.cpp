// The start-up layer's choices as a program sees them: the agent and the exit code that says why
// none could be had, the catch at main, and the signals read from the signalfd.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <zxstart/agent.h>
#include <zxstart/program.h>
#include <zxstart/signals.h>

namespace {

// Sets (or, with nullptr, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_.empty() ? unsetenv(name_) : setenv(name_, old_.c_str(), 1); }

 private:
  const char* name_;
  std::string old_;
};

TEST(ChooseAgent, ExitCodesSayWhoseFaultItIs) {
  struct Case {
    const char* name;
    const char* agentOption;
    const char* hostFile;
    const char* agentEnv;
    const char* clockEnv;
    int exitCode;  // 0: chosen
    const char* where;
    const char* linePrefix;
  };
  const Case cases[] = {
      {"built-in host", "", "", nullptr, nullptr, 0, "", ""},
      {"embedded named", "embedded", "", nullptr, nullptr, 0, "", ""},
      {"daemon from option", "unix:/nonexistent/agent.sock", "", nullptr, nullptr, 0, "", ""},
      {"option wins over environment", "embedded", "", "bogus:x", nullptr, 0, "", ""},
      {"unknown scheme in option", "bogus:x", "", nullptr, nullptr, 2, "--agent", "--agent: "},
      {"unknown scheme in environment", "", "", "bogus:x", nullptr, 3, "ZXMGM_AGENT",
       "ZXMGM_AGENT: "},
      {"missing host description", "", "/nonexistent/host.json", nullptr, nullptr, 3,
       "host description", "host description refused: /nonexistent/host.json"},
      {"host of a daemon", "unix:/nonexistent/agent.sock", "/some/host.json", nullptr, nullptr, 2,
       "--agent", "--agent: "},
      {"clock refused", "unix:/nonexistent/agent.sock", "", nullptr, "soon", 3, "ZXMGM_SIM_CLOCK",
       "ZXMGM_SIM_CLOCK"},
  };
  const ScopedEnv host("ZXMGM_HOST", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv agent("ZXMGM_AGENT", c.agentEnv);
    const ScopedEnv clock("ZXMGM_SIM_CLOCK", c.clockEnv);
    zxstart::AgentChoice choice = zxstart::ChooseAgent(c.agentOption, c.hostFile);
    if (c.exitCode == 0) {
      ASSERT_FALSE(choice.error) << choice.error->line;
      EXPECT_NE(choice.clock, nullptr);
      EXPECT_EQ(choice.embedded, std::string(c.agentOption).rfind("unix:", 0) != 0);
      EXPECT_NE(choice.TakeAgent(), nullptr);
      continue;
    }
    ASSERT_TRUE(choice.error);
    EXPECT_EQ(choice.error->exitCode, c.exitCode);
    EXPECT_EQ(choice.error->where, c.where);
    EXPECT_EQ(choice.error->line.rfind(c.linePrefix, 0), 0u) << choice.error->line;
    EXPECT_FALSE(choice.error->reason.empty());
    EXPECT_EQ(choice.error->line.find('\n'), std::string::npos);
    EXPECT_EQ(choice.agent, nullptr);
  }
}

// The daemon's own spec is never $ZXMGM_AGENT's, and what it refuses is a setting (3), said in
// the reason's own words.
TEST(ChooseAgent, AProgramsOwnSpec) {
  const ScopedEnv agent("ZXMGM_AGENT", "bogus:x");
  const ScopedEnv host("ZXMGM_HOST", nullptr);
  zxstart::AgentChoice chosen = zxstart::ChooseOwnAgent("embedded", "");
  ASSERT_FALSE(chosen.error) << chosen.error->line;
  EXPECT_TRUE(chosen.embedded);
  EXPECT_TRUE(chosen.TakeAgent()->Uptime().has_value());
  zxstart::AgentChoice refused = zxstart::ChooseOwnAgent("replay:/nonexistent/x.rec", "");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->fault, zxstart::AgentFault::kSetting);
  EXPECT_EQ(refused.error->exitCode, 3);
  EXPECT_EQ(refused.error->line.rfind("recording refused: ", 0), 0u) << refused.error->line;
}

TEST(RunMain, AnEscapingExceptionIsSaidAndFails) {
  testing::internal::CaptureStderr();
  const int thrown = zxstart::RunMain(
      "prog", []() -> int { throw std::system_error(EAGAIN, std::generic_category(), "thread"); });
  const int unknown = zxstart::RunMain("prog", []() -> int { throw 42; });
  const int fine = zxstart::RunMain("prog", [] { return 3; });
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown, zxstart::kExitFailed);
  EXPECT_EQ(unknown, zxstart::kExitFailed);
  EXPECT_EQ(fine, 3);
  EXPECT_EQ(said,
            "prog: thread: Resource temporarily unavailable\n"
            "prog: an exception of unknown type\n");
}

TEST(Signals, StopAndReloadComeThroughTheDescriptor) {
  zxstart::Signals signals;
  EXPECT_EQ(signals.Take(), zxstart::Request::kNone);
  int number = 0;
  for (const auto& [signal, request] :
       {std::pair{SIGHUP, zxstart::Request::kReload}, std::pair{SIGTERM, zxstart::Request::kStop},
        std::pair{SIGINT, zxstart::Request::kStop}}) {
    ASSERT_EQ(raise(signal), 0);  // blocked: pending until taken, the process lives on
    EXPECT_EQ(signals.Wait(1000, &number), request);
    EXPECT_EQ(number, signal);
  }
  EXPECT_EQ(signals.Wait(0), zxstart::Request::kNone);
  EXPECT_EQ(zxstart::SignalName(SIGHUP), "SIGHUP");
}

}  // namespace
