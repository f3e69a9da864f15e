"""The records the zxmgm module hands out: plain, frozen data classes."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Optional, Tuple, Union

from . import _zxmgm


class Error(Exception):
    """A library call failed: code is the library's code, result its hResult, and the
    message the code's meaning."""

    def __init__(self, code: int, result: int = 0, message: str = "") -> None:
        super().__init__(message or f"code {code}")
        self.code = code
        self.result = result

    def __reduce__(self):
        return (type(self), (self.code, self.result, str(self)))


_frozen = dict(frozen=True, slots=True)

# The statistics' field names are the vocabulary's keys, taken from the library itself.
PortStats = dataclasses.make_dataclass(
    "PortStats", [(k, int) for k in _zxmgm._port_stat_keys()], **_frozen)
PortStats.__doc__ = "A port's statistics, by the words' names (counters wrap at 2**32)."
PortStats.__module__ = "zxmgm"

CircuitStats = dataclasses.make_dataclass(
    "CircuitStats",
    [(k, int) for k in _zxmgm._circuit_counter_keys()]
    + [(k, int) for k in ("unit", "port_ref", "dlci", "creation_time", "last_change",
                          "committed_burst", "excess_burst", "throughput")],
    **_frozen)
CircuitStats.__doc__ = (
    "A circuit's statistics: its counters (wrapping at 2**32), creation_time and last_change "
    "in hundredths of a second of the agent's uptime, throughput (CIR) in kbit/s and the "
    "bursts in kbit.")
CircuitStats.__module__ = "zxmgm"


@dataclass(**_frozen)
class CardRecord:
    """A card of the sweep. result is the card read's code (0: read)."""
    card: int
    result: int
    ports: int
    info1: int
    info3: int
    firmware: str
    kind: str = "card"


@dataclass(**_frozen)
class PortRecord:
    """A port of the sweep: its summary, and its statistics and dialer where asked for and
    read (else None); each read's own code beside it."""
    card: int
    port: int
    result: int
    protocol: int
    info1: int
    info3: int
    info4: int
    info5: int
    service_result: int
    stats: Optional[PortStats]  # type: ignore[valid-type]
    stat_result: int
    dialer: Optional[Tuple[int, int]]
    dialer_result: int
    kind: str = "port"


@dataclass(**_frozen)
class FrameRelayRecord:
    """A port's frame relay service: its summary; circuits is the number of circuit records
    that follow it."""
    card: int
    port: int
    result: int
    lmi: Union[str, int]
    role: str
    poll_seconds: int
    full_enquiry_every: int
    max_circuits: int
    line_up: bool
    enquiries_sent: int
    enquiries_answered: int
    full_enquiries: int
    errors: int
    active: int
    inactive: int
    total: int
    circuits: int
    kind: str = "frame_relay"


@dataclass(**_frozen)
class CircuitRecord:
    """A circuit (DLCI): state is "active", "inactive", "invalid" (or "other" for a status
    word of no known meaning); stats where asked for and read, else None."""
    card: int
    port: int
    dlci: int
    result: int
    state: str
    status: int
    port_ref: int
    stats: Optional[CircuitStats]  # type: ignore[valid-type]
    stat_result: int
    kind: str = "circuit"


@dataclass(**_frozen)
class FailureRecord:
    """A read that failed, after the record it belongs to (which carries the same code):
    step names the read ("card", "port_info", "port_stat", "frame_relay", ...)."""
    step: str
    card: int
    port: int
    dlci: int
    result: int
    meaning: str
    kind: str = "failure"


Record = Union[CardRecord, PortRecord, FrameRelayRecord, CircuitRecord, FailureRecord]


@dataclass(**_frozen)
class Figure:
    """One figure of a finding's evidence, e.g. ("becn_per_received_frame", 0.032, "ratio")."""
    name: str
    value: float
    unit: str


@dataclass(**_frozen)
class Evidence:
    """The figures that tell a problem, and the threshold they crossed (None for a state)."""
    text: str
    figures: Tuple[Figure, ...]
    threshold: Optional[Figure]


@dataclass(**_frozen)
class Since:
    """When a problem began: the agent's uptime and the Unix time, where known; observed when
    the agent keeps no time of the change (the problem began at or before it); ago, seconds
    before the report, where known."""
    uptime: Optional[float]
    wall_clock: Optional[float]
    observed: bool
    ago: Optional[float]


@dataclass(**_frozen)
class Finding:
    """One problem: subject names it ("card 1 port 1 DLCI 100"), level is "host", "card",
    "port" or "circuit", and card, port, dlci are those of the subject (None above its
    level); kind and rule are the health rule's name, severity "warning" or "critical"."""
    subject: str
    level: str
    card: Optional[int]
    port: Optional[int]
    dlci: Optional[int]
    kind: str
    severity: str
    since: Since
    evidence: Evidence
    rule: str
    alert: Optional[str]
    text: str


@dataclass(**_frozen)
class Report:
    """The health model's report: status "OK", "WARNING", "CRITICAL" or "UNKNOWN" (exit_status
    0-3), its findings (critical first), the rules left out and why, counters restarted.
    Iterating a report gives its findings."""
    status: str
    exit_status: int
    findings: Tuple[Finding, ...]
    omitted: Tuple[Tuple[str, str], ...]
    restarts: Tuple[Tuple[str, str], ...]
    cards: int
    ports: int
    active: int
    inactive: int
    invalid: int
    other: int
    interval: Optional[float]
    uptime: Optional[float]
    wall_clock: Optional[float]
    critical: int
    warning: int

    def __iter__(self):
        return iter(self.findings)

    def __len__(self) -> int:
        return len(self.findings)


for _cls in (CardRecord, PortRecord, FrameRelayRecord, CircuitRecord, FailureRecord, Figure,
             Evidence, Since, Finding, Report, Error):
    _cls.__module__ = "zxmgm"


@dataclass(**_frozen)
class Trace:
    """A trace the agent runs: its card and port, its name, its seven parameters."""
    card: int
    port: int
    name: str
    params: Tuple[int, ...]


Trace.__module__ = "zxmgm"
