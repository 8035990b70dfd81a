import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fixtures"))

from mock_provider import MockProvider  # noqa: E402

MODEL = "mock/gpt-mock"
ROSTER = """\
providers:
  mock:
    base_url: {url}/v1
    models:
      mock/gpt-mock:
        supported_apis:
          - {{api: openai_compat_chat_completions}}
          - {{api: openai_compat_chat_completions_stream}}
"""


@pytest.fixture
def mock():
    """A mock provider on 127.0.0.1, fresh for each test."""
    with MockProvider() as provider:
        yield provider


def config_for(url: str, roster_path: Path) -> str:
    """A client configuration whose one provider, `mock`, is the mock at `url`."""
    roster_path.write_text(ROSTER.format(url=url))
    return json.dumps({"specs_path": str(roster_path),
                       "providers": {"mock": {"api_key": "test-key"}}})


@pytest.fixture
def client(mock, tmp_path):
    import corvane._corvane as native
    return native.Client(config_for(mock.url, tmp_path / "roster.yaml"))


def request(stream: bool = False, **extra) -> str:
    body = {"model": MODEL, "messages": [{"role": "user", "content": "hi"}], **extra}
    if stream:
        body["stream"] = True
    return json.dumps(body)
