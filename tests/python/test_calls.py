import asyncio
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import corvane._corvane as native
from conftest import MODEL, config_for, request
from mock_provider import DEFAULT_TEXT, openai_stream

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting"
        time.sleep(0.01)


async def async_wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting"
        await asyncio.sleep(0.01)


def content(reply_text: str) -> str:
    return json.loads(reply_text)["choices"][0]["message"]["content"]


def stream_text(chunks) -> str:
    return "".join(c["choices"][0]["delta"].get("content") or "" for c in map(json.loads, chunks) if c["choices"])


def drain(stream) -> list:
    chunks = []
    while (chunk := stream.next()) is not None:
        chunks.append(chunk)
    return chunks


def wire_error(caught) -> dict:
    [text] = caught.value.args
    record = json.loads(text)
    assert list(record) == ["class", "status", "headers", "error"]
    return record


# --- whole replies and streams, both forms ----------------------------------------------


def test_blocking_whole_reply_positional_or_keyword(client, mock):
    assert content(client.chat_completions(request())) == DEFAULT_TEXT
    assert content(client.chat_completions(request_json=request())) == DEFAULT_TEXT
    assert len(mock.requests()) == 2


def test_blocking_stream_then_none_after_the_end(client):
    stream = client.chat_completions_stream(request(stream=True))
    assert type(stream) is native.ChatStream
    chunks = drain(stream)
    assert stream_text(chunks) == DEFAULT_TEXT
    assert all(json.loads(c)["object"] == "chat.completion.chunk" for c in chunks)
    assert stream.next() is None


def test_asyncio_whole_reply_and_stream(client):
    async def run():
        reply = await client.async_chat_completions(request())
        stream = await client.async_chat_completions_stream(request_json=request(stream=True))
        chunks = []
        while (chunk := await stream.async_next()) is not None:
            chunks.append(chunk)
        return reply, chunks, await stream.async_next()

    reply, chunks, after_end = asyncio.run(run())
    assert content(reply) == DEFAULT_TEXT
    assert stream_text(chunks) == DEFAULT_TEXT
    assert after_end is None


def test_provider_failure_is_a_native_error_in_both_forms(client, mock):
    failure = {"status": 400, "times": 2,
               "json": {"error": {"message": "bad thing", "type": "invalid_request_error", "param": None,
                                  "code": None}}}
    mock.enqueue(failure)
    with pytest.raises(native.CorvaneNativeError) as blocking:
        client.chat_completions(request())
    record = wire_error(blocking)
    assert (record["class"], record["status"]) == ("bad_request", 400)
    assert "bad thing" in record["error"]["message"]

    async def run():
        return await client.async_chat_completions(request())

    with pytest.raises(native.CorvaneNativeError) as awaited:
        asyncio.run(run())
    assert wire_error(awaited) == wire_error(blocking)


# --- threads -------------------------------------------------------------------------------


def test_blocking_calls_from_two_threads_proceed_together(client, mock):
    mock.enqueue({"delay": 2, "times": 2, "json": json.loads(native_reply())})
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(client.chat_completions(request())))
               for _ in range(2)]
    for t in threads:
        t.start()
    # Both requests reach the provider while each is still held back.
    wait_for(lambda: len(mock.requests()) == 2)
    assert not replies
    for t in threads:
        t.join()
    assert len(replies) == 2


def test_calls_from_any_thread_or_event_loop_reuse_the_one_idle_connection(client, mock):
    # One call at a time, each from a thread of its own, blocking or on an event loop of its own: every
    # call finds the connection the last one left idle, whichever thread or loop made it.
    def blocking():
        client.chat_completions(request())

    def on_a_loop_of_its_own():
        async def call():
            return await client.async_chat_completions(request())
        asyncio.run(call())

    replies = []
    for _ in range(4):
        for call in (blocking, on_a_loop_of_its_own):
            thread = threading.Thread(target=lambda call=call: replies.append(call()))
            thread.start()
            thread.join()
    assert len(replies) == 8
    requests = mock.requests()
    assert len(requests) == 8
    assert {r["connection"] for r in requests} == {requests[0]["connection"]}


def native_reply() -> str:
    from mock_provider import openai_reply
    return json.dumps(openai_reply("gpt-mock"))


