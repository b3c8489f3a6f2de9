#include "sandbox_hardening.hpp"

namespace tovaline::program {

// Removed from every global: clocks and randomness (a program builds the same
// graphs on every compilation), what depends on when the collector runs, and
// what shares memory between threads.
//
// A string search (includes, indexOf, lastIndexOf, split, replace, replaceAll
// with a string pattern) may compare its pattern at every place in the text:
// text length times pattern length, in one call the wall-time limit cannot
// stop. Each is wrapped to refuse, with a RangeError, a search whose worst
// case is more than %MAX_COMPARISONS% comparisons; its arguments are converted
// to strings once, here, and the converted values handed on. A pattern with
// its own search method (a regular expression) is handed on untouched, as is
// split's missing separator.
//
// Normalizing (normalize, and localeCompare, which compares canonically
// equivalent texts as equal) sorts each run of combining marks by insertion: a
// run of r marks may take r * r / 2 steps in one call. A text with a run of
// more than %MAX_MARK_RUN% marks (well-formed text has at most 30) is refused
// with a RangeError; the test for one is linear.
const char* const kSandboxHardeningScript = R"js((function () {
"use strict";
delete globalThis.Date;
delete globalThis.Intl;
delete globalThis.WeakRef;
delete globalThis.FinalizationRegistry;
delete globalThis.SharedArrayBuffer;
delete globalThis.Atomics;
delete globalThis.WebAssembly;
delete Math.random;

const apply = Reflect.apply, defineProperty = Object.defineProperty, strings = String.prototype;
const maxComparisons = %MAX_COMPARISONS%;
function guard(name, own) {
  const original = strings[name];
  const method = {[name](pattern, ...rest) {
    if (this === null || this === undefined || (name === "split" && pattern === undefined))
      return apply(original, this, [pattern, ...rest]);
    if (own !== null && pattern !== null && (typeof pattern === "object" || typeof pattern === "function")) {
      const delegate = pattern[own];
      if (delegate !== undefined && delegate !== null) return apply(original, this, [pattern, ...rest]);
    }
    const text = typeof this === "string" ? this : `${this}`;
    const search = typeof pattern === "string" ? pattern : `${pattern}`;
    if (search.length > 1 && text.length > search.length &&
        (text.length - search.length + 1) * search.length > maxComparisons)
      throw new RangeError("String.prototype." + name + ": searching " + text.length + " characters for " +
                           search.length + " is more work than one call may do in the sandbox");
    return apply(original, text, [search, ...rest]);
  }}[name];
  defineProperty(strings, name, {value: method, writable: true, enumerable: false, configurable: true});
}
const exec = RegExp.prototype.exec, maxMarkRun = %MAX_MARK_RUN%;
const longMarkRun = new RegExp("(?<!\\p{M})\\p{M}{" + (maxMarkRun + 1) + "}", "u");
// In slices: the engine gives up on one regular expression call that several
// watchdog ticks interrupt. A run that starts in a slice ends in it or its overlap.
const markSlice = 1 << 16, slice = strings.slice;
function hasLongMarkRun(text) {
  for (let at = 0; at + maxMarkRun < text.length; at += markSlice) {
    if (apply(exec, longMarkRun, [apply(slice, text, [at, at + markSlice + maxMarkRun + 1])]) !== null) return true;
  }
  return false;
}
function refuseLongMarkRun(name, text) {
  if (hasLongMarkRun(text))
    throw new RangeError("String.prototype." + name + ": a run of more than " + maxMarkRun +
                         " combining marks is more work than one call may do in the sandbox");
}
function guardMarks(name, comparesArgument) {
  const original = strings[name];
  const method = {[name](argument, ...rest) {
    if (this === null || this === undefined) return apply(original, this, [argument, ...rest]);
    const text = typeof this === "string" ? this : `${this}`;
    refuseLongMarkRun(name, text);
    if (comparesArgument) {
      argument = typeof argument === "string" ? argument : `${argument}`;
      refuseLongMarkRun(name, argument);
    }
    return apply(original, text, [argument, ...rest]);
  }}[name];
  defineProperty(strings, name, {value: method, writable: true, enumerable: false, configurable: true});
}
guardMarks("normalize", false);
guardMarks("localeCompare", true);
guard("includes", Symbol.match);
guard("indexOf", null);
guard("lastIndexOf", null);
guard("split", Symbol.split);
guard("replace", Symbol.replace);
guard("replaceAll", Symbol.replace);
})();
)js";

}  // namespace tovaline::program
