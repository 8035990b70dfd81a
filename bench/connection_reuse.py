"""How well one Client reuses its HTTP connections, on loopback mocks that count them.

Run by hand (after `make install`): .venv/bin/python bench/connection_reuse.py

Each "host" is a distinct port on 127.0.0.1, served by one separate process (so
the server's CPU is not the client's) that speaks HTTP/1.1 keep-alive, answers
POST .../chat/completions with a chat.completion, and counts per port the
connections it accepted, those open now and the most open at once. A roster
names one provider per port (`pN/m`, `auth: none`). Every load gets a fresh
Client and warms up with calls of its own (as many as it then measures for
the new-thread loads, a fifth of that for the others) before it is measured:

- share opened: of the measured calls, how many needed a new connection
  (connections accepted during them / calls), for
  asyncio with 16 calls in flight over 16 and over 4 hosts (random host per call),
  pools of 16 threads over 16 hosts and 32 over 32 (blocking calls, random host),
  and a new thread for each call, one at a time, over 9 and over 7 hosts in turn;
- peak open to one host: the most connections open at once to one host while
  400 calls are made at once (the host holds each reply back so they pile up);
- descriptors held while idle after bursts (each of 8 threads calls each of
  40 hosts in turn), over those held before the Client was made (in a child
  process of its own, so the runtime's own descriptors count): TCP sockets,
  other sockets and other descriptors, right after the bursts and after
  IDLE_WAIT seconds; then whether a call to a 41st host succeeds;
- the same in a child at `ulimit -n` FD_LIMIT: how many calls fail with
  "Too many open files", during the bursts and after them.
"""

from __future__ import annotations

import asyncio
import collections
import gc
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "fixtures"))
from mock_provider import openai_reply  # noqa: E402

HOSTS = 41            # ports 0..40 serve the loads; one more, slow, serves the peak
SLOW_SECONDS = 0.3    # how long the slow host holds each reply back
PEAK_CALLS, PEAK_ROUNDS = 400, 3
BURST_THREADS, BURST_HOSTS, BURSTS = 8, 40, 5
IDLE_WAIT = 3.0
FD_LIMIT = 120


# --- the mock hosts (a separate process) -------------------------------------------------------------------------


def serve(count: int) -> None:
    """Listens on count + 1 ports (the last one slow), prints them, then answers `stats` lines on stdin with
    [[accepted, open, peak], ...] per port; exits when stdin closes."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    body = json.dumps(openai_reply("m")).encode()
    reply = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(body), body)
    stats = [[0, 0, 0] for _ in range(count + 1)]

    async def handle(index, reader, writer):
        counts = stats[index]
        counts[0] += 1
        counts[1] += 1
        counts[2] = max(counts[2], counts[1])
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                               if line.lower().startswith(b"content-length:")), 0)
                await reader.readexactly(length)
                if index == count:
                    await asyncio.sleep(SLOW_SECONDS)
                writer.write(reply)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            counts[1] -= 1
            writer.close()

    async def main():
        servers = [await asyncio.start_server(lambda r, w, i=i: handle(i, r, w), "127.0.0.1", 0, backlog=1024)
                   for i in range(count + 1)]
        print(" ".join(str(s.sockets[0].getsockname()[1]) for s in servers), flush=True)
        loop = asyncio.get_running_loop()
        while await loop.run_in_executor(None, sys.stdin.readline):
            # Read on the loop's thread so the counts are a consistent picture.
            print(json.dumps(stats), flush=True)
        os._exit(0)

    asyncio.run(main())


class Hosts:
    def __init__(self, count: int):
        self.process = subprocess.Popen([sys.executable, __file__, "--serve", str(count)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = [int(p) for p in self.process.stdout.readline().split()]
        self.roster = Path(tempfile.mkdtemp(prefix="corvane-reuse-")) / "roster.yaml"
        lines = ["providers:"]
        for i, port in enumerate(self.ports):
            lines += [f"  p{i}:", f"    base_url: http://127.0.0.1:{port}/v1", "    auth: none", "    models:",
                      f"      p{i}/m:", "        supported_apis:", "          - {api: openai_compat_chat_completions}"]
        self.roster.write_text("\n".join(lines) + "\n")

    def stats(self) -> list[list[int]]:
        self.process.stdin.write("stats\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def accepted(self) -> int:
        return sum(s[0] for s in self.stats())


# --- the client side ---------------------------------------------------------------------------------------------


def new_client(roster: Path):
    import corvane
    return corvane.Client(json.dumps({"specs_path": str(roster)}))


def ask(host: int) -> str:
    return json.dumps({"model": f"p{host}/m", "messages": [{"role": "user", "content": "Hi"}]})


def asyncio_load(client, hosts, inflight, mark):
    async def run(calls):
        left = [calls]

        async def worker():
            while left[0] > 0:
                left[0] -= 1
                await client.async_chat_completions(ask(random.randrange(hosts)))
        await asyncio.gather(*(worker() for _ in range(inflight)))

    async def main():
        await run(hosts * inflight)
        mark()
        await run(hosts * inflight * 5)
        return hosts * inflight * 5
    return asyncio.run(main())


def thread_pool_load(client, hosts, threads, mark):
    with ThreadPoolExecutor(threads) as pool:
        def run(calls):
            list(pool.map(lambda _: client.chat_completions(ask(random.randrange(hosts))), range(calls)))
        run(hosts * threads)
        mark()
        run(hosts * threads * 5)
    return hosts * threads * 5


def thread_per_call_load(client, hosts, mark):
    def run(calls):
        for i in range(calls):
            thread = threading.Thread(target=client.chat_completions, args=(ask(i % hosts),))
            thread.start()
            thread.join()
    run(hosts * 20)  # long enough for a pool that settles to have settled
    mark()
    run(hosts * 20)
    return hosts * 20


def share_opened(mock: Hosts, load, *args) -> float:
    client = new_client(mock.roster)
    marks = []
    calls = load(client, *args, lambda: marks.append(mock.accepted()))
    opened = mock.accepted() - marks[0]
    del client
    gc.collect()
    return opened / calls


def peak_open(mock: Hosts) -> int:
    client = new_client(mock.roster)
    slow = len(mock.ports) - 1

    async def main():
        for _ in range(PEAK_ROUNDS):
            await asyncio.gather(*(client.async_chat_completions(ask(slow)) for _ in range(PEAK_CALLS)))
    asyncio.run(main())
    del client
    gc.collect()
    return mock.stats()[slow][2]


def descriptors() -> collections.Counter:
    """The process's descriptors by kind: TCP sockets, other sockets, anything else."""
    def inodes(table, column):
        try:
            with open(f"/proc/net/{table}") as f:
                return {line.split()[column] for line in list(f)[1:]}
        except OSError:
            return set()
    tcp = inodes("tcp", 9) | inodes("tcp6", 9)
    kinds = collections.Counter()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the listing's own descriptor, gone already
        if target.startswith("socket:["):
            kinds["tcp" if target[8:-1] in tcp else "other sockets"] += 1
        else:
            kinds["other"] += 1
    return kinds


