// What the library costs over the commands it must send. Every case runs the library's
// operation and its floor (floor.h) against the same replay agent, in alternating batches
// within one benchmark, and reports both times and their ratio. Before a case is timed, its
// call sequences are recorded and compared once, and its outputs too: a floor that asked the
// agent anything else, or decoded anything else, would measure nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zxmgm/zxmgm.h>

#include "counting_alloc.h"
#include "floor.h"
#include "replay_agent.h"

namespace zxbench {
namespace {

using Clock = std::chrono::steady_clock;

// The double representation with the nano ratio gives fractional nanoseconds, so nothing is
// truncated before the batches are summed.
double NsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::nano>(end - start).count();
}

// Ends the whole run at once, for errors after which no figure could be believed: a floor that
// fails, or calls or outputs that differ. An operation of the library that fails goes to
// g_failures instead, so that the other cases still run.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Cases whose library operation failed; any makes the run fail once the table is out.
std::vector<std::string> g_failures;

// Compares the two sequences in order. The common prefix comes first, so that the message names
// the first call that differs; the lengths are looked at only when the whole prefix agrees.
void CompareCalls(const std::string& name, const std::vector<RecordedCall>& library,
                  const std::vector<RecordedCall>& floor) {
  const std::size_t common = std::min(library.size(), floor.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (!(library[i] == floor[i])) {
      Fail(name + ": call " + std::to_string(i) + " differs: library " + library[i].Describe() +
           ", floor " + floor[i].Describe());
    }
  }
  // Reached when one sequence begins with all of the other. With five library calls and four floor
  // calls that match the first four, the loop finds nothing and this check reports 5 against 4.
  if (library.size() != floor.size()) {
    Fail(name + ": the library made " + std::to_string(library.size()) + " calls, the floor " +
         std::to_string(floor.size()));
  }
}

// One measured operation: the library's, its floor, and a comparison of what both produced.
class Case {
 public:
  // Virtual because g_cases owns the cases through pointers to this base.
  virtual ~Case() = default;
  // Puts the case's answers into the replay agent.
  virtual void Load() = 0;
  // Gives back what the case's outputs hold, when another case is loaded: every case runs in
  // one heap.
  virtual void Unload() {}
  // Runs once after the first Load, untimed (an initial discovery); a failure fails the case.
  virtual std::uint32_t Prepare() { return 0; }
  // The library's operation; keep leaves its output in place for Compare.
  virtual std::uint32_t Library(bool keep) = 0;
  // Must make the same calls in the same order as Library(), or CompareCalls ends the run. It
  // returns zero on success; any other status while the case is verified is fatal as well.
  virtual std::uint32_t Floor() = 0;
  // The contract floor (floor.h), where the case has one.
  virtual bool HasContractFloor() const { return false; }
  // The default result is not timed: Ready and Measure call this only when HasContractFloor() is
  // true.
  virtual std::uint32_t ContractFloor() { return 0; }
  // After Library(true) and Floor(): what differs, or nothing.
  virtual std::string Compare() = 0;
  // The size that the per-element figures divide by.
  virtual double Elements() const = 0;
};

// Walks a discovered tree into the floor's shape, so that the two can be compared.
void TreeOf(CzxMgmServer& server, floor::Tree& tree) {
  // Nodes are appended in the order of the library's lists, and CompareTrees compares the vectors
  // element by element, so a tree with the right nodes in another order counts as different.
  tree.Clear();
  for (CzxMgmCard& card : server.GetcardList()) {
    tree.cards.push_back(card.GetdwCardNum());
    for (const CzxMgmPort& port : card.GetportList()) {
      // A port may have no protocol object; it is then recorded with protocol 0 rather than left
      // out, so that the port lists keep the same length.
      CzxMgmProtocol* protocol = port.GetsmartProtocolRef().Get();
      tree.ports.push_back(floor::Port{port.GetdwCardNum(), port.GetdwPortNum(),
                                       protocol != nullptr ? protocol->GetdwProtocol() : 0});
      // The cast gives null both for a plain service and for a null protocol, so this one test
      // skips every port without a circuit list.
      const auto* fr = dynamic_cast<const CzxMgmFrameRelay*>(protocol);
      if (fr == nullptr) continue;
      for (const CzxMgmFrameRelayCircuit& c : fr->GetdlciList()) {
        tree.circuits.push_back(
            floor::Circuit{c.GetdwCardNum(), c.GetdwPortNum(), c.GetdwDlciNum()});
      }
    }
  }
}

// Returns the first level that differs, cards before ports before circuits, or an empty string
// when the trees agree. A missing card is thus reported as a card and not as its missing ports.
std::string CompareTrees(CzxMgmServer& server, const floor::Tree& floorTree) {
  floor::Tree libraryTree;
  TreeOf(server, libraryTree);
  if (libraryTree.cards != floorTree.cards) return "the cards differ";
  if (libraryTree.ports != floorTree.ports) return "the ports differ";
  if (libraryTree.circuits != floorTree.circuits) return "the circuits differ";
  return {};
}

// CzxMgmServer::Init of a host on a fresh server, whose destruction tears the tree down inside
// the timing, as Reset does.
class DiscoveryCase : public Case {
 public:
  explicit DiscoveryCase(HostShape host) : host_(host) {}
  void Load() override { Replay().LoadHost(host_); }
  std::uint32_t Library(bool keep) override {
    // Emplace destroys a server still held before it makes the new one, so each discovery starts
    // from an empty tree.
    server_.emplace();
    const std::uint32_t code = server_->Init().GetdwCode();
    if (!keep) server_.reset();
    return code;
  }
  std::uint32_t Floor() override {
    tree_.Clear();
    return floor::Discover(tree_, scratch_);
  }
  bool HasContractFloor() const override { return true; }
  std::uint32_t ContractFloor() override {
    // The list is local, so building and destroying it both fall inside the timed call, as the
    // teardown of the server does in Library().
    floor::List<floor::ListedCard> cards;
    return floor::DiscoverContract(cards, scratch_);
  }
  // Needs the server that Library(true) left in place; Ready gets here only after that call
  // answered 0. The difference is worked out before the reset, which frees the tree so that it
  // does not stay in the heap during the timed runs.
  std::string Compare() override {
    std::string diff = CompareTrees(*server_, tree_);
    server_.reset();
    return diff;
  }
  double Elements() const override { return static_cast<double>(host_.Nodes()); }

