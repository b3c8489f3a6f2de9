"""Each live list class against Python's own list: random sequences of every
operation, compared after each step, with element objects kept along the way
(each must read what the list holds at its position, or be detached)."""

import random

import pytest

# list class, element factory from a unique text, reader of that text
KINDS = [
    ("ChatMessageList", lambda n, t: n.ChatMessage(role="user", content=t), lambda e: e.content),
    ("ChatToolList", lambda n, t: n.ChatTool(name=t), lambda e: e.name),
    ("ToolCallList", lambda n, t: n.ToolCall(id=t, name="f"), lambda e: e.id),
    ("ChannelWriteList", lambda n, t: n.ChannelWrite(t, 1), lambda e: e.channel),
    ("SendList", lambda n, t: n.Send(t, {}), lambda e: e.target_node),
]
STEPS = 400
HUGE = 2**70


class Pair:
    """A live list and the Python list of element texts it must match."""

    def __init__(self, native, list_name, make, key, rng):
        self.native, self.make, self.key, self.rng = native, make, key, rng
        self.live = getattr(native, list_name)()
        self.model = []
        self.serial = 0
        self.kept = []  # (element object, position it follows)

    def fresh(self):
        self.serial += 1
        text = f"e{self.serial}"
        return self.make(self.native, text), text

    def index(self, allow_end=False):
        n = len(self.model)
        if self.rng.random() < 0.05:
            return self.rng.choice([HUGE, -HUGE])
        return self.rng.randint(-n - 2, n + 2 + (1 if allow_end else 0))

    def slice(self):
        n = len(self.model)
        bound = lambda: self.rng.choice([None, self.rng.randint(-n - 2, n + 2)])  # noqa: E731
        return slice(bound(), bound(), self.rng.choice([None, 1, 2, 3, -1, -2, -3]))


def both(pair, on_live, on_model):
    """Runs the same step on both; they must agree on success or the exception type."""
    try:
        expected = on_model(pair.model)
    except (IndexError, ValueError) as error:
        expected_error = type(error)
    else:
        expected_error = None
    if expected_error is None:
        return on_live(pair.live), expected
    with pytest.raises(expected_error):
        on_live(pair.live)
    return None, None


def in_range(model, i):
    if not -len(model) <= i < len(model):
        raise IndexError
    return i


def step(pair):
    rng, key = pair.rng, pair.key
    op = rng.choice(
        ["append", "insert", "extend", "extend_list", "pop", "pop_i", "set", "set_slice", "get", "get_slice",
         "del", "del_slice", "clear", "keep"]
    )
    if op == "append":
        item, text = pair.fresh()
        both(pair, lambda l: l.append(item), lambda m: m.append(text))
    elif op == "insert":
        item, text = pair.fresh()
        i = pair.index(allow_end=True)

        def insert_model(m):
            # The list classes refuse a position outside -len..len instead of clamping it.
            if not -len(m) <= i <= len(m):
                raise IndexError
            m.insert(i, text)

        both(pair, lambda l: l.insert(i, item), insert_model)
    elif op in ("extend", "extend_list"):
        made = [pair.fresh() for _ in range(rng.randint(0, 3))]
        items = [item for item, _ in made]
        if op == "extend_list":
            items = type(pair.live)(items)
        both(pair, lambda l: l.extend(items), lambda m: m.extend(text for _, text in made))
    elif op == "pop":
        got, want = both(pair, lambda l: l.pop(), lambda m: m.pop())
        assert got is None or key(got) == want
    elif op == "pop_i":
        i = pair.index()
        got, want = both(pair, lambda l: l.pop(i), lambda m: m.pop(in_range(m, i)))
        assert got is None or key(got) == want
    elif op == "set":
        item, text = pair.fresh()
        i = pair.index()
        both(pair, lambda l: l.__setitem__(i, item), lambda m: m.__setitem__(in_range(m, i), text))
    elif op == "set_slice":
        s = pair.slice()
        made = [pair.fresh() for _ in range(len(pair.model[s]))]
        value = type(pair.live)([item for item, _ in made])
        both(pair, lambda l: l.__setitem__(s, value), lambda m: m.__setitem__(s, [t for _, t in made]))
    elif op == "get":
        i = pair.index()
        got, want = both(pair, lambda l: l[i], lambda m: m[in_range(m, i)])
        assert got is None or key(got) == want
    elif op == "get_slice":
        s = pair.slice()
        got, want = both(pair, lambda l: l[s], lambda m: m[s])
        assert [key(e) for e in got] == want
    elif op == "del":
        i = pair.index()
        both(pair, lambda l: l.__delitem__(i), lambda m: m.__delitem__(in_range(m, i)))
    elif op == "del_slice":
        s = pair.slice()
        both(pair, lambda l: l.__delitem__(s), lambda m: m.__delitem__(s))
    elif op == "clear":
        both(pair, lambda l: l.clear(), lambda m: m.clear())
    elif op == "keep" and pair.model:
        position = rng.randrange(len(pair.model))
        pair.kept.append((pair.live[position], position))
    return op


def check(pair, op):
    assert len(pair.live) == len(pair.model), op
    assert bool(pair.live) == bool(pair.model), op
    assert [pair.key(e) for e in pair.live] == pair.model, op
    for element, position in pair.kept:
        if position < len(pair.model):
            assert pair.key(element) == pair.model[position], op
        else:
            with pytest.raises(IndexError, match="no longer exists"):
                pair.key(element)


@pytest.mark.parametrize("list_name, make, key", KINDS, ids=[k[0] for k in KINDS])
@pytest.mark.parametrize("seed", range(5))
def test_random_operations_match_python_list(native, list_name, make, key, seed):
    pair = Pair(native, list_name, make, key, random.Random(seed))
    for _ in range(STEPS):
        check(pair, step(pair))


@pytest.mark.parametrize(
    "target",
    [slice(None, None, -2), slice(None, None, -1), slice(3, 0, -2), slice(-1, None, -3), slice(None, None, 2)],
    ids=str,
)
def test_deleting_a_slice_with_any_step_deletes_what_python_deletes(native, target):
    live = native.ChatToolList([native.ChatTool(name=n) for n in "abcde"])
    expected = list("abcde")
    del live[target]
    del expected[target]
    assert [t.name for t in live] == expected
