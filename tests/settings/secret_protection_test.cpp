/*
 * Tests the secret protection module, which seals a value into a marked base64 text under a key
 * file kept in a given directory and opens it again. Local helpers write files, strip the marker
 * and convert base64 with OpenSSL, so tests can damage the sealed bytes directly. Each test gets
 * an empty temporary directory whose key file is made by protect, while unprotect returns
 * std::nullopt for clear, damaged or foreign values and makes no key. Other tests cover the key
 * file's mode, size and stability, refusal of a damaged key, and forked processes racing to create
 * the first key.
 */
#include "settings/secret_protection.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace secrets = velmora::secrets;
using velmora::testing::TempDir;

namespace {

using velmora::testing::read_file;

// Truncates first, so a test can give a key file exact contents, including none.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Assumes the text starts with the marker; what follows is the base64 body.
std::string body_of(const std::string& protected_text) {
    return protected_text.substr(secrets::PROTECTED_PREFIX.size());
}

// EVP_DecodeBlock writes 3 bytes per 4 characters and counts padding as zero bytes, so one byte is
// trimmed per trailing '='. For example, a 56-character body ending in one '=' gives 42 bytes,
// then 41.
std::vector<unsigned char> decode(const std::string& b64) {
    std::vector<unsigned char> out(b64.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    EXPECT_GE(n, 0);
    size_t pad = 0;
    while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
    out.resize(out.size() - pad);
    return out;
}

// Sizes the buffer at 4 characters per 3-byte group plus the NUL that EVP_EncodeBlock writes, then
// trims it to the returned length.
std::string encode(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// key_file is where protect keeps its key inside the test's temporary directory.
class SecretProtectionTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path key_file() const { return dir.path() / secrets::KEY_FILE_NAME; }
};

// A clear value that already begins with the marker must still seal and open back to itself, as
// must empty, embedded-NUL and 5000-byte values.
TEST_F(SecretProtectionTest, RoundTripsEveryKindOfValue) {
    const std::string values[] = {
        "",
        "k",
        "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A",
        "p\xC3\xA4ss w\xC3\xB6rd \xF0\x9F\x98\x80 \"q\" \\",
        std::string("nul\0inside", 10),
        std::string(5000, 'x'),
        std::string(secrets::PROTECTED_PREFIX) + "looks marked",
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.substr(0, 40));
        const std::string sealed = secrets::protect(v, dir.path());
        EXPECT_TRUE(secrets::is_protected(sealed));
        EXPECT_EQ(secrets::unprotect(sealed, dir.path()), v);
    }
}

// The body must contain neither the secret nor its digit tail, and must use only base64
// characters.
TEST_F(SecretProtectionTest, ProtectedFormIsMarkedAsciiThatHidesTheValue) {
    const std::string secret = "my-very-own-api-secret-1234567890";
    const std::string a = secrets::protect(secret, dir.path());
    const std::string b = secrets::protect(secret, dir.path());
    EXPECT_EQ(a.find(secret), std::string::npos);
    EXPECT_EQ(a.find("1234567890"), std::string::npos);
    for (char c : body_of(a)) {
        const bool b64 = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
        EXPECT_TRUE(b64) << "character " << int(c);
    }
    // A repeated nonce would break GCM; each protection must look different.
    EXPECT_NE(a, b);
    // The first 16 base64 characters encode exactly the 12 nonce bytes, so two sealings of one
    // value must differ there.
    EXPECT_NE(body_of(a).substr(0, 16), body_of(b).substr(0, 16));
}

// The key is made first, so a rejection cannot come from a missing key. The marker must match
// exactly in case and position, and an unmarked base64 string is clear.
TEST_F(SecretProtectionTest, ClearValuesAreNotTakenForProtectedOnes) {
    secrets::protect("make a key", dir.path());
    const std::string clear[] = {
        "",
        "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A",
        "velmora-protected",
        "VELMORA-PROTECTED:v1:AAAA",
        " velmora-protected:v1:AAAA",
    };
    for (const auto& v : clear) {
        SCOPED_TRACE(v);
        EXPECT_FALSE(secrets::is_protected(v));
        EXPECT_EQ(secrets::unprotect(v, dir.path()), std::nullopt);
    }
}

TEST_F(SecretProtectionTest, DamagedValuesDoNotAuthenticate) {
    const std::string sealed = secrets::protect("smtp-password", dir.path());
    const auto bytes = decode(body_of(sealed));
    // The 13-byte password seals to 12 nonce bytes, 13 ciphertext bytes and a 16-byte tag.
    ASSERT_EQ(bytes.size(), 12u + 13u + 16u);

    std::vector<std::string> damaged;
    // One flipped bit anywhere: nonce, ciphertext or tag.
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto copy = bytes;
        copy[i] ^= 0x01;
        damaged.push_back(std::string(secrets::PROTECTED_PREFIX) + encode(copy));
    }
    auto shorter = bytes;
    shorter.pop_back();
    damaged.push_back(std::string(secrets::PROTECTED_PREFIX) + encode(shorter));
    auto longer = bytes;
    longer.push_back(0);
    damaged.push_back(std::string(secrets::PROTECTED_PREFIX) + encode(longer));
    damaged.push_back(std::string(secrets::PROTECTED_PREFIX));
    damaged.push_back(std::string(secrets::PROTECTED_PREFIX) + "AAAA");
    // One extra character leaves a body whose length is not a multiple of four.
    damaged.push_back(sealed + "A");
    damaged.push_back(sealed.substr(0, sealed.size() - 1));
    // '!' is not a base64 character, so the body cannot decode.
    damaged.push_back(std::string(secrets::PROTECTED_PREFIX) + "!" + body_of(sealed).substr(1));
    damaged.push_back(sealed + "\n");

