"""ParluneAgent end to end on Linux: the real program with a temporary HOME, a
real requests folder and a small Parlune.app whose executable records its
arguments.

The agent polls every 120 seconds; these tests rely on its first tick and on
folder events. Those that need later ticks preload agent_shim.c, which
shortens the timer's interval (the program itself reads no such setting).
"""
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

from agent_harness import (REQUESTS, RunningAgent, build_shim, find_agent, kill_launched,
                           launches, make_app, make_bundle, runs_script, wait_until, write_request)

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="the agent's Linux platform (inotify, /proc)")

A = "0f8fad5b-d9cb-469f-a165-70867728950e"
B = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
C = "C56A4180-65AA-42EC-A945-5FD21DEC0538"


@pytest.fixture(scope="module")
def program():
    path = find_agent()
    if not path:
        pytest.fail("ParluneAgent not found: set PARLUNE_BIN_DIR to a build's bin/ folder or install it")
    return path


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    path = build_shim(str(tmp_path_factory.mktemp("shim")))
    if not path:
        pytest.skip("no C compiler for the timer shim")
    return path


@pytest.fixture
def home(tmp_path):
    folder = tmp_path / "home"
    folder.mkdir()
    yield str(folder)
    kill_launched(str(folder))


@pytest.fixture
def requests(home):
    return os.path.join(home, REQUESTS)


@pytest.fixture
def run(program, home):
    """Starts the agent (keyword arguments go to RunningAgent); stops it at the end."""
    agents = []

    def start(**options):
        agents.append(RunningAgent(program, home, **options))
        return agents[-1]

    yield start
    for agent in agents:
        alive = agent.process.poll() is None
        agent.stop()
        assert alive, "the agent ended by itself"
        assert not agent.stray, agent.stray


def settled_descriptors(agent, requests):
    """The agent's open descriptors at a moment when no check holds the requests folder open."""
    for _ in range(500):
        descriptors = agent.descriptors()
        if requests not in descriptors:
            return descriptors
        time.sleep(0.01)
    pytest.fail("the requests folder stays open")


@pytest.mark.parametrize("binary_plist", [False, True], ids=["xml", "binary"])
def test_start_launch_running_and_folder_changed(run, home, requests, binary_plist):
    bundle = make_app(home, binary=binary_plist)
    os.makedirs(requests)
    write_request(requests, A)
    write_request(requests, B, "done")
    write_request(requests, "notes", "pending")
    open(os.path.join(requests, ".DS_Store"), "w").close()

    agent = run()
    agent.wait_for(f"Started Parlune in the background for {A}")
    assert agent.messages() == [f"Watching {requests}", "1 new request(s) (agent start); app running: false",
                                f"Started Parlune in the background for {A}"]
    assert wait_until(lambda: launches(home))
    (pid, arguments), = launches(home).items()
    assert arguments == ["-launchedInBackground"]
    assert wait_until(lambda: runs_script(pid, bundle))

    # A new request is checked 2.0 s after its folder event (and the 0.1 s
    # in which folder events are merged); the application now runs as the
    # shell of its launcher script, so nothing is launched.
    created = time.monotonic()
    write_request(requests, C)
    (at, kind, _), = agent.wait_for(r"1 new request\(s\) \(folder changed\); app running: true")
    assert 2.0 <= at - created < 3.5
    time.sleep(0.3)
    assert len(launches(home)) == 1
    assert agent.messages("Error") == []


