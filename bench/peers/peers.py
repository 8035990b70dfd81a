"""The clients compared, each behind the same few calls.

Every adapter talks to one mock provider on 127.0.0.1: whole replies under
`{url}/v1`, long streams under `{url}/stream/v1`.
"""

from __future__ import annotations

import asyncio
import http.client
import json
import os
import tempfile
from pathlib import Path
from urllib.parse import urlsplit

MODEL = "mock/gpt-bench"
MESSAGES = [{"role": "user", "content": "Say hello."}]

# Provider name, base path under the mock, and the surfaces its one model serves.
PROVIDERS = [
    ("mock", "/v1", ["openai_compat_chat_completions", "openai_compat_chat_completions_stream"]),
    ("mockstream", "/stream/v1", ["openai_compat_chat_completions_stream"]),  # long streams
    ("mockstall", "/stall/v1", ["openai_compat_chat_completions_stream"]),  # streams held open
]


def roster(url: str) -> str:
    lines = ["providers:"]
    for name, path, apis in PROVIDERS:
        lines += [f"  {name}:", f"    base_url: {url}{path}", "    models:", f"      {name}/gpt-bench:",
                  "        supported_apis:"] + [f"          - {{api: {api}}}" for api in apis]
    return "\n".join(lines) + "\n"


class Corvane:
    name = "corvane"

    def __init__(self, url: str):
        import corvane
        folder = Path(tempfile.mkdtemp(prefix="corvane-bench-"))
        (folder / "roster.yaml").write_text(roster(url))
        config = {"specs_path": str(folder / "roster.yaml"),
                  "providers": {name: {"api_key": "bench-key"} for name, _, _ in PROVIDERS}}
        self.client = corvane.Client(json.dumps(config))
        self.whole = json.dumps({"model": MODEL, "messages": MESSAGES})
        self.stream = json.dumps({"model": "mockstream/gpt-bench", "messages": MESSAGES, "stream": True})
        self.stall = json.dumps({"model": "mockstall/gpt-bench", "messages": MESSAGES, "stream": True})

    def request(self):
        return json.loads(self.client.chat_completions(self.whole))

    def stream_chunks(self) -> int:
        stream = self.client.chat_completions_stream(self.stream)
        count = 0
        while (chunk := stream.next()) is not None:
            json.loads(chunk)
            count += 1
        return count

    async def arequest(self):
        return json.loads(await self.client.async_chat_completions(self.whole))

    async def astream_chunks(self) -> int:
        stream = await self.client.async_chat_completions_stream(self.stream)
        count = 0
        while (chunk := await stream.async_next()) is not None:
            json.loads(chunk)
            count += 1
        return count

    async def aopen_stream(self):
        stream = await self.client.async_chat_completions_stream(self.stall)
        await stream.async_next()
        return stream


class OpenAiSdk:
    name = "openai"

    def __init__(self, url: str):
        import openai
        self.client = openai.OpenAI(base_url=f"{url}/v1", api_key="bench-key", max_retries=0)
        self.stream_client = openai.OpenAI(base_url=f"{url}/stream/v1", api_key="bench-key", max_retries=0)
        self.url = url
        self.openai = openai
        self.loop = None

    def _async_clients(self):
        # httpx's async pool belongs to one event loop: one pair per loop.
        import asyncio
        loop = asyncio.get_running_loop()
        if self.loop is not loop:
            self.loop = loop
            # A thousand connects at once queue behind the loop's own work: no 5 s connect limit.
            self.async_client = self.openai.AsyncOpenAI(base_url=f"{self.url}/v1", api_key="bench-key",
                                                        max_retries=0, timeout=300)
            self.async_stall_client = self.openai.AsyncOpenAI(base_url=f"{self.url}/stall/v1",
                                                              api_key="bench-key", max_retries=0, timeout=300)
        return self.async_client, self.async_stall_client

    def request(self):
        return self.client.chat.completions.create(model="gpt-bench", messages=MESSAGES)

    def stream_chunks(self) -> int:
        return sum(1 for _ in self.stream_client.chat.completions.create(model="gpt-bench", messages=MESSAGES,
                                                                          stream=True))

    async def arequest(self):
        return await self._async_clients()[0].chat.completions.create(model="gpt-bench", messages=MESSAGES)

    async def astream_chunks(self) -> int:
        if getattr(self, "stream_loop", None) is not asyncio.get_running_loop():
            self.stream_loop = asyncio.get_running_loop()
            self.async_stream_client = self.openai.AsyncOpenAI(base_url=f"{self.url}/stream/v1", api_key="bench-key",
                                                               max_retries=0)
        stream = await self.async_stream_client.chat.completions.create(model="gpt-bench", messages=MESSAGES,
                                                                        stream=True)
        count = 0
        async for _ in stream:
            count += 1
        return count

    async def aclose(self):
        if getattr(self, "stream_loop", None) is asyncio.get_running_loop():
            await self.async_stream_client.close()

    async def aopen_stream(self):
        stream = await self._async_clients()[1].chat.completions.create(model="gpt-bench", messages=MESSAGES,
                                                                        stream=True)
        await stream.__anext__()
        return stream


