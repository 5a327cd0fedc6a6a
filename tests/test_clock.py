"""clock: the clock message, ClockPub and ClockSub against real pyzmq peers on loopback."""

import inspect
import math
import socket as pysocket
import time

import numpy as np
import pytest
import zmq
from loguru import logger

import clock
from clock import ClockPub, ClockSub

DEADLINE = 10.0  # seconds; only bounds a wait that normally ends within milliseconds


# --- fixtures and helpers ------------------------------------------------------------


@pytest.fixture
def records():
    """Every loguru record emitted during the test, as (level, message)."""
    out = []
    sink_id = logger.add(
        lambda m: out.append((m.record["level"].name, m.record["message"])),
        format="{message}",
        level=0,
    )
    yield out
    logger.remove(sink_id)


class Peers:
    """The tests' own pyzmq sockets on one context; all closed at teardown."""

    def __init__(self):
        self.context = zmq.Context()
        self.sockets = []

    def socket(self, kind):
        s = self.context.socket(kind)
        s.setsockopt(zmq.LINGER, 0)
        self.sockets.append(s)
        return s

    def sub(self, port):
        s = self.socket(zmq.SUB)
        s.connect(f"tcp://127.0.0.1:{port}")
        s.setsockopt(zmq.SUBSCRIBE, b"")
        return s

    def pub(self):
        s = self.socket(zmq.PUB)
        return s, s.bind_to_random_port("tcp://127.0.0.1")

    def close(self):
        for s in self.sockets:
            s.close()
        self.context.term()


@pytest.fixture
def peers():
    p = Peers()
    yield p
    p.close()


@pytest.fixture
def track(peers):
    """Registers clock objects and closes them at teardown, before the peers."""
    objs = []
    yield objs.append
    for o in objs:
        o.close()


def free_port():
    with pysocket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


WARM = 999.999  # sent until the peer receives it: the subscription has then taken hold
WARM_TEXT = "999999"
END = -777.0


def frames_after_warmup(pub, peer, *values):
    """Publishes WARM until `peer` receives it, then `values` and an end mark; returns the
    frames of every message between the warm-up and the end mark."""
    deadline = time.monotonic() + DEADLINE
    while True:
        pub.publish(WARM)
        if peer.poll(20):
            break
        assert time.monotonic() < deadline, "subscription never took hold"
    for v in values:
        pub.publish(v)
    pub.publish(END)
    got = []
    while True:
        assert peer.poll(int(DEADLINE * 1000)), "end mark never arrived"
        frames = peer.recv_multipart()
        if frames == [b"-777000"]:
            break
        if frames != [WARM_TEXT.encode()] or got:
            got.append(frames)
    return got


def started_pub(track, port=None):
    pub = ClockPub(free_port() if port is None else port)
    track(pub)
    pub.start()
    assert pub.enabled
    return pub


def started_sub(peers, track):
    """A peer PUB and a started ClockSub whose subscription has taken hold, reading 0."""
    pub, port = peers.pub()
    sub = ClockSub(port)
    track(sub)
    sub.start()
    deadline = time.monotonic() + DEADLINE
    while not sub.socket.poll(20):
        pub.send_string("0")
        assert time.monotonic() < deadline, "subscription never took hold"
    return pub, sub


def read_until(sub, last_clock):
    """Calls get_clock() until it has read the message `last_clock`; returns that call's result."""
    deadline = time.monotonic() + DEADLINE
    while True:
        result = sub.get_clock()
        assert type(result) is int
        if sub.last_clock == last_clock:
            return result
        assert time.monotonic() < deadline, f"message {last_clock} never arrived"
        sub.socket.poll(5)  # waits for the next arrival without reading it


def raise_on_read(sub):
    deadline = time.monotonic() + DEADLINE
    while True:
        try:
            sub.get_clock()
        except Exception as e:
            return e
        assert time.monotonic() < deadline, "the bad message never arrived"
        sub.socket.poll(5)


# --- the module ------------------------------------------------------------------------


def test_module_set_up(run_python):
    out = run_python(
        """
        import clock
        print(clock.__doc__.split("\\n")[0])
        print(' '.join(n for n in vars(clock) if not n.startswith('_')))
        ns = {}
        exec("from clock import *", ns)
        print(sorted(n for n in ns if n != '__builtins__'))
        """
    )
    doc, names, star = out.splitlines()
    assert doc == "Clock synchronization module for simulation and policy synchronization."
    assert names == "time zmq logger ClockPub ClockSub"
    assert star == str(sorted(["time", "zmq", "logger", "ClockPub", "ClockSub"]))
    assert clock.time is time and clock.zmq is zmq and clock.logger is logger


