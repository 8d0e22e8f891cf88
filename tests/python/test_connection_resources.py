"""What a VexilClient's connection holds: descriptors and threads that disconnect, finish and a failed
connect give back, and a connect that cannot start a thread (a limit on tasks or on address space)
failing with its cause instead of ending the process."""
import os
import socket
import subprocess
import sys
import textwrap

import pytest

from conftest import CONFIG, MODULE_DIR, SERVER_PROGRAM, machine_slowness

# The scenario runs in a process of its own: it lowers its descriptor limit.
RELEASE = textwrap.dedent("""
    import os, resource, subprocess, sys, time
    sys.path[:0] = [sys.argv[1]]
    import tessellpy

    def held():
        return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))

    address, config, slowness = sys.argv[2], sys.argv[3], float(sys.argv[4])

    def settled(before):
        # An ended thread leaves the task list a moment after it is joined.
        deadline = time.monotonic() + 10 * slowness
        now = held()
        while now != before and time.monotonic() < deadline:
            time.sleep(0.01)
            now = held()
        return now

    def steady():
        # What is held once the thread that ran the last call has left the task list too: the
        # counts unchanged for a while.
        now, since = held(), time.monotonic()
        deadline = since + 10 * slowness
        while time.monotonic() - since < 0.2 * slowness and time.monotonic() < deadline:
            time.sleep(0.01)
            if (latest := held()) != now:
                now, since = latest, time.monotonic()
        return now

    # What the process sets up once, with its first connection, is not the connection's.
    first = tessellpy.VexilClient(address, config)
    first.connect()
    first.disconnect()
    client = tessellpy.VexilClient(address, config, 10)
    before = steady()
    assert client.connect() == tessellpy.success
    connected = steady()
    print("connected holds more", connected[0] > before[0] and connected[1] > before[1])
    client.disconnect()
    print("after disconnect", settled(before) == before or (settled(before), before))
    assert client.connect() == tessellpy.success
    print("connected again", settled(connected) == connected or (settled(connected), connected))
    client.finish(30)
    client.disconnect()
    print("after finish", settled(before) == before or (settled(before), before))
    many = tessellpy.VexilClient(address, config, 100)
    before = steady()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (before[0] + 8 * 30 + 4, hard))
    print("many", many.connect())
    print("after a failed connect", settled(before) == before or (settled(before), before))
    print("a program runs", subprocess.run(["true"]).returncode == 0)
""")

LIMITED = textwrap.dedent("""
    import sys
    sys.path[:0] = [sys.argv[1]]
    import tessellpy

    client = tessellpy.VexilClient(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    print(client.connect())
    print(client.get_error_message())
""")


@pytest.fixture
def tcp_server():
    """A reference server on a TCP port of the loopback, which a process of another user can reach."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    address = f"tcp://127.0.0.1:{port}"
    process = subprocess.Popen([str(SERVER_PROGRAM), "--address", address], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    assert "listening on" in process.stdout.readline()
    yield address
    process.terminate()
    process.wait(timeout=30)


def test_disconnect_finish_and_a_failed_connect_give_back_descriptors_and_threads(server):
    run = subprocess.run([sys.executable, "-c", RELEASE, str(MODULE_DIR), server.address, CONFIG,
                          str(machine_slowness())], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "connected holds more True", "after disconnect True", "connected again True", "after finish True",
        "many result.failed", "after a failed connect True", "a program runs True"], run.stderr


def limited(shell_limit, clients, address):
    """Runs LIMITED under a ulimit, as nobody when run as root (a task limit does not bind root)."""
    as_user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []
    command = f'ulimit {shell_limit} && exec "$0" -c "$1" "$2" "$3" "$4" "$5"'
    # One BLAS thread: numpy's pool would take the tasks the clients are meant to run short of.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    return subprocess.run([*as_user, "bash", "-c", command, sys.executable, LIMITED, str(MODULE_DIR), address,
                           CONFIG, str(clients)], capture_output=True, text=True, timeout=300, env=env)


@pytest.mark.parametrize("shell_limit, clients", [("-u 40", 20), ("-v 3000000", 100)])
def test_a_connect_short_of_threads_fails_naming_the_cause(tcp_server, shell_limit, clients):
    run = limited(shell_limit, clients, tcp_server)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert lines[0] == "result.failed", run.stdout
    assert "could not start a thread" in lines[1] and "MALLOC_ARENA_MAX" in lines[1], run.stdout
