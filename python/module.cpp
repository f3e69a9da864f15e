// The extension module zxmgm._zxmgm: the sweep as an iterator, the doctor, and the agent the
// module holds. The Python classes of the records live in zxmgm/_records.py; this file fills
// them from the library's records.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <zxmgm/codes.h>
#include <zxmgm/health.h>
#include <zxmgm/sweep.h>
#include <zxmgm/vocabulary.h>

#include "agent_holder.h"
#include "convert.h"

namespace py = pybind11;

namespace zxpy {
namespace {

// The path of a host description: None, str or os.PathLike.
std::string PathText(const py::object& path) {
  if (path.is_none()) return {};
  return py::str(py::module_::import("os").attr("fspath")(path));
}

AgentKey KeyOf(const py::object& host, const py::object& agent) {
  AgentKey key;
  if (!agent.is_none()) {
    key.agent = py::str(agent);
    // The empty text would fall back to $ZXMGM_AGENT, which None already means.
    if (key.agent.empty()) throw py::value_error("agent: empty; None means the default");
  }
  key.host = PathText(host);
  return key;
}

Lease AcquireWithoutGil(const AgentKey& key, bool pin) {
  py::gil_scoped_release release;
  return AgentHolder::Instance().Acquire(key, pin);
}

py::object ResultObject(const CzxMgmRetVal& r) { return py::int_(r.GetdwCode()); }

// ---- Records to Python ------------------------------------------------------------------

const char* StateName(std::uint16_t status) { return zxmgm::CircuitStateName(status); }

py::object ToPython(const zxmgm::SweepCard& c) {
  return Records().attr("CardRecord")(
      py::arg("card") = c.card, py::arg("result") = ResultObject(c.result),
      py::arg("ports") = c.info.GetdwPortCount(), py::arg("info1") = c.info.GetdwInfo1(),
      py::arg("info3") = c.info.GetdwInfo3(),
      py::arg("firmware") = zxmgm::FirmwareVersion(c.info.GetdwInfo3()));
}

py::object ToPython(const zxmgm::SweepPort& p) {
  return Records().attr("PortRecord")(
      py::arg("card") = p.card, py::arg("port") = p.port, py::arg("result") = ResultObject(p.result),
      py::arg("protocol") = p.info.GetdwProtocol(), py::arg("info1") = p.info.GetdwInfo1(),
      py::arg("info3") = p.info.GetdwInfo3(), py::arg("info4") = p.info.GetdwInfo4(),
      py::arg("info5") = p.info.GetdwInfo5(),
      py::arg("service_result") = ResultObject(p.serviceResult),
      py::arg("stats") = p.hasStat ? PortStatsObject(p.stat) : py::none(),
      py::arg("stat_result") = ResultObject(p.statResult),
      py::arg("dialer") = p.hasDialer ? py::make_tuple(p.dialer.GetdwInfo0(), p.dialer.GetdwInfo1())
                                      : py::object(py::none()),
      py::arg("dialer_result") = ResultObject(p.dialerResult));
}

py::object ToPython(const zxmgm::SweepFrameRelay& f) {
  const zxmgm::FrameRelaySummary& s = f.summary;
  const zxmgm::LmiType* lmi = zxmgm::LmiTypeOf(s.lmi);
  return Records().attr("FrameRelayRecord")(
      py::arg("card") = f.card, py::arg("port") = f.port, py::arg("result") = ResultObject(f.result),
      py::arg("lmi") = lmi ? py::object(py::str(lmi->key)) : py::object(py::int_(s.lmi)),
      py::arg("role") = py::str(zxmgm::RoleName(s.role)), py::arg("poll_seconds") = s.pollSeconds,
      py::arg("full_enquiry_every") = s.fullEnquiryEvery, py::arg("max_circuits") = s.maxCircuits,
      py::arg("line_up") = s.lineState != 0, py::arg("enquiries_sent") = s.enquiriesSent,
      py::arg("enquiries_answered") = s.enquiriesAnswered,
      py::arg("full_enquiries") = s.fullEnquiries, py::arg("errors") = s.errors,
      py::arg("active") = s.active, py::arg("inactive") = s.inactive, py::arg("total") = s.total,
      py::arg("circuits") = f.circuits);
}

py::object ToPython(const zxmgm::SweepCircuit& c) {
  return Records().attr("CircuitRecord")(
      py::arg("card") = c.card, py::arg("port") = c.port, py::arg("dlci") = c.brief.GetwDlciNum(),
      py::arg("result") = ResultObject(c.result), py::arg("state") = StateName(c.brief.GetwStatus()),
      py::arg("status") = c.brief.GetwStatus(), py::arg("port_ref") = c.brief.GetwPortRefNum(),
      py::arg("stats") = c.hasStat ? CircuitStatsObject(c.stat) : py::none(),
      py::arg("stat_result") = ResultObject(c.statResult));
}

py::object ToPython(const zxmgm::SweepFailure& f) {
  const std::uint32_t code = f.result.GetdwCode();
  return Records().attr("FailureRecord")(
      py::arg("step") = zxmgm::SweepStepName(f.step), py::arg("card") = f.card,
      py::arg("port") = f.port, py::arg("dlci") = f.dlci, py::arg("result") = code,
      py::arg("meaning") = zxmgm::CodeMeaning(code));
}

// ---- The sweep on its own thread --------------------------------------------------------

using Item = std::variant<zxmgm::SweepCard, zxmgm::SweepPort, zxmgm::SweepFrameRelay,
                          zxmgm::SweepCircuit, zxmgm::SweepFailure>;

// The hand-over between the sweep's thread and Python's: bounded, so that a slow reader holds
// the sweep back rather than the records piling up.
class HandOver {
 public:
  static constexpr std::size_t kCapacity = 64;

