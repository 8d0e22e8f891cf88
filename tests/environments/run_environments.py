#!/usr/bin/python3
"""Runs the environments scenario, once as a C++ program built against the installed package and once
as a Python program on tessellpy, under each set-up that users' machines and programs have, against
the reference server. Every set-up reports PASS, FAIL (with the reasons) or SKIP (with the reason the
machine cannot give it) for each program; the exit status is 1 when any failed.

    run_environments.py --build-dir DIR --server PROGRAM [--only NAME[,NAME...]]

Every child process runs under a time-out; the whole run takes a few minutes on a loaded machine.
"""
import argparse
import contextlib
import fcntl
import json
import os
import pathlib
import random
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
PYTHON = "/usr/bin/python3"
DEBIAN_HOSTS = ("127.0.0.1\tlocalhost\n"
                "::1\t\tlocalhost ip6-localhost ip6-loopback\n"
                "ff02::1\t\tip6-allnodes\n"
                "ff02::2\t\tip6-allrouters\n")
# A library warning about the read the scenario passes without samples, in C++ and in Python.
BAD_READ_WARNING = re.compile(r"pass_read.*ReadHolder object")
TRACE_LINE = re.compile(r"^\d+\.\d{3}ms  thread:0x[0-9a-f]+ \S.* \[[A-Z]+\]")
UNPRIVILEGED_ID = 47000 + os.getpid() % 1000


class Skip(Exception):
    """The machine cannot give this set-up."""


def slowness():
    """How many times longer than on an idle machine a thread may now wait for a CPU (1 to 8)."""
    return min(8.0, 1.0 + os.getloadavg()[0] / (os.cpu_count() or 1))


class Run:
    """One finished child process: its status, its standard error and how long it took."""

    def __init__(self, status, stderr, seconds, timed_out):
        self.status = status
        self.stderr = stderr
        self.seconds = seconds
        self.timed_out = timed_out

    def problems(self, expect_warning=True):
        """What is wrong with a scenario's run: it must pass, and the bad read's warning reach stderr."""
        if self.timed_out:
            return [f"did not end within {self.seconds:.0f} s (killed); stderr ends: {self.tail()}"]
        if self.status != 0 or "scenario passed" not in self.stderr:
            failures = self.stderr.split("scenario FAILED:\n", 1)
            if len(failures) == 2:
                return [line for line in failures[1].splitlines() if line.strip()][:12]
            return [f"exit status {self.status}: {self.tail()}"]
        if expect_warning and not BAD_READ_WARNING.search(self.stderr):
            return ["the library's warning about the refused read did not reach stderr"]
        return []

    def tail(self, lines=6):
        kept = [line for line in self.stderr.splitlines() if line.strip()]
        return " | ".join(kept[-lines:])[-900:]


def run(command, timeout, env=None, stdout=subprocess.DEVNULL, preexec=None):
    """Runs `command` in a session of its own; the whole session is killed when it outlasts `timeout`."""
    start = time.monotonic()
    with tempfile.TemporaryFile() as stderr:
        process = subprocess.Popen(command, stdout=stdout, stderr=stderr, env=env, start_new_session=True,
                                   preexec_fn=preexec)
        timed_out = False
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, 9)
            process.wait()
        stderr.seek(0)
        text = stderr.read().decode(errors="replace")
    return Run(process.returncode, text, time.monotonic() - start, timed_out)


