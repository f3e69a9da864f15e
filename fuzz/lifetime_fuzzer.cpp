// Lifetimes: the input picks a host of a few cards and then a sequence of copies, assignments,
// counted references, lookups, resets and rebuilds on the tree discovered from it, so that
// AddressSanitizer sees any use after free or double free, and every service's count is
// checked against the holders the harness knows of.
#include <fuzzer/FuzzedDataProvider.h>
#include <zxmgm/sweep.h>
#include <zxmgm/zxcomm.h>
#include <zxmgm/zxmgm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "host.h"
#include "zxmgm_access.h"

namespace {

zxfuzz::Host* g_host = nullptr;
std::uint32_t g_nextHandle = 1;
int g_open = 0;

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

zxfuzz::Host MakeHost(FuzzedDataProvider& in) {
  // Frame relay twice as often; 7 is a protocol type the library refuses.
  static constexpr std::uint32_t kProtocols[] = {
      zxcomm::kProtocolPlain, zxcomm::kProtocolFrameRelay, zxcomm::kProtocolFrameRelay,
      zxcomm::kProtocolDefault, 7};
  zxfuzz::Host host;
  const int cards = in.ConsumeIntegralInRange(0, 3);
  for (int c = 0; c < cards; ++c) {
    zxfuzz::Host::Card card;
    card.num = in.ConsumeIntegralInRange<std::uint32_t>(0, 4);  // repeated numbers are fine
    const int ports = in.ConsumeIntegralInRange(0, 3);
    for (int p = 0; p < ports; ++p) {
      zxfuzz::Host::Port port;
      port.num = in.ConsumeIntegralInRange<std::uint32_t>(0, 4);
      port.protocol = kProtocols[in.ConsumeIntegralInRange(0, 4)];
      const int circuits =
          port.protocol == zxcomm::kProtocolFrameRelay ? in.ConsumeIntegralInRange(0, 4) : 0;
      for (int k = 0; k < circuits; ++k) {
        const auto dlci = in.ConsumeIntegralInRange<std::uint16_t>(16, 19);
        port.circuits.push_back(
            {dlci, static_cast<std::uint16_t>(100 + k), zxcomm::circuit_record::kActive});
      }
      card.ports.push_back(port);
    }
    host.cards.push_back(card);
  }
  return host;
}

class Lifetimes {
 public:
  explicit Lifetimes(FuzzedDataProvider& in) : in_(in) {
    server_ = std::make_unique<CzxMgmServer>();
  }

  ~Lifetimes() {
    // Holders go in an order of the input's choosing.
    if (in_.ConsumeBool()) server_.reset();
    refs_.clear();
    ports_.clear();
    cards_.clear();
    frs_.clear();
  }