  // The sweep's side: false when the reader has gone.
  bool Put(Item item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return abandoned_ || items_.size() < kCapacity; });
    if (abandoned_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  void Finish(CzxMgmRetVal result) {
    std::lock_guard lock(mutex_);
    result_ = result;
    ready_.notify_one();
  }
  bool Abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // The reader's side (without the GIL): the next item, or none when the sweep has ended.
  std::optional<Item> Take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || result_.has_value(); });
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }
  CzxMgmRetVal Result() {
    std::lock_guard lock(mutex_);
    return *result_;
  }
  void Abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Item> items_;
  std::optional<CzxMgmRetVal> result_;
  bool abandoned_ = false;
};

class HandOverSink final : public zxmgm::SweepSink {
 public:
  explicit HandOverSink(HandOver& handOver) : handOver_(handOver) {}
  void OnCard(const zxmgm::SweepCard& card) override { handOver_.Put(card); }
  void OnPort(const zxmgm::SweepPort& port) override { handOver_.Put(port); }
  void OnFrameRelay(const zxmgm::SweepFrameRelay& service) override { handOver_.Put(service); }
  void OnCircuit(const zxmgm::SweepCircuit& circuit) override { handOver_.Put(circuit); }
  void OnFailure(const zxmgm::SweepFailure& failure) override {
    // The whole sweep's failures are its result, raised as zxmgm.Error: no record of their own.
    if (failure.step == zxmgm::SweepStep::kOpen || failure.step == zxmgm::SweepStep::kCardList) {
      return;
    }
    handOver_.Put(failure);
  }
  bool Stop() override { return handOver_.Abandoned(); }

 private:
  HandOver& handOver_;
};

class SweepIterator {
 public:
  SweepIterator(Lease lease, const zxmgm::SweepOptions& options) : lease_(std::move(lease)) {
    thread_ = std::thread([this, options] {
      HandOverSink sink(handOver_);
      handOver_.Finish(zxmgm::Sweep(sink, options));
    });
  }
  SweepIterator(const SweepIterator&) = delete;
  SweepIterator& operator=(const SweepIterator&) = delete;
  ~SweepIterator() {
    py::gil_scoped_release release;
    Close();
  }

  // The first record, or the whole sweep's failure, before the iterator is handed out: a
  // sweep that cannot read the host raises at the call.
  void Prime() {
    std::optional<Item> item;
    {
      py::gil_scoped_release release;
      item = handOver_.Take();
    }
    if (item) {
      first_ = std::move(item);
    } else {
      Conclude();
    }
  }

  py::object Next() {
    std::optional<Item> item;
    if (first_) {
      item = std::move(first_);
      first_.reset();
    } else if (!done_) {
      py::gil_scoped_release release;
      item = handOver_.Take();
    }
    if (!item) {
      if (!done_) Conclude();
      throw py::stop_iteration();
    }
    return std::visit([](const auto& record) { return ToPython(record); }, *item);
  }

  // Ends the sweep early (or waits for its end) and frees the agent.
  void Close() {
    handOver_.Abandon();
    if (thread_.joinable()) thread_.join();
    done_ = true;
    first_.reset();
    lease_.reset();
  }

 private:
  void Conclude() {
    {
      py::gil_scoped_release release;
      if (thread_.joinable()) thread_.join();
    }
    done_ = true;
    lease_.reset();
    const CzxMgmRetVal result = handOver_.Result();
    if (result.GetdwCode() != 0) throw CodeError{result.GetdwCode(), result.GethResult(), zxmgm::CodeOrigin::kCommand};
  }

  std::optional<Lease> lease_;
  HandOver handOver_;
  std::thread thread_;
  std::optional<Item> first_;
  bool done_ = false;
};

