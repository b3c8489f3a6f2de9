"""Locks another connection holds on a store's database, so that a run's wait
for it can be stopped: the SQLite file's write lock, and the PostgreSQL
advisory lock that a save of thread 't' takes."""

import sqlite3
import subprocess
import threading


class SqliteWriteLock:
    """Another connection's write lock on the SQLite file."""

    def __init__(self, path):
        self.holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.releasing = threading.Lock()  # the test and the timer may both release

    def take(self):
        self.holder.execute("BEGIN IMMEDIATE")

    def release(self):
        with self.releasing:
            if self.holder is not None and self.holder.in_transaction:
                self.holder.execute("ROLLBACK")

    def close(self):
        self.release()
        with self.releasing:
            self.holder.close()
            self.holder = None


class PostgresThreadLock:
    """Another session holding the lock a save of thread 't' takes (as another
    process saving the same thread would), through psql."""

    def __init__(self, uri):
        self.session = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", uri],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.releasing = threading.Lock()

    def take(self):
        # The store's lock of thread 't', on its own 64-bit key (docs/stores.md).
        self.session.stdin.write("SELECT pg_advisory_lock(tovaline_thread_key('t')); SELECT 'held';\n")
        self.session.stdin.flush()
        self.session.stdout.readline()  # the lock function's empty result
        assert self.session.stdout.readline().strip() == "held"

    def release(self):
        with self.releasing:
            if self.session.poll() is None:
                self.session.communicate("SELECT pg_advisory_unlock_all();\n", timeout=60)

    close = release
