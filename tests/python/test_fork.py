"""Forked children: the runtime's threads do not survive fork, so a child builds its own runtime and
connection pools on its first call, leaves the parent's connections alone, and exits without waiting for
threads it does not have. Each scenario runs in a process of its own against a mock provider process."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import MODEL, config_for
from mock_provider import DEFAULT_TEXT, openai_stream

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"

# Only a guard against a hang: how fast a child exits is measured by the benchmarks.
EXIT_GUARD_SECONDS = 5.0

PRELUDE = """
import asyncio, json, multiprocessing, os, select, sys, threading, time, urllib.request
import corvane._corvane as native

client = native.Client({config!r})
WHOLE = json.dumps({{"model": {model!r}, "messages": [{{"role": "user", "content": "hi"}}]}})
STREAM = json.dumps({{"model": {model!r}, "messages": [{{"role": "user", "content": "hi"}}], "stream": True}})


def content(text):
    return json.loads(text)["choices"][0]["message"]["content"]


def blocking():
    return content(client.chat_completions(WHOLE))


def through_asyncio():
    async def run():
        return content(await client.async_chat_completions(WHOLE))
    return asyncio.run(run())


def streamed():
    stream = client.chat_completions_stream(STREAM)
    text = ""
    while (chunk := stream.next()) is not None:
        choices = json.loads(chunk)["choices"]
        if choices:
            text += choices[0]["delta"].get("content") or ""
    return text


def all_three():
    return [blocking(), through_asyncio(), streamed()]


