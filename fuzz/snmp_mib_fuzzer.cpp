// The SNMP tables as net-snmp's agent hands them requests (snmp/mib.cpp): the tables are
// registered in net-snmp's registry once, and each input installs rows of its own (frame relay
// ports, port statistics, interfaces, circuits, at indices that repeat, sit at their ends or
// are 0) and asks GET and GETNEXT requests at OIDs in, between, before and past the tables.
// Each request goes to the registration that net-snmp finds for it, through its handlers, as
// the agent sends it: the request in, the answer out.
//
// It aborts when a GET answers another OID than it was asked or a value of a type no column
// has, when a GETNEXT answers an OID that is not past the one asked or lies outside the
// registration that answered, or when a GET of the OID a GETNEXT answered does not give the
// same type and value.
#include "mib.h"

// net-snmp wants its configuration header first, then its library, then its agent.
#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "snapshot.h"

namespace {

[[noreturn]] void Finding(const char* what, const oid* name, std::size_t length) {
  std::fprintf(stderr, "snmp_mib_fuzzer: %s at", what);
  for (std::size_t i = 0; i < length; ++i) std::fprintf(stderr, ".%lu", static_cast<unsigned long>(name[i]));
  std::fprintf(stderr, "\n");
  std::abort();
}

// An enterprise number of the harness's own: the tables under it are the module's.
constexpr std::uint32_t kEnterprise = 64999;

zxsnmp::Mib& Registered() {
  static zxsnmp::Mib* mib = [] {
    snmp_disable_log();
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    init_agent("snmp_mib_fuzzer");
    // The changes the module tells of go nowhere (with no handler net-snmp writes to stderr).
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_EMERG);
    auto* m = new zxsnmp::Mib(kEnterprise, zxsnmp::TrapSettings{false, 0},
                              zxsnmp::Host::kInsideSnmpd);
    m->Register();
    return m;
  }();
  return *mib;
}

// Indices that matter: 0, the ends of ifIndex and of a DLCI, and a few in between.
constexpr std::uint32_t kIfIndices[] = {0, 1, 2, 5, 1000001, 1001002, 2147483647};
constexpr std::uint32_t kDlcis[] = {0, 16, 17, 1022, 1023, 65535};

std::uint32_t Word(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 3)
                          : in.ConsumeIntegral<std::uint32_t>();
}

std::unique_ptr<zxsnmp::Snapshot> Rows(FuzzedDataProvider& in) {
  auto s = std::make_unique<zxsnmp::Snapshot>();
  std::vector<std::uint32_t> ports;
  for (std::uint32_t i : kIfIndices) {
    if (in.ConsumeIntegralInRange(0, 2) == 0) ports.push_back(i);
  }
  for (std::uint32_t ifIndex : ports) {
    const std::uint32_t card = ifIndex / 1000 % 1000, port = ifIndex % 1000;
    const std::uint32_t kind = in.ConsumeIntegralInRange(0, 7);
    if (kind & 1) {
      zxsnmp::PortRow p;
      p.ifIndex = ifIndex, p.card = card, p.port = port;
      p.state = Word(in), p.pollSeconds = Word(in), p.maxCircuits = Word(in), p.status = Word(in);
      p.linkErrors = Word(in), p.errType = Word(in), p.faults = Word(in);
      s->frPorts.push_back(p);
      for (std::uint32_t dlci : kDlcis) {
        if (in.ConsumeIntegralInRange(0, 2) != 0) continue;
        zxsnmp::CircuitRow c;
        c.ifIndex = ifIndex, c.dlci = dlci, c.card = card, c.port = port;
        c.state = Word(in), c.type = Word(in), c.fecn = Word(in), c.octetsOut = Word(in);
        c.created = Word(in), c.throughput = Word(in), c.ups = Word(in);
        s->circuits.push_back(c);
      }
    }
    if (kind & 2) {
      zxsnmp::PortStatRow p;
      p.ifIndex = ifIndex, p.card = card, p.port = port, p.protocol = Word(in);
      for (std::uint32_t& w : p.words) w = Word(in);
      s->ports.push_back(p);
    }
    if (kind & 4) {
      zxsnmp::InterfaceRow f;
      f.ifIndex = ifIndex, f.card = card, f.port = port, f.protocol = Word(in);
      f.present = in.ConsumeBool(), f.hasStat = in.ConsumeBool();
      f.speed = Word(in), f.operStatus = Word(in), f.lastChange = Word(in);
      for (std::uint32_t& w : f.words) w = Word(in);
      s->interfaces.push_back(f);
    }
  }
  s->hostUptime = Word(in), s->hostNow = Word(in), s->sysUpTime = Word(in);
  return s;
}

