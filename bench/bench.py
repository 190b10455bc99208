#!/usr/bin/env python3
"""The Python half of bench/run: spool templates, peak RSS and the report.

    bench.py spools DIR FIXTURE          spool databases for the tove benchmarks, made
                                         with the table statement that the bench_fixture
                                         program at FIXTURE prints
    bench.py inputs DIR SESSION AGENT    session caches and hook events for them
    bench.py rss PEAK_RSS OUT.json NAME=CMD...
                                         peak RSS of each command, measured by the
                                         bench_peak_rss program at PEAK_RSS
    bench.py machine OUT.json            date, commit, CPU and load average now
    bench.py report HYPERFINE.json RSS.json START.json END.json RESULTS_DIR [README]
                                         results.json, results.md and the plot; the
                                         tables also go into README between its
                                         results markers
"""

import json
import os
import platform
import shutil
import sqlite3
import statistics
import subprocess
import sys
import textwrap
import time

SIZES = [0, 10_000, 100_000]
RSS_RUNS = 3


def table_statement(fixture):
    """The suite's table statement, byte for byte, from the fixtures (through
    bench_fixture): tove finds the spool as the suite leaves it, without an index
    on delivered, and adds one itself."""
    return subprocess.run([fixture, "spool-table"], check=True, capture_output=True, text=True).stdout


def make_spool(path, table, delivered, pending):
    """A spool holding `delivered` old delivered rows, then `pending` waiting ones."""
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute(table)
    now = int(time.time())
    # Bodies of a few lines, the size agents send each other.
    old = (
        (f"agent-{i % 7}",
         f"status {i}: build finished, {i % 97} tests passed, 0 failed.\n"
         f"Logs are under build/logs/{i}; nothing needs your attention.\n",
         now - 86_400 + i % 86_400, 0, 1)
        for i in range(delivered))
    db.executemany(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES (?, ?, ?, ?, ?)", old)
    for _ in range(pending):
        db.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?, ?, ?, 0)",
                   ("bench-sender", "Please rebase on main before you push.", now))
    db.commit()
    db.close()


def spools(directory, fixture):
    os.makedirs(directory, exist_ok=True)
    table = table_statement(fixture)
    make_spool(os.path.join(directory, "empty.db"), table, 0, 0)
    for size in SIZES:
        check = os.path.join(directory, f"check-{size}.db")
        make_spool(check, table, size, 1)
        shutil.copyfile(check, os.path.join(directory, f"deliver-{size}.db"))


CACHE_ENTRIES = 100_000
EVENT_KEYS = 60_000


