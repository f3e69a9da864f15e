#include "mib.h"

// net-snmp wants its configuration header first, then its library, then its agent.
#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <zxmgm/vocabulary.h>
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

// Ports served as interfaces; past it, one log line.
constexpr std::size_t kMaxInterfaces = 4096;

std::vector<oid> Concat(std::vector<oid> a, std::initializer_list<oid> b) {
  a.insert(a.end(), b);
  return a;
}

// ---- Values --------------------------------------------------------------------------------

struct Value {
  u_char type = ASN_INTEGER;
  std::uint64_t number = 0;
  std::string text;  // ASN_OCTET_STR
};

template <typename Row>
using Read = Value (*)(const Row&);

// A column of a table: its number and how its value is read from a row. A table is its columns,
// ascending, as net-snmp's generated table code describes a table by its column definitions.
template <typename Row>
struct Column {
  oid number;
  Read<Row> read;
};

// A field of the row, as a value of the ASN.1 type given.
template <u_char type, auto member, typename Row>
Value Field(const Row& r) {
  return {type, r.*member, {}};
}
// A port statistics word, as a Counter32 (the words wrap at 2^32).
template <std::uint8_t word, typename Row>
Value Word(const Row& r) {
  return {ASN_COUNTER, r.words[word], {}};
}
// The same value in every row.
template <u_char type, std::uint32_t value, typename Row>
Value Fixed(const Row&) {
  return {type, value, {}};
}
template <typename Row>
Value NoText(const Row&) {
  return {ASN_OCTET_STR, 0, {}};
}

void SetValue(netsnmp_variable_list* vb, const Value& v) {
  switch (v.type) {
    case ASN_OCTET_STR:
      snmp_set_var_typed_value(vb, v.type, v.text.data(), v.text.size());
      return;
    case ASN_INTEGER: {
      const long i = static_cast<long>(static_cast<std::int32_t>(v.number));
      snmp_set_var_typed_value(vb, v.type, &i, sizeof i);
      return;
    }
    case ASN_COUNTER64: {
      counter64 c;
      c.high = static_cast<u_long>(v.number >> 32);
      c.low = static_cast<u_long>(v.number & 0xFFFFFFFFu);
      snmp_set_var_typed_value(vb, v.type, &c, sizeof c);
      return;
    }
    default: {
      const u_long u = static_cast<std::uint32_t>(v.number);
      snmp_set_var_typed_value(vb, v.type, &u, sizeof u);
      return;
    }
  }
}

// ---- The columns of each table -------------------------------------------------------------

constexpr std::uint8_t kWordFramesOut = zxmgm::PortStatWordOf("sent_frames");
constexpr std::uint8_t kWordFramesIn = zxmgm::PortStatWordOf("received_frames");
constexpr std::uint8_t kWordBytesOut = zxmgm::PortStatWordOf("sent_bytes");
constexpr std::uint8_t kWordBytesIn = zxmgm::PortStatWordOf("received_bytes");
constexpr std::uint8_t kWordCrcErrors = zxmgm::PortStatWordOf("crc_errors");
constexpr std::uint8_t kWordAborts = zxmgm::PortStatWordOf("aborts");
constexpr std::uint8_t kWordOverruns = zxmgm::PortStatWordOf("overruns");
constexpr std::uint8_t kWordUnderruns = zxmgm::PortStatWordOf("underruns");
constexpr std::uint8_t kWordCarrier = zxmgm::PortStatWordOf("carrier_transitions");
static_assert(kWordFramesOut == 0 && kWordBytesIn == 3 && kWordUnderruns == 7 && kWordCarrier == 9);

// ifType (IANAifType-MIB): frameRelay(32) for frame relay ports, propPointToPointSerial(22)
// for the plain services of a serial WAN line, other(1) for a type the library does not know.
Value IfType(const InterfaceRow& f) {
  std::uint32_t type = 1;
  if (f.protocol == zxcomm::kProtocolFrameRelay) type = 32;
  if (f.protocol == zxcomm::kProtocolPlain || f.protocol == zxcomm::kProtocolDefault) type = 22;
  return {ASN_INTEGER, type, {}};
}