class Server:
    """A reference server on 127.0.0.1, on a port it picks."""

    def __init__(self, program, folder, *options):
        self.log_path = pathlib.Path(folder) / f"server-{time.monotonic_ns()}.log"
        self._log = open(self.log_path, "w")
        self.process = subprocess.Popen([program, "--address", "tcp://127.0.0.1:*", *options], stdout=self._log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 20 * slowness()
        while not (found := re.search(r"listening on tcp://127\.0\.0\.1:(\d+)", self.log_path.read_text())):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the reference server did not start: " + self.log_path.read_text())
            time.sleep(0.02)
        self.port = int(found.group(1))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


class Runner:
    """The scenario programs, their inputs and the set-ups that wrap them."""

    def __init__(self, args, work):
        self.server_program = args.server
        self.module_dir = str(pathlib.Path(args.build_dir) / "python" / "module")
        self.work = pathlib.Path(work)
        self.reference = self.work / "reference.fa"
        self.cpp = str(self.work / "scenario" / "environment_scenario")
        self.plugin_host = str(self.work / "scenario" / "plugin_host")
        self.lookup_plugin = str(self.work / "scenario" / "liblookup_plugin.so")
        self.results = []
        # A user of its own reads the inputs and writes its SAM files here.
        self.work.chmod(0o755)
        self.out = self.work / "out"
        self.out.mkdir(mode=0o777)
        self.out.chmod(0o777)
        write_reference(self.reference)
        self.build_cpp(args.build_dir)

    def build_cpp(self, build_dir):
        prefix = self.work / "prefix"
        steps = [["cmake", "--install", build_dir, "--component", "vexil_client", "--prefix", str(prefix)],
                 ["cmake", "-S", str(HERE / "scenario"), "-B", str(self.work / "scenario"), "-G", "Ninja",
                  f"-DCMAKE_PREFIX_PATH={prefix}", f"-DVEXIL_EXAMPLES_DIR={ROOT / 'examples'}"],
                 ["cmake", "--build", str(self.work / "scenario")]]
        for step in steps:
            done = subprocess.run(step, capture_output=True, text=True, timeout=900)
            if done.returncode != 0:
                raise RuntimeError(f"{' '.join(step)} failed:\n{done.stdout[-3000:]}{done.stderr[-3000:]}")

    def command(self, language, address, *options, sam="scenario.sam"):
        """The scenario's command line in `language` ("C++" or "Python")."""
        # A scenario takes a second or two; its own waits end at --wait-s.
        wait_s = str(int(20 * slowness()))
        common = ["--address", address, "--reference", str(self.reference), "--sam", str(self.out / sam),
                  "--wait-s", wait_s, *options]
        if "--bound-s" not in options:
            # Destruction is due within one query_timeout (2 s).
            common += ["--bound-s", f"{2 + 2 * slowness():.1f}"]
        if language == "C++":
            return [self.cpp, *common]
        return [PYTHON, str(HERE / "scenario.py"), "--module-dir", self.module_dir, *common]

    def timeout(self):
        """A scenario's whole run: its waits (a forked child's among them) and the checks around them."""
        return 30 + 40 * slowness()

    def report(self, setup, language, problems):
        verdict = "PASS" if not problems else "FAIL"
        self.results.append((setup, language, verdict))
        print(f"{setup:<22} {language:<7} {verdict}", flush=True)
        for problem in problems:
            print(f"    {problem}", flush=True)

    def skip(self, setup, reason):
        self.results.append((setup, "-", "SKIP"))
        print(f"{setup:<22} {'-':<7} SKIP: {reason}", flush=True)


def write_reference(path):
    rng = random.Random(11)
    with open(path, "w") as fasta:
        for name in ("env_chr1", "env_chr2"):
            bases = "".join(rng.choice("ACGT") for _ in range(100_000))
            fasta.write(f">{name}\n" + "".join(bases[i:i + 60] + "\n" for i in range(0, len(bases), 60)))


# ---- Private files over /etc in a mount namespace of the scenario's own ----

BIND_AND_EXEC = 'while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 77; shift 2; done; shift; exec "$@"'


def with_private_files(binds, command):
    """`command` in a private mount namespace where each (file, target) of `binds` is bound over its target."""
    pairs = [part for source, target in binds for part in (str(source), target)]
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", BIND_AND_EXEC, "sh", *pairs, "--",
            *command]


