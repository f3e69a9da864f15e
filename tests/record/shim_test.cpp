// The recording shim over a stand-in "real" command library: an application linked with the
// shim gets what the real library gives, the real library gets what the application sent, and
// the recording is the one that the recording agent makes of the same calls.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zxmgm/record_agents.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "bytes.h"
#include "shim_workload.h"
#include "temp_dir.h"

extern char** environ;

namespace zxtest {
namespace {

namespace rec = zxcomm::recording;
using ::testing::HasSubstr;

// The stand-in's five functions as an agent, called directly: the reference for what the
// application must see.
class StandInAgent : public zxcomm::Agent {
 public:
  StandInAgent() {
    handle_ = dlopen(ZXMGM_STANDIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    open_ = reinterpret_cast<decltype(open_)>(dlsym(handle_, "ZxCommMgOpen"));
    command_ = reinterpret_cast<decltype(command_)>(dlsym(handle_, "ZxCommMgCommand"));
    close_ = reinterpret_cast<decltype(close_)>(dlsym(handle_, "ZxCommMgClose"));
    nameRef_ = reinterpret_cast<decltype(nameRef_)>(dlsym(handle_, "ZxCommMgNameRef"));
    nameText_ = reinterpret_cast<decltype(nameText_)>(dlsym(handle_, "ZxCommMgNameText"));
    reset_ = reinterpret_cast<decltype(reset_)>(dlsym(handle_, "StandInReset"));
  }
  ~StandInAgent() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return open_ && command_ && close_ && nameRef_ && nameText_ && reset_; }
  void Reset() { reset_(); }

  std::uint32_t Open() override { return open_(); }
  std::uint32_t Command(std::uint32_t h, std::uint32_t c, const void* req, std::uint32_t reqLen,
                        void* resp, std::uint32_t respLen, std::uint32_t* returned) override {
    return command_(h, c, req, reqLen, resp, respLen, returned);
  }
  std::uint32_t Close(std::uint32_t h) override { return close_(h); }
  std::uint32_t NameRef(const char16_t* text) override { return nameRef_(text); }
  std::uint32_t NameText(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) override {
    return nameText_(ref, buffer, capacity);
  }

 private:
  void* handle_ = nullptr;
  std::uint32_t (*open_)() = nullptr;
  std::uint32_t (*command_)(std::uint32_t, std::uint32_t, const void*, std::uint32_t, void*,
                            std::uint32_t, std::uint32_t*) = nullptr;
  std::uint32_t (*close_)(std::uint32_t) = nullptr;
  std::uint32_t (*nameRef_)(const char16_t*) = nullptr;
  std::uint32_t (*nameText_)(std::uint32_t, char16_t*, std::uint32_t) = nullptr;
  void (*reset_)() = nullptr;
};

std::string Text(const std::string& path) {
  const Bytes b = ReadAll(path);
  return std::string(b.begin(), b.end());
}

// Runs the workload in this process on agent, printing to out and logging the stand-in's calls
// to log.
void RunHere(zxcomm::Agent& agent, const std::string& out, const std::string& log) {
  setenv("ZXMGM_STANDIN_LOG", log.c_str(), 1);
  zxcomm::ScopedAgent installed(agent);
  std::FILE* f = std::fopen(out.c_str(), "w");
  ASSERT_NE(f, nullptr);
  RunShimWorkload(f);
  std::fclose(f);
  unsetenv("ZXMGM_STANDIN_LOG");
}

// Runs the client linked with the shim, with these settings; its exit status.
int RunClient(const std::vector<std::string>& settings, const std::string& out,
              const std::string& err) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZXMGM_", 6) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(ZXMGM_SHIM_CLIENT), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, ZXMGM_SHIM_CLIENT, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

rec::Recording Read(const std::string& path) {
  rec::Recording r;
  std::string error;
  EXPECT_TRUE(rec::ReadFile(path, r, error)) << error;
  return r;
}

// The frames without their times, which differ from run to run.
std::vector<rec::Frame> Timeless(rec::Recording r) {
  std::uint64_t last = 0;
  for (rec::Frame& f : r.frames) {
    if (f.kind != rec::Kind::kBegin) {
      EXPECT_GE(f.time, last);
    }
    last = f.time;
    f.time = 0;
  }
  return r.frames;
}

class ShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn_.loaded()) << dlerror();
    standIn_.Reset();
    RunHere(standIn_, dir_.File("direct.out"), dir_.File("direct.log"));
  }

  TempDir dir_;
  StandInAgent standIn_;
};

