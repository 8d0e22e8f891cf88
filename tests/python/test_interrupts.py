"""Blocking calls end promptly: on Ctrl-C (SIGINT to a child process) and on disconnect() from a
second thread, leaving the object in the state its docstrings promise."""
import os
import queue
import random
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import tessellpy
from conftest import CONFIG, MODULE_DIR, collect, machine_slowness, make_read, wait_until

result = tessellpy.result
NO_SERVER = "ipc:///nonexistent/tessellpy.sock"
# KeyboardInterrupt is due within 100 ms; the bound leaves room for a loaded machine and is still far
# below what a call that ignores signals takes (seconds to minutes).
PROMPT_S = 1.0


class ChildLines:
    """A child's output lines, split, each awaited within a bound that scales with the machine's
    load: a child that hangs fails the test with what it said so far."""

    def __init__(self, child, bound_s=60):
        self._lines = queue.Queue()
        self._bound_s = bound_s * machine_slowness()
        self.seen = []
        threading.Thread(target=self._read, args=(child.stdout,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._lines.put(line.split())
        self._lines.put(None)

    def __call__(self):
        """The next line; None once the child closed its output."""
        try:
            line = self._lines.get(timeout=self._bound_s)
        except queue.Empty:
            pytest.fail(f"the child said nothing more in {self._bound_s:.0f} s; it said {self.seen}")
        self.seen.append(line)
        return line

    def rest(self):
        return list(iter(self, None))

CHILD = textwrap.dedent("""
    import signal, sys, time
    # A job started in the background by a shell inherits SIGINT ignored, which Python keeps.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import tessellpy
    from conftest import make_read

    def step(name, call):
        try:
            print("blocked", name, flush=True)
            call()
            print("returned", name, flush=True)
        except KeyboardInterrupt:
            print("interrupted", name, time.monotonic(), flush=True)

    def report(name, *values):
        print("state", name, *values, flush=True)

    step("query", lambda: tessellpy.get_server_stats(sys.argv[4], 1000))

    idle = tessellpy.VexilClient(sys.argv[4], "dna_sim_fast")
    idle.set_params({"query_timeout": 250})
    step("connect", idle.connect)
    report("connect", idle.disconnect() == tessellpy.success, idle.get_status() == tessellpy.disconnected)

    client = tessellpy.VexilClient(sys.argv[3], "dna_sim_fast")
    client.set_params({"max_reads_queued": 1})
    assert client.connect() == tessellpy.success
    tag = 1
    # Until the queue stays full: the server refuses every read after the first.
    while client.pass_read(make_read(tag, "ACGT" * 60), 200) == tessellpy.read_accepted:
        tag += 1
    step("pass_read", lambda: client.pass_read(make_read(tag, "ACGT" * 60), 60000))
    # Not passed: its tag is not in flight, so the same read meets a full queue, not bad_read.
    report("pass_read", client.pass_read(make_read(tag, "ACGT" * 60), 0) == tessellpy.queue_full)
    step("finish", lambda: client.finish(0))
    client.disconnect()
    back = sorted(read["read_tag"] for group in client.get_completed_reads() for read in group)
    report("finish", back == list(range(1, tag)))
""")


def test_ctrl_c_interrupts_every_blocking_call_promptly(start_server):
    # The server takes one read and no more, and never returns it: the queue stays full, finish waits.
    server = start_server("--max-reads-per-client", "1",
                          "--fault", "none_pending,request=GET_FIRST_CALLED_BLOCK,count=forever")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(MODULE_DIR), os.path.dirname(__file__),
                              server.address, NO_SERVER], stdout=subprocess.PIPE, text=True)
    next_line = ChildLines(child)
    try:
        states = {}
        for name in ("query", "connect", "pass_read", "finish"):
            while (line := next_line())[0] == "state":
                states[line[1]] = line[2:]
            assert line == ["blocked", name]
            time.sleep(0.5)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            line = next_line()
            assert line[:2] == ["interrupted", name]
            assert float(line[2]) - sent < PROMPT_S, name
        assert child.wait(timeout=60) == 0
        for line in next_line.rest():
            states[line[1]] = line[2:]
        assert states == {"connect": ["True", "True"], "pass_read": ["True"], "finish": ["True"]}
    finally:
        child.kill()
        child.wait()


def run_in_thread(call):
    """Starts call() on a thread; returns a dict that gets its outcome and the time it returned."""
    outcome = {}

    def run():
        outcome["value"] = call()
        outcome["at"] = time.monotonic()

    thread = threading.Thread(target=run)
    thread.start()
    outcome["thread"] = thread
    return outcome


