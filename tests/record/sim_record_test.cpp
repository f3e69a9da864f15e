// A conversation with the simulated agent, recorded and replayed: strict replay gives the
// library every result it got the first time, a changed request byte is named, and keyed
// replay serves the console's queries from the recording.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zxmgm/record_agents.h>
#include <zxmgm/zxmgm.h>
#include <zxsim/sim.h>

#include <fmt/format.h>

#include "bytes.h"
#include "temp_dir.h"

namespace zxtest {
namespace {

namespace rec = zxcomm::recording;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

CList<CzxMgmPort, CzxMgmPort&>& Ports(CzxMgmCard& card) {
  CList<CzxMgmPort, CzxMgmPort&>* list = nullptr;
  card.GetPortList(&list);
  return *list;
}

template <class T>
std::string HexOf(const T& object) {
  return rec::Hex(BytesOf(object));
}

// What the caller got, line by line: codes, and every record's bytes.
struct Session {
  CzxMgmServer server;
  Lines tree, frameRelay, circuits, traces;

  void Discover() {
    tree.push_back(fmt::format("init {}", server.Init().GetdwCode()));
    CList<CzxMgmCardInfo, CzxMgmCardInfo&> cards;
    tree.push_back(fmt::format("cards {}", server.GetCardInfoList(cards).GetdwCode()));
    for (const CzxMgmCardInfo& info : cards) tree.push_back(HexOf(info));
    for (CzxMgmCard& card : server.GetcardList()) {
      CzxMgmCardInfo info;
      const auto cardCode = card.GetInfo(info).GetdwCode();
      tree.push_back(fmt::format("card {} {} {}", card.GetdwCardNum(), cardCode, HexOf(info)));
      for (CzxMgmPort& port : Ports(card)) {
        // Each call sequenced before its record is shown.
        CzxMgmPortInfo portInfo;
        CzxMgmPortStat stat;
        CzxMgmDialerInfo dialer;
        CzxMgmDialer* d = nullptr;
        CzxMgmProtocol* protocol = nullptr;
        const auto infoCode = port.GetInfo(portInfo).GetdwCode();
        const auto statCode = port.GetStat(stat).GetdwCode();
        std::string dialerText = "none";
        if (port.GetDialer(&d).GetBool()) {
          const auto dialerCode = d->GetInfo(dialer).GetdwCode();
          dialerText = fmt::format("{} {}", dialerCode, HexOf(dialer));
        }
        const auto protocolCode = port.GetProtocol(&protocol).GetdwCode();
        tree.push_back(fmt::format("port {} info {} {} stat {} {} dialer {} protocol {} {}",
                                   port.GetdwPortNum(), infoCode, HexOf(portInfo), statCode,
                                   HexOf(stat), dialerText, protocolCode,
                                   protocol != nullptr ? protocol->GetdwProtocol() : 0));
      }
    }
  }

  std::vector<CzxMgmFrameRelay*> FrameRelays() {
    std::vector<CzxMgmFrameRelay*> all;
    for (CzxMgmCard& card : server.GetcardList()) {
      for (CzxMgmPort& port : Ports(card)) {
        CzxMgmProtocol* protocol = nullptr;
        if (!port.GetProtocol(&protocol).GetBool()) continue;
        if (auto* fr = dynamic_cast<CzxMgmFrameRelay*>(protocol)) all.push_back(fr);
      }
    }
    return all;
  }

  void FrameRelay() {
    for (CzxMgmFrameRelay* fr : FrameRelays()) {
      CzxMgmFrameRelayInfo info;
      CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&> brief;
      const auto infoCode = fr->GetInfo(info).GetdwCode();
      frameRelay.push_back(fmt::format("fr {} {} info {} {}", fr->GetdwCardNum(),
                                       fr->GetdwPortNum(), infoCode,
                                       rec::Hex({info.GetBytes(), CzxMgmFrameRelayInfo::kSize})));
      const auto briefCode = fr->GetDlciStatusList(brief).GetdwCode();
      frameRelay.push_back(fmt::format("brief {}", briefCode));
      for (const CzxMgmDLCIBriefInfo& b : brief) frameRelay.push_back(HexOf(b));
    }
  }

  void Sweep() {
    for (CzxMgmFrameRelay* fr : FrameRelays()) {
      CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* list = nullptr;
      if (!fr->GetDlciList(&list).GetBool()) continue;
      for (CzxMgmFrameRelayCircuit& circuit : *list) {
        CzxMgmDLCIStat stat;
        const auto code = circuit.GetCircuitEntry(stat).GetdwCode();
        circuits.push_back(fmt::format("dlci {} {} {}", circuit.GetdwDlciNum(), code, HexOf(stat)));
      }
    }
  }

  void TraceList() {
    CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> list;
    traces.push_back(fmt::format("list {}", server.GetTraceList(list).GetdwCode()));
    for (const CzxMgmTraceSpec& t : list) {
      const CzxMgmTraceRecord& r = t;
      CzxMgmTraceRecord unnamed = r;
      unnamed.dwNameRef = 0;  // the reference is the agent's; the text is what the caller sees
      std::string name;
      for (char16_t c : t.GetstrName()) name += static_cast<char>(c);
      traces.push_back(fmt::format("trace {} {}", name, HexOf(unnamed)));
    }
  }

