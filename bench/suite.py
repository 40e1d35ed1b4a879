#!/usr/bin/env python3
"""The benchmark suite: each figure of ours beside the tool a user would pick
instead, measured in one run, and the table of them. Started by bench/run,
which installs the tools and builds the drivers first.

Every comparison alternates the two sides round by round and takes medians.
Servers (nginx, the development device, the agent) listen on loopback only
and are stopped at the end.
"""
import argparse
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.join(ROOT, "bench")


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"{what} exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{what} does not accept connections on port {port}")


def fields(line):
    """'files 10 total_ms 3.5' -> {'files': '10', 'total_ms': '3.5'}"""
    words = line.split()
    return dict(zip(words[0::2], words[1::2]))


def run_driver(args, **kw):
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout
    return fields(out.strip().splitlines()[-1])


def hyperfine_once(command, json_path):
    """One timed run of a shell command: (wall s, user s, system s)."""
    subprocess.run(["hyperfine", "--runs", "1", "--style", "none", "--export-json", json_path, command],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(json_path) as f:
        r = json.load(f)["results"][0]
    return r["times"][0], r["user"], r["system"]


def median(values):
    return statistics.median(values)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, ours, theirs, ratio, goal, verdict):
        self.rows.append((figure, ours, theirs, ratio, goal, verdict))
        log(f"{figure}: ours {ours}, theirs {theirs}, ratio {ratio}, goal {goal}: {verdict}")

    def text(self):
        head = ("figure", "ours", "theirs", "ratio", "goal", "result")
        rows = [head] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
        lines = []
        for n, r in enumerate(rows):
            lines.append("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
            if n == 0:
                lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        return "\n".join(lines)


def verdict(ok):
    return "pass" if ok else "short"


def wrk_ms(text):
    """A latency as wrk prints it ("850.00us", "7.52ms", "1.20s") in milliseconds."""
    for unit, scale in (("us", 1e-3), ("ms", 1.0), ("s", 1e3), ("m", 6e4)):
        if text.endswith(unit):
            try:
                return float(text[:-len(unit)]) * scale
            except ValueError:
                break
    return float("inf")


class Processes:
    """Servers started by the suite, stopped (by their own ids) at the end."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop_all(self):
        for p in reversed(self.procs):
            self.stop(p)


class Nginx:
    """nginx with its WebDAV modules on a free loopback port, in the foreground.
    /full/ creates missing parents itself (create_full_put_path), /plain/ answers
    a PUT into a missing folder with an error, so the uploader has to create it."""

    def __init__(self, work, procs):
        self.dir = os.path.join(work, "nginx")
        self.data = os.path.join(self.dir, "data")
        for d in ("data/full", "data/plain", "tmp"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        self.port = free_port()
        module = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"
        dav = "dav_methods PUT DELETE MKCOL; dav_ext_methods PROPFIND OPTIONS; dav_access user:rw group:r all:r;"
        conf = f"""load_module {module};
{"user root root;" if os.geteuid() == 0 else ""}
worker_processes 4;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {self.dir}/tmp;
  client_max_body_size 0;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{self.port};
    root {self.data};
    location /full/ {{ {dav} create_full_put_path on; }}
    location /plain/ {{ {dav} create_full_put_path off; }}
  }}
}}
"""
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.proc = procs.start(["nginx", "-p", self.dir, "-c", path, "-e", os.path.join(self.dir, "error.log"),
                                 "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc, "nginx")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def clear(self):
        for d in ("full", "plain"):
            shutil.rmtree(os.path.join(self.data, d), ignore_errors=True)
            os.makedirs(os.path.join(self.data, d), exist_ok=True)


class DeviceSim:
    def __init__(self, build, work, procs, name="sim"):
        state = os.path.join(work, name)
        os.makedirs(state, exist_ok=True)
        self.state = state
        self.proc = procs.start([os.path.join(build, "tools/device-sim/halvo-device-sim"), "--state-dir", state],
                                stdout=subprocess.PIPE, stderr=open(os.path.join(work, name + ".log"), "w"),
                                text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit("the development device did not start")
        ports = json.loads(line)
        self.gateway = ports["gateway_port"]
        self.info = ports["info_port"]
        self.webdav = ports["webdav_port"]
        with open(os.path.join(state, "device_hash")) as f:
            self.device_id = f.read().strip()


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(parts[11]) + int(parts[12])) / ticks  # utime, stime


def proc_rss_bytes(pid, field="VmRSS"):
    """The resident set of a process, or with field="VmHWM" its peak so far."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise SystemExit(f"no {field} for process {pid}")


def proc_peak_rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise SystemExit(f"no VmHWM for process {pid}")


def write_config(folder, device_id, paths):
    lines = ["backup_settings:", f"    {device_id}:"]
    for p in paths:
        lines += [f"        {p}:", "            backupfolderpath: /bench", "            lastcreatedtime: 1",
                  "            paused: false", "            keephistorycopy: false"]
    with open(os.path.join(folder, "config.yaml"), "w") as f:
        f.write("\n".join(lines) + "\n")