def test_disconnect_from_another_thread_ends_connect(start_server):
    # The server keeps saying it is loading: the library retries for server_file_load_timeout.
    server = start_server("--fault", "loading,request=LOAD_CONFIG,count=forever")
    client = tessellpy.VexilClient(server.address, CONFIG, 2)
    assert client.set_params({"server_file_load_timeout": 2}) == result.success
    connecting = run_in_thread(client.connect)
    wait_until(lambda: client.get_status() == tessellpy.loading_config)
    asked = time.monotonic()
    assert client.disconnect() == result.success
    connecting["thread"].join(timeout=20)
    assert connecting["value"] == result.failed
    assert connecting["at"] - asked < PROMPT_S
    assert repr(client).split("\n") == ["VexilClient(status=disconnected)"] * 2
    assert client.set_params({"client_name": "again"}) == result.success


def test_disconnect_from_another_thread_ends_finish_and_keeps_its_reads(start_server):
    server = start_server("--fault", "none_pending,request=GET_FIRST_CALLED_BLOCK,count=forever")
    client = tessellpy.VexilClient(server.address, CONFIG)
    assert client.connect() == result.success
    tags = [1, 2]
    for tag in tags:
        assert client.pass_read(make_read(tag, "ACGT" * 60), 10000) == tessellpy.read_accepted
    finishing = run_in_thread(lambda: client.finish(0))
    # Once finish has begun the client takes no more reads; a probe taken before that is awaited too.
    probe = 100
    while (outcome := client.pass_read(make_read(probe, "ACGT" * 60), 0)) != tessellpy.not_accepting_reads:
        assert outcome in (tessellpy.read_accepted, tessellpy.queue_full)
        if outcome == tessellpy.read_accepted:
            tags.append(probe)
            probe += 1
        time.sleep(0.01)
    asked = time.monotonic()
    assert client.disconnect() == result.success
    finishing["thread"].join(timeout=30)
    assert finishing["value"] == result.failed
    assert finishing["at"] - asked < PROMPT_S
    back = [read for group in collect(client, len(tags), timeout_s=30) for read in group]
    assert sorted(read["read_tag"] for read in back) == tags
    assert all("sequence" not in read["datasets"] for read in back)


def test_retrying_a_refused_list_passes_every_read_once(start_server):
    # Each batch waits on the server, so a one-slot queue is soon full.
    server = start_server("--fault", "delay,request=PASS_READ_BATCH,delay=300,count=forever")
    client = tessellpy.VexilClient(server.address, CONFIG, 2)
    assert client.set_params({"max_reads_queued": 1}) == result.success
    assert client.connect() == result.success
    reads = [make_read(tag, "ACGT" * 60) for tag in range(1, 41)]
    retries = 0
    for start in range(0, len(reads), 4):
        batch = reads[start:start + 4]
        while (outcome := client.pass_reads(batch, 20)) == tessellpy.queue_full:
            assert len(batch) == 4  # refused whole, left as it was
            retries += 1
        assert outcome == tessellpy.read_accepted
    assert retries > 0
    back = [read["read_tag"] for group in collect(client, len(reads)) for read in group]
    assert sorted(back) == list(range(1, 41))
    assert client.finish(30) == result.success


def test_a_pass_given_no_wait_waits_the_pass_read_timeout_setting(start_server):
    server = start_server("--max-reads-per-client", "1",
                          "--fault", "none_pending,request=GET_FIRST_CALLED_BLOCK,count=forever")
    client = tessellpy.VexilClient(server.address, CONFIG)
    assert client.set_params({"max_reads_queued": 1, "pass_read_timeout": 300}) == result.success
    assert client.connect() == result.success
    tag = 1
    while client.pass_read(make_read(tag, "ACGT" * 60), 200) == tessellpy.read_accepted:
        tag += 1
    started = time.monotonic()
    assert client.pass_reads([make_read(tag, "ACGT" * 60)], 0) == tessellpy.queue_full
    assert 0.25 <= time.monotonic() - started < 5
    client.disconnect()