def inputs(directory, session, agent):
    """Session caches (empty, and grown to CACHE_ENTRIES entries of sessions long
    gone, the agent's own among them) and hook events (the plain one, and one
    with EVENT_KEYS more members before its session_id)."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "cache-empty.json"), "w") as f:
        f.write("{}")
    cache = {f"old-session-{i:06}": f"agent-{i % 500}" for i in range(CACHE_ENTRIES - 1)}
    cache[session] = agent
    with open(os.path.join(directory, f"cache-{CACHE_ENTRIES}.json"), "w") as f:
        json.dump(cache, f, separators=(",", ":"))
    plain = {"session_id": session, "hook_event_name": "UserPromptSubmit"}
    with open(os.path.join(directory, "event-plain.json"), "w") as f:
        json.dump(plain, f, separators=(",", ":"))
    big = {f"key-{i:06}": i for i in range(EVENT_KEYS)}
    big.update(plain)
    with open(os.path.join(directory, f"event-{EVENT_KEYS}.json"), "w") as f:
        json.dump(big, f, separators=(",", ":"))


def peak_rss_kib(helper, command):
    """The largest peak RSS, in KiB, of a few runs of `command` under bench_peak_rss."""
    worst = 0
    for _ in range(RSS_RUNS):
        done = subprocess.run([helper] + command, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"bench.py: {' '.join(command)}: {done.stderr.strip()}")
        worst = max(worst, int(done.stdout))
    return worst


def rss(helper, out, entries):
    figures = {}
    for entry in entries:
        name, _, command = entry.partition("=")
        figures[name] = peak_rss_kib(helper, command.split())
    with open(out, "w") as f:
        json.dump(figures, f, indent=2)


# What bench/run names its hyperfine commands; the report looks them up by name.
SUITE = "hook_chain"
FLOOR = "bench_floor -j {jobs}"
SUITE_1 = "hook_chain --test-threads 1"
FLOOR_1 = "bench_floor -j 1"
SUITE_POSIX = "hook_chain, posix build"
SUITE_DEEP = "hook_chain --deep"
BARE_PREFIX = "bench_bare_floor -j "
VERSION = "tove --version"
NO_SPOOL = "tove hook-check, no spool"
EMPTY = "tove hook-check, empty spool"
IDLE_EMPTY_CACHE = "tove hook-idle, empty session cache"
IDLE_BIG_CACHE = f"tove hook-idle, {CACHE_ENTRIES} session cache entries"
PLAIN_EVENT = "tove hook-check, plain event"
BIG_EVENT = f"tove hook-check, event of {EVENT_KEYS} keys"


def check_name(size):
    return f"tove hook-check, 1 pending + {size} delivered"


def deliver_name(size):
    return f"tove deliver, 1 pending + {size} delivered"


def quartiles(times):
    q = statistics.quantiles(times, n=4)
    return q[0], q[2]


def machine(out):
    """What the run ran on and how busy it was, taken when it runs: the report may
    be written again later from the same files."""
    load = os.getloadavg()
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    snapshot = {
        "date": time.strftime("%Y-%m-%d %H:%M:%S %Z"),
        "commit": commit,
        "cpus": os.cpu_count(),
        "cpu": model,
        "kernel": platform.release(),
        "load_average": [round(x, 2) for x in load],
    }
    with open(out, "w") as f:
        json.dump(snapshot, f, indent=2)


def fmt_ms(seconds):
    return f"{seconds * 1000:.2f}"


README_START = "<!-- results: written by bench/run -->"
README_END = "<!-- /results -->"


def splice_into(readme, text):
    with open(readme) as f:
        content = f.read()
    start = content.index(README_START) + len(README_START)
    end = content.index(README_END, start)
    with open(readme, "w") as f:
        f.write(content[:start] + "\n" + text + content[end:])


def pooled(results):
    """hyperfine's results by command: every round's runs put together in "times",
    and each round's own runs in "by_round"."""
    runs = {}
    for r in results:
        entry = runs.setdefault(r["command"], {"times": [], "by_round": []})
        entry["times"].extend(r["times"])
        entry["by_round"].append(r["times"])
    for entry in runs.values():
        times = entry["times"]
        entry.update(median=statistics.median(times), mean=statistics.fmean(times),
                     stddev=statistics.stdev(times) if len(times) > 1 else 0.0, min=min(times), max=max(times))
    return runs


