#!/usr/bin/env python3
"""Whole-process figures of the desktop executable beside a bare GTK + WebKitGTK window.

Run on a display with a session bus, for example on a virtual one:

    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" python3 bench/desktop/measure.py build [VARIANT...]

Each VARIANT, NAME=PROGRAM[,VAR=VALUE...], runs another build of the executable with its probe (or
the same one with more environment) beside the others, to try one setting against the executable
without it in the same moment: for example `jit=build/bin/tavlin_desktop_probe,JSC_useJIT=1`.

All programs (the executable with its test probe, and bench_bare_window on web/dist) run side by
side, the bare window started once the executable's page has called; for each:
  cold start   process start to the page's first `tunnel_state` call
  RSS          resident memory 30 s after the later start, the process and all its descendants
               (WebKit's)
  PSS          proportional set size at the same moment (/proc/PID/smaps_rollup), summed over the
               process and its descendants: shared pages counted once in all, unlike RSS
  CPU          CPU time over the next 60 s idle, windows hidden, as a share of one core
  polls        `tunnel_state` calls in those 60 s (the hidden page polls every 4000 ms: 15)
  round trip   median over 21 batches of 50 sequential `tunnel_state` calls from the page, in ms
HOME and every XDG directory point into a temporary directory.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

IDLE_BEFORE_RSS = 30.0
IDLE_CPU = 60.0
BATCHES = 21
BATCH = 50
TICKS = os.sysconf("SC_CLK_TCK")


def now_ms():
    return time.monotonic() * 1000.0


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


def calls(probe):
    try:
        with open(os.path.join(probe, "calls")) as f:
            return [(float(t), name) for t, name in (line.split(" ", 1) for line in f.read().splitlines() if " " in line)]
    except OSError:
        return []


def script(requests, probe, ident, body, timeout=60.0):
    requests.write(json.dumps({"id": ident, "body": body}) + "\n")
    requests.flush()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(os.path.join(probe, "out")) as f:
                for line in f:
                    answer = json.loads(line)
                    if answer.get("id") == ident:
                        return answer
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("no answer to " + body)


def start(name, command, root, extra_env=None):
    """Starts a program and waits for the page's first `tunnel_state` call."""
    probe = os.path.join(root, name)
    os.makedirs(probe)
    os.mkfifo(os.path.join(probe, "in"))
    env = dict(os.environ, TAVLIN_PROBE_DIR=probe, NO_AT_BRIDGE="1", **(extra_env or {}))
    started = now_ms()
    process = subprocess.Popen(command, env=env, stdout=open(os.path.join(probe, "log"), "w"), stderr=subprocess.STDOUT)
    requests = open(os.path.join(probe, "in"), "w")
    first = None
    while first is None and now_ms() - started < 60000:
        first = next((t for t, n in calls(probe) if n == "tunnel_state"), None)
        time.sleep(0.01)
    run = {"process": process, "probe": probe, "requests": requests, "started": started}
    run["result"] = {"cold start (ms)": round(first - started) if first else None}
    return run


def memory(run):
    tree = descendants(run["process"].pid)
    result = run["result"]
    result["RSS process (MiB)"] = round(rss_kib(run["process"].pid) / 1024, 1)
    result["RSS with WebKit (MiB)"] = round(sum(rss_kib(p) for p in tree) / 1024, 1)
    result["PSS with WebKit (MiB)"] = round(sum(pss_kib(p) for p in tree) / 1024, 1)


def idle(runs):
    before = {name: sum(cpu_seconds(p) for p in descendants(run["process"].pid)) for name, run in runs.items()}
    window_start = now_ms()
    time.sleep(IDLE_CPU)
    window_end = now_ms()
    for name, run in runs.items():
        after = sum(cpu_seconds(p) for p in descendants(run["process"].pid))
        run["result"]["CPU idle (% of a core)"] = round(100.0 * (after - before[name]) / IDLE_CPU, 2)
        run["result"]["polls per 60 s"] = sum(
            1 for t, n in calls(run["probe"]) if n == "tunnel_state" and window_start <= t < window_end)


def round_trip(run):
    # The page's clock is coarse (WebKit rounds performance.now()), so each sample is a batch of
    # sequential calls divided by its size; the median is taken over the batches.
    body = (
        f"const b = window.__tavlinBridge; const t = []; for (let i = 0; i < {BATCHES}; i++) {{"
        f" const s = performance.now(); for (let j = 0; j < {BATCH}; j++) await b.invoke('tunnel_state', {{}});"
        f" t.push((performance.now() - s) / {BATCH}); }}"
        " t.sort((x, y) => x - y); return t[Math.floor(t.length / 2)];"
    )
    answer = script(run["requests"], run["probe"], 1, body)
    run["result"]["round trip median (ms)"] = round(answer["value"], 3) if answer.get("ok") else answer.get("error")


def stop(run):
    for pid in reversed(descendants(run["process"].pid)):
        try:
            os.kill(pid, 15)
        except OSError:
            pass
    run["process"].wait(timeout=10)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    load_at_start = load_average()
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    bin_dir = os.path.join(os.path.abspath(build), "bin")
    with tempfile.TemporaryDirectory(prefix="tavlin-desktop-bench-") as root:
        for variable, sub in [("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                              ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")]:
            os.makedirs(os.path.join(root, sub), mode=0o700)
            os.environ[variable] = os.path.join(root, sub)
        # Both run side by side, so their memory is read at the same moment: what a process's PSS
        # counts of a shared page depends on what else maps it then (here, each other).
        runs = {"tavlin_desktop": start("app", [os.path.join(bin_dir, "tavlin_desktop_probe")], root)}
        buses = []
        for index, variant in enumerate(sys.argv[2:]):
            name, spec = variant.split("=", 1)
            program, *settings = spec.split(",")
            # A session bus of its own: on a shared one the executable hands over to the first.
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, text=True)
            buses.append(bus)
            env = dict(setting.split("=", 1) for setting in settings)
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
            runs[name] = start(f"variant{index}", [os.path.abspath(program)], root, env)
        runs["bare window"] = start("bare", [os.path.join(bin_dir, "bench_bare_window"),
                                             os.path.join(source, "web", "dist")], root)
        time.sleep(max(0.0, IDLE_BEFORE_RSS - (now_ms() - runs["bare window"]["started"]) / 1000.0))
        for run in runs.values():
            memory(run)
        idle(runs)
        for run in runs.values():
            round_trip(run)
            stop(run)
        for bus in buses:
            bus.terminate()
            bus.wait(timeout=10)
        rows = {name: run["result"] for name, run in runs.items()}
    names = list(rows["tavlin_desktop"].keys())
    print(f"| figure | {' | '.join(rows)} |")
    print("|---|" + "---|" * len(rows))
    for figure in names:
        print(f"| {figure} | {' | '.join(str(rows[r][figure]) for r in rows)} |")
    bare = rows["bare window"]
    print()
    for name, row in rows.items():
        if name == "bare window" or not bare["PSS with WebKit (MiB)"]:
            continue
        print(f"{name} / bare window: PSS {row['PSS with WebKit (MiB)'] / bare['PSS with WebKit (MiB)']:.3f},"
              f" RSS with WebKit {row['RSS with WebKit (MiB)'] / bare['RSS with WebKit (MiB)']:.3f}")
    print(f"load average (1, 5, 15 min) at the start: {load_at_start}, at the end: {load_average()}")


if __name__ == "__main__":
    main()