  void Step() {
    switch (in_.ConsumeIntegralInRange(0, 17)) {
      case 0:
        if (CzxMgmPort* p = TreePort()) ports_.emplace_back(*p);
        break;
      case 1:
        if (!ports_.empty()) {
          CzxMgmPort& target = Pick(ports_);
          CzxMgmPort* source = in_.ConsumeBool() ? TreePort() : &Pick(ports_);
          if (source != nullptr) target = *source;  // may be itself
        }
        break;
      case 2: {
        if (cards_.empty() || in_.ConsumeBool()) cards_.emplace_back();
        CzxMgmCard& target = Pick(cards_);
        CzxMgmCard* source = in_.ConsumeBool() ? TreeCard() : &Pick(cards_);
        if (source != nullptr) target = *source;
        break;
      }
      case 3:
        if (CzxMgmCard* target = TreeCard()) {
          if (CzxMgmCard* source = TreeCard()) {
            const std::size_t ports = source->GetportList().GetCount();
            *target = *source;
            Require(target->GetportList().GetCount() == ports, "an assigned card lost ports");
            Forget();
          }
        }
        break;
      case 4: {
        CzxMgmFrameRelay* source = AnyFrameRelay();
        if (source == nullptr) break;
        if (in_.ConsumeBool()) {
          CzxMgmFrameRelay* volatile alias = source;  // self-assignment of a live service
          const std::size_t circuits = source->GetdlciList().GetCount();
          *source = *alias;
          Require(source->GetdlciList().GetCount() == circuits, "self-assignment lost circuits");
        } else {
          if (frs_.empty() || in_.ConsumeBool()) frs_.emplace_back();
          CzxMgmFrameRelay& target = Pick(frs_);
          target = in_.ConsumeBool() ? *source : Pick(frs_);
        }
        break;
      }
      case 5:
        if (CzxMgmPort* p = TreePort()) refs_.push_back(p->GetsmartProtocolRef());
        break;
      case 6:
        if (!refs_.empty()) refs_.erase(refs_.begin() + Index(refs_.size()));
        break;
      case 7:
        if (CzxMgmPort* p = TreePort()) {
          const bool none = refs_.empty() || in_.ConsumeBool();
          p->SetsmartProtocolRef(none ? CzxMgmSmartRef<CzxMgmProtocol>() : Pick(refs_));
          Forget();  // the service the port held may be gone
        }
        break;
      case 8:
        Lookup();
        break;
      case 9:
        UseKept();
        break;
      case 10:
        server_->Reset();
        Forget();
        break;
      case 11:
        server_->Init();
        break;
      case 12:
        server_->UpdateFromCfg();
        Forget();
        break;
      case 13:
        server_ = std::make_unique<CzxMgmServer>();
        Forget();
        break;
      case 14:
        PopSome();
        break;
      case 15:
        QueryHeld();
        break;
      case 16:
        QueryCopies();
        break;
      case 17:
        SweepHost();
        break;
    }
    CheckCounts();
  }

 private:
  template <class C>
  typename C::value_type& Pick(C& c) {
    return c[Index(c.size())];
  }
  std::size_t Index(std::size_t n) { return in_.ConsumeIntegralInRange<std::size_t>(0, n - 1); }

  std::vector<CzxMgmCard*> TreeCards() {
    std::vector<CzxMgmCard*> out;
    for (CzxMgmCard& c : server_->GetcardList()) out.push_back(&c);
    return out;
  }
  CzxMgmCard* TreeCard() {
    auto cards = TreeCards();
    return cards.empty() ? nullptr : cards[Index(cards.size())];
  }
  CzxMgmPort* TreePort() {
    std::vector<CzxMgmPort*> out;
    for (CzxMgmCard* c : TreeCards()) {
      CList<CzxMgmPort, CzxMgmPort&>* list = nullptr;
      if (!c->GetPortList(&list).GetBool()) continue;
      for (CzxMgmPort& p : *list) out.push_back(&p);
    }
    return out.empty() ? nullptr : out[Index(out.size())];
  }
  // A live frame relay service: in the tree or held by a counted reference.
  CzxMgmFrameRelay* AnyFrameRelay() {
    std::vector<CzxMgmFrameRelay*> out;
    for (auto& r : refs_) {
      if (auto* fr = dynamic_cast<CzxMgmFrameRelay*>(r.Get())) out.push_back(fr);
    }
    if (CzxMgmPort* p = TreePort()) {
      if (auto* fr = dynamic_cast<CzxMgmFrameRelay*>(p->GetsmartProtocolRef().Get()))
        out.push_back(fr);
    }
    return out.empty() ? nullptr : out[Index(out.size())];
  }

  void Forget() {
    keptCards_.clear();
    keptPorts_.clear();
    keptCircuits_.clear();
  }

