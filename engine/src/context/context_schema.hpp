#pragma once
// The SQLite schema of the runtime context (history feeds, artifacts, dispatch
// receipts and outcomes), shared by the SQLite context store and the SQLite
// dispatch receipt store, so both may keep their tables in one file.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tovaline/sqlite/database.hpp"

namespace tovaline::context::detail {

// Opens (creating when missing) the file and brings its schema up to date.
std::unique_ptr<sqlite::Database> open_context_database(const std::string& path, std::string_view what);

// Reads a stored row's canonical text with `parse`; a row that does not parse
// or whose key columns disagree with its record (`matches` false) was changed
// behind the store's back: std::runtime_error naming the row.
template <class Record, class Parse, class Matches>
Record read_stored(std::string_view what, const std::string& row, const std::string& text, Parse&& parse,
                   Matches&& matches) {
    std::string problem;
    try {
        Record record = parse(text);
        if (matches(record)) return record;
        problem = "its key columns do not match its record";
    } catch (const std::invalid_argument& e) {
        problem = e.what();
    }
    throw std::runtime_error(std::string(what) + ": the stored " + row + " was changed outside the store (" +
                             problem + "); refusing it");
}

}  // namespace tovaline::context::detail
