"""corvane side by side with the Python clients people use, on one loopback mock.

Run by `make bench` (which installs the peers into .venv first); never by the
tests. Every client talks to the same mock provider process on 127.0.0.1, so
the client's own CPU is what the process measures. Rounds interleave the
clients and each figure is the median over the rounds.
"""

from __future__ import annotations

import asyncio
import gc
import importlib.util
import json
import os
import queue
import resource
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent.parent / "tests" / "fixtures"))

from mock_provider import openai_stream  # noqa: E402
from peers import ADAPTERS  # noqa: E402

ROUNDS = int(os.environ.get("PEERS_ROUNDS", "5"))
WHOLE_REQUESTS = 200          # per client per round
STREAMS, CHUNKS = 5, 200      # per client per round, chunks per stream
CONCURRENT = 1000             # asyncio requests in flight at once
OPEN_STREAMS = 500            # asyncio streams held open for the memory figure
IMPORT_RUNS = 5


def start_mock():
    process = subprocess.Popen([sys.executable, str(HERE.parent.parent / "tests" / "fixtures" / "mock_provider.py")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    url = f"http://127.0.0.1:{int(process.stdout.readline().split()[1])}"
    text = "".join(f"w{i} " for i in range(CHUNKS - 2))
    scripts = [
        {"path": "/stream/v1/chat/completions", "times": 0, "chunks": openai_stream("gpt-bench", text)},
        {"path": "/stall/v1/chat/completions", "times": 0, "chunks": openai_stream("gpt-bench")[:2], "end": "stall"},
    ]
    urllib.request.urlopen(urllib.request.Request(f"{url}/_mock/responses", json.dumps(scripts).encode()))
    return process, url


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def cpu_per(work, count) -> float:
    start = time.process_time()
    work()
    return (time.process_time() - start) / count


def whole_cpu(client) -> float:
    def work():
        for _ in range(WHOLE_REQUESTS):
            client.request()
    return cpu_per(work, WHOLE_REQUESTS)


def chunk_cpu(client) -> float:
    counted = [0]

    def work():
        for _ in range(STREAMS):
            counted[0] += client.stream_chunks()
    start = time.process_time()
    work()
    return (time.process_time() - start) / max(counted[0], 1)


def async_chunk_cpu(client) -> float:
    async def work():
        start = time.process_time()
        counted = sum([await client.astream_chunks() for _ in range(STREAMS)])
        took = time.process_time() - start
        if hasattr(client, "aclose"):
            await client.aclose()
        return took / max(counted, 1)
    return asyncio.run(work())


def handoff_floor() -> float:
    """CPU per item of the least any asyncio client whose work runs on another thread pays: a bare Future
    completed from a plain thread through call_soon_threadsafe, its JSON text parsed."""
    items: queue.SimpleQueue = queue.SimpleQueue()

    def complete():
        while (item := items.get()) is not None:
            loop, future = item
            loop.call_soon_threadsafe(future.set_result, '{"id":"c"}')

    async def work():
        loop = asyncio.get_running_loop()
        for _ in range(STREAMS * CHUNKS):
            future = loop.create_future()
            items.put((loop, future))
            json.loads(await future)

    thread = threading.Thread(target=complete)
    thread.start()
    start = time.process_time()
    asyncio.run(work())
    took = time.process_time() - start
    items.put(None)
    thread.join()
    return took / (STREAMS * CHUNKS)


def throughput(client) -> float:
    async def burst():
        await client.arequest()  # warm this loop's connections
        start = time.perf_counter()
        await asyncio.gather(*(client.arequest() for _ in range(CONCURRENT)))
        return CONCURRENT / (time.perf_counter() - start)
    return asyncio.run(burst())


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_per_stream(name: str, url: str) -> float:
    """Run in a child process of its own: bytes of resident memory per open asyncio stream."""
    raise_file_limit()
    client = ADAPTERS[name](url)

    async def run():
        warm = await client.aopen_stream()
        del warm
        gc.collect()
        before = rss()
        streams = await asyncio.gather(*(client.aopen_stream() for _ in range(OPEN_STREAMS)))
        gc.collect()
        grown = rss() - before
        del streams
        return grown / OPEN_STREAMS
    return asyncio.run(run())


IMPORT_PROBE = """
import time, sys
start = time.perf_counter()
import {module}
took = time.perf_counter() - start
threads = int(open('/proc/self/status').read().split('Threads:')[1].split()[0])
print(took, threads)
"""


def evict_package(module: str) -> None:
    """Drops the package's files from the page cache, as after a reboot (pages other processes map stay)."""
    spec = importlib.util.find_spec(module)
    for folder in spec.submodule_search_locations or [os.path.dirname(spec.origin)]:
        for root, _, files in os.walk(folder):
            for name in files:
                fd = os.open(os.path.join(root, name), os.O_RDONLY)
                try:
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)


def import_time(module: str, cold: bool = False) -> tuple[float, int]:
    runs = []
    env = {**os.environ, "LITELLM_LOCAL_MODEL_COST_MAP": "True"}
    for _ in range(IMPORT_RUNS):
        if cold:
            evict_package(module)
        out = subprocess.run([sys.executable, "-c", IMPORT_PROBE.format(module=module)], capture_output=True,
                             text=True, check=True, env=env).stdout.split()
        runs.append((float(out[0]), int(out[1])))
    return statistics.median(r[0] for r in runs), max(r[1] for r in runs)


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} µs"


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--memory":
        print(memory_per_stream(sys.argv[2], sys.argv[3]))
        return
    raise_file_limit()
    mock, url = start_mock()
    try:
        report(url)
    finally:
        mock.stdin.close()
        mock.wait(timeout=30)


