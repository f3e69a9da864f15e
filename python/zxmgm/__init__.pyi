# Type stubs of the zxmgm package: its public names as a type checker sees them.
import os
from typing import Iterator, Literal, Optional, Tuple, Union

from ._zxmgm import Card as Card
from ._zxmgm import Circuit as Circuit
from ._zxmgm import FrameRelay as FrameRelay
from ._zxmgm import Port as Port
from ._zxmgm import Server as Server
from ._zxmgm import SweepIterator as SweepIterator
from ._zxmgm import code_meaning as code_meaning
from ._zxmgm import release as release

PathLike = Union[str, os.PathLike[str]]

class Error(Exception):
    code: int
    result: int
    def __init__(self, code: int, result: int = ..., message: str = ...) -> None: ...

class PortStats:
    sent_frames: int
    received_frames: int
    sent_bytes: int
    received_bytes: int
    crc_errors: int
    aborts: int
    overruns: int
    underruns: int
    carrier_transitions: int
    counters_age_seconds: int

class CircuitStats:
    sent_frames: int
    received_frames: int
    sent_bytes: int
    received_bytes: int
    becn: int
    fecn: int
    window_overflows: int
    segment_flushes: int
    sent_xid: int
    received_xid: int
    ups: int
    downs: int
    unit: int
    port_ref: int
    dlci: int
    creation_time: int
    last_change: int
    committed_burst: int
    excess_burst: int
    throughput: int

class CardRecord:
    card: int
    result: int
    ports: int
    info1: int
    info3: int
    firmware: str
    kind: Literal["card"]

class PortRecord:
    card: int
    port: int
    result: int
    protocol: int
    info1: int
    info3: int
    info4: int
    info5: int
    service_result: int
    stats: Optional[PortStats]
    stat_result: int
    dialer: Optional[Tuple[int, int]]
    dialer_result: int
    kind: Literal["port"]

class FrameRelayRecord:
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
    kind: Literal["frame_relay"]

class CircuitRecord:
    card: int
    port: int
    dlci: int
    result: int
    state: str
    status: int
    port_ref: int
    stats: Optional[CircuitStats]
    stat_result: int
    kind: Literal["circuit"]

class FailureRecord:
    step: str
    card: int
    port: int
    dlci: int
    result: int
    meaning: str
    kind: Literal["failure"]

Record = Union[CardRecord, PortRecord, FrameRelayRecord, CircuitRecord, FailureRecord]

class Figure:
    name: str
    value: float
    unit: str

class Evidence:
    text: str
    figures: Tuple[Figure, ...]
    threshold: Optional[Figure]

class Since:
    uptime: Optional[float]
    wall_clock: Optional[float]
    observed: bool
    ago: Optional[float]

class Finding:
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

class Trace:
    card: int
    port: int
    name: str
    params: Tuple[int, ...]

class Report:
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
    def __iter__(self) -> Iterator[Finding]: ...
    def __len__(self) -> int: ...

def sweep(host: Optional[PathLike] = ..., agent: Optional[str] = ..., *,
          card: Optional[int] = ..., port: Optional[int] = ..., dlci: Optional[int] = ...,
          port_stats: bool = ..., circuit_stats: bool = ..., dialers: bool = ...,
          port_summaries: bool = ..., card_records: bool = ...) -> SweepIterator: ...
def doctor(interval: float = ..., host: Optional[PathLike] = ...,
           agent: Optional[str] = ...) -> Report: ...
