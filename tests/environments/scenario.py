#!/usr/bin/python3
"""One user's session with tessellpy, as a Python host runs it: connects, passes reads singly and in
lists (and one bad read, whose warning must reach stderr), finishes, checks that every read came back
called to exactly its source sequence and aligned where it came from, has samtools read the SAM
lines, and drops the client. The host set-up options make the process what some users' programs
are: a host locale, signal handlers of its own that raise, forked children beside threads that keep
connecting clients.

    scenario.py --module-dir DIR --address ADDRESS --reference FASTA --sam FILE [options]

Prints "scenario passed" and exits 0, or names each failure on stderr and exits 1. Only stderr is
written: stdout may be the library's trace destination.
"""
import argparse
import locale
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np

LEVELS = np.array([70.0, 90.0, 110.0, 130.0])
DAQ_OFFSET = 10.0
DAQ_SCALING = 0.5
COMPLEMENT = str.maketrans("ACGT", "TGCA")


class HostSignal(Exception):
    """What the host's own handlers raise."""


def load_fasta(path):
    contigs = []
    for line in open(path):
        if line.startswith(">"):
            contigs.append([line[1:].split()[0], []])
        elif contigs:
            contigs[-1][1].append(line.strip().upper())
    return [(name, "".join(parts)) for name, parts in contigs]


class Simulator:
    """Reads cut from the reference, forward or reverse, as raw signal the server calls back exactly."""

    def __init__(self, contigs, stride, seed):
        self.contigs = contigs
        self.stride = stride
        self.rng = np.random.default_rng(seed)
        self.sources = {}

    def make(self, tag):
        contig = int(self.rng.integers(len(self.contigs)))
        name, bases = self.contigs[contig]
        length = int(np.exp(self.rng.uniform(np.log(300), np.log(3000))))
        start = int(self.rng.integers(0, len(bases) - length))
        reverse = bool(self.rng.integers(2))
        sequence = bases[start:start + length]
        if reverse:
            sequence = sequence.translate(COMPLEMENT)[::-1]
        self.sources[tag] = (sequence, name, start + 1, reverse)
        levels = LEVELS[np.array(["ACGT".index(base) for base in sequence])]
        current = np.repeat(levels, self.stride) + self.rng.uniform(-6, 6, len(sequence) * self.stride)
        raw = np.round(current / DAQ_SCALING - DAQ_OFFSET).astype(np.int16)
        return {"read_tag": tag, "read_id": f"env_read_{tag}", "raw_data": raw, "daq_offset": DAQ_OFFSET,
                "daq_scaling": DAQ_SCALING}


class Checker:
    """Every read back once, called to its source sequence and aligned where it came from."""

    def __init__(self, sources):
        self.sources = sources
        self.returned = set()
        self.sam_lines = []
        self.problems = []

    def check(self, groups):
        for group in groups:
            for read in group:
                self.check_read(read)

    def check_read(self, read):
        tag = read["read_tag"]
        if tag not in self.sources or tag in self.returned:
            self.problems.append(f"read {tag} returned but not outstanding")
            return
        self.returned.add(tag)
        sequence, contig, position, reverse = self.sources[tag]
        if read["datasets"].get("sequence") != sequence:
            self.problems.append(f"read {tag} " + ("called to another sequence" if "sequence" in read["datasets"]
                                                   else "returned uncalled"))
            return
        record = read["metadata"].get("alignment_sam_record", "")
        fields = record.split("\t")
        if len(fields) < 4 or fields[2] != contig or int(fields[3]) != position or \
                bool(int(fields[1]) & 16) != reverse:
            self.problems.append(f"read {tag} aligned as {fields[1:4]}, simulated from {contig}:{position}"
                                 f"{' reverse' if reverse else ''}")
            return
        self.sam_lines.extend(record.split("\n"))


