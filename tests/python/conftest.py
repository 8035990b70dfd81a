import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fixtures"))

from mock_provider import MockProvider  # noqa: E402


@pytest.fixture
def mock():
    """A mock provider on 127.0.0.1, fresh for each test."""
    with MockProvider() as provider:
        yield provider
