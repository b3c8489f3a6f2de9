"""make demo: the quickstart runs end to end in a process of its own and cleans up after itself."""

import re


def test_the_quickstart_shows_the_tool_call_the_pause_the_resume_and_the_answer(run_example, tmp_path):
    scratch = tmp_path / "scratch"
    scratch.mkdir()

    done = run_example("quickstart.py", env={"TMPDIR": str(scratch)})

    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    lines = [line.strip() for line in done.stdout.splitlines()]
    milestones = [
        "user       My order A-1042 arrived broken. Can I get my money back?",
        "model      Sorry about that! I'll refund order A-1042.",
        'tool call  refund_order {"order_id": "A-1042"}',
        "gate       pauses the run: refunds need a supervisor",
        "2. A supervisor approves (second process: a new engine on the same file)",
        "loaded     thread ticket-1042, paused at: tools",
        'tool       refund_order -> {"refund_id": "R-7781", "order_id": "A-1042", "amount_eur": 42.0}',
        "model      Done: refund R-7781 of 42.00 EUR for order A-1042 is on its way to your card.",
        "3. The customer writes again (a new turn on the same thread)",
        "user       Thanks! When will I see the money?",
        "model      You're welcome! Refunds reach your card within three days.",
        "history    6 messages in thread ticket-1042",
    ]
    positions = [lines.index(milestone) for milestone in milestones]
    assert positions == sorted(positions)
    tokens = next(line for line in lines if line.startswith("tokens "))
    before, after, total = map(int, re.fullmatch(r"tokens +(\d+) before the pause \+ (\d+) after it = (\d+)", tokens).groups())
    assert before > 0 and after > 0 and before + after == total
    assert list(scratch.iterdir()) == [], "the checkpoint folder was left behind"