def pass_all(client, tessellpy, simulator, checker, reads, deadline):
    """Four reads singly, then four in one list, in turn; a full queue is waited out while collecting."""
    def passed(call, what):
        while (outcome := call()) == tessellpy.queue_full and time.monotonic() < deadline:
            checker.check(client.get_completed_reads())
        if outcome != tessellpy.read_accepted:
            checker.problems.append(f"{what}: {outcome}")
        return outcome == tessellpy.read_accepted

    batch = []
    for tag in range(1, reads + 1):
        read = simulator.make(tag)
        if (tag - 1) % 8 < 4:
            if not passed(lambda: client.pass_read(read, 100), f"pass_read of read {tag}"):
                return False
        else:
            batch.append(read)
        if len(batch) == 4 or (tag == reads and batch):
            if not passed(lambda: client.pass_reads(batch, 100), f"pass_reads of a list of {len(batch)}"):
                return False
            batch = []
    return True


def run_scenario(tessellpy, args, seed, sam_path):
    """The session; a list of what went wrong."""
    deadline = time.monotonic() + args.wait_s
    client = tessellpy.VexilClient(args.address, "dna_sim_fast")
    if client.set_params({"client_name": "environment_scenario", "align_ref": args.reference}) != tessellpy.success:
        return ["set_params refused the align_ref and client_name"]
    if (outcome := client.connect()) != tessellpy.success:
        return [f"connect: {outcome} {client.get_error_message()}"]
    config, config_outcome = client.get_basecalling_config()
    header, header_outcome = client.get_alignment_sam_header()
    if config_outcome != tessellpy.success or header_outcome != tessellpy.success:
        return ["no basecalling configuration or SAM header after connect"]
    bad = {"read_tag": args.reads + 1, "read_id": "bad_read", "raw_data": np.zeros(0, dtype=np.int16),
           "daq_offset": DAQ_OFFSET, "daq_scaling": DAQ_SCALING}
    problems = []
    if (outcome := client.pass_read(bad, 100)) != tessellpy.bad_read:
        problems.append(f"a read without samples: {outcome}, expected bad_read")

    simulator = Simulator(load_fasta(args.reference), int(config["model_stride"]), seed)
    checker = Checker(simulator.sources)
    passing = pass_all(client, tessellpy, simulator, checker, args.reads, deadline)
    if args.state:
        with open(args.state, "w") as state:
            state.write(client.get_internal_state())
    finished = client.finish(max(1, int(deadline - time.monotonic())))
    if passing and finished != tessellpy.success:
        problems.append(f"finish: {finished}")
    checker.check(client.get_completed_reads())
    start = time.monotonic()
    del client
    if (destroying := time.monotonic() - start) > args.bound_s:
        problems.append(f"destroying the client took {destroying:.1f} s, bound {args.bound_s:.1f} s")
    if lost := sorted(set(simulator.sources) - checker.returned):
        problems.append(f"{len(lost)} reads never came back: {lost[:10]}")
    problems += checker.problems[:20]
    with open(sam_path, "w") as sam:
        sam.write(header if header.endswith("\n") or not header else header + "\n")
        sam.writelines(line + "\n" for line in checker.sam_lines)
    if not problems:
        counted = subprocess.run(["samtools", "view", "-c", "-F", "0x904", sam_path], capture_output=True, text=True,
                                 timeout=60)
        if counted.returncode != 0 or counted.stdout.strip() != str(args.reads):
            problems.append(f"samtools view: status {counted.returncode}, counted {counted.stdout.strip()!r} primary "
                            f"mapped reads of {args.reads}: {counted.stderr.strip()[:300]}")
    return problems


def check_unresolvable(tessellpy, args):
    """Connecting to an address whose name resolves nowhere fails within the bound, and so does the
    client's destruction after it."""
    client = tessellpy.VexilClient(args.unresolvable, "dna_sim_fast")
    client.set_params({"reconnect_timeout": 2, "query_timeout": 1000})
    start = time.monotonic()
    outcome = client.connect()
    connecting = time.monotonic() - start
    start = time.monotonic()
    del client
    destroying = time.monotonic() - start
    problems = []
    if outcome == tessellpy.success:
        problems.append(f"connect to {args.unresolvable} succeeded")
    for what, took in (("connect to", connecting), ("destroying the client of", destroying)):
        if took > args.bound_s:
            problems.append(f"{what} {args.unresolvable} took {took:.1f} s, bound {args.bound_s:.1f} s")
    return problems