Value IfDescr(const InterfaceRow& f) {
  const std::string service = f.protocol == zxcomm::kProtocolFrameRelay
                                  ? "frame relay"
                                  : "protocol " + std::to_string(f.protocol);
  return {
      ASN_OCTET_STR, 0,
      "zxmgm card " + std::to_string(f.card) + " port " + std::to_string(f.port) + ", " + service};
}

Value IfInErrors(const InterfaceRow& f) {
  // Frames in error of every kind the agent counts; Counter32 sums stay counters modulo 2^32.
  return {ASN_COUNTER,
          std::uint32_t{f.words[kWordCrcErrors] + f.words[kWordAborts] + f.words[kWordOverruns]},
          {}};
}

Value IfName(const InterfaceRow& f) {
  return {ASN_OCTET_STR, 0, "card" + std::to_string(f.card) + "/port" + std::to_string(f.port)};
}

Value IfHighSpeed(const InterfaceRow& f) {
  return {ASN_GAUGE, (std::uint64_t{f.speed} + 500000) / 1000000, {}};
}

Value IfConnectorPresent(const InterfaceRow& f) { return {ASN_INTEGER, f.present ? 1u : 2u, {}}; }

// Discards and unknown protocols: the agent counts none. A serial line has no address of its
// own; the agent has no administrative state (up); multicast and broadcast frames: frame relay
// and serial lines have none.
constexpr Column<InterfaceRow> kIfColumns[] = {
    {col::ifentry::kIndex, Field<ASN_INTEGER, &InterfaceRow::ifIndex>},
    {col::ifentry::kDescr, IfDescr},
    {col::ifentry::kType, IfType},
    {col::ifentry::kMtu, Field<ASN_INTEGER, &InterfaceRow::mtu>},
    {col::ifentry::kSpeed, Field<ASN_GAUGE, &InterfaceRow::speed>},
    {col::ifentry::kPhysAddress, NoText},
    {col::ifentry::kAdminStatus, Fixed<ASN_INTEGER, 1>},
    {col::ifentry::kOperStatus, Field<ASN_INTEGER, &InterfaceRow::operStatus>},
    {col::ifentry::kLastChange, Field<ASN_TIMETICKS, &InterfaceRow::lastChange>},
    {col::ifentry::kInOctets, Word<kWordBytesIn>},
    {col::ifentry::kInUcastPkts, Word<kWordFramesIn>},
    {col::ifentry::kInDiscards, Fixed<ASN_COUNTER, 0>},
    {col::ifentry::kInErrors, IfInErrors},
    {col::ifentry::kInUnknownProtos, Fixed<ASN_COUNTER, 0>},
    {col::ifentry::kOutOctets, Word<kWordBytesOut>},
    {col::ifentry::kOutUcastPkts, Word<kWordFramesOut>},
    {col::ifentry::kOutDiscards, Fixed<ASN_COUNTER, 0>},
    {col::ifentry::kOutErrors, Word<kWordUnderruns>},
};

constexpr Column<InterfaceRow> kIfXColumns[] = {
    {col::ifx::kName, IfName},
    {col::ifx::kInMulticastPkts, Fixed<ASN_COUNTER, 0>},
    {col::ifx::kInBroadcastPkts, Fixed<ASN_COUNTER, 0>},
    {col::ifx::kOutMulticastPkts, Fixed<ASN_COUNTER, 0>},
    {col::ifx::kOutBroadcastPkts, Fixed<ASN_COUNTER, 0>},
    {col::ifx::kHCInOctets, Field<ASN_COUNTER64, &InterfaceRow::hcInOctets>},
    {col::ifx::kHCInUcastPkts, Field<ASN_COUNTER64, &InterfaceRow::hcInUcast>},
    {col::ifx::kHCInMulticastPkts, Fixed<ASN_COUNTER64, 0>},
    {col::ifx::kHCInBroadcastPkts, Fixed<ASN_COUNTER64, 0>},
    {col::ifx::kHCOutOctets, Field<ASN_COUNTER64, &InterfaceRow::hcOutOctets>},
    {col::ifx::kHCOutUcastPkts, Field<ASN_COUNTER64, &InterfaceRow::hcOutUcast>},
    {col::ifx::kHCOutMulticastPkts, Fixed<ASN_COUNTER64, 0>},
    {col::ifx::kHCOutBroadcastPkts, Fixed<ASN_COUNTER64, 0>},
    {col::ifx::kLinkUpDownTrapEnable, Fixed<ASN_INTEGER, 1>},  // enabled
    {col::ifx::kHighSpeed, IfHighSpeed},
    {col::ifx::kPromiscuousMode, Fixed<ASN_INTEGER, 2>},  // false
    {col::ifx::kConnectorPresent, IfConnectorPresent},
    {col::ifx::kAlias, NoText},
    {col::ifx::kCounterDiscontinuityTime, Field<ASN_TIMETICKS, &InterfaceRow::discontinuity>},
};

