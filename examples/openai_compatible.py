"""Ask a real model, through any server that speaks the OpenAI chat-completions
protocol (a hosted service, a gateway, or a model server on this machine).

    export OPENAI_BASE_URL=https://api.openai.com/v1   # or http://127.0.0.1:8080/v1
    export OPENAI_API_KEY=...                          # a server that checks no key takes any text
    export OPENAI_MODEL=gpt-4o-mini                    # optional
    .venv/bin/python examples/openai_compatible.py "What is a state graph?"

A one-node graph (the built-in `llm_call`) asks the model; its answer is
printed token by token as the run streams it, then the run's token usage.
Without the two variables the example says what it needs and exits; it never
prints the key.
"""

import os
import sys

import tovaline as tv

DEFAULT_QUESTION = "In two sentences: what is a state graph, and why would an agent be one?"

ASK = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"ask": {"type": "llm_call"}},
    "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}],
}


def settings():
    """The server's base URL, key and model from the environment, or None."""
    base_url, api_key = os.environ.get("OPENAI_BASE_URL", ""), os.environ.get("OPENAI_API_KEY", "")
    if not base_url or not api_key:
        return None
    return base_url, api_key, os.environ.get("OPENAI_MODEL") or "gpt-4o-mini"


def print_token(event):
    if event.type == tv.GraphEvent.Type.LLM_TOKEN:
        print(event.data["token"], end="", flush=True)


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
        provider = tv.OpenAIProvider(api_key=api_key, base_url=base_url, allow_insecure_loopback=True)
    except ValueError as refused:
        print(f"cannot use OPENAI_BASE_URL: {refused}", file=sys.stderr)
        return 2

    engine = tv.GraphEngine.compile(ASK, tv.NodeContext(provider=provider, model=model, instructions="Answer briefly."))
    config = tv.RunConfig(input={"messages": [{"role": "user", "content": question}]}, stream_mode=tv.StreamMode.TOKENS)
    print(f"you: {question}\nmodel: ", end="", flush=True)
    try:
        result = engine.run_stream(config, print_token)
    except RuntimeError as failed:
        print(f"\nthe model call failed: {failed}", file=sys.stderr)
        return 1
    usage = result.usage
    print(f"\n\n[{model}: {usage.prompt_tokens} prompt + {usage.completion_tokens} completion = {usage.total_tokens} tokens]")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
