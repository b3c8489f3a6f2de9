"""The turn assembler: a provider request from history, an epoch and its artifacts within
an input-token budget, with an assembly receipt that proves what went in."""

import gc

import pytest

from feeds import append_chain, artifact, epoch


@pytest.fixture
def store(native):
    return native.InMemoryContextStore()


@pytest.fixture
def feed(native):
    return native.ContextStoreFeed("owner-1", "feed-1")


def params(tv, *messages, tools=()):
    return tv.CompletionParams("model-a", [tv.ChatMessage(role, content) for role, content in messages], list(tools))


def put(store, *artifacts):
    for item in artifacts:
        store.put_artifact("owner-1", item)
    return list(artifacts)


def test_assembly_end_to_end(native, store, feed):
    history = append_chain(native, store, feed, 4)
    skill, note = put(store,
                      artifact(native, "use the search tool", kind=native.ContextArtifactKind.RequiredSkill),
                      artifact(native, {"summary": "earlier"}, placement=native.ContextPlacement.AfterLatestUser))
    turn_epoch = epoch(native, store, feed, 1, 4, [skill, note])
    request = params(native, ("user", "what now?"))
    before = [(m.role, m.content) for m in request.messages]

    assembled, receipt = native.RuntimeTurnAssembler(store).assemble("owner-1", turn_epoch, request)

    assert [(m.role, m.content) for m in request.messages] == before
    assert assembled is not request and assembled.model == "model-a"
    assert [(m.role, m.content) for m in assembled.messages] == (
        [(r.message.role, r.message.content) for r in history]
        + [("system", "use the search tool"), ("user", "what now?"), ("system", '{"summary":"earlier"}')])
    assert receipt.context_epoch_id == turn_epoch.id
    assert receipt.artifact_ids == [skill.id, note.id]
    assert receipt.required_skill_artifact_ids == [skill.id]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (1, 4)
    assert receipt.estimated_input_tokens == native.RuntimeTurnAssembler.estimate_input_tokens(assembled)
    assert receipt.mandatory_input_tokens < receipt.estimated_input_tokens
    parsed = native.ContextAssemblyReceipt.parse(receipt.serialize_canonical(), turn_epoch, [skill, note])
    assert parsed.id == receipt.id
    with pytest.raises(ValueError):
        native.ContextAssemblyReceipt.parse(receipt.serialize_canonical(), turn_epoch, [note, skill])


def test_assembly_is_deterministic(native, store, feed):
    append_chain(native, store, feed, 3)
    turn_epoch = epoch(native, store, feed, 1, 3)
    assembler = native.RuntimeTurnAssembler(store)
    first = assembler.assemble("owner-1", turn_epoch, params(native, ("user", "hi")))[1]
    again = assembler.assemble(owner_id="owner-1", epoch=turn_epoch, params=params(native, ("user", "hi")), stream=True)[1]
    other = assembler.assemble("owner-1", turn_epoch, params(native, ("user", "hello")))[1]
    assert first.id == again.id
    assert first.message_window_digest != other.message_window_digest
    assert first.normalized_request_digest != other.normalized_request_digest


def test_placement_without_a_user_message(native, store, feed):
    first, second = put(store, artifact(native, "after", placement=native.ContextPlacement.AfterLatestUser),
                        artifact(native, "before"))
    turn_epoch = epoch(native, store, feed, 0, 0, [first, second])
    assembled, receipt = native.RuntimeTurnAssembler(store).assemble(
        "owner-1", turn_epoch, params(native, ("system", "be brief")))
    assert [m.content for m in assembled.messages] == ["be brief", "before", "after"]
    assert receipt.artifact_ids == [second.id, first.id]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (0, 0)


# --- the budget --------------------------------------------------------------------------------

def _budget_setup(tv, store, feed):
    """Ten history messages, two optional artifacts of equal size (priorities 1 and 5) and a
    required one."""
    append_chain(tv, store, feed, 10, content="x" * 22)
    low, high, must = put(store, artifact(tv, "l" * 22, priority=1), artifact(tv, "h" * 22, priority=5),
                          artifact(tv, "m" * 22, required=True))
    return epoch(tv, store, feed, 1, 10, [low, high, must]), low, high, must


def _unbounded_receipt(tv, turn_epoch, store):
    return tv.RuntimeTurnAssembler(store).assemble("owner-1", turn_epoch, params(tv, ("user", "go")))[1]


