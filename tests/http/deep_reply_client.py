"""Asks a model server once and prints the outcome; run in a subprocess by the
hostile-reply tests, since a reply that overflows the stack kills the process.

usage: deep_reply_client.py URL SCHEMA (whole|stream|graph|graph-stream)
"""

import sys

import tovaline as tv
from tovaline_engine import _tovaline as native

url, schema, how = sys.argv[1:]
provider = native.SchemaProvider(schema, api_key="sk-test", base_url_override=url, allow_insecure_loopback=True,
                                 default_model="m", max_stream_response_bytes=64 << 20)
params = native.CompletionParams(messages=[native.ChatMessage("user", "hi")])
try:
    if how == "whole":
        provider.complete(params)
    elif how == "stream":
        provider.complete_stream(params, lambda chunk: None)
    else:
        definition = {"channels": {"messages": {"reducer": "append", "default": []}},
                      "nodes": {"agent": {"type": "llm_call"}},
                      "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]}
        engine = tv.GraphEngine.compile(definition, tv.NodeContext(provider=provider, model="m"))
        config = tv.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]})
        if how == "graph-stream":  # the model node streams its reply as tokens
            config.stream_mode = tv.StreamMode.TOKENS
            engine.run_stream(config, lambda event: None)
        else:
            engine.run(config)
    print("no error")
except RuntimeError as error:
    print("RuntimeError:", str(error)[:300])
