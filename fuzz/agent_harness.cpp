#include "agent_harness.h"

#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>
#include <zxmgm/os_wait.h>
#include <zxmgm/sweep.h>
#include <zxmgm/zxcomm.h>
#include <zxmgm/zxmgm.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "fuzz_agent.h"
#include "sweep_check.h"
#include "zxmgm_access.h"

namespace zxfuzz {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

namespace {

FuzzAgent* g_agent = nullptr;

void CountWait(std::uint32_t ms) {
  Require(g_agent != nullptr, "a wait outside a run");
  g_agent->Wait(ms);
}

// ---------------------------------------------------------------------------------------------
// The run: discovery, then every query and control on every node reached.

class Run {
 public:
  explicit Run(FuzzAgent& agent) : agent_(agent) {}

  void Go() {
    auto server = std::make_unique<CzxMgmServer>();
    const CzxMgmRetVal init = Op(false, [&] { return server->Init(); });
    {
      CList<CzxMgmCard, CzxMgmCard&>* list = Sentinel<CList<CzxMgmCard, CzxMgmCard&>>();
      const CzxMgmRetVal r = Op(false, [&] { return server->GetCardList(&list); });
      if (init.GetBool()) {
        Require(r.GetBool() && list == &server->GetcardList(), "GetCardList after Init");
      } else {
        Require(r.GetdwCode() == zxmgm::kCodeServerNotInit &&
                    list == Sentinel<CList<CzxMgmCard, CzxMgmCard&>>(),
                "GetCardList of a server that failed Init");
      }
    }
    {
      CzxMgmRouter* router = Sentinel<CzxMgmRouter>();
      const CzxMgmRetVal r = Op(false, [&] { return server->GetRouter(&router); });
      Require(r.GetdwCode() == zxmgm::kCodeNoRouter && router == Sentinel<CzxMgmRouter>(),
              "GetRouter");
    }
    ServerQueries(*server, init.GetBool());

    CzxMgmSmartRef<CzxMgmProtocol> kept;
    for (CzxMgmCard& card : server->GetcardList()) {
      ExerciseCard(card);
      for (const CzxMgmPort& port : card.GetportList()) {
        CzxMgmSmartRef<CzxMgmProtocol> ref = port.GetsmartProtocolRef();
        if (kept.Get() == nullptr && dynamic_cast<CzxMgmFrameRelay*>(ref.Get()) != nullptr) {
          kept = ref;
        }
      }
    }

    // Rebuild and reset: every pointer into the old tree is dropped.
    const CzxMgmRetVal update = Op(false, [&] { return server->UpdateFromCfg(); });
    if (!init.GetBool())
      Require(update.GetdwCode() == zxmgm::kCodeServerNotInit, "UpdateFromCfg before Init");
    Op(false, [&] { return server->Init(); });
    const CzxMgmRetVal reset = Op(false, [&] { return server->Reset(); });
    Require(reset.GetdwCode() == 0 && server->GetcardList().IsEmpty(), "Reset");
    {
      CList<CzxMgmCard, CzxMgmCard&>* list = Sentinel<CList<CzxMgmCard, CzxMgmCard&>>();
      const CzxMgmRetVal r = Op(false, [&] { return server->GetCardList(&list); });
      Require(r.GetdwCode() == zxmgm::kCodeServerNotInit &&
                  list == Sentinel<CList<CzxMgmCard, CzxMgmCard&>>(),
              "GetCardList after Reset");
    }
    server.reset();

    // A counted reference outlives the tree: the service and its circuits still answer.
    if (auto* fr = dynamic_cast<CzxMgmFrameRelay*>(kept.Get())) ExerciseFrameRelay(*fr);
    kept = static_cast<CzxMgmProtocol*>(nullptr);

    SweepAll();
  }

 private:
  template <class T>
  static T* Sentinel() {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(0xA5A5A5A0u));
  }

