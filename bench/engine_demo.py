#!/usr/bin/env python3
"""Both browser engines side by side on the demo, in one run.

For each engine (bin/WebEngine.dll on WPE WebKit, bin/lite/WebEngine.dll of our own) the launcher runs
headless against the demo site with no deliberate delay of its main page:
  - start to "Main screen displayed": from the launcher's start until that line is in its log (median of
    --runs runs);
  - PSS of the launcher and every process it started (WebKit's network and web processes), summed;
  - CPU of all of them on the static main page (the patch done) over --idle seconds, in % of one core, and
    of the launcher's process alone, with the times its main thread woke up a second (one per frame);
  - beside it, over the same seconds, bin/webengine_bench's BM_SleepFloor, a loop that only sleeps a 60th
    of a second at a time: what 60 wake-ups a second cost on this machine, the least a launcher at 60
    frames a second can use;
then bin/webengine_bench's frame copy (render and copy of one 900 x 560 frame) and idle frame (update and
wait of the engine at rest) run against each engine.

    bench/engine_demo.py [--bin build/bin] [--runs 5] [--idle 10]
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ns(pids):
    total = 0
    for pid in pids:
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                    total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def voluntary_switches(pid):
    try:
        with open("/proc/%d/task/%d/status" % (pid, pid)) as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def start_sleep_floor(bin_dir):
    """bin/webengine_bench's BM_SleepFloor: 600 sleeps of a 60th of a second (10 s), nothing else."""
    bench = os.path.join(bin_dir, "webengine_bench")
    if not os.path.exists(bench):
        return None
    return subprocess.Popen([bench, "--benchmark_filter=^BM_SleepFloor", "--benchmark_format=json"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def sleep_floor_percent(process):
    if process is None:
        return float("nan")
    out, _ = process.communicate()
    for case in json.loads(out)["benchmarks"]:
        if case["name"].startswith("BM_SleepFloor"):
            # CPU time per 16.67 ms sleep, in microseconds.
            return case["cpu_time"] / (1e6 / 60) * 100
    return float("nan")


def wait_for(path, text, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.002)
    return False


class Site:
    def __init__(self, folder):
        port_file = os.path.join(folder, "port")
        self.process = subprocess.Popen([sys.executable, os.path.join(ROOT, "demo", "serve.py"), port_file, "0"],
                                        stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(port_file):
                break
            time.sleep(0.02)
        with open(port_file) as f:
            self.url = "http://127.0.0.1:%s" % f.read().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait()


def run_launcher(bin_dir, engine_dir, site, folder, measure_idle):
    work = tempfile.mkdtemp(dir=folder)
    os.makedirs(os.path.join(work, "Quillon.libs"))
    with open(os.path.join(ROOT, "demo", "Quillon.ini")) as src, open(os.path.join(work, "Quillon.ini"), "w") as dst:
        dst.write(src.read())
    env = dict(os.environ, KESTRIX_UI="headless", HOME=work, XDG_DATA_HOME=os.path.join(work, "data"))
    args = [os.path.join(bin_dir, "Kestrix"), "WorkingDirectory=" + work,
            "WebBrowser:BrowserBinaryDirectory=" + engine_dir, "Updates:PatcherDllFolder=" + bin_dir,
            "WebBrowser:LoadingScreenUrl=" + site.url + "/loading.html",
            "WebBrowser:LaunchUrl=" + site.url + "/main.html?autoplay=0&autoclose=60000",
            "WebBrowser:CrashRecoveryUrl=" + site.url + "/recovery.html"]
    logs = os.path.join(work, "Quillon.libs", "Logs")
    start = time.monotonic()
    launcher = subprocess.Popen(args, cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = {}
    try:
        if not wait_for(os.path.join(logs, "Kestrix.log"), "Main screen displayed", 30):
            raise RuntimeError("the main screen was not displayed")
        result["start_ms"] = (time.monotonic() - start) * 1000
        if measure_idle:
            wait_for(os.path.join(logs, "PatcherEvents.log"), "OnReady", 30)
            time.sleep(2)  # the page settles after the patch
            pids = descendants(launcher.pid)
            result["processes"] = len(pids)
            result["pss_mib"] = pss_kib(pids) / 1024
            before = {pid: cpu_ns([pid]) for pid in pids}
            switches = voluntary_switches(launcher.pid)
            floor = start_sleep_floor(bin_dir)
            time.sleep(measure_idle)
            result["floor_percent"] = sleep_floor_percent(floor)
            result["wakeups"] = (voluntary_switches(launcher.pid) - switches) / measure_idle
            split = {}
            for pid in descendants(launcher.pid):
                name = process_name(pid)
                # Threads that end meanwhile take their time with them: a process never counts below 0.
                split[name] = split.get(name, 0) + max(0, cpu_ns([pid]) - before.get(pid, 0))
            result["cpu_percent"] = sum(split.values()) / (measure_idle * 1e9) * 100
            result["launcher_percent"] = split.get("Kestrix", 0) / (measure_idle * 1e9) * 100
            result["cpu_split"] = ", ".join("%s %.2f %%" % (name, ns / (measure_idle * 1e9) * 100)
                                            for name, ns in sorted(split.items()))
    finally:
        launcher.send_signal(signal.SIGINT)
        try:
            launcher.wait(20)
        except subprocess.TimeoutExpired:
            launcher.kill()
            launcher.wait()
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=10)
    options = parser.parse_args()
    bin_dir = os.path.abspath(options.bin)
    engines = [("WebKit", bin_dir), ("lite", os.path.join(bin_dir, "lite"))]
    with tempfile.TemporaryDirectory(prefix="engine-bench-") as folder:
        site = Site(folder)
        try:
            for name, engine_dir in engines:
                starts = [run_launcher(bin_dir, engine_dir, site, folder, 0)["start_ms"] for _ in range(options.runs)]
                idle = run_launcher(bin_dir, engine_dir, site, folder, options.idle)
                print("%-7s start to main screen: median %.0f ms (min %.0f, max %.0f, %d runs)"
                      % (name, statistics.median(starts), min(starts), max(starts), len(starts)))
                print("%-7s %d processes: %.1f MiB PSS, %.2f %% of one core over %.0f s on the static main page (%s)"
                      % (name, idle["processes"], idle["pss_mib"], idle["cpu_percent"], options.idle,
                         idle["cpu_split"]))
                print("%-7s launcher alone %.2f %% of one core, its main thread woke %.0f times a second;"
                      " a loop that only sleeps at 60 Hz meanwhile %.2f %%"
                      % (name, idle["launcher_percent"], idle["wakeups"], idle["floor_percent"]))
                sys.stdout.flush()
        finally:
            site.stop()
    bench = os.path.join(bin_dir, "webengine_bench")
    if os.path.exists(bench):
        for name, engine_dir in engines:
            print("%s frame copy:" % name)
            sys.stdout.flush()
            subprocess.call([bench, "--benchmark_filter=BM_FrameCopy|BM_IdleFrame"], env=dict(os.environ, KESTRIX_BIN_DIR=engine_dir))


if __name__ == "__main__":
    main()