zxmgm::SweepOptions OptionsOf(const py::kwargs& options) {
  zxmgm::SweepOptions o;
  for (const auto& option : options) {
    // Named, not bound: lambdas below capture it (clang 14 cannot capture a structured binding).
    const py::handle value = option.second;
    const std::string key = py::str(option.first);
    const auto number = [&](std::uint32_t limit) -> std::uint32_t {
      if (value.is_none()) return 0;
      if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) {
        throw py::type_error(key + ": an int or None");
      }
      const long long n = value.cast<long long>();
      if (n < 0 || n > limit) throw py::value_error(key + ": outside 0-" + std::to_string(limit));
      return static_cast<std::uint32_t>(n);
    };
    const auto flag = [&]() {
      if (!py::isinstance<py::bool_>(value)) throw py::type_error(key + ": a bool");
      return value.cast<bool>();
    };
    if (key == "card") {
      o.card = number(UINT32_MAX);
    } else if (key == "port") {
      o.port = number(UINT32_MAX);
    } else if (key == "dlci") {
      o.dlci = number(UINT16_MAX);
    } else if (key == "port_stats") {
      o.portStats = flag();
    } else if (key == "circuit_stats") {
      o.circuitStats = flag();
    } else if (key == "dialers") {
      o.dialers = flag();
    } else if (key == "port_summaries") {
      o.portSummaries = flag();
    } else if (key == "card_records") {
      o.cardRecords = flag();
    } else {
      throw py::type_error("sweep() got an unexpected keyword argument '" + key + "'");
    }
  }
  if (o.port != 0 && o.card == 0) throw py::value_error("port: needs card");
  if (o.dlci != 0 && o.port == 0) throw py::value_error("dlci: needs card and port");
  if (!o.cardRecords && o.port == 0) throw py::value_error("card_records=False: needs card and port");
  return o;
}

// ---- The doctor -------------------------------------------------------------------------

double WallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

zxmgm::HostSnapshot TakeSnapshot(const Lease& lease) {
  zxmgm::HostSnapshot s;
  zxmgm::SnapshotSink sink(s);
  s.result = zxmgm::Sweep(sink);
  s.seconds = lease.Now();
  s.uptime = lease.Uptime();
  s.wallClock = WallClockNow();
  return s;
}

py::object OptionalNumber(const std::optional<double>& v) {
  return v ? py::object(py::float_(*v)) : py::object(py::none());
}

py::object FigureObject(const zxmgm::Figure& f) {
  return Records().attr("Figure")(f.name, f.value, f.unit);
}

py::object ReportObject(const zxmgm::HealthReport& r) {
  static constexpr const char* kLevels[] = {"host", "card", "port", "circuit"};
  py::object records = Records();
  py::list findings;
  for (const zxmgm::Finding& f : r.findings) {
    const zxmgm::Subject& s = f.subject;
    const bool card = s.level != zxmgm::Subject::Level::kHost;
    const bool port = s.level == zxmgm::Subject::Level::kPort || s.level == zxmgm::Subject::Level::kCircuit;
    const bool dlci = s.level == zxmgm::Subject::Level::kCircuit;
    py::list figures;
    for (const auto& fig : f.evidence.figures) figures.append(FigureObject(fig));
    py::object evidence = records.attr("Evidence")(
        f.evidence.text, py::tuple(figures),
        f.evidence.threshold ? FigureObject(*f.evidence.threshold) : py::object(py::none()));
    py::object since = records.attr("Since")(OptionalNumber(f.since.uptime),
                                             OptionalNumber(f.since.wallClock), f.since.observed,
                                             OptionalNumber(zxmgm::SecondsAgo(f.since, r)));
    const zxmgm::HealthRule& rule = zxmgm::RuleOf(f.kind);
    findings.append(records.attr("Finding")(
        py::arg("subject") = zxmgm::SubjectName(s), py::arg("level") = kLevels[static_cast<int>(s.level)],
        py::arg("card") = card ? py::object(py::int_(s.card)) : py::object(py::none()),
        py::arg("port") = port ? py::object(py::int_(s.port)) : py::object(py::none()),
        py::arg("dlci") = dlci ? py::object(py::int_(s.dlci)) : py::object(py::none()),
        py::arg("kind") = rule.name, py::arg("severity") = zxmgm::SeverityName(f.severity),
        py::arg("since") = since, py::arg("evidence") = evidence, py::arg("rule") = f.rule,
        py::arg("alert") = *rule.alert != '\0' ? py::object(py::str(rule.alert)) : py::object(py::none()),
        py::arg("text") = f.text));
  }
  py::list omitted;
  for (const auto& o : r.omitted) omitted.append(py::make_tuple(o.rule, o.reason));
  py::list restarts;
  for (const auto& c : r.restarts) restarts.append(py::make_tuple(zxmgm::SubjectName(c.subject), c.reason));
  return records.attr("Report")(
      py::arg("status") = zxmgm::HealthStatusName(r.status),
      py::arg("exit_status") = static_cast<int>(r.status), py::arg("findings") = py::tuple(findings),
      py::arg("omitted") = py::tuple(omitted), py::arg("restarts") = py::tuple(restarts),
      py::arg("cards") = r.cards, py::arg("ports") = r.ports,
      py::arg("active") = r.circuits.active, py::arg("inactive") = r.circuits.inactive,
      py::arg("invalid") = r.circuits.invalid, py::arg("other") = r.circuits.other,
      py::arg("interval") = OptionalNumber(r.interval), py::arg("uptime") = OptionalNumber(r.uptime),
      py::arg("wall_clock") = OptionalNumber(r.wallClock), py::arg("critical") = r.critical,
      py::arg("warning") = r.warning);
}