def wait_child(pid, guard):
    # The child's exit, bounded: (exit status, seconds taken).
    start = time.monotonic()
    while time.monotonic() - start < guard:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status), time.monotonic() - start
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung", time.monotonic() - start
"""


@pytest.fixture
def mock_url():
    mock = subprocess.Popen([sys.executable, str(FIXTURES / "mock_provider.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        yield f"http://127.0.0.1:{int(mock.stdout.readline().split()[1])}"
    finally:
        mock.stdin.close()
        mock.wait(timeout=10)


def run_script(tmp_path, url, body: str) -> dict:
    """Runs PRELUDE + body in a fresh interpreter; the body prints one JSON line, returned parsed."""
    script = tmp_path / "scenario.py"
    prelude = PRELUDE.format(config=config_for(url, tmp_path / "roster.yaml"), model=MODEL)
    script.write_text(prelude + textwrap.dedent(body))
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_a_forked_child_makes_every_kind_of_call_and_the_parent_goes_on(tmp_path, mock_url):
    out = run_script(tmp_path, mock_url, f"""
        before = all_three()
        # Open in the parent across the fork, two chunks in, its connection held open.
        stall = {{"chunks": {json.dumps(openai_stream(MODEL)[:3])}, "end": "stall"}}
        urllib.request.urlopen(urllib.request.Request({mock_url + "/_mock/responses"!r}, json.dumps(stall).encode()))
        held = client.chat_completions_stream(STREAM)
        held.next()
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                seen = all_three()
                made_here = native.Client({config_for(mock_url, tmp_path / "roster.yaml")!r})
                seen.append(content(made_here.chat_completions(WHOLE)))
                try:
                    while held.next() is not None:
                        pass
                    seen.append("the parent's stream ended")
                except native.CorvaneNativeError:
                    seen.append("the parent's connection refused")
                report = json.dumps(seen)
            except BaseException as e:
                report = json.dumps(repr(e))
            os.write(write_end, report.encode() + b"\\n")
            sys.exit(0)  # a normal exit: atexit handlers and the runtime's stop run
        os.close(write_end)
        during = []
        while not select.select([read_end], [], [], 0)[0]:
            during.append(blocking())
        child = json.loads(os.fdopen(read_end).readline())
        status, took = wait_child(pid, {EXIT_GUARD_SECONDS})
        after = all_three()
        held_next = json.loads(held.next())["choices"][0]["delta"]
        print(json.dumps({{"before": before, "child": child, "status": status, "during": len(during),
                          "after": after, "held_next": held_next}}))
    """)
    assert out["before"] == [DEFAULT_TEXT] * 3
    assert out["child"] == [DEFAULT_TEXT] * 4 + ["the parent's connection refused"]
    assert out["status"] == 0
    assert out["during"] >= 1
    assert out["after"] == [DEFAULT_TEXT] * 3
    assert out["held_next"] == json.loads(openai_stream(MODEL)[1][len("data: "):])["choices"][0]["delta"]


def test_a_child_that_only_exits_does_not_wait_for_the_parents_threads(tmp_path, mock_url):
    out = run_script(tmp_path, mock_url, f"""
        all_three()
        statuses = []
        for ending in ("sys.exit", "os._exit"):
            pid = os.fork()
            if pid == 0:
                if ending == "sys.exit":
                    sys.exit(0)
                os._exit(0)
            statuses.append(wait_child(pid, {EXIT_GUARD_SECONDS})[0])
        print(json.dumps({{"statuses": statuses, "after": blocking()}}))
    """)
    assert out == {"statuses": [0, 0], "after": DEFAULT_TEXT}


def test_a_fork_pool_maps_calls_while_the_parent_calls_too(tmp_path, mock_url):
    out = run_script(tmp_path, mock_url, """
        def work(i):
            return [i, blocking(), through_asyncio() if i % 2 else streamed()]

        all_three()
        stop = threading.Event()
        parent_calls = []

        def keep_calling():
            while not stop.is_set():
                parent_calls.append(blocking())
        caller = threading.Thread(target=keep_calling)
        caller.start()
        with multiprocessing.get_context("fork").Pool(2) as pool:
            mapped = pool.map(work, range(8))
        stop.set()
        caller.join()
        print(json.dumps({"mapped": mapped, "parent_calls": len(parent_calls), "after": all_three()}))
    """)
    assert out["mapped"] == [[i, DEFAULT_TEXT, DEFAULT_TEXT] for i in range(8)]
    assert out["parent_calls"] >= 1
    assert out["after"] == [DEFAULT_TEXT] * 3


def test_a_child_forked_while_a_parent_thread_reads_a_stream_fails_its_read_at_once(tmp_path, mock_url):
    out = run_script(tmp_path, mock_url, f"""
        stall = {{"chunks": {json.dumps(openai_stream(MODEL)[:2])}, "end": "stall"}}
        urllib.request.urlopen(urllib.request.Request({mock_url + "/_mock/responses"!r}, json.dumps(stall).encode()))
        held = client.chat_completions_stream(STREAM)
        held.next()
        held.next()
        reading = threading.Thread(target=lambda: held.next(), daemon=True)  # waits on the stalled body
        reading.start()
        time.sleep(0.3)
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            seen = []
            for _ in range(2):
                try:
                    seen.append(held.next())
                except native.CorvaneNativeError as e:
                    seen.append(json.loads(str(e)))
            os.write(write_end, json.dumps(seen).encode() + b"\\n")
            os._exit(0)
        os.close(write_end)
        status, took = wait_child(pid, {EXIT_GUARD_SECONDS})
        child = json.loads(os.fdopen(read_end).readline() or "null")
        print(json.dumps({{"status": status, "child": child}}))
    """)
    assert out["status"] == 0
    failure, after = out["child"]
    assert "opened by the parent process" in json.dumps(failure)
    assert after is None


def test_a_child_that_clears_atexit_as_multiprocessing_does_still_makes_asyncio_calls(tmp_path, mock_url):
    # From Python 3.12 on, each child of multiprocessing's fork start clears the atexit handlers it
    # inherited and, before os._exit, runs its own: neither is the interpreter exiting. The child's
    # real exit after them still serves a call from an atexit handler.
    out = run_script(tmp_path, mock_url, f"""
        import atexit
        through_asyncio()
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            seen = []
            def served():
                try:
                    seen.append(through_asyncio())
                except native.CorvaneNativeError as e:
                    seen.append(json.loads(str(e))["error"]["message"])
            atexit._clear()
            served()
            atexit.register(served)
            atexit._run_exitfuncs()
            served()
            atexit.register(lambda: os.write(write_end, json.dumps(seen).encode() + b"\\n"))
            atexit.register(served)
            sys.exit(0)
        os.close(write_end)
        status, took = wait_child(pid, {EXIT_GUARD_SECONDS})
        child = json.loads(os.fdopen(read_end).readline() or "null")
        print(json.dumps({{"status": status, "child": child, "after": through_asyncio()}}))
    """)
    assert out == {"status": 0, "child": [DEFAULT_TEXT] * 4, "after": DEFAULT_TEXT}