def check_private_files(runner, binds):
    done = run(with_private_files(binds, ["true"]), 30)
    if done.status != 0:
        raise Skip("no private mount namespace here (unshare or a bind mount over /etc was refused): "
                   + done.tail(2))


def hosts_file(runner, extra=""):
    path = runner.work / f"hosts-{len(extra)}"
    path.write_text(DEBIAN_HOSTS + extra)
    return path


# ---- The set-ups ----

def setup_hosts_file(runner, name):
    """Debian's default hosts file (localhost is 127.0.0.1 and ::1), the server on 127.0.0.1 only."""
    binds = [(hosts_file(runner), "/etc/hosts")]
    check_private_files(runner, binds)
    with Server(runner.server_program, runner.work) as server:
        for language in ("C++", "Python"):
            command = runner.command(language, f"tcp://localhost:{server.port}", sam=f"{name}-{language}.sam")
            runner.report(name, language, run(with_private_files(binds, command), runner.timeout()).problems())


def setup_decimal_comma(runner, name):
    """The host takes de_DE.UTF-8 (decimal comma) from the environment, generated into a private folder;
    every class is traced to stdout, whose lines and the state report keep their decimal points."""
    locales = runner.work / "locales"
    locales.mkdir(exist_ok=True)
    made = run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")], 120 * slowness())
    if not (locales / "de_DE.UTF-8").exists():
        raise Skip(f"localedef could not make de_DE.UTF-8: {made.tail(2)}")
    config = runner.work / "trace-all.cfg"
    config.write_text("* stdout\n")
    env = dict(os.environ, LOCPATH=str(locales), LANG="de_DE.UTF-8", LC_ALL="de_DE.UTF-8",
               ZEV_BASECALL_TRACE_CONFIG=str(config))
    env.pop("ZEV_BASECALL_TRACE_FOLDER", None)
    with Server(runner.server_program, runner.work) as server:
        for language in ("C++", "Python"):
            state = runner.out / f"{name}-{language}.json"
            command = runner.command(language, f"tcp://127.0.0.1:{server.port}", "--locale", "--state", str(state),
                                     sam=f"{name}-{language}.sam")
            with open(runner.out / f"{name}-{language}.trace", "w+") as trace:
                problems = run(command, runner.timeout(), env=env, stdout=trace).problems()
                trace.seek(0)
                problems += trace_line_problems(trace.read())
            try:
                json.loads(state.read_text())
            except (OSError, ValueError) as error:
                problems.append(f"the state report is not JSON: {error}")
            runner.report(name, language, problems)


def setup_host_boost_log(runner, name):
    """The C++ host's own Boost.Log core filter (severity >= info) and sink; a Python host has none.
    A library on the system's shared Boost.Log shares the host's core, whose filter then drops the
    library's warnings (as the README says)."""
    shared = os.environ.get("VEXIL_BOOST_LOG") == "shared"
    with Server(runner.server_program, runner.work) as server:
        command = runner.command("C++", f"tcp://127.0.0.1:{server.port}", "--host-log", sam=f"{name}.sam")
        result = run(command, runner.timeout())
        problems = result.problems(expect_warning=not shared)
        if shared and BAD_READ_WARNING.search(result.stderr):
            problems.append("the library's warning passed the host's core filter in a shared core")
        runner.report(name, "C++", problems)


def setup_fork_beside_threads(runner, name):
    """Parent threads keep connecting clients (to a name) while forked children each run the scenario."""
    with Server(runner.server_program, runner.work) as server:
        for language in ("C++", "Python"):
            command = runner.command(language, f"tcp://localhost:{server.port}", "--fork-children", "6",
                                     "--connecting-threads", "3", sam=f"{name}-{language}.sam")
            runner.report(name, language, run(command, runner.timeout()).problems(expect_warning=False))


