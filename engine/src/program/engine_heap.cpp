// The wrappers replace the addresses of the C allocator's functions in the
// engine library's relocated symbol table (its global offset table), so only
// calls made from inside that library are counted; the rest of the process
// allocates as before.
#include "engine_heap.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace tovaline::program {
namespace {

// A running sum of the usable sizes of counted blocks minus those freed, across all threads.
// Relaxed ordering suffices because the sum orders no other memory.
std::atomic<std::int64_t> held_bytes{0};

// A sentinel meaning no ceiling, which lets admits return at once.
constexpr std::int64_t kNoCeiling = std::numeric_limits<std::int64_t>::max();
// Per thread, set by EngineHeapCeiling on the JavaScript thread, which runs no
// fibers: no run moves between threads while a ceiling is set.
thread_local std::int64_t thread_ceiling = kNoCeiling;
// The largest single request admits lets through while a ceiling is set.
thread_local std::size_t thread_largest_block = 0;
// Stays set until the next EngineHeapCeiling is constructed on this thread.
thread_local bool thread_refused = false;

// Counts the allocator's usable size, not the size requested, so the count can run above the sum
// of requests. A null block counts as 0.
std::int64_t usable(void* block) { return block ? static_cast<std::int64_t>(malloc_usable_size(block)) : 0; }

// Whether `bytes` more fit under this thread's ceiling; a refusal is remembered.
bool admits(std::size_t bytes) {
    if (thread_ceiling == kNoCeiling) return true;
    // Written as held <= ceiling - bytes so that held + bytes cannot overflow. The bytes <=
    // largest-block test comes first and short-circuits, so the cast stays in range. For example,
    // with a ceiling of 100 MB, 90 MB held and a 20 MB request, 90 <= 80 fails and the request is
    // refused.
    const bool fits = bytes <= thread_largest_block &&
                      held_bytes.load(std::memory_order_relaxed) <= thread_ceiling - static_cast<std::int64_t>(bytes);
    if (!fits) thread_refused = true;
    return fits;
}

// A failed allocation returns null, and usable(null) is 0, so the count is unchanged.
void* counted(void* block) {
    held_bytes.fetch_add(usable(block), std::memory_order_relaxed);
    return block;
}

// A refusal returns null without calling malloc, the same way a real out-of-memory failure looks.
void* counted_malloc(std::size_t bytes) { return admits(bytes) ? counted(std::malloc(bytes)) : nullptr; }

void* counted_calloc(std::size_t count, std::size_t size) {
    // Returns null when count * size would wrap. For example, count 2^63 with size 4 fails here
    // instead of asking for a wrapped, small size.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    return admits(count * size) ? counted(std::calloc(count, size)) : nullptr;
}

void counted_free(void* block) {
    // Subtracted before the free, because the usable size cannot be read once the block is
    // released.
    held_bytes.fetch_sub(usable(block), std::memory_order_relaxed);
    std::free(block);
}

void* counted_realloc(void* block, std::size_t bytes) {
    if (block == nullptr) return counted_malloc(bytes);
    const std::int64_t before = usable(block);
    // Only growth beyond the current usable size is checked. For example, a block of 24 usable
    // bytes resized to 100 asks admits for 76, while shrinking is never refused.
    if (bytes > static_cast<std::size_t>(before) && !admits(bytes - static_cast<std::size_t>(before))) return nullptr;
    void* moved = std::realloc(block, bytes);
    // On success the count moves by the change in usable size. realloc to 0 that returns null has
    // freed the block, so before is subtracted in full. A failed growth leaves the old block and
    // the count as they were.
    if (moved != nullptr || bytes == 0) held_bytes.fetch_add(usable(moved) - before, std::memory_order_relaxed);
    return moved;
}

void* counted_memalign(std::size_t alignment, std::size_t bytes) {
    return admits(bytes) ? counted(memalign(alignment, bytes)) : nullptr;
}

int counted_posix_memalign(void** block, std::size_t alignment, std::size_t bytes) {
    // Refusal returns ENOMEM and leaves *block untouched, as posix_memalign does on its own
    // failure.
    if (!admits(bytes)) return ENOMEM;
    const int error = posix_memalign(block, alignment, bytes);
    if (error == 0) counted(*block);
    return error;
}

char* counted_strdup(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    // Going through counted_malloc means the copy is counted, refusable, and balanced when
    // counted_free releases it.
    auto* copy = static_cast<char*>(counted_malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

struct Replacement {
    std::string_view name;
    void* wrapper;
};

// The names are compared with the symbol names of the library's relocations.
const Replacement kReplacements[] = {
    {"malloc", reinterpret_cast<void*>(&counted_malloc)},
    {"calloc", reinterpret_cast<void*>(&counted_calloc)},
    {"realloc", reinterpret_cast<void*>(&counted_realloc)},
    {"free", reinterpret_cast<void*>(&counted_free)},
    {"memalign", reinterpret_cast<void*>(&counted_memalign)},
    {"posix_memalign", reinterpret_cast<void*>(&counted_posix_memalign)},
    {"strdup", reinterpret_cast<void*>(&counted_strdup)},
};

#if defined(__x86_64__)
// The two relocation kinds that fill a slot with a symbol's address: GLOB_DAT for address loads
// and JUMP_SLOT for calls through the procedure linkage table.
constexpr unsigned kSlotRelocations[] = {R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT};
#elif defined(__aarch64__)
constexpr unsigned kSlotRelocations[] = {R_AARCH64_GLOB_DAT, R_AARCH64_JUMP_SLOT};
#else
#error "the engine heap count knows the relocations of x86-64 and AArch64 only"
#endif

struct Library {
    const void* symbol;
    const dl_phdr_info* found = nullptr;
    // A copy of the loader's record, because the pointer given to the dl_iterate_phdr callback is
    // valid only during that call.
    dl_phdr_info info{};
};

bool holds(const dl_phdr_info& info, const void* address) {
    const auto at = reinterpret_cast<ElfW(Addr)>(address);
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        // A segment's runtime address is the load bias plus its virtual address, and only PT_LOAD
        // segments are mapped.
        const ElfW(Addr) start = info.dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && at >= start && at < start + segment.p_memsz) return true;
    }
    return false;
}

// Writes `wrapper` into one relocated slot. A slot in the read-only part of
// the relocated data (RELRO) is made writable for the write and read-only again.
void replace_slot(void** slot, void* wrapper, bool read_only) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounds down to the page start, for example 0x...1238 to 0x...1000 with 4096-byte pages. A
    // pointer-aligned slot never crosses a page boundary, so one page covers it.
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(slot) & ~(page - 1));
    if (read_only && mprotect(start, page, PROT_READ | PROT_WRITE) != 0)
        throw std::runtime_error("the JavaScript engine's allocator slots cannot be made writable");
    // A release store means a thread calling through the slot reads either the old or the new
    // address whole, never a mix.
    __atomic_store_n(slot, wrapper, __ATOMIC_RELEASE);
    if (read_only) mprotect(start, page, PROT_READ);
}

