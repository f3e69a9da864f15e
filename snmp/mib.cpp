#include "mib.h"

// net-snmp wants its configuration header first, then its library, then its agent.
#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <zxmgm/zxcomm_protocol.h>

#include "columns.h"
#include "table_index.h"

namespace zxsnmp {
namespace {

// transmission.frameRelayDTE (RFC 2115).
const std::vector<oid> kFrameRelayDte = {1, 3, 6, 1, 2, 1, 10, 32};
const std::vector<oid> kSnmpTrapOid = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
// ifEntry and ifXEntry (RFC 2863), and the standard traps linkDown and linkUp.
const std::vector<oid> kIfEntry = {1, 3, 6, 1, 2, 1, 2, 2, 1};
const std::vector<oid> kIfXEntry = {1, 3, 6, 1, 2, 1, 31, 1, 1, 1};
const std::vector<oid> kLinkDown = {1, 3, 6, 1, 6, 3, 1, 1, 5, 3};
const std::vector<oid> kLinkUp = {1, 3, 6, 1, 6, 3, 1, 1, 5, 4};

// Registrations of interface rows, each two AgentX registrations; past it, one log line.
constexpr std::size_t kMaxInterfaces = 4096;

std::vector<oid> Concat(std::vector<oid> a, std::initializer_list<oid> b) {
  a.insert(a.end(), b);
  return a;
}

struct Value {
  u_char type = ASN_INTEGER;
  std::uint32_t v = 0;
  std::string text;  // ASN_OCTET_STR
};

// One table (or a scalar group, as a table of one row indexed by 0), read from the current
// rows. Columns are those that a manager may read, ascending.
struct Table {
  std::string name;
  std::vector<oid> entry;
  std::vector<oid> columns;
  std::size_t indexLength = 1;
  std::function<std::size_t()> rows;
  std::function<void(std::size_t row, oid* index)> index;
  std::function<Value(std::size_t row, oid column)> value;
  bool scalarGroup = false;  // registered at the entry itself rather than its table
  // Registered per column at the instance (one row, as a range): a GETNEXT is answered only
  // with the instance of the column it lies in, since the next column is another
  // registration of which the master agent holds rows of its own in between.
  bool perColumn = false;
};

// The index arithmetic of a table (table_index.h) over its current rows.
auto IndexOf(const Table& t) {
  return MakeTableIndex(t.entry.data(), t.entry.size(), t.columns.data(), t.columns.size(),
                        t.rows(), t.indexLength, [&t](std::size_t r, oid* i) { t.index(r, i); });
}

void SetValue(netsnmp_variable_list* vb, const Value& v) {
  if (v.type == ASN_OCTET_STR) {
    snmp_set_var_typed_value(vb, v.type, v.text.data(), v.text.size());
  } else if (v.type == ASN_INTEGER) {
    const long i = static_cast<long>(static_cast<std::int32_t>(v.v));
    snmp_set_var_typed_value(vb, v.type, &i, sizeof i);
  } else {
    const u_long u = v.v;
    snmp_set_var_typed_value(vb, v.type, &u, sizeof u);
  }
}

void Get(const Table& t, netsnmp_agent_request_info* info, netsnmp_request_info* request) {
  netsnmp_variable_list* vb = request->requestvb;
  std::size_t row = 0;
  bool column = false;
  if (!IndexOf(t).Find(vb->name, vb->name_length, row, column)) {
    netsnmp_set_request_error(info, request, column ? SNMP_NOSUCHINSTANCE : SNMP_NOSUCHOBJECT);
    return;
  }
  SetValue(vb, t.value(row, vb->name[t.entry.size()]));
}

// Answers with entry.column.index of the row, or leaves the request unanswered (net-snmp then
// goes on past this registration).
void Answer(const Table& t, netsnmp_variable_list* vb, oid column, std::size_t row) {
  oid name[MAX_OID_LEN];
  const std::size_t base = t.entry.size();
  std::copy(t.entry.begin(), t.entry.end(), name);
  name[base] = column;
  t.index(row, name + base + 1);
  snmp_set_var_objid(vb, name, base + 1 + t.indexLength);
  SetValue(vb, t.value(row, column));
}

void GetNext(const Table& t, netsnmp_request_info* request) {
  netsnmp_variable_list* vb = request->requestvb;
  std::size_t column = 0, row = 0;
  if (t.perColumn) {
    if (IndexOf(t).NextInColumn(vb->name, vb->name_length, request->inclusive != 0, column)) {
      Answer(t, vb, t.columns[column], 0);
    }
    return;
  }
  if (IndexOf(t).Next(vb->name, vb->name_length, column, row)) {
    Answer(t, vb, t.columns[column], row);
  }
}

int Handle(netsnmp_mib_handler* handler, netsnmp_handler_registration*,
           netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
  const auto* table = static_cast<const Table*>(handler->myvoid);
  for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
    if (r->processed) continue;
    switch (info->mode) {
      case MODE_GET:
        Get(*table, info, r);
        break;
      case MODE_GETNEXT:
        GetNext(*table, r);
        break;
      default:
        // Registered read-only: net-snmp answers every SET with notWritable before this.
        netsnmp_set_request_error(info, r, SNMP_ERR_NOTWRITABLE);
        break;
    }
  }
  return SNMP_ERR_NOERROR;
}

Value Int(std::uint32_t v) { return {ASN_INTEGER, v, {}}; }
Value Counter(std::uint32_t v) { return {ASN_COUNTER, v, {}}; }
Value Ticks(std::uint32_t v) { return {ASN_TIMETICKS, v, {}}; }
Value Unsigned(std::uint32_t v) { return {ASN_UNSIGNED, v, {}}; }
Value Gauge(std::uint32_t v) { return {ASN_GAUGE, v, {}}; }
Value Text(std::string v) { return {ASN_OCTET_STR, 0, std::move(v)}; }

template <typename Rows>
auto Find(const Rows& rows, std::uint32_t ifIndex) -> decltype(&rows[0]) {
  const auto at = std::lower_bound(rows.begin(), rows.end(), ifIndex,
                                   [](const auto& r, std::uint32_t i) { return r.ifIndex < i; });
  return at != rows.end() && at->ifIndex == ifIndex ? &*at : nullptr;
}

// ifType (IANAifType-MIB): frameRelay(32) for frame relay ports, propPointToPointSerial(22)
// for the plain services of a serial WAN line, other(1) for a type the library does not know.
std::uint32_t IfType(std::uint32_t protocol) {
  if (protocol == zxcomm::kProtocolFrameRelay) return 32;
  if (protocol == zxcomm::kProtocolPlain || protocol == zxcomm::kProtocolDefault) return 22;
  return 1;
}

std::string ServiceName(std::uint32_t protocol) {
  if (protocol == zxcomm::kProtocolFrameRelay) return "frame relay";
  return "protocol " + std::to_string(protocol);
}

Value IfValue(const InterfaceRow& f, oid column) {
  namespace c = col::ifentry;
  namespace w = col::word;
  switch (column) {
    case c::kIndex:
      return Int(f.ifIndex);
    case c::kDescr:
      return Text("zxmgm card " + std::to_string(f.card) + " port " + std::to_string(f.port) +
                  ", " + ServiceName(f.protocol));
    case c::kType:
      return Int(IfType(f.protocol));
    case c::kSpeed:
      return Gauge(f.speed);
    case c::kPhysAddress:
      return Text({});  // a serial line has no address of its own
    case c::kAdminStatus:
      return Int(1);  // up: the agent has no administrative state
    case c::kOperStatus:
      return Int(f.operStatus);
    case c::kLastChange:
      return Ticks(f.lastChange);
    case c::kInOctets:
      return Counter(f.words[w::kBytesIn]);
    case c::kInUcastPkts:
      return Counter(f.words[w::kFramesIn]);
    case c::kInErrors:
      // Counter32 sums stay counters modulo 2^32.
      return Counter(f.words[w::kCrcErrors] + f.words[w::kAborts] + f.words[w::kOverruns]);
    case c::kOutOctets:
      return Counter(f.words[w::kBytesOut]);
    case c::kOutUcastPkts:
      return Counter(f.words[w::kFramesOut]);
    case c::kOutErrors:
      return Counter(f.words[w::kUnderruns]);
    default:  // discards and unknown protocols: the agent counts none
      return Counter(0);
  }
}

Value IfXValue(const InterfaceRow& f, oid column) {
  namespace c = col::ifx;
  switch (column) {
    case c::kName:
      return Text("card" + std::to_string(f.card) + "/port" + std::to_string(f.port));
    case c::kLinkUpDownTrapEnable:
      return Int(1);  // enabled
    case c::kHighSpeed:
      return Gauge((f.speed + 500000) / 1000000);
    case c::kPromiscuousMode:
      return Int(2);  // false
    case c::kConnectorPresent:
      return Int(f.present ? 1 : 2);
    case c::kAlias:
      return Text({});
    case c::kCounterDiscontinuityTime:
      return Ticks(f.discontinuity);
    default:  // multicast and broadcast frames: frame relay and serial lines have none
      return Counter(0);
  }
}

}  // namespace