 private:
  HostShape host_;
  std::optional<CzxMgmServer> server_;
  floor::Tree tree_;
  floor::Scratch scratch_;
};

// CzxMgmServer::GetCardInfoList into a fresh list, freed inside the timing.
class CardListCase : public Case {
 public:
  explicit CardListCase(std::uint32_t count) : count_(count) {}
  void Load() override { Replay().LoadCardList(count_); }
  std::uint32_t Library(bool keep) override {
    if (keep) {
      // Emptied first, so that nothing of an earlier list can reach Compare().
      kept_.RemoveAll();
      return server_.GetCardInfoList(kept_).GetdwCode();
    }
    CList<CzxMgmCardInfo, CzxMgmCardInfo&> list;
    return server_.GetCardInfoList(list).GetdwCode();
  }
  std::uint32_t Floor() override {
    // Clearing a vector keeps its capacity, so repeated floor runs can fill the same storage
    // without asking the heap again.
    cards_.clear();
    return floor::ListCards(cards_, scratch_);
  }
  bool HasContractFloor() const override { return true; }
  std::uint32_t ContractFloor() override {
    floor::List<floor::Card> cards;
    return floor::ListCardsContract(cards, scratch_);
  }
  std::string Compare() override {
    // The library's entries are copied field by field into the floor's type, so that one vector
    // comparison covers the count, the order and all four fields.
    std::vector<floor::Card> library;
    for (const CzxMgmCardInfo& i : kept_) {
      library.push_back(floor::Card{i.dwCardNum, i.dwInfo1, i.dwPortCount, i.dwInfo3});
    }
    return library == cards_ ? std::string() : "the card summaries differ";
  }
  double Elements() const override { return count_; }

