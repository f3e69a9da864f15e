// Many clients of one daemon at once: each thread has its own connection and starts and stops
// traces on names of its own, checking every answer against what it did so far. At the end
// the daemon's trace list must hold exactly the traces that the clients left running.
//
// usage: agentd_load SOCKET CLIENTS COMMANDS   (exit 0 when every check held)
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zxmgm/zxcomm_factory.h>

namespace {

constexpr std::uint32_t kTraceAdd = 13;
constexpr std::uint32_t kTraceRemove = 14;
constexpr std::uint32_t kTraceList = 15;
constexpr std::uint32_t kCard = 1;
constexpr std::uint32_t kPort = 1;
constexpr int kNamesPerClient = 8;

std::u16string Name(int client, int k) {
  const std::string s = "load-" + std::to_string(client) + "-" + std::to_string(k);
  return std::u16string(s.begin(), s.end());
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Load32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Result {
  std::set<std::u16string> running;  // what this client left running
  std::vector<std::string> failures;
  std::uint64_t answered = 0;
};

void Client(const std::string& socket, int id, int commands, Result& result) {
  auto agent = zxcomm::MakeUnixAgent(socket, std::chrono::seconds(30));
  const std::uint32_t handle = agent->Open();
  if (handle == 0) {
    result.failures.push_back("client " + std::to_string(id) + ": no handle");
    return;
  }
  std::vector<std::uint32_t> refs;
  for (int k = 0; k < kNamesPerClient; ++k) refs.push_back(agent->NameRef(Name(id, k).c_str()));
  std::mt19937 random(static_cast<std::uint32_t>(id) * 7919u + 1);
  std::set<int> running;
  for (int n = 0; n < commands; ++n) {
    const int k = static_cast<int>(random() % kNamesPerClient);
    const bool add = random() % 2 == 0;
    std::uint8_t record[40] = {};
    Put32(record, kCard);
    Put32(record + 4, kPort);
    Put32(record + 8, refs[static_cast<std::size_t>(k)]);
    Put32(record + 12, static_cast<std::uint32_t>(n));
    std::uint32_t returned = 99;
    const std::uint32_t status = agent->Command(handle, add ? kTraceAdd : kTraceRemove, record,
                                                sizeof record, nullptr, 0, &returned);
    const std::uint32_t expected = add || running.count(k) != 0 ? 0 : 9;
    if (status != expected || returned != 0) {
      result.failures.push_back("client " + std::to_string(id) + " command " + std::to_string(n) +
                                ": status " + std::to_string(status) + ", expected " +
                                std::to_string(expected));
      if (result.failures.size() > 5) return;
    }
    ++result.answered;
    if (add) {
      running.insert(k);
    } else {
      running.erase(k);
    }
  }
  agent->Close(handle);
  for (int k : running) result.running.insert(Name(id, k));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: agentd_load SOCKET CLIENTS COMMANDS\n");
    return 2;
  }
  const std::string socket = argv[1];
  const int clients = std::atoi(argv[2]);
  const int commands = std::atoi(argv[3]);
  std::vector<Result> results(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(Client, socket, i, commands,
                         std::ref(results[static_cast<std::size_t>(i)]));
  }
  for (auto& t : threads) t.join();

  int failures = 0;
  std::uint64_t answered = 0;
  std::map<std::u16string, int> expected;
  for (const Result& r : results) {
    for (const std::string& f : r.failures) std::fprintf(stderr, "%s\n", f.c_str()), ++failures;
    for (const auto& name : r.running) expected[name] = 0;
    answered += r.answered;
  }

  // The daemon's list: every trace the clients left running once, no other trace of theirs.
  auto agent = zxcomm::MakeUnixAgent(socket, std::chrono::seconds(30));
  const std::uint32_t handle = agent->Open();
  std::vector<std::uint8_t> list(4 + 40 * 100000);
  std::uint32_t returned = 0;
  const std::uint32_t status = agent->Command(handle, kTraceList, nullptr, 0, list.data(),
                                              static_cast<std::uint32_t>(list.size()), &returned);
  agent->Close(handle);
  if (handle == 0 || status != 0 || returned < 4) {
    std::fprintf(stderr, "trace list: handle %u status %u returned %u\n", handle, status, returned);
    return 1;
  }
  const std::uint32_t count = Load32(list.data());
  if (returned != 4 + 40ull * count) {
    std::fprintf(stderr, "trace list: %u traces in %u bytes\n", count, returned);
    return 1;
  }
  int listed = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* r = list.data() + 4 + 40 * i;
    char16_t text[64] = {};
    agent->NameText(Load32(r + 8), text, 64);
    const std::u16string name(text);
    if (name.rfind(u"load-", 0) != 0) continue;
    ++listed;
    auto it = expected.find(name);
    if (it == expected.end()) {
      std::fprintf(stderr, "trace list: a trace nobody left running\n");
      ++failures;
    } else if (++it->second > 1) {
      std::fprintf(stderr, "trace list: a trace listed twice\n");
      ++failures;
    }
  }
  for (const auto& [name, seen] : expected) {
    if (seen == 0) {
      std::fprintf(stderr, "trace list: a running trace is missing\n");
      ++failures;
    }
  }
  // Leaves the daemon as it was found, so that the next run starts on the same traces.
  const std::uint32_t cleanup = agent->Open();
  for (const auto& [name, seen] : expected) {
    std::uint8_t record[40] = {};
    Put32(record, kCard);
    Put32(record + 4, kPort);
    Put32(record + 8, agent->NameRef(name.c_str()));
    if (agent->Command(cleanup, kTraceRemove, record, sizeof record, nullptr, 0, nullptr) != 0) {
      std::fprintf(stderr, "cleanup: a running trace cannot be stopped\n");
      ++failures;
    }
  }
  agent->Close(cleanup);
  std::printf("%llu commands answered, %d traces running, %zu expected\n",
              static_cast<unsigned long long>(answered), listed, expected.size());
  return failures == 0 && answered == static_cast<std::uint64_t>(clients) * commands ? 0 : 1;
}