struct Mib::Impl {
  std::uint32_t enterprise;
  TrapSettings traps;
  std::vector<Table> tables;
  // One pair of tables per registered interface row; a deque keeps their addresses, which
  // net-snmp holds.
  std::deque<Table> interfaces;
  std::vector<std::uint32_t> registered;  // ifIndex, ascending
  std::vector<netsnmp_handler_registration*> registrations;
  bool saidFull = false;
  std::chrono::steady_clock::time_point lastTrap{};
  bool trapped = false;
};

Mib::Mib(std::uint32_t enterprise, TrapSettings traps)
    : impl_(std::make_unique<Impl>()), current_(std::make_unique<Snapshot>()) {
  impl_->enterprise = enterprise;
  impl_->traps = traps;
  auto cur = [this]() -> const Snapshot& { return *current_; };
  const std::vector<oid> ext = {1, 3, 6, 1, 4, 1, enterprise, 1, 1};  // zxFrExtObjects
  // The rows of the tables indexed by a frame relay port, and by a circuit.
  const auto frPortRows = [cur] { return cur().frPorts.size(); };
  const auto frPortIndex = [cur](std::size_t r, oid* i) { i[0] = cur().frPorts[r].ifIndex; };
  const auto circuitRows = [cur] { return cur().circuits.size(); };
  const auto circuitIndex = [cur](std::size_t r, oid* i) {
    i[0] = cur().circuits[r].ifIndex;
    i[1] = cur().circuits[r].dlci;
  };

  {
    namespace c = col::dlcmi;
    impl_->tables.push_back(
        Table{"frDlcmiTable",
              Concat(kFrameRelayDte, {1, 1}),
              {c::kIfIndex, c::kState, c::kAddress, c::kAddressLen, c::kPollingInterval,
               c::kFullEnquiryInterval, c::kErrorThreshold, c::kMonitoredEvents,
               c::kMaxSupportedVCs, c::kMulticast, c::kStatus, c::kRowStatus},
              1,
              frPortRows,
              frPortIndex,
              [cur](std::size_t r, oid column) -> Value {
                const PortRow& p = cur().frPorts[r];
                switch (column) {
                  case c::kIfIndex:
                    return Int(p.ifIndex);
                  case c::kState:
                    return Int(p.state);
                  case c::kAddress:
                    return Int(p.address);
                  case c::kAddressLen:
                    return Int(p.addressLen);
                  case c::kPollingInterval:
                    return Int(p.pollSeconds);
                  case c::kFullEnquiryInterval:
                    return Int(p.fullEnquiry);
                  case c::kErrorThreshold:
                    return Int(p.errorThreshold);
                  case c::kMonitoredEvents:
                    return Int(p.monitoredEvents);
                  case c::kMaxSupportedVCs:
                    return Int(p.maxCircuits);
                  case c::kMulticast:
                    return Int(p.multicast);
                  case c::kStatus:
                    return Int(p.status);
                  default:  // kRowStatus: active(1), the rows are the agent's, not a manager's
                    return Int(1);
                }
              }});
  }
  {
    namespace c = col::circuit;
    impl_->tables.push_back(
        Table{"frCircuitTable",
              Concat(kFrameRelayDte, {2, 1}),
              {c::kIfIndex,        c::kDlci,         c::kState,          c::kReceivedFECNs,
               c::kReceivedBECNs,  c::kSentFrames,   c::kSentOctets,     c::kReceivedFrames,
               c::kReceivedOctets, c::kCreationTime, c::kLastTimeChange, c::kCommittedBurst,
               c::kExcessBurst,    c::kThroughput,   c::kMulticast,      c::kType,
               c::kDiscards,       c::kReceivedDEs,  c::kSentDEs,        c::kLogicalIfIndex,
               c::kRowStatus},
              2,
              circuitRows,
              circuitIndex,
              [cur](std::size_t r, oid column) -> Value {
                const CircuitRow& k = cur().circuits[r];
                switch (column) {
                  case c::kIfIndex:
                    return Int(k.ifIndex);
                  case c::kDlci:
                    return Int(k.dlci);
                  case c::kState:
                    return Int(k.state);
                  case c::kReceivedFECNs:
                    return Counter(k.fecn);
                  case c::kReceivedBECNs:
                    return Counter(k.becn);
                  case c::kSentFrames:
                    return Counter(k.framesOut);
                  case c::kSentOctets:
                    return Counter(k.octetsOut);
                  case c::kReceivedFrames:
                    return Counter(k.framesIn);
                  case c::kReceivedOctets:
                    return Counter(k.octetsIn);
                  case c::kCreationTime:
                    return Ticks(k.created);
                  case c::kLastTimeChange:
                    return Ticks(k.changed);
                  case c::kCommittedBurst:
                    return Int(k.committedBurst);
                  case c::kExcessBurst:
                    return Int(k.excessBurst);
                  case c::kThroughput:
                    return Int(k.throughput);
                  case c::kMulticast:
                    return Int(1);  // unicast: a permanent circuit between two ends
                  case c::kType:
                    return Int(k.type);
                  case c::kDiscards:
                  case c::kReceivedDEs:
                  case c::kSentDEs:
                    return Counter(0);  // the agent counts none of these
                  case c::kLogicalIfIndex:
                    return Int(k.ifIndex);  // no virtual interface per circuit: the port's
                  default:                  // kRowStatus
                    return Int(1);          // active
                }
              }});
  }
  {
    namespace c = col::err;
    impl_->tables.push_back(
        Table{"frErrTable",
              Concat(kFrameRelayDte, {3, 1}),
              {c::kIfIndex, c::kType, c::kData, c::kTime, c::kFaults, c::kFaultTime},
              1,
              frPortRows,
              frPortIndex,
              [cur](std::size_t r, oid column) -> Value {
                const PortRow& p = cur().frPorts[r];
                switch (column) {
                  case c::kIfIndex:
                    return Int(p.ifIndex);
                  case c::kType:
                    return Int(p.errType);
                  case c::kData:
                    // The agent keeps no copy of the frame in error; the column holds at least one
                    // octet.
                    return Text(std::string(1, '\0'));
                  case c::kTime:
                    return Ticks(p.errTime);
                  case c::kFaults:
                    return Counter(p.faults);
                  default:  // kFaultTime
                    return Ticks(p.faultTime);
                }
              }});
  }
  {
    namespace c = col::trap;
    impl_->tables.push_back(Table{"frTrapControl",
                                  Concat(kFrameRelayDte, {4}),
                                  {c::kState, c::kMaxRate},
                                  1,
                                  [] { return std::size_t{1}; },
                                  [](std::size_t, oid* i) { i[0] = 0; },
                                  [this](std::size_t, oid column) -> Value {
                                    return column == c::kState ? Int(impl_->traps.enabled ? 1 : 2)
                                                               : Int(impl_->traps.maxRateMs);
                                  },
                                  true});
  }
  {
    namespace c = col::circuitext;
    impl_->tables.push_back(Table{"zxFrCircuitExtTable",
                                  Concat(ext, {1, 1}),
                                  {c::kCard, c::kPort, c::kPortRef, c::kUps, c::kDowns,
                                   c::kWindowOverflows, c::kSegmentFlushes, c::kTxXids, c::kRxXids},
                                  2,
                                  circuitRows,
                                  circuitIndex,
                                  [cur](std::size_t r, oid column) -> Value {
                                    const CircuitRow& k = cur().circuits[r];
                                    switch (column) {
                                      case c::kCard:
                                        return Unsigned(k.card);
                                      case c::kPort:
                                        return Unsigned(k.port);
                                      case c::kPortRef:
                                        return Unsigned(k.portRef);
                                      case c::kUps:
                                        return Counter(k.ups);
                                      case c::kDowns:
                                        return Counter(k.downs);
                                      case c::kWindowOverflows:
                                        return Counter(k.windowOverflows);
                                      case c::kSegmentFlushes:
                                        return Counter(k.segmentFlushes);
                                      case c::kTxXids:
                                        return Counter(k.txXid);
                                      default:  // kRxXids
                                        return Counter(k.rxXid);
                                    }
                                  }});
  }
  {
    namespace c = col::portext;
    std::vector<oid> columns = {c::kCard, c::kPort, c::kProtocol};
    for (oid w = c::kFramesOut; w <= c::kUnderruns; ++w) columns.push_back(w);
    columns.push_back(c::kCarrierChanges);
    columns.push_back(c::kCounterSeconds);
    impl_->tables.push_back(Table{"zxFrPortExtTable", Concat(ext, {2, 1}), columns, 1,
                                  [cur] { return cur().ports.size(); },
                                  [cur](std::size_t r, oid* i) { i[0] = cur().ports[r].ifIndex; },
                                  [cur](std::size_t r, oid column) -> Value {
                                    const PortStatRow& p = cur().ports[r];
                                    switch (column) {
                                      case c::kCard:
                                        return Unsigned(p.card);
                                      case c::kPort:
                                        return Unsigned(p.port);
                                      case c::kProtocol:
                                        return Unsigned(p.protocol);
                                      case c::kCarrierChanges:
                                        return Counter(p.words[col::word::kCarrierTransitions]);
                                      case c::kCounterSeconds:
                                        return Gauge(p.words[col::word::kCounterSeconds]);
                                      default:  // words 0-7
                                        return Counter(p.words[column - c::kFramesOut]);
                                    }
                                  }});
  }
}

