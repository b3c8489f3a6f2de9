/*
 * A SQLite VFS that copies the current default one, registers itself as the new default and
 * forwards every file call to the wrapped file, counting xSync calls in an atomic. The constructor
 * installs it and the destructor puts the old default back. Files it opened point back at this
 * object for the count, so it has to outlive every connection opened while it was the default.
 */
#pragma once
// A SQLite file system for tests that counts the syncs SQLite asks for: it
// wraps the default one and, while registered, is the default. Syncs are what
// a commit that waits for the disk costs.

#include <sqlite3.h>

#include <atomic>
#include <new>

namespace tovaline::testing {

class SyncCountingVfs {
public:
    // Copies every field of the current default, then renames the copy and swaps its xOpen;
    // szOsFile grows by sizeof(File) so SQLite's file buffer holds the wrapper followed by the
    // base file.
    SyncCountingVfs() {
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.zName = "tovaline_sync_counting";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        // open finds the object through pAppData, so the object must stay where it is; the deleted
        // copy members also rule out moves.
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
        // The 1 makes it the default, so stores opened afterwards use it without naming it.
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~SyncCountingVfs() {
        // Unregistering leaves SQLite with another default; registering base_ again as default
        // brings back the one found at construction.
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }
    SyncCountingVfs(const SyncCountingVfs&) = delete;
    SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

    int syncs() const { return syncs_.load(); }

private:
    // Our file, followed in the same allocation by the wrapped one.
    struct File {
        // base comes first, so SQLite's sqlite3_file pointer is also a pointer to the File; real()
        // points just past the File, into the room szOsFile added.
        sqlite3_file base;
        sqlite3_io_methods methods;
        SyncCountingVfs* owner;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* real(sqlite3_file* f) { return file(f)->real(); }

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
        auto* self = static_cast<SyncCountingVfs*>(vfs->pAppData);
        // Builds the wrapper in SQLite's buffer and opens the real file in the part after it.
        File* wrapper = new (f) File{};
        wrapper->owner = self;
        const int rc = self->base_->xOpen(self->base_, name, wrapper->real(), flags, out_flags);
        // With pMethods null SQLite calls no xClose, so a failed open leaves nothing to close.
        if (rc != SQLITE_OK || wrapper->real()->pMethods == nullptr) {
            f->pMethods = nullptr;
            return rc;
        }
        // Starts from the base methods so iVersion and any member not replaced keep the base's
        // values; each replacement is a captureless lambda that forwards to the real file.
        wrapper->methods = *wrapper->real()->pMethods;
        sqlite3_io_methods& m = wrapper->methods;
        m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
        m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); };
        m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
            return real(f)->pMethods->xWrite(real(f), b, n, o);
        };
        m.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); };
        // The only method that counts: one per sync SQLite asks for, on any file of any
        // connection.
        m.xSync = [](sqlite3_file* f, int flags) {
            ++file(f)->owner->syncs_;
            return real(f)->pMethods->xSync(real(f), flags);
        };
        m.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); };
        m.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
        m.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
        m.xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
        m.xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
        m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
        m.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
        // Optional methods are wrapped only when the base has them, so SQLite sees the same
        // abilities as with the base file.
        if (m.xShmMap != nullptr) m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** p) {
            return real(f)->pMethods->xShmMap(real(f), region, size, extend, p);
        };
        if (m.xShmLock != nullptr) m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
        };
        if (m.xShmBarrier != nullptr) m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
        if (m.xShmUnmap != nullptr) m.xShmUnmap = [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); };
        if (m.xFetch != nullptr) m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); };
        if (m.xUnfetch != nullptr) m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
        // Set last, once every method points at a forwarding one.
        f->pMethods = &wrapper->methods;
        return rc;
    }

    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
    // Atomic since connections on different threads sync through this one object.
    std::atomic<int> syncs_{0};
};

}  // namespace tovaline::testing