def copy_sleep(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copy(shutil.which("sleep"), path)
    return path


# What runs before the agent starts, and whether that is the application
# running: its executable, as the image or as the script of an interpreter,
# started for this home; neither another program of the bundle nor an agent
# inside it, nor the application of another home.
@pytest.mark.parametrize("shape, running", [
    ("executable", True),
    ("launcher script", True),
    ("other program of the bundle", False),
    ("agent inside the bundle", False),
    ("executable of another home", False),
])
def test_what_counts_as_the_application_running(run, home, requests, tmp_path, shape, running):
    make_app(home)  # what the agent would start
    if shape == "launcher script":
        bundle = make_app(home, folder=str(tmp_path))
        command = [os.path.join(bundle, "Contents", "MacOS", "Parlune")]
    else:
        bundle = make_bundle(str(tmp_path), "Parlune")
        inside = {"other program of the bundle": "MacOS/helper",
                  "agent inside the bundle": "Library/LoginItems/ParluneAgent"}.get(shape, "MacOS/Parlune")
        command = [copy_sleep(os.path.join(bundle, "Contents", inside)), "60"]
    app_home = str(tmp_path) if shape == "executable of another home" else home
    # Popen returns once the program runs (its exec is done).
    app = subprocess.Popen(command, start_new_session=True, env={"HOME": app_home, "PATH": "/usr/bin:/bin"})
    try:
        write_request(requests, A)
        agent = run()
        agent.wait_for(rf"1 new request\(s\) \(agent start\); app running: {str(running).lower()}")
        if running:
            time.sleep(0.3)
            assert [p for p in launches(home) if p != app.pid] == []
        else:
            agent.wait_for(f"Started Parlune in the background for {A}")
    finally:
        os.killpg(app.pid, signal.SIGKILL)
        app.wait()


def test_agent_inside_an_application_bundle_starts_that_application(home, requests, tmp_path, program):
    # The agent's own bundle is the application: no look-up in ~/Applications,
    # and the agent itself does not count as the application running.
    bundle = make_app(home, folder=str(tmp_path))
    inside = os.path.join(bundle, "Contents", "MacOS", "ParluneAgent")
    shutil.copy(program, inside)
    write_request(requests, A)
    agent = RunningAgent(inside, home)
    try:
        agent.wait_for(f"Started Parlune in the background for {A}")
        assert agent.new_requests() == [(1, "agent start", False)]
        assert wait_until(lambda: launches(home))
    finally:
        agent.stop()


def test_bad_requests_are_pending_and_the_agent_goes_on(run, home, requests):
    make_app(home)
    os.makedirs(requests)
    bad = [str(uuid.UUID(int=i + 1)) for i in range(11)]
    for name in bad:
        os.mkdir(os.path.join(requests, name))
    path = [os.path.join(requests, name, "request.json") for name in bad]
    with open(path[0], "wb") as f:                     # huge: 4 GiB, sparse
        f.truncate(4 << 30)
    with open(path[1], "wb") as f:                     # binary
        f.write(bytes(range(256)) * 64)
    with open(path[2], "w") as f:                      # a million [
        f.write("[" * 1_000_000)
    os.symlink(path[3], path[3])                       # symlink loop
    with open(path[4], "w") as f:                      # unreadable (root reads it: not JSON either)
        f.write('{"status": ')
    os.chmod(path[4], 0)
    os.mkfifo(path[5])                                 # fifo without a writer
    os.symlink("/dev/zero", path[6])                   # endless device
    os.mkdir(path[7])                                  # a folder
    os.rmdir(os.path.join(requests, bad[8]))           # the entry is a plain file
    open(os.path.join(requests, bad[8]), "w").close()
    os.rmdir(os.path.join(requests, bad[9]))           # the entry is a symlink loop
    os.symlink(os.path.join(requests, bad[9]), os.path.join(requests, bad[9]))
    with open(path[10], "w") as f:                     # huge and valid, over the size limit
        f.write('{"status": "done", "pad": "' + "x" * (17 << 20) + '"}')
    # Names that are not UTF-8, or not ASCII, are no UUIDs.
    write_request(os.fsencode(requests), b"\xff" + A.encode()[1:])
    write_request(requests, A[:-1] + "\u00e9")
    write_request(requests, B, "done")

    agent = run()
    (_, _, started), = agent.wait_for("Started Parlune in the background for .*")
    assert sorted(started.split(" for ")[1].split(",")) == sorted(bad)
    assert agent.new_requests() == [(len(bad), "agent start", False)]

    write_request(requests, C)
    agent.wait_for(r"1 new request\(s\) \(folder changed\); app running: (true|false)")
    assert agent.process.poll() is None


def test_deleting_the_folder_drops_the_watch(run, requests):
    os.makedirs(requests)
    agent = run()
    agent.wait_for("Watching .*")
    inotify = lambda: sum("inotify" in d for d in agent.descriptors())
    assert inotify() == 1
    shutil.rmtree(requests)
    assert wait_until(lambda: inotify() == 0)
    # Re-created, the folder is not watched before the next tick: a request
    # in it brings no folder-changed check.
    os.makedirs(requests)
    write_request(requests, A)
    time.sleep(2.5)
    assert agent.new_requests() == []
    assert agent.messages() == [f"Watching {requests}"]


def test_missing_folder_then_created_deleted_and_created_again(run, requests, shim):
    agent = run(shim=shim, tick=0.2)
    time.sleep(0.5)
    assert agent.messages() == []
    os.makedirs(requests)
    agent.wait_for("Watching .*", timeout=2)
    watching = settled_descriptors(agent, requests)
    write_request(requests, A)
    agent.wait_for(r"1 new request\(s\) \((poll|folder changed)\); app running: false", timeout=4)
    shutil.rmtree(requests)
    os.makedirs(requests)
    write_request(requests, B)
    agent.wait_for("Watching .*", count=2, timeout=2)
    agent.wait_for(r"1 new request\(s\) \(.*", count=2, timeout=4)
    assert wait_until(lambda: agent.descriptors() == watching), (agent.descriptors(), watching)


def test_thousand_deletions_and_recreations_leave_no_descriptor(run, requests, shim):
    os.makedirs(requests)
    agent = run(shim=shim, tick=0.002)
    agent.wait_for("Watching .*")
    watching = settled_descriptors(agent, requests)
    for cycle in range(2, 1002):
        os.rmdir(requests)
        os.mkdir(requests)
        agent.wait_for("Watching .*", count=cycle)
    assert wait_until(lambda: agent.descriptors() == watching), (agent.descriptors(), watching)
    os.rmdir(requests)
    assert wait_until(lambda: len(agent.descriptors()) == len(watching) - 1)


def test_event_queue_overflow_leads_to_a_check(run, requests):
    with open("/proc/sys/fs/inotify/max_queued_events") as f:
        limit = int(f.read())
    if limit > 100_000:
        pytest.skip(f"inotify queue holds {limit} events")
    # A request there at start makes the first check show in the log, so
    # the agent is stopped only once that check is over.
    write_request(requests, A)
    agent = run()
    agent.wait_for(r"1 new request\(s\) \(agent start\); app running: false")
    os.kill(agent.pid, signal.SIGSTOP)
    try:
        # More events than the queue holds pile up while the agent is
        # stopped; the new request's own event is lost with the overflow.
        churn = os.path.join(requests, "churn")
        for _ in range(limit // 2 + 1):
            open(churn, "w").close()
            os.unlink(churn)
        write_request(requests, B)
    finally:
        os.kill(agent.pid, signal.SIGCONT)
    agent.wait_for(r"1 new request\(s\) \(folder changed\); app running: false", timeout=4)


def test_failed_launch_is_logged_once_and_the_agent_keeps_running(run, home, requests, shim):
    bundle = make_app(home, runnable=False)
    write_request(requests, A)
    agent = run(shim=shim, tick=0.2)
    program = os.path.join(bundle, "Contents", "MacOS", "Parlune")
    (_, kind, _), = agent.wait_for(f"Starting Parlune failed: {program}: Permission denied")
    assert kind == "Error"
    time.sleep(1.0)  # several polls while A stays pending
    assert len(agent.messages("Error")) == 1
    write_request(requests, B)
    agent.wait_for("Starting Parlune failed: .*", count=2, timeout=4)
    assert [n for n, _, _ in agent.new_requests()] == [1, 1]
    assert launches(home) == {}


def test_burst_of_requests_takes_few_checks_and_counts_each_once(run, home, requests, shim):
    os.makedirs(requests)
    listings = os.path.join(home, "listings")
    agent = run(shim=shim, listings=listings)
    agent.wait_for("Watching .*")
    names = [str(uuid.uuid4()) for _ in range(1000)]
    for name in names:
        write_request(requests, name)
    assert wait_until(lambda: sum(n for n, _, _ in agent.new_requests()) >= 1000, timeout=10)
    time.sleep(2.5)  # every check of the burst has run
    assert sum(n for n, _, _ in agent.new_requests()) == 1000
    with open(listings) as f:
        checks = len(f.read()) - 1  # the first tick's check came before the burst
    assert 1 <= checks <= 20


def test_blocked_log_never_holds_up_a_check(run, home, requests, shim):
    # Standard error is a pipe nobody reads: the launch still happens, the
    # entries wait, and those beyond what may wait are counted once the log
    # is read again.
    make_app(home)
    write_request(requests, A)
    agent = run(shim=shim, tick=0.002, blocked_log=True)
    assert wait_until(lambda: launches(home)), "no launch while the log was blocked"
    inotify = lambda: sum("inotify" in d for d in agent.descriptors())
    assert wait_until(lambda: inotify() == 1)
    cycles = 150  # a "Watching" entry each
    for _ in range(cycles):
        shutil.rmtree(requests)
        assert wait_until(lambda: inotify() == 0)
        os.makedirs(requests)
        assert wait_until(lambda: inotify() == 1)
    made = 3 + cycles  # "Watching", the new request, the start, and the cycles'
    agent.release()
    (_, kind, dropped), = agent.wait_for(r"\d+ log entries dropped while standard error was blocked")
    assert kind == "Error"
    written = agent.messages()[:-1]
    # The entry being written when the pipe filled up, and the 100 that may wait.
    assert len(written) in (100, 101)
    assert len(written) + int(dropped.split()[0]) == made
    watching = f"Watching {requests}"
    assert written[0] == watching
    assert written.count("1 new request(s) (agent start); app running: false") == 1
    assert written.count(f"Started Parlune in the background for {A}") == 1
    assert written.count(watching) == len(written) - 2
    # Logging works again.
    shutil.rmtree(requests)
    os.makedirs(requests)
    agent.wait_for("Watching .*", count=len(written) - 1)
    assert agent.messages()[-1] == watching
    assert len(launches(home)) == 1


def test_second_agent_for_the_same_home_waits_and_never_launches(run, program, home, requests):
    make_app(home)
    os.makedirs(requests)
    first = RunningAgent(program, home)
    try:
        first.wait_for("Watching .*")
        second = run()
        (_, kind, _), = second.wait_for(r"Another agent runs for this user \(it holds .*\); waiting until it ends")
        assert kind == "Info"
        write_request(requests, A)
        first.wait_for(f"Started Parlune in the background for {A}", timeout=5)
        time.sleep(1.0)  # the second agent's check would have come by now
        assert len(launches(home)) == 1
        assert len(second.messages()) == 1
    finally:
        first.stop()
    # Once the first one has ended, the second takes over: the request is
    # new to it, and the application that the first one started is running.
    second.wait_for(r"1 new request\(s\) \(agent start\); app running: true")
    time.sleep(0.3)
    assert len(launches(home)) == 1


def test_agents_inside_the_application_bundle_do_not_count_as_it(home, requests, tmp_path, program):
    # Two agents (for two users' homes) inside Parlune.app's login items: the
    # other agent is not the application running, and each agent's bundle is
    # Parlune.app, which it starts.
    bundle = make_app(home, folder=str(tmp_path))
    inside = os.path.join(bundle, "Contents", "Library", "LoginItems", "ParluneAgent")
    os.makedirs(os.path.dirname(inside))
    shutil.copy(program, inside)
    other_home = tmp_path / "other"
    os.makedirs(other_home / REQUESTS)
    other = RunningAgent(inside, str(other_home))
    agent = None
    try:
        other.wait_for("Watching .*")
        write_request(requests, A)
        agent = RunningAgent(inside, home)
        agent.wait_for(f"Started Parlune in the background for {A}")
        assert agent.new_requests() == [(1, "agent start", False)]
        assert wait_until(lambda: launches(home))
    finally:
        for running in (other, agent):
            if running:
                running.stop()


def test_agent_in_a_folder_named_like_an_application_uses_the_installed_one(home, requests, program):
    # ~/tools.app/bin is no bundle of the agent's: it has no Contents/ over
    # the agent, so the application is the one in ~/Applications.
    make_app(home)
    tools = os.path.join(home, "tools.app", "bin", "ParluneAgent")
    os.makedirs(os.path.dirname(tools))
    shutil.copy(program, tools)
    write_request(requests, A)
    agent = RunningAgent(tools, home)
    try:
        agent.wait_for(f"Started Parlune in the background for {A}")
        assert agent.messages("Error") == []
        assert wait_until(lambda: launches(home))
    finally:
        agent.stop()


def test_request_files_in_every_encoding_and_bytes_after_the_document(run, home, requests):
    done, pending = '{"status": "done"}', '{"status": "pending"}'
    files = {
        str(uuid.UUID(int=1)): "\ufeff".encode("utf-16-le") + done.encode("utf-16-le"),
        str(uuid.UUID(int=2)): done.encode("utf-16-be"),
        str(uuid.UUID(int=3)): done.encode("utf-32"),  # with the mark, this machine's order
        str(uuid.UUID(int=4)): done.encode("utf-32-be"),
        str(uuid.UUID(int=5)): ('{"status": "d\u00f6ne \U0001F600"}').encode("utf-16"),
        str(uuid.UUID(int=6)): pending.encode("utf-16-le"),
        str(uuid.UUID(int=7)): done.encode() + b"\0junk",
        str(uuid.UUID(int=8)): done.encode() + b"\0",
        str(uuid.UUID(int=9)): done.encode("utf-16-le") + b"\0",  # no whole number of units
    }
    for name, data in files.items():
        write_request(requests, name, data)
    make_app(home)
    agent = run()
    (_, _, started), = agent.wait_for("Started Parlune in the background for .*")
    assert sorted(started.split(" for ")[1].split(",")) == [str(uuid.UUID(int=i)) for i in (6, 7, 8, 9)]


def test_name_listed_twice_counts_once_and_leaves_the_seen_names(run, home, requests, shim):
    # A listing that gives A twice (as when A is renamed away and back while
    # the folder is read) has as many names as were seen when B stops being
    # pending; B must still leave the seen names, so that it is new when it
    # is pending again.
    write_request(requests, A)
    write_request(requests, B)
    agent = run(shim=shim, tick=0.2, twice=A)
    agent.wait_for(r"2 new request\(s\) \(agent start\); app running: false")
    write_request(requests, B, "done")
    time.sleep(0.5)  # polls
    write_request(requests, B, "pending")
    agent.wait_for(r"1 new request\(s\) \(poll\); app running: false", timeout=3)
    assert [n for n, _, _ in agent.new_requests()] == [2, 1]
