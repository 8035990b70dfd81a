"""corvane in five minutes, against a mock provider on 127.0.0.1.

Run it with `make example` (which builds and installs corvane into .venv
first). It starts the repository's mock provider, writes a model roster that
points at it, and shows:

1. a whole reply and a streamed reply, blocking;
2. failover: the first candidate answers 503, the second one serves;
3. the JSON error record carried by CorvaneNativeError;
4. the same calls through asyncio, several at once.

Nothing leaves this machine.
"""

import asyncio
import json
import sys
import tempfile
from pathlib import Path

import corvane

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "fixtures"))
from mock_provider import MockProvider  # noqa: E402

# Two providers served by one mock: `flaky` (made to fail below) and `steady`.
ROSTER = """\
providers:
  flaky:
    base_url: {url}/flaky/v1
    models:
      flaky/gpt-demo:
        supported_apis:
          - {{api: openai_compat_chat_completions}}
          - {{api: openai_compat_chat_completions_stream}}
  steady:
    base_url: {url}/steady/v1
    models:
      steady/gpt-demo:
        supported_apis:
          - {{api: openai_compat_chat_completions}}
          - {{api: openai_compat_chat_completions_stream}}
"""


def ask(question: str, **routing) -> str:
    return json.dumps({**routing, "messages": [{"role": "user", "content": question}]})


def show(title: str) -> None:
    print(f"\n== {title}")


def whole_and_streamed(client) -> None:
    show("a whole reply")
    reply = json.loads(client.chat_completions(ask("Say hello.", model="steady/gpt-demo")))
    print(f"{reply['model']}: {reply['choices'][0]['message']['content']}")

    show("a streamed reply, chunk by chunk")
    stream = client.chat_completions_stream(ask("Say hello, slowly.", model="steady/gpt-demo"))
    pieces = []
    while (chunk := stream.next()) is not None:  # None once the stream has ended
        for choice in json.loads(chunk)["choices"]:
            pieces.append(choice["delta"].get("content") or "")
    print(f"{len(pieces)} chunks: {[p for p in pieces if p]}")


def failover(client, mock) -> None:
    show("failover: flaky answers 503, steady serves")
    mock.enqueue({"path": "/flaky/v1/chat/completions", "status": 503,
                  "json": {"error": {"message": "upstream overloaded", "type": "server_error"}}})
    request = ask("Who answered?", models=["flaky/gpt-demo", "steady/gpt-demo"])
    reply = json.loads(client.chat_completions(request))
    tried = [r["path"] for r in mock.requests()[-2:]]
    print(f"tried {tried[0]}, then {tried[1]}; reply from {reply['model']}")


def error_record(client) -> None:
    show("an error record")
    try:
        client.chat_completions(ask("Anyone?", model="nowhere/no-such-model"))
    except corvane.CorvaneNativeError as error:
        [record] = error.args  # one argument: the wire-format JSON text
        print(json.dumps(json.loads(record), indent=2))


async def with_asyncio(client) -> None:
    show("asyncio: three whole replies at once, then a stream")
    replies = await asyncio.gather(*(client.async_chat_completions(ask(f"Question {i}", model="steady/gpt-demo"))
                                     for i in range(3)))
    for text in replies:
        reply = json.loads(text)
        print(f"{reply['id']}: {reply['choices'][0]['message']['content']}")
    stream = await client.async_chat_completions_stream(ask("Stream it.", model="steady/gpt-demo"))
    count = 0
    while await stream.async_next() is not None:
        count += 1
    print(f"streamed {count} chunks without blocking the event loop")


def main() -> None:
    print(f"corvane {corvane.version()}")
    with MockProvider() as mock, tempfile.TemporaryDirectory() as folder:
        roster = Path(folder) / "roster.yaml"
        roster.write_text(ROSTER.format(url=mock.url))
        print(f"mock provider on {mock.url}; roster at {roster}")
        config = {"specs_path": str(roster),
                  "providers": {"flaky": {"api_key": "demo-key"}, "steady": {"api_key": "demo-key"}}}
        client = corvane.Client(json.dumps(config))

        whole_and_streamed(client)
        failover(client, mock)
        error_record(client)
        asyncio.run(with_asyncio(client))


if __name__ == "__main__":
    main()