def test_failed_import_leaves_no_module(run_python, tmp_path):
    (tmp_path / "fakes").mkdir()
    (tmp_path / "fakes" / "zmq.py").write_text("raise ImportError('no zmq here')\n")
    out = run_python(
        """
        import sys
        try:
            import clock
        except ImportError as e:
            print(e, 'clock' in sys.modules)
        """,
        path_dir=tmp_path / "fakes",
    )
    assert out.strip() == "no zmq here False"


def test_classes():
    for cls, members in [
        (ClockPub, ["__init__", "start", "restart", "publish", "close"]),
        (ClockSub, ["__init__", "start", "get_clock", "reset_origin", "close", "_drain_messages"]),
    ]:
        assert cls.__bases__ == (object,) and cls.__module__ == "clock"
        assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == members
        assert str(inspect.signature(cls)) == "(port=5555)"
    assert str(inspect.signature(ClockPub(1).publish)) == "(sim_time)"
    firsts = {
        ClockPub.__init__: "Initialize the clock publisher.",
        ClockPub.start: "Start the clock publisher.",
        ClockPub.restart: "Restart the clock publisher (reset start time).",
        ClockPub.publish: "Publish simulation time in milliseconds.",
        ClockPub.close: "Close the clock publisher.",
        ClockSub.__init__: "Initialize the clock subscriber.",
        ClockSub.start: "Start the clock subscriber.",
        ClockSub.get_clock: "Get current elapsed milliseconds.",
        ClockSub.reset_origin: "Reset the clock origin to the latest received timestamp.",
        ClockSub.close: "Close the clock subscriber.",
        ClockSub._drain_messages: "Drain all pending clock messages from the socket.",
    }
    for method, first in firsts.items():
        assert inspect.getdoc(method).splitlines()[0] == first
    assert "port" in ClockPub.__init__.__doc__ and "sim_time" in ClockPub.publish.__doc__
    assert "ZeroMQ" in ClockPub.__doc__ and "ZeroMQ" in ClockSub.__doc__


def test_fresh_objects_open_nothing(records):
    pub, sub = ClockPub(), ClockSub(port=6000)
    assert vars(pub) == {
        "port": 5555,
        "context": None,
        "socket": None,
        "start_time": None,
        "enabled": False,
    }
    assert vars(sub) == {
        "port": 6000,
        "context": None,
        "socket": None,
        "last_clock": 0,
        "_offset": 0,
    }
    pub.publish(1.0)
    pub.restart()
    pub.close()
    assert sub.get_clock() == 0
    sub.reset_origin()
    sub.close()
    assert vars(pub)["start_time"] is None and pub.enabled is False and pub.socket is None
    assert sub._offset == 0 and sub.socket is None
    assert records == []


# --- ClockPub --------------------------------------------------------------------------


def test_start_binds_every_interface(records, track):
    port = free_port()
    pub = started_pub(track, port)
    assert records == [("INFO", f"Clock publisher started on port {port}")]
    assert type(pub.start_time) is float
    assert isinstance(pub.context, zmq.Context) and pub.context is not zmq.Context.instance()
    assert pub.socket.type == zmq.PUB
    assert pub.socket.getsockopt_string(zmq.LAST_ENDPOINT) == f"tcp://0.0.0.0:{port}"


@pytest.mark.parametrize(
    "value, text",
    [
        (12.345, "12345"),
        (1.001, "1000"),  # the double product lies just below 1001
        (1.005, "1004"),
        (-2.5e-3, "-2"),  # toward zero
        (4e-4, "0"),
        (-4e-4, "0"),
        (3, "3000"),
        (10**30, "1" + "0" * 33),  # integers stay exact
        (np.float64(12.345), "12345"),
        (np.int64(3), "3000"),
    ],
)
def test_message_text(peers, track, value, text):
    pub = started_pub(track)
    peer = peers.sub(pub.port)
    assert frames_after_warmup(pub, peer, value) == [[text.encode()]]


@pytest.mark.parametrize(
    "value, error",
    [
        (math.nan, "cannot convert float NaN to integer"),
        (math.inf, "cannot convert float infinity to integer"),
        (-math.inf, "cannot convert float infinity to integer"),
        (1e306, "cannot convert float infinity to integer"),  # the product overflows
        (None, "unsupported operand type(s) for *: 'NoneType' and 'int'"),
    ],
)
def test_publish_failure_is_logged_and_sends_nothing(peers, track, records, value, error):
    pub = started_pub(track)
    peer = peers.sub(pub.port)
    del records[:]
    assert frames_after_warmup(pub, peer, value, 5) == [[b"5000"]]
    assert records == [("WARNING", "Clock publish failed: " + error)]


class StubSocket:
    def __init__(self, error=None):
        self.error, self.calls = error, []

    def send_string(self, *args):
        self.calls.append(args)
        if self.error:
            raise self.error