@pytest.fixture
def ctrl_c_interrupts():
    """Ctrl-C raises KeyboardInterrupt for the test's duration, also in a suite started with SIGINT ignored
    (a background job of a non-interactive shell), where the library rightly leaves it ignored."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        if previous is not None:  # None: not set from Python, and then not ours to restore
            signal.signal(signal.SIGINT, previous)


def test_a_ctrl_c_during_a_blocking_call_takes_effect_after_it_returns(client, mock, ctrl_c_interrupts):
    mock.enqueue({"delay": 3, "json": json.loads(native_reply())})

    def interrupt():
        wait_for(lambda: mock.requests())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt).start()
    with pytest.raises(KeyboardInterrupt):
        client.chat_completions(request())
    # The call ran to its end: the client stayed for the whole reply.
    [record] = mock.requests()
    assert record["client_closed"] is False


# --- the asyncio bridge ----------------------------------------------------------------------


def test_asyncio_without_a_running_loop_raises_and_sends_nothing(client, mock):
    errors = []

    def call():
        for method in (client.async_chat_completions, client.async_chat_completions_stream):
            try:
                method(request())
            except RuntimeError as e:
                errors.append(e)

    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
    assert len(errors) == 2
    time.sleep(0.2)
    assert mock.requests() == []


def test_an_unawaited_future_still_completes(client, mock):
    async def run():
        future = client.async_chat_completions(request())
        await async_wait_for(future.done)
        return future.result()

    assert content(asyncio.run(run())) == DEFAULT_TEXT
    assert len(mock.requests()) == 1


def test_cancelling_the_future_abandons_the_exchange(client, mock):
    mock.enqueue({"delay": 30})

    async def run():
        future = client.async_chat_completions(request())
        await async_wait_for(mock.requests)
        future.cancel()
        await async_wait_for(lambda: mock.requests()[0]["client_closed"])
        await asyncio.sleep(0.1)  # a late outcome would land here
        return future

    future = asyncio.run(run())
    assert future.cancelled()


def test_cancelling_an_opened_stream_future_closes_the_stream(client, mock):
    mock.enqueue({"chunks": openai_stream(MODEL)[:2], "end": "stall"})

    async def run():
        future = client.async_chat_completions_stream(request(stream=True))
        # Hold the loop's thread while the stream opens, so its completion is
        # queued behind this and finds the Future cancelled.
        wait_for(lambda: mock.requests())
        time.sleep(0.5)
        future.cancel()
        await async_wait_for(lambda: mock.requests()[0]["client_closed"])
        return future

    assert asyncio.run(run()).cancelled()


def test_next_and_async_next_at_once_return_consecutive_chunks(client, mock):
    pieces = [f"w{i} " for i in range(30)]
    chunks = [f'data: {{"id":"c","object":"chat.completion.chunk","created":1,"model":"m",'
              f'"choices":[{{"index":0,"delta":{{"content":"{p}"}},"finish_reason":null}}]}}\n\n' for p in pieces]
    mock.enqueue({"chunks": chunks + ["data: [DONE]\n\n"]})
    stream = client.chat_completions_stream(request(stream=True))

    async def run():
        seen = []
        while True:
            pair = await asyncio.gather(asyncio.to_thread(stream.next), stream.async_next())
            seen += [c for c in pair if c is not None]
            if None in pair:
                return seen

    seen = asyncio.run(run())
    texts = [json.loads(c)["choices"][0]["delta"]["content"] for c in seen]
    assert sorted(texts, key=pieces.index) == pieces  # every chunk exactly once


def test_dropping_the_stream_while_async_next_runs_lets_it_finish(client, mock):
    mock.enqueue({"chunks": openai_stream(MODEL)[:1] + [{"text": openai_stream(MODEL)[1], "delay": 0.3}]})

    async def run():
        stream = await client.async_chat_completions_stream(request(stream=True))
        first = await stream.async_next()
        pending = stream.async_next()
        del stream
        return first, await pending

    first, second = asyncio.run(run())
    assert first is not None and second is not None


# --- running out of descriptors ----------------------------------------------------------------


def test_running_out_of_descriptors_is_a_native_error_and_calls_go_on_once_they_free(tmp_path, mock):
    config = json.loads(config_for(mock.url, tmp_path / "roster.yaml"))
    config["stream_read_timeout_secs"] = 30  # each stream read arms a timer on the reader's loop
    # Every chunk held back a moment, so that reading one always waits, under its timer.
    slow = {"times": 0, "chunks": [{"text": c, "delay": 0.02} for c in openai_stream(MODEL)]}
    script = textwrap.dedent(f"""
        import asyncio, json, os, resource, threading, urllib.request
        import corvane._corvane as native

        client = native.Client({json.dumps(config)!r})
        WHOLE = {request()!r}
        STREAM = {request(stream=True)!r}
        loop = asyncio.new_event_loop()  # its own descriptors are open before the table fills


        def outcome(call):
            try:
                call()
                return "ok"
            except Exception as e:  # what callers write: a native error must land here
                return [type(e).__name__, e.args[0] if e.args else ""]


        async def awaited():
            return await client.async_chat_completions(WHOLE)


        def stream_to_end():
            stream = client.chat_completions_stream(STREAM)
            while stream.next() is not None:
                pass


        def in_a_new_thread():
            out = []
            thread = threading.Thread(target=lambda: out.append(outcome(stream_to_end)))
            thread.start()
            thread.join()
            return out[0]


        def every_form():
            return [outcome(lambda: client.chat_completions(WHOLE)),
                    outcome(lambda: loop.run_until_complete(awaited())),
                    outcome(stream_to_end),
                    in_a_new_thread()]


        held = []
        def fill():
            while True:
                try:
                    held.append(os.open(os.devnull, os.O_RDONLY))
                except OSError:
                    return


        def free():
            while held:
                os.close(held.pop())


        resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        fill()
        full = every_form()
        free()
        freed = every_form()
        urllib.request.urlopen(urllib.request.Request({mock.url + "/_mock/responses"!r},
                                                      {json.dumps(slow)!r}.encode()))
        fill()
        new_threads = [in_a_new_thread() for _ in range(8)]
        free()
        urllib.request.urlopen(urllib.request.Request({mock.url + "/_mock/reset"!r}, b""))
        after = every_form()
        print(json.dumps({{"full": full, "freed": freed, "new_threads": new_threads, "after": after}}))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout.strip().splitlines()[-1])
    for failed in out["full"] + out["new_threads"]:
        name, text = failed
        assert name == "CorvaneNativeError", failed
        record = json.loads(text)
        assert (record["class"], record["status"], record["error"]["code"]) == \
            ("api_connection", None, "connection_error"), record
        assert record["error"]["message"].startswith("network error talking to mock: "), record
        assert "Too many open files" in record["error"]["message"], record
    assert out["freed"] == ["ok"] * 4
    assert out["after"] == ["ok"] * 4


