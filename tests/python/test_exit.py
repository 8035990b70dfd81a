"""Calls made while the interpreter exits: each is served, or refused at once with a clear error; and a
gcloud tool left running by a call ends with the interpreter, however it exits."""
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import config_for
from mock_provider import DEFAULT_TEXT, openai_reply

# Each script defines `call()`, a blocking request returning the reply's text,
# and `call_async()`, its asyncio form; `report(text)` writes one line even
# while the interpreter tears its modules down.
PRELUDE = """
import asyncio, atexit, json, os, weakref
import corvane._corvane as native

# Defaults bind what module teardown may already have cleared.
def report(text, write=os.write):
    write(1, (text + "\\n").encode())

def describe(reply, error, loads=json.loads):
    if error is None:
        return loads(reply)["choices"][0]["message"]["content"]
    return "refused: " + loads(error.args[0])["error"]["message"]

def call(client=None, describe=describe, refused=native.CorvaneNativeError):
    try:
        return describe((client or CLIENT).chat_completions(REQUEST), None)
    except refused as e:
        return describe(None, e)

async def call_async(client=None, describe=describe, refused=native.CorvaneNativeError):
    try:
        return describe(await (client or CLIENT).async_chat_completions(REQUEST), None)
    except refused as e:
        return describe(None, e)
"""

SETUP = """
CLIENT = native.Client(CONFIG)
report("first: " + call())
"""

CASES = {
    "atexit handler registered before the first call": (
        "atexit.register(lambda: report('late: ' + call()))\n" + SETUP),
    "weakref.finalize": (
        "class Holder: pass\n"
        "holder = Holder()\n"
        "weakref.finalize(holder, lambda: report('late: ' + call()))\n" + SETUP),
    "__del__ at shutdown": (
        "class Late:\n"
        "    def __del__(self, call=call, report=report):\n"
        "        report('late: ' + call(self.client))\n" + SETUP +
        "late = Late()\n"
        "late.client = CLIENT\n"),
    "asyncio.run in an atexit handler": (
        "atexit.register(lambda: report('late: ' + asyncio.run(call_async())))\n" + SETUP),
    # A thread of its own lets go of the atexit handlers with no Python frame
    # running, while the process goes on.
    "an asyncio call after a bare thread cleared atexit": (
        SETUP + "asyncio.run(call_async())\n"
        "import _thread, time\n"
        "_thread.start_new_thread(atexit._clear, ())\n"
        "while _thread._count():\n"
        "    time.sleep(0.01)\n"
        "report('late: ' + asyncio.run(call_async()))\n"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_call_during_exit_is_served(case, mock, tmp_path):
    config = config_for(mock.url, tmp_path / "roster.yaml")
    request = json.dumps({"model": "mock/gpt-mock", "messages": [{"role": "user", "content": "hi"}]})
    script = f"CONFIG = {config!r}\nREQUEST = {request!r}\n" + PRELUDE + CASES[case]
    # The timeout guards against a hang; it is no speed goal.
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=5)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"first: {DEFAULT_TEXT}", f"late: {DEFAULT_TEXT}"], result.stderr
    assert "Traceback" not in result.stderr and "Fatal" not in result.stderr, result.stderr