Value ErrData(const PortRow&) {
  // The agent keeps no copy of the frame in error; the column holds at least one octet.
  return {ASN_OCTET_STR, 0, std::string(1, '\0')};
}

// Row status active(1): the rows are the agent's, not a manager's.
constexpr Column<PortRow> kDlcmiColumns[] = {
    {col::dlcmi::kIfIndex, Field<ASN_INTEGER, &PortRow::ifIndex>},
    {col::dlcmi::kState, Field<ASN_INTEGER, &PortRow::state>},
    {col::dlcmi::kAddress, Field<ASN_INTEGER, &PortRow::address>},
    {col::dlcmi::kAddressLen, Field<ASN_INTEGER, &PortRow::addressLen>},
    {col::dlcmi::kPollingInterval, Field<ASN_INTEGER, &PortRow::pollSeconds>},
    {col::dlcmi::kFullEnquiryInterval, Field<ASN_INTEGER, &PortRow::fullEnquiry>},
    {col::dlcmi::kErrorThreshold, Field<ASN_INTEGER, &PortRow::errorThreshold>},
    {col::dlcmi::kMonitoredEvents, Field<ASN_INTEGER, &PortRow::monitoredEvents>},
    {col::dlcmi::kMaxSupportedVCs, Field<ASN_INTEGER, &PortRow::maxCircuits>},
    {col::dlcmi::kMulticast, Field<ASN_INTEGER, &PortRow::multicast>},
    {col::dlcmi::kStatus, Field<ASN_INTEGER, &PortRow::status>},
    {col::dlcmi::kRowStatus, Fixed<ASN_INTEGER, 1>},
};

constexpr Column<PortRow> kErrColumns[] = {
    {col::err::kIfIndex, Field<ASN_INTEGER, &PortRow::ifIndex>},
    {col::err::kType, Field<ASN_INTEGER, &PortRow::errType>},
    {col::err::kData, ErrData},
    {col::err::kTime, Field<ASN_TIMETICKS, &PortRow::errTime>},
    {col::err::kFaults, Field<ASN_COUNTER, &PortRow::faults>},
    {col::err::kFaultTime, Field<ASN_TIMETICKS, &PortRow::faultTime>},
};