# Deletes a connected object (or sleeps, as the reference for how Python handles the signal) while
# the server is frozen; the statement after the deletion must not run. With "hooks", Python code runs
# in the deletion: a counting audit hook and a finalizer on the object.
DEALLOCATING = textwrap.dedent("""
    import signal, sys, time, weakref
    sys.path[:0] = [sys.argv[1]]
    import tessellpy
    form, signal_name = sys.argv[3], sys.argv[4]
    if signal_name == "SIGTERM":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    else:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    client = tessellpy.VexilClient(sys.argv[2], "dna_sim_fast", 4)
    client.set_params({"query_timeout": 30000})
    assert client.connect() == tessellpy.success
    if form == "del with hooks":
        events = [0]
        sys.addaudithook(lambda *_: events.__setitem__(0, events[0] + 1))

        def finalized():
            print("finalized", flush=True)
        weakref.finalize(client, finalized)
    print("connected", flush=True)
    sys.stdin.readline()  # the server is frozen now
    try:
        print("blocked", flush=True)
        if form == "sleep":
            time.sleep(60)
        else:
            del client
        print("after", flush=True)
    except KeyboardInterrupt:
        print("caught", time.monotonic(), flush=True)
    finally:
        print("left", time.monotonic(), flush=True)
    print("next", flush=True)
""")


