"""Calls made while the interpreter exits: each is served, or refused at once with a clear error."""
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import config_for
from mock_provider import DEFAULT_TEXT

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
