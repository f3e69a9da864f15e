// The library's own classes for Python: a Server with its cards, ports, frame relay services
// and circuits. Every node object keeps its Server's state alive, so a node outlives nothing it
// points into; every call goes through the Server's lock (the tree is not made for concurrent
// calls) without the GIL, and every code other than 0 is raised as zxmgm.Error.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <optional>

#include <zxmgm/codes.h>
#include <zxmgm/framerelay.h>
#include <zxmgm/server.h>
#include <zxmgm/tracespec.h>
#include <zxmgm/sweep.h>
#include <zxmgm/vocabulary.h>

#include "agent_holder.h"
#include "convert.h"

namespace py = pybind11;

namespace zxpy {
namespace {

struct ServerState {
  explicit ServerState(Lease l) : lease(std::move(l)) {}
  std::mutex mutex;
  std::optional<Lease> lease;  // none once closed: the tree is gone then
  CzxMgmServer server;
};
using StatePtr = std::shared_ptr<ServerState>;

// Runs call under the Server's lock without the GIL; raises its code, with its meaning where
// it arose (12 from a card lookup is no such card, not a busy agent).
template <typename Call>
void Locked(ServerState& state, Call&& call,
            zxmgm::CodeOrigin origin = zxmgm::CodeOrigin::kCommand) {
  CzxMgmRetVal r;
  {
    py::gil_scoped_release release;
    std::lock_guard lock(state.mutex);
    // A closed Server's nodes are destroyed: what a Python object still points at is not
    // touched, the call fails as on a server never initialised.
    r = state.lease ? call() : CzxMgmRetVal(zxmgm::kCodeServerNotInit);
  }
  if (r.GetdwCode() != 0) throw CodeError{r.GetdwCode(), r.GethResult(), origin};
}

struct Circuit {
  StatePtr state;
  CzxMgmFrameRelayCircuit* node;
};
struct FrameRelay {
  StatePtr state;
  CzxMgmFrameRelay* node;
};
struct Port {
  StatePtr state;
  CzxMgmPort* node;
};
struct Card {
  StatePtr state;
  CzxMgmCard* node;
};
struct Server {
  StatePtr state;

  void Close() {
    py::gil_scoped_release release;
    std::lock_guard lock(state->mutex);
    if (!state->lease) return;
    state->server.Reset();
    state->lease.reset();
  }
};

py::dict BriefDict(const CzxMgmDLCIBriefInfo& b) {
  py::dict d;
  d["dlci"] = b.GetwDlciNum();
  d["port_ref"] = b.GetwPortRefNum();
  d["status"] = b.GetwStatus();
  d["state"] = zxmgm::CircuitStateName(b.GetwStatus());
  return d;
}

// A trace (CzxMgmTraceSpec) from Python's name and parameters (at most seven 32-bit words).
template <class Spec>
Spec MakeSpec(const std::string& name, const std::vector<std::int64_t>& params) {
  // The name reaches the agent as a NUL-terminated text: one with a NUL in it would be cut
  // there, and name another trace than the caller's.
  if (name.find('\0') != std::string::npos) throw py::value_error("name: contains NUL");
  if (params.size() > 7) throw py::value_error("params: at most 7");
  Spec spec;
  spec.SetstrName(zxmgm::Utf8ToUtf16(name).c_str());
  std::uint32_t* words[] = {&spec.dwParam1, &spec.dwParam2, &spec.dwParam3, &spec.dwParam4,
                            &spec.dwParam5, &spec.dwParam6, &spec.dwParam7};
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] < 0 || params[i] > UINT32_MAX) throw py::value_error("params: outside 0-2**32-1");
    *words[i] = static_cast<std::uint32_t>(params[i]);
  }
  return spec;
}

py::object TraceObject(const CzxMgmTraceSpec& spec) {
  return Records().attr("Trace")(
      spec.dwCardNum, spec.dwPortNum, zxmgm::Utf16ToUtf8(spec.GetstrName()),
      py::make_tuple(spec.dwParam1, spec.dwParam2, spec.dwParam3, spec.dwParam4, spec.dwParam5,
                     spec.dwParam6, spec.dwParam7));
}