TEST_F(ShimTest, ForwardsEveryCallUnchangedAndRecordsWhatTheRecordingAgentRecords) {
  standIn_.Reset();
  {
    zxcomm::RecordingAgent recorder(standIn_, dir_.File("agent.rec"));
    RunHere(recorder, dir_.File("agent.out"), dir_.File("agent.log"));
  }
  ASSERT_EQ(RunClient({"ZXMGM_SHIM_LIBRARY=" ZXMGM_STANDIN_LIBRARY,
                       "ZXMGM_SHIM_RECORDING=" + dir_.File("shim.rec"),
                       "ZXMGM_STANDIN_LOG=" + dir_.File("shim.log")},
                      dir_.File("shim.out"), dir_.File("shim.err")),
            0)
      << Text(dir_.File("shim.err"));

  const std::string direct = Text(dir_.File("direct.out"));
  // What the real library answered, passed through: a head with status 4, a cell left alone,
  // a returned length beyond the buffer, and the library's decoding of its answers.
  EXPECT_THAT(direct, HasSubstr("command 7 -> status 4 cell 6 buffer 010102030605\n"));
  EXPECT_THAT(direct, HasSubstr("command 99 -> status 2 cell 12648430 buffer eeee"));
  EXPECT_THAT(direct, HasSubstr("command 98 -> status 0 cell 1000 buffer 98989898\n"));
  EXPECT_THAT(direct, HasSubstr("  trace trunk watch card 1 port 1 param1 7 param7 1\n"));
  EXPECT_EQ(Text(dir_.File("shim.out")), direct);
  EXPECT_EQ(Text(dir_.File("agent.out")), direct);
  EXPECT_EQ(Text(dir_.File("shim.err")), "");

  // The real library received exactly what the application sent, through the shim as directly.
  const std::string log = Text(dir_.File("direct.log"));
  EXPECT_THAT(log, HasSubstr("command h=81 c=7 req=0100000002000000 len=8 resp=buf/32 cell=yes\n"));
  EXPECT_THAT(log, HasSubstr("command h=81 c=7 req=null len=0 resp=buf/24 cell=yes\n"));
  EXPECT_THAT(log, HasSubstr("command h=81 c=7 req=05 len=1 resp=buf/24 cell=no\n"));
  EXPECT_THAT(log, HasSubstr("nametext ref=1 buf=no cap=0\n"));
  EXPECT_EQ(Text(dir_.File("shim.log")), log);
  EXPECT_EQ(Text(dir_.File("agent.log")), log);

  const std::vector<rec::Frame> shim = Timeless(Read(dir_.File("shim.rec")));
  EXPECT_EQ(shim, Timeless(Read(dir_.File("agent.rec"))));
  EXPECT_GT(shim.size(), 20u);
}

TEST_F(ShimTest, WithoutTheRealLibraryNoAgentAnswersAndTheCallsAreStillRecorded) {
  ASSERT_EQ(RunClient({"ZXMGM_SHIM_LIBRARY=" + dir_.File("missing.so"),
                       "ZXMGM_SHIM_RECORDING=" + dir_.File("shim.rec")},
                      dir_.File("shim.out"), dir_.File("shim.err")),
            0);
  const std::string err = Text(dir_.File("shim.err"));
  EXPECT_THAT(err, HasSubstr("zxmgm shim: "));
  EXPECT_THAT(err, HasSubstr("missing.so"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  const std::string out = Text(dir_.File("shim.out"));
  EXPECT_THAT(out, HasSubstr("open -> 0\n"));
  EXPECT_THAT(out, HasSubstr("command 7 -> status 11 cell 0 buffer"));
  EXPECT_THAT(out, HasSubstr("card list -> 1\n"));
  const rec::Recording r = Read(dir_.File("shim.rec"));
  ASSERT_GE(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[1].kind, rec::Kind::kOpen);
  EXPECT_EQ(r.frames[1].handle, 0u);
}

TEST_F(ShimTest, ARecordingThatCannotBeWrittenIsSaidOnceAndTheCallsPassThrough) {
  ASSERT_EQ(RunClient({"ZXMGM_SHIM_LIBRARY=" ZXMGM_STANDIN_LIBRARY,
                       "ZXMGM_SHIM_RECORDING=" + dir_.File("no/such/dir/shim.rec")},
                      dir_.File("shim.out"), dir_.File("shim.err")),
            0);
  const std::string err = Text(dir_.File("shim.err"));
  EXPECT_THAT(err, HasSubstr("zxmgm: not recording to " + dir_.File("no/such/dir/shim.rec")));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(Text(dir_.File("shim.out")), Text(dir_.File("direct.out")));
}

}  // namespace
}  // namespace zxtest