 private:
  std::uint32_t count_;
  CzxMgmServer server_;
  CList<CzxMgmCardInfo, CzxMgmCardInfo&> kept_;
  std::vector<floor::Card> cards_;
  floor::Scratch scratch_;
};

// CzxMgmServer::GetTraceList into a fresh list, freed inside the timing.
class TraceListCase : public Case {
 public:
  explicit TraceListCase(std::uint32_t count) : count_(count) {}
  void Load() override { Replay().LoadTraceList(count_); }
  std::uint32_t Library(bool keep) override {
    if (keep) {
      kept_.RemoveAll();
      return server_.GetTraceList(kept_).GetdwCode();
    }
    CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> list;
    return server_.GetTraceList(list).GetdwCode();
  }
  std::uint32_t Floor() override {
    traces_.Clear();
    return floor::ListTraces(traces_, scratch_);
  }
  bool HasContractFloor() const override { return true; }
  std::uint32_t ContractFloor() override {
    floor::List<floor::ListedTrace> traces;
    return floor::ListTracesContract(traces, scratch_);
  }
  std::string Compare() override {
    // The counts must agree before the loop, because i indexes the floor's records and name
    // offsets without a check of its own.
    if (kept_.GetCount() != traces_.Count()) return "the trace counts differ";
    std::size_t i = 0;
    for (const CzxMgmTraceSpec& spec : kept_) {
      const std::uint8_t* r = &traces_.records[i * kTraceRecordSize];
      // The order matters: card, port, then the parameters in sequence, as the loop below derives
      // each offset from the index. The array has nine entries, so the loop stays inside it only
      // while kParamCount is at most 7.
      const std::uint32_t words[] = {spec.dwCardNum, spec.dwPortNum, spec.dwParam1,
                                     spec.dwParam2,  spec.dwParam3,  spec.dwParam4,
                                     spec.dwParam5,  spec.dwParam6,  spec.dwParam7};
      namespace f = zxcomm::trace_record;
      for (std::uint32_t w = 0; w < 2 + f::kParamCount; ++w) {
        // Indices 0 and 1 have offsets of their own; from 2 on the parameters follow one another
        // in steps of four bytes. Index 2 gives kParams + 0, index 4 gives kParams + 8 and index 8
        // gives kParams + 24.
        const std::uint32_t offset = w == 0   ? f::kCard
                                     : w == 1 ? f::kPort
                                              : f::kParams + 4 * (w - 2);
        if (words[w] != LoadU32(r + offset)) return "trace " + std::to_string(i) + " differs";
      }
      // Name i runs from its own start up to one unit before the next start. With starts 0 and 6
      // it is units 0 to 4, and unit 5 is left out. The last trace also reads nameStart[i + 1], so
      // the array needs one entry more than there are traces.
      const std::u16string name(traces_.text.data() + traces_.nameStart[i],
                                traces_.text.data() + traces_.nameStart[i + 1] - 1);
      // The name is checked against the replay agent as well as between the two sides, so a
      // mistake that the library and the floor had in common would still show.
      if (spec.GetstrName() != name ||
          name != Replay().NameOf(LoadU32(r + zxcomm::trace_record::kNameRef)) ||
          spec.dwNameRef != LoadU32(r + zxcomm::trace_record::kNameRef)) {
        return "the name of trace " + std::to_string(i) + " differs";
      }
      ++i;
    }
    return {};
  }
  double Elements() const override { return count_; }

 private:
  std::uint32_t count_;
  CzxMgmServer server_;
  CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> kept_;
  floor::Traces traces_;
  floor::Scratch scratch_;
};

// GetCircuitEntry on every circuit of one frame relay port, the tree discovered beforehand.
class SweepCase : public Case {
 public:
  // Both result arrays get their full size here, one slot per circuit, so that the timed sweeps
  // write into existing memory and do not grow a vector.
  explicit SweepCase(std::uint32_t circuits)
      : host_{.cards = 1, .portsPerCard = 1, .circuitsPerFrPort = circuits, .allFrameRelay = true},
        libraryStats_(circuits),
        floorStats_(circuits) {}
  void Load() override { Replay().LoadHost(host_); }
  // Runs before recording starts, so the discovery calls are not part of the compared sequence. A
  // failed Init passes on its own code; 99 and 98 are made up here, for a port or protocol that is
  // not found and for a service of the wrong kind or circuit count.
  std::uint32_t Prepare() override {
    if (const std::uint32_t code = server_.Init().GetdwCode(); code != 0) return code;
    CzxMgmCard* card = nullptr;
    CzxMgmPort* port = nullptr;
    CzxMgmProtocol* protocol = nullptr;
    // The order of the tests matters: card and port are filled in by the call before and are used
    // only if that call succeeded.
    if (!server_.GetCard(1, &card).GetBool() || !card->GetPort(1, &port).GetBool() ||
        !port->GetProtocol(&protocol).GetBool()) {
      return 99;
    }
    // Points into the tree that server_ owns. It stays usable because nothing in this class
    // discovers again or resets the server afterwards.
    frameRelay_ = dynamic_cast<CzxMgmFrameRelay*>(protocol);
    // Library() advances through libraryStats_ without a bound check, so the list must have
    // exactly as many circuits as there are slots.
    if (frameRelay_ == nullptr || frameRelay_->GetdlciList().GetCount() != libraryStats_.size()) {
      return 98;
    }
    return floor::Discover(tree_, scratch_);
  }
  // The keep argument has no effect: the statistics land in libraryStats_ on every run, where
  // Compare() finds them.
  std::uint32_t Library(bool) override {
    CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* circuits = nullptr;
    frameRelay_->GetDlciList(&circuits);
    std::size_t i = 0;
    for (CzxMgmFrameRelayCircuit& circuit : *circuits) {
      const std::uint32_t code = circuit.GetCircuitEntry(libraryStats_[i++]).GetdwCode();
      if (code != 0) return code;
    }
    return 0;
  }
  std::uint32_t Floor() override {
    for (std::size_t i = 0; i < tree_.circuits.size(); ++i) {
      // Circuit i of the floor's tree writes slot i, so Compare() can match it with the library's
      // slot i only because both trees list the circuits in the same order.
      const std::uint32_t code =
          floor::CircuitEntry(tree_.circuits[i], floorStats_[i].data(), scratch_);
      if (code != 0) return code;
    }
    return 0;
  }
  bool HasContractFloor() const override { return true; }
  std::uint32_t ContractFloor() override {
    for (std::size_t i = 0; i < tree_.circuits.size(); ++i) {
      const std::uint32_t code =
          floor::CircuitEntryContract(tree_.circuits[i], floorStats_[i].data());
      if (code != 0) return code;
    }
    return 0;
  }
  std::string Compare() override {
    for (std::size_t i = 0; i < floorStats_.size(); ++i) {
      // Compares raw bytes, so the library's statistics must have the same layout as the record
      // the floor copied, not merely equal values.
      if (std::memcmp(&libraryStats_[i].GetStats(), floorStats_[i].data(), kCircuitStatSize) != 0) {
        return "the statistics of circuit " + std::to_string(i) + " differ";
      }
    }
    return {};
  }
  // Every query walks the whole circuit list: circuits² records per sweep.
  double Elements() const override {
    // With 16 circuits this is 256 and with 255 it is 65025, so the per-element columns show the
    // cost of one record walked and not of one query.
    return static_cast<double>(libraryStats_.size()) * static_cast<double>(libraryStats_.size());
  }