// add_trace/remove_trace of a node whose AddTrace/RemoveTrace take Spec.
template <class Spec, class Node, class Class>
void BindTraceControl(Class& cls, const char* what) {
  const std::string add = std::string("Starts a trace named name on ") + what +
                          ", with up to seven parameters; raises Error when the agent refuses.";
  const std::string remove = std::string("Stops the trace of that name and parameters on ") + what + ".";
  cls.def(
         "add_trace",
         [](const Node& n, const std::string& name, const std::vector<std::int64_t>& params) {
           Spec spec = MakeSpec<Spec>(name, params);
           Locked(*n.state, [&] { return n.node->AddTrace(spec); });
         },
         py::arg("name"), py::arg("params") = std::vector<std::int64_t>{}, add.c_str())
      .def(
          "remove_trace",
          [](const Node& n, const std::string& name, const std::vector<std::int64_t>& params) {
            Spec spec = MakeSpec<Spec>(name, params);
            Locked(*n.state, [&] { return n.node->RemoveTrace(spec); });
          },
          py::arg("name"), py::arg("params") = std::vector<std::int64_t>{}, remove.c_str());
}

}  // namespace

void BindTree(py::module_& m) {
  py::class_<Circuit>(m, "Circuit", "A frame relay circuit (DLCI) of a service.")
      .def_property_readonly("dlci", [](const Circuit& c) { return c.node->GetdwDlciNum(); })
      .def(
          "info",
          [](const Circuit& c) {
            CzxMgmDLCIBriefInfo brief;
            Locked(*c.state, [&] { return c.node->GetCircuitStatus(brief); });
            return BriefDict(brief);
          },
          "The circuit's record of the service's listing: dlci, port_ref, status, state.")
      .def(
          "stat",
          [](const Circuit& c) {
            CzxMgmDLCIStat stat;
            Locked(*c.state, [&] { return c.node->GetCircuitEntry(stat); });
            return CircuitStatsObject(stat);
          },
          "The circuit's statistics (a CircuitStats).");

  py::class_<FrameRelay> frameRelayClass(m, "FrameRelay", "The frame relay service of a port.");
  BindTraceControl<CzxMgmTrSpecFrameR, FrameRelay>(frameRelayClass, "the service");
  frameRelayClass
      .def(
          "info",
          [](const FrameRelay& f) {
            CzxMgmFrameRelayInfo info;
            Locked(*f.state, [&] { return f.node->GetInfo(info); });
            const zxmgm::FrameRelaySummary s = zxmgm::DecodeFrameRelaySummary(info);
            py::dict d;
            const zxmgm::LmiType* lmi = zxmgm::LmiTypeOf(s.lmi);
            d["lmi"] = lmi ? py::object(py::str(lmi->key)) : py::object(py::int_(s.lmi));
            d["role"] = zxmgm::RoleName(s.role);
            d["line_up"] = s.lineState != 0;
            d["circuits"] = s.circuitCount;
            d["active"] = s.active;
            d["inactive"] = s.inactive;
            d["total"] = s.total;
            return d;
          },
          "The service's summary as a dict.")
      .def(
          "status_list",
          [](const FrameRelay& f) {
            CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&> list;
            Locked(*f.state, [&] { return f.node->GetDlciStatusList(list); });
            py::list out;
            for (const auto& b : list) out.append(BriefDict(b));
            return out;
          },
          "The agent's listing of the service's circuits, read now.")
      .def(
          "circuits",
          [](const FrameRelay& f) {
            CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* list = nullptr;
            Locked(*f.state, [&] { return f.node->GetDlciList(&list); });
            py::list out;
            for (auto& c : *list) out.append(Circuit{f.state, &c});
            return out;
          },
          "The circuits found at discovery.")
      .def(
          "circuit",
          [](const FrameRelay& f, std::uint32_t dlci) {
            CzxMgmFrameRelayCircuit* c = nullptr;
            Locked(*f.state, [&] { return f.node->GetDlci(dlci, &c); });
            return Circuit{f.state, c};
          },
          py::arg("dlci"), "The circuit of a DLCI.");

  py::class_<Port> portClass(m, "Port", "A line port of a card.");
  BindTraceControl<CzxMgmTrSpecPort, Port>(portClass, "the port");
  portClass.def_property_readonly("port", [](const Port& p) { return p.node->GetdwPortNum(); })
      .def(
          "info",
          [](const Port& p) {
            CzxMgmPortInfo info;
            Locked(*p.state, [&] { return p.node->GetInfo(info); });
            py::dict d;
            d["port"] = info.GetdwPortNum();
            d["protocol"] = info.GetdwProtocol();
            d["info1"] = info.GetdwInfo1();
            d["info3"] = info.GetdwInfo3();
            d["info4"] = info.GetdwInfo4();
            d["info5"] = info.GetdwInfo5();
            return d;
          },
          "The port's summary as a dict.")
      .def(
          "stat",
          [](const Port& p) {
            CzxMgmPortStat stat;
            Locked(*p.state, [&] { return p.node->GetStat(stat); });
            return PortStatsObject(stat);
          },
          "The port's statistics (a PortStats).")
      .def(
          "frame_relay",
          [](const Port& p) -> py::object {
            CzxMgmProtocol* protocol = nullptr;
            Locked(*p.state, [&] { return p.node->GetProtocol(&protocol); });
            auto* fr = dynamic_cast<CzxMgmFrameRelay*>(protocol);
            if (fr == nullptr) return py::none();
            return py::cast(FrameRelay{p.state, fr});
          },
          "The port's frame relay service, or None for a port of another protocol.");

  py::class_<Card>(m, "Card", "An adapter card.")
      .def_property_readonly("card", [](const Card& c) { return c.node->GetdwCardNum(); })
      .def(
          "info",
          [](const Card& c) {
            CzxMgmCardInfo info;
            Locked(*c.state, [&] { return c.node->GetInfo(info); });
            py::dict d;
            d["card"] = info.GetdwCardNum();
            d["ports"] = info.GetdwPortCount();
            d["info1"] = info.GetdwInfo1();
            d["info3"] = info.GetdwInfo3();
            d["firmware"] = zxmgm::FirmwareVersion(info.GetdwInfo3());
            return d;
          },
          "The card's record as a dict.")
      .def(
          "ports",
          [](const Card& c) {
            CList<CzxMgmPort, CzxMgmPort&>* list = nullptr;
            Locked(*c.state, [&] { return c.node->GetPortList(&list); });
            py::list out;
            for (auto& p : *list) out.append(Port{c.state, &p});
            return out;
          },
          "The card's ports found at discovery.")
      .def(
          "port",
          [](const Card& c, std::uint32_t port) {
            CzxMgmPort* p = nullptr;
            Locked(*c.state, [&] { return c.node->GetPort(port, &p); });
            return Port{c.state, p};
          },
          py::arg("port"), "The port of a number.");

  py::class_<Server>(m, "Server",
                     "The library's node tree of one host, discovered when made. It holds its "
                     "agent while it lives (see the module's documentation).")
      .def(py::init([](const py::object& host, const py::object& agent) {
             AgentKey key;
             if (!agent.is_none()) key.agent = py::str(agent);
             if (!host.is_none()) key.host = py::str(py::module_::import("os").attr("fspath")(host));
             std::optional<Lease> lease;
             {
               py::gil_scoped_release release;
               lease.emplace(AgentHolder::Instance().Acquire(key, true));
             }
             Server s{std::make_shared<ServerState>(std::move(*lease))};
             Locked(*s.state, [&] { return s.state->server.Init(); });
             return s;
           }),
           py::arg("host") = py::none(), py::arg("agent") = py::none())
      .def(
          "cards",
          [](const Server& s) {
            CList<CzxMgmCard, CzxMgmCard&>* list = nullptr;
            Locked(*s.state, [&] { return s.state->server.GetCardList(&list); });
            py::list out;
            for (auto& c : *list) out.append(Card{s.state, &c});
            return out;
          },
          "The cards found at discovery.")
      .def(
          "card",
          [](const Server& s, std::uint32_t card) {
            CzxMgmCard* c = nullptr;
            Locked(*s.state, [&] { return s.state->server.GetCard(card, &c); },
                   zxmgm::CodeOrigin::kCardLookup);
            return Card{s.state, c};
          },
          py::arg("card"), "The card of a number.")
      .def("close", &Server::Close,
           "Destroys the tree and lets the agent go; the nodes' calls raise Error (code 17) "
           "after it. A with block closes the Server at its end.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Server& s, py::args) { s.Close(); })
      .def(
          "trace_count",
          [](const Server& s) {
            std::uint32_t count = 0;
            Locked(*s.state, [&] { return s.state->server.GetTraceNumber(count); });
            return count;
          },
          "The number of traces the agent runs.")
      .def(
          "traces",
          [](const Server& s) {
            CList<CzxMgmTraceSpec, CzxMgmTraceSpec&> list;
            Locked(*s.state, [&] { return s.state->server.GetTraceList(list); });
            py::list out;
            for (const auto& spec : list) out.append(TraceObject(spec));
            return out;
          },
          "The traces the agent runs, as Trace records (card, port, name, params).");
}

}  // namespace zxpy