def setup_many_clients(runner, name):
    """32 client processes at once on a server with little room for each."""
    with Server(runner.server_program, runner.work, "--max-reads-per-client", "3", "--calling-threads", "1") as server:
        address = f"tcp://127.0.0.1:{server.port}"
        results = {}

        def one(language, number):
            command = runner.command(language, address, "--reads", "12", "--seed", str(number),
                                     sam=f"{name}-{language}-{number}.sam")
            results[(language, number)] = run(command, runner.timeout() * 2)

        threads = [threading.Thread(target=one, args=(language, number))
                   for language in ("C++", "Python") for number in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for language in ("C++", "Python"):
            problems = [f"client {number}: {problem}" for number in range(16)
                        for problem in results[(language, number)].problems()]
            runner.report(name, language, problems)


class SilentNameServer:
    """A UDP socket on port 53 of a loopback address of its own that reads queries and never answers."""

    def __init__(self):
        for _ in range(20):
            self.address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
            self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.socket.bind((self.address, 53))
                break
            except PermissionError as error:
                raise Skip(f"cannot bind a name server's port 53 ({error})") from error
            except OSError:
                self.socket.close()
        else:
            raise Skip("no free loopback address for a name server of our own")
        self.socket.settimeout(0.2)
        self.queries = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.read)
        self.thread.start()

    def read(self):
        while not self.stopping:
            with contextlib.suppress(socket.timeout):
                self.socket.recv(4096)
                self.queries += 1

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.socket.close()


def setup_silent_name_server(runner, name):
    """resolv.conf names a name server that never answers: a name from the hosts file still works, and
    connect to a name that resolves nowhere fails within its bound."""
    name_server = SilentNameServer()
    try:
        resolv = runner.work / "resolv.conf"
        resolv.write_text(f"nameserver {name_server.address}\n")
        binds = [(hosts_file(runner, "127.0.0.1\tvexil-env-server\n"), "/etc/hosts"), (resolv, "/etc/resolv.conf")]
        check_private_files(runner, binds)
        # reconnect_timeout 2 s plus query_timeout 1 s, and a margin for a loaded machine; the
        # resolver's own wait for a silent name server is 10 s (5 s, twice).
        bound = 4 + slowness()
        with Server(runner.server_program, runner.work) as server:
            for language in ("C++", "Python"):
                before = name_server.queries
                command = runner.command(language, f"tcp://vexil-env-server:{server.port}", "--unresolvable",
                                         f"tcp://vexil-nowhere.example:{server.port}", "--bound-s", f"{bound:.1f}",
                                         sam=f"{name}-{language}.sam")
                problems = run(with_private_files(binds, command), runner.timeout()).problems()
                if name_server.queries == before:
                    problems.append("the silent name server got no query: the set-up was not in effect")
                runner.report(name, language, problems)
    finally:
        name_server.stop()


def setup_plugin_unloaded_during_lookup(runner, name):
    """A plugin linked as the README says connects to a name that no name server answers for; its host
    unloads it while the lookup goes on (the plugin ending its client first) and loads it again: the
    host goes on, and the plugin and the library are unmapped after each unload. With the system's
    shared Boost.Log they stay mapped: its libboost_log, which glibc never unloads (it has unique
    symbols), binds some of its relocations to the plugin's copies of Boost's inline code."""
    stays_mapped = os.environ.get("VEXIL_BOOST_LOG") == "shared"
    name_server = SilentNameServer()
    try:
        resolv = runner.work / "resolv-plugin.conf"
        resolv.write_text(f"nameserver {name_server.address}\n")
        binds = [(hosts_file(runner), "/etc/hosts"), (resolv, "/etc/resolv.conf")]
        check_private_files(runner, binds)
        problems = []
        for attempt in range(3):
            before = name_server.queries
            command = [runner.plugin_host, runner.lookup_plugin, "tcp://vexil-nowhere.example:5555", "2", "1000"]
            with tempfile.TemporaryFile() as out:
                done = run(with_private_files(binds, command), runner.timeout(), stdout=out)
                out.seek(0)
                printed = out.read().decode(errors="replace")
            if done.timed_out or done.status != 0:
                problems.append(f"host run {attempt + 1}: ended with status {done.status}"
                                f"{' (killed: too slow)' if done.timed_out else ''}: {done.tail(3)}")
            elif "still_mapped 0" not in printed and not stays_mapped:
                problems.append(f"host run {attempt + 1}: the plugin or the library stayed loaded: {printed.strip()}")
            if name_server.queries == before:
                problems.append(f"host run {attempt + 1}: the silent name server got no query: "
                                "the set-up was not in effect")
        runner.report(name, "C++", problems)
    finally:
        name_server.stop()


