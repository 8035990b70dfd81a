"""Reads of one stream are served in the order they were made, and one whose Future is cancelled loses
nothing: what it took goes back to the stream."""
import asyncio
import json
import threading
import time

import pytest

from conftest import request
from mock_provider import openai_stream, sse_event

COUNT = 400
ROUNDS = 150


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


# Each read starts on a runtime thread of its own; the order they were made in is still the order served.
@pytest.mark.parametrize("blocking_last", [False, True])
def test_reads_made_one_after_the_other_get_successive_chunks_in_that_order(client, mock, blocking_last):
    width = 4
    mock.enqueue({"chunks": numbered_chunks(ROUNDS * width)})
    stream = client.chat_completions_stream(request(stream=True))

    async def run():
        seen = []
        for _ in range(ROUNDS):
            futures = [stream.async_next() for _ in range(width - blocking_last)]
            # A blocking read on the loop's own thread queues behind the Futures made before it.
            last = [stream.next()] if blocking_last else []
            seen += [number(chunk) for chunk in await asyncio.gather(*futures) + last]
        assert await stream.async_next() is None
        return seen

    assert run_guarded(run) == list(range(ROUNDS * width))


# moment: when the second of four reads is cancelled: at once, after the loop has run a step (its task has
# started), or after a millisecond (its read under way or its chunk on the way to the loop).
def test_cancelling_a_read_in_the_middle_of_the_line_neither_reorders_nor_loses_a_chunk(client, mock):
    mock.enqueue({"chunks": numbered_chunks(COUNT)})
    stream = client.chat_completions_stream(request(stream=True))

    async def run():
        seen = []
        for turn in range(COUNT):
            futures = [stream.async_next() for _ in range(4)]
            if turn % 3 == 1:
                await asyncio.sleep(0)
            elif turn % 3 == 2:
                await asyncio.sleep(0.001)
            futures[1].cancel()  # False when it completed first: then the chunk is its own
            chunks = await asyncio.gather(*(f for f in futures if not f.cancelled()))
            seen += [number(chunk) for chunk in chunks if chunk is not None]
            if None in chunks:
                return seen
        raise AssertionError("the stream did not end")

    assert run_guarded(run) == list(range(COUNT))


def run_guarded(coroutine_function, seconds=10.0):
    """Runs a loop on a thread of its own; a hang fails the test instead of stopping the run."""
    return run_on_thread(lambda: asyncio.run(coroutine_function()), seconds)[0]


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


# The coroutine waits for a worker thread reading the stream. Awaiting it, the loop runs on and its Future
# takes its chunk in turn. Blocked in join(), the loop cannot: after a short grace the worker takes the chunk
# back and the Future, which never holds it, ends cancelled. The Future, made first, reads first.
# Outcome: (the Future's chunk or None when cancelled, the worker's, the next read's).
@pytest.mark.parametrize("wait, expected", [("await", (0, 1, 2)), ("join", (None, 0, 1))])
def test_a_read_waiting_for_a_worker_threads_read_does_not_deadlock(client, mock, wait, expected):
    mock.enqueue({"chunks": numbered_chunks(4)})

    async def run():
        stream = await client.async_chat_completions_stream(request(stream=True))
        future = stream.async_next()
        if wait == "await":
            blocking = await asyncio.get_running_loop().run_in_executor(None, stream.next)
        else:
            done = []
            worker = threading.Thread(target=lambda: done.append(stream.next()))
            worker.start()
            worker.join()
            blocking = done[0]
        try:
            taken = number(await future)
        except asyncio.CancelledError:
            taken = None
        return taken, number(blocking), number(await stream.async_next())

    assert run_guarded(run) == expected


def test_an_async_read_without_a_running_loop_raises_and_holds_no_place_in_line(client, mock):
    mock.enqueue({"chunks": numbered_chunks(2)})
    stream = client.chat_completions_stream(request(stream=True))
    for _ in range(2):
        with pytest.raises(RuntimeError):
            stream.async_next()
    got, _ = run_on_thread(lambda: [stream.next() for _ in range(3)])
    assert [number(chunk) for chunk in got[:2]] + got[2:] == [0, 1, None]