  // Runs one operation and checks what every operation owes: its code, its handles, its waits.
  // may12: the plain sender's busy, or a card lookup's code; no retrying send returns 12.
  template <class F>
  CzxMgmRetVal Op(bool may12, F&& f) {
    agent_.BeginOp();
    const CzxMgmRetVal r = f();
    agent_.EndOp();
    const std::uint32_t code = r.GetdwCode();
    const bool library =
        std::find(kLibraryCodes.begin(), kLibraryCodes.end(), code) != kLibraryCodes.end();
    Require(library || agent_.Gave(code), "a code neither the library's nor the agent's");
    Require(may12 || code != zxmgm::kStatusBusy, "busy reached the caller of a retrying send");
    Require((r.GetBool() != 0) == (code == 0), "GetBool does not match the code");
    return r;
  }

  // The whole host once more, through the sweep, with options from the input.
  void SweepAll() {
    zxmgm::SweepOptions want;
    if (agent_.planner() != nullptr) want = agent_.planner()->SweepPlan();
    zxmgm::SweepOptions options;
    const std::uint32_t filter = agent_.Decide(0, 3, want.card == 0 ? 0 : want.port == 0 ? 1 : 2);
    if (filter == 1 || filter == 2) options.card = agent_.Decide(0, 15, want.card);
    if (filter == 2) options.port = agent_.Decide(0, 15, want.port);
    const std::uint32_t flags =
        agent_.Decide(0, 15,
                      (want.portStats ? 0u : 1u) | (want.dialers ? 2u : 0u) |
                          (want.circuitStats ? 0u : 4u) | (want.portSummaries ? 0u : 8u));
    options.portStats = (flags & 1u) == 0;
    options.dialers = (flags & 2u) != 0;
    options.circuitStats = (flags & 4u) == 0;
    options.portSummaries = (flags & 8u) == 0;
    const std::unique_ptr<SweepCheck> check = MakeSweepCheck(agent_, options);
    const CzxMgmRetVal r = Op(false, [&] { return zxmgm::Sweep(*check, options); });
    check->Finish(r);
  }