def setup_tight_address_space(runner, name):
    """Clients connecting at once, a thread each, under ulimit -s unlimited and a tight ulimit -v: with
    4 GiB all 21 connect; with 2 GiB each of 20 connects or fails naming what it lacked (a thread, room
    for its allocations), and the process is never aborted."""
    cases = [("-v 4 GiB, 21 at once", 4 << 30, ["--clients-at-once", "21", "--all-connect"]),
             ("-v 2 GiB, 20 at once", 2 << 30, ["--clients-at-once", "20"])]
    with Server(runner.server_program, runner.work) as server:
        for label, address_space, options in cases:
            command = runner.command("C++", f"tcp://127.0.0.1:{server.port}", *options,
                                     sam=f"{name}-{label.split(',')[0].replace(' ', '')}.sam")
            problems = []
            for attempt in range(3):
                done = run(command, runner.timeout(),
                           preexec=limits(RLIMIT_AS=address_space, RLIMIT_STACK=resource.RLIM_INFINITY))
                problems += [f"run {attempt + 1}: {problem}" for problem in done.problems(expect_warning=False)]
            runner.report(f"{name} {label}", "C++", problems)


def limits(**values):
    """A function for preexec_fn that sets the given resource limits (soft and hard)."""
    def apply():
        for limit, value in values.items():
            resource.setrlimit(getattr(resource, limit), (value, value))
    return apply


def setup_low_limits(runner, name):
    """Low ulimit -n, -u (as a user of its own) and -v: the scenario passes. Under limits too low for a
    client the scenario may fail, with a clear message, but the process must not be killed (abort)."""
    as_user = ["setpriv", f"--reuid={UNPRIVILEGED_ID}", f"--regid={UNPRIVILEGED_ID}", "--clear-groups", "--"]
    can_switch_user = os.geteuid() == 0 and shutil.which("setpriv") is not None
    cases = [("-n 32", [], limits(RLIMIT_NOFILE=32), True),
             ("-u 32", as_user, limits(RLIMIT_NPROC=32), True),
             ("-v 1 GiB", [], limits(RLIMIT_AS=1 << 30), True),
             ("-n 10", [], limits(RLIMIT_NOFILE=10), False),
             ("-u 4", as_user, limits(RLIMIT_NPROC=4), False),
             ("-v 100 MiB", [], limits(RLIMIT_AS=100 << 20), False)]
    with Server(runner.server_program, runner.work) as server:
        for label, prefix, preexec, must_pass in cases:
            if prefix and not can_switch_user:
                runner.skip(f"{name} {label}", "running as a user of its own needs root and setpriv")
                continue
            for language in ("C++", "Python"):
                command = prefix + runner.command(language, f"tcp://127.0.0.1:{server.port}",
                                                  sam=f"{name}-{label.replace(' ', '')}-{language}.sam")
                done = run(command, runner.timeout(), preexec=preexec)
                if must_pass:
                    problems = done.problems()
                elif done.timed_out:
                    problems = [f"did not end within {done.seconds:.0f} s: {done.tail()}"]
                elif done.status not in (0, 1):
                    problems = [f"ended with status {done.status} instead of a clear failure: {done.tail(3)}"]
                else:
                    problems = []
                runner.report(f"{name} {label}", language, problems)