class Agent:
    """The real agent against a development device, with its logs in a file."""

    def __init__(self, build, work, procs, sim, folders, name, env=None):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        write_config(self.dir, sim.device_id, folders)
        self.port = free_port()
        self.log = os.path.join(self.dir, "agent.out")
        e = dict(os.environ)
        e.update(env or {})
        self.proc = procs.start([os.path.join(build, "src/agent/halvo-client-backup"), "--client-id", "bench",
                                 "--client-name", "bench", "--client-type", "bench", "--device-host", "127.0.0.1",
                                 "--device-gateway-port", str(sim.gateway), "--device-info-port", str(sim.info),
                                 "--port", str(self.port), "--config-folder", self.dir],
                                stdout=open(self.log, "w"), stderr=subprocess.STDOUT, env=e)

    def api(self, key, *args):
        return subprocess.run(["curl", "-sS", "-H", f"Authorization: {key}", *args,
                               f"http://127.0.0.1:{self.port}/backup"], check=True, stdout=subprocess.PIPE,
                              text=True).stdout

    def wait_runs(self, key, count, seconds=600):
        """Until `count` runs have started and none is in progress."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit(f"the agent exited with status {self.proc.returncode}; see {self.log}")
            with open(self.log, errors="replace") as f:
                started = f.read().count("started backup for folder")
            if started >= count and not any(b.get("in_progress") for b in json.loads(self.api(key)).get("data") or []):
                return
            time.sleep(0.2)
        raise SystemExit(f"run {count} did not end within {seconds} s; see {self.log}")

    def wait_log(self, text, seconds=120):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit(f"the agent exited with status {self.proc.returncode}; see {self.log}")
            with open(self.log, errors="replace") as f:
                if text in f.read():
                    return
            time.sleep(0.2)
        raise SystemExit(f"the agent did not log {text!r} within {seconds} s; see {self.log}")


class Suite:
    def __init__(self, args, work):
        self.quick = args.quick
        self.build = args.build
        self.bin = os.path.join(args.build, "bench")
        self.work = work
        self.table = Table()
        self.procs = Processes()
        self.only = set(args.only.split(",")) if args.only else None
        self.soak_runs = args.soak_runs
        self.json_tmp = os.path.join(work, "hyperfine.json")

    def size(self, full, quick):
        return quick if self.quick else full

    def tree(self, name, count, dirs, low, high):
        root = os.path.join(self.work, name)
        if not os.path.isdir(root):
            log(f"generating {count} files of {low}..{high} bytes in {dirs} folders")
            subprocess.run([sys.executable, os.path.join(HERE, "make_tree.py"), "files", root, str(count), str(dirs),
                            str(low), str(high)], check=True)
        return root

    def warm(self, root):
        subprocess.run(["sh", "-c", f"find '{root}' -type f -print0 | xargs -0 cat > /dev/null"], check=True)

    # -- scan -------------------------------------------------------------

    def scan_driver(self, root, *extra):
        cache = os.path.join(self.work, "scan_config")
        os.makedirs(cache, exist_ok=True)
        return run_driver([os.path.join(self.bin, "scan_bench"), root, "4", "--cache", cache, *extra])

    def alternate(self, rounds, ours_fn, theirs_cmd):
        """Runs both sides round by round, alternating which goes first."""
        ours, theirs = [], []
        for r in range(rounds):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for side in order:
                if side == 0:
                    ours.append(ours_fn())
                else:
                    theirs.append(hyperfine_once(theirs_cmd, self.json_tmp)[0])
        return ours, theirs

    # A first run: no hash cache yet, every file read, the cache saved.
    def scan(self, label, root, theirs_cmd, rounds, goal, per_file_count=None, total_bytes=None):
        self.warm(root)
        self.scan_driver(root, "--forget")  # warm the driver too
        hyperfine_once(theirs_cmd, self.json_tmp)
        ours, theirs = self.alternate(rounds, lambda: float(self.scan_driver(root, "--forget")["total_ms"]) / 1000,
                                      theirs_cmd)
        o, t = median(ours), median(theirs)
        if total_bytes is None:
            self.table.add(label, f"{o * 1000:.0f} ms", f"{t * 1000:.0f} ms", f"{o / t:.2f}", f"<= {goal:.2f}",
                           verdict(o / t <= goal))
        else:
            mo, mt = total_bytes / o / 1e6, total_bytes / t / 1e6
            self.table.add(label, f"{mo:.0f} MB/s", f"{mt:.0f} MB/s", f"{mo / mt:.2f}", f">= {goal:.2f}",
                           verdict(mo / mt >= goal))

    # A second run over the unchanged tree, with the first run's hash cache,
    # against a walk that only stats every file; and what it read of the
    # tree (rchar, the cache file and the scrub's sample included).
    def unchanged(self, root, rounds, total_bytes=None):
        self.warm(root)
        self.scan_driver(root, "--forget")
        # Files hashed within 2 s of being written are read once more, by a
        # scan that starts later than that: a tree made just now would
        # otherwise be read again by every round.
        time.sleep(2.5)
        self.scan_driver(root)
        cmd = f"find '{root}' -type f -printf '%s %T@\\n' > /dev/null"
        hyperfine_once(cmd, self.json_tmp)
        reads = []

        def ours():
            got = self.scan_driver(root)
            reads.append(int(got["rchar"]))
            return float(got["total_ms"]) / 1000

        o, t = (median(x) for x in self.alternate(rounds, ours, cmd))
        self.table.add("  unchanged second run (wall)", f"{o * 1000:.0f} ms", f"{t * 1000:.0f} ms (find)",
                       f"{o / t:.2f}", "<= 1.50", verdict(o / t <= 1.5))
        if total_bytes:
            r = median(reads)
            self.table.add("  unchanged second run, bytes read of the tree", f"{r / 1e6:.1f} MB",
                           f"{total_bytes / 1e6:.0f} MB", f"{r / total_bytes:.4f}", "< 0.01",
                           verdict(r / total_bytes < 0.01))

    def scan_small(self):
        n, d = self.size((100000, 2000), (10000, 200))
        root = self.tree("scan_small", n, d, 1024, 16384)
        cmd = f"find '{root}' -type f -print0 | xargs -0 -P4 -n 512 xxhsum -H1 > /dev/null"
        self.scan(f"scan, {n} files of 1-16 KiB (wall)", root, cmd, self.size(9, 3), 1.0)
        self.unchanged(root, self.size(9, 3))

    def scan_big(self):
        n, mib = self.size((64, 32), (16, 8))
        root = self.tree("scan_big", n, 1, mib << 20, mib << 20)
        cmd = f"find '{root}' -type f -print0 | xargs -0 -P4 -n 1 xxhsum -H1 > /dev/null"
        self.scan(f"scan, {n} files of {mib} MiB (throughput)", root, cmd, self.size(7, 3), 0.9,
                  total_bytes=n * (mib << 20))
        self.unchanged(root, self.size(9, 3), total_bytes=n * (mib << 20))

    def scan_ignore(self):
        """The same tree walked with the 50 patterns of bench/halvoignore-50
        (none matches, so both sides walk every file) and with no rules at
        all: what asking the rules for every entry costs."""
        n, d = self.size((100000, 2000), (10000, 200))
        root = self.tree("scan_small", n, d, 1024, 16384)
        rules = os.path.join(HERE, "halvoignore-50")
        driver = os.path.join(self.bin, "scan_bench")
        self.warm(root)
        for walks, label, rounds in (("sizes", f"walk of {n} files, 50-line ignore file", self.size(15, 5)),
                                     ("both", f"  the scan's two walks, 50-line ignore file", self.size(9, 3))):
            run_driver([driver, root, "4", walks, rules])
            times = {"none": [], rules: []}
            for r in range(rounds):
                for side in ((rules, "none") if r % 2 == 0 else ("none", rules)):
                    times[side].append(float(run_driver([driver, root, "4", walks, side])["total_ms"]))
            o, t = median(times[rules]), median(times["none"])
            goal = "<= 1.10" if walks == "sizes" else "reference"
            self.table.add(label, f"{o:.0f} ms", f"{t:.0f} ms (no rules)", f"{o / t:.2f}", goal,
                           verdict(o / t <= 1.10) if walks == "sizes" else "-")

    # -- uploads ----------------------------------------------------------

    def curl_config(self, root, nginx, prefix):
        path = os.path.join(self.work, "curl.cfg")
        with open(path, "w") as f:
            for d, _, names in os.walk(root):
                for name in names:
                    p = os.path.join(d, name)
                    rel = os.path.relpath(p, root)
                    f.write(f'upload-file = "{p}"\nurl = "{nginx.url(prefix + "/" + rel)}"\n')
        return path

    def upload_small(self):
        n, d = self.size((20000, 400), (2000, 40))
        root = self.tree("upload_small", n, d, 1024, 16384)
        self.warm(root)
        nginx = Nginx(self.work, self.procs)
        up = os.path.join(self.bin, "upload_bench")
        rounds = self.size(7, 3)
        ours, ours_mkcol, theirs = [], [], []
        ours_cpu, theirs_cpu = [], []
        run_driver([up, root, str(nginx.port), "/full/warm"])
        for r in range(rounds):
            cfg = self.curl_config(root, nginx, f"/full/r{r}/curl")
            curl = f"curl -sS -Z --parallel-immediate --parallel-max 4 -K '{cfg}' > /dev/null"
            steps = ["ours", "curl", "mkcol"] if r % 2 == 0 else ["curl", "ours", "mkcol"]
            for step in steps:
                if step == "ours":
                    got = run_driver([up, root, str(nginx.port), f"/full/r{r}/ours"])
                    ours.append(float(got["stage_ms"]) / 1000)
                    ours_cpu.append(float(got["cpu_ms"]) / 1000)
                elif step == "mkcol":
                    ours_mkcol.append(
                        float(run_driver([up, root, str(nginx.port), f"/plain/r{r}/ours"])["stage_ms"]) / 1000)
                else:
                    wall, user, system = hyperfine_once(curl, self.json_tmp)
                    theirs.append(wall)
                    theirs_cpu.append(user + system)
            nginx.clear()
        o, t, m = n / median(ours), n / median(theirs), n / median(ours_mkcol)
        self.table.add(f"upload, {n} files of 1-16 KiB (files/s)", f"{o:.0f}", f"{t:.0f} (curl)", f"{o / t:.2f}",
                       ">= 1.00", verdict(o / t >= 1.0))
        self.table.add("  same, into missing folders (MKCOL by us)", f"{m:.0f}", f"{t:.0f} (curl)", f"{m / t:.2f}",
                       "reference", "-")
        # CPU time of the upload stage (every thread, user and system) beside
        # curl's whole process, per 1,000 files.
        oc, tc = median(ours_cpu) * 1000 / n, median(theirs_cpu) * 1000 / n
        self.table.add("agent CPU per uploaded small file against curl's", f"{oc:.3f} s per 1000 files",
                       f"{tc:.3f} s (curl)", f"{oc / tc:.2f}", "<= 1.00", verdict(oc / tc <= 1.0))
        # rclone takes minutes for the whole tree against nginx; a tenth shows its rate.
        part = os.path.join(root, "t000")
        count = sum(len(names) for _, _, names in os.walk(part))
        conf = os.path.join(self.work, "rclone.conf")
        open(conf, "w").close()
        wall = hyperfine_once(f"rclone --config '{conf}' copy '{part}' :webdav:/full/rclone "
                              f"--webdav-url {nginx.url('')} --transfers 4 --no-check-dest", self.json_tmp)[0]
        self.table.add(f"  rclone copy --transfers 4 ({count} of the files)", "-", f"{count / wall:.0f}",
                       f"{o / (count / wall):.1f}", "reference", "-")
        nginx.clear()
        self.procs.stop(nginx.proc)

    def upload_big(self):
        mib = self.size(1024, 128)
        root = os.path.join(self.work, "upload_big")
        if not os.path.isdir(root):
            os.makedirs(root)
            log(f"generating one file of {mib} MiB")
            with open(os.path.join(root, "big.bin"), "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
        self.warm(root)
        nginx = Nginx(self.work, self.procs)
        up = os.path.join(self.bin, "upload_bench")
        src = os.path.join(root, "big.bin")
        ours, theirs = [], []
        for r in range(self.size(11, 3)):
            for side in ((0, 1) if r % 2 == 0 else (1, 0)):
                if side == 0:
                    ours.append(float(run_driver([up, root, str(nginx.port), f"/full/r{r}"])["stage_ms"]) / 1000)
                else:
                    theirs.append(hyperfine_once(f"curl -sS -T '{src}' {nginx.url(f'/full/c{r}.bin')} > /dev/null",
                                                 self.json_tmp)[0])
                nginx.clear()
        size = mib << 20
        o, t = size / median(ours) / 1e6, size / median(theirs) / 1e6
        self.table.add(f"upload, one file of {mib} MiB (MB/s)", f"{o:.0f}", f"{t:.0f} (curl -T)", f"{o / t:.2f}",
                       ">= 0.95", verdict(o / t >= 0.95))
        self.procs.stop(nginx.proc)

    # -- upload limit -------------------------------------------------------

    # The rate of all uploads together under the shared limit, against the
    # limit, and the agent's CPU while it waits. At 1 MiB/s the small files
    # are a tree of 2,000 (17 MB, about 16 s) and the large file 32 MiB; at
    # 10 MiB/s the large file is 256 MiB: the full sizes would take minutes.
    def upload_limit(self):
        small = self.tree("upload_small", *self.size((20000, 400), (2000, 40)), 1024, 16384)
        small_1 = self.tree("upload_limit_small", *self.size((2000, 40), (400, 8)), 1024, 16384)
        root = os.path.join(self.work, "upload_limit_big")
        os.makedirs(root, exist_ok=True)
        nginx = Nginx(self.work, self.procs)
        up = os.path.join(self.bin, "upload_bench")

        def big(mib):
            folder = os.path.join(root, str(mib))
            if not os.path.isdir(folder):
                os.makedirs(folder)
                with open(os.path.join(folder, "big.bin"), "wb") as f:
                    for _ in range(mib):
                        f.write(os.urandom(1 << 20))
            return folder

        cases = [
            ("small", 1, small_1), ("small", 10, small), ("small", 100, small),
            ("big", 1, big(self.size(32, 8))), ("big", 10, big(self.size(256, 32))), ("big", 100, big(self.size(1024, 128))),
        ]
        for kind, limit, folder in cases:
            self.warm(folder)
            got = run_driver([up, folder, str(nginx.port), f"/full/limit{limit}{kind}", "4", f"{limit}M"])
            nginx.clear()
            files, rate, steady = int(got["files"]), float(got["mib_per_s"]), float(got["steady_mib_per_s"])
            size_mib = int(got["bytes"]) / (1 << 20)
            cpu = float(got["cpu_ms"]) / float(got["stage_ms"]) * 100
            what = f"{files} files of 1-16 KiB" if kind == "small" else f"one file of {size_mib:.0f} MiB"
            ratio = rate / limit
            self.table.add(f"upload limit {limit} MiB/s, {what}",
                           f"{rate:.2f} MiB/s in {float(got['stage_ms']) / 1000:.1f} s, CPU {cpu:.1f} %",
                           f"{limit} MiB/s", f"{ratio:.3f}", "0.95-1.05", verdict(0.95 <= ratio <= 1.05))
            # The bucket starts full: a tenth of a second of the rate goes at
            # once, which a short stage shows; from half a second on it cannot.
            self.table.add("  from 0.5 s into the stage to its end", f"{steady:.2f} MiB/s", f"{limit} MiB/s",
                           f"{steady / limit:.3f}", "0.95-1.05", verdict(0.95 <= steady / limit <= 1.05))
        # Where the limit is above what the uploads reach without one, the
        # rate without a limit is what to read the row against.
        got = run_driver([up, small, str(nginx.port), "/full/limitoff", "4", "off"])
        nginx.clear()
        cpu = float(got["cpu_ms"]) / float(got["stage_ms"]) * 100
        self.table.add(f"  no limit, {got['files']} files of 1-16 KiB", f"{float(got['mib_per_s']):.2f} MiB/s, CPU {cpu:.1f} %",
                       "-", "-", "reference", "-")
        self.procs.stop(nginx.proc)

    # -- memory -----------------------------------------------------------

    def memory(self):
        n = self.size(1000000, 100000)
        root = self.tree("memory", n, n // 100, 0, 0)
        empty = os.path.join(self.work, "memory_empty")
        os.makedirs(empty, exist_ok=True)
        sim = DeviceSim(self.build, self.work, self.procs, "memory_sim")
        gateway = f"http://127.0.0.1:{sim.gateway}"
        drv = os.path.join(self.bin, "memory_bench")

        config = os.path.join(self.work, "memory_config")
        os.makedirs(config, exist_ok=True)

        def max_rss(folder):
            r = subprocess.run(["/usr/bin/time", "-v", drv, folder, gateway, "bench", config], check=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for line in r.stderr.splitlines():
                if "Maximum resident set size" in line:
                    return int(line.split(":")[1]) * 1024, fields(r.stdout.strip())
            raise SystemExit("no maximum resident set size from /usr/bin/time")

        idle, _ = max_rss(empty)
        log(f"memory: a run over {n} files (the development device takes a while to compare them)")
        # The first run makes the hash cache, the second loads it whole.
        shutil.rmtree(os.path.join(config, "hash-cache"), ignore_errors=True)
        peaks = []
        for _ in range(2):
            peak, got = max_rss(root)
            if int(got["files"]) != n or int(got["list"]) != n or int(got["known"]) != n:
                raise SystemExit(f"memory run saw {got}")
            peaks.append(peak)
        log(f"memory: peaks {peaks[0]} (first run) and {peaks[1]} (second run) bytes")
        per = (max(peaks) - idle) / n
        self.table.add(f"memory of a run over {n} files (bytes/file)", f"{per:.0f}",
                       f"-", "-", "<= 250", verdict(per <= 250))
        self.procs.stop(sim.proc)

    # -- memory across runs -----------------------------------------------

    def soak(self):
        n, d = self.size((100000, 2000), (10000, 200))
        runs = self.soak_runs or self.size(100, 10)
        root = self.tree("scan_small", n, d, 1024, 16384)
        sim = DeviceSim(self.build, self.work, self.procs, "soak_sim")
        key = "bench-api-key"
        agent = Agent(self.build, self.work, self.procs, sim, [root], "soak_agent",
                      env={"HALVO_CLIENT_BACKUP_API_KEY": key})
        wait_port(agent.port, agent.proc, "the agent's local API", seconds=60)
        url = f"http://127.0.0.1:{agent.port}/backup"
        body = json.dumps({"client_folder_path": root, "backup_folder_path": "/bench"})

        def api(*args):
            return subprocess.run(["curl", "-sS", "-H", f"Authorization: {key}", *args, url], check=True,
                                  stdout=subprocess.PIPE, text=True).stdout

        def started():
            with open(agent.log, errors="replace") as f:
                return f.read().count("started backup for folder")

        def wait_run(count):
            # The run is admitted (in progress) before it logs its start, and
            # leaves the sessions before it gives its memory back.
            deadline = time.time() + 600
            while time.time() < deadline:
                if agent.proc.poll() is not None:
                    raise SystemExit(f"the agent exited with status {agent.proc.returncode}; see {agent.log}")
                if started() >= count and not any(b.get("in_progress") for b in json.loads(api()).get("data") or []):
                    time.sleep(0.5)
                    return
                time.sleep(0.2)
            raise SystemExit(f"run {count} did not end within 600 s; see {agent.log}")

        rss, peaks = {}, {}
        t0 = time.time()
        for run in range(1, runs + 1):
            if run > 1:  # the first is the start-up run
                api("-X", "POST", "-H", "Content-Type: application/json", "-d", body)
            wait_run(run)
            if run in (1, 10, 100) or run == runs:
                rss[run] = proc_rss_bytes(agent.proc.pid)
                peaks[run] = proc_rss_bytes(agent.proc.pid, "VmHWM")
                log(f"soak: run {run}, RSS {rss[run] >> 20} MiB, peak so far {peaks[run] >> 20} MiB, "
                    f"{time.time() - t0:.0f} s")
        cpu = proc_cpu_seconds(agent.proc.pid)
        self.sim_check(sim, root, n)
        last = max(rss)
        ratio = rss[last] / rss[1]
        shown = ", ".join(f"{k}: {v / 1e6:.0f} MB" for k, v in sorted(rss.items()))
        self.table.add(f"agent RSS after unchanged runs of {n} files", shown, "-", f"{ratio:.2f}",
                       "<= 1.25", verdict(ratio <= 1.25))
        self.table.add("  peak RSS: run 1, then any run", f"{peaks[1] / 1e6:.0f} MB, {peaks[last] / 1e6:.0f} MB",
                       "-", "-", "reference", "-")
        log(f"soak: {runs} runs in {time.time() - t0:.0f} s, agent CPU {cpu:.1f} s, "
            f"simulator CPU {proc_cpu_seconds(sim.proc.pid):.1f} s, simulator RSS "
            f"{proc_rss_bytes(sim.proc.pid) >> 20} MiB")
        self.procs.stop(agent.proc)
        self.procs.stop(sim.proc)

    def sim_check(self, sim, root, n):
        """The development device's server check of the soak's folder, sent
        as the agent sends it (every size and hash), all files stored."""
        sizes, hashes = {}, {}
        listing = subprocess.run(["sh", "-c", f"cd '{root}' && find . -type f -print0 | xargs -0 -n 512 xxhsum -H1"],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout
        for line in listing.splitlines():
            digest, path = line.split("  ", 1)
            rel = path[2:]
            hashes[rel] = digest
            sizes[rel] = os.path.getsize(os.path.join(root, rel))
        body = os.path.join(self.work, "check.json")
        with open(body, "w") as f:
            json.dump({"client_folder_path": root, "backup_folder_path": "/bench", "client_name": "bench",
                       "client_type": "bench", "keep_history_copy": False, "client_folder_file_sizes": sizes,
                       "client_folder_file_hashes": hashes}, f)
        url = f"http://127.0.0.1:{sim.gateway}/v2/files/backup/bench?prepare_only=false"
        times, cpus, rss = [], [], []
        for _ in range(self.size(7, 3)):
            c0 = proc_cpu_seconds(sim.proc.pid)
            out = subprocess.run(["curl", "-sS", "-o", os.path.join(self.work, "check.out"), "-w", "%{time_total}",
                                  "-H", "Content-Type: application/json", "--data-binary", f"@{body}", url],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout
            cpus.append(proc_cpu_seconds(sim.proc.pid) - c0)
            times.append(float(out))
            rss.append(proc_rss_bytes(sim.proc.pid))
            with open(os.path.join(self.work, "check.out")) as f:
                data = json.load(f)["data"]
            if data.get("client_folder_file_transfer_list") or data.get("backup_folder_count") != n:
                raise SystemExit(f"the server check of the stored folder answered {str(data)[:200]}")
        log(f"server check: the device's RSS after each check (MiB): {[r >> 20 for r in rss]}")
        t, c = median(times), median(cpus)
        self.table.add(f"development device's server check, {n} entries", f"{t * 1000:.0f} ms, CPU {c * 1000:.0f} ms",
                       "-", "-", "< 1 s", verdict(t < 1.0))

    def simcheck(self):
        """The development device's server check of a folder it stores whole,
        without the soak: the agent's start-up run stores the files first."""
        n, d = self.size((100000, 2000), (10000, 200))
        root = self.tree("scan_small", n, d, 1024, 16384)
        sim = DeviceSim(self.build, self.work, self.procs, "check_sim")
        key = "bench-api-key"
        agent = Agent(self.build, self.work, self.procs, sim, [root], "check_agent",
                      env={"HALVO_CLIENT_BACKUP_API_KEY": key})
        wait_port(agent.port, agent.proc, "the agent's local API", seconds=60)
        agent.wait_runs(key, 1)
        self.procs.stop(agent.proc)
        self.sim_check(sim, root, n)
        self.procs.stop(sim.proc)

    def first_run(self):
        """A first run end to end over a million empty files in 10,000
        folders (the memory step's tree): the real agent against the
        development device, from the agent's start to the run's end."""
        n = self.size(1000000, 100000)
        root = self.tree("memory", n, n // 100, 0, 0)
        sim = DeviceSim(self.build, self.work, self.procs, "first_run_sim")
        key = "bench-api-key"
        t0 = time.time()
        agent = Agent(self.build, self.work, self.procs, sim, [root], "first_run_agent",
                      env={"HALVO_CLIENT_BACKUP_API_KEY": key})
        wait_port(agent.port, agent.proc, "the agent's local API", seconds=60)
        agent.wait_runs(key, 1, seconds=3600)
        wall = time.time() - t0
        agent_peak, sim_peak = proc_peak_rss_bytes(agent.proc.pid), proc_peak_rss_bytes(sim.proc.pid)
        log(f"first run: {wall:.0f} s, agent CPU {proc_cpu_seconds(agent.proc.pid):.0f} s, "
            f"simulator CPU {proc_cpu_seconds(sim.proc.pid):.0f} s")
        self.table.add(f"first run of {n} files end to end", f"{wall:.0f} s, peak RSS agent {agent_peak / 1e6:.0f} MB, "
                       f"device {sim_peak / 1e6:.0f} MB", "-", "-", "report", "-")
        self.procs.stop(agent.proc)
        self.procs.stop(sim.proc)
        shutil.rmtree(os.path.join(self.work, "first_run_sim"), ignore_errors=True)

    def unchanged_run(self):
        """An unchanged run end to end through the real agent against the
        development device, for the 100,000-file scan tree and the memory
        step's tree of a million empty files: the start-up run stores every
        file (and makes the hash cache), then runs started with `POST /backup`
        are timed from the request to the run's end line in the agent's log,
        with the agent's and the device's CPU time over the same span, beside
        a walk that stats every file."""
        trees = self.size([("scan_small", 100000, 2000, 1024, 16384), ("memory", 1000000, 10000, 0, 0)],
                          [("scan_small", 10000, 200, 1024, 16384), ("memory", 100000, 1000, 0, 0)])
        for name, n, d, low, high in trees:
            root = self.tree(name, n, d, low, high)
            self.warm(root)
            sim = DeviceSim(self.build, self.work, self.procs, f"unchanged_sim_{name}")
            key = "bench-api-key"
            agent = Agent(self.build, self.work, self.procs, sim, [root], f"unchanged_agent_{name}",
                          env={"HALVO_CLIENT_BACKUP_API_KEY": key})
            wait_port(agent.port, agent.proc, "the agent's local API", seconds=60)
            log(f"unchanged run: the start-up run stores {n} files")
            agent.wait_runs(key, 1, seconds=3600)
            body = json.dumps({"client_folder_path": root, "backup_folder_path": "/bench"})
            started, ended = f"started backup for folder {root}...", f"backup of folder {root} ended: "

            def ours():
                # A run the agent started on its own (the device's figures
                # read while the last run was under way) would take the
                # request's place: it is let end first.
                deadline = time.time() + 600
                while True:
                    with open(agent.log, errors="replace") as f:
                        text = f.read()
                    if text.count(started) == text.count(ended):
                        break
                    if time.time() > deadline or agent.proc.poll() is not None:
                        raise SystemExit(f"a run of the agent did not end; see {agent.log}")
                    time.sleep(0.01)
                before = text.count(ended)
                a0, s0, t0 = proc_cpu_seconds(agent.proc.pid), proc_cpu_seconds(sim.proc.pid), time.time()
                subprocess.run(["curl", "-sS", "-o", "/dev/null", "-H", f"Authorization: {key}", "-X", "POST",
                                "-H", "Content-Type: application/json", "-d", body,
                                f"http://127.0.0.1:{agent.port}/backup"], check=True)
                deadline = t0 + 600
                while True:  # the log, not the API: a listing would cost the agent CPU too
                    with open(agent.log, errors="replace") as f:
                        text = f.read()
                    if text.count(ended) > before:
                        break
                    if time.time() > deadline or agent.proc.poll() is not None:
                        raise SystemExit(f"the unchanged run did not end; see {agent.log}")
                    time.sleep(0.01)
                wall = time.time() - t0
                cpus.append((proc_cpu_seconds(agent.proc.pid) - a0, proc_cpu_seconds(sim.proc.pid) - s0))
                last = text[text.rfind(ended):].splitlines()[0]
                if "succeeded" not in last or " sent 0 of 0 files" not in last:
                    raise SystemExit(f"the unchanged run was not one: {last}")
                return wall

            cpus = []
            ours()  # the first after the start-up run may still read files hashed as they were written
            cpus.clear()
            cmd = f"find '{root}' -type f -printf '%s %T@\\n' > /dev/null"
            hyperfine_once(cmd, self.json_tmp)
            rounds = self.size(5, 3)
            walls, find_walls, find_cpus = [], [], []
            for r in range(rounds):
                for side in ((0, 1) if r % 2 == 0 else (1, 0)):
                    if side == 0:
                        walls.append(ours())
                    else:
                        wall, user, system = hyperfine_once(cmd, self.json_tmp)
                        find_walls.append(wall)
                        find_cpus.append(user + system)
            o, t = median(walls), median(find_walls)
            ac, dc, fc = median(c[0] for c in cpus), median(c[1] for c in cpus), median(find_cpus)
            log(f"unchanged run of {n} files: walls {[round(w, 2) for w in walls]} s, CPU (agent, device) "
                f"{[(round(a, 2), round(s, 2)) for a, s in cpus]} s, find {[round(w, 2) for w in find_walls]} s")
            self.table.add(f"unchanged run of {n} files, end to end (wall)", f"{o:.2f} s", f"{t:.2f} s (find)",
                           f"{o / t:.2f}", "<= 3.00", verdict(o / t <= 3.0))
            self.table.add("  agent CPU of the run", f"{ac:.2f} s", f"{fc:.2f} s (find)", f"{ac / fc:.2f}", "<= 1.50",
                           verdict(ac / fc <= 1.5))
            self.table.add("  device CPU of the run", f"{dc:.2f} s", f"{fc:.2f} s (find)", f"{dc / fc:.2f}",
                           "reference", "-")
            self.procs.stop(agent.proc)
            self.procs.stop(sim.proc)
            shutil.rmtree(os.path.join(self.work, f"unchanged_sim_{name}"), ignore_errors=True)

    # -- reading the copy back ---------------------------------------------

    def copy(self):
        """Reading a backed-up folder back through the real agent, its CLI and
        the development device, after the agent's start-up run stored the
        100,000-file scan tree: verify (quick) against find and a PROPFIND
        walk by curl, restore against one curl fetching every file (4 at once,
        as the agent reads) and rclone copy from the same endpoint."""
        n, d = self.size((100000, 2000), (10000, 200))
        root = self.tree("scan_small", n, d, 1024, 16384)
        self.warm(root)
        sim = DeviceSim(self.build, self.work, self.procs, "copy_sim")
        key = "bench-api-key"
        agent = Agent(self.build, self.work, self.procs, sim, [root], "copy_agent",
                      env={"HALVO_CLIENT_BACKUP_API_KEY": key})
        wait_port(agent.port, agent.proc, "the agent's local API", seconds=60)
        agent.wait_runs(key, 1)
        device_path = "/bench/bench" + root
        stored = os.path.join(sim.state, "storage") + device_path
        base = f"http://127.0.0.1:{sim.webdav}"
        cli = (f"'{os.path.join(self.build, 'src/cli/halvo-client-backup-cli')}' -s http://127.0.0.1:{agent.port} "
               f"--api-key {key}")
        quote = urllib.parse.quote

        walk = os.path.join(self.work, "propfind.cfg")
        fetch = os.path.join(self.work, "fetch.cfg")
        with open(walk, "w") as w, open(fetch, "w") as g:
            w.write('request = "PROPFIND"\nheader = "Depth: 1"\n')
            for dirpath, _, names in os.walk(stored):
                rel = os.path.relpath(dirpath, stored)
                url = base + quote(device_path + ("" if rel == "." else "/" + rel)) + "/"
                w.write(f'url = "{url}"\noutput = "/dev/null"\n')
                for name in names:
                    path = (name if rel == "." else rel + "/" + name)
                    g.write(f'url = "{base + quote(device_path + "/" + path)}"\noutput = "RESTORE/{path}"\n')
        verify_ours = f"{cli} backups verify -d '{root}' > /dev/null"
        verify_theirs = f"find '{root}' -type f -printf '%P %s\\n' > /dev/null && curl -sS -K '{walk}'"
        rounds = self.size(5, 3)
        hyperfine_once(verify_ours, self.json_tmp)
        ours, theirs = [], []
        for r in range(rounds):
            for side in ((0, 1) if r % 2 == 0 else (1, 0)):
                cmd = verify_ours if side == 0 else verify_theirs
                (ours if side == 0 else theirs).append(hyperfine_once(cmd, self.json_tmp)[0])
        o, t = median(ours), median(theirs)
        self.table.add(f"verify, {n} files, names and sizes (wall)", f"{o * 1000:.0f} ms",
                       f"{t * 1000:.0f} ms (find + curl)", f"{o / t:.2f}", "<= 1.00", verdict(o / t <= 1.0))

        ours, theirs = [], []
        restore_rounds = self.size(3, 2)
        for r in range(restore_rounds):
            for side in ((0, 1) if r % 2 == 0 else (1, 0)):
                target = os.path.join(self.work, f"restored_{side}_{r}")
                if side == 0:
                    cmd = f"{cli} backups restore -d '{root}' --to '{target}' > /dev/null"
                else:
                    cfg = os.path.join(self.work, f"fetch_{r}.cfg")
                    with open(fetch) as src, open(cfg, "w") as dst:
                        dst.write(src.read().replace('output = "RESTORE/', f'output = "{target}/'))
                    cmd = f"curl -sS -Z --parallel-immediate --parallel-max 4 --create-dirs -K '{cfg}'"
                (ours if side == 0 else theirs).append(hyperfine_once(cmd, self.json_tmp)[0])
                got = sum(len(names) for _, _, names in os.walk(target))
                if got != n:
                    raise SystemExit(f"a restore gave {got} files of {n}: {cmd}")
                shutil.rmtree(target)
        o, t = n / median(ours), n / median(theirs)
        self.table.add(f"restore, {n} files of 1-16 KiB (files/s)", f"{o:.0f}", f"{t:.0f} (curl)", f"{o / t:.2f}",
                       ">= 1.00", verdict(o / t >= 1.0))
        # rclone, as in the upload step, on a part of the tree.
        part = "t000"
        count = sum(len(names) for _, _, names in os.walk(os.path.join(stored, part)))
        conf = os.path.join(self.work, "rclone.conf")
        open(conf, "w").close()
        target = os.path.join(self.work, "restored_rclone")
        wall = hyperfine_once(f"rclone --config '{conf}' copy :webdav:{device_path}/{part} '{target}' "
                              f"--webdav-url {base} --transfers 4", self.json_tmp)[0]
        self.table.add(f"  rclone copy --transfers 4 ({count} of the files)", "-", f"{count / wall:.0f}",
                       f"{o / (count / wall):.1f}", "reference", "-")
        shutil.rmtree(target, ignore_errors=True)
        self.procs.stop(agent.proc)
        self.procs.stop(sim.proc)

        # The listing's memory: one PROPFIND answer of a million entries
        # against one of ten, both made on the fly by the driver's server.
        big, small = 1000000, 10
        grown = {}
        for count in (small, big):
            got = run_driver([os.path.join(self.bin, "listing_bench"), str(count)])
            grown[count] = (int(got["peak_after_kib"]) - int(got["peak_before_kib"])) / 1024
        self.table.add(f"listing memory, {big} entries (peak growth)", f"{grown[big]:.1f} MB",
                       f"{grown[small]:.1f} MB ({small} entries)", "-", "<= 8 MB", verdict(grown[big] <= 8))

    # -- watching ---------------------------------------------------------

    def dir_tree(self, count):
        root = os.path.join(self.work, f"watch{count}")
        if not os.path.isdir(root):
            log(f"generating {count} directories")
            subprocess.run([sys.executable, os.path.join(HERE, "make_tree.py"), "dirs", root, str(count)], check=True)
        return root

    def watch(self):
        count = self.size(20000, 2000)
        root = self.dir_tree(count)
        drv = os.path.join(self.bin, "watch_bench")
        cmd = f"find '{root}' -type d > /dev/null"
        hyperfine_once(cmd, self.json_tmp)
        ours, first, theirs, mkdir = [], [], [], []
        dirs = 0
        for r in range(self.size(7, 3)):
            for side in ((0, 1) if r % 2 == 0 else (1, 0)):
                if side == 0:
                    got = run_driver([drv, root, "3", "100"], stderr=subprocess.DEVNULL)
                    ours.append(float(got["refresh_cpu_ms"]) / 1000)
                    first.append(float(got["first_cpu_ms"]) / 1000)
                    mkdir.append(float(got["mkdir_median_ms"]))
                    dirs = int(got["dirs"])
                else:
                    _, user, system = hyperfine_once(cmd, self.json_tmp)
                    theirs.append(user + system)
        o, f, t, m = median(ours), median(first), median(theirs), median(mkdir)
        self.table.add(f"first watch-list refresh, {dirs} directories (CPU)", f"{f * 1000:.0f} ms",
                       f"{t * 1000:.0f} ms (find)", f"{f / t:.2f}", "<= 1.20", verdict(f / t <= 1.2))
        self.table.add("  a refresh with nothing to do (CPU)", f"{o * 1000:.2f} ms", f"{t * 1000:.0f} ms (find)",
                       f"{o / t:.3f}", "reference", "-")
        self.table.add("mkdir to watched, median of 100 directories", f"{m:.2f} ms", "-", "-", "< 50 ms",
                       verdict(m < 50))

    def idle_with(self, count):
        root = self.dir_tree(count)
        seconds = self.size(60, 15)
        sim = DeviceSim(self.build, self.work, self.procs, f"idle_sim{count}")
        agent = Agent(self.build, self.work, self.procs, sim, [root], f"idle_agent{count}")
        agent.wait_log("zero file size returned")
        agent.wait_log("Updated watch list")
        time.sleep(1)
        c0, t0 = proc_cpu_seconds(agent.proc.pid), time.time()
        time.sleep(seconds)
        c1, t1 = proc_cpu_seconds(agent.proc.pid), time.time()
        pct = 100 * (c1 - c0) / (t1 - t0)
        self.table.add(f"idle agent watching {count} directories ({seconds} s, CPU)", f"{pct:.3f} %", "-", "-",
                       "<= 0.1 %", verdict(pct <= 0.1))
        self.procs.stop(agent.proc)
        self.procs.stop(sim.proc)
        # Over 11 minutes the agent also makes one safety look-over of the
        # tree, which the quiet minute does not hold: its CPU time is taken
        # by watch_bench over the same tree and added to 11 quiet minutes.
        got = run_driver([os.path.join(self.bin, "watch_bench"), root, "0", "0"], stderr=subprocess.DEVNULL)
        safety = float(got["safety_cpu_ms"]) / 1000
        span = 11 * 60
        pct11 = 100 * ((c1 - c0) / (t1 - t0) * span + safety) / span
        self.table.add(f"  11 minutes: quiet rate plus one look-over ({safety * 1000:.0f} ms)", f"{pct11:.3f} %", "-",
                       "-", "<= 0.1 %", verdict(pct11 <= 0.1))

    def idle(self):
        for count in self.size((20000, 100000), (2000, 10000)):
            self.idle_with(count)

    # -- listing ----------------------------------------------------------

    def listing(self):
        folders = []
        for i in range(200):
            p = os.path.join(self.work, "listing", f"folder{i:03d}")
            os.makedirs(p, exist_ok=True)
            folders.append(p)
        sim = DeviceSim(self.build, self.work, self.procs, "listing_sim")
        key = "bench-api-key"
        agent = Agent(self.build, self.work, self.procs, sim, folders, "listing_agent",
                      env={"HALVO_CLIENT_BACKUP_API_KEY": key})
        wait_port(agent.port, agent.proc, "the agent's local API", seconds=60)
        script = os.path.join(self.work, "auth.lua")
        with open(script, "w") as f:
            f.write(f'wrk.headers["Authorization"] = "{key}"\n')
        url = f"http://127.0.0.1:{agent.port}/backup"
        probe = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                f"Authorization: {key}", url], stdout=subprocess.PIPE, text=True)
        if probe.stdout.strip() != "200":
            raise SystemExit(f"GET /backup answered {probe.stdout.strip()}")
        # Measured once the start-up runs are over, as a page polling an
        # agent at rest sees it.
        agent.wait_runs(key, len(folders), seconds=120)
        seconds = self.size(10, 3)

        def wrk(cores):
            args = ["wrk", "-t", "4", "-c", "16", "-d", f"{seconds}s", "--latency", "-s", script, url]
            out = subprocess.run(["taskset", "-c", cores, *args], check=True, stdout=subprocess.PIPE, text=True).stdout
            rps, p99 = 0.0, "?"
            for line in out.splitlines():
                w = line.split()
                if line.startswith("Requests/sec:"):
                    rps = float(w[1])
                if w and w[0] == "99%":
                    p99 = w[1]
            return rps, p99

        def pin(cores):
            """The agent's and the device's threads, and the next wrk, on `cores`."""
            text = ",".join(str(c) for c in cores)
            for p in (agent.proc, sim.proc):
                subprocess.run(["taskset", "-a", "-p", "-c", text, str(p.pid)], check=True, stdout=subprocess.DEVNULL)
            return text

        # The goal is for 4 cores, which the agent, the device and wrk share;
        # then the same on every core this suite may use.
        cores = sorted(os.sched_getaffinity(0))
        rps, p99 = wrk(pin(cores[:4]))
        ok = len(cores) >= 4 and rps >= 5000 and wrk_ms(p99) < 10
        self.table.add(f"GET /backup, 200 folders, wrk -c 16, {min(4, len(cores))} cores",
                       f"{rps:.0f} req/s, p99 {p99}", "-", "-", ">= 5000, p99 < 10ms", verdict(ok))
        rps, p99 = wrk(pin(cores))
        self.table.add(f"  same, {len(cores)} cores", f"{rps:.0f} req/s, p99 {p99}", "-", "-", "reference", "-")
        self.procs.stop(agent.proc)
        self.procs.stop(sim.proc)

    # ---------------------------------------------------------------------

    def run(self):
        steps = [("scan_small", self.scan_small), ("scan_big", self.scan_big), ("scan_ignore", self.scan_ignore),
                 ("upload_small", self.upload_small),
                 ("upload_big", self.upload_big), ("upload_limit", self.upload_limit), ("memory", self.memory),
                 ("soak", self.soak), ("simcheck", self.simcheck), ("copy", self.copy), ("first_run", self.first_run),
                 ("unchanged_run", self.unchanged_run), ("watch", self.watch),
                 ("idle", self.idle), ("listing", self.listing)]
        try:
            for name, step in steps:
                if self.only and name not in self.only:
                    continue
                log(f"== {name}")
                try:
                    step()
                except (Exception, SystemExit) as e:  # one failed step leaves the others
                    log(f"{name} failed: {e}")
                    self.table.add(name, "failed", "-", "-", "-", f"failed: {e}")
        finally:
            self.procs.stop_all()


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024
    return f"{os.cpu_count()} CPUs ({model}), {mem} MiB memory, {platform.system()} {platform.release()}"


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--quick", action="store_true", help="small sizes, few rounds")
    p.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    p.add_argument("--only", default="", help="comma-separated steps: scan_small,scan_big,scan_ignore,upload_small,"
                                              "upload_big,upload_limit,memory,soak,simcheck,copy,first_run,unchanged_run,"
                                              "watch,idle,"
                                              "listing")
    p.add_argument("--soak-runs", type=int, default=0, help="runs of the soak step (100, or 10 with --quick)")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = p.parse_args()
    # A stopped run still stops its servers and removes its data.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="halvo-bench.")
    suite = Suite(args, work)
    load_before = load()
    started = time.time()
    try:
        suite.run()
    finally:
        if args.keep:
            log(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(f"machine: {machine()}")
    print(f"mode: {'quick' if args.quick else 'full'}, {time.time() - started:.0f} s; "
          f"load average (1, 5, 15 min) before: {load_before}, after: {load()}")
    print(suite.table.text())


if __name__ == "__main__":
    main()