  void ServerQueries(CzxMgmServer& server, bool initialised) {
    {
      CList<CzxMgmCardInfo, CzxMgmCardInfo&> list;
      list.AddTail(SentinelCardInfo());
      const CzxMgmRetVal r = Op(false, [&] { return server.GetCardInfoList(list); });
      Require(list.GetCount() >= 1 && SameCardInfo(list.GetHead(), SentinelCardInfo()),
              "GetCardInfoList touched the entries already in the list");
      if (!r.GetBool()) {
        Require(list.GetCount() == 1, "GetCardInfoList failed but appended");
      } else {
        const Seen* fetch = agent_.Last(zxcomm::kCmdCardList);
        Require(fetch != nullptr, "GetCardInfoList succeeded without a fetch");
        CheckAppended(list, 1, *fetch, proto::count_head::kSize, card_record::kSize,
                      proto::count_head::kCount,
                      [](const CzxMgmCardInfo& e, const std::uint8_t* p) {
                        return e.dwCardNum == LoadU32(p + card_record::kCard) &&
                               e.dwInfo1 == LoadU32(p + card_record::kInfo1) &&
                               e.dwPortCount == LoadU32(p + card_record::kPortCount) &&
                               e.dwInfo3 == LoadU32(p + card_record::kInfo3);
                      });
      }
    }
    {
      std::uint32_t count = kSentinel;
      Op(false, [&] { return server.GetTraceNumber(count); });
      // The library never writes the caller's count: only the agent does.
      const Seen* s = agent_.Last(zxcomm::kCmdTraceList);
      Require(s != nullptr ? count == LoadU32(s->buffer.data()) : count == kSentinel,
              "GetTraceNumber wrote the count itself");
    }
    {
      CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> list;
      CzxMgmTraceSpec first;
      first.dwCardNum = kSentinel;
      first.SetstrName(u"caller's own");
      list.AddTail(first);
      const CzxMgmRetVal r = Op(false, [&] { return server.GetTraceList(list); });
      Require(list.GetCount() >= 1 && list.GetHead().dwCardNum == kSentinel &&
                  list.GetHead().GetstrName() == u"caller's own",
              "GetTraceList touched the entries already in the list");
      if (!r.GetBool()) {
        Require(list.GetCount() == 1, "GetTraceList failed but appended");
      } else {
        const Seen* fetch = agent_.Last(zxcomm::kCmdTraceList);
        Require(fetch != nullptr, "GetTraceList succeeded without a fetch");
        CheckAppended(list, 1, *fetch, proto::count_head::kSize, trace_record::kSize,
                      proto::count_head::kCount,
                      [](const CzxMgmTraceSpec& e, const std::uint8_t* p) {
                        if (e.dwCardNum != LoadU32(p + trace_record::kCard) ||
                            e.dwPortNum != LoadU32(p + trace_record::kPort)) {
                          return false;
                        }
                        const std::uint32_t params[trace_record::kParamCount] = {
                            e.dwParam1, e.dwParam2, e.dwParam3, e.dwParam4,
                            e.dwParam5, e.dwParam6, e.dwParam7};
                        for (std::uint32_t i = 0; i < trace_record::kParamCount; ++i) {
                          if (params[i] != LoadU32(p + trace_record::kParams + 4 * i)) return false;
                        }
                        const char16_t* name = e.GetlpszName();
                        return name != nullptr && e.GetstrName() == std::u16string(name);
                      });
      }
    }
    // Lookups by number.
    std::uint32_t absent = 0x5EED0000u;
    for (CzxMgmCard& card : server.GetcardList()) {
      CzxMgmCard* found = Sentinel<CzxMgmCard>();
      const CzxMgmRetVal r = Op(true, [&] { return server.GetCard(card.GetdwCardNum(), &found); });
      if (initialised) {
        Require(r.GetBool() && found != nullptr && found->GetdwCardNum() == card.GetdwCardNum(),
                "GetCard of a listed card");
      } else {
        Require(r.GetdwCode() == zxmgm::kCodeServerNotInit && found == Sentinel<CzxMgmCard>(),
                "GetCard before Init");
      }
      absent ^= card.GetdwCardNum();
    }
    bool listed = false;
    for (CzxMgmCard& card : server.GetcardList()) listed = listed || card.GetdwCardNum() == absent;
    if (!listed) {
      CzxMgmCard* found = Sentinel<CzxMgmCard>();
      const CzxMgmRetVal r = Op(true, [&] { return server.GetCard(absent, &found); });
      Require(r.GetdwCode() == (initialised ? zxmgm::kCodeNoSuchCard : zxmgm::kCodeServerNotInit) &&
                  found == Sentinel<CzxMgmCard>(),
              "GetCard of an absent card");
    }
  }