def stop_loop_mid_read(stream, queued: bool):
    """A loop that starts an async read and stops (not closed) before the Future takes its chunk: before
    the chunk has arrived, or with its completion already queued on the loop. Returns (loop, future)."""
    loop = asyncio.new_event_loop()
    futures = []

    async def start():
        futures.append(stream.async_next())
        if queued:
            time.sleep(0.5)  # the chunk arrives and its completion is queued behind this step
        loop.stop()

    loop.create_task(start())
    loop.run_forever()
    return loop, futures[0]


def run_on_thread(function, seconds=10.0):
    """Runs `function` on a new thread, a hang failing the test; returns (result, the thread's ident)."""
    outcome = {}

    def target():
        outcome["ident"] = threading.get_ident()
        try:
            outcome["value"] = function()
        except BaseException as e:  # noqa: BLE001
            outcome["error"] = e

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the call hung"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"], outcome["ident"]


def run_on_thread_with_ident(ident, function):
    """Runs `function` on a thread whose ident is `ident` (threads reuse the idents of ended ones)."""
    for _ in range(200):
        result, got = run_on_thread(lambda: function() if threading.get_ident() == ident else None)
        if got == ident:
            return result
    pytest.skip("no new thread took the ended thread's ident")


@pytest.mark.parametrize("queued", [False, True])
@pytest.mark.parametrize("reader", ["blocking", "async"])
def test_a_stopped_loop_blocks_no_other_reader_and_its_chunk_comes_back(client, mock, queued, reader):
    chunks = numbered_chunks(4)
    chunks[1] = {"text": chunks[1], "delay": 0.3}
    mock.enqueue({"chunks": chunks})
    stream = client.chat_completions_stream(request(stream=True))
    assert number(stream.next()) == 0
    loop, future = stop_loop_mid_read(stream, queued)
    time.sleep(0.5)  # the chunk the stopped loop's read took has arrived

    def read_two():
        if reader == "blocking":
            return [stream.next(), stream.next()]

        async def two():
            return [await stream.async_next(), await stream.async_next()]
        return asyncio.run(two())

    got, _ = run_on_thread(read_two)
    assert [number(chunk) for chunk in got] == [1, 2]
    # Run again, the loop finds its read given back: the Future never holds the chunk another reader has.
    loop.run_until_complete(asyncio.sleep(0.05))
    assert future.cancelled()
    loop.close()


# A Future of a closed loop cannot be completed: that failure is printed, as for any call.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("ending", ["closed", "stopped"])
def test_a_new_thread_with_an_ended_threads_ident_is_not_taken_for_its_loop(client, mock, ending):
    chunks = numbered_chunks(4)
    chunks[1] = {"text": chunks[1], "delay": 0.3}
    mock.enqueue({"chunks": chunks})
    stream = client.chat_completions_stream(request(stream=True))
    assert number(stream.next()) == 0
    loops = []

    def start_read_and_end():
        if ending == "closed":
            async def start():
                stream.async_next()  # never awaited; the loop closes while it reads
            asyncio.run(start())
            return None
        loops.append(stop_loop_mid_read(stream, queued=True))  # left stopped with its completion queued
        return None

    _, ended = run_on_thread(start_read_and_end)
    # A blocking reader on a new thread with the same ident, waiting while the read goes on (closed), or
    # arriving after the Future's completion was queued on the stopped loop (stopped).
    got = run_on_thread_with_ident(ended, lambda: [number(stream.next()), number(stream.next())])
    assert got == [1, 2]
    if loops:
        loop, future = loops[0]
        assert not future.done()  # never completed off its loop's thread
        loop.run_until_complete(asyncio.sleep(0.05))
        assert future.cancelled()
        loop.close()
