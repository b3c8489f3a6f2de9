"""Each dialect's real wire format for one conversation: what the provider must
send, and what a service of that dialect answers (whole and streamed)."""

from http_server import sse

KEY = "sk-test-0123456789"
WEATHER_PARAMS = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}
IMAGE = "https://example.com/paris.png"
ARGS = '{"city":"Paris"}'
RESULT = '{"temp":21}'
TEXT_PIECES = ["Sunny", ", 21", "C."]
TEXT = "".join(TEXT_PIECES)


class OpenAIChat:
    schema = "openai"
    auth = ("authorization", "Bearer " + KEY)

    def path(self, stream):
        return "/chat/completions"

    def tool(self):
        return {"type": "function", "function": {"name": "get_weather", "description": "Current weather", "parameters": WEATHER_PARAMS}}

    def user_turn(self):
        return [
            {"role": "system", "content": "Be brief."},
            {"role": "user", "content": [{"type": "text", "text": "Weather in Paris?"}, {"type": "image_url", "image_url": {"url": IMAGE}}]},
        ]

    def tool_turn(self):
        return [
            {"role": "assistant", "content": None, "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": ARGS}}]},
            {"role": "tool", "tool_call_id": "call_1", "content": RESULT},
        ]

    def body(self, messages, stream):
        body = {"model": "m-1", "messages": messages, "temperature": 0.5, "max_tokens": 64, "tools": [self.tool()]}
        if stream:
            body.update(stream=True, stream_options={"include_usage": True})
        return body

    def request(self, with_tool_turn, stream):
        return self.body(self.user_turn() + (self.tool_turn() if with_tool_turn else []), stream)

    usage = {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}

    def text_reply(self):
        return {"id": "r1", "choices": [{"index": 0, "message": {"role": "assistant", "content": TEXT}, "finish_reason": "stop"}], "usage": self.usage}

    def tool_reply(self):
        call = {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": ARGS}}
        return {"id": "r1", "choices": [{"index": 0, "message": {"role": "assistant", "content": None, "tool_calls": [call]}, "finish_reason": "tool_calls"}], "usage": self.usage}

    def text_stream(self):
        chunks = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]}]
        chunks += [{"choices": [{"index": 0, "delta": {"content": piece}}]} for piece in TEXT_PIECES]
        chunks += [{"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}, {"choices": [], "usage": self.usage}]
        return sse(": keep-alive", *chunks, "[DONE]")

    def tool_stream(self):
        # Two calls whose pieces interleave: assembled by index.
        def piece(index, **function):
            call = {"index": index, "function": function}
            return {"choices": [{"index": 0, "delta": {"tool_calls": [call]}}]}

        first = piece(0, name="get_weather", arguments='{"ci')
        first["choices"][0]["delta"]["tool_calls"][0].update(id="call_1", type="function")
        second = piece(1, name="get_weather", arguments='{"city":')
        second["choices"][0]["delta"]["tool_calls"][0].update(id="call_2", type="function")
        return sse(first, second, piece(0, arguments='ty":"Paris"}'), piece(1, arguments='"Rome"}'),
                   {"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]},
                   {"choices": [], "usage": self.usage}, "[DONE]")

    streamed_calls = [("call_1", "get_weather", ARGS), ("call_2", "get_weather", '{"city":"Rome"}')]


class OpenAIResponses:
    schema = "openai-responses"
    auth = ("authorization", "Bearer " + KEY)

    def path(self, stream):
        return "/responses"

    def request(self, with_tool_turn, stream):
        items = [{"type": "message", "role": "user", "content": [{"type": "input_text", "text": "Weather in Paris?"}, {"type": "input_image", "image_url": IMAGE}]}]
        if with_tool_turn:
            items += [
                {"type": "function_call", "call_id": "call_1", "name": "get_weather", "arguments": ARGS},
                {"type": "function_call_output", "call_id": "call_1", "output": RESULT},
            ]
        body = {"model": "m-1", "instructions": "Be brief.", "input": items, "temperature": 0.5, "max_output_tokens": 64,
                "tools": [{"type": "function", "name": "get_weather", "description": "Current weather", "parameters": WEATHER_PARAMS}]}
        if stream:
            body["stream"] = True
        return body

    usage = {"input_tokens": 12, "output_tokens": 5, "total_tokens": 17}

    def text_reply(self):
        message = {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": TEXT}]}
        return {"id": "resp_1", "status": "completed", "output": [message], "usage": self.usage}

    def tool_reply(self):
        call = {"type": "function_call", "call_id": "call_1", "name": "get_weather", "arguments": ARGS}
        return {"id": "resp_1", "status": "completed", "output": [call], "usage": self.usage}

    # The service's events: named SSE events over HTTP, one JSON message each over a WebSocket.
    def text_events(self):
        events = [{"type": "response.created", "response": {"status": "in_progress"}}]
        events += [{"type": "response.output_text.delta", "delta": p} for p in TEXT_PIECES]
        return events + [{"type": "response.completed", "response": self.text_reply()}]

    def tool_events(self):
        calls = [
            {"type": "function_call", "call_id": "call_1", "name": "get_weather", "arguments": ARGS},
            {"type": "function_call", "call_id": "call_2", "name": "get_weather", "arguments": '{"city":"Rome"}'},
        ]
        done = {"id": "resp_1", "status": "completed", "output": calls, "usage": self.usage}
        return [{"type": "response.output_item.added", "item": calls[0]},
                {"type": "response.function_call_arguments.delta", "delta": ARGS},
                {"type": "response.completed", "response": done}]

    def text_stream(self):
        return sse(*[(event["type"], event) for event in self.text_events()])

    def tool_stream(self):
        return sse(*[(event["type"], event) for event in self.tool_events()])

    streamed_calls = OpenAIChat.streamed_calls


class Claude:
    schema = "claude"
    auth = ("x-api-key", KEY)

    def path(self, stream):
        return "/messages"

    def request(self, with_tool_turn, stream):
        messages = [{"role": "user", "content": [{"type": "text", "text": "Weather in Paris?"}, {"type": "image", "source": {"type": "url", "url": IMAGE}}]}]
        if with_tool_turn:
            messages += [
                {"role": "assistant", "content": [{"type": "tool_use", "id": "call_1", "name": "get_weather", "input": {"city": "Paris"}}]},
                {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "call_1", "content": RESULT}]},
            ]
        body = {"model": "m-1", "max_tokens": 64, "system": "Be brief.", "messages": messages, "temperature": 0.5,
                "tools": [{"name": "get_weather", "description": "Current weather", "input_schema": WEATHER_PARAMS}]}
        if stream:
            body["stream"] = True
        return body

    usage = {"input_tokens": 12, "output_tokens": 5}

    def text_reply(self):
        return {"id": "msg_1", "type": "message", "role": "assistant", "content": [{"type": "text", "text": TEXT}], "stop_reason": "end_turn", "usage": self.usage}

    def tool_reply(self):
        block = {"type": "tool_use", "id": "call_1", "name": "get_weather", "input": {"city": "Paris"}}
        return {"id": "msg_1", "type": "message", "role": "assistant", "content": [block], "stop_reason": "tool_use", "usage": self.usage}

    def _frame(self, blocks, stop):
        events = [("message_start", {"type": "message_start", "message": {"usage": {"input_tokens": 12, "output_tokens": 1}}}),
                  ("ping", {"type": "ping"})]
        events += blocks
        events += [("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop}, "usage": {"output_tokens": 5}}),
                   ("message_stop", {"type": "message_stop"})]
        return sse(*events)

    def text_stream(self):
        blocks = [("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})]
        blocks += [("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": p}}) for p in TEXT_PIECES]
        blocks += [("content_block_stop", {"type": "content_block_stop", "index": 0})]
        return self._frame(blocks, "end_turn")

    def tool_stream(self):
        def start(index, call_id):
            return ("content_block_start", {"type": "content_block_start", "index": index,
                                            "content_block": {"type": "tool_use", "id": call_id, "name": "get_weather", "input": {}}})

        def delta(index, text):
            return ("content_block_delta", {"type": "content_block_delta", "index": index, "delta": {"type": "input_json_delta", "partial_json": text}})

        blocks = [start(0, "call_1"), delta(0, '{"city": '), delta(0, '"Paris"}'), ("content_block_stop", {"type": "content_block_stop", "index": 0}),
                  start(1, "call_2"), delta(1, '{"city":"Rome"}'), ("content_block_stop", {"type": "content_block_stop", "index": 1})]
        return self._frame(blocks, "tool_use")

    streamed_calls = OpenAIChat.streamed_calls


class Gemini:
    schema = "gemini"
    auth = ("x-goog-api-key", KEY)

    def path(self, stream):
        return "/models/m-1:streamGenerateContent?alt=sse" if stream else "/models/m-1:generateContent"

    def request(self, with_tool_turn, stream):
        contents = [{"role": "user", "parts": [{"text": "Weather in Paris?"}, {"fileData": {"fileUri": IMAGE}}]}]
        if with_tool_turn:
            contents += [
                {"role": "model", "parts": [{"functionCall": {"name": "get_weather", "args": {"city": "Paris"}}}]},
                {"role": "user", "parts": [{"functionResponse": {"name": "get_weather", "response": {"temp": 21}}}]},
            ]
        return {"contents": contents, "systemInstruction": {"parts": [{"text": "Be brief."}]},
                "tools": [{"functionDeclarations": [{"name": "get_weather", "description": "Current weather", "parameters": WEATHER_PARAMS}]}],
                "generationConfig": {"temperature": 0.5, "maxOutputTokens": 64}}

    usage = {"promptTokenCount": 12, "candidatesTokenCount": 5, "totalTokenCount": 17}

    def text_reply(self):
        return {"candidates": [{"content": {"role": "model", "parts": [{"text": TEXT}]}, "finishReason": "STOP"}], "usageMetadata": self.usage}

    def tool_reply(self):
        part = {"functionCall": {"id": "call_1", "name": "get_weather", "args": {"city": "Paris"}}}
        return {"candidates": [{"content": {"role": "model", "parts": [part]}, "finishReason": "STOP"}], "usageMetadata": self.usage}

    def text_stream(self):
        chunks = [{"candidates": [{"content": {"role": "model", "parts": [{"text": p}]}}]} for p in TEXT_PIECES]
        chunks[-1]["candidates"][0]["finishReason"] = "STOP"
        chunks[-1]["usageMetadata"] = self.usage
        return sse(*chunks)

    def tool_stream(self):
        parts = [{"functionCall": {"id": "call_1", "name": "get_weather", "args": {"city": "Paris"}}},
                 {"functionCall": {"id": "call_2", "name": "get_weather", "args": {"city": "Rome"}}}]
        return sse({"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP"}], "usageMetadata": self.usage})

    streamed_calls = OpenAIChat.streamed_calls


DIALECTS = [OpenAIChat(), OpenAIResponses(), Claude(), Gemini()]
