#include "mib.h"

// net-snmp wants its configuration header first, then its library, then its agent.
#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zxsnmp {
namespace {

// transmission.frameRelayDTE (RFC 2115).
const std::vector<oid> kFrameRelayDte = {1, 3, 6, 1, 2, 1, 10, 32};
const std::vector<oid> kSnmpTrapOid = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

std::vector<oid> Concat(std::vector<oid> a, std::initializer_list<oid> b) {
  a.insert(a.end(), b);
  return a;
}

struct Value {
  u_char type = ASN_INTEGER;
  std::uint32_t v = 0;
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
};

// Compares a row's index with the tail of a requested OID; a shorter tail that is a prefix of
// the index sorts before it.
int CompareIndex(const oid* index, std::size_t indexLength, const oid* tail,
                 std::size_t tailLength) {
  const std::size_t n = std::min(indexLength, tailLength);
  for (std::size_t i = 0; i < n; ++i) {
    if (index[i] != tail[i]) return index[i] < tail[i] ? -1 : 1;
  }
  if (indexLength == tailLength) return 0;
  return indexLength < tailLength ? -1 : 1;
}

constexpr std::size_t kMaxIndex = 4;

// The first row whose index is above tail (rows are sorted by index).
std::size_t FirstAbove(const Table& t, const oid* tail, std::size_t tailLength) {
  std::size_t lo = 0, hi = t.rows();
  oid index[kMaxIndex];
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    t.index(mid, index);
    if (CompareIndex(index, t.indexLength, tail, tailLength) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool FindExact(const Table& t, const oid* tail, std::size_t tailLength, std::size_t& row) {
  if (tailLength != t.indexLength) return false;
  const std::size_t n = t.rows();
  std::size_t lo = 0, hi = n;
  oid index[kMaxIndex];
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    t.index(mid, index);
    const int c = CompareIndex(index, t.indexLength, tail, tailLength);
    if (c == 0) {
      row = mid;
      return true;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

void SetValue(netsnmp_variable_list* vb, const Value& v) {
  if (v.type == ASN_INTEGER) {
    const long i = static_cast<long>(static_cast<std::int32_t>(v.v));
    snmp_set_var_typed_value(vb, v.type, &i, sizeof i);
  } else {
    const u_long u = v.v;
    snmp_set_var_typed_value(vb, v.type, &u, sizeof u);
  }
}

void Get(const Table& t, netsnmp_agent_request_info* info, netsnmp_request_info* request) {
  netsnmp_variable_list* vb = request->requestvb;
  const std::size_t base = t.entry.size();
  if (vb->name_length < base + 1 || netsnmp_oid_equals(vb->name, base, t.entry.data(), base) != 0 ||
      !std::binary_search(t.columns.begin(), t.columns.end(), vb->name[base])) {
    netsnmp_set_request_error(info, request, SNMP_NOSUCHOBJECT);
    return;
  }
  std::size_t row = 0;
  if (!FindExact(t, vb->name + base + 1, vb->name_length - base - 1, row)) {
    netsnmp_set_request_error(info, request, SNMP_NOSUCHINSTANCE);
    return;
  }
  SetValue(vb, t.value(row, vb->name[base]));
}

void GetNext(const Table& t, netsnmp_request_info* request) {
  netsnmp_variable_list* vb = request->requestvb;
  const std::size_t base = t.entry.size();
  const std::size_t n = t.rows();
  if (n == 0) return;
  auto column = t.columns.begin();
  std::size_t row = 0;
  const int c = snmp_oid_compare(vb->name, std::min<std::size_t>(vb->name_length, base),
                                 t.entry.data(), base);
  if (c > 0) return;
  if (c == 0 && vb->name_length > base) {
    column = std::lower_bound(t.columns.begin(), t.columns.end(), vb->name[base]);
    if (column == t.columns.end()) return;
    if (*column == vb->name[base]) {
      row = FirstAbove(t, vb->name + base + 1, vb->name_length - base - 1);
      if (row == n) {
        ++column;
        row = 0;
      }
    }
  }
  if (column == t.columns.end()) return;
  oid name[MAX_OID_LEN];
  std::copy(t.entry.begin(), t.entry.end(), name);
  name[base] = *column;
  t.index(row, name + base + 1);
  snmp_set_var_objid(vb, name, base + 1 + t.indexLength);
  SetValue(vb, t.value(row, *column));
}

int Handle(netsnmp_mib_handler*, netsnmp_handler_registration* reg,
           netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
  const auto* table = static_cast<const Table*>(reg->my_reg_void);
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

Value Int(std::uint32_t v) { return {ASN_INTEGER, v}; }
Value Counter(std::uint32_t v) { return {ASN_COUNTER, v}; }
Value Ticks(std::uint32_t v) { return {ASN_TIMETICKS, v}; }
Value Unsigned(std::uint32_t v) { return {ASN_UNSIGNED, v}; }
Value Gauge(std::uint32_t v) { return {ASN_GAUGE, v}; }

}  // namespace

struct Mib::Impl {
  std::uint32_t enterprise;
  TrapSettings traps;
  std::vector<Table> tables;
  std::chrono::steady_clock::time_point lastTrap{};
  bool trapped = false;
};

Mib::Mib(std::uint32_t enterprise, TrapSettings traps)
    : impl_(std::make_unique<Impl>()), current_(std::make_unique<Snapshot>()) {
  impl_->enterprise = enterprise;
  impl_->traps = traps;
  auto cur = [this]() -> const Snapshot& { return *current_; };
  const std::vector<oid> ext = {1, 3, 6, 1, 4, 1, enterprise, 1, 1};  // zxFrExtObjects

  impl_->tables.push_back(Table{"frDlcmiTable",
                                Concat(kFrameRelayDte, {1, 1}),
                                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                1,
                                [cur] { return cur().frPorts.size(); },
                                [cur](std::size_t r, oid* i) { i[0] = cur().frPorts[r].ifIndex; },
                                [cur](std::size_t r, oid col) -> Value {
                                  const PortRow& p = cur().frPorts[r];
                                  switch (col) {
                                    case 1:
                                      return Int(p.ifIndex);
                                    case 2:
                                      return Int(p.state);
                                    case 3:
                                      return Int(p.address);
                                    case 4:
                                      return Int(p.addressLen);
                                    case 5:
                                      return Int(p.pollSeconds);
                                    case 6:
                                      return Int(p.fullEnquiry);
                                    case 7:
                                      return Int(p.errorThreshold);
                                    case 8:
                                      return Int(p.monitoredEvents);
                                    case 9:
                                      return Int(p.maxCircuits);
                                    default:
                                      return Int(p.multicast);
                                  }
                                }});
  impl_->tables.push_back(Table{"frCircuitTable",
                                Concat(kFrameRelayDte, {2, 1}),
                                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
                                2,
                                [cur] { return cur().circuits.size(); },
                                [cur](std::size_t r, oid* i) {
                                  i[0] = cur().circuits[r].ifIndex;
                                  i[1] = cur().circuits[r].dlci;
                                },
                                [cur](std::size_t r, oid col) -> Value {
                                  const CircuitRow& c = cur().circuits[r];
                                  switch (col) {
                                    case 1:
                                      return Int(c.ifIndex);
                                    case 2:
                                      return Int(c.dlci);
                                    case 3:
                                      return Int(c.state);
                                    case 4:
                                      return Counter(c.fecn);
                                    case 5:
                                      return Counter(c.becn);
                                    case 6:
                                      return Counter(c.framesOut);
                                    case 7:
                                      return Counter(c.octetsOut);
                                    case 8:
                                      return Counter(c.framesIn);
                                    case 9:
                                      return Counter(c.octetsIn);
                                    case 10:
                                      return Ticks(c.created);
                                    case 11:
                                      return Ticks(c.changed);
                                    case 12:
                                      return Int(c.committedBurst);
                                    case 13:
                                      return Int(c.excessBurst);
                                    default:
                                      return Int(c.throughput);
                                  }
                                }});
  impl_->tables.push_back(Table{"frTrapControl",
                                Concat(kFrameRelayDte, {4}),
                                {1, 2},
                                1,
                                [] { return std::size_t{1}; },
                                [](std::size_t, oid* i) { i[0] = 0; },
                                [this](std::size_t, oid col) -> Value {
                                  return col == 1 ? Int(impl_->traps.enabled ? 1 : 2)
                                                  : Int(impl_->traps.maxRateMs);
                                },
                                true});
  impl_->tables.push_back(Table{"zxFrCircuitExtTable",
                                Concat(ext, {1, 1}),
                                {3, 4, 5, 6, 7, 8, 9, 10, 11},
                                2,
                                [cur] { return cur().circuits.size(); },
                                [cur](std::size_t r, oid* i) {
                                  i[0] = cur().circuits[r].ifIndex;
                                  i[1] = cur().circuits[r].dlci;
                                },
                                [cur](std::size_t r, oid col) -> Value {
                                  const CircuitRow& c = cur().circuits[r];
                                  switch (col) {
                                    case 3:
                                      return Unsigned(c.card);
                                    case 4:
                                      return Unsigned(c.port);
                                    case 5:
                                      return Unsigned(c.portRef);
                                    case 6:
                                      return Counter(c.ups);
                                    case 7:
                                      return Counter(c.downs);
                                    case 8:
                                      return Counter(c.windowOverflows);
                                    case 9:
                                      return Counter(c.segmentFlushes);
                                    case 10:
                                      return Counter(c.txXid);
                                    default:
                                      return Counter(c.rxXid);
                                  }
                                }});
  impl_->tables.push_back(Table{"zxFrPortExtTable",
                                Concat(ext, {2, 1}),
                                {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
                                1,
                                [cur] { return cur().ports.size(); },
                                [cur](std::size_t r, oid* i) { i[0] = cur().ports[r].ifIndex; },
                                [cur](std::size_t r, oid col) -> Value {
                                  const PortStatRow& p = cur().ports[r];
                                  switch (col) {
                                    case 2:
                                      return Unsigned(p.card);
                                    case 3:
                                      return Unsigned(p.port);
                                    case 4:
                                      return Unsigned(p.protocol);
                                    case 13:
                                      return Counter(p.words[9]);  // carrier transitions
                                    case 14:
                                      return Gauge(
                                          p.words[10]);  // seconds since the counters started
                                    default:
                                      return Counter(p.words[col - 5]);
                                  }
                                }});
}

Mib::~Mib() = default;

void Mib::Register() {
  for (Table& t : impl_->tables) {
    // The registration covers the table (the entry's parent), or the scalar group itself.
    const std::size_t rootLength = t.entry.size() - (t.scalarGroup ? 0 : 1);
    netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
        t.name.c_str(), Handle, t.entry.data(), rootLength, HANDLER_CAN_RONLY);
    reg->my_reg_void = &t;
    netsnmp_register_handler(reg);
  }
}

void Mib::Install(std::unique_ptr<Snapshot> next) {
  std::vector<StateChange> changes;
  if (installedOnce_) changes = Changes(*current_, *next);
  current_.swap(next);
  installedOnce_ = true;
  if (changes.empty()) return;

  for (const StateChange& ch : changes) {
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
      const std::vector<oid> state = Concat(kFrameRelayDte, {2, 1, 3, ch.ifIndex, ch.dlci});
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