def test_an_asyncio_call_once_finalizing_is_refused_at_once(mock, tmp_path):
    # A Future completed by a runtime thread could never be completed once the
    # interpreter finalizes: the call says so instead of leaving it pending.
    config = config_for(mock.url, tmp_path / "roster.yaml")
    request = json.dumps({"model": "mock/gpt-mock", "messages": [{"role": "user", "content": "hi"}]})
    script = f"CONFIG = {config!r}\nREQUEST = {request!r}\n" + PRELUDE + SETUP + textwrap.dedent("""
        class Late:
            def __del__(self, loop=asyncio.new_event_loop(), call_async=call_async, report=report):
                report("late: " + loop.run_until_complete(call_async(self.client)))
        late = Late()
        late.client = CLIENT
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=5)
    assert result.returncode == 0, result.stderr
    first, late = result.stdout.splitlines()
    assert first == f"first: {DEFAULT_TEXT}"
    assert late.startswith("late: refused: internal error: the Python interpreter is exiting"), result.stderr


# Asyncio calls stay in flight on a daemon thread's loop, completing one after
# another, while the main thread ends the interpreter from C code under its own
# running frame; an object's __del__ makes a call as the modules are torn down.
EXIT_UNDER_A_FRAME = """
import ctypes, threading
CLIENT = native.Client(CONFIG)
started = threading.Event()

async def keep_calling():
    while True:
        await asyncio.gather(*(call_async() for _ in range(8)))
        started.set()

threading.Thread(target=asyncio.run, args=(keep_calling(),), daemon=True).start()

class Late:
    def __del__(self, call=call, report=report):
        report("late: " + call(self.client))

# Kept by a module of its own: the daemon thread keeps __main__'s globals.
import sys, types
holder = sys.modules["late_holder"] = types.ModuleType("late_holder")
holder.late = Late()
holder.late.client = CLIENT
del holder

def leave():
    started.wait(10)
    report("leaving")
    EXIT
leave()
report("went on")
"""

EXITS_FROM_C = {
    "Py_Exit": "ctypes.pythonapi.Py_Exit(0)",
    # PyErr_Print meets the SystemExit and calls Py_Exit from within.
    "PyRun_SimpleString raising SystemExit": 'ctypes.pythonapi.PyRun_SimpleString(b"raise SystemExit(0)")',
}


@pytest.mark.parametrize("how", EXITS_FROM_C)
def test_an_exit_from_c_under_a_running_frame_with_calls_in_flight(how, mock, tmp_path):
    # A runtime thread that took the interpreter lock once finalization began
    # would be ended by CPython inside our code: a crash in some runs, not in
    # all, so the exit is repeated.
    config = config_for(mock.url, tmp_path / "roster.yaml")
    request = json.dumps({"model": "mock/gpt-mock", "messages": [{"role": "user", "content": "hi"}]})
    script = (f"CONFIG = {config!r}\nREQUEST = {request!r}\n" + PRELUDE
              + EXIT_UNDER_A_FRAME.replace("EXIT", EXITS_FROM_C[how]))
    runs, at_once = 20, 4
    results = []
    for first in range(0, runs, at_once):
        running = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True) for _ in range(first, first + at_once)]
        for process in running:
            try:
                # The timeout guards against a hang; it is no speed goal.
                out, err = process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                out, err = process.communicate()
                err += "\n(hung)"
            results.append((process.returncode, out, err))
    failed = [(code, out, err) for code, out, err in results
              if code != 0 or out.splitlines() != ["leaving", f"late: {DEFAULT_TEXT}"] or "Fatal" in err]
    assert not failed, f"{len(failed)} of {runs} runs failed; the first: {failed[0]}"


# A thread lets go of the atexit handlers while the interpreter cannot take
# the request to hook the gate again (its queue of pending calls is full: the
# main thread waits in C code, running none), with asyncio calls under way and
# no further call made that would hook it. Those calls completing must still
# have it hooked again, or nothing closes it at the exit.
REHOOK_REFUSED = """
import ctypes, threading, time
CLIENT = native.Client(CONFIG)
asyncio.run(call_async())
under_way, done = threading.Event(), threading.Event()

async def in_flight():
    calls = [asyncio.ensure_future(call_async()) for _ in range(8)]
    await asyncio.sleep(0.05)
    under_way.set()
    for reply in await asyncio.gather(*calls):
        report("in flight: " + reply)
    done.set()

threading.Thread(target=asyncio.run, args=(in_flight(),), daemon=True).start()
under_way.wait(10)

NOTHING = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(lambda _: 0)
add_pending_call = ctypes.pythonapi.Py_AddPendingCall
add_pending_call.argtypes = [ctypes.c_void_p, ctypes.c_void_p]

def fill_then_clear():
    for _ in range(100000):
        if add_pending_call(ctypes.cast(NOTHING, ctypes.c_void_p), None) != 0:
            break
    atexit._clear()

clearing = threading.Thread(target=fill_then_clear)
clearing.start()
clearing.join()
# Running Python code, the main thread runs pending calls.
for _ in range(1000):
    if done.is_set():
        break
    time.sleep(0.01)
report("handlers: %d" % atexit._ncallbacks())
"""


def test_a_release_when_the_gate_cannot_be_hooked_again_at_once(mock, tmp_path):
    config = config_for(mock.url, tmp_path / "roster.yaml")
    request = json.dumps({"model": "mock/gpt-mock", "messages": [{"role": "user", "content": "hi"}]})
    mock.enqueue(*({"delay": 0.2, "json": openai_reply("mock/gpt-mock")} for _ in range(8)))
    script = f"CONFIG = {config!r}\nREQUEST = {request!r}\n" + PRELUDE + REHOOK_REFUSED
    # The timeout guards against a hang; it is no speed goal.
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"in flight: {DEFAULT_TEXT}"] * 8 + ["handlers: 1"], result.stderr


# A script standing for the gcloud tool: it starts a helper in the background,
# as the real tool's script starts its interpreter, notes both ids and hangs.
GCLOUD = """#!/bin/sh
sleep 300 >/dev/null 2>&1 &
echo $! > {notes}/helper.new && mv {notes}/helper.new {notes}/helper
echo $$ > {notes}/tool.new && mv {notes}/tool.new {notes}/tool
exec sleep 300
"""

OAUTH_ROSTER = """\
providers:
  g:
    base_url: http://127.0.0.1:1/v1
    auth: oauth
    models:
      g/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
"""

# A daemon thread waits in a call whose tool hangs; once the tool runs, the
# main thread leaves the way EXITS names.
HANGING_CALL = """
import os, signal, threading, time
import corvane._corvane as native

client = native.Client(CONFIG)
def call():
    try:
        client.chat_completions(REQUEST)
    except Exception:
        pass
threading.Thread(target=call, daemon=True).start()
while not os.path.exists(NOTED):
    time.sleep(0.01)
"""

EXITS = {
    # Python ends by raising SIGINT again, so the C library's exit handlers never run.
    "KeyboardInterrupt": ("os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(30)\n", -signal.SIGINT),
    # Nothing runs at all on these.
    "os._exit": ("os._exit(0)\n", 0),
    "SIGTERM": ("os.kill(os.getpid(), signal.SIGTERM)\ntime.sleep(30)\n", -signal.SIGTERM),
    "SIGKILL": ("os.kill(os.getpid(), signal.SIGKILL)\ntime.sleep(30)\n", -signal.SIGKILL),
}


def running(pid):
    """Whether `pid` still runs: a zombie no one reaped does not."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


def closed_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("how", EXITS)
def test_the_gcloud_tool_ends_with_the_interpreter(how, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    tool = bin_dir / "gcloud"
    tool.write_text(GCLOUD.format(notes=tmp_path))
    tool.chmod(0o755)
    roster = tmp_path / "roster.yaml"
    roster.write_text(OAUTH_ROSTER)
    config = json.dumps({"specs_path": str(roster)})
    request = json.dumps({"model": "g/m", "messages": [{"role": "user", "content": "hi"}]})
    # No credentials file, no metadata server (a closed loopback port): the tool on PATH is what is found.
    env = {k: v for k, v in os.environ.items()
           if k not in ("GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG") and not k.lower().endswith("_proxy")}
    env.update(PATH=f"{bin_dir}:{env.get('PATH', '/usr/bin:/bin')}", HOME=str(tmp_path),
               GCE_METADATA_HOST=f"127.0.0.1:{closed_loopback_port()}")
    leave, status = EXITS[how]
    script = (f"CONFIG = {config!r}\nREQUEST = {request!r}\nNOTED = {str(tmp_path / 'tool')!r}\n"
              + HANGING_CALL + leave)
    try:
        # The timeout guards against a hang; it is no speed goal.
        result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                                timeout=20)
        assert result.returncode == status, result.stderr
        pids = [int((tmp_path / name).read_text()) for name in ("tool", "helper")]
        deadline = time.monotonic() + 5
        while any(running(pid) for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not [pid for pid in pids if running(pid)], "the tool or its helper runs on"
    finally:
        for name in ("tool", "helper"):
            noted = tmp_path / name
            if noted.exists() and running(int(noted.read_text())):
                os.kill(int(noted.read_text()), signal.SIGKILL)
