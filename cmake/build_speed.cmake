# How the build is kept short on a small machine (docs/building.md has the
# figures). Each helper is applied to a target by the CMake file that makes it;
# only tovaline_cold_code changes the optimisation level, and only for code no
# benchmark shows slower for it.

# g++'s garbage collector walks its live heap each time the heap has doubled
# since the last walk (from 128 MB), and a batch here allocates 1 to 2.5 GB, so
# a tenth of its time went to walks. Walking from 512 MB, and then only after
# the heap has grown fivefold, takes most of that off for about half as much
# again peak memory (the heaviest compile peaks near 2.7 GB; MEM_PER_JOB_MB
# allows 2.8).
# Not in the sanitizer builds, whose instrumented batches need more memory.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TOVALINE_SANITIZE)
  add_compile_options(--param=ggc-min-expand=400 --param=ggc-min-heapsize=524288)
endif()

# Debug info of a RelWithDebInfo build. None (-g0) by default: writing even
# line tables costs a batch about 7 % of its compile time (a binding batch,
# the HTTP batch; a whole cold build 3 to 5 %), and nothing a newcomer runs
# reads them. Lines (-g1) keep stack traces and profiles readable at a
# fraction of the cost of full debug info, so the sanitizer builds, whose
# reports are read, default to them; full (-g) is for a debugging session.
# Any of the three is one cache variable away: -DTOVALINE_DEBUG_INFO=lines.
if(TOVALINE_SANITIZE)
  set(tovaline_default_debug_info lines)
else()
  set(tovaline_default_debug_info none)
endif()
set(TOVALINE_DEBUG_INFO ${tovaline_default_debug_info} CACHE STRING
  "Debug info of a RelWithDebInfo build: none (-g0), lines (-g1, line tables only) or full (-g)")
set_property(CACHE TOVALINE_DEBUG_INFO PROPERTY STRINGS none lines full)

function(tovaline_debug_info target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  if(TOVALINE_DEBUG_INFO STREQUAL "none")
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g0>)
  elseif(TOVALINE_DEBUG_INFO STREQUAL "lines")
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
endfunction()

# Precompiled headers: the third-party headers nearly every unit parses again
# (standard library, asio, JSON; pybind11 for the binding). Only headers of
# libraries, never one of ours, so no area sees a header of an area above it.
# Targets with the same flags share one header (REUSE_FROM).
set(tovaline_common_pch
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(tovaline_engine_pch ${tovaline_common_pch}
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp>)
set(tovaline_binding_pch ${tovaline_engine_pch} <pybind11/pybind11.h>)

# tovaline_unity(<target>): builds up to 16 units of the target as one, so
# the headers they share are parsed and their common templates (pybind11's
# function records and casters, JSON, asio) compiled once per batch instead
# of once per unit. 16 rather than 8 cut a cold module build's compiler time
# by a tenth (docs/building.md); a batch's compiler still peaks near 2 GB, the
# heaviest single unit's. Sanitizer builds keep batches of 8: instrumented, the
# binding's heaviest batch of 16 peaks near 2.8 GB, past MEM_PER_JOB_MB. Off by -DTOVALINE_UNITY_BUILD=OFF, e.g. to find a
# unit that misses an include. The unit tests are never batched, so every
# header is still compiled on its own terms there, with every warning (the
# one batches silence included).
option(TOVALINE_UNITY_BUILD "Compile the engine's and the binding's units in batches" ON)

function(tovaline_unity target)
  if(TOVALINE_UNITY_BUILD)
    if(TOVALINE_SANITIZE)
      set(batch_size 8)
    else()
      set(batch_size 16)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
    # A batch includes our .cpp files the way a header is included, so g++
    # takes a type of one unit's anonymous namespace (or a coroutine's frame
    # holding one) for one a header exposes.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# tovaline_cold_code(<target>): -O1 instead of the build type's -O2 for the
# binding's registrations, where g++ spends about a quarter of its time
# optimising pybind11's call wrappers (about one per bound function and
# property); each runs once per Python call, around engine work that stays at
# -O2. The benchmarks of runs driven from Python show no row slower
# (docs/building.md). Builds that do not optimise for speed keep their level.
function(tovaline_cold_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
endfunction()