@pytest.mark.parametrize(
    "error, logged",
    [
        (None, []),
        (zmq.Again(), []),  # would block: dropped without a word
        (
            zmq.ZMQError(zmq.EFSM),
            [("WARNING", "Clock publish failed: " + str(zmq.ZMQError(zmq.EFSM)))],
        ),
    ],
)
def test_publish_send_is_non_blocking(records, error, logged):
    pub = ClockPub()
    pub.enabled, pub.socket = True, StubSocket(error)
    assert pub.publish(sim_time=2.5) is None
    assert pub.socket.calls == [("2500", zmq.NOBLOCK)]
    assert records == logged


def test_publish_needs_enabled_and_socket(records):
    pub = ClockPub()
    pub.socket = StubSocket()
    pub.publish(1.0)  # not enabled
    pub.enabled, sock, pub.socket = True, pub.socket, None
    pub.publish(1.0)  # no socket
    assert sock.calls == [] and records == []


class Interrupting:
    def __mul__(self, other):
        raise KeyboardInterrupt


def test_publish_lets_interrupts_through(records):
    pub = ClockPub()
    pub.enabled, pub.socket = True, StubSocket()
    with pytest.raises(KeyboardInterrupt):
        pub.publish(Interrupting())
    assert records == []


def test_start_on_a_port_in_use(peers, track, records):
    port = peers.socket(zmq.PUB).bind_to_random_port("tcp://*")
    with pytest.raises(zmq.ZMQError) as expected:
        peers.socket(zmq.PUB).bind(f"tcp://*:{port}")
    pub = ClockPub(port)
    track(pub)
    assert pub.start() is None
    assert records == [("ERROR", f"Failed to start clock publisher: {expected.value}")]
    assert pub.enabled is False and pub.start_time is None
    assert isinstance(pub.context, zmq.Context) and pub.socket.type == zmq.PUB
    pub.publish(1.0)
    pub.restart()
    assert len(records) == 1 and pub.start_time is None
    context, sock = pub.context, pub.socket
    pub.close()
    assert sock.closed and context.closed
    assert pub.context is context and pub.socket is sock


# The library would bind 4464, 65535, 5555 and 1000 for the first four.
BAD_PORTS = [70000, -1, "5555x", 1000.0, 65536, "not-a-port", "", "*", None]


@pytest.mark.parametrize("port", BAD_PORTS)
def test_start_on_an_unusable_port(track, records, port):
    pub = ClockPub(port)
    track(pub)
    pub.start()
    assert pub.enabled is False and pub.socket.getsockopt(zmq.LAST_ENDPOINT) == b""
    assert records == [
        ("ERROR", f"Failed to start clock publisher: Invalid argument (addr='tcp://*:{port}')")
    ]


@pytest.mark.parametrize("port", BAD_PORTS)
def test_sub_start_on_an_unusable_port(track, port):
    sub = ClockSub(port)
    track(sub)
    with pytest.raises(zmq.ZMQError, match="Invalid argument") as e:
        sub.start()
    assert e.value.errno == zmq.EINVAL
    assert sub.socket.getsockopt(zmq.LAST_ENDPOINT) == b""
    assert sub.get_clock() == 0  # the unconnected socket just never yields a message


class StubLogger:
    def __init__(self):
        self.errors = []

    def info(self, text):
        raise RuntimeError("sink down")

    def error(self, text):
        self.errors.append(text)


def test_start_guard_covers_its_log_call(monkeypatch, track):
    stub = StubLogger()
    monkeypatch.setattr(clock, "logger", stub)
    pub = ClockPub(free_port())
    track(pub)
    pub.start()
    assert stub.errors == ["Failed to start clock publisher: sink down"]
    assert pub.enabled is False and type(pub.start_time) is float


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_start_lets_interrupts_through(monkeypatch, records, error):
    class Zmq:
        def Context(self):
            raise error

    monkeypatch.setattr(clock, "zmq", Zmq())
    pub = ClockPub()
    with pytest.raises(error):
        pub.start()
    assert records == [] and pub.context is None


def test_restart_close_and_start_again(peers, track, records, monkeypatch):
    pub = started_pub(track)
    peer = peers.sub(pub.port)
    sock = pub.socket

    class Clock:
        @staticmethod
        def time():
            return 123.0

    monkeypatch.setattr(clock, "time", Clock)
    del records[:]
    pub.restart()
    assert pub.start_time == 123.0 and records == [("INFO", "Clock publisher restarted")]
    assert pub.socket is sock
    assert frames_after_warmup(pub, peer, 1.0) == [[b"1000"]]

    old_context = pub.context
    pub.close()
    pub.close()  # a second close is harmless
    assert pub.enabled is False and sock.closed and old_context.closed
    assert pub.socket is sock and pub.start_time == 123.0
    del records[:]
    pub.publish(2.0)
    pub.restart()
    assert records == [] and pub.start_time == 123.0

    monkeypatch.undo()
    pub.start()  # same port: the closed socket released it
    assert pub.enabled and pub.socket is not sock and pub.context is not old_context
    assert frames_after_warmup(pub, peer, 2.0) == [[b"2000"]]


