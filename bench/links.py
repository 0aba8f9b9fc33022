"""The runs and the table of bench/mpi-links, which makes the hosts and their links.

  links.py run BUILD WORK MS OUT   each rank count and hand-off on the hosts, in pairs of runs on
                                   links undelayed and delayed by MS; the round trips idle and
                                   under load: OUT (JSON)
  links.py table OUT               the table from them

Weak scaling: BENCH_LINKS_ROWS rows a rank (default 1,000,000; the noisy rule, 20 attributes),
on BENCH_LINKS_RANKS ranks (default "2 4 6"), one a host, each on BENCH_LINKS_THREADS threads
(default 2), the medians of BENCH_RUNS pairs of runs (default 5); BENCH_LINKS_HANDOFF lists the
hand-off thresholds in rows a rank ("default" for the program's own; default "default 20000").
The environment's BENCH_LINKS_OPTIONS are mpirun's options that place the ranks on the hosts,
BENCH_LINKS_FILTERS the links' filters' management sockets.
"""
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mpibench import generator, stats_of  # noqa: E402

NET = "10.214.0"
# The cluster the counts are carried to: its one-way latency and its bandwidth.
CLUSTER_S = 0.1e-3
CLUSTER_BYTES_S = 10e9 / 8


def env_list(name, default):
    return os.environ.get(name, default).split()


def in_host(host, command, **kw):
    return subprocess.run(["ip", "netns", "exec", "dtl-host%d" % host] + command, **kw)


def ping(count, interval):
    """Round trips from host 2 to host 1 (ms): the mean, and a process while it runs."""
    return subprocess.Popen(["ip", "netns", "exec", "dtl-host2", "ping", "-q", "-c", str(count),
                             "-i", str(interval), "-W", "2", NET + ".1"],
                            stdout=subprocess.PIPE, text=True)


def mean_ms(process):
    out = process.communicate(timeout=60)[0]
    found = re.search(r"= [\d.]+/([\d.]+)/", out)
    return float(found.group(1)) if found else float("nan")


def sent_bytes(hosts):
    """The bytes each host's eth0 has sent, headers and Open MPI's own traffic included."""
    return [int(in_host(h, ["cat", "/sys/class/net/eth0/statistics/tx_bytes"], text=True,
                        stdout=subprocess.PIPE, check=True).stdout) for h in hosts]


def data_for(work, generate, ranks, rows):
    train = os.path.join(work, "train-%d.csv" % ranks)
    test = os.path.join(work, "test-%d.csv" % ranks)
    if not os.path.exists(train):
        subprocess.run([generate, "noisy", str(rows * ranks), "20", "10", train, test],
                       check=True)
    return train, test


def one_run(build, work, ranks, handoff, files, threads):
    """One run: its wall seconds, its ranks' statistics and each host's bytes on the wire."""
    stats = os.path.join(work, "stats")
    if os.path.exists(stats):
        os.remove(stats)
    env = dict(os.environ, DECISIONTREE_MPI_STATS=stats)
    if handoff != "default":
        env["DECISIONTREE_MPI_HANDOFF_ROWS"] = str(int(handoff) * ranks)
    hosts = range(1, ranks + 1)
    before = sent_bytes(hosts)
    start = time.perf_counter()
    in_host(1, [os.path.join(build, "decisiontree-mpirun")]
            + os.environ["BENCH_LINKS_OPTIONS"].split()
            + ["-np", str(ranks), "--", "-j", str(threads)] + list(files),
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
            timeout=600)
    wall = time.perf_counter() - start
    wire = [b - a for a, b in zip(before, sent_bytes(hosts))]
    return {"wall_s": wall, "ranks": stats_of(stats), "wire_bytes": wire}


def set_delay(ms):
    """Every filter's delay, each way, through its management socket (BENCH_LINKS_FILTERS)."""
    for path in os.environ["BENCH_LINKS_FILTERS"].split():
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as console:
            console.settimeout(5)
            console.connect(path)
            said = b""
            for command in (b"", b"delay %g+0\n" % ms):
                console.sendall(command)
                while not said.endswith(b"$ "):
                    said += console.recv(4096) or b"$ "
                if command and b"1000 Success" not in said:
                    sys.exit("bench/links.py: %s refused %r: %r" % (path, command, said))
                said = b""