    for (const auto& d : damaged) {
        SCOPED_TRACE(d);
        EXPECT_EQ(secrets::unprotect(d, dir.path()), std::nullopt);
    }
    EXPECT_EQ(secrets::unprotect(sealed, dir.path()), "smtp-password");
}

// A value sealed under another directory's key must fail here even though this directory has its
// own key, and must still open in its own directory.
TEST_F(SecretProtectionTest, ValueSealedUnderAnotherKeyDoesNotAuthenticate) {
    TempDir other;
    const std::string sealed = secrets::protect("api-secret", other.path());
    secrets::protect("this folder's own key", dir.path());
    EXPECT_EQ(secrets::unprotect(sealed, dir.path()), std::nullopt);
    EXPECT_EQ(secrets::unprotect(sealed, other.path()), "api-secret");
}

// Opening a value where no key exists fails and leaves no key file behind.
TEST_F(SecretProtectionTest, UnprotectNeverMakesAKeyFile) {
    TempDir other;
    const std::string sealed = secrets::protect("api-secret", other.path());
    EXPECT_EQ(secrets::unprotect(sealed, dir.path()), std::nullopt);
    EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(SecretProtectionTest, KeyFileIsPrivateWholeAndMadeOnce) {
    const mode_t old_mask = ::umask(0);  // the mode must not depend on a lenient umask
    const std::string sealed = secrets::protect("x", dir.path());
    ::umask(old_mask);

    struct stat st {};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only owner read and write may be set, and the key must be exactly 32 bytes.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string key = read_file(key_file());

    // A second protect must reuse the key unchanged, so earlier seals still open.
    secrets::protect("y", dir.path());
    EXPECT_EQ(read_file(key_file()), key);
    EXPECT_EQ(secrets::unprotect(sealed, dir.path()), "x");
    // No temporary key file is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{std::string(secrets::KEY_FILE_NAME)});
}

// Key files that are empty, short or 33 bytes long must make protect throw a runtime_error whose
// text omits the value. Each file must be left byte for byte as it was.
TEST_F(SecretProtectionTest, DamagedKeyFileStopsProtectWithoutShowingTheSecret) {
    const std::string contents[] = {"", "short", std::string(33, 'k')};
    for (const auto& c : contents) {
        SCOPED_TRACE(c.size());
        TempDir d;
        write_file(d.path() / secrets::KEY_FILE_NAME, c);
        try {
            secrets::protect("do-not-show-me", d.path());
            ADD_FAILURE() << "protect accepted a damaged key file";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).find("do-not-show-me"), std::string::npos);
        }
        EXPECT_EQ(read_file(d.path() / secrets::KEY_FILE_NAME), c);
    }
}

// Each round forks six children that block reading a shared pipe until the parent closes its write
// end, so all of them call protect on a fresh directory at once. Each child writes its sealed text
// to its own pipe. It exits with 0, with 2 on a short write, or with 3 on any exception. Every
// result must then open under the one key left in the directory.
TEST_F(SecretProtectionTest, ProcessesRacingForTheFirstKeyAgreeOnOne) {
    constexpr int ROUNDS = 5;
    constexpr int CHILDREN = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        TempDir d;
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> pids;
        std::vector<int> results;
        for (int i = 0; i < CHILDREN; ++i) {
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // Each child closes its copy of the gate's write end; otherwise its own read on the
            // gate would never see EOF.
            if (pid == 0) {
                ::close(gate[1]);
                ::close(out[0]);
                char c;
                // Everyone starts when the parent closes the gate's write end.
                while (::read(gate[0], &c, 1) > 0) {
                }
                int rc = 0;
                try {
                    const std::string sealed = secrets::protect("value-" + std::to_string(i), d.path());
                    if (::write(out[1], sealed.data(), sealed.size()) != static_cast<ssize_t>(sealed.size())) rc = 2;
                } catch (...) {
                    rc = 3;
                }
                ::_exit(rc);
            }
            ::close(out[1]);
            pids.push_back(pid);
            results.push_back(out[0]);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (int i = 0; i < CHILDREN; ++i) {
            int status = 0;
            // The sealed text fits in the pipe buffer, so a child never blocks on its write and
            // waiting before reading is fine.
            ASSERT_EQ(::waitpid(pids[static_cast<size_t>(i)], &status, 0), pids[static_cast<size_t>(i)]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i << " status " << status;
            std::string sealed;
            char buf[512];
            ssize_t n;
            // The parent closed its copy of the write end before forking the next child, so EOF
            // arrives once this child exits.
            while ((n = ::read(results[static_cast<size_t>(i)], buf, sizeof buf)) > 0)
                sealed.append(buf, static_cast<size_t>(n));
            ::close(results[static_cast<size_t>(i)]);
            EXPECT_EQ(secrets::unprotect(sealed, d.path()), "value-" + std::to_string(i));
        }
    }
}

}  // namespace