 private:
  HostShape host_;
  CzxMgmServer server_;
  CzxMgmFrameRelay* frameRelay_ = nullptr;
  std::vector<CzxMgmDLCIStat> libraryStats_;
  std::vector<std::array<std::uint8_t, kCircuitStatSize>> floorStats_;
  floor::Tree tree_;
  floor::Scratch scratch_;
};

// zxmgm::Sweep of a whole host into flat records, against the floor of the same calls.
class HostSweepCase : public Case {
 public:
  explicit HostSweepCase(HostShape host) : host_(host) {}
  void Load() override { Replay().LoadHost(host_); }
  std::uint32_t Library(bool) override {
    // The sink only appends, so without this the records of every run would pile up behind one
    // another.
    sink_.out.Clear();
    return zxmgm::Sweep(sink_).GetdwCode() | sink_.failures;
  }
  std::uint32_t Floor() override {
    floor_.Clear();
    return floor::Sweep(floor_);
  }
  bool HasContractFloor() const override { return true; }
  std::uint32_t ContractFloor() override {
    contract_.out.Clear();
    return floor::SweepContract(contract_);
  }
  std::string Compare() override {
    if (sink_.out.cards != floor_.cards) return "the cards differ";
    if (sink_.out.ports != floor_.ports) return "the ports differ";
    if (sink_.out.services != floor_.services) return "the frame relay summaries differ";
    if (sink_.out.circuits != floor_.circuits) return "the circuits differ";
    // The library's records were found equal to floor_ just above, so checking the contract floor
    // against floor_ too makes all three agree.
    if (!(contract_.out.cards == floor_.cards && contract_.out.ports == floor_.ports &&
          contract_.out.services == floor_.services && contract_.out.circuits == floor_.circuits)) {
      return "the contract floor's records differ";
    }
    return {};
  }
  double Elements() const override { return static_cast<double>(host_.Nodes()); }
  void Unload() override {
    sink_.out = {};
    floor_ = {};
    contract_.out = {};
  }

 private:
  struct Sink : zxmgm::SweepSink {
    // Copies the object's bytes as they lie in memory. Compare() holds these against wire records,
    // so it works only while the library's structs have the size and layout of those records.
    template <class T>
    static void Append(floor::ByteLog& to, const T& record) {
      to.Append(&record, sizeof record);
    }
    void OnCard(const zxmgm::SweepCard& c) override { Append(out.cards, c.info); }
    void OnPort(const zxmgm::SweepPort& p) override {
      // The summary goes in before the statistics, as in Out::Port below; the logs are compared as
      // plain bytes, so the order must be the same on every side.
      Append(out.ports, p.info);
      Append(out.ports, p.stat);
    }
    void OnFrameRelay(const zxmgm::SweepFrameRelay& s) override { Append(out.services, s.info); }
    void OnCircuit(const zxmgm::SweepCircuit& c) override {
      Append(out.circuits, c.brief);
      Append(out.circuits, c.stat);
    }
    void OnFailure(const zxmgm::SweepFailure&) override { failures = 1; }
    floor::SweepRecords out;
    std::uint32_t failures = 0;
  };
  // The contract floor's sink: the same records, as they come.
  struct Out : floor::SweepOut {
    void Card(const std::uint8_t* record) override { out.cards.Append(record, kCardRecordSize); }
    void Port(const std::uint8_t* summary, const std::uint8_t* stat) override {
      out.ports.Append(summary, kPortSummarySize);
      out.ports.Append(stat, kPortStatSize);
    }
    void Service(const std::uint8_t* summary) override {
      out.services.Append(summary, kFrSummarySize);
    }
    void Circuit(const std::uint8_t* record, const std::uint8_t* stat) override {
      out.circuits.Append(record, kCircuitRecordSize);
      out.circuits.Append(stat, kCircuitStatSize);
    }
    bool Stop() override { return false; }
    floor::SweepRecords out;
  };
  HostShape host_;
  Sink sink_;
  floor::SweepRecords floor_;
  Out contract_;
};

// CzxMgmServer::UpdateFromCfg on a discovered host: a port update per port, Reset, Init.
class UpdateCase : public Case {
 public:
  explicit UpdateCase(HostShape host) : host_(host) {}
  void Load() override { Replay().LoadHost(host_); }
  // Each variant gets a discovered tree of its own, since an update starts from the ports already
  // known and then replaces them. The first discovery that fails ends the preparation with its
  // code.
  std::uint32_t Prepare() override {
    if (const std::uint32_t code = server_.Init().GetdwCode(); code != 0) return code;
    if (const std::uint32_t code = floor::DiscoverContract(listed_, scratch_); code != 0)
      return code;
    return floor::Discover(tree_, scratch_);
  }
  // The keep argument has no effect: after each run server_ holds the refreshed tree, and
  // Compare() reads it there.
  std::uint32_t Library(bool) override { return server_.UpdateFromCfg().GetdwCode(); }
  std::uint32_t Floor() override { return floor::UpdateFromCfg(tree_, scratch_); }
  bool HasContractFloor() const override { return true; }
  std::uint32_t ContractFloor() override { return floor::UpdateFromCfgContract(listed_, scratch_); }
  std::string Compare() override { return CompareTrees(server_, tree_); }
  double Elements() const override { return static_cast<double>(host_.Nodes()); }