// Multicast unicast(1): a permanent circuit between two ends. Discards and DE frames: the agent
// counts none. No virtual interface per circuit: the logical ifIndex is the port's.
constexpr Column<CircuitRow> kCircuitColumns[] = {
    {col::circuit::kIfIndex, Field<ASN_INTEGER, &CircuitRow::ifIndex>},
    {col::circuit::kDlci, Field<ASN_INTEGER, &CircuitRow::dlci>},
    {col::circuit::kState, Field<ASN_INTEGER, &CircuitRow::state>},
    {col::circuit::kReceivedFECNs, Field<ASN_COUNTER, &CircuitRow::fecn>},
    {col::circuit::kReceivedBECNs, Field<ASN_COUNTER, &CircuitRow::becn>},
    {col::circuit::kSentFrames, Field<ASN_COUNTER, &CircuitRow::framesOut>},
    {col::circuit::kSentOctets, Field<ASN_COUNTER, &CircuitRow::octetsOut>},
    {col::circuit::kReceivedFrames, Field<ASN_COUNTER, &CircuitRow::framesIn>},
    {col::circuit::kReceivedOctets, Field<ASN_COUNTER, &CircuitRow::octetsIn>},
    {col::circuit::kCreationTime, Field<ASN_TIMETICKS, &CircuitRow::created>},
    {col::circuit::kLastTimeChange, Field<ASN_TIMETICKS, &CircuitRow::changed>},
    {col::circuit::kCommittedBurst, Field<ASN_INTEGER, &CircuitRow::committedBurst>},
    {col::circuit::kExcessBurst, Field<ASN_INTEGER, &CircuitRow::excessBurst>},
    {col::circuit::kThroughput, Field<ASN_INTEGER, &CircuitRow::throughput>},
    {col::circuit::kMulticast, Fixed<ASN_INTEGER, 1>},
    {col::circuit::kType, Field<ASN_INTEGER, &CircuitRow::type>},
    {col::circuit::kDiscards, Fixed<ASN_COUNTER, 0>},
    {col::circuit::kReceivedDEs, Fixed<ASN_COUNTER, 0>},
    {col::circuit::kSentDEs, Fixed<ASN_COUNTER, 0>},
    {col::circuit::kLogicalIfIndex, Field<ASN_INTEGER, &CircuitRow::ifIndex>},
    {col::circuit::kRowStatus, Fixed<ASN_INTEGER, 1>},
};

constexpr Column<CircuitRow> kCircuitExtColumns[] = {
    {col::circuitext::kCard, Field<ASN_UNSIGNED, &CircuitRow::card>},
    {col::circuitext::kPort, Field<ASN_UNSIGNED, &CircuitRow::port>},
    {col::circuitext::kPortRef, Field<ASN_UNSIGNED, &CircuitRow::portRef>},
    {col::circuitext::kUps, Field<ASN_COUNTER, &CircuitRow::ups>},
    {col::circuitext::kDowns, Field<ASN_COUNTER, &CircuitRow::downs>},
    {col::circuitext::kWindowOverflows, Field<ASN_COUNTER, &CircuitRow::windowOverflows>},
    {col::circuitext::kSegmentFlushes, Field<ASN_COUNTER, &CircuitRow::segmentFlushes>},
    {col::circuitext::kTxXids, Field<ASN_COUNTER, &CircuitRow::txXid>},
    {col::circuitext::kRxXids, Field<ASN_COUNTER, &CircuitRow::rxXid>},
};

Value CounterSeconds(const PortStatRow& p) { return {ASN_GAUGE, p.words[zxmgm::kPortAgeWord], {}}; }

// Statistics words 0-7 in columns 5-12.
constexpr Column<PortStatRow> kPortExtColumns[] = {
    {col::portext::kCard, Field<ASN_UNSIGNED, &PortStatRow::card>},
    {col::portext::kPort, Field<ASN_UNSIGNED, &PortStatRow::port>},
    {col::portext::kProtocol, Field<ASN_UNSIGNED, &PortStatRow::protocol>},
    {col::portext::kFramesOut + 0, Word<0>},
    {col::portext::kFramesOut + 1, Word<1>},
    {col::portext::kFramesOut + 2, Word<2>},
    {col::portext::kFramesOut + 3, Word<3>},
    {col::portext::kFramesOut + 4, Word<4>},
    {col::portext::kFramesOut + 5, Word<5>},
    {col::portext::kFramesOut + 6, Word<6>},
    {col::portext::kUnderruns, Word<kWordUnderruns>},
    {col::portext::kCarrierChanges, Word<kWordCarrier>},
    {col::portext::kCounterSeconds, CounterSeconds},
};
static_assert(col::portext::kFramesOut + kWordUnderruns == col::portext::kUnderruns);

Value TrapState(const TrapSettings& t) { return {ASN_INTEGER, t.enabled ? 1u : 2u, {}}; }