  void ExerciseCard(CzxMgmCard& card) {
    {
      CzxMgmCardInfo info = SentinelCardInfo();
      const CzxMgmRetVal r = Op(false, [&] { return card.GetInfo(info); });
      if (!r.GetBool())
        Require(SameCardInfo(info, SentinelCardInfo()), "card GetInfo failed but wrote");
    }
    {
      CList<CzxMgmPortInfo, CzxMgmPortInfo&> list;
      list.AddTail(SentinelPortInfo());
      const CzxMgmRetVal r = Op(false, [&] { return card.GetPortInfoList(list); });
      Require(list.GetCount() >= 1 && SamePortInfo(list.GetHead(), SentinelPortInfo()),
              "GetPortInfoList touched the entries already in the list");
      if (!r.GetBool()) {
        Require(list.GetCount() == 1, "GetPortInfoList failed but appended");
      } else {
        const Seen* fetch = agent_.Last(zxcomm::kCmdCardInfo);
        Require(fetch != nullptr, "GetPortInfoList succeeded without a fetch");
        CheckAppended(list, 1, *fetch, card_record::kSize, port_record::kSize,
                      card_record::kPortCount, [](const CzxMgmPortInfo& e, const std::uint8_t* p) {
                        return e.dwPortNum == LoadU32(p + port_record::kPort) &&
                               e.dwInfo1 == LoadU32(p + port_record::kInfo1) &&
                               e.dwProtocol == LoadU32(p + port_record::kProtocol) &&
                               e.dwInfo3 == LoadU32(p + port_record::kInfo3) &&
                               e.dwInfo4 == LoadU32(p + port_record::kInfo4);
                      });
      }
    }
    Op(false, [&] { return card.ResetCard(); });

    CList<CzxMgmPort, CzxMgmPort&>* ports = Sentinel<CList<CzxMgmPort, CzxMgmPort&>>();
    const CzxMgmRetVal r = Op(false, [&] { return card.GetPortList(&ports); });
    if (!r.GetBool()) {
      Require(r.GetdwCode() == zxmgm::kCodeCardNotInit &&
                  ports == Sentinel<CList<CzxMgmPort, CzxMgmPort&>>(),
              "GetPortList of a card that is not initialised");
      Require(card.GetportList().IsEmpty(), "a card that is not initialised holds ports");
      CzxMgmPort* found = Sentinel<CzxMgmPort>();
      const CzxMgmRetVal g = Op(false, [&] { return card.GetPort(1, &found); });
      Require(g.GetdwCode() == zxmgm::kCodeCardNotInit && found == Sentinel<CzxMgmPort>(),
              "GetPort before Init");
      return;
    }
    Require(ports == &card.GetportList(), "GetPortList handed out another list");
    for (CzxMgmPort& port : *ports) {
      RequireWiring(card, port);
      CzxMgmPort* found = Sentinel<CzxMgmPort>();
      const CzxMgmRetVal g = Op(false, [&] { return card.GetPort(port.GetdwPortNum(), &found); });
      Require(g.GetBool() && found->GetdwPortNum() == port.GetdwPortNum(),
              "GetPort of a listed port");
      ExercisePort(port);
    }
  }

  // Every per-port request of the last operation carried these numbers.
  void RequirePortRequests(std::uint32_t card, std::uint32_t port) {
    for (const Seen& s : agent_.seen()) {
      if (s.request.size() < proto::port_request::kSize || s.command == zxcomm::kCmdTraceAdd ||
          s.command == zxcomm::kCmdTraceRemove) {
        continue;
      }
      Require(LoadU32(s.request.data() + proto::port_request::kCard) == card &&
                  LoadU32(s.request.data() + proto::port_request::kPort) == port,
              "a request without the node's card and port numbers");
    }
  }

  // How discovery wired the port: owners, numbers, flag and service.
  static void RequireWiring(const CzxMgmCard& card, CzxMgmPort& port) {
    Require(port.GetportOwner() == &card && port.GetdwCardNum() == card.GetdwCardNum(),
            "a port that does not name its card");
    CzxMgmDialer* dialer = nullptr;
    port.GetDialer(&dialer);
    Require(dialer->GetdialerOwner() == &port, "a dialer that does not name its port");
    CzxMgmProtocol* service = port.GetsmartProtocolRef().Get();
    Require((service != nullptr) == (CzxMgmAccess::Init(port) == 1),
            "a port initialised without a service, or a service on a port that is not");
    if (auto* fr = dynamic_cast<CzxMgmFrameRelay*>(service)) {
      Require(fr->GetprotocolOwner() == &port && fr->GetdwCardNum() == port.GetdwCardNum() &&
                  fr->GetdwPortNum() == port.GetdwPortNum(),
              "a frame relay service that does not name its port");
      Require(CzxMgmAccess::Init(*fr) == 1 || fr->GetdlciList().IsEmpty(),
              "circuits on a service that is not initialised");
      for (const CzxMgmFrameRelayCircuit& c : fr->GetdlciList()) {
        Require(c.GetfrCircuitOwner() == fr && c.GetdwCardNum() == fr->GetdwCardNum() &&
                    c.GetdwPortNum() == fr->GetdwPortNum() && c.GetdwDlciNum() <= 0xFFFF,
                "a circuit that does not name its service");
      }
    } else if (service != nullptr) {
      Require(service->GetdwProtocol() == zxcomm::kProtocolPlain ||
                  service->GetdwProtocol() == zxcomm::kProtocolDefault,
              "a plain service of another type");
      Require(service->GetprotocolOwner() == nullptr && service->GetdwCardNum() == 0 &&
                  service->GetdwPortNum() == 0,
              "a plain service that was initialised");
    }
  }

