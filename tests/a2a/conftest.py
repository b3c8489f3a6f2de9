"""Fixtures of the A2A client tests: the a2a submodule, real agents, scripted ones."""

import pytest
from a2a_agents import AgentServer
from scripted_agent import ScriptedAgent


@pytest.fixture(scope="session")
def a2a(native):
    return native.a2a


@pytest.fixture(scope="session")
def agent_server():
    server = AgentServer()
    yield server
    server.close()


@pytest.fixture
def scripted():
    """Makes scripted agents: scripted(reply=..., card=...); all are closed at the end."""
    made = []

    def make(**kwargs):
        agent = ScriptedAgent(**kwargs)
        made.append(agent)
        return agent

    yield make
    for agent in made:
        agent.close()