constexpr Column<TrapSettings> kTrapColumns[] = {
    {col::trap::kState, TrapState},
    {col::trap::kMaxRate, Field<ASN_INTEGER, &TrapSettings::maxRateMs>},
};

// The index of a row, and how many sub-identifiers it has.
std::size_t WriteIndex(const PortRow& r, oid* i) {
  i[0] = r.ifIndex;
  return 1;
}
std::size_t WriteIndex(const PortStatRow& r, oid* i) {
  i[0] = r.ifIndex;
  return 1;
}
std::size_t WriteIndex(const InterfaceRow& r, oid* i) {
  i[0] = r.ifIndex;
  return 1;
}
std::size_t WriteIndex(const CircuitRow& r, oid* i) {
  i[0] = r.ifIndex;
  i[1] = r.dlci;
  return 2;
}
std::size_t WriteIndex(const TrapSettings&, oid* i) {
  i[0] = 0;  // a scalar group: one row, instance .0
  return 1;
}

// ---- Tables --------------------------------------------------------------------------------

// One table (or a scalar group, as a table of one row indexed by 0) as the handler sees it.
class Table {
 public:
  Table(std::string name, std::vector<oid> entry, bool scalarGroup)
      : name_(std::move(name)), entry_(std::move(entry)), scalarGroup_(scalarGroup) {}
  virtual ~Table() = default;

  const std::string& Name() const { return name_; }
  const std::vector<oid>& Entry() const { return entry_; }
  const std::vector<oid>& Columns() const { return columns_; }
  // The subtree registered for the whole table: the table (the entry's parent), or the scalar
  // group itself.
  std::vector<oid> Root() const { return {entry_.begin(), entry_.end() - (scalarGroup_ ? 0 : 1)}; }
  virtual std::size_t Rows() const = 0;
  virtual std::size_t IndexLength() const = 0;
  virtual void Index(std::size_t row, oid* out) const = 0;
  virtual Value Get(std::size_t row, std::size_t column) const = 0;  // column: a position

 protected:
  std::vector<oid> columns_;  // ascending

 private:
  std::string name_;
  std::vector<oid> entry_;
  bool scalarGroup_;
};

template <typename Row>
class RowTable final : public Table {
 public:
  RowTable(std::string name, std::vector<oid> entry, std::span<const Column<Row>> columns,
           std::function<const std::vector<Row>&()> rows, bool scalarGroup = false)
      : Table(std::move(name), std::move(entry), scalarGroup),
        definitions_(columns),
        rows_(std::move(rows)) {
    for (const Column<Row>& c : columns) columns_.push_back(c.number);
  }
  std::size_t Rows() const override { return rows_().size(); }
  std::size_t IndexLength() const override {
    oid scratch[kMaxIndex];
    return WriteIndex(Row{}, scratch);
  }
  void Index(std::size_t row, oid* out) const override { WriteIndex(rows_()[row], out); }
  Value Get(std::size_t row, std::size_t column) const override {
    return definitions_[column].read(rows_()[row]);
  }

 private:
  std::span<const Column<Row>> definitions_;
  std::function<const std::vector<Row>&()> rows_;
};

// The index arithmetic of a table (table_index.h) over its current rows.
auto IndexOf(const Table& t) {
  return MakeTableIndex(t.Entry().data(), t.Entry().size(), t.Columns().data(), t.Columns().size(),
                        t.Rows(), t.IndexLength(), [&t](std::size_t r, oid* i) { t.Index(r, i); });
}

std::size_t Position(const Table& t, oid column) {
  return static_cast<std::size_t>(std::lower_bound(t.Columns().begin(), t.Columns().end(), column) -
                                  t.Columns().begin());
}

void Get(const Table& t, netsnmp_agent_request_info* info, netsnmp_request_info* request) {
  netsnmp_variable_list* vb = request->requestvb;
  std::size_t row = 0;
  bool column = false;
  if (!IndexOf(t).Find(vb->name, vb->name_length, row, column)) {
    netsnmp_set_request_error(info, request, column ? SNMP_NOSUCHINSTANCE : SNMP_NOSUCHOBJECT);
    return;
  }
  SetValue(vb, t.Get(row, Position(t, vb->name[t.Entry().size()])));
}