@pytest.mark.parametrize("budget, history_kept, artifacts_kept", [
    (0, 10, {"low", "high", "must"}),
    ("all", 10, {"low", "high", "must"}),
    ("all-1", 9, {"low", "high", "must"}),
    ("mandatory+optional artifacts", 0, {"low", "high", "must"}),
    ("mandatory+high", 0, {"high", "must"}),
    ("mandatory", 0, {"must"}),
])
def test_budget_drops_oldest_history_then_low_priority_artifacts(native, store, feed, budget, history_kept,
                                                                 artifacts_kept):
    turn_epoch, low, high, must = _budget_setup(native, store, feed)
    full = _unbounded_receipt(native, turn_epoch, store)
    artifact_tokens = native.RuntimeTurnAssembler.estimate_input_tokens(
        native.CompletionParams("", [native.ChatMessage("system", "l" * 22)]))
    limits = {
        "all": full.estimated_input_tokens,
        "all-1": full.estimated_input_tokens - 1,
        "mandatory+optional artifacts": full.mandatory_input_tokens + 2 * artifact_tokens,
        "mandatory+high": full.mandatory_input_tokens + artifact_tokens,
        "mandatory": full.mandatory_input_tokens,
    }
    limit = limits.get(budget, budget)
    assembled, receipt = native.RuntimeTurnAssembler(store, [], limit).assemble(
        "owner-1", turn_epoch, params(native, ("user", "go")))
    names = {low.id: "low", high.id: "high", must.id: "must"}
    assert {names[i] for i in receipt.artifact_ids} == artifacts_kept
    kept_history = [m for m in assembled.messages if m.content == "x" * 22]
    assert len(kept_history) == history_kept
    if history_kept:
        assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (11 - history_kept, 10)
    else:
        assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (0, 0)
    assert limit == 0 or receipt.estimated_input_tokens <= limit
    assert receipt.mandatory_input_tokens == full.mandatory_input_tokens
    kept = [a for a in (low, high, must) if a.id in receipt.artifact_ids]
    kept.sort(key=lambda a: receipt.artifact_ids.index(a.id))
    assert native.ContextAssemblyReceipt.parse(receipt.serialize_canonical(), turn_epoch, kept).id == receipt.id


def test_budget_blocked_by_the_mandatory_part(native, store, feed):
    turn_epoch, *_ = _budget_setup(native, store, feed)
    mandatory = _unbounded_receipt(native, turn_epoch, store).mandatory_input_tokens
    assembler = native.RuntimeTurnAssembler(store, [], mandatory - 1)
    with pytest.raises(native.ContextBudgetBlocked) as raised:
        assembler.assemble("owner-1", turn_epoch, params(native, ("user", "go")))
    assert isinstance(raised.value, Exception) and not isinstance(raised.value, RuntimeError)
    assert f"needs {mandatory} input tokens, above the budget of {mandatory - 1}" in str(raised.value)
    assert raised.value.args == (str(raised.value),)


def test_requirements_make_artifacts_mandatory(native, store, feed):
    optional, skill = put(store, artifact(native, "o" * 40, priority=-5), artifact(native, "s" * 40))
    turn_epoch = epoch(native, store, feed, 0, 0, [optional, skill])
    requirements = native.RuntimeContextRequirements()
    requirements.required_artifact_ids = [optional.id]
    requirements.required_skill_artifact_ids = [skill.id]
    assembler = native.RuntimeTurnAssembler(store, 1, requirements)
    with pytest.raises(native.ContextBudgetBlocked):
        assembler.assemble("owner-1", turn_epoch, params(native))
    requirements.required_artifact_ids = []  # the assembler kept its own copy
    with pytest.raises(native.ContextBudgetBlocked):
        assembler.assemble("owner-1", turn_epoch, params(native))
    _, receipt = native.RuntimeTurnAssembler(store, max_input_tokens=0, requirements=requirements).assemble(
        "owner-1", turn_epoch, params(native))
    assert receipt.required_skill_artifact_ids == [skill.id]
    _, receipt = native.RuntimeTurnAssembler(store, [skill.id]).assemble("owner-1", turn_epoch, params(native))
    assert receipt.required_skill_artifact_ids == [skill.id]


def _tool_exchange_chain(tv, store, feed, messages):
    """Appends `messages` as (role, content, call ids made, call id answered) records."""
    head = store.history_head(feed)
    previous, sequence = head.record_id, head.sequence
    for role, content, calls, answers in messages:
        sequence += 1
        data = tv.RuntimeHistoryRecordData()
        data.feed_id, data.sequence, data.message_id, data.predecessor_id = feed.feed_id, sequence, f"m{sequence}", previous
        made = []
        for call_id in calls:
            call = tv.ToolCall()
            call.id, call.name, call.arguments = call_id, "search", '{"q": "%s"}' % call_id
            made.append(call)
        data.message = tv.ChatMessage(role, content, made, answers)
        record = tv.RuntimeHistoryRecord.create(data)
        assert store.append_history(feed, record, previous) == tv.ContextStoreAppendResult.Appended
        previous = record.id
    return sequence


def _tool_exchanges_whole(messages):
    """Every tool result follows its call, and every call kept has its results."""
    made, answered = set(), set()
    for message in messages:
        if message.role == "tool":
            if message.tool_call_id not in made:
                return False
            answered.add(message.tool_call_id)
        made.update(call.id for call in message.tool_calls)
    return made == answered


