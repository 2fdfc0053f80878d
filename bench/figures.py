# SPDX-License-Identifier: MIT
"""Draws the pictures of one bench/run.sh run and prints the rows that
compare its transports with each other and with their own smaller counts.

Usage: python3 bench/figures.py DATA OUT_DIR

DATA holds the series client_figures appends (see bench/client_figures.cc);
OUT_DIR receives latency.svg and throughput.svg. The rows go to standard
output, tab-separated as run.sh lays them out:
    figure  value  reference  reference value  ratio
"""
import os
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)


def read(path):
    latency = {}  # (transport, series) -> quantiles in us
    throughput = defaultdict(dict)  # (transport, clients, series) -> {count: per second}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "latency":
                latency[(fields[1], fields[2])] = [float(v) for v in fields[3:]]
            elif fields[0] == "throughput":
                throughput[(fields[1], fields[2], fields[3])][int(fields[4])] = float(fields[5])
    return latency, throughput


def row(figure, value, reference, reference_value):
    ratio = value / reference_value if reference_value else 0
    print(f"{figure}\t{value / 1e3:.0f} k/s\t{reference}\t{reference_value / 1e3:.0f} k/s\t{ratio:.2f}")


def rows(throughput, processors):
    for clients, unit in (("threads", "threads"), ("processes", "client processes")):
        shm = throughput.get(("shm", clients, "library"), {})
        socket = throughput.get(("socket", clients, "library"), {})
        for count in sorted(shm):
            if count in socket:
                row(f"requests/s, {count} {unit} (shm)", shm[count], "socket transport, same count", socket[count])
        for series, label in ((shm, "shm"), (socket, "socket")):
            for count in sorted(series):
                smaller = [series[c] for c in series if c < count]
                if count > processors // 2 and smaller:
                    row(f"requests/s, {count} {unit} ({label})", series[count], "best smaller count", max(smaller))


def draw_latency(latency, out_dir):
    figure, axes = plt.subplots(figsize=(8, 5))
    quantiles = [q / 1000 for q in range(1, 1000)]
    references = {"bare seqpacket echo", "shared-memory spin round trip", "FIONREAD on a pipe"}
    for (transport, series), values in sorted(latency.items()):
        if series in references:
            if transport != "shm":
                continue  # measured in both runs alike: drawn once
            axes.plot(values, quantiles, linestyle="--", linewidth=1, label=f"{series} (reference)")
        else:
            axes.plot(values, quantiles, linewidth=2, label=f"{series} ({transport})")
    axes.set_xscale("log")
    axes.set_xlabel("round trip, µs (log scale)")
    axes.set_ylabel("fraction of round trips at most this long")
    axes.set_title("Round-trip latency")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize="small", loc="lower right")
    figure.tight_layout()
    figure.savefig(os.path.join(out_dir, "latency.svg"))
    plt.close(figure)


# One colour for each line, the same in both panels.
COLORS = {
    "library (shm)": "tab:blue",
    "library (socket)": "tab:orange",
    "bare seqpacket echo pairs (reference)": "tab:green",
}


def draw_throughput(throughput, processors, out_dir):
    figure, panels = plt.subplots(1, 2, figsize=(11, 4.5))
    for axes, clients in zip(panels, ("threads", "processes")):
        for (transport, kind, series), values in sorted(throughput.items()):
            if kind != clients or (series != "library" and transport != "shm"):
                continue
            counts = sorted(values)
            label = f"library ({transport})" if series == "library" else f"{series} (reference)"
            style = "-" if series == "library" else "--"
            axes.plot(counts, [values[c] / 1e3 for c in counts], style, marker="o", label=label, color=COLORS[label])
        one = throughput.get(("shm", clients, "library"), {}).get(1)
        if one:
            goal = [c for c in (1, 2, 4, 8, 16, 32, 64) if c <= max(1, processors // 2)]
            axes.plot(goal, [0.6 * c * one / 1e3 for c in goal], ":", color="grey", label="goal: 0.6 N × one (shm)")
        axes.axvline(processors, color="grey", linewidth=0.8)
        axes.set_xscale("log", base=2)
        axes.set_xlabel(f"client {clients} (the line: {processors} processors)")
        axes.set_ylabel("thousand requests a second")
        axes.set_title(f"Requests a second against client {clients}")
        axes.grid(True, alpha=0.3)
        axes.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(os.path.join(out_dir, "throughput.svg"))
    plt.close(figure)


def main():
    if len(sys.argv) != 3:
        print("usage: figures.py DATA OUT_DIR", file=sys.stderr)
        return 64
    latency, throughput = read(sys.argv[1])
    processors = os.cpu_count() or 1
    os.makedirs(sys.argv[2], exist_ok=True)
    rows(throughput, processors)
    draw_latency(latency, sys.argv[2])
    draw_throughput(throughput, processors, sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
