#pragma once
// The settings file "settings.json" in the hidden folder "." + app name of the user's home
// folder: read whole, written whole through "settings.tmp" and one atomic rename. The API key,
// API secret and SMTP password are stored protected (settings/secret_protection.h); the store
// takes and gives them in the clear. No cache, no lock, no defaults: the form owns those.
// UI thread only; holds nothing but its two paths.
#include "core/json_util.h"
#include "settings/settings.h"

#include <filesystem>
#include <string>

namespace velmora {

class SettingsStore {
public:
    // Creates the folder and any missing parents; throws when it cannot. The home folder
    // comes from HOME, or from the password database when HOME is unset or empty.
    explicit SettingsStore(const std::string& app_name);

    // The stored JSON value with the secrets in the clear, or an empty object when the file is
    // missing, unreadable or not JSON. A JSON value that is not an object is returned as it is.
    // A secret that carries the protected mark but does not authenticate loads as "".
    // Throws only when the existence test itself fails (other than a missing file).
    Json load() const;

    // Writes the record, secrets protected, in place of the file. Throws on any failure and
    // then leaves the old file as it was.
    void save(const Settings& settings) const;

    const std::filesystem::path& base() const { return _base; }
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _base;
    std::filesystem::path _path;
};

// The file form of a JSON value: two-space indentation, pure ASCII (\u escapes, surrogate
// pairs above U+FFFF), reals in their shortest round-trip form, no line end after the last
// line. A real that is not finite is written as null, so the file always reads back.
// Throws std::runtime_error for text that is not UTF-8.
std::string settings_file_text(const Json& value);

}  // namespace velmora