  void Lookup() {
    CzxMgmCard* card = nullptr;
    if (!server_->GetCard(in_.ConsumeIntegralInRange<std::uint32_t>(0, 4), &card).GetBool()) return;
    keptCards_.push_back(card);
    CzxMgmPort* port = nullptr;
    if (!card->GetPort(in_.ConsumeIntegralInRange<std::uint32_t>(0, 4), &port).GetBool()) return;
    keptPorts_.push_back(port);
    CzxMgmProtocol* protocol = nullptr;
    if (!port->GetProtocol(&protocol).GetBool()) return;
    auto* fr = dynamic_cast<CzxMgmFrameRelay*>(protocol);
    CzxMgmFrameRelayCircuit* circuit = nullptr;
    if (fr != nullptr &&
        fr->GetDlci(in_.ConsumeIntegralInRange<std::uint32_t>(16, 19), &circuit).GetBool()) {
      keptCircuits_.push_back(circuit);
    }
  }

  void UseKept() {
    for (CzxMgmCard* c : keptCards_) {
      CzxMgmCardInfo info;
      c->GetInfo(info);
    }
    for (CzxMgmPort* p : keptPorts_) {
      CzxMgmPortStat stat;
      p->GetStat(stat);
      CzxMgmDialer* dialer = nullptr;
      p->GetDialer(&dialer);
      CzxMgmDialerInfo info;
      dialer->GetInfo(info);
    }
    for (CzxMgmFrameRelayCircuit* c : keptCircuits_) {
      CzxMgmDLCIBriefInfo info;
      c->GetCircuitStatus(info);
    }
  }

  void QueryHeld() {
    for (auto& r : refs_) {
      auto* fr = dynamic_cast<CzxMgmFrameRelay*>(r.Get());
      if (fr == nullptr) continue;
      CzxMgmFrameRelayInfo info;
      fr->GetInfo(info);
      CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&> list;
      fr->GetDlciStatusList(list);
      CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* circuits = nullptr;
      if (!fr->GetDlciList(&circuits).GetBool()) continue;
      for (CzxMgmFrameRelayCircuit& c : *circuits) {
        // Only a circuit that its own service discovered may be asked: copies name the source.
        if (c.GetfrCircuitOwner() != fr) continue;
        CzxMgmDLCIStat stat;
        c.GetCircuitEntry(stat);
      }
    }
  }

  void QueryCopies() {
    auto ask = [](CzxMgmPort& p) {
      CzxMgmPortInfo info;
      p.GetInfo(info);
      CzxMgmDialer* dialer = nullptr;
      p.GetDialer(&dialer);
      Require(dialer->GetdialerOwner() == &p, "a port's dialer names another port");
      CzxMgmDialerInfo d;
      dialer->GetInfo(d);
      CzxMgmProtocol* protocol = nullptr;
      p.GetProtocol(&protocol);
    };
    for (CzxMgmPort& p : ports_) ask(p);
    for (CzxMgmCard& c : cards_) {
      CList<CzxMgmPort, CzxMgmPort&>* list = nullptr;
      if (!c.GetPortList(&list).GetBool()) continue;
      for (CzxMgmPort& p : *list) ask(p);
    }
    for (CzxMgmFrameRelay& fr : frs_) {
      CzxMgmFrameRelayInfo info;
      fr.GetInfo(info);
    }
  }