// An OID in or around the tables: a base, then sub-identifiers that are columns, indices or
// anything.
std::vector<oid> Name(FuzzedDataProvider& in) {
  static const std::vector<std::vector<oid>> kBases = {
      {1, 3, 6, 1, 2, 1, 10, 32, 1, 1},  // frDlcmiEntry
      {1, 3, 6, 1, 2, 1, 10, 32, 2, 1},  // frCircuitEntry
      {1, 3, 6, 1, 2, 1, 10, 32, 3, 1},  // frErrEntry
      {1, 3, 6, 1, 2, 1, 10, 32, 4},     // frTrapControl
      {1, 3, 6, 1, 2, 1, 10, 32},
      {1, 3, 6, 1, 2, 1, 2, 2, 1},        // ifEntry
      {1, 3, 6, 1, 2, 1, 31, 1, 1, 1},    // ifXEntry
      {1, 3, 6, 1, 4, 1, kEnterprise, 1, 1},
      {1, 3, 6, 1, 4, 1, kEnterprise},
      {1, 3, 6, 1},
  };
  std::vector<oid> name = kBases[in.ConsumeIntegralInRange<std::size_t>(0, kBases.size() - 1)];
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        name.push_back(in.ConsumeIntegralInRange<oid>(0, 24));
        break;
      case 1:
        name.push_back(kIfIndices[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kIfIndices) - 1)]);
        break;
      case 2:
        name.push_back(kDlcis[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kDlcis) - 1)]);
        break;
      default:
        name.push_back(in.ConsumeIntegral<std::uint32_t>());
        break;
    }
  }
  return name;
}

struct Reply {
  bool answered = false;
  int status = 0;  // an exception set on the request (noSuchObject, noSuchInstance)
  u_char type = ASN_NULL;
  std::vector<oid> name;
  std::vector<std::uint8_t> value;
};

// One request of mode at name to the registration subtree holds, as the agent sends it.
Reply Ask(netsnmp_subtree* subtree, int mode, const std::vector<oid>& name) {
  netsnmp_variable_list* vb = nullptr;
  snmp_varlist_add_variable(&vb, name.data(), name.size(), ASN_NULL, nullptr, 0);
  netsnmp_agent_request_info info;
  std::memset(&info, 0, sizeof info);
  info.mode = mode;
  netsnmp_request_info request;
  std::memset(&request, 0, sizeof request);
  request.requestvb = vb;
  netsnmp_call_handlers(subtree->reginfo, &info, &request);
  Reply r;
  r.type = vb->type;
  r.status = request.status;
  r.answered = vb->type != ASN_NULL;
  r.name.assign(vb->name, vb->name + vb->name_length);
  if (vb->val.string != nullptr) r.value.assign(vb->val.string, vb->val.string + vb->val_len);
  snmp_free_varbind(vb);
  return r;
}

// A registration of the module's (each is named after its table), not one of the placeholders
// the registry keeps between them.
bool Ours(const netsnmp_subtree* at) {
  return at != nullptr && at->reginfo != nullptr && at->reginfo->handlerName != nullptr &&
         at->reginfo->handlerName[0] != '\0';
}

bool ValueType(u_char type) {
  return type == ASN_INTEGER || type == ASN_COUNTER || type == ASN_GAUGE || type == ASN_TIMETICKS ||
         type == ASN_OCTET_STR || type == ASN_COUNTER64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zxsnmp::Mib& mib = Registered();
  FuzzedDataProvider in(data, size);
  mib.Install(Rows(in));
  for (int k = 0; k < 16 && in.remaining_bytes() > 0; ++k) {
    const std::vector<oid> name = Name(in);
    if (in.ConsumeBool()) {
      netsnmp_subtree* at = netsnmp_subtree_find(name.data(), name.size(), nullptr, "");
      if (!Ours(at)) continue;
      const Reply r = Ask(at, MODE_GET, name);
      if (r.name != name) Finding("a GET answered another OID", r.name.data(), r.name.size());
      const bool exception = r.type == SNMP_NOSUCHINSTANCE || r.type == SNMP_NOSUCHOBJECT ||
                             (r.type == ASN_NULL && (r.status == SNMP_NOSUCHINSTANCE ||
                                                     r.status == SNMP_NOSUCHOBJECT));
      if (!ValueType(r.type) && !exception) {
        Finding("a GET answered a value of no column's type", name.data(), name.size());
      }
      continue;
    }
    // The registration that holds name, else the next one: where the agent looks first.
    netsnmp_subtree* at = netsnmp_subtree_find(name.data(), name.size(), nullptr, "");
    if (at == nullptr) at = netsnmp_subtree_find_next(name.data(), name.size(), nullptr, "");
    while (at != nullptr && !Ours(at)) at = at->next;
    if (at == nullptr) continue;
    const Reply next = Ask(at, MODE_GETNEXT, name);
    if (!next.answered) continue;  // the agent goes on to the next registration
    if (!ValueType(next.type)) Finding("a GETNEXT answered no value", name.data(), name.size());
    if (snmp_oid_compare(next.name.data(), next.name.size(), name.data(), name.size()) <= 0) {
      Finding("a GETNEXT answered an OID not past the one asked", next.name.data(),
              next.name.size());
    }
    if (snmp_oid_compare(next.name.data(), next.name.size(), at->start_a, at->start_len) < 0 ||
        snmp_oid_compare(next.name.data(), next.name.size(), at->end_a, at->end_len) >= 0) {
      Finding("a GETNEXT answered outside its registration", next.name.data(), next.name.size());
    }
    const Reply again = Ask(at, MODE_GET, next.name);
    if (again.type != next.type || again.value != next.value || again.status != 0) {
      Finding("a GET of what a GETNEXT answered gives another value", next.name.data(),
              next.name.size());
    }
  }
  return 0;
}