Mib::~Mib() = default;

void Mib::Register() {
  for (Table& t : impl_->tables) {
    // The registration covers the table (the entry's parent), or the scalar group itself.
    const std::size_t rootLength = t.entry.size() - (t.scalarGroup ? 0 : 1);
    netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
        t.name.c_str(), Handle, t.entry.data(), rootLength, HANDLER_CAN_RONLY);
    reg->handler->myvoid = &t;
    if (netsnmp_register_handler(reg) == MIB_REGISTERED_OK) impl_->registrations.push_back(reg);
  }
}

void Mib::Unregister() {
  for (netsnmp_handler_registration* reg : impl_->registrations) netsnmp_unregister_handler(reg);
  impl_->registrations.clear();
}

void Mib::RegisterInterfaces() {
  for (const InterfaceRow& f : current_->interfaces) {
    auto& done = impl_->registered;
    const auto at = std::lower_bound(done.begin(), done.end(), f.ifIndex);
    if (at != done.end() && *at == f.ifIndex) continue;
    if (done.size() >= kMaxInterfaces) {
      if (!impl_->saidFull) {
        snmp_log(LOG_WARNING,
                 "zxmgm-snmp: more than %zu ports; card %u port %u and those after it have no "
                 "interfaces row\n",
                 kMaxInterfaces, static_cast<unsigned>(f.card), static_cast<unsigned>(f.port));
        impl_->saidFull = true;
      }
      return;
    }
    done.insert(at, f.ifIndex);
    const std::uint32_t ifIndex = f.ifIndex;
    auto cur = [this]() -> const Snapshot& { return *current_; };
    // Rows of one port only, registered as a range over the columns of the port's index, so
    // that the master agent's own interfaces and ours interleave in one walk: the master
    // sends it the OIDs of this port and goes on with its own rows around them.
    const auto add = [&](const std::vector<oid>& entry, std::vector<oid> columns, oid last,
                         Value (*value)(const InterfaceRow&, oid), const char* what) {
      Table& t = impl_->interfaces.emplace_back(
          Table{std::string(what) + "." + std::to_string(ifIndex), entry, std::move(columns), 1,
                [cur, ifIndex] { return Find(cur().interfaces, ifIndex) ? std::size_t{1} : 0; },
                [ifIndex](std::size_t, oid* i) { i[0] = ifIndex; },
                [cur, ifIndex, value](std::size_t, oid column) -> Value {
                  return value(*Find(cur().interfaces, ifIndex), column);
                },
                false, true});
      const std::vector<oid> root = Concat(entry, {1, ifIndex});
      netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
          t.name.c_str(), Handle, root.data(), root.size(), HANDLER_CAN_RONLY);
      reg->handler->myvoid = &t;
      reg->range_subid = static_cast<int>(entry.size() + 1);
      reg->range_ubound = last;
      if (netsnmp_register_handler(reg) == MIB_REGISTERED_OK) impl_->registrations.push_back(reg);
    };
    {
      namespace c = col::ifentry;
      add(kIfEntry,
          {c::kIndex, c::kDescr, c::kType, c::kSpeed, c::kPhysAddress, c::kAdminStatus,
           c::kOperStatus, c::kLastChange, c::kInOctets, c::kInUcastPkts, c::kInDiscards,
           c::kInErrors, c::kInUnknownProtos, c::kOutOctets, c::kOutUcastPkts, c::kOutDiscards,
           c::kOutErrors},
          c::kLast, IfValue, "ifEntry");
    }
    {
      namespace c = col::ifx;
      add(kIfXEntry,
          {c::kName, c::kInMulticastPkts, c::kInBroadcastPkts, c::kOutMulticastPkts,
           c::kOutBroadcastPkts, c::kLinkUpDownTrapEnable, c::kHighSpeed, c::kPromiscuousMode,
           c::kConnectorPresent, c::kAlias, c::kCounterDiscontinuityTime},
          c::kLast, IfXValue, "ifXEntry");
    }
  }
}