def signalled_run(server, form, signal_name):
    """Runs DEALLOCATING; returns its lines (times dropped), its status and how long after the
    signal it left the try."""
    child = subprocess.Popen([sys.executable, "-c", DEALLOCATING, str(MODULE_DIR), server.address, form, signal_name],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    next_line = ChildLines(child)
    try:
        assert next_line() == ["connected"]
        server.freeze()
        child.stdin.write("\n")
        child.stdin.flush()
        assert next_line() == ["blocked"]
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(getattr(signal, signal_name))
        lines = []
        while (line := next_line() or [])[:1] != ["left"]:
            assert line, lines
            lines.append(line[0])
        left_after = float(line[1]) - sent
        # The clients end in the background (the deletion) or at exit (the sleep).
        server.thaw()
        lines += [line[0] for line in next_line.rest()]
        return lines, child.wait(timeout=60), left_after
    finally:
        server.thaw()
        child.kill()
        child.wait()


@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM"])
def test_a_signal_during_a_deletion_comes_out_of_the_deleting_statement(start_server, signal_name):
    server = start_server()
    expected = signalled_run(server, "sleep", signal_name)[:2]
    assert expected == ((["caught", "next"], 0) if signal_name == "SIGINT" else ([], 3))
    lines, status, left_after = signalled_run(server, "del", signal_name)
    assert (lines, status) == expected
    assert left_after < PROMPT_S * machine_slowness()
    # Neither the hook nor the finalizer takes the exception, and the finalizer runs whole.
    lines, status, left_after = signalled_run(server, "del with hooks", signal_name)
    assert (lines, status) == (["finalized"] + expected[0], expected[1])
    assert left_after < PROMPT_S * machine_slowness()


# The lossy server loses every read, so each pass of the flood thread brings a library warning that
# says how many reads it returned uncalled; the main thread hands them to logging while finish waits.
FLOOD = textwrap.dedent("""
    import logging, os, re, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import tessellpy
    from conftest import make_read

    def lost_in(text):
        return int(re.search(r"(\\d+) read\\(s\\) returned uncalled", text)[1])

    delivered = [0]
    interrupt = {"armed": False, "sent": None}

    class Counting(logging.Handler):
        def emit(self, record):
            delivered[0] += lost_in(record.getMessage())
            # Once a few records have passed the filter, some of them failing.
            if interrupt["armed"] and filtered[0] > 6 and threading.current_thread() is threading.main_thread():
                interrupt["armed"] = False
                interrupt["sent"] = time.monotonic()
                os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C while the records are handed over

    filtered = [0]
    def failing_filter(record):
        filtered[0] += 1
        if filtered[0] % 3 == 0:
            raise ValueError("the filter fails")
        return True

    library = logging.getLogger("tessellpy.library")
    library.propagate = False
    library.addHandler(Counting())
    library.addFilter(failing_filter)

    lossy = tessellpy.VexilClient(sys.argv[4], "dna_sim_fast")
    assert lossy.connect() == tessellpy.success
    passed = [0]
    stop = threading.Event()

    def flood():
        tag = 1
        while not stop.wait(0.1):
            lossy.get_completed_reads()
            batch = [make_read(tag + i, "ACGT" * 60) for i in range(5)]
            tag += len(batch)
            if lossy.pass_reads(batch, 1000) == tessellpy.read_accepted:
                passed[0] += len(batch)

    flooding = threading.Thread(target=flood)
    flooding.start()
    stuck = tessellpy.VexilClient(sys.argv[3], "dna_sim_fast")
    assert stuck.connect() == tessellpy.success
    assert stuck.pass_read(make_read(1, "ACGT" * 60), 10000) == tessellpy.read_accepted
    # Without the interrupt finish would wait for ever.
    watchdog = threading.Timer(30, stuck.disconnect)
    watchdog.start()
    interrupt["armed"] = True
    try:
        print("returned", stuck.finish(0), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - interrupt["sent"], flush=True)
    watchdog.cancel()
    stop.set()
    flooding.join()
    lossy.disconnect()  # the worker has logged its last loss; the call hands it over
    print("passed", passed[0], "delivered", delivered[0], flush=True)
""")


def test_records_handed_over_during_a_wait_neither_hold_up_ctrl_c_nor_get_lost(start_server):
    stuck = start_server("--fault", "none_pending,request=GET_FIRST_CALLED_BLOCK,count=forever")
    lossy = start_server("--fault", "reads_lost,request=GET_FIRST_CALLED_BLOCK,count=forever")
    run = subprocess.run([sys.executable, "-c", FLOOD, str(MODULE_DIR), os.path.dirname(__file__), stuck.address,
                          lossy.address], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    interrupted, counts = run.stdout.splitlines()
    assert interrupted.split()[0] == "interrupted" and float(interrupted.split()[1]) < PROMPT_S, run.stdout
    # A failing filter's records are reported as logging reports a handler's failure, and the others
    # still reach the handler: every lost read is told once, either way.
    reported = [int(n) for n in re.findall(r"Message: 'One or more reads .*?(\d+) read\(s\) returned", run.stderr)]
    assert reported and run.stderr.count("--- Logging error ---") == len(reported)
    assert "ValueError: the filter fails" in run.stderr
    _, passed, _, delivered = counts.split()
    assert int(passed) > 0 and int(delivered) + sum(reported) == int(passed), (counts, reported)


# Two objects, each with 20,000 completed reads waiting in the library; each get_completed_reads is
# interrupted (SIGINT from the test) once it has begun to convert them. Then the first disconnects and
# collects again, and the second is deleted ("del") or left to the interpreter's exit ("exit"), which
# must say how many reads they drop.
INTERRUPTED_COLLECTION = textwrap.dedent("""
    import collections, gc, logging, signal, sys
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import tessellpy
    from conftest import make_read

    class Dropped(logging.Handler):
        def emit(self, record):
            print("dropped", record.getMessage().split(" completed reads")[0].split()[-1], flush=True)
    logging.getLogger("tessellpy").addHandler(Dropped())

    def live_read_dicts():
        return sum(1 for o in gc.get_objects() if type(o) is dict and "read_tag" in o and "datasets" in o)

    template = make_read(0, "ACGT" * 25)
    clients = []
    for first in (1, 100001):
        client = tessellpy.VexilClient(sys.argv[3], "dna_sim_fast")
        assert client.connect() == tessellpy.success
        for start in range(first, first + 20000, 1000):
            batch = [dict(template, read_tag=tag, read_id=str(tag)) for tag in range(start, start + 1000)]
            while client.pass_reads(batch, 10000) != tessellpy.read_accepted:
                pass
        assert client.finish(300) == tessellpy.success
        clients.append(client)
    del template, batch, client

    def converting(phase, info):
        # Once, at the first collection the conversion's objects bring about: then no more Python
        # code runs in the call, which would swallow the interrupt as a collector callback's.
        gc.callbacks.remove(converting)
        print("converting", flush=True)

    def interrupt(signum, frame):
        # Not in the callback, whose exception the collector would swallow: again a moment later,
        # once the callback has returned to the call.
        while frame is not None and frame.f_code is not converting.__code__:
            frame = frame.f_back
        if frame is None:
            raise KeyboardInterrupt
        signal.setitimer(signal.ITIMER_REAL, 0.001)
    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGALRM, interrupt)

    def interrupted(client):
        stage = "before"
        try:
            gc.callbacks.append(converting)
            stage = "in the call"
            client.get_completed_reads()
            stage = "after"
            signal.pause()
        except KeyboardInterrupt:
            return stage

    stage = interrupted(clients[0])
    clients[0].disconnect()
    seen = collections.Counter(read["read_tag"] for group in clients[0].get_completed_reads() for read in group)
    print("first", stage, len(seen), set(seen.values()), min(seen, default=0), max(seen, default=0), flush=True)
    stage = interrupted(clients[1])
    kept = live_read_dicts()
    if sys.argv[4] == "exit":
        print("second", stage, kept, flush=True)
        sys.exit(0)
    del clients[1]
    gc.collect()  # the interrupt's traceback may hold the object in a cycle
    print("second", stage, kept, live_read_dicts(), flush=True)
""")


@pytest.mark.parametrize("end", ["del", "exit"])
def test_an_interrupted_collection_keeps_every_read_for_the_next_call(server, end):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_COLLECTION, str(MODULE_DIR), os.path.dirname(__file__),
                              server.address, end], stdout=subprocess.PIPE, text=True)
    next_line = ChildLines(child)
    try:
        lines = []
        for _ in range(2):
            assert next_line() == ["converting"], next_line.seen
            time.sleep(0.005)  # converting 20,000 reads takes 0.1 s or more
            child.send_signal(signal.SIGINT)
            lines.append(next_line())
        first, *rest = lines + next_line.rest()
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        child.wait()
    # Every read back exactly once, disconnected or not.
    assert first == ["first", "in", "the", "call", "20000", "{1}", "1", "20000"]
    # The second object's reads are dropped with it, and said so; what its call had converted is freed.
    second = rest[1 if end == "del" else 0]
    assert rest[0 if end == "del" else 1] == ["dropped", "20000"] and len(rest) == 2, rest
    assert second[:4] == ["second", "in", "the", "call"] and int(second[4]) > 0, second
    assert end == "exit" or second[5] == "0", second