def report(hyperfine_json, rss_json, start_json, end_json, out_dir, readme=None):
    with open(hyperfine_json) as f:
        runs = pooled(json.load(f)["results"])
    with open(rss_json) as f:
        rss_kib = json.load(f)

    floor = next(name for name in runs if name.startswith("bench_floor -j ") and name != FLOOR_1)
    bare = next(name for name in runs if name.startswith(BARE_PREFIX))
    jobs = floor.removeprefix("bench_floor -j ")

    benchmarks = []
    for name, r in runs.items():
        q1, q3 = quartiles(r["times"])
        benchmarks.append({
            "name": name, "median_s": r["median"], "mean_s": r["mean"], "stddev_s": r["stddev"],
            "q1_s": q1, "q3_s": q3, "min_s": r["min"], "max_s": r["max"], "runs": len(r["times"]),
            "rounds": len(r["by_round"]),
        })

    # (name, numerator, denominator, target as (operator, bound) or None, meaning)
    ratio_specs = [
        ("suite / floor, default threads", SUITE, floor, ("<=", 1.10),
         f"what the runner adds to the same cases, {jobs} at once"),
        ("suite / bare floor, default threads", SUITE, bare, ("<=", 1.10),
         "what all our layers add (runner, driver, fixtures, checks) to the nine tove runs alone"),
        ("deeper tier / suite, default threads", SUITE_DEEP, SUITE, None,
         "what --deep costs: its decoys, old data home and three more tove runs, against the default tier"),
        ("deeper tier / bare floor, default threads", SUITE_DEEP, bare, None,
         "the deeper tier against the default tier's nine tove runs alone"),
        ("suite, posix build / bare floor", SUITE_POSIX, bare, None,
         "the same for the build whose os/ layer uses only what POSIX and macOS offer"),
        ("suite, posix build / suite", SUITE_POSIX, SUITE, ("<=", 1.05),
         "what the posix build's os/ layer costs against the linux one"),
        ("suite / floor, --test-threads 1", SUITE_1, FLOOR_1, None,
         "the same, one case at a time"),
        ("suite --test-threads 1 / suite default", SUITE_1, SUITE, (">=", 1.7),
         f"what running {jobs} cases at once gains"),
        ("floor -j 1 / floor -j " + jobs, FLOOR_1, floor, None,
         "the most running cases at once can gain with these nine tove runs"),
        ("hook-check (empty spool) / tove --version", EMPTY, VERSION, ("<=", 1.5),
         "a hook's cost beyond starting the process"),
        ("hook-check (no spool) / tove --version", NO_SPOOL, VERSION, None,
         "the same, for an agent that never received a message"),
        ("hook-check (100k delivered) / hook-check (empty spool)", check_name(100_000), EMPTY, ("<=", 2.0),
         "delivering one message out of a long-lived spool, against nothing to do"),
        ("hook-check (100k delivered) / hook-check (0 delivered)", check_name(100_000), check_name(0), None,
         "what the spool's history alone costs a check"),
        ("deliver (100k delivered) / deliver (0 delivered)", deliver_name(100_000), deliver_name(0), None,
         "what the spool's history alone costs a deliver"),
        ("hook-idle (100k cache entries) / hook-idle (empty cache)", IDLE_BIG_CACHE, IDLE_EMPTY_CACHE, ("<=", 2.0),
         "a session cache grown (or made) far past what tove keeps, against none"),
        ("hook-check (60k-key event) / hook-check (plain event)", BIG_EVENT, PLAIN_EVENT, ("<=", 2.0),
         "a hook event with many members, against the usual two"),
    ]
    ratios = []
    for name, top, bottom, target, meaning in ratio_specs:
        # Within a round the two commands ran minutes apart at most; across rounds
        # the machine's load may have changed, so rounds are compared, not pooled.
        per_round = [statistics.median(t) / statistics.median(b)
                     for t, b in zip(runs[top]["by_round"], runs[bottom]["by_round"])]
        value = statistics.median(per_round)
        entry = {"name": name, "numerator": top, "denominator": bottom, "value": round(value, 3),
                 "per_round": [round(x, 3) for x in per_round], "meaning": meaning}
        if target:
            op, bound = target
            entry["target"] = f"{op} {bound}"
            entry["met"] = value <= bound if op == "<=" else value >= bound
        ratios.append(entry)

    suite_mib = rss_kib["suite"] / 1024
    memory = {
        "suite_peak_rss_mib": round(suite_mib, 2),
        "suite_test_threads_1_peak_rss_mib": round(rss_kib["suite_1"] / 1024, 2),
        "floor_peak_rss_mib": round(rss_kib["floor"] / 1024, 2),
        "tove_hook_check_peak_rss_mib": round(rss_kib["tove_check"] / 1024, 2),
        "tove_deliver_peak_rss_mib": round(rss_kib["tove_deliver"] / 1024, 2),
        "target": "suite <= 10 MiB",
        "met": suite_mib <= 10,
        "note": "each figure is the largest of the process and the children it waited for (wait4), tove included",
    }

    with open(start_json) as f:
        start = json.load(f)
    with open(end_json) as f:
        end = json.load(f)
    host = {key: end[key] for key in ("date", "commit", "cpus", "cpu", "kernel")}
    host["load_average_before_timing"] = start["load_average"]
    host["load_average_after_timing"] = end["load_average"]
    results = {"machine": host,
               "statistic": "a ratio is the median over the rounds of the two commands' medians in each round",
               "ratios": ratios, "memory": memory, "benchmarks": benchmarks}
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(results, f, indent=2)
        f.write("\n")

    rounds = max(len(r["by_round"]) for r in runs.values())
    lines = [
        "| Ratio | Value | Rounds' range | Target | Met |",
        "|---|---:|---:|---:|:-:|",
    ]
    for r in ratios:
        met = ("yes" if r["met"] else "**no**") if "target" in r else ""
        lines.append(f"| {r['name']} | {r['value']:.2f} | {min(r['per_round']):.2f} to {max(r['per_round']):.2f} "
                     f"| {r.get('target', '')} | {met} |")
    lines.append(f"| suite peak RSS (MiB) | {memory['suite_peak_rss_mib']:.1f} | | <= 10 | "
                 f"{'yes' if memory['met'] else '**no**'} |")
    lines += [
        "",
        "| Command | Median (ms) | Q1 to Q3 (ms) | Mean ± σ (ms) | Runs |",
        "|---|---:|---:|---:|---:|",
    ]
    for b in benchmarks:
        lines.append(f"| `{b['name']}` | {fmt_ms(b['median_s'])} | {fmt_ms(b['q1_s'])} to {fmt_ms(b['q3_s'])} "
                     f"| {fmt_ms(b['mean_s'])} ± {fmt_ms(b['stddev_s'])} | {b['runs']} |")
    lines += [
        "",
        f"Peak RSS (MiB, largest of the process and the tove runs it waited for): "
        f"hook_chain {memory['suite_peak_rss_mib']:.1f}, "
        f"hook_chain --test-threads 1 {memory['suite_test_threads_1_peak_rss_mib']:.1f}, "
        f"bench_floor {memory['floor_peak_rss_mib']:.1f}; "
        f"tove hook-check (100k) {memory['tove_hook_check_peak_rss_mib']:.1f}, "
        f"tove deliver (100k) {memory['tove_deliver_peak_rss_mib']:.1f}.",
        "",
        f"Each command timed in {rounds} round{'s' if rounds != 1 else ''}; a ratio is the median "
        f"over the rounds of the two commands' medians in that round, the other figures pool all runs. "
        f"{results['machine']['date']}, commit {results['machine']['commit']}, {results['machine']['cpus']} CPUs "
        f"({results['machine']['cpu']}), Linux {results['machine']['kernel']}; load average (1, 5, 15 min) "
        f"{' / '.join(str(x) for x in host['load_average_before_timing'])} before the timing, "
        f"{' / '.join(str(x) for x in host['load_average_after_timing'])} after.",
    ]
    # The two sentences after the tables, wrapped like the rest of the README.
    lines[-3:] = [textwrap.fill(lines[-3], 100), "", textwrap.fill(lines[-1], 100)]
    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    if readme:
        splice_into(readme, "\n".join(lines) + "\n")

    plot(runs, out_dir)
    print("\n".join(lines))