 private:
  HostShape host_;
  CzxMgmServer server_;
  floor::Tree tree_;
  floor::List<floor::ListedCard> listed_;
  floor::Scratch scratch_;
};

// What is known about a case across calls of Measure. A failure that is not empty makes Measure
// skip the case each time.
struct CaseState {
  bool verified = false;
  std::string failure;  // why the case cannot be timed
  double allocations = 0;
  double allocatedBytes = 0;
};

// The case whose answers the replay agent holds now, or null when none does. Whoever loads
// something else into the agent must reset it, as MeasureTree does, or Ready would take old
// answers for loaded ones.
Case* g_loaded = nullptr;
// Keyed by address, which identifies a case because g_cases keeps every registered case alive
// until the program ends.
std::map<const Case*, CaseState> g_states;

// Loads, prepares and verifies the case once; later calls only reload its answers.
const CaseState& Ready(Case& c, const std::string& name) {
  if (g_loaded != &c) {
    // The former case lets go of its outputs before the new answers are loaded, so the two do not
    // weigh on the heap together.
    if (g_loaded != nullptr) g_loaded->Unload();
    c.Load();
    g_loaded = &c;
  }
  CaseState& st = g_states[&c];
  if (st.verified) return st;
  // Set before the work is done, so that a case that fails is neither prepared again nor entered
  // in g_failures again by this function on a later call.
  st.verified = true;
  if (const std::uint32_t code = c.Prepare(); code != 0) {
    st.failure = "preparation answered code " + std::to_string(code);
    g_failures.push_back(name + ": " + st.failure);
    return st;
  }
  Replay().StartRecording();
  // Keeps its output, which Compare() needs further down. Recording brackets this one call only,
  // so the sequence holds nothing of the preparation.
  const std::uint32_t code = c.Library(true);
  const std::vector<RecordedCall> library = Replay().StopRecording();
  if (code != 0) {
    st.failure = "the library answered code " + std::to_string(code);
    g_failures.push_back(name + ": " + st.failure);
    return st;
  }
  Replay().StartRecording();
  const std::uint32_t floorCode = c.Floor();
  const std::vector<RecordedCall> floor = Replay().StopRecording();
  if (floorCode != 0) Fail(name + ": the floor answered status " + std::to_string(floorCode));
  CompareCalls(name, library, floor);
  if (c.HasContractFloor()) {
    Replay().StartRecording();
    const std::uint32_t listCode = c.ContractFloor();
    const std::vector<RecordedCall> listed = Replay().StopRecording();
    if (listCode != 0)
      Fail(name + ": the contract floor answered status " + std::to_string(listCode));
    // The contract floor is held against the library's calls as well, so both ratios rest on the
    // same sequence.
    CompareCalls(name + " (contract floor)", library, listed);
  }
  if (const std::string diff = c.Compare(); !diff.empty()) Fail(name + ": " + diff);
  std::fprintf(stderr, "verified %s: %zu calls, the same on both sides\n", name.c_str(),
               library.size());
  // Counted on a separate run without keep, the form that is timed, so the allocs column includes
  // neither the floors nor the work of Compare().
  StartHeapCounting();
  c.Library(false);
  const HeapCounts heap = StopHeapCounting();
  st.allocations = static_cast<double>(heap.allocations);
  st.allocatedBytes = static_cast<double>(heap.allocatedBytes);
  return st;
}

// Google Benchmark may call this several times for one case, while it settles the number of
// iterations and for repetitions. Ready then only returns the stored state, but the batch size is
// estimated anew each time.
void Measure(benchmark::State& state, Case& c, const std::string& name) {
  const CaseState& st = Ready(c, name);
  if (!st.failure.empty()) {
    state.SkipWithError(st.failure.c_str());
    return;
  }
  // The library, the floor and the contract floor run in batches of about 200 µs each, so that
  // reading the clock costs nothing worth telling; the order rotates from batch to batch.
  const int variants = c.HasContractFloor() ? 3 : 2;
  auto run = [&c](int variant) {
    return variant == 0 ? c.Library(false) : variant == 1 ? c.Floor() : c.ContractFloor();
  };
  const auto start = Clock::now();
  // One library run and one floor run serve as the estimate; the contract floor is left out of it.
  // Their codes are combined by OR, here and in the loop, so a single test after the timing
  // catches any failure.
  std::uint32_t failed = run(0) | run(1);
  // At least 1 ns, so that the division below cannot be by zero.
  const double once = std::max(NsSince(start, Clock::now()), 1.0);
  // The estimate covers a library run and a floor run together. At 50,000 ns the batch is 200,000
  // / 50,000 = 4 operations; from 200 µs upwards it is 1, and at 20 ns or less it is capped at
  // 10,000.
  const int batch = static_cast<int>(std::clamp(200e3 / once, 1.0, 10000.0));
  double ns[3] = {0, 0, 0};
  std::uint64_t ops = 0;
  int first = 0;
  // One iteration runs a batch of every variant, so the time that the framework itself prints
  // covers them all together. The separate figures come from the counters set at the end.
  for (auto _ : state) {
    for (int k = 0; k < variants; ++k) {
      // With three variants and first at 1 the order is 1, 2, 0, and in the next iteration 2, 0,
      // 1, so no variant always profits from what the one before left in the caches.
      const int variant = (first + k) % variants;
      const auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) failed |= run(variant);
      ns[variant] += NsSince(t0, Clock::now());
    }
    first = (first + 1) % variants;
    // Counts the operations of one variant, not of all: each variant ran one batch in this
    // iteration, so the same divisor fits every entry of ns.
    ops += static_cast<std::uint64_t>(batch);
  }
  if (failed != 0) {
    g_failures.push_back(name + ": an operation failed while timed");
    state.SkipWithError("an operation failed while timed");
    return;
  }
  // Fifty iterations with a batch of 4 make 200 operations; 6,000,000 ns in ns[0] then come to 30
  // µs per operation.
  const double perOp = 1.0 / static_cast<double>(ops);
  const double n = c.Elements();
  state.counters["lib_us"] = ns[0] * perOp / 1e3;
  state.counters["floor_us"] = ns[1] * perOp / 1e3;
  // Both totals cover the same number of operations, so that number cancels out.
  state.counters["ratio"] = ns[0] / ns[1];
  if (variants == 3) {
    state.counters["cfloor_us"] = ns[2] * perOp / 1e3;
    state.counters["cratio"] = ns[0] / ns[2];
  }
  state.counters["n"] = n;
  state.counters["lib_ns_n"] = ns[0] * perOp / n;
  // What the library adds to the floor, per element; negative if the library was faster. Totals of
  // 6,000,000 and 4,000,000 ns over 200 operations and 100 elements give 100 ns.
  state.counters["extra_ns_n"] = (ns[0] - ns[1]) * perOp / n;
  state.counters["allocs"] = st.allocations;
}