void replace_allocator(const dl_phdr_info& library) {
    const ElfW(Addr) base = library.dlpi_addr;
    const ElfW(Dyn)* dynamic = nullptr;
    ElfW(Addr) read_only_start = 0;
    ElfW(Addr) read_only_end = 0;
    for (int i = 0; i < library.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = library.dlpi_phdr[i];
        if (segment.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + segment.p_vaddr);
        if (segment.p_type == PT_GNU_RELRO) {
            read_only_start = base + segment.p_vaddr;
            read_only_end = read_only_start + segment.p_memsz;
        }
    }
    if (dynamic == nullptr) throw std::runtime_error("the JavaScript engine library has no dynamic section");
    // The loader relocates these addresses in place on most systems, not on all.
    auto address = [base](ElfW(Addr) value) { return value < base ? value + base : value; };
    const ElfW(Sym)* symbols = nullptr;
    const char* names = nullptr;
    const ElfW(Rela)* tables[2] = {nullptr, nullptr};
    std::size_t sizes[2] = {0, 0};
    // The dynamic section is read until its DT_NULL terminator.
    for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
        case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(entry->d_un.d_ptr)); break;
        case DT_STRTAB: names = reinterpret_cast<const char*>(address(entry->d_un.d_ptr)); break;
        case DT_RELA: tables[0] = reinterpret_cast<const ElfW(Rela)*>(address(entry->d_un.d_ptr)); break;
        case DT_RELASZ: sizes[0] = entry->d_un.d_val; break;
        case DT_JMPREL: tables[1] = reinterpret_cast<const ElfW(Rela)*>(address(entry->d_un.d_ptr)); break;
        case DT_PLTRELSZ: sizes[1] = entry->d_un.d_val; break;
        default: break;
        }
    }
    if (symbols == nullptr || names == nullptr)
        throw std::runtime_error("the JavaScript engine library has no symbol table");
    std::size_t replaced = 0;
    for (int t = 0; t < 2; ++t) {
        // Covers both the general relocation table and the procedure-linkage one. Each holds size
        // divided by sizeof(Rela) entries, and either may be absent.
        for (std::size_t i = 0; tables[t] != nullptr && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& relocation = tables[t][i];
            const auto type = static_cast<unsigned>(ELF64_R_TYPE(relocation.r_info));
            if (type != kSlotRelocations[0] && type != kSlotRelocations[1]) continue;
            // st_name is an offset into the dynamic string table.
            const std::string_view name = names + symbols[ELF64_R_SYM(relocation.r_info)].st_name;
            for (const Replacement& replacement : kReplacements) {
                if (name != replacement.name) continue;
                const ElfW(Addr) slot = base + relocation.r_offset;
                replace_slot(reinterpret_cast<void**>(slot), replacement.wrapper,
                             slot >= read_only_start && slot < read_only_end);
                ++replaced;
            }
        }
    }
    // No slot replaced means the library imports none of the wrapped functions, so nothing would
    // be counted.
    if (replaced == 0) throw std::runtime_error("the JavaScript engine library's allocator calls were not found");
}

}  // namespace