def plot(runs, out_dir):
    rows = []
    for i, size in enumerate(SIZES):
        c, d = runs[check_name(size)], runs[deliver_name(size)]
        cq1, cq3 = quartiles(c["times"])
        dq1, dq3 = quartiles(d["times"])
        label = f"{size // 1000}k" if size else "0"
        rows.append(f"{i} \"{label}\" {c['median'] * 1e3} {cq1 * 1e3} {cq3 * 1e3} "
                    f"{d['median'] * 1e3} {dq1 * 1e3} {dq3 * 1e3}")
    data = "\n".join(rows) + "\n"
    empty = runs[EMPTY]["median"] * 1e3
    version = runs[VERSION]["median"] * 1e3
    script = f"""
set terminal pngcairo size 960,500 font "sans,11"
set output "{os.path.join(out_dir, 'hook-check.png')}"
set title "hook-check latency against spool size (median; bars: quartiles)"
set xlabel "delivered rows in the spool (plus 1 pending)"
set ylabel "ms"
set yrange [0:*]
set xrange [-0.3:{len(SIZES) - 0.7}]
set key outside right top
set grid ytics
$d << EOD
{data}EOD
plot $d using 1:3:4:5:xtic(2) with yerrorlines lw 2 pt 7 title "hook-check", \\
     $d using ($1 + 0.04):6:7:8 with yerrorlines lw 2 pt 5 title "deliver", \\
     {empty} with lines dt 2 lw 2 title "hook-check, empty spool", \\
     {version} with lines dt 3 lw 2 title "tove --version"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main(argv):
    if len(argv) == 4 and argv[1] == "spools":
        spools(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "inputs":
        inputs(*argv[2:])
    elif len(argv) >= 5 and argv[1] == "rss":
        rss(argv[2], argv[3], argv[4:])
    elif len(argv) == 3 and argv[1] == "machine":
        machine(argv[2])
    elif len(argv) in (7, 8) and argv[1] == "report":
        report(*argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