def message(error: Exception) -> str:
    try:
        return json.loads(error.args[0])["error"]["message"]
    except (ValueError, LookupError, TypeError):
        return str(error)


def bursts(client) -> list[str]:
    """BURSTS rounds in which each of BURST_THREADS threads calls every one of BURST_HOSTS hosts in turn, each
    starting at a host of its own; the failures' texts."""
    def sweep(thread):
        failures = []
        for i in range(BURST_HOSTS):
            try:
                client.chat_completions(ask((thread * BURST_HOSTS // BURST_THREADS + i) % BURST_HOSTS))
            except Exception as error:  # noqa: BLE001 - the figure is which calls fail and how
                failures.append(message(error))
        return failures
    with ThreadPoolExecutor(BURST_THREADS) as pool:
        return [f for _ in range(BURSTS) for failed in pool.map(sweep, range(BURST_THREADS)) for f in failed]


def after_bursts(roster: str, limit: int) -> None:
    """In a child of its own, so the runtime's descriptors count too: the bursts, the descriptors held after
    them, and then one call to a host the bursts never used. With a `limit`, at that RLIMIT_NOFILE, and no
    counts (listing /proc/self/fd takes a descriptor too)."""
    if limit:
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    import corvane  # noqa: F401 - loaded before the count, so only what the Client opens counts

    def delta(now):
        return ", ".join(f"{now[k] - before[k]:+d} {k}" for k in ("tcp", "other sockets", "other"))
    before = None if limit else descriptors()
    client = new_client(Path(roster))
    failures = bursts(client)
    if not limit:
        right_after = descriptors()
        time.sleep(IDLE_WAIT)
        print(f"held right after: {delta(right_after)}; after {IDLE_WAIT:g} s: {delta(descriptors())}")
    try:
        client.chat_completions(ask(BURST_HOSTS))
        last = "ok"
    except Exception as error:  # noqa: BLE001
        last = f"failed: {message(error)}"
    emfile = sum("Too many open files" in f for f in failures)
    print(f"burst calls failed: {len(failures)}/{BURSTS * BURST_THREADS * BURST_HOSTS} ({emfile} with too many open "
          f"files); then a call to another host: {last}")


def main():
    if sys.argv[1:2] == ["--serve"]:
        return serve(int(sys.argv[2]))
    if sys.argv[1:2] == ["--bursts"]:
        return after_bursts(sys.argv[2], int(sys.argv[3]))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    mock = Hosts(HOSTS)
    rows = [
        ("asyncio, 16 in flight over 16 hosts, random", asyncio_load, 16, 16),
        ("asyncio, 16 in flight over 4 hosts, random", asyncio_load, 4, 16),
        ("pool of 16 threads over 16 hosts", thread_pool_load, 16, 16),
        ("pool of 32 threads over 32 hosts", thread_pool_load, 32, 32),
        ("new thread per call, 9 hosts in turn", thread_per_call_load, 9),
        ("new thread per call, 7 hosts in turn", thread_per_call_load, 7),
    ]
    print(f"{'load':<48} share of calls that opened a connection")
    for name, load, *args in rows:
        print(f"{name:<48} {share_opened(mock, load, *args):6.1%}", flush=True)
    print(f"{f'peak open to one host, {PEAK_CALLS} calls at once':<48} {peak_open(mock)} (limit 256)", flush=True)
    for limit in (0, FD_LIMIT):
        child = subprocess.run([sys.executable, __file__, "--bursts", str(mock.roster), str(limit)],
                               capture_output=True, text=True)
        name = f"bursts, {BURST_THREADS} threads x {BURST_HOSTS} hosts" + (f", ulimit -n {limit}" if limit else "")
        for line in (child.stdout.strip() or child.stderr.strip()[-300:]).split("\n"):
            print(f"{name:<48} {line}", flush=True)
            name = ""
    mock.process.stdin.close()
    mock.process.wait()


if __name__ == "__main__":
    main()