// The console output as usual, then one table of the medians (or of the single runs).
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // The run name carries no suffix for the aggregate, so the repetitions of a case and their
      // median meet in one row.
      const std::string name = run.run_name.str();
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Means, deviations and other aggregates are passed over; only single runs and medians reach
      // the table.
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // The map sorts its rows by name, so the order in which the cases first appeared is kept
      // separately for printing.
      if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
      Row& row = rows_[name];
      if (run.error_occurred) {
        // An error stays with the row: later runs do not clear it, and Finalize prints the failure
        // instead of figures.
        row.error = run.error_message;
      } else if (median || !row.median) {
        // A median replaces whatever is there, while a single run is taken only as long as no
        // median has come. Without repetitions the last single run remains.
        row.counters = run.counters;
        row.median = median;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-24s %8s %11s %11s %6s %11s %6s %9s %10s %8s %4s\n", "case", "n", "library us",
                "floor us", "ratio", "contract us", "ratio", "lib ns/n", "extra ns/n", "allocs",
                "of");
    for (const std::string& name : order_) {
      const Row& row = rows_[name];
      if (!row.error.empty()) {
        std::printf("%-28s FAILED: %s\n", name.c_str(), row.error.c_str());
        continue;
      }
      // Looks a counter up without inserting it; one that was not set reads as 0.
      auto get = [&row](const char* key) {
        const auto it = row.counters.find(key);
        return it == row.counters.end() ? 0.0 : it->second.value;
      };
      char contract[32] = "-";
      char contractRatio[32] = "-";
      // Asks whether the counter exists rather than for its value, so that a case without a
      // contract floor shows a dash and not 0.00.
      if (row.counters.count("cfloor_us") != 0) {
        std::snprintf(contract, sizeof contract, "%.2f", get("cfloor_us"));
        std::snprintf(contractRatio, sizeof contractRatio, "%.2f", get("cratio"));
      }
      std::printf("%-24s %8.0f %11.2f %11.2f %6.2f %11s %6s %9.2f %10.2f %8.0f %s\n", name.c_str(),
                  get("n"), get("lib_us"), get("floor_us"), get("ratio"), contract, contractRatio,
                  get("lib_ns_n"), get("extra_ns_n"), get("allocs"),
                  row.median ? "median" : "1 run");
    }
  }

 private:
  struct Row {
    benchmark::UserCounters counters;
    bool median = false;
    std::string error;
  };
  std::vector<std::string> order_;
  std::map<std::string, Row> rows_;
};

