#pragma once
// Per-user protection of the stored secrets (API key, API secret, SMTP password).
// The Linux side seals each value with AES-256-GCM under a random key kept in a key file
// that only the user can read; a Windows build would put DPAPI behind the same functions.
// Stateless; any thread may call them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::secrets {

// Every protected form starts with this text, followed by base64 of nonce|ciphertext|tag.
inline constexpr std::string_view PROTECTED_PREFIX = "velmora-protected:v1:";

// Name of the key file inside the folder given to protect/unprotect.
inline constexpr std::string_view KEY_FILE_NAME = "secret.key";

// Whether `text` carries the protected form's mark (it may still fail to authenticate).
bool is_protected(std::string_view text);

// The protected form of `clear`. Creates the key file in `key_folder` on first use (mode 0600).
// Throws std::runtime_error when the key cannot be made or read; the message never holds `clear`.
std::string protect(std::string_view clear, const std::filesystem::path& key_folder);

// The clear value of a protected form, or nothing when `text` is not marked or does not
// authenticate under this user's key (another user's or machine's value, damage, no key file).
// Never throws and never creates the key file.
std::optional<std::string> unprotect(std::string_view text, const std::filesystem::path& key_folder);

}  // namespace velmora::secrets
