"""zxmgm: the WAN adapter cards of a host, from Python.

sweep() walks the whole host in one pass and yields its records as they come; doctor() says
what is wrong and since when; Server is the library's own node tree.

The agent: every call reaches the host through the one agent of the process. A call's agent
and host choose it as the console's --agent and --host do ("embedded", "unix:PATH",
"record:FILE,INNER", "replay:FILE"; None for both: $ZXMGM_AGENT, else the simulated agent on
$ZXMGM_HOST or the built-in host). The module keeps the agent installed after the call, so the
next call with the same choice talks to the same agent; a call with another choice waits for
the calls under way, then replaces it. A Server holds its agent while it lives: a call asking
for another agent meanwhile raises RuntimeError. release() lets the agent go (a recording is
written whole then); so does the interpreter's exit.

Threads: calls from several threads at once are sound; the sweep and the doctor run without
the GIL, and each Server serialises the calls on its tree.
"""

from __future__ import annotations

import atexit as _atexit
import os as _os
from typing import Iterator, Optional, Union

from . import _zxmgm
from ._records import (CardRecord, CircuitRecord, CircuitStats, Error, Evidence, FailureRecord,
                       Figure, Finding, FrameRelayRecord, PortRecord, PortStats, Record, Report,
                       Since, Trace)
from ._zxmgm import Card, Circuit, FrameRelay, Port, Server, SweepIterator, code_meaning, release

__all__ = [
    "sweep", "doctor", "release", "code_meaning", "Error", "Server", "Card", "Port",
    "FrameRelay", "Circuit", "SweepIterator", "CardRecord", "PortRecord", "FrameRelayRecord",
    "CircuitRecord", "FailureRecord", "Record", "PortStats", "CircuitStats", "Report",
    "Finding", "Since", "Evidence", "Figure", "Trace",
]

PathLike = Union[str, "_os.PathLike[str]"]


def sweep(host: Optional[PathLike] = None, agent: Optional[str] = None, *,
          card: Optional[int] = None, port: Optional[int] = None, dlci: Optional[int] = None,
          port_stats: bool = True, circuit_stats: bool = True, dialers: bool = False,
          port_summaries: bool = True, card_records: bool = True) -> SweepIterator:
    """One pass over the host: an iterator over its records as they come.

    Each record has a kind: "card", "port", "frame_relay", "circuit" (CardRecord, ...), and
    after a record whose read failed, a "failure" record for each failed read (the record
    carries the same code in its result). The sweep runs on its own thread, without the GIL,
    a bounded number of records ahead of the reader.

    host: a host description (JSON file) for the embedded agent; agent: as --agent. See the
    module's documentation for how the agent is chosen and held.
    card, port, dlci: this card, port (with card), circuit (with card and port) only.
    port_stats, circuit_stats, dialers: read each port's statistics, each circuit's, each
    port's dialer. port_summaries: read each port's summary (else its record in the card's
    answer). card_records=False (with card and port): skip the card list and card records.

    Raises Error when the host cannot be read at all (code 1: no handle, 11: the agent is
    unreachable, or the card list's code); ValueError for a refused agent text or host
    description. Closing the iterator (or leaving a with block) ends the sweep early.
    """
    return _zxmgm.sweep(host, agent, card=card, port=port, dlci=dlci, port_stats=port_stats,
                        circuit_stats=circuit_stats, dialers=dialers,
                        port_summaries=port_summaries, card_records=card_records)


def doctor(interval: float = 5.0, host: Optional[PathLike] = None,
           agent: Optional[str] = None) -> Report:
    """What is wrong on the host, and since when: the health model's report.

    Sweeps the host, and after interval seconds (0-3600) again, for the rules that need two
    sweeps (rates, flapping, vanished circuits); interval=0 sweeps once and leaves those out
    (Report.omitted says so). A fixed simulated clock ($ZXMGM_SIM_CLOCK) is advanced instead
    of waiting. Iterating the report gives its findings. An agent that cannot be read gives
    status "UNKNOWN" with an "agent_unreachable" finding; nothing is raised for it.
    """
    return _zxmgm.doctor(interval, host, agent)


_atexit.register(release)