  // Starts a trace on the first port, lists, stops it, lists again.
  void StartStopTrace() {
    CzxMgmPort& port = *Ports(*server.GetcardList().begin()).begin();
    CzxMgmTrSpecPort spec;
    spec.SetstrName(u"lmi-watch");
    spec.dwParam1 = 5;
    traces.push_back(fmt::format("add {}", port.AddTrace(spec).GetdwCode()));
    TraceList();
    traces.push_back(fmt::format("remove {}", port.RemoveTrace(spec).GetdwCode()));
    TraceList();
  }
};

Lines All(const Session& s) {
  Lines all = s.tree;
  for (const Lines* part : {&s.frameRelay, &s.circuits, &s.traces}) {
    all.insert(all.end(), part->begin(), part->end());
  }
  return all;
}

class SimRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A clock that moves on every read, so that counters differ from call to call.
    zxsim::SimAgent sim(zxsim::DefaultHost(), std::make_unique<zxsim::ManualClock>(5000, 0.25));
    zxcomm::RecordingAgent recorder(sim, path_);
    ASSERT_TRUE(recorder.recording());
    zxcomm::ScopedAgent installed(recorder);
    Run(recorded_);
    recorder.Flush();
    std::string error;
    ASSERT_TRUE(rec::ReadFile(path_, recording_, error)) << error;
  }

  static void Run(Session& s) {
    s.Discover();
    s.FrameRelay();
    s.Sweep();
    s.StartStopTrace();
  }

  TempDir dir_;
  const std::string path_ = dir_.File("sim.rec");
  Session recorded_;
  rec::Recording recording_;
};

TEST_F(SimRecordTest, StrictReplayGivesTheLibraryEveryResultAgain) {
  // The scenario did reach every part of the host.
  EXPECT_EQ(recorded_.tree.front(), "init 0");
  EXPECT_GE(recorded_.circuits.size(), 4u);
  EXPECT_THAT(recorded_.traces, ::testing::Contains(HasSubstr("trace lmi-watch")));
  EXPECT_EQ(recorded_.traces[0], "add 0");

  zxcomm::ReplayAgent replay(recording_, zxcomm::ReplayAgent::Mode::kStrict);
  {
    zxcomm::ScopedAgent installed(replay);
    Session again;
    Run(again);
    EXPECT_EQ(All(again), All(recorded_));
  }
  EXPECT_FALSE(replay.diverged()) << replay.difference();
  EXPECT_TRUE(replay.finished());
}

TEST_F(SimRecordTest, StrictReplayNamesTheCallWhoseRequestByteChanged) {
  // The statistics request of the second circuit: its DLCI's low byte (request byte 8).
  std::size_t frame = 0, call = 0, seen = 0;
  for (std::size_t i = 0, calls = 0; i < recording_.frames.size(); ++i) {
    rec::Frame& f = recording_.frames[i];
    if (f.kind == rec::Kind::kBegin) continue;
    ++calls;
    if (f.kind == rec::Kind::kCommand && f.command == zxcomm::kCmdCircuitStat && ++seen == 2) {
      ++f.request.at(8);
      frame = i;
      call = calls;
      break;
    }
  }
  ASSERT_NE(frame, 0u);
  zxcomm::ReplayAgent replay(recording_, zxcomm::ReplayAgent::Mode::kStrict, nullptr);
  zxcomm::ScopedAgent installed(replay);
  Session again;
  Run(again);
  EXPECT_THAT(
      replay.difference(),
      HasSubstr(fmt::format("call {} (frame {}) differs in its request byte 8", call, frame)));
  // The first circuit's statistics came as recorded; the second one's query failed with 3.
  EXPECT_EQ(again.circuits.at(0), recorded_.circuits.at(0));
  EXPECT_THAT(again.circuits.at(1), HasSubstr(" 3 "));
}

TEST_F(SimRecordTest, KeyedReplayServesTheTreeAndQueriesInAnyOrder) {
  zxcomm::ReplayAgent replay(recording_, zxcomm::ReplayAgent::Mode::kKeyed);
  zxcomm::ScopedAgent installed(replay);
  Session keyed;
  keyed.server.Init();
  keyed.TraceList();
  keyed.Sweep();
  keyed.FrameRelay();
  keyed.FrameRelay();
  keyed.server.Reset();
  keyed.Discover();
  // The last answers recorded: the trace list after the trace stopped, the circuits' and the
  // frame relay summaries as last read (the listing after the summary query).
  EXPECT_EQ(keyed.tree, recorded_.tree);
  EXPECT_EQ(keyed.circuits, recorded_.circuits);
  Lines lastRead = recorded_.frameRelay;
  for (std::string& line : lastRead) {
    std::uint32_t card = 0, port = 0;
    if (std::sscanf(line.c_str(), "fr %u %u", &card, &port) != 2) continue;
    const Bytes request = Le().U32s({card, port});
    Bytes head;
    for (const rec::Frame& f : recording_.frames) {
      if (f.kind == rec::Kind::kCommand && f.command == zxcomm::kCmdFrameRelay &&
          f.request == request) {
        head.assign(f.delivered.begin(), f.delivered.begin() + CzxMgmFrameRelayInfo::kSize);
      }
    }
    line = fmt::format("fr {} {} info 0 {}", card, port, rec::Hex(head));
  }
  ASSERT_EQ(keyed.frameRelay.size(), 2 * lastRead.size());
  EXPECT_EQ(Lines(keyed.frameRelay.begin(),
                  keyed.frameRelay.begin() + static_cast<long>(lastRead.size())),
            lastRead);
  const auto lastList = std::find_if(recorded_.traces.rbegin(), recorded_.traces.rend(),
                                     [](const std::string& l) { return l.starts_with("list"); });
  EXPECT_EQ(keyed.traces, Lines(lastList.base() - 1, recorded_.traces.end()));
  EXPECT_EQ(keyed.traces.front(), "list 0");
}

}  // namespace
}  // namespace zxtest