void Mib::Install(std::unique_ptr<Snapshot> next) {
  TrapPlan plan;
  if (installedOnce_) plan = PlanTraps(*current_, *next);
  current_.swap(next);
  installedOnce_ = true;
  RegisterInterfaces();

  for (const LinkChange& l : plan.links) {
    netsnmp_variable_list* vars = nullptr;
    const std::vector<oid>& trap = l.up ? kLinkUp : kLinkDown;
    snmp_varlist_add_variable(&vars, kSnmpTrapOid.data(), kSnmpTrapOid.size(), ASN_OBJECT_ID,
                              trap.data(), trap.size() * sizeof(oid));
    const long values[] = {static_cast<long>(l.ifIndex), 1, static_cast<long>(l.operStatus)};
    const oid columns[] = {col::ifentry::kIndex, col::ifentry::kAdminStatus,
                           col::ifentry::kOperStatus};
    for (std::size_t i = 0; i < 3; ++i) {
      const std::vector<oid> name = Concat(kIfEntry, {columns[i], l.ifIndex});
      snmp_varlist_add_variable(&vars, name.data(), name.size(), ASN_INTEGER, &values[i],
                                sizeof values[i]);
    }
    send_v2trap(vars);
    snmp_free_varbind(vars);
    snmp_log(LOG_INFO, "zxmgm-snmp: port %u is %s, %s sent\n", static_cast<unsigned>(l.ifIndex),
             l.up ? "up" : "down", l.up ? "linkUp" : "linkDown");
  }

  for (const StateChange& ch : plan.circuits) {
    const auto now = std::chrono::steady_clock::now();
    const bool allowed =
        impl_->traps.enabled &&
        (!impl_->trapped || impl_->traps.maxRateMs == 0 ||
         now - impl_->lastTrap >= std::chrono::milliseconds(impl_->traps.maxRateMs));
    const char* name = ch.state == kStateActive     ? "active"
                       : ch.state == kStateInactive ? "inactive"
                                                    : "invalid";
    if (allowed) {
      netsnmp_variable_list* vars = nullptr;
      const std::vector<oid> trap = Concat(kFrameRelayDte, {0, 1});  // frDLCIStatusChange
      snmp_varlist_add_variable(&vars, kSnmpTrapOid.data(), kSnmpTrapOid.size(), ASN_OBJECT_ID,
                                trap.data(), trap.size() * sizeof(oid));
      const std::vector<oid> state =
          Concat(kFrameRelayDte, {2, 1, col::circuit::kState, ch.ifIndex, ch.dlci});
      const long value = ch.state;
      snmp_varlist_add_variable(&vars, state.data(), state.size(), ASN_INTEGER, &value,
                                sizeof value);
      send_v2trap(vars);
      snmp_free_varbind(vars);
      impl_->lastTrap = now;
      impl_->trapped = true;
    }
    snmp_log(LOG_INFO, "zxmgm-snmp: circuit %u.%u is %s%s\n", static_cast<unsigned>(ch.ifIndex),
             static_cast<unsigned>(ch.dlci), name,
             allowed ? ", frDLCIStatusChange sent"
                     : (impl_->traps.enabled ? ", no trap (frTrapMaxRate)" : ""));
  }
}

}  // namespace zxsnmp
