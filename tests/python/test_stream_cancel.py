"""A read of a stream whose Future is cancelled loses nothing: what it took goes back to the stream."""
import asyncio
import json
import threading
import time

import pytest

from conftest import request
from mock_provider import openai_stream, sse_event

COUNT = 400


def numbered_chunks(count: int) -> list:
    # Every seventh chunk comes late, so that some reads are cancelled while they wait.
    chunks = []
    for i in range(count):
        text = sse_event({"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
                          "choices": [{"index": 0, "delta": {"content": f"{i} "}, "finish_reason": None}]})
        chunks.append({"text": text, "delay": 0.004} if i % 7 == 3 else text)
    return chunks + ["data: [DONE]\n\n"]


def number(chunk: str) -> int:
    return int(json.loads(chunk)["choices"][0]["delta"]["content"])


async def cancelled_read(stream, moment: int) -> list:
    """Reads and cancels at `moment`; returns the chunk if the read won the race."""
    future = stream.async_next()
    if moment == 0:
        pass  # before the read has started
    elif moment == 1:
        await asyncio.sleep(0.001)  # most likely while it waits for the chunk
    elif moment == 2:
        time.sleep(0.002)  # holds the loop: the completion is queued behind this
    else:
        for _ in range(moment):
            await asyncio.sleep(0)
    if not future.cancel():
        return [future.result()]  # completed first: the chunk is the caller's
    await asyncio.sleep(0)
    return []


def test_cancelled_reads_lose_no_chunk(client, mock):
    mock.enqueue({"chunks": numbered_chunks(COUNT)})
    stream = client.chat_completions_stream(request(stream=True))

    async def run():
        seen = []
        for turn in range(10 * COUNT):
            got = await cancelled_read(stream, turn % 6)
            # The next read, of either form, takes up where the last kept one ended.
            got.append(stream.next() if turn % 3 == 0 else await stream.async_next())
            for chunk in got:
                if chunk is None:
                    return seen
                seen.append(number(chunk))
        raise AssertionError("the stream did not end")

    assert asyncio.run(run()) == list(range(COUNT))


def test_a_cancelled_read_leaves_the_end_and_a_failure_for_the_next(client, mock):
    mock.enqueue({"chunks": openai_stream("m")[:1], "end": "truncate"})
    stream = client.chat_completions_stream(request(stream=True))

    async def run():
        assert await stream.async_next() is not None
        future = stream.async_next()
        time.sleep(0.3)  # the failure is read and its completion queued
        future.cancel()
        await asyncio.sleep(0.05)
        failure = None
        try:
            await stream.async_next()
        except Exception as e:  # noqa: BLE001
            failure = e
        future = stream.async_next()
        time.sleep(0.1)
        future.cancel()
        await asyncio.sleep(0.05)
        return failure, stream.next()

    failure, after = asyncio.run(run())
    assert type(failure).__name__ == "CorvaneNativeError"
    assert after is None


def run_guarded(coroutine_function, seconds=10.0):
    """Runs a loop on a thread of its own; a hang fails the test instead of stopping the run."""
    outcome = {}

    def target():
        try:
            outcome["value"] = asyncio.run(coroutine_function())
        except BaseException as e:  # noqa: BLE001
            outcome["error"] = e

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the calls hung"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


# wait: False while the async read still waits for its chunk, True once its completion is queued
# behind the loop's thread.
@pytest.mark.parametrize("wait, cancel", [(False, False), (True, False), (False, True), (True, True)])
def test_a_blocking_read_on_the_loops_own_thread_neither_hangs_nor_reorders(client, mock, wait, cancel):
    chunks = numbered_chunks(4)
    chunks[1] = {"text": chunks[1], "delay": 0.5}  # the async read waits for its chunk
    mock.enqueue({"chunks": chunks})

    async def run():
        stream = await client.async_chat_completions_stream(request(stream=True))
        first = await stream.async_next()
        future = stream.async_next()
        # Either way the async read has taken the stream first: reads are served in turn.
        time.sleep(0.8 if wait else 0.1)
        if cancel:
            future.cancel()
        blocking = stream.next()  # on the loop's thread, as a careless coroutine would
        await asyncio.sleep(0.05)
        taken = None if future.cancelled() else number(await future)
        return number(first), taken, number(blocking)

    first, taken, blocking = run_guarded(run)
    assert [taken, blocking] == [None if cancel else first + 1, first + 1 if cancel else first + 2]