# Passes reads and collects them, with SIGINT from the test at random moments, until the test says
# stop (SIGUSR1); then collects the rest. A list whose pass was interrupted is passed again, as the
# docstring says.
INTERRUPTED_LOOP = textwrap.dedent("""
    import collections, logging, operator, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    stop = []
    signal.signal(signal.SIGUSR1, lambda *_: stop.append(True))
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import tessellpy
    from conftest import make_read

    refusals = []
    class Refusals(logging.Handler):
        def emit(self, record):
            refusals.append(record.getMessage())
    logging.getLogger("tessellpy").addHandler(Refusals())

    client = tessellpy.VexilClient(sys.argv[3], "dna_sim_fast", 2)
    assert client.connect() == tessellpy.success
    template = make_read(0, "ACGT" * 25)
    interrupts = collections.Counter()
    collected = []
    passed = 0
    batch = None
    print("running", flush=True)
    while True:
        stage = "elsewhere"
        held = len(collected)
        try:
            # Until the last list passed is settled too.
            if stop and batch is None:
                break
            if batch is None:
                batch = [dict(template, read_tag=tag, read_id=str(tag)) for tag in range(passed + 1, passed + 101)]
                retried = False
            stage = "pass_reads"
            outcome = client.pass_reads(batch, 100)
            stage = "elsewhere"
            # bad_read on a list passed again: taken by the interrupted pass.
            assert outcome != tessellpy.bad_read or (retried and "is already in flight" in refusals[-1])
            if outcome in (tessellpy.read_accepted, tessellpy.bad_read):
                passed += 100  # no call in between that a signal could interrupt
                batch = None
            stage = "get_completed_reads"
            # Kept from C: Python raises an interrupt that comes just after a call returned in place
            # of its result, which the module cannot keep. Here it comes after the list is kept.
            collected.extend(map(operator.methodcaller("get_completed_reads"), [client]))
        except KeyboardInterrupt:
            if len(collected) > held:
                stage = "elsewhere"
            interrupts[stage] += 1
            retried = stage == "pass_reads"
            print("interrupted", stage, flush=True)
    assert client.finish(300) == tessellpy.success
    collected.append(client.get_completed_reads())
    seen = collections.Counter(read["read_tag"] for reads in collected for group in reads for read in group)
    print(passed, len(seen), set(seen.values()), min(seen), max(seen), dict(interrupts), flush=True)
""")


def test_interrupts_at_random_moments_of_a_pass_and_collect_loop_lose_no_read(server):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_LOOP, str(MODULE_DIR), os.path.dirname(__file__),
                              server.address], stdout=subprocess.PIPE, text=True)
    next_line = ChildLines(child)
    rng = random.Random()
    try:
        assert next_line() == ["running"]
        # Until a few came out of the call this is about; most come out of pass_reads.
        collections_interrupted = 0
        for _ in range(300):
            time.sleep(rng.uniform(0.01, 0.1))
            child.send_signal(signal.SIGINT)
            line = next_line()
            assert line and line[0] == "interrupted", next_line.seen
            collections_interrupted += line[1] == "get_completed_reads"
            if collections_interrupted == 4:
                break
        child.send_signal(signal.SIGUSR1)
        passed, seen, counts, low, high, *where = next_line()
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        child.wait()
    assert collections_interrupted == 4
    assert (seen, counts, low, high) == (passed, "{1}", "1", passed), where
