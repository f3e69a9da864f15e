// A program built against the installed package that supplies its own command library.
#include <zxmgm/health.h>
#include <zxmgm/zxcomm.h>
#include <zxmgm/zxmgm.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {
std::vector<uint32_t> g_commands;
int g_opens = 0;
int g_closes = 0;
bool g_refuse = false;

int Check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "consumer: %s\n", what);
  return ok ? 0 : 1;
}
}  // namespace

extern "C" {
uint32_t ZxCommMgOpen(void) {
  if (g_refuse) return 0;
  ++g_opens;
  return 42;
}
uint32_t ZxCommMgCommand(uint32_t, uint32_t command, const void*, uint32_t, void* response,
                         uint32_t responseLength, uint32_t* returnedLength) {
  g_commands.push_back(command);
  // A host without cards: a count of 0, then the 4-byte list head.
  if (response != nullptr && responseLength >= 4) std::memset(response, 0, 4);
  if (returnedLength != nullptr) *returnedLength = responseLength >= 4 ? 4 : 0;
  return 0;
}
uint32_t ZxCommMgClose(uint32_t) {
  ++g_closes;
  return 0;
}
uint32_t ZxCommMgNameRef(const char16_t*) { return 0; }
uint32_t ZxCommMgNameText(uint32_t, char16_t* buffer, uint32_t capacity) {
  if (buffer != nullptr && capacity > 0) buffer[0] = 0;
  return 0;
}
}

int main() {
  int failures = 0;
  CzxMgmServer server;
  CzxMgmRetVal r = server.Init();
  failures += Check(r.GetdwCode() == 0 && r.GetBool(), "Init of a host without cards succeeds");
  failures +=
      Check(g_commands == std::vector<uint32_t>{1, 1}, "Init lists the cards in two phases");
  failures += Check(g_opens == 2 && g_closes == 2, "every send opens and closes once");
  CzxMgmCard* card = nullptr;
  failures += Check(server.GetCard(1, &card).GetdwCode() == 12 && card == nullptr, "no card 1");
  CzxMgmRouter* router = nullptr;
  failures += Check(server.GetRouter(&router).GetdwCode() == 28, "routers are not offered");

  // The health model of the same package: a sweep of the host without cards finds nothing,
  // and knows a card seen before as gone.
  zxmgm::HostSnapshot snapshot;
  zxmgm::SnapshotSink sink(snapshot);
  snapshot.result = zxmgm::Sweep(sink);
  const zxmgm::HealthReport report = zxmgm::AssessHealth(snapshot, nullptr, {{2, {}, {}}});
  failures += Check(report.findings.size() == 1 && report.findings[0].kind ==
                        zxmgm::FindingKind::kCardGone &&
                        report.status == zxmgm::HealthStatus::kCritical,
                    "the health model finds card 2 gone");

  g_refuse = true;
  CzxMgmCardInfo info;
  failures += Check(CzxMgmCard().GetInfo(info).GetdwCode() == 1, "no handle gives code 1");
  failures += Check(g_commands.size() == 3, "nothing is sent without a handle");
  std::printf("consumer: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