  void ExercisePort(CzxMgmPort& port) {
    {
      CzxMgmPortInfo info = SentinelPortInfo();
      const CzxMgmRetVal r = Op(false, [&] { return port.GetInfo(info); });
      RequirePortRequests(port.GetdwCardNum(), port.GetdwPortNum());
      const Seen* summary = agent_.Last(zxcomm::kCmdPortInfo);
      if (!r.GetBool()) {
        Require(SamePortInfo(info, SentinelPortInfo()), "port GetInfo failed but wrote");
      } else if (!SamePortInfo(info, SentinelPortInfo())) {  // it may succeed without writing
        Require(summary != nullptr && summary->buffer.size() == port_record::kSize,
                "port GetInfo wrote without a summary");
        const std::uint8_t* p = summary->buffer.data();
        Require(info.dwPortNum == LoadU32(p + port_record::kPort) &&
                    info.dwInfo1 == LoadU32(p + port_record::kInfo1) && info.dwInfo1 != 0 &&
                    info.dwProtocol == LoadU32(p + port_record::kProtocol) &&
                    info.dwInfo3 == LoadU32(p + port_record::kInfo3) &&
                    info.dwInfo4 == LoadU32(p + port_record::kInfo4) &&
                    info.dwInfo5 == LoadU32(p + port_record::kInfo5),
                "port GetInfo wrote something other than the summary");
      }
    }
    {
      CzxMgmPortStat stat;
      std::memset(static_cast<void*>(&stat), kSentinelByte, sizeof stat);
      const CzxMgmRetVal r = Op(false, [&] { return port.GetStat(stat); });
      RequirePortRequests(port.GetdwCardNum(), port.GetdwPortNum());
      Require(stat.dwStat8 == kSentinel, "GetStat wrote dwStat8");
      if (!r.GetBool())
        Require(AllBytes(&stat, sizeof stat, kSentinelByte), "GetStat failed but wrote");
    }
    {
      CzxMgmDialer* dialer = nullptr;
      const CzxMgmRetVal r = Op(false, [&] { return port.GetDialer(&dialer); });
      Require(r.GetBool() && dialer != nullptr, "GetDialer");
      CzxMgmDialerInfo info{kSentinel, kSentinel};
      const CzxMgmRetVal d = Op(false, [&] { return dialer->GetInfo(info); });
      if (!d.GetBool())
        Require(info.dwInfo0 == kSentinel && info.dwInfo1 == kSentinel,
                "dialer GetInfo failed but wrote");
    }
    {
      CzxMgmTrSpecPort spec;
      FillSpec(spec);
      Op(true, [&] { return port.AddTrace(spec); });
      CheckSpec(spec, port.GetdwCardNum(), port.GetdwPortNum());
      FillSpec(spec);
      Op(true, [&] { return port.RemoveTrace(spec); });
      CheckSpec(spec, port.GetdwCardNum(), port.GetdwPortNum());
    }
    Op(false, [&] { return port.UpdateFromCfg(); });

    CzxMgmProtocol* protocol = Sentinel<CzxMgmProtocol>();
    const CzxMgmRetVal r = Op(false, [&] { return port.GetProtocol(&protocol); });
    const CzxMgmSmartRef<CzxMgmProtocol> held = port.GetsmartProtocolRef();
    if (r.GetdwCode() == zxmgm::kCodePortNotInit) {
      Require(protocol == Sentinel<CzxMgmProtocol>(),
              "GetProtocol of a port that is not initialised wrote");
      return;
    }
    if (r.GetdwCode() == zxmgm::kCodeNoProtocol) {
      Require(protocol == nullptr && held.Get() == nullptr, "GetProtocol without a service");
      return;
    }
    Require(r.GetBool() && protocol == held.Get() && protocol != nullptr, "GetProtocol");
    if (auto* fr = dynamic_cast<CzxMgmFrameRelay*>(protocol)) {
      Require(fr->GetdwProtocol() == 1, "a frame relay service whose type is not 1");
      ExerciseFrameRelay(*fr);
    }
  }