  // A sweep of the honest host between the tree's steps: the host's records, no failure but a
  // port type without a service, a listed frame relay port the host answers for otherwise (a
  // repeated port number) or a filter that matches nothing, and its one handle closed.
  class HostSweep : public zxmgm::SweepSink {
   public:
    HostSweep(FuzzedDataProvider& in, const zxmgm::SweepOptions& options)
        : in_(in), options_(options) {}
    // A record whose own read failed is checked through the failure that follows it.
    void OnCard(const zxmgm::SweepCard& card) override {
      Require(!stopped_, "a record after Stop");
      if (!card.result.GetBool()) return;
      Require(options_.card == 0 || card.card == options_.card, "a card the filter leaves out");
      const zxfuzz::Host::Card* c = FindCard(card.card);
      Require(
          c != nullptr && card.info.dwCardNum == c->num && card.info.dwPortCount == c->ports.size(),
          "a card record other than the host's");
      ++cards_;
    }
    void OnPort(const zxmgm::SweepPort& port) override {
      Require(!stopped_, "a record after Stop");
      if (!port.result.GetBool()) return;
      Require(port.hasStat == options_.portStats && port.hasDialer == options_.dialers,
              "an honest port's statistics or dialer missing");
      Require(options_.port == 0 || port.port == options_.port, "a port the filter leaves out");
    }
    void OnFrameRelay(const zxmgm::SweepFrameRelay& service) override {
      Require(!stopped_, "a record after Stop");
      if (!service.result.GetBool()) return;
      const zxfuzz::Host::Port* p = FindPort(service.card, service.port);
      Require(p != nullptr && service.circuits == p->circuits.size() &&
                  service.summary.circuitCount == p->circuits.size(),
              "a service other than the host's");
      circuits_ = &p->circuits;
      next_ = 0;
    }
    void OnCircuit(const zxmgm::SweepCircuit& circuit) override {
      Require(!stopped_, "a record after Stop");
      Require(circuits_ != nullptr && next_ < circuits_->size(), "a circuit the host lacks");
      const zxfuzz::Host::Circuit& c = (*circuits_)[next_++];
      Require(circuit.brief.wDlciNum == c.dlci && circuit.brief.wPortRefNum == c.portRef &&
                  circuit.brief.wStatus == c.status,
              "a circuit record other than the host's");
      Require(circuit.hasStat == options_.circuitStats, "an honest circuit's statistics missing");
    }
    void OnFailure(const zxmgm::SweepFailure& f) override {
      Require(!stopped_, "a failure after Stop");
      const std::uint32_t code = f.result.GetdwCode();
      const bool ok =
          (f.step == zxmgm::SweepStep::kPortService && code == zxmgm::kCodeUnsupportedProtocol) ||
          (f.step == zxmgm::SweepStep::kFrameRelay && code == zxmgm::kStatusNotFrameRelay) ||
          (f.step == zxmgm::SweepStep::kCard && code == zxmgm::kStatusNoCard &&
           f.card == options_.card) ||
          (f.step == zxmgm::SweepStep::kPortInfo && code == zxmgm::kStatusNoPort &&
           f.port == options_.port);
      Require(ok, "a failure of an honest host");
    }
    bool Stop() override {
      stopped_ = in_.ConsumeIntegralInRange(0, 15) == 15;
      return stopped_;
    }
    std::uint32_t cards() const { return cards_; }
    bool stopped() const { return stopped_; }

   private:
    static const zxfuzz::Host::Card* FindCard(std::uint32_t num) {
      for (const zxfuzz::Host::Card& c : g_host->cards)
        if (c.num == num) return &c;
      return nullptr;
    }
    static const zxfuzz::Host::Port* FindPort(std::uint32_t card, std::uint32_t port) {
      const zxfuzz::Host::Card* c = FindCard(card);
      if (c == nullptr) return nullptr;
      for (const zxfuzz::Host::Port& p : c->ports)
        if (p.num == port) return &p;
      return nullptr;
    }
    FuzzedDataProvider& in_;
    const zxmgm::SweepOptions& options_;
    bool stopped_ = false;
    std::uint32_t cards_ = 0;
    const std::vector<zxfuzz::Host::Circuit>* circuits_ = nullptr;
    std::size_t next_ = 0;
  };

  void SweepHost() {
    zxmgm::SweepOptions options;
    if (in_.ConsumeBool()) {
      options.card = in_.ConsumeIntegralInRange<std::uint32_t>(0, 5);
      if (in_.ConsumeBool()) options.port = in_.ConsumeIntegralInRange<std::uint32_t>(0, 5);
    }
    options.portStats = in_.ConsumeBool();
    options.dialers = in_.ConsumeBool();
    options.circuitStats = in_.ConsumeBool();
    options.portSummaries = in_.ConsumeBool();
    const int open = g_open;
    HostSweep sink(in_, options);
    const CzxMgmRetVal r = zxmgm::Sweep(sink, options);
    Require(r.GetdwCode() == 0 && g_open == open, "an honest sweep failed or left a handle");
    if (!sink.stopped()) {
      std::uint32_t cards = 0;
      for (const zxfuzz::Host::Card& c : g_host->cards)
        cards += options.card == 0 || c.num == options.card ? 1 : 0;
      Require(sink.cards() == cards, "an honest sweep left cards out");
    }
  }