// The end of what a registration covers: past its range, or its root's successor.
std::vector<oid> EndOf(const netsnmp_handler_registration* reg) {
  std::vector<oid> end(reg->rootoid, reg->rootoid + reg->rootoid_len);
  if (reg->range_subid > 0 && static_cast<std::size_t>(reg->range_subid) <= end.size()) {
    end.resize(static_cast<std::size_t>(reg->range_subid));
    end.back() = reg->range_ubound + 1;
  } else if (!end.empty()) {
    ++end.back();
  }
  return end;
}

// GETNEXT: the first served object after the name (at it, when the request is inclusive), if
// it lies before the end of the subtree the request came through; else the request stays
// unanswered and net-snmp goes on past this subtree. Between our interface rows lie the master
// agent's own, which only that bound keeps in the walk.
void GetNext(const Table& t, const netsnmp_handler_registration* reg,
             netsnmp_request_info* request) {
  netsnmp_variable_list* vb = request->requestvb;
  std::vector<oid> end = EndOf(reg);
  if (request->range_end_len > 0 &&
      CompareOids(request->range_end, request->range_end_len, end.data(), end.size()) < 0) {
    end.assign(request->range_end, request->range_end + request->range_end_len);
  }
  std::size_t column = 0, row = 0;
  if (!IndexOf(t).NextBefore(vb->name, vb->name_length, request->inclusive != 0, end.data(),
                             end.size(), column, row)) {
    return;
  }
  oid name[MAX_OID_LEN];
  const std::size_t base = t.Entry().size();
  std::copy(t.Entry().begin(), t.Entry().end(), name);
  name[base] = t.Columns()[column];
  t.Index(row, name + base + 1);
  snmp_set_var_objid(vb, name, base + 1 + t.IndexLength());
  SetValue(vb, t.Get(row, column));
}

int Handle(netsnmp_mib_handler* handler, netsnmp_handler_registration* reg,
           netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
  const auto* table = static_cast<const Table*>(handler->myvoid);
  for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
    if (r->processed) continue;
    switch (info->mode) {
      case MODE_GET:
        Get(*table, info, r);
        break;
      case MODE_GETNEXT:
        GetNext(*table, reg, r);
        break;
      default:
        // Registered read-only: net-snmp answers every SET with notWritable before this.
        netsnmp_set_request_error(info, r, SNMP_ERR_NOTWRITABLE);
        break;
    }
  }
  return SNMP_ERR_NOERROR;
}

std::vector<std::uint32_t> Narrow(const std::vector<oid>& name) {
  return {name.begin(), name.end()};
}

}  // namespace

struct Mib::Impl {
  std::uint32_t enterprise;
  Host host;
  std::vector<TrapSettings> traps;  // the one row of frTrapControl
  std::vector<std::unique_ptr<Table>> tables;
  const Table* ifTable = nullptr;
  const Table* ifXTable = nullptr;
  std::vector<std::uint32_t> served;  // ifIndex of the interface rows handed out, ascending
  std::vector<netsnmp_handler_registration*> registrations;
  bool saidFull = false;
  std::chrono::steady_clock::time_point lastTrap{};
  bool trapped = false;

  template <typename Row>
  const Table* Add(std::string name, std::vector<oid> entry, std::span<const Column<Row>> columns,
                   std::function<const std::vector<Row>&()> rows, bool scalarGroup = false) {
    tables.push_back(std::make_unique<RowTable<Row>>(std::move(name), std::move(entry), columns,
                                                     std::move(rows), scalarGroup));
    return tables.back().get();
  }