  void ExerciseFrameRelay(CzxMgmFrameRelay& fr) {
    {
      CzxMgmFrameRelayInfo info;
      std::memset(static_cast<void*>(&info), kSentinelByte, sizeof info);
      const CzxMgmRetVal r = Op(false, [&] { return fr.GetInfo(info); });
      if (!r.GetBool())
        Require(AllBytes(&info, sizeof info, kSentinelByte),
                "frame relay GetInfo failed but wrote");
    }
    {
      CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&> list;
      CzxMgmDLCIBriefInfo sentinel;
      sentinel.wDlciNum = sentinel.wPortRefNum = sentinel.wStatus = 0xA5A5;
      list.AddTail(sentinel);
      list.AddTail(sentinel);
      const CzxMgmRetVal r = Op(false, [&] { return fr.GetDlciStatusList(list); });
      bool summaryRead = false;
      const Seen* fetch = nullptr;
      for (const Seen& s : agent_.seen()) {
        if (s.command != zxcomm::kCmdFrameRelay) continue;
        if (s.responseLength == fr_summary::kSize) {
          summaryRead = s.status == kStatusOk || s.status == kStatusShortBuffer;
        }
        if (s.responseLength > fr_summary::kSize) fetch = &s;
      }
      if (!r.GetBool()) {
        // Emptied once the summary was read; left as it was otherwise.
        Require(summaryRead ? list.IsEmpty() : list.GetCount() == 2, "GetDlciStatusList failed");
      } else if (fetch == nullptr) {
        Require(list.IsEmpty(), "GetDlciStatusList without a fetch holds entries");
      } else {
        const std::uint32_t end = std::min(fetch->returned, fetch->responseLength);
        const std::uint32_t delivered =
            end >= fr_summary::kSize ? (end - fr_summary::kSize) / circuit_record::kSize : 0;
        Require(list.GetCount() <= delivered, "more circuits than the agent delivered");
        std::uint32_t offset = fr_summary::kSize;
        for (const CzxMgmDLCIBriefInfo& e : list) {
          Require(std::memcmp(&e, fetch->buffer.data() + offset, circuit_record::kSize) == 0,
                  "a circuit record other than the agent's");
          offset += circuit_record::kSize;
        }
      }
    }
    {
      CzxMgmTrSpecFrameR spec;
      FillSpec(spec);
      Op(true, [&] { return fr.AddTrace(spec); });
      CheckSpec(spec, fr.GetdwCardNum(), fr.GetdwPortNum());
      FillSpec(spec);
      Op(true, [&] { return fr.RemoveTrace(spec); });
      CheckSpec(spec, fr.GetdwCardNum(), fr.GetdwPortNum());
    }
    CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* list =
        Sentinel<CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>>();
    const CzxMgmRetVal r = Op(false, [&] { return fr.GetDlciList(&list); });
    if (!r.GetBool()) {
      Require(r.GetdwCode() == zxmgm::kCodeFrameRelayNotInit && fr.GetdlciList().IsEmpty() &&
                  list == Sentinel<CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>>(),
              "GetDlciList of a service that is not initialised");
      return;
    }
    for (CzxMgmFrameRelayCircuit& circuit : *list) {
      CzxMgmFrameRelayCircuit* found = Sentinel<CzxMgmFrameRelayCircuit>();
      const CzxMgmRetVal g = Op(false, [&] { return fr.GetDlci(circuit.GetdwDlciNum(), &found); });
      Require(g.GetBool() && found->GetdwDlciNum() == circuit.GetdwDlciNum(),
              "GetDlci of a listed circuit");
      ExerciseCircuit(circuit);
    }
  }