class LiteLlm:
    name = "litellm"

    def __init__(self, url: str):
        # The cost map ships with the package; nothing is fetched.
        os.environ["LITELLM_LOCAL_MODEL_COST_MAP"] = "True"
        import litellm
        litellm.telemetry = False
        self.litellm = litellm
        self.url = url

    def request(self):
        return self.litellm.completion(model="openai/gpt-bench", messages=MESSAGES, api_base=f"{self.url}/v1",
                                       api_key="bench-key", max_retries=0)

    def stream_chunks(self) -> int:
        response = self.litellm.completion(model="openai/gpt-bench", messages=MESSAGES,
                                           api_base=f"{self.url}/stream/v1", api_key="bench-key", stream=True,
                                           max_retries=0)
        return sum(1 for _ in response)


class HttpClientFloor:
    """The least a Python client can do: one kept-alive connection, post, read, parse."""
    name = "http.client"

    def __init__(self, url: str):
        parts = urlsplit(url)
        self.connection = http.client.HTTPConnection(parts.hostname, parts.port)
        self.body = json.dumps({"model": "gpt-bench", "messages": MESSAGES}).encode()
        self.headers = {"content-type": "application/json", "authorization": "Bearer bench-key"}

    def request(self):
        self.connection.request("POST", "/v1/chat/completions", body=self.body, headers=self.headers)
        return json.loads(self.connection.getresponse().read())


class LibcurlFloor:
    """A bare libcurl easy loop, driven through ctypes: one kept-alive connection, post, and the reply
    written to /dev/null by libcurl itself. The floor any client on libcurl stands on."""
    name = "libcurl"

    # From curl.h.
    URL, WRITEDATA, PROXY, POSTFIELDS, HTTPHEADER, POSTFIELDSIZE, NOSIGNAL = 10002, 10001, 10004, 10015, 10023, 60, 99

    def __init__(self, url: str):
        import ctypes
        import ctypes.util
        self.curl = ctypes.CDLL(ctypes.util.find_library("curl"))
        libc = ctypes.CDLL(None)
        self.curl.curl_easy_init.restype = ctypes.c_void_p
        self.curl.curl_slist_append.restype = ctypes.c_void_p
        self.curl.curl_slist_append.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        libc.fopen.restype = ctypes.c_void_p
        self.easy = ctypes.c_void_p(self.curl.curl_easy_init())
        self.sink = ctypes.c_void_p(libc.fopen(b"/dev/null", b"w"))
        self.url = f"{url}/v1/chat/completions".encode()
        self.body = json.dumps({"model": "gpt-bench", "messages": MESSAGES}).encode()
        headers = None
        for line in (b"content-type: application/json", b"authorization: Bearer bench-key", b"Expect:"):
            headers = self.curl.curl_slist_append(headers, line)
        self.headers = ctypes.c_void_p(headers)
        setopt = self.curl.curl_easy_setopt
        for option, value in ((self.URL, ctypes.c_char_p(self.url)), (self.POSTFIELDS, ctypes.c_char_p(self.body)),
                              (self.POSTFIELDSIZE, ctypes.c_long(len(self.body))), (self.HTTPHEADER, self.headers),
                              (self.WRITEDATA, self.sink), (self.PROXY, ctypes.c_char_p(b"")),
                              (self.NOSIGNAL, ctypes.c_long(1))):
            if setopt(self.easy, ctypes.c_int(option), value) != 0:
                raise RuntimeError(f"curl_easy_setopt({option}) failed")
        self.perform = self.curl.curl_easy_perform

    def request(self):
        if self.perform(self.easy) != 0:
            raise RuntimeError("curl_easy_perform failed")


ADAPTERS = {cls.name: cls for cls in (Corvane, OpenAiSdk, LiteLlm, HttpClientFloor, LibcurlFloor)}