class Armed:
    """Whether the host's handlers raise: only around the library's calls, so that the exception always
    lands where the host catches it."""
    armed = False

    @classmethod
    def call(cls, function, *arguments):
        cls.armed = True
        try:
            return function(*arguments)
        finally:
            cls.armed = False


def raise_host_signal(number, _frame):
    if Armed.armed:
        raise HostSignal(signal.Signals(number).name)


def check_signals_reach_the_host(tessellpy, args):
    """The host's handlers stay installed, and each signal interrupts a blocking connect with the
    handler's exception within the bound."""
    problems = []
    for number in (signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(number) is not raise_host_signal:
            problems.append(f"the host's handler of {number.name} was replaced")
    # Bound but not listening: connecting there waits the whole reconnect window.
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{unused.getsockname()[1]}"
        for number in (signal.SIGINT, signal.SIGTERM):
            client = tessellpy.VexilClient(address, "dna_sim_fast")
            client.set_params({"reconnect_timeout": 60})
            timer = threading.Timer(0.3, os.kill, (os.getpid(), number))
            start = time.monotonic()
            timer.start()
            try:
                outcome = Armed.call(client.connect)
                problems.append(f"{number.name} during connect: connect returned {outcome}, not the handler's "
                                f"exception, after {time.monotonic() - start:.1f} s")
            except HostSignal:
                if time.monotonic() - start > 0.3 + args.bound_s:
                    problems.append(f"{number.name} during connect: raised after {time.monotonic() - start:.1f} s")
            timer.join()
            client.disconnect()
    return problems


def check_interrupts_lose_no_read(tessellpy, args):
    """A session while a thread sends SIGINT and SIGTERM every few milliseconds, the handlers raising
    in pass_reads and finish (in get_completed_reads they run without the raise): every read still
    comes back once. A list whose pass was interrupted is passed again before anything is collected,
    which tells whether it was taken (bad_read, its tags in flight) or not."""
    client = tessellpy.VexilClient(args.address, "dna_sim_fast")
    # Room for one list at a time: the next one waits for room, where the signals land.
    client.set_params({"align_ref": args.reference, "max_reads_queued": 4})
    if client.connect() != tessellpy.success:
        return [f"connect: {client.get_error_message()}"]
    config, _ = client.get_basecalling_config()
    simulator = Simulator(load_fasta(args.reference), int(config["model_stride"]), args.seed + 1000)
    checker = Checker(simulator.sources)
    lists = [[simulator.make(tag) for tag in range(first, first + 4)] for first in range(1, 4 * 6 + 1, 4)]
    stop = threading.Event()

    def send():
        for count in range(1_000_000):
            if stop.wait(0.003):
                return
            os.kill(os.getpid(), signal.SIGINT if count % 2 == 0 else signal.SIGTERM)

    sender = threading.Thread(target=send)
    sender.start()
    interrupts = 0
    uncertain = False
    deadline = time.monotonic() + args.wait_s
    problems = []
    try:
        while (lists or len(checker.returned) < len(simulator.sources)) and time.monotonic() < deadline:
            try:
                if lists:
                    uncertain = True
                    outcome = Armed.call(client.pass_reads, lists[0], 100)
                    uncertain = False
                    if outcome == tessellpy.read_accepted or outcome == tessellpy.bad_read:
                        lists.pop(0)
                    elif outcome != tessellpy.queue_full:
                        problems.append(f"pass_reads: {outcome}")
                        break
                # Not armed: an exception raised as the call returns would drop the reads it handed over
                # in the interpreter, whatever the module does.
                if not uncertain:
                    checker.check(client.get_completed_reads())
            except HostSignal:
                interrupts += 1
        try:
            Armed.call(client.finish, 10)
        except HostSignal:
            interrupts += 1
    finally:
        stop.set()
        sender.join()
    if lost := sorted(set(simulator.sources) - checker.returned):
        problems.append(f"with the host's handlers raising ({interrupts} times), {len(lost)} reads never came back: "
                        f"{lost[:10]}")
    return problems + checker.problems[:10]


def fork_beside_threads(tessellpy, args):
    """Threads keep connecting clients while the main thread forks children, each of which runs the
    scenario."""
    stop = threading.Event()
    counts = {"connected": 0, "failed": 0}
    counting = threading.Lock()

    def keep_connecting():
        while not stop.is_set():
            client = tessellpy.VexilClient(args.address, "dna_sim_fast")
            outcome = client.connect()
            with counting:
                counts["connected" if outcome == tessellpy.success else "failed"] += 1
            client.disconnect()

    threads = [threading.Thread(target=keep_connecting) for _ in range(args.connecting_threads)]
    for thread in threads:
        thread.start()
    started = time.monotonic()
    while sum(counts.values()) == 0 and time.monotonic() - started < args.wait_s:
        time.sleep(0.01)
    children = []
    for child in range(args.fork_children):
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                problems = run_scenario(tessellpy, args, args.seed + child + 1, f"{args.sam}.{child}")
                for problem in problems:
                    print(f"child {child}: {problem}", file=sys.stderr)
                code = 0 if not problems else 1
            finally:
                sys.stderr.flush()
                os._exit(code)
        children.append(pid)
        time.sleep(0.1)
    problems = []
    deadline = time.monotonic() + args.wait_s
    for child, pid in enumerate(children):
        while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        if ended[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            problems.append(f"forked child {child} hung (killed after {args.wait_s} s)")
        elif ended[1] != 0:
            problems.append(f"forked child {child} ended with wait status {ended[1]}")
    stop.set()
    for thread in threads:
        thread.join(timeout=60)
        if thread.is_alive():
            problems.append("a connecting thread of the parent did not end")
    if counts["failed"]:
        problems.append(f"the parent's threads: {counts['failed']} of {sum(counts.values())} connects failed")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", required=True, help="folder holding tessellpy")
    parser.add_argument("--address", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--sam", required=True)
    parser.add_argument("--state", help="where the process's state report goes, written while the reads are out")
    parser.add_argument("--reads", type=int, default=24)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--wait-s", type=int, default=120)
    parser.add_argument("--unresolvable", help="an address whose name resolves nowhere: connect must fail")
    parser.add_argument("--bound-s", type=float, default=10.0, help="bound of that failure, and of an interrupt")
    parser.add_argument("--locale", action="store_true", help="take the host's locale from the environment")
    parser.add_argument("--signals", action="store_true", help="SIGINT and SIGTERM handlers that raise")
    parser.add_argument("--fork-children", type=int, default=0)
    parser.add_argument("--connecting-threads", type=int, default=2)
    args = parser.parse_args()

    if args.locale:
        locale.setlocale(locale.LC_ALL, "")
        if locale.localeconv()["decimal_point"] != ",":
            sys.exit("the host locale has no decimal comma: the set-up is not in effect")
    if args.signals:
        signal.signal(signal.SIGINT, raise_host_signal)
        signal.signal(signal.SIGTERM, raise_host_signal)
    sys.path.insert(0, args.module_dir)
    import tessellpy

    problems = []
    try:
        if args.unresolvable:
            problems += check_unresolvable(tessellpy, args)
        if args.fork_children:
            problems += fork_beside_threads(tessellpy, args)
        else:
            problems += run_scenario(tessellpy, args, args.seed, args.sam)
        if args.signals:
            problems += check_signals_reach_the_host(tessellpy, args)
            problems += check_interrupts_lose_no_read(tessellpy, args)
    except Exception as error:  # noqa: BLE001 - reported as the scenario's failure
        problems.append(f"exception: {type(error).__name__}: {error}")
    if problems:
        print("scenario FAILED:\n" + "\n".join(problems), file=sys.stderr)
        return 1
    print("scenario passed", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