// The longest interval the doctor waits: the console's bound too.
constexpr double kMaxInterval = 3600;

py::object Doctor(double interval, const py::object& host, const py::object& agent) {
  if (!(interval >= 0 && interval <= kMaxInterval)) {
    throw py::value_error("interval: outside 0-3600 seconds");
  }
  const AgentKey key = KeyOf(host, agent);
  Lease lease = AcquireWithoutGil(key, false);
  zxmgm::HealthReport report;
  zxmgm::HostSnapshot first;
  {
    py::gil_scoped_release release;
    first = TakeSnapshot(lease);
  }
  if (interval > 0 && first.result.GetdwCode() == 0) {
    if (!lease.AdvanceClock(interval)) {
      // In slices, with the GIL taken back between them, so that Ctrl-C ends the wait.
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(interval));
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        {
          py::gil_scoped_release release;
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              until - now, std::chrono::milliseconds(100)));
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      }
    }
    py::gil_scoped_release release;
    const zxmgm::HostSnapshot second = TakeSnapshot(lease);
    report = zxmgm::AssessHealth(second, &first);
  } else {
    py::gil_scoped_release release;
    report = zxmgm::AssessHealth(first);
  }
  return ReportObject(report);
}

}  // namespace

void BindTree(py::module_& m);

}  // namespace zxpy

PYBIND11_MODULE(_zxmgm, m) {
  using namespace zxpy;
  m.doc() = "The library's sweep, the health model and the node tree (see the zxmgm package).";

  // zxmgm.Error is the package's (zxmgm/_records.py), which imports this module first.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const CodeError& e) {
      py::object errorClass = Records().attr("Error");
      py::object error = errorClass(e.code, e.hResult, zxmgm::CodeMeaning(e.code, e.origin));
      PyErr_SetObject(errorClass.ptr(), error.ptr());
    } catch (const ChoiceRefused& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const AgentPinned& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });

  py::class_<SweepIterator>(m, "SweepIterator",
                            "The records of one sweep as they come (see zxmgm.sweep).")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &SweepIterator::Next)
      .def(
          "close",
          [](SweepIterator& self) {
            py::gil_scoped_release release;
            self.Close();
          },
          "Ends the sweep where it is and frees the agent.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](SweepIterator& self, py::args) {
        py::gil_scoped_release release;
        self.Close();
      });

  m.def(
      "sweep",
      [](const py::object& host, const py::object& agent, const py::kwargs& options) {
        const zxmgm::SweepOptions o = OptionsOf(options);
        const AgentKey key = KeyOf(host, agent);
        auto it = std::make_unique<SweepIterator>(AcquireWithoutGil(key, false), o);
        it->Prime();
        return it;
      },
      py::arg("host") = py::none(), py::arg("agent") = py::none());

  m.def("doctor", &Doctor, py::arg("interval") = 5.0, py::arg("host") = py::none(),
        py::arg("agent") = py::none());

  m.def(
      "release",
      [] {
        py::gil_scoped_release release;
        return AgentHolder::Instance().Release();
      },
      "Uninstalls and destroys the agent the module holds (a recording is then written whole); "
      "False while calls or a Server still use it. The next call chooses one again.");

  m.def("code_meaning", [](std::uint32_t code) { return zxmgm::CodeMeaning(code); },
        py::arg("code"), "The one-line meaning of a library code.");

  m.def("_port_stat_keys", [] {
    py::list keys;
    for (const auto& w : zxmgm::kPortStatWords) keys.append(w.key);
    return keys;
  });
  m.def("_circuit_counter_keys", [] {
    py::list keys;
    for (const auto& c : zxmgm::kCircuitCounters) keys.append(c.key);
    return keys;
  });

  BindTree(m);
}