def read_slowly(pipe, received, chunk=64, pause_s=0.05):
    """Reads `pipe` `chunk` bytes at a time with a pause between reads, until its end."""
    while data := os.read(pipe, chunk):
        received.append(data)
        time.sleep(pause_s)
    os.close(pipe)


def trace_line_problems(text):
    """Every line whole and well formed, none twice, each thread's lines in time order."""
    problems = []
    last = {}
    seen = set()
    lines = text.split("\n")
    if lines and lines[-1] != "":
        problems.append(f"the last trace line is cut short: {lines[-1][:120]!r}")
    for line in lines[:-1]:
        if not TRACE_LINE.match(line):
            problems.append(f"a trace line out of form: {line[:160]!r}")
            break
        if line in seen:
            problems.append(f"a trace line written twice: {line[:160]!r}")
            break
        seen.add(line)
        stamp, thread = line.split()[:2]
        if float(stamp[:-2]) < last.get(thread, 0.0):
            problems.append(f"trace lines of {thread} out of order at {line[:160]!r}")
            break
        last[thread] = float(stamp[:-2])
    return problems


def unreported_losses(text, stderr):
    """Lines whose scope's other end never arrived were dropped: the library's warnings must count at
    least as many dropped lines."""
    balance = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 4 and words[-1] in ("[ENTER]", "[LEAVE]"):
            key = (words[1], words[2])
            balance[key] = balance.get(key, 0) + (1 if words[-1] == "[ENTER]" else -1)
    lost = sum(abs(value) for value in balance.values())
    reported = sum(int(count) for count in re.findall(r"(\d+) trace lines? dropped", stderr))
    if reported < lost:
        return [f"at least {lost} trace lines were lost (scopes entered or left without their other end), "
                f"but the warnings count {reported} dropped"]
    return []


def setup_slow_trace_destination(runner, name):
    """Every class traced to stdout, a pipe of one page read 64 bytes at a time."""
    config = runner.work / "trace.cfg"
    config.write_text("* stdout\n")
    env = dict(os.environ, ZEV_BASECALL_TRACE_CONFIG=str(config))
    env.pop("ZEV_BASECALL_TRACE_FOLDER", None)
    with Server(runner.server_program, runner.work) as server:
        for language in ("C++", "Python"):
            read_end, write_end = os.pipe()
            with contextlib.suppress(OSError):
                fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
            received = []
            reader = threading.Thread(target=read_slowly, args=(read_end, received))
            reader.start()
            command = runner.command(language, f"tcp://127.0.0.1:{server.port}", sam=f"{name}-{language}.sam")
            try:
                done = run(command, runner.timeout(), env=env, stdout=write_end)
            finally:
                os.close(write_end)
            reader.join(timeout=runner.timeout())
            problems = done.problems()
            # The scenario takes a second or two; the exit may give the trace writer 2 s more.
            bound = 10 * slowness()
            if not done.timed_out and done.seconds > bound:
                problems.append(f"took {done.seconds:.1f} s behind the slow trace reader, bound {bound:.1f} s")
            if reader.is_alive():
                problems.append("stdout was still open after the process ended")
            else:
                text = b"".join(received).decode(errors="replace")
                if not text:
                    problems.append("no trace line reached stdout: the set-up was not in effect")
                problems += trace_line_problems(text) + unreported_losses(text, done.stderr)
            runner.report(name, language, problems)


def setup_host_signal_handlers(runner, name):
    """SIGINT and SIGTERM handlers of the host's own, installed before the client: C++ handlers count
    the signals a thread sends all through the scenario; Python's raise, and must interrupt a wait."""
    with Server(runner.server_program, runner.work) as server:
        for language in ("C++", "Python"):
            command = runner.command(language, f"tcp://127.0.0.1:{server.port}", "--signals", "--bound-s",
                                     f"{2 * slowness():.1f}", sam=f"{name}-{language}.sam")
            runner.report(name, language, run(command, runner.timeout()).problems())