def run(build, work, ms, out):
    """Each case in pairs, undelayed and delayed in turn (the order alternating), so that the
    machine's drift reaches both alike."""
    generate = generator()
    ms = float(ms)
    rows = int(os.environ.get("BENCH_LINKS_ROWS", "1000000"))
    runs = int(os.environ.get("BENCH_RUNS", "5"))
    threads = int(os.environ.get("BENCH_LINKS_THREADS", "2"))
    result = {"ms": ms, "rows": rows, "threads": threads, "runs": runs, "cases": []}
    for delay, name in ((0.0, "idle_rtt_ms_0"), (ms, "idle_rtt_ms")):
        set_delay(delay)
        result[name] = mean_ms(ping(50, 0.02))
    rank_counts = [int(r) for r in env_list("BENCH_LINKS_RANKS", "2 4 6")]
    for ranks in rank_counts:
        files = data_for(work, generate, ranks, rows)
        for handoff in env_list("BENCH_LINKS_HANDOFF", "default 20000"):
            pairs = []
            for k in range(runs):
                pair = {}
                for delay in ((0.0, ms) if k % 2 == 0 else (ms, 0.0)):
                    set_delay(delay)
                    loaded = None
                    if delay and k == 0 and ranks == rank_counts[-1] and handoff == "default":
                        loaded = ping(40, 0.05)
                    pair["delayed" if delay else "none"] = one_run(build, work, ranks, handoff,
                                                                   files, threads)
                    if loaded:
                        result["loaded_rtt_ms"] = mean_ms(loaded)
                pairs.append(pair)
            result["cases"].append({"ranks": ranks, "handoff": handoff, "pairs": pairs})
    json.dump(result, open(out, "w"))


def summary(one):
    """What the table shows of one run: the first rank's seconds, the largest rank's bytes."""
    first = one["ranks"][0]
    return {
        "wall": one["wall_s"], "grow": first["grow_s"],
        "reduce": first["reduce_s"], "handoff": sum(level[4] for level in first["levels"]),
        "wait": first["checkin_s"], "transfer": first["transfer_s"],
        "talk": first["reduce_s"] + first["transfer_s"] + first["checkin_s"],
        "levels": len(first["levels"]),
        "steps": first["reduce_calls"] + first["transfer_calls"] + first["checkin_calls"],
        "sent": max(r["reduce_bytes"] + r["transfer_bytes"] for r in one["ranks"]),
        "wire": max(one["wire_bytes"]),
    }


def medians(pairs, side):
    """The median of each figure of one side's runs."""
    done = [summary(pair[side]) for pair in pairs]
    return {key: statistics.median(d[key] for d in done) for key in done[0]}


def table(path):
    runs = json.load(open(path))
    # One way between two hosts, as ping measures it (a round trip crosses four filters).
    one_way = (runs["idle_rtt_ms"] - runs["idle_rtt_ms_0"]) / 2 / 1e3
    print("decisiontree-mpi over links delayed %g ms each way (a host to another: round trip %.2f "
          "ms idle, %.2f ms under load; undelayed %.2f ms): %d rows a rank, noisy rule, 20 "
          "attributes, %d threads a rank, medians of %d pairs of runs" % (
              runs["ms"], runs["idle_rtt_ms"], runs.get("loaded_rtt_ms", float("nan")),
              runs["idle_rtt_ms_0"], runs["rows"], runs["threads"], runs["runs"]))
    print("Seconds of the first rank's growth, delayed; bytes of the rank that sent most (its "
          "payload, and its host's bytes on the wire). Latency steps: the seconds the delay "
          "added, pair by pair (to the run; to the growth's reductions, transfers and waits), "
          "over the one-way delay it added; cluster: the undelayed run (growth) less its "
          "reductions and transfers, plus those steps at %.1f ms and the wire bytes at 10 Gb/s."
          % (CLUSTER_S * 1e3))
    names = ("ranks", "hand-off", "wall_0", "wall_d", "grow_d", "reduce_d", "handoff_d",
             "wait_d", "transfer_d", "levels", "steps", "sent_B", "wire_B", "lat_steps",
             "grow_lat_steps", "cluster_s", "cluster_grow_s")
    print("| " + " | ".join(names) + " |")
    print("|" + "---|" * len(names))
    for case in runs["cases"]:
        a, b = medians(case["pairs"], "none"), medians(case["pairs"], "delayed")
        added = lambda key: statistics.median(
            summary(p["delayed"])[key] - summary(p["none"])[key] for p in case["pairs"])
        steps, grow_steps = added("wall") / one_way, added("talk") / one_way
        # The undelayed run without its reductions and transfers, which on these links are
        # bound by the filters' throughput; then the cluster's latency and bandwidth.
        cluster = lambda seconds, latency_steps: seconds - a["reduce"] - a["transfer"] + \
            latency_steps * CLUSTER_S + b["wire"] / CLUSTER_BYTES_S
        cells = (case["ranks"], case["handoff"], "%.3f" % a["wall"], "%.3f" % b["wall"],
                 "%.3f" % b["grow"], "%.3f" % b["reduce"], "%.3f" % b["handoff"],
                 "%.3f" % b["wait"], "%.3f" % b["transfer"], "%d" % b["levels"], "%d" % b["steps"],
                 "{:,.0f}".format(b["sent"]), "{:,.0f}".format(b["wire"]), "%.0f" % steps,
                 "%.0f" % grow_steps, "%.3f" % cluster(a["wall"], steps),
                 "%.3f" % cluster(a["grow"], grow_steps))
        print("| " + " | ".join(str(c) for c in cells) + " |")


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "run":
        run(*sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "table":
        table(*sys.argv[2:])
    else:
        sys.exit(__doc__)
