"""Peak resident memory of one blocking request, against the size of its text.

Run by hand after `make install`: `.venv/bin/python bench/peak_memory.py`.
Each case runs in a child process of its own: it builds the request text,
resets the process's high-water mark (/proc/self/clear_refs), sends the
request once through corvane to the loopback mock, and reports how far the
resident memory rose above where it stood just before the call. The figure
held against the goal counts the caller's `str` as well (the baseline, measured
in the same run): a ratio of 1 would mean the call took nothing beyond it.
Goals: one request with 100 MB of content at most 5x its text; 1,000,000
small messages at most 10x.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
FIXTURES = HERE.parent / "tests" / "fixtures"

CASES = {
    "one message of 100 MB": (5.0, lambda: '{"model":"local/m","messages":[{"role":"user","content":"'
                                            + "a" * 100_000_000 + '"}]}'),
    "1,000,000 small messages": (10.0, lambda: '{"model":"local/m","messages":['
                                               + ",".join(['{"role":"user","content":"hello"}'] * 1_000_000)
                                               + "]}"),
}


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(case: str, roster: str) -> None:
    import corvane

    client = corvane.Client(json.dumps({"specs_path": roster}))
    client.chat_completions('{"model":"local/m","messages":[{"role":"user","content":"warm"}]}')
    text = CASES[case][1]()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the high-water mark starts again from what is resident now
    before = status_kib("VmRSS")
    reply = client.chat_completions(text)
    peak = status_kib("VmHWM")
    assert json.loads(reply)["object"] == "chat.completion"
    print(json.dumps({"text": len(text), "rise": (peak - before) * 1024}))


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    mock = subprocess.Popen([sys.executable, str(FIXTURES / "mock_provider.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(mock.stdout.readline().split()[1])
        with tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False) as roster:
            roster.write(f"providers:\n  local:\n    base_url: http://127.0.0.1:{port}/v1\n    auth: none\n"
                         "    models:\n      local/m: {supported_apis: [{api: openai_compat_chat_completions}]}\n")
        print("peak resident memory of one blocking request, above the moment before the call")
        for case, (goal, _) in CASES.items():
            out = subprocess.run([sys.executable, __file__, "--child", case, roster.name], capture_output=True,
                                 text=True, check=True).stdout
            figures = json.loads(out)
            ratio = (figures["rise"] + figures["text"]) / figures["text"]
            print(f"  {case:26} text {figures['text'] / 1e6:6.1f} MB  call's rise {figures['rise'] / 1e6:7.1f} MB"
                  f"  peak with the text {ratio:4.1f}x  (goal <= {goal:g}x: {'met' if ratio <= goal else 'NOT met'})")
        os.unlink(roster.name)
    finally:
        mock.stdin.close()
        mock.wait(timeout=60)


if __name__ == "__main__":
    main()
