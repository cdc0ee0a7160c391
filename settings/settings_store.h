#pragma once
// The settings file "settings.json" in the hidden folder "." + app name of the user's home
// folder: read whole, written whole through "settings.tmp" and one atomic rename. The API key,
// API secret and SMTP password are stored protected (settings/secret_protection.h); the store
// takes and gives them in the clear. No cache, no lock, no defaults: the form owns those.
// The folder is 0700, both files 0600. UI thread only; holds its two paths and a log callback.
#include "core/json_util.h"
#include "core/log.h"
#include "settings/settings.h"

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

class SettingsStore {
public:
    // Creates the folder and any missing parents and makes it private to the user; throws
    // when it cannot. The home folder comes from HOME, or from the password database when
    // HOME is unset or empty. `log` hears of a settings file kept aside by `save`.
    explicit SettingsStore(const std::string& app_name, LogCallback log = {});

    // The stored JSON value with the secrets in the clear, or an empty object when the file is
    // missing, unreadable or not JSON. A JSON value that is not an object is returned as it is.
    // A secret that carries the protected mark but does not authenticate loads as "".
    // Throws only when the existence test itself fails (other than a missing file).
    Json load() const;

    // Writes the record, secrets protected, in place of the file, and flushes file and folder.
    // A file there that would not load is first kept beside as
    // "settings.json.unreadable-<UTC time>", which is logged. Throws on any failure (a text
    // that is not UTF-8, secrets included, fails before anything is written); the old file
    // then stays as it was, or kept under that name.
    void save(const Settings& settings) const;

    const std::filesystem::path& base() const { return _base; }
    const std::filesystem::path& path() const { return _path; }

private:
    // The file's JSON value, or nothing when it cannot be read or parsed.
    std::optional<Json> _read_value() const;
    // Renames a regular file that would not load out of the way; its new path, if any.
    std::optional<std::filesystem::path> _keep_unreadable() const;

    std::filesystem::path _base;
    std::filesystem::path _path;
    LogCallback _log;
};

// The file form of a JSON value: two-space indentation, pure ASCII (\u escapes, surrogate
// pairs above U+FFFF), reals in their shortest round-trip form, no line end after the last
// line. A real that is not finite is written as null, so the file always reads back.
// Throws std::runtime_error for text that is not UTF-8.
std::string settings_file_text(const Json& value);

}  // namespace velmora
