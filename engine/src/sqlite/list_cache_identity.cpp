/*
 * Turns a store's database file into a key of device, inode and path; equal keys mean the same
 * file.
 */
#include "list_cache_identity.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace tovaline::sqlite {

std::string list_cache_identity(const Database& db) {
    const std::string file = db.file();
    struct stat status{};
    if (file.empty() || ::stat(file.c_str(), &status) != 0) return {};
    std::error_code error;
    // When canonicalising fails, the path as given is used instead.
    const std::filesystem::path canonical = std::filesystem::canonical(file, error);
    return "sqlite " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + " " +
           (error ? file : canonical.string());
}

}  // namespace tovaline::sqlite
