"""corvane: chat completions across LLM providers, from one OpenAI-shaped request."""

from corvane._corvane import *  # noqa: F401,F403
from corvane._corvane import __all__  # noqa: F401