  void ExerciseCircuit(CzxMgmFrameRelayCircuit& circuit) {
    {
      CzxMgmDLCIBriefInfo info;
      info.wDlciNum = info.wPortRefNum = info.wStatus = 0xA5A5;
      const CzxMgmRetVal r = Op(false, [&] { return circuit.GetCircuitStatus(info); });
      if (r.GetBool()) {
        Require(info.wDlciNum == circuit.GetdwDlciNum(), "GetCircuitStatus of another DLCI");
      } else {
        Require(info.wDlciNum == 0xA5A5 && info.wPortRefNum == 0xA5A5 && info.wStatus == 0xA5A5,
                "GetCircuitStatus failed but wrote");
      }
    }
    {
      CzxMgmDLCIStat stat;
      std::memset(static_cast<void*>(&stat), kSentinelByte, sizeof stat);
      const CzxMgmRetVal r = Op(false, [&] { return circuit.GetCircuitEntry(stat); });
      RequirePortRequests(circuit.GetdwCardNum(), circuit.GetdwPortNum());
      // Statistics are asked for under the port reference of the first record with the DLCI.
      const Seen* entry = agent_.Last(zxcomm::kCmdCircuitStat);
      if (entry != nullptr) {
        const Seen* list = agent_.Last(zxcomm::kCmdFrameRelay);
        Require(list != nullptr && list->responseLength > fr_summary::kSize,
                "statistics without a circuit list");
        const std::uint32_t end = std::min(list->returned, list->responseLength);
        std::uint32_t offset = fr_summary::kSize;
        while (offset + circuit_record::kSize <= end &&
               static_cast<std::uint32_t>(
                   LoadU16(list->buffer.data() + offset + circuit_record::kDlci)) !=
                   circuit.GetdwDlciNum()) {
          offset += circuit_record::kSize;
        }
        Require(offset + circuit_record::kSize <= end &&
                    LoadU16(entry->request.data() + proto::circuit_request::kPortRef) ==
                        LoadU16(list->buffer.data() + offset + circuit_record::kPortRef),
                "statistics asked for under another port reference");
      }
      if (r.GetBool()) {
        const Seen* s = agent_.Last(zxcomm::kCmdCircuitStat);
        Require(s != nullptr && s->status == kStatusOk &&
                    std::memcmp(&stat, s->buffer.data(), proto::circuit_stat::kSize) == 0,
                "GetCircuitEntry gave other bytes than the agent's");
      } else {
        Require(AllBytes(&stat, sizeof stat, kSentinelByte), "GetCircuitEntry failed but wrote");
      }
    }
  }

  // The entries appended after the first `kept` are the agent's records, no more of them than
  // its answer holds and claims (the claim is the word at headerOffset).
  template <class T, class Same>
  void CheckAppended(const CList<T, T&>& list, std::size_t kept, const Seen& fetch,
                     std::uint32_t head, std::uint32_t record, std::uint32_t headerOffset,
                     Same same) {
    const std::uint32_t room = (fetch.responseLength - head) / record;
    const std::uint32_t claimed = LoadU32(fetch.buffer.data() + headerOffset);
    Require(list.GetCount() - kept <= std::min(room, claimed),
            "more entries than the agent delivered");
    std::size_t i = 0;
    for (const T& e : list) {
      if (i >= kept) {
        Require(same(e, fetch.buffer.data() + head + (i - kept) * record),
                "an entry other than the agent's record");
      }
      ++i;
    }
  }

  static void FillSpec(CzxMgmTraceSpec& spec) {
    spec.dwCardNum = spec.dwPortNum = kSentinel;
    spec.dwNameRef = 0x01020304u;
    spec.dwParam1 = 11;
    spec.dwParam7 = 77;
  }

