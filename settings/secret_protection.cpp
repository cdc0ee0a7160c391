/*
 * Seals secrets with AES-256-GCM under a 32-byte key kept in a file in the caller's folder, giving
 * the mark followed by base64 of nonce, ciphertext and tag. protect reads the key file or makes it
 * with create_key, which links a finished temporary file into place so that racing first uses end
 * up sharing one key; unprotect only reads it. Both authenticate the mark as additional data.
 * unprotect turns every failure, thrown or returned, into an empty result.
 */
#include "settings/secret_protection.h"
#include "settings/posix_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::secrets {

namespace fs = std::filesystem;

namespace {

// A 256-bit key for AES-256, GCM's standard 12-byte nonce and a full 16-byte tag.
constexpr size_t KEY_BYTES = 32;
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;

using Bytes = std::vector<unsigned char>;

// Key material is wiped when it goes out of scope.
struct Key {
    std::array<unsigned char, KEY_BYTES> bytes{};
    Key() = default;
    // Copying is deleted so the bytes live in one object, passed around by unique_ptr and wiped
    // once.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

using posix::Fd;
using posix::fail;

fs::path key_path(const fs::path& folder) { return folder / KEY_FILE_NAME; }

// Reads the key file; nothing when it does not exist. Throws when it cannot be read or
// does not hold exactly one key.
std::unique_ptr<Key> read_key(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return nullptr;
        fail("cannot open the key file " + file.string(), errno);
    }
    auto key = std::make_unique<Key>();
    // One byte more than a key, so a longer file is noticed.
    std::array<unsigned char, KEY_BYTES + 1> buf{};
    size_t got = 0;
    // Reads until the buffer is full or the file ends, retrying on EINTR. A 32-byte file gives got
    // 32; a 20-byte file gives 20 and a longer one 33, both damaged.
    while (got < buf.size()) {
        const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            OPENSSL_cleanse(buf.data(), buf.size());
            fail("cannot read the key file " + file.string(), errno);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Copied before the size check so the buffer is wiped on both paths; on the throw the Key is
    // destroyed and wiped as well.
    std::memcpy(key->bytes.data(), buf.data(), KEY_BYTES);
    OPENSSL_cleanse(buf.data(), buf.size());
    if (got != KEY_BYTES) throw std::runtime_error("the key file " + file.string() + " is damaged");
    return key;
}

// write may take fewer bytes than asked, so it loops until all are written.
void write_all(int fd, const unsigned char* data, size_t size, const fs::path& file) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + file.string(), errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Two lowercase hex digits per byte: 8 bytes give a 16-character suffix.
std::string random_hex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

// Makes the key file. The key is written whole to a private temporary file first and then
// linked into place: a reader never sees a partial key, and when another process wins the
// race its key is kept and read back instead of being replaced.
std::unique_ptr<Key> create_key(const fs::path& folder) {
    const fs::path file = key_path(folder);
    std::string tmp_name = ".";
    tmp_name += KEY_FILE_NAME;
    tmp_name += '.';
    tmp_name += random_hex(8);
    // The temporary file sits in the same folder as the key file, as link needs both names on one
    // file system.
    const fs::path tmp = folder / tmp_name;
    auto key = std::make_unique<Key>();
    if (RAND_bytes(key->bytes.data(), static_cast<int>(key->bytes.size())) != 1)
        throw std::runtime_error("no random bytes for a new key");
    {
        // O_EXCL never reuses an existing file at that name; the mode is owner read and write from
        // the start, and the umask can only narrow it.
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (fd.get() < 0) fail("cannot create the key file " + tmp.string(), errno);
        try {
            write_all(fd.get(), key->bytes.data(), key->bytes.size(), tmp);
            // The secrets are unreadable without this key, so it must survive a power loss.
            if (::fsync(fd.get()) != 0) fail("cannot flush " + tmp.string(), errno);
            if (fd.close() != 0) fail("cannot close " + tmp.string(), errno);
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    // Unlike rename, link fails with EEXIST instead of replacing an existing key, which is how the
    // loser of a race notices. errno is saved before unlink can change it.
    const int rc = ::link(tmp.c_str(), file.c_str());
    const int err = errno;
    ::unlink(tmp.c_str());
    // The temporary name is gone on every path; the key now lives only under the final name.
    if (rc == 0) return key;
    if (err != EEXIST) fail("cannot create the key file " + file.string(), err);
    // The winner linked its file only after fsync, so it is complete when read.
    auto theirs = read_key(file);
    if (!theirs) throw std::runtime_error("the key file " + file.string() + " vanished");
    return theirs;
}

std::string base64(const Bytes& in) {
    // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL, hence the +1; resize
    // drops the NUL. Example: 45 bytes give 60 characters.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Strict: whole quads of the standard alphabet, padding only at the end.
std::optional<Bytes> unbase64(std::string_view in) {
    // EVP_DecodeBlock takes an int length, hence the INT_MAX bound.
    if (in.empty() || in.size() % 4 != 0 || in.size() > INT_MAX) return std::nullopt;
    size_t pad = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '=') {
            // '=' may stand only in the last two places, and any other character after one fails
            // the pad check. Example: "QQ==" gives pad 2.
            if (i + 2 < in.size()) return std::nullopt;
            ++pad;
            continue;
        }
        if (pad > 0) return std::nullopt;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
        if (!ok) return std::nullopt;
    }
    // EVP_DecodeBlock counts 3 bytes for every quad, padding included, so the full size is checked
    // and the pad trimmed after. "QQ==" decodes to 3 bytes, trimmed to 1.
    Bytes out(in.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
    out.resize(out.size() - pad);
    return out;
}

// The mark is authenticated too, so a value cannot be moved under another version's mark.
const unsigned char* aad() { return reinterpret_cast<const unsigned char*>(PROTECTED_PREFIX.data()); }
int aad_size() { return static_cast<int>(PROTECTED_PREFIX.size()); }

}  // namespace

bool is_protected(std::string_view text) { return text.starts_with(PROTECTED_PREFIX); }

std::string protect(std::string_view clear, const fs::path& key_folder) {
    // Keeps clear, nonce and tag together within the int lengths the OpenSSL calls take.
    if (clear.size() > static_cast<size_t>(INT_MAX) - 64) throw std::runtime_error("secret too long to protect");
    auto key = read_key(key_path(key_folder));
    // Only a missing key file is created; a damaged one makes read_key throw and is never
    // replaced.
    if (!key) key = create_key(key_folder);

    // GCM adds no padding, so the ciphertext is exactly as long as the clear text.
    Bytes blob(NONCE_BYTES + clear.size() + TAG_BYTES);
    unsigned char* nonce = blob.data();
    unsigned char* ct = nonce + NONCE_BYTES;
    unsigned char* tag = ct + clear.size();
    // A fresh random nonce per value: GCM must never see a nonce twice under one key.
    if (RAND_bytes(nonce, static_cast<int>(NONCE_BYTES)) != 1) throw std::runtime_error("no random bytes for a nonce");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The && chain stops at the first step that fails. The mark goes in as additional data, with
    // no output buffer, before the clear text.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad(), aad_size()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                          static_cast<int>(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), tag) == 1;
    if (!ok) throw std::runtime_error("cannot protect a secret: cipher failure");
    return std::string(PROTECTED_PREFIX) + base64(blob);
}

std::optional<std::string> unprotect(std::string_view text, const fs::path& key_folder) {
    if (!is_protected(text)) return std::nullopt;
    try {
        auto blob = unbase64(text.substr(PROTECTED_PREFIX.size()));
        // Anything shorter than nonce plus tag cannot be valid; an empty ciphertext is allowed and
        // yields "".
        if (!blob || blob->size() < NONCE_BYTES + TAG_BYTES) return std::nullopt;
        auto key = read_key(key_path(key_folder));
        // Without a key file nothing can authenticate, and unprotect never creates one.
        if (!key) return std::nullopt;

        const size_t ct_size = blob->size() - NONCE_BYTES - TAG_BYTES;
        unsigned char* nonce = blob->data();
        unsigned char* ct = nonce + NONCE_BYTES;
        unsigned char* tag = ct + ct_size;
        std::string clear(ct_size, '\0');
        auto* out = reinterpret_cast<unsigned char*>(clear.data());

        CipherCtx ctx(EVP_CIPHER_CTX_new());
        int len = 0;
        // The expected tag must be set before the final step, which fails when the tag does not
        // match.
        const bool ok =
            ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad(), aad_size()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, ct, static_cast<int>(ct_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
        if (!ok) {
            // A value that did not authenticate is wiped, not returned.
            OPENSSL_cleanse(clear.data(), clear.size());
            return std::nullopt;
        }
        return clear;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velmora::secrets
