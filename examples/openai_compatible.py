"""Ask a real model, through any server that speaks the OpenAI chat-completions
protocol (a hosted service, a gateway, or a model server on this machine).

    export OPENAI_BASE_URL=https://api.openai.com/v1   # or http://127.0.0.1:8080/v1
    export OPENAI_API_KEY=...                          # a server that checks no key takes any text
    export OPENAI_MODEL=gpt-4o-mini                    # optional
    .venv/bin/python examples/openai_compatible.py "What is a state graph?"

The answer is printed as it streams in, then the token usage. Without the two
variables the example says what it needs and exits; it never prints the key.
"""

import os
import sys

import tovaline as tv

DEFAULT_QUESTION = "In two sentences: what is a state graph, and why would an agent be one?"


def settings():
    """The server's base URL, key and model from the environment, or None."""
    base_url, api_key = os.environ.get("OPENAI_BASE_URL", ""), os.environ.get("OPENAI_API_KEY", "")
    if not base_url or not api_key:
        return None
    return base_url, api_key, os.environ.get("OPENAI_MODEL") or "gpt-4o-mini"


def main(argv):
    configured = settings()
    if configured is None:
        print(__doc__.strip())
        print("\nOPENAI_BASE_URL and OPENAI_API_KEY are not both set: nothing to do.")
        return 0
    base_url, api_key, model = configured
    question = " ".join(argv) or DEFAULT_QUESTION

    try:
        # Plain http:// is accepted for a server on this machine only; the key never crosses a network in the clear.
        provider = tv.OpenAIProvider(api_key=api_key, base_url=base_url, default_model=model, allow_insecure_loopback=True)
    except ValueError as refused:
        print(f"cannot use OPENAI_BASE_URL: {refused}", file=sys.stderr)
        return 2

    params = tv.CompletionParams(messages=[tv.ChatMessage("system", "Answer briefly."), tv.ChatMessage("user", question)])
    print(f"you: {question}\nmodel: ", end="", flush=True)
    try:
        reply = provider.complete_stream(params, lambda chunk: print(chunk, end="", flush=True))
    except RuntimeError as failed:
        print(f"\nthe model call failed: {failed}", file=sys.stderr)
        return 1
    usage = reply.usage
    print(f"\n\n[{usage.prompt_tokens} prompt + {usage.completion_tokens} completion = {usage.total_tokens} tokens,"
          f" stop: {reply.stop_reason}]")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
