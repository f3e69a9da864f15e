// Allocation-failure sweeps: for each operation that allocates, the k-th allocation fails for
// k = 1, 2, ... until a run in which no injection fires. A response buffer or service that
// cannot be had gives code 27 and leaves the caller's output untouched; a list that cannot grow
// ends the operation with std::bad_alloc. Nothing leaks either way.
#include <dlfcn.h>
#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxmgm.h>

#include <cstdio>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "fail_alloc.h"
#include "scripted_agent.h"
#include "zxmgm_access.h"

namespace {

using zxtest::Bytes;
using zxtest::Le;
using zxtest::U32Bytes;

// The scripted agent, reached with the injector paused: its own bookkeeping allocates.
class PausedAgent : public zxcomm::AgentWrapper {
 public:
  explicit PausedAgent(zxcomm::Agent& inner) : AgentWrapper(inner) {}
  std::uint32_t Open() override {
    const zxalloc::Pause pause;
    return AgentWrapper::Open();
  }
  std::uint32_t Command(std::uint32_t h, std::uint32_t c, const void* rq, std::uint32_t rql,
                        void* rs, std::uint32_t rsl, std::uint32_t* ret) override {
    const zxalloc::Pause pause;
    return AgentWrapper::Command(h, c, rq, rql, rs, rsl, ret);
  }
  std::uint32_t CommandBatch(std::uint32_t h, ZxCommMgBatchEntry* entries,
                             std::uint32_t count) override {
    const zxalloc::Pause pause;
    return AgentWrapper::CommandBatch(h, entries, count);
  }
  std::uint32_t Close(std::uint32_t h) override {
    const zxalloc::Pause pause;
    return AgentWrapper::Close(h);
  }
  std::uint32_t NameRef(const char16_t* text) override {
    const zxalloc::Pause pause;
    return AgentWrapper::NameRef(text);
  }
  std::uint32_t NameText(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) override {
    const zxalloc::Pause pause;
    return AgentWrapper::NameText(ref, buffer, capacity);
  }
};

// One conversation: the script of the attempt, installed for its lifetime.
struct Conversation {
  zxtest::ScriptedAgent script;
  PausedAgent paused{script};
  zxcomm::ScopedAgent installed{paused};
};

struct Attempt {
  bool fired = false;
  bool threw = false;
  CzxMgmRetVal result;
};

// Runs op with the k-th allocation failing.
template <class Op>
Attempt Armed(long k, Op op) {
  Attempt a;
  zxalloc::Arm(k);
  try {
    a.result = op();
  } catch (const std::bad_alloc&) {
    a.threw = true;
  }
  zxalloc::Disarm();
  a.fired = zxalloc::Fired();
  return a;
}

// Calls attempt(k) for k = 1, 2, ... until one in which no injection fired; returns how many
// fired. Each attempt builds its own state and must leave no tracked block alive.
template <class F>
long Sweep(const char* name, F attempt) {
  zxalloc::Reset();
  long k = 1;
  for (; k < 1000; ++k) {
    const bool fired = attempt(k);
    EXPECT_EQ(zxalloc::Live(), 0u)
        << name << ": a block leaked with allocation " << k << " failing";
    if (!fired) break;
  }
  // The sites the sweep covered, for the record.
  std::set<std::string> sites;
  for (void* site : zxalloc::Sites()) {
    Dl_info info{};
    char line[256];
    if (dladdr(site, &info) != 0 && info.dli_sname != nullptr) {
      std::snprintf(line, sizeof line, "%s+0x%lx", info.dli_sname,
                    static_cast<unsigned long>(static_cast<char*>(site) -
                                               static_cast<char*>(info.dli_saddr)));
    } else if (dladdr(site, &info) != 0 && info.dli_fname != nullptr) {
      std::snprintf(line, sizeof line, "%s+0x%lx", info.dli_fname,
                    static_cast<unsigned long>(static_cast<char*>(site) -
                                               static_cast<char*>(info.dli_fbase)));
    } else {
      std::snprintf(line, sizeof line, "%p", site);
    }
    sites.insert(line);
  }
  std::printf("[ sweep    ] %s: %ld injections at %zu sites\n", name, k - 1, sites.size());
  for (const std::string& s : sites) std::printf("[ site     ]   %s\n", s.c_str());
  return k - 1;
}

Bytes CardRecord(std::uint32_t num, std::uint32_t ports) {
  return U32Bytes({num, 0x11, ports, 0x33});
}
Bytes PortRecord(std::uint32_t num, std::uint32_t protocol) {
  return U32Bytes({num, 1, protocol, 3, 4, 5});
}
Bytes Summary(std::uint8_t circuits) {
  Bytes b(104, 0x5A);
  b[18] = circuits;
  return b;
}
Bytes Circuits(std::uint8_t n) {
  Le b;
  b.Append(Summary(n));
  for (std::uint16_t i = 0; i < n; ++i) b.U16(16 + i).U16(100 + i).U16(2);
  return b;
}

TEST(AllocationSweep, CardInfoListGivesCode27ForItsBufferAndTheAllocatorsExceptionForGrowth) {
  const Bytes fetch =
      Le().U32(3).Append(CardRecord(7, 1)).Append(CardRecord(8, 0)).Append(CardRecord(9, 2));
  bool saw27 = false, sawThrow = false;
  const long fired = Sweep("CzxMgmServer::GetCardInfoList", [&](long k) {
    Conversation c;
    c.script.Answer(1, U32Bytes({3})).Answer(1, fetch);
    CzxMgmServer server;
    CList<CzxMgmCardInfo, CzxMgmCardInfo&> list;
    CzxMgmCardInfo mine;
    mine.dwCardNum = 0xC0FFEE;
    list.AddTail(mine);
    const Attempt a = Armed(k, [&] { return server.GetCardInfoList(list); });
    if (!a.fired) {
      EXPECT_EQ(a.result.GetdwCode(), 0u);
      EXPECT_EQ(list.GetCount(), 4u);
      return false;
    }
    EXPECT_EQ(list.GetHead().dwCardNum, 0xC0FFEEu);
    if (a.threw) {
      sawThrow = true;
      EXPECT_LE(list.GetCount(), 4u);  // the entries appended before the failure, in order
      std::uint32_t expected[] = {0xC0FFEE, 7, 8, 9};
      std::size_t i = 0;
      for (const CzxMgmCardInfo& e : list) EXPECT_EQ(e.dwCardNum, expected[i++]);
    } else {
      saw27 = true;
      EXPECT_EQ(a.result.GetdwCode(), 27u);
      EXPECT_EQ(list.GetCount(), 1u);
      EXPECT_EQ(c.script.commands(), std::vector<std::uint32_t>{1}) << "a fetch without a buffer";
    }
    EXPECT_THAT(c.script.problems(), ::testing::IsEmpty());
    return true;
  });
  EXPECT_GE(fired, 2);  // the buffer and the list's growth at least
  EXPECT_TRUE(saw27);
  EXPECT_TRUE(sawThrow);
}

TEST(AllocationSweep, PortInfoListGivesCode27ForItsBufferAndTheAllocatorsExceptionForGrowth) {
  const Bytes answer =
      Le().Append(CardRecord(7, 2)).Append(PortRecord(1, 0)).Append(PortRecord(2, 1));
  bool saw27 = false, sawThrow = false;
  const long fired = Sweep("CzxMgmCard::GetPortInfoList", [&](long k) {
    Conversation c;
    c.script.Answer(2, answer).Answer(2, answer);
    CzxMgmCard card;
    card.SetdwCardNum(7);
    CList<CzxMgmPortInfo, CzxMgmPortInfo&> list;
    CzxMgmPortInfo mine;
    mine.dwPortNum = 0xC0FFEE;
    list.AddTail(mine);
    const Attempt a = Armed(k, [&] { return card.GetPortInfoList(list); });
    if (!a.fired) {
      EXPECT_EQ(a.result.GetdwCode(), 0u);
      EXPECT_EQ(list.GetCount(), 3u);
      return false;
    }
    EXPECT_EQ(list.GetHead().dwPortNum, 0xC0FFEEu);
    if (a.threw) {
      sawThrow = true;
      std::uint32_t expected[] = {0xC0FFEE, 1, 2};
      std::size_t i = 0;
      for (const CzxMgmPortInfo& e : list) EXPECT_EQ(e.dwPortNum, expected[i++]);
    } else {
      saw27 = true;
      EXPECT_EQ(a.result.GetdwCode(), 27u);
      EXPECT_EQ(list.GetCount(), 1u);
      EXPECT_EQ(c.script.commands(), std::vector<std::uint32_t>{2}) << "a fetch without a buffer";
    }
    EXPECT_THAT(c.script.problems(), ::testing::IsEmpty());
    return true;
  });
  EXPECT_GE(fired, 2);
  EXPECT_TRUE(saw27);
  EXPECT_TRUE(sawThrow);
}

TEST(AllocationSweep, DlciStatusListIsEmptiedOnceTheSummaryWasRead) {
  bool saw27 = false, sawThrow = false;
  const long fired = Sweep("CzxMgmFrameRelay::GetDlciStatusList", [&](long k) {
    Conversation c;
    c.script.Answer(6, Summary(2)).Answer(6, Circuits(2));
    CzxMgmFrameRelay fr;
    fr.SetdwCardNum(7);
    fr.SetdwPortNum(1);
    CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&> list;
    CzxMgmDLCIBriefInfo mine;
    mine.wDlciNum = 999;
    list.AddTail(mine);
    const Attempt a = Armed(k, [&] { return fr.GetDlciStatusList(list); });
    if (!a.fired) {
      EXPECT_EQ(a.result.GetdwCode(), 0u);
      EXPECT_EQ(list.GetCount(), 2u);
      return false;
    }
    if (a.threw) {
      sawThrow = true;
      std::uint16_t expected = 16;
      for (const CzxMgmDLCIBriefInfo& e : list) EXPECT_EQ(e.wDlciNum, expected++);
      EXPECT_LE(list.GetCount(), 2u);
    } else {
      saw27 = true;
      EXPECT_EQ(a.result.GetdwCode(), 27u);
      EXPECT_TRUE(list.IsEmpty());
      EXPECT_EQ(c.script.commands(), std::vector<std::uint32_t>{6}) << "a fetch without a buffer";
    }
    EXPECT_THAT(c.script.problems(), ::testing::IsEmpty());
    return true;
  });
  EXPECT_GE(fired, 2);
  EXPECT_TRUE(saw27);
  EXPECT_TRUE(sawThrow);
}

TEST(AllocationSweep, TraceListLeavesTheCallersListAsItWasOnCode27) {
  bool saw27 = false, sawThrow = false;
  const long fired = Sweep("CzxMgmServer::GetTraceList", [&](long k) {
    Conversation c;
    // A long name takes a second read into a buffer of the agent's length; a short one does not.
    const std::uint32_t longName = c.script.AddName(std::u16string(100, u'x'));
    const std::uint32_t shortName = c.script.AddName(u"a name of some length");
    const Bytes fetch = Le().U32(2)
                            .U32s({3, 1, longName, 1, 2, 3, 4, 5, 6, 7})
                            .U32s({5, 2, shortName, 0, 0, 0, 0, 0, 0, 0});
    c.script.Answer(15, U32Bytes({2})).Answer(15, fetch);
    CzxMgmServer server;
    CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> list;
    CzxMgmTraceSpec mine;
    mine.dwCardNum = 0xC0FFEE;
    list.AddTail(mine);
    const Attempt a = Armed(k, [&] { return server.GetTraceList(list); });
    if (!a.fired) {
      EXPECT_EQ(a.result.GetdwCode(), 0u);
      EXPECT_EQ(list.GetCount(), 3u);
      return false;
    }
    EXPECT_EQ(list.GetHead().dwCardNum, 0xC0FFEEu);
    if (a.threw) {
      sawThrow = true;
      std::uint32_t expected[] = {0xC0FFEE, 3, 5};
      std::size_t i = 0;
      for (const CzxMgmTraceSpec& e : list) EXPECT_EQ(e.dwCardNum, expected[i++]);
    } else {
      saw27 = true;
      EXPECT_EQ(a.result.GetdwCode(), 27u);
      EXPECT_EQ(list.GetCount(), 1u);
    }
    EXPECT_THAT(c.script.problems(), ::testing::IsEmpty());
    return true;
  });
  EXPECT_GE(fired, 4);
  EXPECT_TRUE(saw27);
  EXPECT_TRUE(sawThrow);
}

// Port Init: the service itself (27, nothing attached), the frame relay service's listing
// buffer (27 from its Init, service attached and port initialised), and list growth.
TEST(AllocationSweep, PortInitCreatingItsService) {
  struct Case {
    std::uint32_t protocol;
    long minFired;
  };
  for (const Case& t : {Case{0, 1}, Case{200, 1}, Case{1, 3}}) {
    SCOPED_TRACE(t.protocol);
    bool serviceFailed = false, bufferFailed = false, threw = false;
    const std::string name = "CzxMgmPort::Init, protocol " + std::to_string(t.protocol);
    const long fired = Sweep(name.c_str(), [&](long k) {
      Conversation c;
      c.script.Answer(12, U32Bytes({1, 2})).Answer(3, PortRecord(1, t.protocol));
      if (t.protocol == 1) c.script.Answer(6, Summary(2)).Answer(6, Circuits(2));
      auto port = std::make_unique<CzxMgmPort>();
      const Attempt a = Armed(k, [&] { return port->Init(nullptr, 1); });
      CzxMgmProtocol* service = port->GetsmartProtocolRef().Get();
      auto* fr = dynamic_cast<CzxMgmFrameRelay*>(service);
      EXPECT_THAT(c.script.problems(), ::testing::IsEmpty());
      if (!a.fired) {
        EXPECT_EQ(a.result.GetdwCode(), 0u);
        EXPECT_EQ(CzxMgmAccess::Init(*port), 1);
        EXPECT_NE(service, nullptr);
        if (fr != nullptr) {
          EXPECT_EQ(fr->GetdlciList().GetCount(), 2u);
        }
        return false;
      }
      if (a.threw || service == nullptr) {
        EXPECT_EQ(CzxMgmAccess::Init(*port), 0);
        EXPECT_EQ(service, nullptr);
        if (a.threw) {
          threw = true;
        } else {
          serviceFailed = true;
          EXPECT_EQ(a.result.GetdwCode(), 27u);
          EXPECT_EQ(c.script.commands(), (std::vector<std::uint32_t>{12, 3}));
        }
      } else {
        bufferFailed = true;
        EXPECT_EQ(a.result.GetdwCode(), 27u);
        EXPECT_EQ(CzxMgmAccess::Init(*port), 1);
        EXPECT_NE(fr, nullptr);
        if (fr != nullptr) {
          EXPECT_EQ(CzxMgmAccess::Init(*fr), 0);
          EXPECT_TRUE(fr->GetdlciList().IsEmpty());
        }
        EXPECT_EQ(c.script.commands(), (std::vector<std::uint32_t>{12, 3, 6}));
      }
      return true;
    });
    EXPECT_GE(fired, t.minFired);
    EXPECT_TRUE(serviceFailed);
    EXPECT_EQ(bufferFailed, t.protocol == 1);
    EXPECT_EQ(threw, t.protocol == 1);
  }
}

// Discovery as a whole: two cards, the frame relay port last so that a conversation cut short
// by a failure never skips a scripted answer that a later node would need.
TEST(AllocationSweep, ServerInitAsAWhole) {
  bool saw27 = false, sawDegraded = false, sawThrow = false;
  const long fired = Sweep("CzxMgmServer::Init", [&](long k) {
    Conversation c;
    const Bytes card7 =
        Le().Append(CardRecord(7, 2)).Append(PortRecord(1, 0)).Append(PortRecord(2, 200));
    const Bytes card9 = Le().Append(CardRecord(9, 1)).Append(PortRecord(3, 1));
    c.script.Answer(1, U32Bytes({2}))
        .Answer(1, Le().U32(2).Append(CardRecord(7, 2)).Append(CardRecord(9, 1)))
        .Answer(2, card7)
        .Answer(2, card7)
        .Answer(12, U32Bytes({1, 2}))
        .Answer(3, PortRecord(1, 0))
        .Answer(12, U32Bytes({2, 2}))
        .Answer(3, PortRecord(2, 200))
        .Answer(2, card9)
        .Answer(2, card9)
        .Answer(12, U32Bytes({3, 2}))
        .Answer(3, PortRecord(3, 1))
        .Answer(6, Summary(2))
        .Answer(6, Circuits(2));
    auto server = std::make_unique<CzxMgmServer>();
    const Attempt a = Armed(k, [&] { return server->Init(); });
    EXPECT_THAT(c.script.problems(), ::testing::IsEmpty());
    // A port without its service, or a frame relay service without its circuits.
    bool degraded = false;
    std::size_t ports = 0;
    for (const CzxMgmCard& card : server->GetcardList()) {
      for (const CzxMgmPort& port : card.GetportList()) {
        ++ports;
        CzxMgmProtocol* service = port.GetsmartProtocolRef().Get();
        EXPECT_EQ(CzxMgmAccess::Init(port), service != nullptr ? 1 : 0);
        auto* fr = dynamic_cast<CzxMgmFrameRelay*>(service);
        degraded =
            degraded || service == nullptr || (fr != nullptr && CzxMgmAccess::Init(*fr) == 0);
      }
    }
    if (!a.fired) {
      EXPECT_EQ(a.result.GetdwCode(), 0u);
      EXPECT_EQ(ports, 3u);
      EXPECT_FALSE(degraded);
      EXPECT_EQ(c.script.pending(), 0u);
      return false;
    }
    if (a.threw) {
      sawThrow = true;
      EXPECT_EQ(CzxMgmAccess::Init(*server), 0);
    } else if (a.result.GetdwCode() == 27) {
      saw27 = true;
      EXPECT_EQ(CzxMgmAccess::Init(*server), 0);
    } else {
      // Failures of single ports do not reach the server.
      EXPECT_EQ(a.result.GetdwCode(), 0u);
      EXPECT_TRUE(degraded);
      sawDegraded = true;
    }
    server.reset();
    return true;
  });
  EXPECT_GE(fired, 10);
  EXPECT_TRUE(saw27);
  EXPECT_TRUE(sawDegraded);
  EXPECT_TRUE(sawThrow);
}

// The sweep allocates the second reads of cut listings (the card list of 70 cards and the card of
// 70 ports), and, with batches, the levels it fetches ahead. Either second read's buffer missing
// is code 27 at its step; a level without room goes one command at a time, with the same calls
// and records; the sink allocates nothing.
TEST(AllocationSweep, SweepReportsAMissingSecondReadAtItsStep) {
  struct Sink : zxmgm::SweepSink {
    void OnCard(const zxmgm::SweepCard&) override { ++cards; }
    void OnPort(const zxmgm::SweepPort&) override { ++ports; }
    void OnFailure(const zxmgm::SweepFailure& f) override {
      ++failures;
      step = f.step;
      code = f.result.GetdwCode();
    }
    int cards = 0, ports = 0, failures = 0;
    zxmgm::SweepStep step = zxmgm::SweepStep::kOpen;
    std::uint32_t code = 0;
  };
  Le list;
  list.U32(70);
  for (std::uint32_t n = 1; n <= 70; ++n) list.Append(CardRecord(n, 70));
  Le card;
  card.Append(CardRecord(9, 70));
  for (std::uint32_t n = 1; n <= 70; ++n) card.Append(PortRecord(n, 0));
  std::vector<Sink> seen;
  const long fired = Sweep("zxmgm::Sweep", [&](long k) {
    Conversation c;
    c.script.Answer(1, list).Answer(1, list).Answer(2, card).Answer(2, card);
    c.script.Answer(3, PortRecord(70, 0));
    zxmgm::SweepOptions options;
    options.card = 9;
    options.port = 70;
    options.portStats = false;
    Sink sink;
    const Attempt a = Armed(k, [&] { return zxmgm::Sweep(sink, options); });
    EXPECT_FALSE(a.threw);
    if (a.fired && sink.failures != 0) seen.push_back(sink);
    if (a.fired && sink.failures == 0) {
      EXPECT_EQ(sink.cards, 1) << "allocation " << k;
      EXPECT_EQ(sink.ports, 1) << "allocation " << k;
    }
    const bool listLost = a.fired && sink.step == zxmgm::SweepStep::kCardList;
    EXPECT_EQ(a.result.GetdwCode(), listLost ? 27u : 0u) << "allocation " << k;
    return a.fired;
  });
  EXPECT_GE(fired, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].step, zxmgm::SweepStep::kCardList);
  EXPECT_EQ(seen[0].cards, 0);
  EXPECT_EQ(seen[1].step, zxmgm::SweepStep::kCard);
  EXPECT_EQ(seen[1].code, 27u);
  EXPECT_EQ(seen[1].ports, 0);
}

}  // namespace