void count_engine_heap(const void* engine_symbol) {
    static std::once_flag counting;
    // If the lambda throws, call_once does not mark the flag done, so a later call tries again.
    std::call_once(counting, [engine_symbol] {
        Library library{engine_symbol};
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* data) {
                auto* wanted = static_cast<Library*>(data);
                if (!holds(*info, wanted->symbol)) return 0;
                wanted->info = *info;
                wanted->found = &wanted->info;
                // Returning 1 stops the walk at the first library that holds the symbol.
                return 1;
            },
            &library);
        if (library.found == nullptr) throw std::runtime_error("the JavaScript engine library was not found");
        replace_allocator(*library.found);
    });
}

std::int64_t engine_heap_bytes() { return held_bytes.load(std::memory_order_relaxed); }

EngineHeapCeiling::EngineHeapCeiling(std::int64_t ceiling, std::size_t largest_block) {
    thread_ceiling = ceiling;
    // Clamped to half of int64's maximum, so any request admits lets past this test converts to
    // int64 without overflow.
    thread_largest_block = std::min<std::size_t>(largest_block, static_cast<std::size_t>(kNoCeiling / 2));
    // Clears a refusal left by an earlier ceiling on this thread.
    thread_refused = false;
}

// Only the ceiling is reset. That alone makes admits pass everything, so the leftover
// largest-block and refused values have no effect.
EngineHeapCeiling::~EngineHeapCeiling() { thread_ceiling = kNoCeiling; }

bool EngineHeapCeiling::reached() const { return thread_refused; }

}  // namespace tovaline::program
