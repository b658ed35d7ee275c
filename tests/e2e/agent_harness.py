"""Running the real ParluneAgent under a temporary home folder.

Used by test_agent.py and bench/bench_agent.py. The program is taken from
$PARLUNE_BIN_DIR (a build's bin/ folder) when that is set, else from PATH.
"""
import fcntl
import json
import os
import plistlib
import re
import shutil
import signal
import subprocess
import threading
import time

REQUESTS = "Library/Mobile Documents/iCloud~com~qmx~parlune/Documents/Leafvane/requests"
BUNDLE_ID = "com.qmx.parlune"
LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (Info|Error) \[com\.qmx\.parlune:agent\] (.*)$")
NEW = re.compile(r"^(\d+) new request\(s\) \((agent start|poll|folder changed)\); app running: (true|false)$")
HERE = os.path.dirname(os.path.abspath(__file__))


def find_agent():
    """The ParluneAgent program to run, or None."""
    bin_dir = os.environ.get("PARLUNE_BIN_DIR")
    path = os.path.join(bin_dir, "ParluneAgent") if bin_dir else shutil.which("ParluneAgent")
    return path if path and os.access(path, os.X_OK) else None


def build_shim(folder):
    """Compiles agent_shim.c into `folder`; returns its path, or None without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None
    out = os.path.join(folder, "agent_shim.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", out,
                    os.path.join(HERE, "agent_shim.c"), "-ldl"], check=True)
    return out


def write_request(requests, name, status="pending"):
    """Makes the entry `name` with a request.json holding `status` (bytes: written as they are)."""
    entry = os.path.join(requests, name)
    os.makedirs(entry, exist_ok=True)
    data = status if isinstance(status, bytes) else json.dumps({"status": status}).encode()
    with open(os.path.join(entry, b"request.json" if isinstance(entry, bytes) else "request.json"), "wb") as f:
        f.write(data)
    return entry


def make_bundle(folder, executable="Parlune", *, binary=False):
    """An empty Parlune.app in `folder` whose Info.plist names `executable`; returns
    the bundle's path."""
    bundle = os.path.join(folder, "Parlune.app")
    os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
    with open(os.path.join(bundle, "Contents", "Info.plist"), "wb") as f:
        plistlib.dump({"CFBundleIdentifier": BUNDLE_ID, "CFBundleExecutable": executable}, f,
                      fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML)
    return bundle


def make_app(home, *, binary=False, runnable=True, folder=None):
    """Installs Parlune.app in `folder` (default ~/Applications). Its executable is a
    launcher script: it records its arguments in ~/launch-<pid> (one a line) and then
    runs the real program (sleep) without exec, as launcher scripts do, so that the
    process of the application is the shell running the script."""
    bundle = make_bundle(folder or os.path.join(home, "Applications"), binary=binary)
    program = os.path.join(bundle, "Contents", "MacOS", "Parlune")
    with open(program, "w") as f:
        f.write('#!/bin/sh\n'
                f'record="{home}/launch-$$"\n'
                'printf "%s\\n" "$@" > "$record.part"\n'
                'mv "$record.part" "$record"\n'
                'sleep 120\n')
    os.chmod(program, 0o755 if runnable else 0o644)
    return bundle


def runs_script(pid, bundle):
    """Whether the process `pid` is the shell running the bundle's launcher script."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            arguments = f.read().split(b"\0")
    except OSError:
        return False
    return os.fsencode(os.path.join(bundle, "Contents", "MacOS", "Parlune")) in arguments


def launches(home):
    """{pid: [arguments]} of the recorded starts of the application."""
    found = {}
    for name in os.listdir(home):
        if name.startswith("launch-") and not name.endswith(".part"):
            with open(os.path.join(home, name)) as f:
                found[int(name[7:])] = f.read().splitlines()
    return found


def kill_launched(home):
    """Ends every recorded start of the application with the programs it ran (the
    agent starts it in a process group of its own)."""
    for pid in launches(home):
        try:
            os.killpg(os.getpgid(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_until(predicate, timeout=5.0, step=0.01):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(step)
    return True


def sanitizer_runtime(program):
    """The AddressSanitizer runtime a sanitized build of `program` links, which
    must come first in LD_PRELOAD; None for a plain build."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "libasan" in line and "=>" in line:
            return line.split("=>")[1].split()[0]
    return None


