"""Graph value types and run records: defaults, conversions, views and copies."""

import fractions
import types

import pytest


class Index:
    """A number that only converts through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Untextable:
    """A value that fails to convert: its text form raises."""

    def __str__(self):
        raise ValueError("no text form")


class TextFailsOnce:
    """A value whose text form raises the first time only; counts its conversions."""

    def __init__(self):
        self.calls = 0

    def __str__(self):
        self.calls += 1
        if self.calls == 1:
            raise ValueError("no text form yet")
        return "text"


class ItemsFailOnce(list):
    """A list whose iteration raises the first time only; counts its conversions."""

    def __init__(self, *items):
        super().__init__(items)
        self.calls = 0

    def __iter__(self):
        self.calls += 1
        if self.calls == 1:
            raise ValueError("no items yet")
        return super().__iter__()


# (record factory, attribute, expected value). The type must match as well, so
# False never passes for 0 and an enum member never passes for its int.
DEFAULTS = [
    (lambda t: t.ChannelWrite("c", 1), "mode", lambda t: t.ChannelWrite.REDUCE),
    (lambda t: t.Send("n"), "input", {}),
    (lambda t: t.GraphEvent(), "type", lambda t: t.GraphEvent.Type.NODE_START),
    (lambda t: t.GraphEvent(), "node_name", ""),
    (lambda t: t.GraphEvent(), "data", None),
    (lambda t: t.RetryPolicy(), "max_retries", 0),
    (lambda t: t.RetryPolicy(), "initial_delay_ms", 100),
    (lambda t: t.RetryPolicy(), "backoff_multiplier", 2.0),
    (lambda t: t.RetryPolicy(), "max_delay_ms", 5000),
    (lambda t: t.RetryPolicy(), "jitter_pct", 0.0),
    (lambda t: t.RunMetadata(), "has_deadline", False),
    (lambda t: t.RunMetadata(), "trace_id", ""),
    (lambda t: t.RunMetadata(), "run_id", ""),
    (lambda t: t.RunMetadata(), "owner_scope", ""),
    (lambda t: t.RunMetadata(), "budget_cancel_token", None),
    (lambda t: t.Checkpoint(), "id", ""),
    (lambda t: t.Checkpoint(), "thread_id", ""),
    (lambda t: t.Checkpoint(), "channel_values", None),
    (lambda t: t.Checkpoint(), "channel_versions", None),
    (lambda t: t.Checkpoint(), "parent_id", ""),
    (lambda t: t.Checkpoint(), "current_node", ""),
    (lambda t: t.Checkpoint(), "next_nodes", []),
    (lambda t: t.Checkpoint(), "interrupt_phase", lambda t: t.CheckpointPhase.Completed),
    (lambda t: t.Checkpoint(), "barrier_state", {}),
    (lambda t: t.Checkpoint(), "metadata", None),
    (lambda t: t.Checkpoint(), "step", 0),
    (lambda t: t.Checkpoint(), "timestamp", 0),
    (lambda t: t.Checkpoint(), "schema_version", 4),
    (lambda t: t.PendingWrite(), "task_id", ""),
    (lambda t: t.PendingWrite(), "task_path", ""),
    (lambda t: t.PendingWrite(), "node_name", ""),
    (lambda t: t.PendingWrite(), "writes", None),
    (lambda t: t.PendingWrite(), "command", None),
    (lambda t: t.PendingWrite(), "sends", None),
    (lambda t: t.PendingWrite(), "step", 0),
    (lambda t: t.PendingWrite(), "timestamp", 0),
    (lambda t: t.ToolExecutionPolicy(), "concurrency", lambda t: t.ToolConcurrency.KeyedExclusive),
    (lambda t: t.ToolExecutionPolicy(), "capacity", 1),
    (lambda t: t.ToolExecutionPolicy(), "max_pending", 128),
    (lambda t: t.ToolExecutionPolicy(), "resource_key_template", "tool:{tool}"),
    (lambda t: t.ToolExecutionController(), "policies", None),
    (lambda t: t.ToolExecutionController(None), "policies", None),
    (lambda t: t.RunConfig(), "thread_id", ""),
    (lambda t: t.RunConfig(), "input", {}),
    (lambda t: t.RunConfig(), "max_steps", 50),
    (lambda t: t.RunConfig(), "stream_mode", lambda t: t.StreamMode.ALL),
    (lambda t: t.RunConfig(), "resume_if_exists", False),
    (lambda t: t.RunConfig(), "model_token_budget", 0),
    (lambda t: t.RunConfig(), "usage", None),
    (lambda t: t.RunConfig(), "cancel_token", None),
    (lambda t: t.RunConfig(input=None), "input", None),
    (lambda t: t.RunResult(), "output", None),
    (lambda t: t.RunResult(), "max_steps_exhausted", False),
    (lambda t: t.RunResult(), "interrupted", False),
    (lambda t: t.RunResult(), "interrupt_node", ""),
    (lambda t: t.RunResult(), "interrupt_value", None),
    (lambda t: t.RunResult(), "checkpoint_id", ""),
    (lambda t: t.RunResult(), "execution_trace", []),
    (lambda t: t.RunResult().usage, "total_tokens", 0),
    (lambda t: t.UsageAccumulator().snapshot(), "prompt_tokens", 0),
    (lambda t: t.UsageAccumulator().snapshot(), "completion_tokens", 0),
    (lambda t: t.UsageAccumulator().snapshot(), "total_tokens", 0),
    (lambda t: t.NodeResult(), "command", None),
]


@pytest.mark.parametrize("make, attribute, expected", DEFAULTS)
def test_default_construction_reads_back_the_engine_defaults(native, make, attribute, expected):
    if callable(expected):
        expected = expected(native)
    actual = getattr(make(native), attribute)
    assert type(actual) is type(expected)
    assert actual == expected


REFUSED = TypeError
# (record factory, attribute, assigned value, value read back, or REFUSED).
CONVERSIONS = [
    (lambda t: t.RetryPolicy(), "max_retries", 2**31 - 1, 2**31 - 1),
    (lambda t: t.RetryPolicy(), "max_retries", 2**31, REFUSED),
    (lambda t: t.RetryPolicy(), "max_retries", 1.0, REFUSED),
    (lambda t: t.RetryPolicy(), "initial_delay_ms", Index(7), 7),
    (lambda t: t.RetryPolicy(), "max_delay_ms", "5", REFUSED),
    (lambda t: t.RetryPolicy(), "jitter_pct", 0.1, 0.10000000149011612),
    (lambda t: t.RetryPolicy(), "jitter_pct", 1, 1.0),
    (lambda t: t.RetryPolicy(), "backoff_multiplier", fractions.Fraction(1, 2), 0.5),
    (lambda t: t.RetryPolicy(), "backoff_multiplier", "2", REFUSED),
    (lambda t: t.Checkpoint(), "schema_version", 2**32 - 1, 2**32 - 1),
    (lambda t: t.Checkpoint(), "schema_version", 2**32, REFUSED),
    (lambda t: t.Checkpoint(), "schema_version", -1, REFUSED),
    (lambda t: t.Checkpoint(), "step", -1, -1),
    (lambda t: t.Checkpoint(), "step", 2**63, REFUSED),
    (lambda t: t.Checkpoint(), "timestamp", 1.5, REFUSED),
    (lambda t: t.Checkpoint(), "interrupt_phase", 1, REFUSED),
    (lambda t: t.Checkpoint(), "interrupt_phase", lambda t: t.CheckpointPhase.After,
     lambda t: t.CheckpointPhase.After),
    (lambda t: t.Checkpoint(), "next_nodes", "abc", REFUSED),
    (lambda t: t.Checkpoint(), "next_nodes", [1], REFUSED),
    (lambda t: t.Checkpoint(), "next_nodes", ("a", "b", "a"), ["a", "b", "a"]),
    (lambda t: t.Checkpoint(), "next_nodes", lambda t: (n for n in ["x", "y"]), ["x", "y"]),
    (lambda t: t.Checkpoint(), "next_nodes", {"k": 1}.keys(), ["k"]),
    (lambda t: t.Checkpoint(), "next_nodes", frozenset({"only"}), ["only"]),
    (lambda t: t.Checkpoint(), "next_nodes", None, REFUSED),
    (lambda t: t.Checkpoint(), "barrier_state", {"a": ["x"]}, REFUSED),
    (lambda t: t.Checkpoint(), "barrier_state", {"a": {1}}, REFUSED),
    (lambda t: t.Checkpoint(), "barrier_state", "ab", REFUSED),
    (lambda t: t.Checkpoint(), "barrier_state", types.MappingProxyType({"j": {"x": 1}.keys()}), {"j": {"x"}}),
    (lambda t: t.Checkpoint(), "barrier_state", {"b": {"x"}, "a": frozenset({"y", "x"})},
     {"a": {"x", "y"}, "b": {"x"}}),
    (lambda t: t.PendingWrite(), "step", 2**63 - 1, 2**63 - 1),
    (lambda t: t.PendingWrite(), "task_id", b"t", "t"),
    (lambda t: t.ToolExecutionPolicy(), "capacity", 2**32 - 1, 2**32 - 1),
    (lambda t: t.ToolExecutionPolicy(), "capacity", -1, REFUSED),
    (lambda t: t.ToolExecutionPolicy(), "max_pending", 2**32, REFUSED),
    (lambda t: t.ToolExecutionPolicy(), "max_pending", 1.0, REFUSED),
    (lambda t: t.ToolExecutionPolicy(), "concurrency", 3, REFUSED),
    (lambda t: t.ToolExecutionPolicy(), "concurrency", lambda t: t.ToolConcurrency.Capacity,
     lambda t: t.ToolConcurrency.Capacity),
    (lambda t: t.ToolExecutionPolicy(), "resource_key_template", bytearray(b"k:{tool}"), "k:{tool}"),
    (lambda t: t.GraphEvent(), "type", 2, REFUSED),
    (lambda t: t.GraphEvent(), "type", lambda t: t.GraphEvent.Type.LLM_TOKEN,
     lambda t: t.GraphEvent.Type.LLM_TOKEN),
    (lambda t: t.GraphEvent(), "node_name", bytearray(b"n"), "n"),
    (lambda t: t.GraphEvent(), "node_name", 5, REFUSED),
    (lambda t: t.ChannelWrite("c", 1), "mode", 1, REFUSED),
    (lambda t: t.ChannelWrite("c", 1), "channel", b"x", "x"),
    (lambda t: t.ChannelWrite("c", 1), "channel", None, REFUSED),
    (lambda t: t.Send("n"), "target_node", bytearray(b"m"), "m"),
    (lambda t: t.RunMetadata(), "trace_id", 3, REFUSED),
    (lambda t: t.RunMetadata(), "budget_cancel_token", "token", REFUSED),
    (lambda t: t.RunConfig(), "max_steps", 2**31, REFUSED),
    (lambda t: t.RunConfig(), "max_steps", -(2**31), -(2**31)),
    (lambda t: t.RunConfig(), "model_token_budget", 2**64 - 1, 2**64 - 1),
    (lambda t: t.RunConfig(), "model_token_budget", -1, REFUSED),
    (lambda t: t.RunConfig(), "model_token_budget", 1.0, REFUSED),
    (lambda t: t.RunConfig(), "stream_mode", 255, REFUSED),
    (lambda t: t.RunConfig(), "stream_mode", lambda t: t.StreamMode.EVENTS | t.StreamMode.TOKENS,
     lambda t: t.StreamMode(3)),
    (lambda t: t.RunConfig(), "usage", lambda t: t.CancelToken(), REFUSED),
    (lambda t: t.RunConfig(), "cancel_token", lambda t: t.UsageAccumulator(), REFUSED),
    (lambda t: t.RunConfig(), "thread_id", b"t-1", "t-1"),
    (lambda t: t.Command("n"), "goto_node", bytearray(b"m"), "m"),
    (lambda t: t.Command("n"), "updates", None, REFUSED),
    (lambda t: t.Command("n"), "updates", (1,), REFUSED),
    (lambda t: t.NodeResult(), "writes", None, REFUSED),
    (lambda t: t.NodeResult(), "sends", None, REFUSED),
]


@pytest.mark.parametrize("make, attribute, value, expected", CONVERSIONS)
def test_assignment_converts_or_refuses_and_keeps_the_old_value(native, make, attribute, value, expected):
    record = make(native)
    if callable(value) and not isinstance(value, type):
        value = value(native)
    if callable(expected) and expected is not REFUSED:
        expected = expected(native)
    before = getattr(record, attribute)
    if expected is REFUSED:
        with pytest.raises(TypeError):
            setattr(record, attribute, value)
        assert getattr(record, attribute) == before
    else:
        setattr(record, attribute, value)
        assert getattr(record, attribute) == expected


# A retry policy refuses what the graph definition refuses, naming the member.
@pytest.mark.parametrize(
    "attribute, value, rule",
    [
        ("max_retries", -1, "must be a non-negative integer, not -1"),
        ("max_retries", -(2**31), "must be a non-negative integer"),
        ("initial_delay_ms", -5, "must be a non-negative integer"),
        ("max_delay_ms", -1, "must be a non-negative integer"),
        ("backoff_multiplier", float("nan"), "must be a finite non-negative number, not nan"),
        ("backoff_multiplier", float("inf"), "must be a finite non-negative number"),
        ("backoff_multiplier", -0.5, "must be a finite non-negative number"),
        ("jitter_pct", 1.5, "must be a fraction from 0 to 1"),
        ("jitter_pct", -0.1, "must be a fraction from 0 to 1"),
        ("jitter_pct", float("nan"), "must be a fraction from 0 to 1"),
    ],
)
def test_retry_policy_refuses_unusable_values_and_keeps_the_old_one(native, attribute, value, rule):
    policy = native.RetryPolicy()
    before = getattr(policy, attribute)
    with pytest.raises(ValueError, match=f"^RetryPolicy.{attribute} {rule}"):
        setattr(policy, attribute, value)
    assert getattr(policy, attribute) == before
    policy.jitter_pct = 1.0  # the bounds themselves are usable
    policy.backoff_multiplier = 0


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.ChannelWrite(1, 2),
        lambda t: t.ChannelWrite("c", 1, 1),
        lambda t: t.Send(None),
        lambda t: t.RunMetadata(trace_id=None),
        lambda t: t.RunMetadata(budget_cancel_token=object()),
        lambda t: t.ToolExecutionController(object()),
        lambda t: t.ToolExecutionPolicyRegistry().upsert(1, t.ToolExecutionPolicy()),
        lambda t: t.ToolExecutionPolicyRegistry().resolve(None),
        lambda t: t.ToolDecision.deny(None),
        lambda t: t.StreamMode(256),
        lambda t: t.StreamMode(-1),
        lambda t: t.StreamMode(1.0),
        lambda t: t.ToolDecision(),
        lambda t: t.ToolGateContext(),
        lambda t: t.RunConfig(stream_mode=255),
        lambda t: t.RunConfig(max_steps=2**31),
        lambda t: t.RunConfig(thread_id=None),
        lambda t: t.Command(None),
        lambda t: t.Command("n", None),
        lambda t: t.Command("n", [1]),
        lambda t: t.NodeResult(writes=None),
        lambda t: t.NodeResult(sends=None),
        lambda t: t.NodeResult(writes=[t.Send("n")]),
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(native, call):
    with pytest.raises(TypeError):
        call(native)


JSON_MEMBERS = [
    (lambda t: t.ChannelWrite("c", None), "value"),
    (lambda t: t.RunConfig(), "input"),
    (lambda t: t.Send("n"), "input"),
    (lambda t: t.GraphEvent(), "data"),
    (lambda t: t.Checkpoint(), "channel_values"),
    (lambda t: t.Checkpoint(), "channel_versions"),
    (lambda t: t.Checkpoint(), "metadata"),
    (lambda t: t.PendingWrite(), "writes"),
    (lambda t: t.PendingWrite(), "command"),
    (lambda t: t.PendingWrite(), "sends"),
]


@pytest.mark.parametrize("make, attribute", JSON_MEMBERS)
def test_json_members_are_fresh_copies_on_every_read(native, make, attribute):
    record = make(native)
    setattr(record, attribute, {"a": [1, 2]})
    first = getattr(record, attribute)
    first["a"].append(3)
    first["b"] = True
    assert getattr(record, attribute) == {"a": [1, 2]}
    assert getattr(record, attribute) is not getattr(record, attribute)
    setattr(record, attribute, (1, None))
    assert getattr(record, attribute) == [1, None]


@pytest.mark.parametrize("make, attribute", [(m, a) for m, a in JSON_MEMBERS if a != "value"])
def test_json_member_keeps_its_value_when_conversion_fails(native, make, attribute):
    record = make(native)
    setattr(record, attribute, {"kept": 1})
    with pytest.raises(Exception):
        setattr(record, attribute, 2**1100)
    assert getattr(record, attribute) == {"kept": 1}


def test_containers_read_from_a_checkpoint_do_not_write_through(native):
    checkpoint = native.Checkpoint()
    checkpoint.next_nodes = ["a"]
    checkpoint.barrier_state = {"join": {"a"}}
    checkpoint.next_nodes.append("b")
    checkpoint.barrier_state["join"].add("b")
    assert checkpoint.next_nodes == ["a"]
    assert checkpoint.barrier_state == {"join": {"a"}}
    assert list(native.Checkpoint().barrier_state) == []


@pytest.mark.parametrize(
    "make, attribute",
    [
        (lambda t: t.ChannelWrite("c", 1), "channel"),
        (lambda t: t.Send("n"), "target_node"),
        (lambda t: t.GraphEvent(), "node_name"),
        (lambda t: t.Checkpoint(), "id"),
        (lambda t: t.PendingWrite(), "node_name"),
        (lambda t: t.RunMetadata(), "owner_scope"),
    ],
)
def test_strings_are_stored_byte_for_byte_and_read_back_strictly(native, make, attribute):
    record = make(native)
    setattr(record, attribute, b"\xff")
    with pytest.raises(UnicodeDecodeError):
        getattr(record, attribute)
    setattr(record, attribute, "h\u00e9")
    assert getattr(record, attribute) == "h\u00e9"


def construction_outcomes(cls, args, kwargs, fields):
    """What calling `cls` ends in, and what cls.__init__ on a bare instance ends
    in: the fields read from what was made, or the error raised."""

    def outcome(make):
        try:
            made = make()
        except Exception as error:  # noqa: BLE001 - the error itself is compared
            return type(error), str(error)
        return fields(made)

    def through_init():
        made = cls.__new__(cls)
        cls.__init__(made, *args, **kwargs)
        return made

    return outcome(lambda: cls(*args, **kwargs)), outcome(through_init)


class TestChannelWrite:
    # Calling the class reads the forms nodes write directly; every form must
    # end as the class's own __init__ ends it: the same record or the same error.
    @pytest.mark.parametrize(
        "args, kwargs",
        [
            (("c", 1), {}),
            (("c", {"q": [1, {"r": None}]}, "OVERWRITE"), {}),
            (("c",), {"value": 2, "mode": "REDUCE"}),
            ((), {"value": "v", "channel": "c"}),
            (("c", None), {}),
            ((b"bytes", 1), {}),
            (("\ud800", 1), {}),
            ((None, 1), {}),
            ((1, 2), {}),
            (("c", Untextable()), {}),
            (("c", 2**1100), {}),
            (("c", 1, 1), {}),
            (("c", 1, None), {}),
            (("c",), {}),
            ((), {"value": 1}),
            (("c", 1), {"bogus": 1}),
            (("c", 1), {"channel": "twice"}),
            (("c", 1, "REDUCE", "extra"), {}),
            (("c",), {"val" + "ue": "a key made at run time"}),
        ],
    )
    def test_calling_the_class_ends_as_its_init_does(self, native, args, kwargs):
        Mode = native.ChannelWrite.Mode
        args = tuple(getattr(Mode, a) if i == 2 and isinstance(a, str) else a for i, a in enumerate(args))
        kwargs = {k: getattr(Mode, v) if k == "mode" else v for k, v in kwargs.items()}
        called, through_init = construction_outcomes(
            native.ChannelWrite, args, kwargs, lambda write: (write.channel, write.value, write.mode))
        assert called == through_init

    def test_a_subclass_is_made_through_its_own_init(self, native):
        class Doubled(native.ChannelWrite):
            def __init__(self, channel, value):
                super().__init__(channel, value * 2)

        write = Doubled("c", 2)
        assert (type(write), write.channel, write.value) == (Doubled, "c", 4)

    @pytest.mark.parametrize("make", [lambda t: t.ChannelWrite("c", 1), lambda t: t.ChannelWrite(channel="c", value=1)])
    def test_init_called_again_keeps_the_write_made(self, native, make):
        # A made write is not in the library's registry of objects: its
        # __init__ must still leave it as it is, as the library's does.
        write = make(native)
        assert write.__init__("other", 2) is None and native.ChannelWrite.__init__(write, "x", 3) is None
        assert (write.channel, write.value) == ("c", 1)

    def test_a_value_whose_conversion_fails_is_converted_once(self, native):
        # Converted a second time, a value that fails only once was accepted.
        value = TextFailsOnce()
        with pytest.raises(ValueError, match="yet"):
            native.ChannelWrite("c", {"v": value})
        assert value.calls == 1

    @pytest.mark.parametrize(
        "channel, mode, text",
        [
            ("messages", None, "<ChannelWrite channel=messages>"),
            ("messages", "OVERWRITE", "<ChannelWrite channel=messages mode=OVERWRITE>"),
            ('a "quoted" name', "REDUCE", '<ChannelWrite channel=a "quoted" name>'),
            ("x", 2, "<ChannelWrite channel=x>"),
        ],
    )
    def test_repr_shows_the_channel_unquoted_and_only_an_overwrite_mode(self, native, channel, mode, text):
        Mode = native.ChannelWrite.Mode
        if mode is None:
            write = native.ChannelWrite(channel, {"secret": 1})
        else:
            write = native.ChannelWrite(channel, {"secret": 1}, getattr(Mode, mode) if isinstance(mode, str) else Mode(mode))
        assert repr(write) == text

    def test_repr_of_an_undecodable_channel_raises(self, native):
        write = native.ChannelWrite("c", 1)
        write.channel = b"\xff"
        with pytest.raises(UnicodeDecodeError):
            repr(write)

    def test_mode_read_is_a_copy_not_a_view(self, native):
        write = native.ChannelWrite("c", 1, native.ChannelWrite.OVERWRITE)
        mode = write.mode
        write.mode = native.ChannelWrite.REDUCE
        assert mode == native.ChannelWrite.OVERWRITE
        assert native.ChannelWrite.OVERWRITE is native.ChannelWrite.Mode.OVERWRITE

    def test_constructor_takes_none_as_json_null(self, native):
        assert native.ChannelWrite("c", None).value is None
        assert native.Send("n", None).input is None
        assert native.Send("n").input is not native.Send("n").input


class TestEnums:
    ENUMS = [
        # (path, member, int, exported into this scope, has ordering)
        ("StreamMode", "ALL", 255, None, True),
        ("ChannelWrite.Mode", "OVERWRITE", 1, "ChannelWrite", False),
        ("GraphEvent.Type", "ERROR", 5, None, False),
        ("CacheScope", "Reusable", 1, None, False),
        ("ToolDecision.Kind", "Interrupt", 2, None, False),
        ("CheckpointPhase", "Updated", 4, None, False),
        ("ToolConcurrency", "ExternalLimited", 5, None, False),
    ]

    @staticmethod
    def resolve(native, path):
        target = native
        for part in path.split("."):
            target = getattr(target, part)
        return target

    @pytest.mark.parametrize("path, member, number, exported_into, ordered", ENUMS)
    def test_members_never_equal_ints(self, native, path, member, number, exported_into, ordered):
        enum = self.resolve(native, path)
        value = getattr(enum, member)
        assert int(value) == number and value.value == number
        assert value != number and not (value == number)
        assert value == enum(number) and hash(value) == number
        assert value.name == member

    @pytest.mark.parametrize("path, member, number, exported_into, ordered", ENUMS)
    def test_values_are_exported_only_where_documented(self, native, path, member, number, exported_into, ordered):
        enum = self.resolve(native, path)
        parent = self.resolve(native, path.rpartition(".")[0]) if "." in path else native
        assert hasattr(parent, member) == (exported_into is not None)
        assert not hasattr(native, member)

    @pytest.mark.parametrize("path, member, number, exported_into, ordered", ENUMS)
    def test_only_stream_mode_orders_and_never_against_ints(self, native, path, member, number, exported_into, ordered):
        enum = self.resolve(native, path)
        value = getattr(enum, member)
        with pytest.raises(TypeError):
            value < number  # noqa: B015
        if ordered:
            assert enum(0) < value
        else:
            with pytest.raises(TypeError):
                enum(0) < value  # noqa: B015

    @pytest.mark.parametrize("path", ["ChannelWrite.Mode", "GraphEvent.Type", "CheckpointPhase"])
    def test_unnamed_values_are_accepted(self, native, path):
        enum = self.resolve(native, path)
        assert enum(77).name == "???"
        assert int(enum(-5)) == -5


class TestStreamMode:
    def test_or_and_combine_two_stream_modes(self, native):
        S = native.StreamMode
        both = S.EVENTS | S.TOKENS
        assert type(both) is S and int(both) == 3
        assert both.name == "???" and repr(both) == "<StreamMode.???: 3>"
        assert (S.ALL & S.DEBUG) == S.DEBUG and (S.ALL & S.DEBUG).name == "DEBUG"
        assert S(0).name == "???"

    @pytest.mark.parametrize(
        "operation",
        [
            lambda S: S.EVENTS | 1,
            lambda S: 1 | S.EVENTS,
            lambda S: S.EVENTS & 2,
            lambda S: S.EVENTS ^ S.TOKENS,
            lambda S: ~S.EVENTS,
            lambda S: S.EVENTS < 2,
        ],
    )
    def test_no_arithmetic_with_ints_or_beyond_or_and(self, native, operation):
        with pytest.raises(TypeError):
            operation(native.StreamMode)

    def test_ordering_against_other_types_names_the_mismatch(self, native):
        with pytest.raises(TypeError, match="Expected an enumeration of matching type!"):
            native.StreamMode.EVENTS < 2  # noqa: B015

    def test_virtual_node_names(self, native):
        assert (native.START_NODE, native.END_NODE) == ("__start__", "__end__")


class TestRunMetadata:
    def test_deadline_states(self, native):
        metadata = native.RunMetadata()
        metadata.set_timeout_ms(0)
        assert metadata.has_deadline
        metadata.clear_deadline()
        metadata.clear_deadline()
        assert not metadata.has_deadline

    @pytest.mark.parametrize("timeout", [0, 1, True, Index(3), 2**64 - 1])
    def test_any_unsigned_timeout_sets_a_deadline(self, native, timeout):
        # The largest values saturate at the clock's end instead of overflowing.
        assert native.RunMetadata(timeout_ms=timeout).has_deadline
        metadata = native.RunMetadata()
        metadata.set_timeout_ms(timeout)
        assert metadata.has_deadline

    @pytest.mark.parametrize("timeout", [-1, 1.5, "3", 2**64])
    def test_constructor_refuses_a_timeout_with_the_cast_error(self, native, timeout):
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
            native.RunMetadata(timeout_ms=timeout)

    @pytest.mark.parametrize("call", [lambda m: m.set_timeout_ms(-1), lambda m: m.set_timeout_ms(1.5),
                                      lambda m: m.set_timeout_ms(ms=1), lambda m: m.set_timeout_ms(2**64)])
    def test_set_timeout_refuses_with_type_error_and_keeps_the_deadline(self, native, call):
        metadata = native.RunMetadata()
        with pytest.raises(TypeError):
            call(metadata)
        assert not metadata.has_deadline

    def test_token_and_strings_by_position_or_keyword(self, native):
        token = native.CancelToken()
        metadata = native.RunMetadata(None, "trace", "run", "owner", token)
        assert (metadata.trace_id, metadata.run_id, metadata.owner_scope) == ("trace", "run", "owner")
        assert metadata.budget_cancel_token is token
        metadata.budget_cancel_token = None
        assert metadata.budget_cancel_token is None


class TestToolDecision:
    @pytest.mark.parametrize(
        "make, kind, reason",
        [
            (lambda D: D.allow(), "Allow", ""),
            (lambda D: D.allow({"path": "/tmp/x"}), "Allow", ""),
            (lambda D: D.allow("text"), "Allow", ""),
            (lambda D: D.deny("not allowed"), "Deny", "not allowed"),
            (lambda D: D.interrupt("approve?"), "Interrupt", "approve?"),
            (lambda D: D.interrupt(reason="approve?", payload={"tool": "rm"}), "Interrupt", "approve?"),
        ],
    )
    def test_factories(self, native, make, kind, reason):
        decision = make(native.ToolDecision)
        assert decision.kind == getattr(native.ToolDecision.Kind, kind)
        assert decision.reason == reason

    def test_rewritten_arguments_and_payload_stay_hidden(self, native):
        decision = native.ToolDecision.allow({"api_key": "sk-very-secret"})
        assert "sk-very-secret" not in repr(decision) and "sk-very-secret" not in str(decision)
        assert not hasattr(decision, "args") and not hasattr(decision, "payload")
        with pytest.raises(AttributeError):
            decision.reason = "changed"


class TestToolPolicies:
    def test_registry_keeps_copies_in_and_hands_copies_out(self, native):
        registry = native.ToolExecutionPolicyRegistry()
        policy = native.ToolExecutionPolicy()
        policy.concurrency = native.ToolConcurrency.Capacity
        policy.capacity = 4
        registry.upsert("search", policy)
        policy.capacity = 9
        resolved = registry.resolve("search")
        assert resolved.capacity == 4 and resolved.concurrency == native.ToolConcurrency.Capacity
        resolved.capacity = 7
        assert registry.resolve("search").capacity == 4
        assert registry.resolve("search") is not registry.resolve("search")

    def test_names_as_str_bytes_or_bytearray_match_exactly(self, native):
        registry = native.ToolExecutionPolicyRegistry()
        wide = native.ToolExecutionPolicy()
        wide.max_pending = 5
        registry.upsert(b"search", wide)
        assert registry.resolve("search").max_pending == 5
        assert registry.resolve(bytearray(b"search")).max_pending == 5
        assert registry.resolve("Search").max_pending == 128
        registry.erase(bytearray(b"search"))
        registry.erase("never-there")
        assert registry.resolve(b"search").max_pending == 128

    def test_default_serves_names_without_an_entry(self, native):
        registry = native.ToolExecutionPolicyRegistry()
        fallback = native.ToolExecutionPolicy()
        fallback.concurrency = native.ToolConcurrency.Reentrant
        registry.set_default(fallback)
        assert registry.resolve("anything").concurrency == native.ToolConcurrency.Reentrant

    def test_unusable_policies_are_refused_with_value_error(self, native):
        registry = native.ToolExecutionPolicyRegistry()
        stuck = native.ToolExecutionPolicy()
        stuck.capacity = 0  # would make every call wait forever
        with pytest.raises(ValueError, match="capacity"):
            stuck.validate()
        with pytest.raises(ValueError):
            registry.upsert("search", stuck)
        with pytest.raises(ValueError):
            registry.set_default(stuck)
        assert registry.resolve("search").capacity == 1
        unknown = native.ToolExecutionPolicy()
        unknown.concurrency = native.ToolConcurrency(9)
        with pytest.raises(ValueError, match="concurrency"):
            unknown.validate()
        native.ToolExecutionPolicy().validate()

    def test_controller_shares_its_registry_object(self, native):
        registry = native.ToolExecutionPolicyRegistry()
        first = native.ToolExecutionController(registry)
        second = native.ToolExecutionController(policies=registry)
        assert first.policies is registry and second.policies is registry
        first.policies.upsert("search", native.ToolExecutionPolicy())
        del registry
        assert second.policies is first.policies
        assert second.policies.resolve("search").capacity == 1


def test_checkpoint_ids_come_from_the_class(native):
    first, second = native.Checkpoint.generate_id(), native.Checkpoint.generate_id()
    assert isinstance(first, str) and first != second


class TestRunConfig:
    def test_arguments_by_position_or_keyword(self, native):
        S = native.StreamMode
        by_position = native.RunConfig("t", {"q": 1}, 7, S.EVENTS, True)
        by_keyword = native.RunConfig(thread_id="t", input={"q": 1}, max_steps=7, stream_mode=S.EVENTS,
                                      resume_if_exists=True)
        for config in (by_position, by_keyword):
            assert (config.thread_id, config.input, config.max_steps) == ("t", {"q": 1}, 7)
            assert config.stream_mode == S.EVENTS and config.resume_if_exists is True

    # Calling the class reads the common argument forms directly; every form
    # must end as the class's own __init__ ends it: the same record or the same error.
    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((), {}),
            (("t", {"q": [1, {"r": None}]}, 7, "EVENTS", True), {}),
            (("t",), {"input": {"n": 1}, "resume_if_exists": False}),
            ((), {"thread_id": "x", "input": {"n": 1}}),
            ((), {"thread_id": b"bytes"}),
            ((), {"thread_id": "\ud800"}),
            ((), {"thread_id": None}),
            ((), {"input": None}),
            ((), {"input": [1, 2]}),
            ((), {"input": {1: "key made text"}}),
            ((), {"input": {"bad": Untextable()}}),
            ((), {"max_steps": -(2**31)}),
            ((), {"max_steps": 2**31}),
            ((), {"max_steps": 2**70}),
            ((), {"max_steps": True}),
            ((), {"max_steps": Index(3)}),
            ((), {"max_steps": 3.0}),
            ((), {"stream_mode": 1}),
            ((), {"stream_mode": "TOKENS"}),
            ((), {"resume_if_exists": 1}),
            ((), {"resume_if_exists": None}),
            ((), {"bogus": 1}),
            (("t",), {"thread_id": "twice"}),
            (("a", {}, 1, "ALL", False, "extra"), {}),
            ((), {"thread_" + "id": "a key made at run time"}),
        ],
    )
    def test_calling_the_class_ends_as_its_init_does(self, native, args, kwargs):
        def resolved(values):
            return {k: getattr(native.StreamMode, v) if k == "stream_mode" and isinstance(v, str) else v
                    for k, v in values.items()}

        args = tuple(getattr(native.StreamMode, a) if i == 3 and isinstance(a, str) else a for i, a in enumerate(args))
        kwargs = resolved(kwargs)
        called, through_init = construction_outcomes(native.RunConfig, args, kwargs, self.fields)
        assert called == through_init

    def test_an_interrupt_while_converting_the_input_propagates(self, native):
        class InterruptsOnce:
            calls = 0

            def __str__(self):
                InterruptsOnce.calls += 1
                if InterruptsOnce.calls == 1:
                    raise KeyboardInterrupt
                return "converted"

        with pytest.raises(KeyboardInterrupt):
            native.RunConfig(thread_id="t", input={"v": InterruptsOnce()})
        assert InterruptsOnce.calls == 1, "the conversion must not be tried again"

    @pytest.mark.parametrize("value", [TextFailsOnce, lambda: ItemsFailOnce(1, 2)], ids=["__str__", "__iter__"])
    def test_an_input_whose_conversion_fails_is_converted_once(self, native, value):
        # Converted a second time, a value that fails only once was accepted.
        value = value()
        with pytest.raises(ValueError, match="yet"):
            native.RunConfig(thread_id="t", input={"v": value})
        assert value.calls == 1

    @staticmethod
    def fields(config):
        return (config.thread_id, config.input, config.max_steps, config.stream_mode, config.resume_if_exists,
                config.model_token_budget, config.usage, config.cancel_token)

    @pytest.mark.parametrize("init", [lambda config, *a, **k: config.__init__(*a, **k),
                                      lambda config, *a, **k: type(config).__init__(config, *a, **k)],
                             ids=["bound", "through the class"])
    def test_init_again_makes_the_config_anew(self, native, init):
        config = native.RunConfig("a", {"x": 1}, 3, native.StreamMode.EVENTS, True)
        config.usage, config.cancel_token, config.model_token_budget = native.UsageAccumulator(), native.CancelToken(), 7
        assert init(config, "b", {"y": 2}, max_steps=9) is None
        assert self.fields(config) == self.fields(native.RunConfig("b", {"y": 2}, max_steps=9))

    @pytest.mark.parametrize(
        "kwargs, error, text",
        [
            ({"bogus": 1}, TypeError, "incompatible constructor arguments"),
            ({"thread_id": "\ud800"}, TypeError, "RunConfig.thread_id: text is not valid UTF-8"),
            ({"input": {"bad": Untextable()}}, ValueError, "no text form"),
        ],
    )
    def test_init_again_with_refused_arguments_keeps_the_config(self, native, kwargs, error, text):
        config = native.RunConfig("a", {"x": 1}, 3)
        token = config.cancel_token = native.CancelToken()
        before = self.fields(config)
        with pytest.raises(error, match=text):
            config.__init__(**kwargs)
        assert self.fields(config) == before and config.cancel_token is token

    def test_a_subclass_init_called_again_makes_it_anew(self, native):
        class Named(native.RunConfig):
            def __init__(self, name):
                super().__init__(thread_id=name, max_steps=3)

        config = Named("first")
        config.max_steps = 10
        config.__init__("second")
        assert (type(config), config.thread_id, config.max_steps) == (Named, "second", 3)

    def test_a_subclass_is_constructed_through_init(self, native):
        class Plain(native.RunConfig):
            pass

        class Own(native.RunConfig):
            def __init__(self, name):
                super().__init__(thread_id=name, max_steps=3)

        assert type(Plain(thread_id="p")) is Plain and Plain(thread_id="p").thread_id == "p"
        own = Own("o")
        assert (own.thread_id, own.max_steps) == ("o", 3)
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            Plain(bogus=1)

    def test_the_default_input_is_never_shared(self, native):
        first = native.RunConfig()
        first.input["leak"] = True
        assert native.RunConfig().input == {}
        assert first.input == {}

    def test_attachments_are_the_objects_assigned(self, native):
        config = native.RunConfig()
        usage, token = native.UsageAccumulator(), native.CancelToken()
        config.usage, config.cancel_token = usage, token
        assert config.usage is usage and config.cancel_token is token
        del usage
        assert config.usage is config.usage, "a shared accumulator keeps one Python object"
        config.usage = None
        config.cancel_token = None
        assert config.usage is None and config.cancel_token is None


class TestRunResultAndUsage:
    @pytest.mark.parametrize(
        "output, exhausted",
        [
            ({"_tovaline": {"max_steps_exhausted": True}}, True),
            ({"x": 1, "_tovaline": {"max_steps_exhausted": True, "y": 2}}, True),
            ({"_tovaline": {"max_steps_exhausted": False}}, False),
            ({"_tovaline": {"max_steps_exhausted": None}}, False),
            ({"_tovaline": {"max_steps_exhausted": "yes"}}, False),
            ({"_tovaline": {"max_steps_exhausted": 1}}, False),
            ({"_tovaline": {}}, False),
            ({"_tovaline": "exhausted"}, False),
            ([{"_tovaline": {"max_steps_exhausted": True}}], False),
            (None, False),
        ],
    )
    def test_max_steps_exhausted_reads_true_only_for_a_true_flag(self, internals, output, exhausted):
        assert internals.run_result_with_output(output).max_steps_exhausted is exhausted

    def test_members_are_fresh_copies_and_read_only(self, internals):
        result = internals.run_result_with_output({"messages": ["hi"]})
        result.output["messages"].append("changed")
        result.execution_trace.append("x")
        assert result.output == {"messages": ["hi"]} and result.execution_trace == []
        with pytest.raises(AttributeError):
            result.interrupted = True

    def test_usage_is_a_live_view_that_keeps_the_result_alive(self, native):
        usage = native.RunResult().usage
        usage.total_tokens = 12
        assert usage.total_tokens == 12
        result = native.RunResult()
        result.usage.prompt_tokens = 3
        assert result.usage.prompt_tokens == 3

    @pytest.mark.parametrize(
        "counts, snapshot, text",
        [
            ((1, 2, 3), (1, 2, 3), "<UsageAccumulator total=3>"),
            ((-5, 2**31, 2**40), (0, 2**31 - 1, 2**31 - 1), "<UsageAccumulator total=2147483647>"),
            ((0, 0, -1), (0, 0, 0), "<UsageAccumulator total=0>"),
        ],
    )
    def test_snapshot_and_repr_clamp_the_totals(self, internals, counts, snapshot, text):
        accumulator = internals.usage_accumulator_with(*counts)
        first = accumulator.snapshot()
        assert (first.prompt_tokens, first.completion_tokens, first.total_tokens) == snapshot
        assert repr(accumulator) == text
        first.total_tokens = 99
        assert accumulator.snapshot().total_tokens == snapshot[2]


class TestCommandsAndResults:
    def test_command_copies_its_updates_and_exposes_a_live_view(self, native):
        given = [native.ChannelWrite("a", 1)]
        command = native.Command("next", given)
        given.append(native.ChannelWrite("b", 2))
        assert len(command.updates) == 1
        view = command.updates
        command.updates.append(native.ChannelWrite("c", 3))
        command.updates = [native.ChannelWrite("x", 0), native.ChannelWrite("y", 0)]
        assert [write.channel for write in view] == ["x", "y"]
        del command
        assert len(view) == 2, "the view keeps its command alive"

    def test_result_copies_its_arguments(self, native):
        writes = native.ChannelWriteList([native.ChannelWrite("a", 1)])
        result = native.NodeResult(writes, native.Command("n"), [native.Send("worker", {"i": 1})])
        writes.append(native.ChannelWrite("b", 2))
        assert len(result.writes) == 1 and len(result.sends) == 1
        assert result.sends[0].input == {"i": 1}
        result.writes.append(native.ChannelWrite("c", 3))
        assert [write.channel for write in result.writes] == ["a", "c"]

    def test_writes_and_sends_are_views_that_follow_assignment(self, native):
        result = native.NodeResult()
        writes, sends = result.writes, result.sends
        result.writes = [native.ChannelWrite("a", 1)]
        result.sends = native.SendList([native.Send("n"), native.Send("m")])
        del result
        assert len(writes) == 1 and len(sends) == 2

    def test_command_is_a_copy_until_assigned_back(self, native):
        result = native.NodeResult(command=native.Command("first"))
        command = result.command
        command.goto_node = "second"
        assert result.command.goto_node == "first"
        result.command = command
        assert result.command.goto_node == "second"
        assert result.command is not result.command
        result.command = None
        result.command = None
        assert result.command is None

    @pytest.mark.parametrize("value", [lambda t: t.NodeResult(), lambda t: t.ChannelWrite("c", 1), lambda t: "go"])
    def test_anything_but_a_command_is_a_cast_error(self, native, value):
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
            native.NodeResult(command=value(native))
        result = native.NodeResult(command=native.Command("kept"))
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
            result.command = value(native)
        assert result.command.goto_node == "kept"

    def test_detached_element_views_refuse_reads_and_writes(self, native):
        command = native.Command("n", [native.ChannelWrite("a", 1)])
        element = command.updates[0]
        command.updates.clear()
        for action in (lambda: element.channel, lambda: setattr(element, "value", 2), lambda: repr(element)):
            with pytest.raises(IndexError):
                action()