  void PopSome() {
    if (!ports_.empty() && in_.ConsumeBool()) ports_.pop_front();
    if (!cards_.empty() && in_.ConsumeBool()) cards_.pop_back();
    if (!frs_.empty() && in_.ConsumeBool()) frs_.pop_front();
  }

  // Every service's count equals the number of its holders.
  void CheckCounts() {
    std::map<CzxMgmProtocol*, std::uint32_t> holders;
    auto port = [&](const CzxMgmPort& p) {
      if (CzxMgmProtocol* s = p.GetsmartProtocolRef().Get()) ++holders[s];
    };
    for (const CzxMgmCard& c : server_->GetcardList()) {
      for (const CzxMgmPort& p : c.GetportList()) port(p);
    }
    for (const CzxMgmCard& c : cards_) {
      for (const CzxMgmPort& p : c.GetportList()) port(p);
    }
    for (const CzxMgmPort& p : ports_) port(p);
    for (const auto& r : refs_) {
      if (r.Get() != nullptr) ++holders[r.Get()];
    }
    for (const auto& [service, count] : holders) {
      Require(CzxMgmAccess::RefCount(*service) == count, "a service's count is not its holders'");
    }
    for (const CzxMgmFrameRelay& fr : frs_) {
      Require(CzxMgmAccess::RefCount(fr) == 0, "an assigned service took a count");
    }
  }

  FuzzedDataProvider& in_;
  std::unique_ptr<CzxMgmServer> server_;
  std::deque<CzxMgmPort> ports_;
  std::deque<CzxMgmCard> cards_;
  std::deque<CzxMgmFrameRelay> frs_;
  std::vector<CzxMgmSmartRef<CzxMgmProtocol>> refs_;
  std::vector<CzxMgmCard*> keptCards_;
  std::vector<CzxMgmPort*> keptPorts_;
  std::vector<CzxMgmFrameRelayCircuit*> keptCircuits_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  zxfuzz::Host host = MakeHost(in);
  g_host = &host;
  {
    Lifetimes run(in);
    run.Step();  // at least one step, then as many as the input asks for
    for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps) run.Step();
  }
  Require(g_open == 0, "a handle left open");
  g_host = nullptr;
  return 0;
}

// The command library: every command answered by the honest host of the current input.
extern "C" {

uint32_t ZxCommMgOpen(void) {
  ++g_open;
  std::uint32_t handle = g_nextHandle++;
  if (handle == 0) handle = g_nextHandle++;
  return handle;
}

uint32_t ZxCommMgCommand(uint32_t, uint32_t command, const void* request, uint32_t requestLength,
                         void* response, uint32_t responseLength, uint32_t* returnedLength) {
  const zxfuzz::Answer a = g_host->Respond(command, static_cast<const std::uint8_t*>(request),
                                           requestLength, responseLength);
  if (!a.bytes.empty()) std::memcpy(response, a.bytes.data(), a.bytes.size());
  if (returnedLength != nullptr) *returnedLength = a.returned;
  return a.status;
}

uint32_t ZxCommMgClose(uint32_t) {
  --g_open;
  return 0;
}

uint32_t ZxCommMgNameRef(const char16_t* text) {
  return text == nullptr ? 0 : g_host->names.Ref(std::u16string(text));
}

uint32_t ZxCommMgNameText(uint32_t nameRef, char16_t* buffer, uint32_t capacity) {
  static const std::u16string kEmpty;
  const std::u16string* text = g_host->names.Find(nameRef);
  return zxfuzz::CopyNameText(text != nullptr ? *text : kEmpty, buffer, capacity);
}
}
