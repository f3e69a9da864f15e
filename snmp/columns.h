// Every OID and column number that the subagent serves, in one place: the handlers, the traps
// and the registrations name them from here. The numbers are those of the modules' OBJECT-TYPE
// definitions (RFC 2115, RFC 2863, mibs/ZXMGM-FR-EXT-MIB.txt).
#ifndef ZXMGM_SNMP_COLUMNS_H
#define ZXMGM_SNMP_COLUMNS_H

#include <cstdint>

namespace zxsnmp::col {

// frDlcmiEntry (transmission.frameRelayDTE.1.1).
namespace dlcmi {
enum : std::uint32_t {
  kIfIndex = 1,
  kState = 2,
  kAddress = 3,
  kAddressLen = 4,
  kPollingInterval = 5,
  kFullEnquiryInterval = 6,
  kErrorThreshold = 7,
  kMonitoredEvents = 8,
  kMaxSupportedVCs = 9,
  kMulticast = 10,
  kStatus = 11,
  kRowStatus = 12,
};
}  // namespace dlcmi

// frCircuitEntry (transmission.frameRelayDTE.2.1).
namespace circuit {
enum : std::uint32_t {
  kIfIndex = 1,
  kDlci = 2,
  kState = 3,
  kReceivedFECNs = 4,
  kReceivedBECNs = 5,
  kSentFrames = 6,
  kSentOctets = 7,
  kReceivedFrames = 8,
  kReceivedOctets = 9,
  kCreationTime = 10,
  kLastTimeChange = 11,
  kCommittedBurst = 12,
  kExcessBurst = 13,
  kThroughput = 14,
  kMulticast = 15,
  kType = 16,
  kDiscards = 17,
  kReceivedDEs = 18,
  kSentDEs = 19,
  kLogicalIfIndex = 20,
  kRowStatus = 21,
};
}  // namespace circuit

// frErrEntry (transmission.frameRelayDTE.3.1).
namespace err {
enum : std::uint32_t {
  kIfIndex = 1,
  kType = 2,
  kData = 3,
  kTime = 4,
  kFaults = 5,
  kFaultTime = 6,
};
}  // namespace err

// frTrapControl scalars (transmission.frameRelayDTE.4).
namespace trap {
enum : std::uint32_t { kState = 1, kMaxRate = 2 };
}  // namespace trap

// ifEntry (interfaces.2.1).
namespace ifentry {
enum : std::uint32_t {
  kIndex = 1,
  kDescr = 2,
  kType = 3,
  kMtu = 4,
  kSpeed = 5,
  kPhysAddress = 6,
  kAdminStatus = 7,
  kOperStatus = 8,
  kLastChange = 9,
  kInOctets = 10,
  kInUcastPkts = 11,
  kInDiscards = 13,
  kInErrors = 14,
  kInUnknownProtos = 15,
  kOutOctets = 16,
  kOutUcastPkts = 17,
  kOutDiscards = 19,
  kOutErrors = 20,
};
}  // namespace ifentry

// ifXEntry (ifMIBObjects.1.1).
namespace ifx {
enum : std::uint32_t {
  kName = 1,
  kInMulticastPkts = 2,
  kInBroadcastPkts = 3,
  kOutMulticastPkts = 4,
  kOutBroadcastPkts = 5,
  kHCInOctets = 6,
  kHCInUcastPkts = 7,
  kHCInMulticastPkts = 8,
  kHCInBroadcastPkts = 9,
  kHCOutOctets = 10,
  kHCOutUcastPkts = 11,
  kHCOutMulticastPkts = 12,
  kHCOutBroadcastPkts = 13,
  kLinkUpDownTrapEnable = 14,
  kHighSpeed = 15,
  kPromiscuousMode = 16,
  kConnectorPresent = 17,
  kAlias = 18,
  kCounterDiscontinuityTime = 19,
};
}  // namespace ifx

// zxFrCircuitExtEntry and zxFrPortExtEntry (mibs/ZXMGM-FR-EXT-MIB.txt).
namespace circuitext {
enum : std::uint32_t {
  kCard = 3,
  kPort = 4,
  kPortRef = 5,
  kUps = 6,
  kDowns = 7,
  kWindowOverflows = 8,
  kSegmentFlushes = 9,
  kTxXids = 10,
  kRxXids = 11,
};
}  // namespace circuitext

namespace portext {
enum : std::uint32_t {
  kCard = 2,
  kPort = 3,
  kProtocol = 4,
  kFramesOut = 5,  // statistics words 0-7 in columns 5-12
  kUnderruns = 12,
  kCarrierChanges = 13,
  kCounterSeconds = 14,
};
}  // namespace portext

}  // namespace zxsnmp::col

#endif
