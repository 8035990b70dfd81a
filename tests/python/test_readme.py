"""The README's example, run as written against the mock provider."""

import ast
import json
import os
import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"

# The built-in `openai` provider, replaced by one that points at the mock.
ROSTER = """\
providers:
  openai:
    base_url: {url}/v1
    env_api_key: OPENAI_API_KEY
    models:
      openai/gpt-5:
        supported_apis:
          - {{api: openai_compat_chat_completions}}
          - {{api: openai_compat_chat_completions_stream}}
"""


def usage_example() -> str:
    use = README.read_text().split("\n## Use\n", 1)[1]
    return re.search(r"```python\n(.*?)```", use, re.S).group(1)


def test_the_usage_example_runs(mock, tmp_path):
    roster = tmp_path / "roster.yaml"
    roster.write_text(ROSTER.format(url=mock.url))
    env = {**os.environ, "CORVANE_SPECS": str(roster), "OPENAI_API_KEY": "sk-readme"}
    run = subprocess.run([sys.executable, "-c", usage_example()], env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.stderr == ""
    whole, *chunks, async_reply, error = run.stdout.splitlines()
    assert whole == "Hello from the mock provider."
    deltas = [choice["delta"] for line in chunks for choice in ast.literal_eval(line)]
    assert deltas[0]["role"] == "assistant" and "".join(d.get("content") or "" for d in deltas) == whole
    assert json.loads(async_reply)["choices"][0]["message"]["content"] == whole
    assert error.startswith("400 ") and "openai/no-such-model" in error
    assert [r["path"] for r in mock.requests()] == ["/v1/chat/completions"] * 3


def failover_example() -> str:
    failover = README.read_text().split("\n### Failover\n", 1)[1]
    return re.search(r"```python\n(.*?)```", failover, re.S).group(1)


def test_the_failover_example_runs_as_pasted(mock, tmp_path):
    roster = tmp_path / "roster.yaml"
    roster.write_text(ROSTER.format(url=mock.url) + """\
  anthropic:
    base_url: {url}/v1
    env_api_key: ANTHROPIC_API_KEY
    models:
      anthropic/claude-sonnet-5:
        supported_apis:
          - {{api: anthropic_messages}}
""".format(url=mock.url))
    mock.enqueue({"path": "/v1/chat/completions", "status": 503, "json": {"error": {"message": "busy"}}})
    env = {**os.environ, "CORVANE_SPECS": str(roster), "OPENAI_API_KEY": "sk-readme", "ANTHROPIC_API_KEY": "sk-ant"}
    code = "import json, corvane\nclient = corvane.Client(json.dumps({}))\n" + failover_example()
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert run.stderr == ""
    reply = json.loads(run.stdout)
    assert reply["choices"][0]["message"]["content"] == "Hello from the mock provider."
    assert [r["path"] for r in mock.requests()] == ["/v1/chat/completions", "/v1/messages"]