// Heap held by a discovered tree, measured by the counting allocator.
struct TreeHeap {
  std::uint32_t code = 0;
  HeapCounts retained;            // what Init leaves allocated
  std::uint64_t allocations = 0;  // blocks Init allocated, temporaries included
};

TreeHeap MeasureTree(const HostShape& host) {
  Replay().LoadHost(host);
  // LoadHost has just replaced the answers of whichever case was loaded, so that case must load
  // again before it is used.
  g_loaded = nullptr;
  // Built before counting starts, so that only what Init itself allocates is counted.
  std::optional<CzxMgmServer> server(std::in_place);
  StartHeapCounting();
  TreeHeap result;
  result.code = server->Init().GetdwCode();
  // Counting stops while the server is still alive, so the live figures are what the tree holds.
  // The server is destroyed on return, outside the count.
  result.retained = StopHeapCounting();
  result.allocations = result.retained.allocations;
  return result;
}

// Finds the cost of one kind of node by subtracting two trees that differ only in how many of that
// node they hold, which removes what both have in common. The counts passed to row rely on hosts
// having no ports or circuits unless they are asked for.
void PrintMemory() {
  const HostShape oneCard{.cards = 1};
  const HostShape cards{.cards = 17};
  const HostShape plainPorts{.cards = 1, .portsPerCard = 32, .allPlain = true};
  const HostShape frPorts{.cards = 1, .portsPerCard = 32, .allFrameRelay = true};
  // The counterpart of the 255 circuits below: the card, the port and its service are in both
  // trees and drop out of the difference.
  const HostShape oneFrPort{.cards = 1, .portsPerCard = 1, .allFrameRelay = true};
  const HostShape circuits{
      .cards = 1, .portsPerCard = 1, .circuitsPerFrPort = 255, .allFrameRelay = true};
  const HostShape largest{.cards = 16, .portsPerCard = 32, .circuitsPerFrPort = 255};

  const TreeHeap base = MeasureTree(oneCard);
  const TreeHeap a = MeasureTree(cards);
  const TreeHeap b = MeasureTree(plainPorts);
  const TreeHeap c = MeasureTree(frPorts);
  const TreeHeap d0 = MeasureTree(oneFrPort);
  const TreeHeap d = MeasureTree(circuits);
  const TreeHeap all = MeasureTree(largest);
  // All seven trees are checked before anything is printed, because one failed discovery would
  // spoil the rows that subtract it. The failure also makes the program exit with 1.
  for (const TreeHeap* t : {&base, &a, &b, &c, &d0, &d, &all}) {
    if (t->code != 0) {
      std::printf("\nmemory: skipped, discovery answered code %u\n", t->code);
      g_failures.push_back("memory: discovery answered code " + std::to_string(t->code));
      return;
    }
  }
  auto row = [](const char* node, const TreeHeap& with, const TreeHeap& without, double count,
                std::size_t object, std::size_t record) {
    // Signed arguments let a difference fall below zero without wrapping. If 17 cards keep 3,400
    // bytes and one card keeps 200, the row shows 3,200 / 16 = 200 bytes per card.
    auto per = [&](std::int64_t a, std::int64_t b) { return static_cast<double>(a - b) / count; };
    std::printf("%-26s %10.1f %10.1f %8.2f %8zu %9zu\n", node,
                per(with.retained.LiveBytes(), without.retained.LiveBytes()),
                per(with.retained.LiveChunkBytes(), without.retained.LiveChunkBytes()),
                per(with.retained.LiveBlocks(), without.retained.LiveBlocks()), object, record);
  };
  std::printf("\n%-26s %10s %10s %8s %8s %9s\n", "heap kept per node", "asked", "heap", "blocks",
              "sizeof", "wire rec");
  row("card", a, base, 16, sizeof(CzxMgmCard), kCardRecordSize);
  // Each port brings a service object with it, so the object size is the sum of the two, set
  // against the one port record they come from.
  row("port, plain service", b, base, 32, sizeof(CzxMgmPort) + sizeof(CzxMgmProtocol),
      kPortRecordSize);
  row("port, frame relay service", c, base, 32, sizeof(CzxMgmPort) + sizeof(CzxMgmFrameRelay),
      kPortRecordSize);
  row("circuit", d, d0, 255, sizeof(CzxMgmFrameRelayCircuit), kCircuitRecordSize);
  // Nothing is subtracted for this line: whatever Init keeps beside the nodes is spread over them
  // too.
  const double nodes = static_cast<double>(largest.Nodes());
  std::printf(
      "largest host, %.0f nodes: per node %.1f bytes asked, %.1f heap, %.2f blocks kept; "
      "%.2f blocks allocated during Init\n",
      nodes, static_cast<double>(all.retained.LiveBytes()) / nodes,
      static_cast<double>(all.retained.LiveChunkBytes()) / nodes,
      static_cast<double>(all.retained.LiveBlocks()) / nodes,
      static_cast<double>(all.allocations) / nodes);
  std::printf(
      "(asked: bytes requested of operator new; heap: with the C allocator's block header "
      "and rounding; sizeof: the node objects; wire rec: the record they stand for)\n");
}