def full_pipe():
    """(read end, write end) of a pipe whose buffer is already full, and the number of
    bytes in it: the first write to it waits until the read end is read."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    os.set_blocking(write_end, False)
    filled = 0
    try:
        while True:
            filled += os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end, filled


class RunningAgent:
    """ParluneAgent running with HOME=`home`; its log lines are collected as
    (monotonic time, type, message) while it runs.

    With blocked_log, its standard error is a pipe that is full from the start
    and that nobody reads until release() is called."""

    def __init__(self, program, home, shim=None, tick=None, listings=None, twice=None,
                 blocked_log=False):
        env = {"HOME": str(home), "PATH": "/usr/bin:/bin"}
        if shim:
            runtime = sanitizer_runtime(program)
            env["LD_PRELOAD"] = f"{runtime} {shim}" if runtime else shim
            for name, value in (("TICK", tick), ("LISTINGS", listings), ("TWICE", twice)):
                if value is not None:
                    env[f"PARLUNE_SHIM_{name}"] = str(value)
        self.entries = []
        self.stray = []  # lines not in the log's form
        self._changed = threading.Condition()
        self._released = threading.Event()
        self._filler = 0
        if blocked_log:
            read_end, stderr, self._filler = full_pipe()
        else:
            self._released.set()
            stderr = subprocess.PIPE
        self.started = time.monotonic()
        self.process = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=stderr)
        if blocked_log:
            os.close(stderr)
            self._stream = os.fdopen(read_end, "rb")
        else:
            self._stream = self.process.stderr
        self.pid = self.process.pid
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def release(self):
        """Starts reading a blocked log."""
        self._released.set()

    def _read(self):
        self._released.wait()
        if self._stream.read(self._filler) != b"x" * self._filler:
            self.stray.append("the pipe's filler was not first")
        for raw in self._stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            match = LINE.match(line)
            with self._changed:
                if match:
                    self.entries.append((time.monotonic(), match.group(1), match.group(2)))
                else:
                    self.stray.append(line)
                self._changed.notify_all()

    def messages(self, kind=None):
        with self._changed:
            return [m for _, t, m in self.entries if kind is None or t == kind]

    def wait_for(self, pattern, count=1, timeout=5.0):
        """The first `count` entries whose message matches `pattern`, as (time, type,
        message), once there are that many; fails after `timeout` seconds."""
        regex = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._changed:
            while True:
                found = [e for e in self.entries if regex.fullmatch(e[2])]
                if len(found) >= count:
                    return found[:count]
                left = end - time.monotonic()
                assert left > 0 and self.process.poll() is None, (
                    f"waited for {count} x {pattern!r}; log: {[e[1:] for e in self.entries]}")
                self._changed.wait(left)

    def new_requests(self):
        """(count, reason, running) of every new-requests entry so far."""
        return [(int(m.group(1)), m.group(2), m.group(3) == "true")
                for m in map(NEW.match, self.messages()) if m]

    def descriptors(self):
        """What the agent's open descriptors refer to, sorted."""
        targets = []
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                targets.append(os.readlink(f"/proc/{self.pid}/fd/{fd}"))
            except FileNotFoundError:
                pass  # closed between the listing and the look
        return sorted(targets)

    def cpu_seconds(self):
        """CPU time used so far: from the scheduler's nanosecond count where the
        kernel keeps one, else from the 10 ms ticks of user and system time."""
        try:
            with open(f"/proc/{self.pid}/schedstat") as f:
                return int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def resident_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._released.set()
        self._reader.join(timeout=5)
        self._stream.close()