  // A registration of net-snmp's own for root (a range of it with rangeSubid), answered by t.
  void RegisterHere(const Table& t, const std::vector<oid>& root, int rangeSubid, oid upperBound) {
    netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
        t.Name().c_str(), Handle, root.data(), root.size(), HANDLER_CAN_RONLY);
    reg->handler->myvoid = const_cast<Table*>(&t);
    reg->range_subid = rangeSubid;
    reg->range_ubound = upperBound;
    // A subagent's own registrations are not the master's business: it is told the subtrees
    // it must hand over, which for the interfaces are far fewer than the rows.
    const int rc = host == Host::kSubagent ? netsnmp_register_handler_nocallback(reg)
                                           : netsnmp_register_handler(reg);
    if (rc == MIB_REGISTERED_OK) {
      registrations.push_back(reg);
    } else {
      snmp_log(LOG_ERR, "zxmgm-snmp: %s could not be registered (%d)\n", t.Name().c_str(), rc);
    }
  }
};

Mib::Mib(std::uint32_t enterprise, TrapSettings traps, Host host)
    : impl_(std::make_unique<Impl>()), current_(std::make_unique<Snapshot>()) {
  Impl& m = *impl_;
  m.enterprise = enterprise;
  m.host = host;
  m.traps = {traps};
  const std::vector<oid> ext = {1, 3, 6, 1, 4, 1, enterprise, 1, 1};  // zxFrExtObjects
  const auto frPorts = [this]() -> const std::vector<PortRow>& { return current_->frPorts; };
  const auto circuits = [this]() -> const std::vector<CircuitRow>& { return current_->circuits; };
  const auto interfaces = [this]() -> const std::vector<InterfaceRow>& {
    return current_->interfaces;
  };
  m.Add<PortRow>("frDlcmiTable", Concat(kFrameRelayDte, {1, 1}), kDlcmiColumns, frPorts);
  m.Add<CircuitRow>("frCircuitTable", Concat(kFrameRelayDte, {2, 1}), kCircuitColumns, circuits);
  m.Add<PortRow>("frErrTable", Concat(kFrameRelayDte, {3, 1}), kErrColumns, frPorts);
  m.Add<TrapSettings>(
      "frTrapControl", Concat(kFrameRelayDte, {4}), kTrapColumns,
      [this]() -> const std::vector<TrapSettings>& { return impl_->traps; }, true);
  m.Add<CircuitRow>("zxFrCircuitExtTable", Concat(ext, {1, 1}), kCircuitExtColumns, circuits);
  m.Add<PortStatRow>("zxFrPortExtTable", Concat(ext, {2, 1}), kPortExtColumns,
                     [this]() -> const std::vector<PortStatRow>& { return current_->ports; });
  m.ifTable = m.Add<InterfaceRow>("ifTable", kIfEntry, kIfColumns, interfaces);
  m.ifXTable = m.Add<InterfaceRow>("ifXTable", kIfXEntry, kIfXColumns, interfaces);
}

Mib::~Mib() = default;

void Mib::Register() {
  Impl& m = *impl_;
  std::vector<Subtree> needed;
  for (const auto& t : m.tables) {
    const bool interfaces = t.get() == m.ifTable || t.get() == m.ifXTable;
    // Inside snmpd the interface rows are registered a range at a time as they come; a
    // subagent takes every request for a table through one registration.
    if (m.host == Host::kSubagent || !interfaces) m.RegisterHere(*t, t->Root(), 0, 0);
    if (!interfaces) needed.push_back({Narrow(t->Root()), 0, 0, t->Name()});
  }
  if (m.host == Host::kSubagent && SubtreesNeeded) SubtreesNeeded(std::move(needed));
}

void Mib::Unregister() {
  // Backwards: the interface rows were registered from the last OID to the first, and net-snmp
  // looks each one up from the front of its list, so the first of ours is then always near.
  auto& regs = impl_->registrations;
  for (auto r = regs.rbegin(); r != regs.rend(); ++r) netsnmp_unregister_handler(*r);
  regs.clear();
}