class BusyLoops:
    """One busy loop on each of `cpus`, each pinned to its CPU, for as long as the set-up lasts."""

    def __init__(self, cpus):
        self.processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                           preexec_fn=lambda cpu=cpu: os.sched_setaffinity(0, {cpu}))
                          for cpu in cpus]

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for process in self.processes:
            process.kill()
            process.wait()


def setup_busy_cpus(runner, name):
    """A machine with no CPU to spare: every CPU the scenario may use runs a busy loop, with the client
    pinned to one CPU and then free to use all of them; and a machine whose load cannot be read (an empty
    /proc/loadavg). Waits for replies must still end, and the reads come back."""
    cpus = sorted(os.sched_getaffinity(0))
    pinned = cpus[:1]
    empty = runner.work / "empty-loadavg"
    empty.write_text("")
    cases = [("pinned", pinned, []), ("all", cpus, []), ("no load", [], [(empty, "/proc/loadavg")])]
    with Server(runner.server_program, runner.work) as server:
        for label, busy, binds in cases:
            if binds:
                try:
                    check_private_files(runner, binds)
                except Skip as skipped:
                    runner.skip(f"{name} {label}", str(skipped))
                    continue
            with BusyLoops(busy):
                for language in ("C++", "Python"):
                    command = runner.command(language, f"tcp://127.0.0.1:{server.port}",
                                             sam=f"{name}-{label.replace(' ', '')}-{language}.sam")
                    if binds:
                        command = with_private_files(binds, command)
                    preexec = (lambda: os.sched_setaffinity(0, set(pinned))) if label == "pinned" else None
                    done = run(command, runner.timeout(), preexec=preexec)
                    runner.report(f"{name} {label}", language, done.problems())


SETUPS = {
    "hosts_file": setup_hosts_file,
    "decimal_comma": setup_decimal_comma,
    "host_boost_log": setup_host_boost_log,
    "fork_beside_threads": setup_fork_beside_threads,
    "many_clients": setup_many_clients,
    "silent_name_server": setup_silent_name_server,
    "low_limits": setup_low_limits,
    "slow_trace": setup_slow_trace_destination,
    "signal_handlers": setup_host_signal_handlers,
    "busy_cpus": setup_busy_cpus,
    "plugin_unloaded_during_lookup": setup_plugin_unloaded_during_lookup,
    "tight_address_space": setup_tight_address_space,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True, help="the build whose package, module and server are used")
    parser.add_argument("--server", required=True, help="the reference server program")
    parser.add_argument("--only", help="comma-separated set-ups to run: " + ", ".join(SETUPS))
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    chosen = args.only.split(",") if args.only else list(SETUPS)
    if unknown := [name for name in chosen if name not in SETUPS]:
        parser.error(f"unknown set-ups: {', '.join(unknown)}")

    work = tempfile.mkdtemp(prefix="vexil-environments-")
    try:
        try:
            runner = Runner(args, work)
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            print(f"cannot build the C++ scenario against the installed package: {error}", flush=True)
            return 1
        for name in chosen:
            start = time.monotonic()
            try:
                SETUPS[name](runner, name)
            except Skip as reason:
                runner.skip(name, str(reason))
            except Exception as error:  # noqa: BLE001 - one set-up's trouble is its failure, the rest go on
                runner.report(name, "-", [f"the set-up failed: {type(error).__name__}: {error}"])
            print(f"{'':<22} ({time.monotonic() - start:.1f} s)", flush=True)
    finally:
        if args.keep:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    failed = sorted({setup for setup, _, verdict in runner.results if verdict == "FAIL"})
    print(f"\n{sum(verdict == 'PASS' for *_, verdict in runner.results)} passed, "
          f"{sum(verdict == 'FAIL' for *_, verdict in runner.results)} failed, "
          f"{sum(verdict == 'SKIP' for *_, verdict in runner.results)} skipped"
          + (f"; failing set-ups: {', '.join(failed)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
