#include "net/smtp_client.h"

#include "tests/fakes/smtp/fake_smtp_server.h"
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

using velmora::net::build_text_message;
using velmora::net::parse_recipients;
using velmora::net::SmtpClient;
using velmora::net::SmtpError;
using velmora::net::SmtpSecurity;
using velmora::net::SmtpServer;
using velmora::testing::FakeSmtpServer;
using velmora::testing::test_pki;

namespace {

TEST(SmtpRecipients, CommaSeparatedAddressesWithBlanksAndNames) {
    using List = std::vector<std::string>;
    EXPECT_EQ(parse_recipients("ops@velmora.test"), List{"ops@velmora.test"});
    EXPECT_EQ(parse_recipients(" ops@velmora.test ,desk@velmora.test "),
              (List{"ops@velmora.test", "desk@velmora.test"}));
    EXPECT_EQ(parse_recipients("ops@velmora.test,, desk@velmora.test,"),
              (List{"ops@velmora.test", "desk@velmora.test"}));
    EXPECT_EQ(parse_recipients("Ops Desk <ops@velmora.test>, <desk@velmora.test>"),
              (List{"ops@velmora.test", "desk@velmora.test"}));
    for (const char* bad : {"", " , ", "ops", "@velmora.test", "ops@", "ops @velmora.test", "a@x.test b@y.test",
                            "ops@velmora.test\nRCPT TO:<x@evil.test>", "Ops <ops>", "<ops@velmora.test"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_recipients(bad), SmtpError);
    }
}

std::string base64_decode(const std::string& in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, value = 0;
    for (const char c : in) {
        const size_t v = alphabet.find(c);
        if (v == std::string::npos) break;  // padding
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// Whole UTF-8 characters only: a decoder takes each encoded word on its own.
bool complete_utf8(const std::string& s) {
    size_t need = 0;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (need > 0) {
            if ((c & 0xC0) != 0x80) return false;
            --need;
        } else if (c >= 0xF0) {
            need = 3;
        } else if (c >= 0xE0) {
            need = 2;
        } else if (c >= 0xC0) {
            need = 1;
        } else if (c >= 0x80) {
            return false;
        }
    }
    return need == 0;
}

TEST(SmtpMessage, HeadersInOrderCrlfAndShortEncodedLines) {
    const std::string subject = std::string(30, 'x') + " — " + std::string(40, 'y') + " 🚀";
    const std::string m = build_text_message(subject, "bot@velmora.test", "ops@velmora.test", "a\nb 🚀\n");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = m.find("\r\n", start)) != std::string::npos; start = nl + 2)
        lines.push_back(m.substr(start, nl - start));
    EXPECT_EQ(start, m.size()) << "the message does not end with CRLF";
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] == '\n') {
            ASSERT_EQ(m[i - 1], '\r') << "bare LF at " << i;
        }
    }

    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0].rfind("Subject: =?utf-8?b?", 0), 0u) << lines[0];
    size_t i = 1;
    while (i < lines.size() && lines[i].rfind(" =?utf-8?b?", 0) == 0) ++i;
    EXPECT_GT(i, 1u) << "a long subject is folded";
    std::string decoded;
    for (size_t k = 0; k < i; ++k) {
        EXPECT_LE(lines[k].size(), 76u) << lines[k];
        const size_t open = lines[k].find("=?utf-8?b?") + 10;
        const std::string word = base64_decode(lines[k].substr(open, lines[k].rfind("?=") - open));
        EXPECT_TRUE(complete_utf8(word)) << lines[k];
        decoded += word;
    }
    EXPECT_EQ(decoded, subject);
    ASSERT_GE(lines.size(), i + 6);
    EXPECT_EQ(lines[i], "From: bot@velmora.test");
    EXPECT_EQ(lines[i + 1], "To: ops@velmora.test");
    EXPECT_EQ(lines[i + 2], "MIME-Version: 1.0");
    EXPECT_EQ(lines[i + 3], "Content-Type: text/plain; charset=utf-8");
    EXPECT_EQ(lines[i + 4], "Content-Transfer-Encoding: base64");
    EXPECT_EQ(lines[i + 5], "");

    EXPECT_THROW(build_text_message("s", "bot@velmora.test\r\nBcc: x@evil.test", "ops@velmora.test", ""), SmtpError);
    EXPECT_THROW(build_text_message("s", "bot@velmora.test", "ops@velmora.test\nBcc: x@evil.test", ""), SmtpError);
}