  void CheckSpec(const CzxMgmTraceSpec& spec, std::uint32_t card, std::uint32_t port) {
    Require(spec.dwCardNum == card && spec.dwPortNum == port,
            "trace request without the node's numbers");
    Require(spec.dwNameRef == 0x01020304u && spec.dwParam1 == 11 && spec.dwParam7 == 77,
            "trace request bytes 8-39 changed");
    // What was sent is the caller's object as it stands now.
    const Seen* s = agent_.seen().empty() ? nullptr : &agent_.seen().back();
    if (s != nullptr) {
      Require(s->request.size() == trace_record::kSize &&
                  std::memcmp(s->request.data(), static_cast<const CzxMgmTraceRecord*>(&spec),
                              trace_record::kSize) == 0,
              "the trace request sent differs from the caller's object");
    }
  }

  static CzxMgmCardInfo SentinelCardInfo() {
    CzxMgmCardInfo info;
    info.dwCardNum = info.dwInfo1 = info.dwPortCount = info.dwInfo3 = kSentinel;
    return info;
  }
  static bool SameCardInfo(const CzxMgmCardInfo& a, const CzxMgmCardInfo& b) {
    return a.dwCardNum == b.dwCardNum && a.dwInfo1 == b.dwInfo1 && a.dwPortCount == b.dwPortCount &&
           a.dwInfo3 == b.dwInfo3;
  }
  static CzxMgmPortInfo SentinelPortInfo() {
    CzxMgmPortInfo info;
    info.dwPortNum = info.dwInfo1 = info.dwProtocol = info.dwInfo3 = info.dwInfo4 = info.dwInfo5 =
        kSentinel;
    return info;
  }
  static bool SamePortInfo(const CzxMgmPortInfo& a, const CzxMgmPortInfo& b) {
    return a.dwPortNum == b.dwPortNum && a.dwInfo1 == b.dwInfo1 && a.dwProtocol == b.dwProtocol &&
           a.dwInfo3 == b.dwInfo3 && a.dwInfo4 == b.dwInfo4 && a.dwInfo5 == b.dwInfo5;
  }
  static bool AllBytes(const void* p, std::size_t n, std::uint8_t value) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::all_of(b, b + n, [value](std::uint8_t x) { return x == value; });
  }

  FuzzAgent& agent_;
};

}  // namespace

void RunAgentHarness(Source& source, Planner* planner) {
  FuzzAgent agent(source, planner);
  g_agent = &agent;
  const zxos::SleepFunction previous = zxos::InstallSleep(&CountWait);
  agent.SetUpNames();
  Run(agent).Go();
  zxos::InstallSleep(previous);
  g_agent = nullptr;
}

}  // namespace zxfuzz

// The command library of the fuzz targets: every call goes to the agent of the current run.
extern "C" {

uint32_t ZxCommMgOpen(void) {
  zxfuzz::Require(zxfuzz::g_agent != nullptr, "open outside a run");
  return zxfuzz::g_agent->Open();
}

uint32_t ZxCommMgCommand(uint32_t handle, uint32_t command, const void* request,
                         uint32_t requestLength, void* response, uint32_t responseLength,
                         uint32_t* returnedLength) {
  zxfuzz::Require(zxfuzz::g_agent != nullptr, "command outside a run");
  return zxfuzz::g_agent->Command(handle, command, request, requestLength, response, responseLength,
                                  returnedLength);
}

uint32_t ZxCommMgClose(uint32_t handle) {
  zxfuzz::Require(zxfuzz::g_agent != nullptr, "close outside a run");
  return zxfuzz::g_agent->Close(handle);
}

uint32_t ZxCommMgNameRef(const char16_t* text) {
  zxfuzz::Require(zxfuzz::g_agent != nullptr, "name reference outside a run");
  return zxfuzz::g_agent->NameRef(text);
}

uint32_t ZxCommMgNameText(uint32_t nameRef, char16_t* buffer, uint32_t capacity) {
  zxfuzz::Require(zxfuzz::g_agent != nullptr, "name text outside a run");
  return zxfuzz::g_agent->NameText(nameRef, buffer, capacity);
}
}
