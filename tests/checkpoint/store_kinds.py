"""The checkpoint stores every contract test runs against, and a small store
written in Python (a subclass of CheckpointStore served through the trampoline)."""

from tovaline_engine import _tovaline as native


class DictCheckpointStore(native.CheckpointStore):
    """A complete checkpoint store in plain Python."""

    def __init__(self):
        super().__init__()
        self.threads = {}  # thread id -> checkpoints, oldest first
        self.writes = {}  # (thread id, checkpoint id) -> pending writes

    def save(self, checkpoint):
        history = self.threads.setdefault(checkpoint.thread_id, [])
        for index, old in enumerate(history):
            if old.id == checkpoint.id:
                history[index] = checkpoint
                return
        history.append(checkpoint)

    def load_latest(self, thread_id):
        history = self.threads.get(thread_id)
        return history[-1] if history else None

    def load_by_id(self, checkpoint_id):
        for history in self.threads.values():
            for checkpoint in history:
                if checkpoint.id == checkpoint_id:
                    return checkpoint
        return None

    def list(self, thread_id, limit=100):
        return list(reversed(self.threads.get(thread_id, [])))[:limit]

    def delete_thread(self, thread_id):
        self.threads.pop(thread_id, None)
        self.writes = {key: value for key, value in self.writes.items() if key[0] != thread_id}

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        self.writes.setdefault((thread_id, parent_checkpoint_id), []).append(write)

    def get_writes(self, thread_id, parent_checkpoint_id):
        return self.writes.get((thread_id, parent_checkpoint_id), [])

    def clear_writes(self, thread_id, parent_checkpoint_id):
        self.writes.pop((thread_id, parent_checkpoint_id), None)


STORE_KINDS = ["in_memory", "sqlite_memory", "sqlite_file", "postgres", "python"]


def make_store(kind, request):
    """A new, empty store of `kind`; its data lives as long as the test."""
    if kind == "in_memory":
        return native.InMemoryCheckpointStore()
    if kind == "sqlite_memory":
        return native.SqliteCheckpointStore(":memory:")
    if kind == "sqlite_file":
        return native.SqliteCheckpointStore(str(request.getfixturevalue("tmp_path") / "checkpoints.db"))
    if kind == "postgres":
        return native.PostgresCheckpointStore(request.getfixturevalue("pg_database").uri, 2)
    if kind == "python":
        return DictCheckpointStore()
    raise ValueError(kind)


# Kinds whose data outlives the store object: a second object opened on the
# same file or database reads what the first one saved.
SHARED_BY_STORE_OBJECTS = {"sqlite_file", "postgres"}


def reopen_store(kind, store, request):
    """Another store object on the data of `store` (made by make_store(kind,
    request) in the same test) where its kind allows one, else `store` itself:
    what a later engine reads through it comes from the file or database, not
    from what the first object kept."""
    return make_store(kind, request) if kind in SHARED_BY_STORE_OBJECTS else store