// The interface rows of ports new to us: per column, a range over each run of contiguous
// ifIndex values, so that the registrations grow with the cards rather than with the ports.
// They are made in descending order: net-snmp inserts a registration into its ordered list
// from the front, so each one is then found before every row of ours already there.
void Mib::AddInterfaces() {
  Impl& m = *impl_;
  std::vector<std::uint32_t> fresh;
  for (const InterfaceRow& f : current_->interfaces) {
    if (std::binary_search(m.served.begin(), m.served.end(), f.ifIndex)) continue;
    if (m.served.size() + fresh.size() >= kMaxInterfaces) {
      if (!m.saidFull) {
        snmp_log(LOG_WARNING,
                 "zxmgm-snmp: more than %zu ports; card %u port %u and those after it have no "
                 "interfaces row\n",
                 kMaxInterfaces, static_cast<unsigned>(f.card), static_cast<unsigned>(f.port));
        m.saidFull = true;
      }
      break;
    }
    fresh.push_back(f.ifIndex);
  }
  if (fresh.empty()) return;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // first, last
  for (const std::uint32_t i : fresh) {
    if (!runs.empty() && runs.back().second + 1 == i) {
      runs.back().second = i;
    } else {
      runs.emplace_back(i, i);
    }
  }
  std::vector<Subtree> needed;
  for (const Table* t : {m.ifXTable, m.ifTable}) {
    for (auto c = t->Columns().rbegin(); c != t->Columns().rend(); ++c) {
      for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
        const std::vector<oid> root = Concat(t->Entry(), {*c, r->first});
        const int subid = static_cast<int>(root.size());
        if (m.host == Host::kInsideSnmpd) {
          m.RegisterHere(*t, root, r->first == r->second ? 0 : subid, r->second);
        } else {
          needed.push_back({Narrow(root), r->first == r->second ? 0u : std::uint32_t(subid),
                            r->second, t->Name()});
        }
      }
    }
  }
  std::vector<std::uint32_t> all;
  std::merge(m.served.begin(), m.served.end(), fresh.begin(), fresh.end(), std::back_inserter(all));
  m.served = std::move(all);
  if (!needed.empty() && SubtreesNeeded) SubtreesNeeded(std::move(needed));
}

void Mib::Install(std::unique_ptr<Snapshot> next) {
  TrapPlan plan;
  if (installedOnce_) plan = PlanTraps(*current_, *next);
  current_.swap(next);
  installedOnce_ = true;
  AddInterfaces();
  SendTraps(plan);
}

void Mib::SendTraps(const TrapPlan& plan) {
  Impl& m = *impl_;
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

  const TrapSettings& traps = m.traps.front();
  for (const StateChange& ch : plan.circuits) {
    const auto now = std::chrono::steady_clock::now();
    const bool allowed =
        traps.enabled && (!m.trapped || traps.maxRateMs == 0 ||
                          now - m.lastTrap >= std::chrono::milliseconds(traps.maxRateMs));
    const auto state = zxmgm::CircuitStateOf(static_cast<std::uint16_t>(ch.state));
    const char* name = zxmgm::CircuitStateName(state.value_or(zxmgm::CircuitState::kInvalid));
    if (allowed) {
      netsnmp_variable_list* vars = nullptr;
      const std::vector<oid> trap = Concat(kFrameRelayDte, {0, 1});  // frDLCIStatusChange
      snmp_varlist_add_variable(&vars, kSnmpTrapOid.data(), kSnmpTrapOid.size(), ASN_OBJECT_ID,
                                trap.data(), trap.size() * sizeof(oid));
      const std::vector<oid> column =
          Concat(kFrameRelayDte, {2, 1, col::circuit::kState, ch.ifIndex, ch.dlci});
      const long value = ch.state;
      snmp_varlist_add_variable(&vars, column.data(), column.size(), ASN_INTEGER, &value,
                                sizeof value);
      send_v2trap(vars);
      snmp_free_varbind(vars);
      m.lastTrap = now;
      m.trapped = true;
    }
    snmp_log(
        LOG_INFO, "zxmgm-snmp: circuit %u.%u is %s%s\n", static_cast<unsigned>(ch.ifIndex),
        static_cast<unsigned>(ch.dlci), name,
        allowed ? ", frDLCIStatusChange sent" : (traps.enabled ? ", no trap (frTrapMaxRate)" : ""));
  }
}

}  // namespace zxsnmp
