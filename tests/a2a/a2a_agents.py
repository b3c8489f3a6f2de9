"""Real A2A agents for the client's tests and benchmark.

`AgentServer` runs the a2a-sdk's JSON-RPC server application under uvicorn on
127.0.0.1, in a thread of this process, with one agent per path:

- /echo/    answers every message with a message ("echo: <text>"), no task;
- /tasks/   starts a task: "finish" completes it at once with an artifact,
            "later" leaves it working and completes it shortly after, anything
            else leaves it working until it is cancelled;
- /failing/ raises inside the agent, which the server reports as an error;
- /elsewhere/ serves a card whose endpoint lies on another origin.

Every request is counted by method and path, so tests can tell whether a card
came from the cache.
"""

import asyncio
import collections
import logging
import socket
import threading
import time

import uvicorn
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types import (
    AgentCapabilities,
    AgentCard,
    AgentSkill,
    Part,
    TaskState,
    TaskStatus,
    TextPart,
)
from a2a.utils import new_agent_text_message, new_task
from starlette.applications import Starlette
from starlette.routing import Mount

# The failing agent fails on purpose: keep the server's account of it out of the test output.
logging.getLogger("a2a").setLevel(logging.CRITICAL)

# How long a "later" task stays working before it completes.
LATER_SECONDS = 0.3


class EchoAgent(AgentExecutor):
    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        await event_queue.enqueue_event(
            new_agent_text_message("echo: " + context.get_user_input(), context_id=context.context_id))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise RuntimeError("nothing to cancel")


class TaskAgent(AgentExecutor):
    """Starts tasks; the store is shared with the handler so that a task can end
    after its request has returned, as work handed to a background job does."""

    def __init__(self, store):
        self.store = store
        self.background = set()

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        task = context.current_task or new_task(context.message)
        if context.current_task is None:
            await event_queue.enqueue_event(task)
        updater = TaskUpdater(event_queue, task.id, task.context_id)
        text = context.get_user_input()
        if text == "finish":
            await updater.add_artifact([Part(root=TextPart(text="the result"))], name="result")
            await updater.complete(updater.new_agent_message([Part(root=TextPart(text="done"))]))
            return
        await updater.start_work(updater.new_agent_message([Part(root=TextPart(text="working on " + text))]))
        if text == "later":
            job = asyncio.create_task(self._complete_later(task.id))
            self.background.add(job)
            job.add_done_callback(self.background.discard)

    async def _complete_later(self, task_id):
        await asyncio.sleep(LATER_SECONDS)
        task = await self.store.get(task_id)
        if task is not None and task.status.state == TaskState.working:
            reply = new_agent_text_message("finished later", context_id=task.context_id, task_id=task.id)
            task.status = TaskStatus(state=TaskState.completed, message=reply)
            task.history = [*(task.history or []), reply]
            await self.store.save(task)

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        await updater.cancel(updater.new_agent_message([Part(root=TextPart(text="stopped"))]))


class FailingAgent(AgentExecutor):
    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise RuntimeError("the agent broke")

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise RuntimeError("the agent broke")


def card(name, url, skills=("answer",)):
    return AgentCard(
        name=name,
        description=f"The {name} agent of the tests.",
        url=url,
        version="1.2.3",
        protocol_version="0.3.0",
        default_input_modes=["text/plain"],
        default_output_modes=["text/plain", "application/json"],
        capabilities=AgentCapabilities(streaming=True, push_notifications=False),
        skills=[AgentSkill(id=skill, name=skill.title(), description=f"{skill} skill", tags=["test"])
                for skill in skills],
    )


def agent_app(agent_card, executor, store=None):
    handler = DefaultRequestHandler(agent_executor=executor, task_store=store or InMemoryTaskStore())
    return A2AStarletteApplication(agent_card=agent_card, http_handler=handler).build()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class CountingApp:
    """Counts the requests that reach the wrapped ASGI application."""

    def __init__(self, app):
        self.app = app
        self.counts = collections.Counter()

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http":
            self.counts[(scope["method"], scope["path"])] += 1
        await self.app(scope, receive, send)


class AgentServer:
    def __init__(self):
        self.port = free_port()
        base = f"http://127.0.0.1:{self.port}"
        task_store = InMemoryTaskStore()
        routes = [
            Mount("/echo", agent_app(card("echo", f"{base}/echo/"), EchoAgent())),
            Mount("/tasks", agent_app(card("tasks", f"{base}/tasks/", skills=("work", "report")),
                                      TaskAgent(task_store), task_store)),
            Mount("/failing", agent_app(card("failing", f"{base}/failing/"), FailingAgent())),
            # The same agent again, but its card sends the client to another host.
            Mount("/elsewhere", agent_app(card("elsewhere", f"http://127.0.0.2:{self.port}/echo/"), EchoAgent())),
        ]
        self.app = CountingApp(Starlette(routes=routes))
        config = uvicorn.Config(self.app, host="127.0.0.1", port=self.port, log_level="error", lifespan="off")
        self.server = uvicorn.Server(config)
        self.thread = threading.Thread(target=self.server.run, daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 10
        while not self.server.started:
            if time.monotonic() > deadline or not self.thread.is_alive():
                raise RuntimeError("the A2A test server did not start")
            time.sleep(0.01)

    def url(self, agent):
        return f"http://127.0.0.1:{self.port}/{agent}"

    def requests(self, method, path):
        return self.app.counts[(method, path)]

    def close(self):
        self.server.should_exit = True
        self.thread.join(timeout=10)