# --- ClockSub --------------------------------------------------------------------------


def test_sub_start_without_publisher(track, records):
    port = free_port()
    sub = ClockSub(port)
    track(sub)
    assert sub.start() is None
    assert records == [("INFO", f"Clock subscriber started, connecting to port {port}")]
    assert isinstance(sub.context, zmq.Context) and sub.context is not zmq.Context.instance()
    assert sub.socket.type == zmq.SUB
    assert sub.socket.getsockopt(zmq.RCVTIMEO) == 10
    assert sub.socket.getsockopt_string(zmq.LAST_ENDPOINT) == f"tcp://127.0.0.1:{port}"
    sub.last_clock = 70
    assert [sub.get_clock() for _ in range(5)] == [70] * 5  # nothing to read: no wait


def test_origin_rules(peers, track):
    pub, sub = started_sub(peers, track)
    for m in ("100", "250", "400"):
        pub.send_string(m)
    assert read_until(sub, 400) == 400 and sub._offset == 0

    sub.reset_origin()
    assert sub._offset == 400 and sub.get_clock() == 0
    pub.send_string("1400")
    assert read_until(sub, 1400) == 1000

    sub._offset = 1000  # back below the origin: the origin follows it down
    pub.send_string("300")
    assert read_until(sub, 300) == 0 and sub._offset == 300
    pub.send_string("500")
    assert read_until(sub, 500) == 200

    sub._offset, sub.last_clock = 100, 900  # back, but not below the origin
    pub.send_string("500")
    assert read_until(sub, 500) == 400 and sub._offset == 100


@pytest.mark.parametrize(
    "text, value",
    [(" 42", 42), ("+42", 42), ("42\n", 42), ("4_2", 42), ("-7", -7), ("1" + "0" * 30, 10**30)],
)
def test_int_literals_accepted(peers, track, text, value):
    pub, sub = started_sub(peers, track)
    pub.send_string(text)
    read_until(sub, value)
    assert type(sub.last_clock) is int


@pytest.mark.parametrize(
    "frame, error, message",
    [
        (b"12.5", ValueError, "invalid literal for int() with base 10: '12.5'"),
        (b"", ValueError, "invalid literal for int() with base 10: ''"),
        (b"\xff\xfe", UnicodeDecodeError, None),
    ],
)
def test_bad_message_raises_and_the_queue_goes_on(peers, track, frame, error, message):
    pub, sub = started_sub(peers, track)
    pub.send_string("7")
    assert read_until(sub, 7) == 7
    sub._offset = 2
    for f in (b"5", frame, b"9"):
        pub.send(f)
    exc = raise_on_read(sub)
    assert type(exc) is error
    if message:
        assert str(exc) == message
    assert sub.last_clock == 5  # read before the bad one, in this call or an earlier one
    assert read_until(sub, 9) == 7


def test_close_then_reads_raise(peers, track):
    pub, sub = started_sub(peers, track)
    pub.send_string("300")
    read_until(sub, 300)
    sub.reset_origin()
    sock, context = sub.socket, sub.context
    sub.close()
    sub.close()
    assert sock.closed and context.closed and sub.socket is sock and sub.context is context
    for call in (sub.get_clock, sub.reset_origin, sub._drain_messages):
        with pytest.raises(zmq.ZMQError):
            call()
    assert sub.last_clock == 300 and sub._offset == 300

    sub.start()  # starts afresh on new objects
    assert sub.socket is not sock and not sub.socket.closed


# --- both ends -------------------------------------------------------------------------


def test_publisher_to_subscriber(track):
    pub = started_pub(track)
    sub = ClockSub(pub.port)
    track(sub)
    sub.start()
    deadline = time.monotonic() + DEADLINE
    while sub.get_clock() != 5000:
        pub.publish(5.0)
        sub.socket.poll(20)
        assert time.monotonic() < deadline, "no clock message arrived"
    sub.reset_origin()
    assert sub._offset == 5000 and sub.get_clock() == 0
    pub.publish(6.5)
    assert read_until(sub, 6500) == 1500
    pub.publish(0.25)  # the simulation went back below the origin
    assert read_until(sub, 250) == 0 and sub._offset == 250
    pub.publish(1.0)
    assert read_until(sub, 1000) == 750