// Owns the cases for the rest of the program; the registered benchmarks and g_states hold plain
// pointers to them.
std::vector<std::unique_ptr<Case>> g_cases;

void Add(const std::string& name, std::unique_ptr<Case> c) {
  // Taken before the move empties c. It stays valid when the vector grows, because only the owning
  // pointers move and not the cases.
  Case* raw = c.get();
  g_cases.push_back(std::move(c));
  benchmark::RegisterBenchmark(name.c_str(), [raw, name](benchmark::State& state) {
    Measure(state, *raw, name);
  })->Unit(benchmark::kMicrosecond);
}

// Cases run in the order they are added here. The shapes are copied into the cases, so the local
// array may go when the function returns.
void RegisterCases() {
  const HostShape hosts[] = {{.cards = 1, .portsPerCard = 4, .circuitsPerFrPort = 16},
                             {.cards = 4, .portsPerCard = 8, .circuitsPerFrPort = 64},
                             {.cards = 8, .portsPerCard = 16, .circuitsPerFrPort = 128},
                             {.cards = 16, .portsPerCard = 32, .circuitsPerFrPort = 255}};
  for (const HostShape& h : hosts) {
    Add("Discovery/" + std::to_string(h.cards) + "x" + std::to_string(h.portsPerCard) + "x" +
            std::to_string(h.circuitsPerFrPort),
        std::make_unique<DiscoveryCase>(h));
  }
  for (const HostShape& h : hosts) {
    Add("HostSweep/" + std::to_string(h.cards) + "x" + std::to_string(h.portsPerCard) + "x" +
            std::to_string(h.circuitsPerFrPort),
        std::make_unique<HostSweepCase>(h));
  }
  for (std::uint32_t n : {30u, 300u, 3000u}) {
    Add("CardInfoList/" + std::to_string(n), std::make_unique<CardListCase>(n));
  }
  for (std::uint32_t n : {1u, 16u, 64u, 255u}) {
    Add("CircuitSweep/" + std::to_string(n), std::make_unique<SweepCase>(n));
  }
  // The name is written out by hand and must match the shape in the last entry of hosts.
  Add("UpdateFromCfg/16x32x255", std::make_unique<UpdateCase>(hosts[3]));
  // Last: a hundred thousand names leave the heap fragmented enough to slow later cases.
  for (std::uint32_t n : {10u, 1000u, 100000u}) {
    Add("TraceList/" + std::to_string(n), std::make_unique<TraceListCase>(n));
  }
}

}  // namespace
}  // namespace zxbench

int main(int argc, char** argv) {
  bool memory = true;
  for (int i = 1; i < argc; ++i) {
    // Taken out before the framework sees the arguments, since it would report this flag as
    // unrecognized and the program would end with 1.
    if (std::strcmp(argv[i], "--no_memory") == 0) {
      memory = false;
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      // The next argument has moved into this place, so the index steps back to look at it as
      // well. Otherwise a second copy of the flag directly behind the first would be missed.
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so anything left besides the program name is an
  // error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zxbench::RegisterCases();
  zxbench::TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Comes after the timed cases, whose answers it replaces in the replay agent, and before the
  // list of failures, to which it may add.
  if (memory) zxbench::PrintMemory();
  benchmark::Shutdown();
  for (const std::string& failure : zxbench::g_failures) {
    std::fprintf(stderr, "bench: %s\n", failure.c_str());
  }
  // A failed case does not stop the others, but it still turns the exit code to 1, so a script can
  // tell that the table is incomplete.
  return zxbench::g_failures.empty() ? 0 : 1;
}
