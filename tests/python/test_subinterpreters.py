"""Subinterpreters: the module loads in the main interpreter only. An import in another is refused at once with
an error saying so, and leaves the main interpreter's calls served, whichever interpreter came first."""
import json
import subprocess
import sys

import pytest

from conftest import config_for
from mock_provider import DEFAULT_TEXT

# `in_subinterpreter()` runs SUB in a new interpreter, which reports how its
# import and asyncio call went; `main()` makes a blocking and an asyncio call
# in the main interpreter.
SCRIPT = """
import asyncio, json, os
import _testcapi

SUB = '''
import os
try:
    import corvane._corvane as native
except ImportError as e:
    os.write(1, ("sub: ImportError: " + str(e) + "\\\\n").encode())
else:
    import asyncio
    async def call():
        return await native.Client(CONFIG).async_chat_completions(REQUEST)
    try:
        asyncio.run(asyncio.wait_for(call(), 10))
        os.write(1, b"sub: served\\\\n")
    except Exception as e:
        os.write(1, ("sub: " + type(e).__name__ + "\\\\n").encode())
'''

def in_subinterpreter():
    _testcapi.run_in_subinterp(f"CONFIG = {CONFIG!r}\\nREQUEST = {REQUEST!r}\\n" + SUB)

def main():
    import corvane._corvane as native
    client = native.Client(CONFIG)
    text = lambda reply: json.loads(reply)["choices"][0]["message"]["content"]
    os.write(1, ("main: " + text(client.chat_completions(REQUEST)) + "\\n").encode())
    async def call():
        return await client.async_chat_completions(REQUEST)
    os.write(1, ("main: " + text(asyncio.run(asyncio.wait_for(call(), 10))) + "\\n").encode())
"""

ORDERS = {
    "subinterpreter first": "in_subinterpreter()\nmain()\nmain()\n",
    "main interpreter first": "main()\nin_subinterpreter()\nmain()\n",
}


@pytest.mark.parametrize("order", ORDERS)
def test_a_subinterpreter_is_refused_and_the_main_interpreter_served(order, mock, tmp_path):
    config = config_for(mock.url, tmp_path / "roster.yaml")
    request = json.dumps({"model": "mock/gpt-mock", "messages": [{"role": "user", "content": "hi"}]})
    script = f"CONFIG = {config!r}\nREQUEST = {request!r}\n" + SCRIPT + ORDERS[order]
    # The timeout guards against a hang; it is no speed goal.
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    refused = [line for line in lines if line.startswith("sub: ")]
    assert refused == ["sub: ImportError: corvane runs only in the main interpreter, not in a subinterpreter; "
                       "import and call it from the main interpreter"], result.stderr
    assert [line for line in lines if line.startswith("main: ")] == [f"main: {DEFAULT_TEXT}"] * 4, result.stderr