# --- shutdown ----------------------------------------------------------------------------------


def test_interpreter_exits_cleanly_with_calls_in_flight(tmp_path):
    mock = subprocess.Popen([sys.executable, str(FIXTURES / "mock_provider.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        port = int(mock.stdout.readline().split()[1])
        url = f"http://127.0.0.1:{port}"
        script = textwrap.dedent(f"""
            import asyncio, json, threading, urllib.request
            import corvane._corvane as native
            stall = {{"times": 0, "chunks": {json.dumps(openai_stream(MODEL)[:2])}, "end": "stall"}}
            urllib.request.urlopen(urllib.request.Request({url + "/_mock/responses"!r}, json.dumps(stall).encode()))
            client = native.Client({config_for(url, tmp_path / "roster.yaml")!r})
            request = json.dumps({{"model": {MODEL!r}, "messages": [], "stream": True}})
            stream = client.chat_completions_stream(request)
            stream.next()
            threading.Thread(target=stream.next, daemon=True).start()
            threading.Thread(target=client.chat_completions_stream, args=(request,), daemon=True).start()

            def loop_thread():
                async def run():
                    client.async_chat_completions(request)
                    client.async_chat_completions_stream(request)
                    await stream.async_next()
                asyncio.run(run())
            threading.Thread(target=loop_thread, daemon=True).start()

            async def main():
                futures = [client.async_chat_completions_stream(request) for _ in range(5)]
                await asyncio.sleep(0.3)
            asyncio.run(main())
            print("leaving", flush=True)
        """)
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert result.stdout == "leaving\n", result.stderr
        assert result.returncode == 0, result.stderr
        assert "Fatal" not in result.stderr and "Traceback" not in result.stderr, result.stderr
    finally:
        mock.stdin.close()
        mock.wait(timeout=10)