@pytest.mark.parametrize("caller_answers", [False, True])
def test_budget_keeps_or_drops_a_tool_call_with_its_results(native, store, feed, caller_answers):
    history = [("user", "find a and b", [], ""), ("assistant", "", ["c1", "c2"], ""),
               ("tool", "result a " * 4, [], "c1"), ("tool", "result b " * 4, [], "c2"),
               ("assistant", "found both", [], ""), ("user", "now c", [], ""), ("assistant", "", ["c3"], "")]
    caller = [native.ChatMessage("tool", "result c", [], "c3")] if caller_answers else [native.ChatMessage("user", "go")]
    if not caller_answers:
        history.append(("tool", "result c", [], "c3"))
    last = _tool_exchange_chain(native, store, feed, history)
    turn_epoch = epoch(native, store, feed, 1, last)
    request = native.CompletionParams("model-a", caller)
    full = native.RuntimeTurnAssembler(store).assemble("owner-1", turn_epoch, request)[1]
    # The call the caller answers is mandatory with everything after it.
    caller_tokens = native.RuntimeTurnAssembler.estimate_input_tokens(request)
    assert (full.mandatory_input_tokens > caller_tokens) == caller_answers
    kept_counts = set()
    for budget in range(full.mandatory_input_tokens, full.estimated_input_tokens + 1):
        assembled, receipt = native.RuntimeTurnAssembler(store, [], budget).assemble("owner-1", turn_epoch, request)
        assert _tool_exchanges_whole(assembled.messages), budget
        assert receipt.estimated_input_tokens <= budget
        kept_counts.add(len(assembled.messages))
    assert len(kept_counts) > 2  # the budgets trimmed at several places
    with pytest.raises(native.ContextBudgetBlocked):
        native.RuntimeTurnAssembler(store, [], full.mandatory_input_tokens - 1).assemble("owner-1", turn_epoch, request)


# --- refusals ----------------------------------------------------------------------------------

def test_history_changed_since_the_epoch_is_refused(native, feed):
    first = native.InMemoryContextStore()
    append_chain(native, first, feed, 3, content="original")
    turn_epoch = epoch(native, first, feed, 1, 3)
    other = native.InMemoryContextStore()
    append_chain(native, other, feed, 3, content="rewritten")
    with pytest.raises(ValueError, match="history window does not hold"):
        native.RuntimeTurnAssembler(other).assemble("owner-1", turn_epoch, params(native))
    with pytest.raises(ValueError, match="history window does not hold"):
        native.RuntimeTurnAssembler(first).assemble("owner-2", turn_epoch, params(native))


def test_missing_and_unnamed_artifacts_are_refused(native, store, feed):
    absent = artifact(native, "never stored")
    with pytest.raises(RuntimeError, match="holds no artifact"):
        native.RuntimeTurnAssembler(store).assemble("owner-1", epoch(native, store, feed, 0, 0, [absent]),
                                                    params(native))
    with pytest.raises(ValueError, match="lacks the required artifact"):
        native.RuntimeTurnAssembler(store, [absent.id]).assemble("owner-1", epoch(native, store, feed, 0, 0),
                                                                 params(native))


# --- the binding -------------------------------------------------------------------------------

def test_constructor_forms(native, store):
    assert native.RuntimeTurnAssembler(store=store) is not None
    for bad in ((store, [], -1), (store, [], 1.5), (None,), (store, "ids")):
        with pytest.raises(TypeError):
            native.RuntimeTurnAssembler(*bad)


def test_assembler_keeps_its_store_alive(native, feed):
    store = native.InMemoryContextStore()
    append_chain(native, store, feed, 2)
    turn_epoch = epoch(native, store, feed, 1, 2)
    assembler = native.RuntimeTurnAssembler(store)
    del store
    gc.collect()
    assert assembler.assemble("owner-1", turn_epoch, params(native))[1].raw_through_sequence == 2


def test_estimate_input_tokens(native, store):
    message = native.ChatMessage("user", "a" * 10)  # 4 + ceil(14 / 4)
    tool = native.ChatTool("search", "finds", {"type": "object"})
    schema_bytes = len('{"type":"object"}')
    expected = 4 + 4 + 4 + -(-(len("search") + len("finds") + schema_bytes) // 4)
    request = native.CompletionParams("m", [message], [tool])
    assert native.RuntimeTurnAssembler.estimate_input_tokens(request) == expected
    assert native.RuntimeTurnAssembler(store).estimate_input_tokens(request) == expected
    assert native.RuntimeTurnAssembler.estimate_input_tokens(native.CompletionParams()) == 0
    with pytest.raises(TypeError):
        native.RuntimeTurnAssembler.estimate_input_tokens(params=request)