// A TCP port that accepts connections (the kernel completes them) but never says a word.
class SilentListener {
public:
    SilentListener() {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(_fd, 8) != 0 ||
            getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen");
        _port = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(_fd); }
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

SmtpServer server_at(int port, SmtpSecurity security, double timeout_s) {
    SmtpServer s;
    s.host = "127.0.0.1";
    s.port = port;
    s.security = security;
    s.user = "bot@velmora.test";
    s.password = "s3cret-Pa55";
    s.timeout_s = timeout_s;
    return s;
}

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const SmtpError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

TEST(SmtpTimeOut, SilentServerIsGivenUpOnAfterTheTimeOut) {
    SilentListener silent;
    const std::string ca = test_pki().ca_cert;  // made before the clock starts: key generation is slow
    for (const auto security : {SmtpSecurity::implicit_tls, SmtpSecurity::starttls}) {
        SCOPED_TRACE(security == SmtpSecurity::implicit_tls ? "implicit TLS" : "STARTTLS");
        const auto start = std::chrono::steady_clock::now();
        const std::string error = failure_of([&] {
            SmtpClient(ca).send(server_at(silent.port(), security, 1.0), "bot@velmora.test", {"ops@velmora.test"},
                                "x\r\n");
        });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_NE(error.find("imeout"), std::string::npos) << error;
    }
}

TEST(SmtpTimeOut, ServerThatNeverConfirmsTheMessageIsGivenUpOn) {
    FakeSmtpServer::Options o;
    o.mode = FakeSmtpServer::Mode::implicit_tls;
    o.cert = test_pki().server_cert;
    o.key = test_pki().server_key;
    o.stall_data = true;
    FakeSmtpServer server(o);
    const auto start = std::chrono::steady_clock::now();
    SmtpServer s = server_at(server.port(), SmtpSecurity::implicit_tls, 1.0);
    s.user = o.user;
    s.password = o.password;
    const std::string error = failure_of(
        [&] { SmtpClient(test_pki().ca_cert).send(s, o.user, {"ops@velmora.test"}, "Subject: x\r\n\r\nbody\r\n"); });
    // One time-out, not a second one for the reply to QUIT.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(error.find("timed out after 1 s"), std::string::npos) << error;
    EXPECT_EQ(error.find(o.password), std::string::npos) << error;
    // The connection still stands, so the dialogue is ended.
    ASSERT_TRUE(server.wait_closed());
    const std::string said = server.received();
    ASSERT_GE(said.size(), 6u);
    EXPECT_EQ(said.substr(said.size() - 6), "QUIT\r\n") << said;
}

}  // namespace

namespace {

TEST(SmtpPort, ZeroMeansTheStandardPortOfTheMode) {
    // Whatever runs on these loopback ports cannot pass the test CA's check, so each send
    // fails, naming the address it tried.
    const std::pair<SmtpSecurity, const char*> cases[] = {{SmtpSecurity::implicit_tls, "127.0.0.1:465 "},
                                                          {SmtpSecurity::starttls, "127.0.0.1:25 "}};
    for (const auto& [security, want] : cases) {
        SCOPED_TRACE(want);
        const std::string error = failure_of([&, security = security] {
            SmtpClient(test_pki().ca_cert)
                .send(server_at(0, security, 1.0), "bot@velmora.test", {"ops@velmora.test"}, "x\r\n");
        });
        EXPECT_NE(error.find(want), std::string::npos) << error;
    }
}

}  // namespace
