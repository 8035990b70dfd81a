import asyncio
import base64
import http.client
import json
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from mock_provider import DEFAULT_TEXT, ScriptError

SCRIPT = Path(__file__).resolve().parent.parent / "fixtures" / "mock_provider.py"


def post(mock, path, body, headers=()):
    connection = http.client.HTTPConnection("127.0.0.1", mock.port, timeout=10)
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    connection.request("POST", path, body=data, headers=dict(headers))
    response = connection.getresponse()
    return response, response.read()


def sse_data(body: bytes) -> list[str]:
    """The data of each event, in order; event names are checked by the callers that care."""
    events = []
    for block in body.decode().split("\n\n"):
        lines = [line[len("data: "):] for line in block.split("\n") if line.startswith("data: ")]
        if lines:
            events.append("\n".join(lines))
    return events


def wait_for(predicate, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting"
        time.sleep(0.01)


def raw_exchange(mock, request: bytes) -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", mock.port), timeout=5)
    sock.sendall(request)
    return sock


def read_all(sock) -> bytes:
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


POST_HEAD = b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\ncontent-length: 2\r\n\r\n{}"


# --- default replies ------------------------------------------------------------


def test_openai_whole_reply_echoes_the_model_and_records_the_request(mock):
    response, body = post(mock, "/v1/chat/completions?x=1", {"model": "gpt-x", "messages": []},
                          [("Authorization", "Bearer k"), ("X-Custom", "v")])
    assert response.status == 200
    assert response.getheader("content-type") == "application/json"
    assert response.getheader("x-request-id") == "req_mock_0"
    reply = json.loads(body)
    assert reply["object"] == "chat.completion" and reply["model"] == "gpt-x"
    assert reply["choices"][0]["message"]["content"] == DEFAULT_TEXT

    [record] = mock.requests()
    assert record["method"] == "POST"
    assert record["path"] == "/v1/chat/completions" and record["target"] == "/v1/chat/completions?x=1"
    names = [name for name, _ in record["headers"]]
    assert names.index("Authorization") < names.index("X-Custom")  # kept in order and case
    assert ["X-Custom", "v"] in record["headers"]
    assert json.loads(record["body"]) == {"model": "gpt-x", "messages": []}
    assert record["client_closed"] is False


@pytest.mark.parametrize("include_usage", [False, True])
def test_openai_stream_ends_with_done(mock, include_usage):
    request = {"model": "m", "stream": True}
    if include_usage:
        request["stream_options"] = {"include_usage": True}
    response, body = post(mock, "/chat/completions", request)
    assert response.status == 200
    assert response.getheader("content-type") == "text/event-stream"
    assert response.getheader("transfer-encoding") == "chunked"
    events = sse_data(body)
    assert events[-1] == "[DONE]"
    chunks = [json.loads(e) for e in events[:-1]]
    assert all(c["object"] == "chat.completion.chunk" and c["model"] == "m" for c in chunks)
    text = "".join(c["choices"][0]["delta"].get("content", "") for c in chunks if c["choices"])
    assert text == DEFAULT_TEXT
    assert ("usage" in chunks[-1] and chunks[-1]["choices"] == []) == include_usage


def test_anthropic_whole_reply_and_typed_stream(mock):
    response, body = post(mock, "/v1/messages", {"model": "claude-x", "max_tokens": 5})
    assert response.getheader("request-id") == "req_mock_0"
    reply = json.loads(body)
    assert reply["type"] == "message" and reply["model"] == "claude-x"
    assert reply["content"] == [{"type": "text", "text": DEFAULT_TEXT}]

    response, body = post(mock, "/v1/messages", {"model": "claude-x", "stream": True})
    blocks = [b for b in body.decode().split("\n\n") if b]
    kinds = []
    for block in blocks:
        event_line, data_line = block.split("\n")
        data = json.loads(data_line.removeprefix("data: "))
        assert event_line == f"event: {data['type']}"
        kinds.append(data["type"])
    assert kinds[:3] == ["message_start", "content_block_start", "ping"]
    assert kinds[-3:] == ["content_block_stop", "message_delta", "message_stop"]
    assert set(kinds[3:-3]) == {"content_block_delta"}


def test_bad_bodies_and_unknown_paths(mock):
    response, body = post(mock, "/v1/chat/completions", b"{not json")
    assert response.status == 400 and json.loads(body)["error"]["type"] == "invalid_request_error"
    response, body = post(mock, "/v1/messages", b"[1]")
    assert response.status == 400 and json.loads(body)["type"] == "error"
    response, _ = post(mock, "/v1/embeddings", {})
    assert response.status == 404


# --- scripts ----------------------------------------------------------------------


def test_scripted_status_headers_and_body(mock):
    mock.enqueue({"status": 429, "headers": [["retry-after", "3"], ["x-request-id", "req_9"], ["X-Dup", "1"],
                                             ["X-Dup", "2"]],
                  "json": {"error": {"message": "slow down"}}})
    response, body = post(mock, "/v1/chat/completions", {"model": "m"})
    assert response.status == 429
    assert response.getheaders()[:4] == [("retry-after", "3"), ("x-request-id", "req_9"), ("X-Dup", "1"),
                                         ("X-Dup", "2")]
    assert response.getheader("content-type") == "application/json"
    assert json.loads(body) == {"error": {"message": "slow down"}}
    response, _ = post(mock, "/v1/chat/completions", {"model": "m"})
    assert response.status == 200  # the script is used up: back to the default


def test_raw_bytes_and_own_framing_headers(mock):
    mock.enqueue({"status": 500, "headers": [["content-type", "text/html"]], "body_base64":
                  base64.b64encode(b"<h1>\xff\xfe</h1>").decode()})
    response, body = post(mock, "/v1/chat/completions", {})
    assert (response.status, response.getheader("content-type"), body) == (500, "text/html", b"<h1>\xff\xfe</h1>")


def test_scripts_match_paths_in_queue_order_and_repeat(mock):
    mock.enqueue({"path": "/b/messages", "status": 503, "times": 2},
                 {"status": 401},
                 {"path": "/b/messages", "status": 502})
    statuses = [post(mock, path, {})[0].status
                for path in ["/b/messages", "/a/chat/completions", "/b/messages", "/b/messages", "/b/messages"]]
    assert statuses == [503, 401, 503, 502, 200]

    mock.enqueue({"status": 529, "times": 0})
    assert [post(mock, "/x/messages", {})[0].status for _ in range(3)] == [529, 529, 529]
    mock.reset()
    assert post(mock, "/x/messages", {})[0].status == 200
    assert len(mock.requests()) == 1


def test_chunks_arrive_as_sent_and_a_stall_keeps_them_coming_no_further(mock):
    mock.enqueue({"chunks": ["data: 1\n\n", {"text": "data: 2\n\n", "delay": 0.2}], "end": "stall"})
    started = time.monotonic()  # before sending: the mock's delay may start before this thread runs again
    sock = raw_exchange(mock, POST_HEAD)
    received = b""
    while b"data: 2\n\n" not in received:
        received += sock.recv(65536)
    assert time.monotonic() - started >= 0.2
    head, _, body = received.partition(b"\r\n\r\n")
    assert b"transfer-encoding: chunked" in head and body == b"9\r\ndata: 1\n\n\r\n9\r\ndata: 2\n\n\r\n"
    sock.settimeout(0.3)
    with pytest.raises(socket.timeout):
        sock.recv(1)  # stalled: no terminating chunk, no close
    assert mock.requests()[0]["client_closed"] is False
    sock.close()
    wait_for(lambda: mock.requests()[0]["client_closed"])


def test_a_client_leaving_during_a_delay_is_seen(mock):
    mock.enqueue({"delay": 30})
    sock = raw_exchange(mock, POST_HEAD)
    wait_for(lambda: mock.requests())
    sock.close()
    wait_for(lambda: mock.requests()[0]["client_closed"])


def test_no_head_at_all(mock):
    mock.enqueue({"send_head": False, "end": "stall"}, {"send_head": False, "end": "truncate"},
                 {"send_head": False, "end": "reset"})
    sock = raw_exchange(mock, POST_HEAD)
    sock.settimeout(0.3)
    with pytest.raises(socket.timeout):
        sock.recv(1)
    sock.close()
    assert read_all(raw_exchange(mock, POST_HEAD)) == b""
    with pytest.raises(ConnectionResetError):
        read_all(raw_exchange(mock, POST_HEAD))


def test_truncated_bodies_fail_to_read(mock):
    mock.enqueue({"body": "0123456789", "end": "truncate", "cut_at": 4},
                 {"chunks": ["data: 1\n\n"], "end": "truncate"})
    with pytest.raises(http.client.IncompleteRead) as whole:
        post(mock, "/v1/chat/completions", {})
    assert whole.value.partial == b"0123"
    with pytest.raises(http.client.IncompleteRead) as streamed:
        post(mock, "/v1/chat/completions", {})
    assert streamed.value.partial == b"data: 1\n\n"


def test_reset_mid_body(mock):
    mock.enqueue({"body": "0123456789", "end": "reset"})
    sock = raw_exchange(mock, POST_HEAD)
    with pytest.raises(ConnectionResetError):
        read_all(sock)


def test_keep_alive_expect_continue_and_chunked_requests(mock):
    connection = http.client.HTTPConnection("127.0.0.1", mock.port, timeout=10)
    for _ in range(2):
        connection.request("POST", "/v1/chat/completions", body=b'{"model":"m"}')
        assert connection.getresponse().read()
    connection.request("POST", "/v1/messages", body=iter([b'{"model":', b'"c"}']),
                       headers={"Transfer-Encoding": "chunked"}, encode_chunked=True)
    assert json.loads(connection.getresponse().read())["model"] == "c"
    records = mock.requests()
    assert {r["connection"] for r in records} == {records[0]["connection"]}
    assert records[2]["body"] == '{"model":"c"}'

    sock = raw_exchange(mock, b"POST /v1/messages HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                              b"Connection: close\r\ncontent-length: 2\r\n\r\n")
    assert sock.recv(65536).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
    sock.sendall(b"{}")
    assert b"HTTP/1.1 200 OK\r\n" in read_all(sock)


def test_control_endpoints_over_http(mock):
    response, body = post(mock, "/_mock/responses", [{"status": 418}, {"path": "/p", "body": "x"}])
    assert (response.status, json.loads(body)) == (200, {"queued": 2})
    assert post(mock, "/q/chat/completions", {})[0].status == 418
    connection = http.client.HTTPConnection("127.0.0.1", mock.port, timeout=10)
    connection.request("GET", "/_mock/requests")
    [record] = json.loads(connection.getresponse().read())
    assert record["path"] == "/q/chat/completions"  # control requests are not recorded
    assert post(mock, "/_mock/reset", b"")[0].status == 200
    assert mock.requests() == []
    assert post(mock, "/p", {})[0].status == 404  # the reset dropped the queued script


@pytest.mark.parametrize("script, fault", [
    ({"stauts": 200}, "unknown script member"),
    ({"status": "200"}, "`status`"),
    ({"headers": {"a": "b"}}, "`headers`"),
    ({"body": "x", "json": {}}, "give one of"),
    ({"chunks": [{"text": "a", "base64": "YQ=="}]}, "a chunk is"),
    ({"chunks": [{"text": "a", "delay": -1}]}, "`delay`"),
    ({"end": "explode"}, "`end`"),
    ({"send_head": False}, "`send_head: false`"),
    ({"path": "chat/completions"}, "`path`"),
    ({"body_base64": "%%%"}, "not base64"),
])
def test_faulty_scripts_are_refused_by_name(mock, script, fault):
    with pytest.raises(ScriptError, match=fault):
        mock.enqueue(script)
    response, body = post(mock, "/_mock/responses", script)
    assert response.status == 400 and fault in json.loads(body)["error"]
    response, body = post(mock, "/_mock/responses", b"{")
    assert response.status == 400


# --- as a separate process ---------------------------------------------------------


@pytest.fixture
def mock_process():
    process = subprocess.Popen([sys.executable, str(SCRIPT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = process.stdout.readline().decode()
    assert line.startswith("PORT ")
    yield process, int(line.split()[1])
    if process.poll() is None:
        process.kill()
        process.wait()


def test_script_serves_until_stdin_closes(mock_process):
    process, port = mock_process
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", "/v1/chat/completions", body=b'{"model":"m"}')
    assert connection.getresponse().status == 200
    process.stdin.close()
    assert process.wait(timeout=10) == 0


@pytest.mark.parametrize("ending", ["stdin closed", "SIGTERM", "SIGINT"])
def test_script_exits_cleanly_however_it_is_ended(ending):
    # A thread reading stdin once made the interpreter's exit fail now and then: try it a few times.
    for _ in range(5):
        with subprocess.Popen([sys.executable, str(SCRIPT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as process:
            assert process.stdout.readline().startswith(b"PORT ")
            if ending == "stdin closed":
                process.stdin.close()
            else:
                process.send_signal(getattr(signal, ending))
            assert process.wait(timeout=10) == 0
            assert process.stderr.read() == b""


def test_thousands_of_concurrent_streams(mock_process):
    _, port = mock_process
    streams = 2000
    control = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    chunks = [f"data: {i}\n\n" for i in range(20)] + ["data: [DONE]\n\n"]
    control.request("POST", "/_mock/responses", body=json.dumps({"times": streams, "chunks": chunks}))
    assert control.getresponse().status == 200

    async def one(opened: asyncio.Event, counter: list) -> bytes:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     b"content-length: 2\r\n\r\n{}")
        await reader.readuntil(b"\r\n\r\n")
        counter[0] += 1
        if counter[0] == streams:
            opened.set()
        await opened.wait()  # every stream is open at once before any is read on
        body = await reader.read()
        writer.close()
        return body

    async def run():
        opened, counter = asyncio.Event(), [0]
        return await asyncio.wait_for(asyncio.gather(*(one(opened, counter) for _ in range(streams))), 60)

    bodies = asyncio.run(run())
    assert all(b.endswith(b"data: [DONE]\n\n\r\n0\r\n\r\n") for b in bodies)
