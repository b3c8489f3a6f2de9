"""Random mutations of canonical texts, fed to parse. Run as a script (it may crash
the process if parsing is broken): exits 0 when every mutated text was either
refused with ValueError or accepted as exactly canonical with a matching id.

usage: canonical_fuzz.py SEED ROUNDS
"""

import random
import sys

from sealed_kinds import KINDS, expected_id
from tovaline_engine import _tovaline as tv

WHITESPACE = [b" ", b"\n", b"\t", b"\r"]
INTERESTING = [b'"', b"\\", b"{", b"}", b"[", b"]", b",", b":", b"0", b"-", b".", b"e", b"\xff", b"\xc3", b"\x00",
               b"\\u0000", b"\\ud800", b"1e400", b"null", b"[[[[[[[["]


def mutate(raw, rng):
    text = bytearray(raw)
    for _ in range(rng.randint(1, 3)):
        where = rng.randrange(len(text) + 1)
        choice = rng.randrange(6)
        if choice == 0 and text:
            text[min(where, len(text) - 1)] = rng.randrange(256)
        elif choice == 1:
            text[where:where] = rng.choice(INTERESTING)
        elif choice == 2:
            text[where:where] = rng.choice(WHITESPACE)
        elif choice == 3 and text:
            del text[where:where + rng.randint(1, 8)]
        elif choice == 4 and text:
            start = rng.randrange(len(text))
            text[where:where] = text[start:start + rng.randint(1, 16)]
        else:
            a, b = sorted(rng.randrange(len(text) + 1) for _ in range(2))
            c = rng.randrange(len(text) + 1)
            piece = text[a:b]
            del text[a:b]
            c = min(c, len(text))
            text[c:c] = piece
    return bytes(text)


def main(seed, rounds):
    rng = random.Random(seed)
    samples = []
    for name, (class_name, make_data, _) in KINDS.items():
        sealed_class = getattr(tv, class_name)
        for index in range(3):
            samples.append((sealed_class, sealed_class.create(make_data(tv, index)).serialize_canonical().encode()))
    accepted = 0
    for _ in range(rounds):
        sealed_class, raw = rng.choice(samples)
        mutated = mutate(raw, rng)
        try:
            record = sealed_class.parse(mutated)
        except ValueError:
            continue
        accepted += 1
        text = mutated.decode()
        if record.serialize_canonical() != text or record.id != expected_id(text):
            print(f"accepted a text whose id does not match: {mutated!r}", file=sys.stderr)
            return 1
    print(f"{rounds} mutations, {accepted} accepted as canonical")
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2])))