def report(url: str):
    print(f"peers on {url}: {ROUNDS} interleaved rounds, medians")
    imports = {name: import_time(module) for name, module in
               [("corvane", "corvane"), ("openai", "openai"), ("litellm", "litellm")]}
    cold_imports = {name: import_time(module, cold=True) for name, module in
                    [("corvane", "corvane"), ("openai", "openai"), ("litellm", "litellm")]}
    clients = [ADAPTERS[name](url) for name in NAMES]
    for client in clients:  # warm: connections, lazy imports
        client.request()
        if hasattr(client, "stream_chunks"):
            client.stream_chunks()

    whole: dict[str, list[float]] = {c.name: [] for c in clients}
    chunk: dict[str, list[float]] = {c.name: [] for c in clients if hasattr(c, "stream_chunks")}
    achunk: dict[str, list[float]] = {c.name: [] for c in clients if hasattr(c, "astream_chunks")}
    handoff: list[float] = []
    rate: dict[str, list[float]] = {c.name: [] for c in clients if hasattr(c, "arequest")}
    for round_number in range(ROUNDS):
        order = clients[round_number % len(clients):] + clients[:round_number % len(clients)]
        for client in order:
            whole[client.name].append(whole_cpu(client))
            if client.name in chunk:
                chunk[client.name].append(chunk_cpu(client))
            if client.name in achunk:
                achunk[client.name].append(async_chunk_cpu(client))
            if client.name in rate:
                rate[client.name].append(throughput(client))
        handoff.append(handoff_floor())
        print(f"  round {round_number + 1}/{ROUNDS} done", flush=True)

    memory = {}
    for name in ("corvane", "openai"):
        runs = [float(subprocess.run([sys.executable, __file__, "--memory", name, url], capture_output=True,
                                     text=True, check=True).stdout) for _ in range(3)]
        memory[name] = statistics.median(runs)

    med = {key: {name: statistics.median(v) for name, v in table.items()}
           for key, table in (("whole", whole), ("chunk", chunk), ("achunk", achunk), ("rate", rate))}

    def ratio(metric, peer, invert=False):
        ours, theirs = med[metric].get("corvane"), med[metric].get(peer)
        if not ours or not theirs:
            return None
        return ours / theirs if invert else theirs / ours

    floor = ratio("whole", "libcurl", invert=True)
    print(f"blocking whole request, reply decoded with json.loads: {floor:.2f}x the bare libcurl loop "
          f"(goal <= 1.6x: {'yes' if floor <= 1.6 else 'NO'}), "
          f"{ratio('whole', 'http.client', invert=True):.2f}x the http.client loop")

    rows = [
        ("client CPU per whole request", [fmt_time(med["whole"].get(n)) for n in NAMES],
         ratio("whole", "openai"), ratio("whole", "litellm"), "openai >= 20x, litellm >= 40x",
         (ratio("whole", "openai") or 0) >= 20 and (ratio("whole", "litellm") or 0) >= 40),
        ("CPU per streamed chunk", [fmt_time(med["chunk"].get(n)) for n in NAMES],
         ratio("chunk", "openai"), ratio("chunk", "litellm"), "openai >= 20x",
         (ratio("chunk", "openai") or 0) >= 20),
        ("CPU per streamed chunk, asyncio", [fmt_time(med["achunk"].get(n)) for n in NAMES],
         ratio("achunk", "openai"), None, "corvane <= 30 µs", (med["achunk"].get("corvane") or 1) <= 30e-6),
        (f"requests/s, {CONCURRENT} concurrent asyncio", [f"{med['rate'][n]:.0f}" if n in med["rate"] else "-"
                                                          for n in NAMES],
         ratio("rate", "openai", invert=True), None, "openai >= 10x",
         (ratio("rate", "openai", invert=True) or 0) >= 10),
        ("memory per open asyncio stream", [f"{memory[n] / 1024:.1f} KiB" if n in memory else "-" for n in NAMES],
         memory["openai"] / memory["corvane"] if memory.get("corvane") else None, None, "reported", True),
        ("import time", [fmt_time(imports[n][0]) if n in imports else "-" for n in NAMES],
         imports["openai"][0] / imports["corvane"][0], imports["litellm"][0] / imports["corvane"][0],
         "corvane < 5 ms, no thread", imports["corvane"][0] < 5e-3 and imports["corvane"][1] == 1),
        ("import time, package files evicted", [fmt_time(cold_imports[n][0]) if n in cold_imports else "-"
                                                 for n in NAMES],
         cold_imports["openai"][0] / cold_imports["corvane"][0],
         cold_imports["litellm"][0] / cold_imports["corvane"][0], "reported", True),
    ]
    header = ["measure", *NAMES, "openai/corvane", "litellm/corvane", "goal", "met"]
    lines = [header]
    for label, values, r_openai, r_litellm, goal, met in rows:
        lines.append([label, *values, f"{r_openai:.1f}x" if r_openai else "-",
                      f"{r_litellm:.1f}x" if r_litellm else "-", goal, "yes" if met else "NO"])
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    print()
    for i, line in enumerate(lines):
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * width for width in widths))
    print(f"\nthreads right after `import corvane`: {imports['corvane'][1]}")
    print(f"asyncio floor: a bare Future completed from a thread through call_soon_threadsafe, per item: "
          f"{fmt_time(statistics.median(handoff))} of CPU")
    print("ratios: how many times the peer's cost (or corvane's rate) is corvane's (or the peer's)")


NAMES = ["corvane", "openai", "litellm", "http.client", "libcurl"]

if __name__ == "__main__":
    main()
