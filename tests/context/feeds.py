"""Builders for history feeds, artifacts and epochs shared by the store and assembly tests."""


def history_record(tv, feed_id, sequence, predecessor_id, role="user", content=None):
    data = tv.RuntimeHistoryRecordData()
    data.feed_id = feed_id
    data.sequence = sequence
    data.message_id = f"m{sequence}"
    data.message = tv.ChatMessage(role, content if content is not None else f"message {sequence}")
    data.predecessor_id = predecessor_id
    return tv.RuntimeHistoryRecord.create(data)


def append_chain(tv, store, feed, count, content=None):
    """Appends `count` records after the feed's head; returns the records appended."""
    records = []
    head = store.history_head(feed)
    previous, sequence = head.record_id, head.sequence
    for _ in range(count):
        sequence += 1
        role = "user" if sequence % 2 else "assistant"
        record = history_record(tv, feed.feed_id, sequence, previous, role, content)
        assert store.append_history(feed, record, previous) == tv.ContextStoreAppendResult.Appended
        records.append(record)
        previous = record.id
    return records


def artifact(tv, content, kind=None, placement=None, priority=0, required=False):
    data = tv.ContextArtifactData()
    data.content = content
    if kind is not None:
        data.kind = kind
    if placement is not None:
        data.placement = placement
    data.priority = priority
    data.required = required
    return tv.ContextArtifact.create(data)


def epoch(tv, store, feed, from_sequence, through_sequence, artifacts=()):
    data = tv.ContextEpochData()
    data.run_id = "run-1"
    data.feed_id = feed.feed_id
    data.raw_from_sequence = from_sequence
    data.raw_through_sequence = through_sequence
    data.raw_window_digest = store.snapshot_history(feed, from_sequence, through_sequence).digest
    data.artifact_ids = [a.id for a in artifacts]
    return tv.ContextEpoch.create(data)
