/*
 * Exercises the SMTP client module through gtest: recipient parsing, the text message builder, and
 * the client's send path. The send path is tried against a silent loopback listener, a fake TLS
 * server that stalls after DATA, and default ports. Local helpers decode base64 and RFC 2047
 * encoded words, so built headers can be read back and compared with what was typed. server_at
 * builds a server description, and failure_of captures the SmtpError text of a send that must
 * fail. The stalled-server test waits for the fake server to see the connection closed before it
 * reads what the server received.
 */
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

// Each good input yields the bare addresses in order: blank entries between commas are skipped,
// display names and angle brackets are stripped, and commas inside quoted names do not split.
// Every bad input must throw. The bad cases include an empty list, a missing local part or domain,
// inner blanks, two addresses without a comma, an embedded newline carrying an SMTP command,
// unclosed brackets or quotes, and non-ASCII in the address.
TEST(SmtpRecipients, CommaSeparatedAddressesWithBlanksAndNames) {
    using List = std::vector<std::string>;
    EXPECT_EQ(parse_recipients("ops@velmora.test"), List{"ops@velmora.test"});
    EXPECT_EQ(parse_recipients(" ops@velmora.test ,desk@velmora.test "),
              (List{"ops@velmora.test", "desk@velmora.test"}));
    EXPECT_EQ(parse_recipients("ops@velmora.test,, desk@velmora.test,"),
              (List{"ops@velmora.test", "desk@velmora.test"}));
    EXPECT_EQ(parse_recipients("Ops Desk <ops@velmora.test>, <desk@velmora.test>"),
              (List{"ops@velmora.test", "desk@velmora.test"}));
    EXPECT_EQ(parse_recipients(R"("Desk, Ops" <ops@velmora.test>, "A \"B, C\"" <desk@velmora.test>)"),
              (List{"ops@velmora.test", "desk@velmora.test"}));
    for (const char* bad : {"", " , ", "ops", "@velmora.test", "ops@", "ops @velmora.test", "a@x.test b@y.test",
                            "ops@velmora.test\nRCPT TO:<x@evil.test>", "Ops <ops>", "<ops@velmora.test",
                            "renée@velmora.test", "Ops <ops@velmorä.test>", "\"Ops <ops@velmora.test>"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_recipients(bad), SmtpError);
    }
}

// Shifts each 6-bit digit into value and emits a byte whenever 8 or more bits are pending. For
// "QQ==", the first Q adds 16 with 6 bits pending. The second gives 12 bits, so it emits (1040 >>
// 4) & 0xFF = 65 ('A') and keeps 4 bits. Decoding then stops at '='.
std::string base64_decode(const std::string& in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, value = 0;
    for (const char c : in) {
        const size_t v = alphabet.find(c);
        // Any character outside the alphabet ends decoding, not only '='.
        if (v == std::string::npos) break;  // padding
        // High bits shifted out of the unsigned value are never read again; only the low bits
        // still pending are used.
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
    // need counts the continuation bytes still owed by the current lead byte. A lead of 0xF0 or
    // above owes 3, 0xE0 or above owes 2, and 0xC0 or above owes 1. For the rocket emoji, F0 sets
    // need to 3 and the bytes 9F 9A 80 each lower it by one.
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
            // A continuation byte (0x80 to 0xBF) with nothing owed is stray.
            return false;
        }
    }
    // A string that ends mid-character leaves need above zero, as a base64 word cut inside a
    // multi-byte sequence would.
    return need == 0;
}

// The subject is 30 x's, an em dash, 40 y's and an emoji, too long for one 76-character line. The
// message is split on CRLF to check line endings, the folding of the subject into encoded words,
// and the fixed header order that follows.
TEST(SmtpMessage, HeadersInOrderCrlfAndShortEncodedLines) {
    const std::string subject = std::string(30, 'x') + " — " + std::string(40, 'y') + " 🚀";
    const std::string m = build_text_message(subject, "bot@velmora.test", "ops@velmora.test", "a\nb 🚀\n");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = m.find("\r\n", start)) != std::string::npos; start = nl + 2)
        lines.push_back(m.substr(start, nl - start));
    // start stops one past the last CRLF, so it equals the size only if the message ends with
    // CRLF.
    EXPECT_EQ(start, m.size()) << "the message does not end with CRLF";
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] == '\n') {
            // Every LF must be the second half of a CRLF.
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
        // Adding 10 skips the =?utf-8?b? prefix; the payload then runs up to the last ?=.
        const size_t open = lines[k].find("=?utf-8?b?") + 10;
        const std::string word = base64_decode(lines[k].substr(open, lines[k].rfind("?=") - open));
        // Each encoded word must hold whole characters on its own.
        EXPECT_TRUE(complete_utf8(word)) << lines[k];
        decoded += word;
    }
    EXPECT_EQ(decoded, subject);
    // Six lines follow the subject: From, To, three MIME headers, and the blank line that ends the
    // header block.
    ASSERT_GE(lines.size(), i + 6);
    EXPECT_EQ(lines[i], "From: bot@velmora.test");
    EXPECT_EQ(lines[i + 1], "To: ops@velmora.test");
    EXPECT_EQ(lines[i + 2], "MIME-Version: 1.0");
    EXPECT_EQ(lines[i + 3], "Content-Type: text/plain; charset=utf-8");
    EXPECT_EQ(lines[i + 4], "Content-Transfer-Encoding: base64");
    EXPECT_EQ(lines[i + 5], "");

    // A CR or LF inside From or To would add a header such as Bcc, so both calls must throw.
    EXPECT_THROW(build_text_message("s", "bot@velmora.test\r\nBcc: x@evil.test", "ops@velmora.test", ""), SmtpError);
    EXPECT_THROW(build_text_message("s", "bot@velmora.test", "ops@velmora.test\nBcc: x@evil.test", ""), SmtpError);
}

// A header's value as an RFC 2047 reader shows it: unfolded, encoded words decoded, and the
// blank between two encoded words dropped. Two encoded words may meet only after a blank of
// the text: a reader that keeps the blank between them must not tear a word in two.
std::string read_header(const std::string& message, const std::string& name) {
    // The leading CRLF lets the first header match the same "CRLF name: " search as the others.
    // The substring keeps the header block up to and including the CRLF before the blank line.
    const std::string head = "\r\n" + message.substr(0, message.find("\r\n\r\n") + 2);
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<missing>";
    // Skips the CR, LF, name, colon and blank: the name's length plus 4.
    at += name.size() + 4;
    std::string value;
    // Unfolds the value. After a CRLF followed by a space, the next chunk starts 3 bytes on, past
    // CR, LF and the space, and is joined with one blank.
    for (size_t end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 3) {
        value += head.substr(at, end - at);
        // The first line that does not start with a space belongs to the next header, so unfolding
        // stops.
        if (end + 2 >= head.size() || head[end + 2] != ' ') break;
        value += ' ';
    }
    std::string out;
    bool last_encoded = false;
    std::istringstream words(value);
    for (std::string w; words >> w;) {
        // More than 12 characters means at least one payload character between the prefix and ?=.
        const bool encoded = w.rfind("=?utf-8?b?", 0) == 0 && w.size() > 12 && w.ends_with("?=");
        // Words are joined with a blank except between two encoded words, where RFC 2047 drops the
        // blank.
        if (!out.empty() && !(encoded && last_encoded)) out += ' ';
        if (encoded) {
            if (last_encoded) {
                // Between two encoded words, the text so far must already end with a blank carried
                // inside the first word; otherwise a name split across words would lose its
                // spacing.
                EXPECT_EQ(out.back(), ' ') << "a word torn between two encoded words: " << out;
            }
            // The payload lies between the 10-character prefix and the 2-character ?=.
            const std::string text = base64_decode(w.substr(10, w.size() - 12));
            EXPECT_TRUE(complete_utf8(text)) << w;
            out += text;
        } else {
            out += w;
        }
        last_encoded = encoded;
    }
    return out;
}

// Non-ASCII display names must be encoded so the header stays ASCII, yet must read back exactly as
// typed. A quoted name that is encoded reads back without its quotes, while a quoted ASCII name
// keeps them. A name too long for one encoded word spans several.
TEST(SmtpMessage, DisplayNamesAreReadBackAsTyped) {
    const std::string long_run = "Ærøskøbing Ålesund Østfold Ærøskøbing Ålesund Østfold Ærøskøbing Ålesund";
    struct Case {
        const char* name;
        std::string from, to, want_from, want_to;
    };
    const Case cases[] = {
        {"names in both", "Zoë Bot <bot@velmora.test>", "Renée Dupont <renee@velmora.test>, ops@velmora.test",
         "Zoë Bot <bot@velmora.test>", "Renée Dupont <renee@velmora.test>, ops@velmora.test"},
        {"a quoted name with a comma, an ASCII name kept as typed", "bot@velmora.test",
         R"("Dupont, Renée" <renee@velmora.test>, "Ops, Desk" <ops@velmora.test>)", "bot@velmora.test",
         R"(Dupont, Renée <renee@velmora.test>, "Ops, Desk" <ops@velmora.test>)"},
        {"a name longer than one encoded word", long_run + " <bot@velmora.test>",
         "ops@velmora.test, " + long_run + " <a@velmora.test>", long_run + " <bot@velmora.test>",
         "ops@velmora.test, " + long_run + " <a@velmora.test>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string m = build_text_message("s", c.from, c.to, "body");
        EXPECT_EQ(read_header(m, "From"), c.want_from);
        EXPECT_EQ(read_header(m, "To"), c.want_to);
        const std::string head = m.substr(0, m.find("\r\n\r\n"));
        // Every header byte must be ASCII, so non-ASCII names can only survive as encoded words.
        for (unsigned char ch : head) ASSERT_LT(ch, 0x80) << head;
        std::istringstream in(head);
        for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 77u) << line;  // 76 and the CR
    }
    // Non-ASCII inside an address itself, in its local part or its domain, cannot be encoded and
    // must throw.
    EXPECT_THROW(build_text_message("s", "bot@velmora.test", "Renée <renée@velmora.test>", ""), SmtpError);
    EXPECT_THROW(build_text_message("s", "Zoë <bot@velmorä.test>", "ops@velmora.test", ""), SmtpError);
}

// A TCP port that accepts connections (the kernel completes them) but never says a word.
class SilentListener {
public:
    // Binding loopback with port 0 lets the kernel choose a free port, which getsockname then
    // reads back. A failure in socket, bind, listen or getsockname throws.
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

// Builds a loopback server description with a fixed user and password. The port is passed through
// unchanged, so 0 reaches the client's default-port rule.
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

// Returns the text of the SmtpError that f throws. If f returns normally, it records a test
// failure and yields an empty string. Exceptions of any other type propagate to gtest.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const SmtpError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

// With a 1 s time-out, both security modes must fail within 0.9 to 5 s with an error naming a
// time-out, since the listener never answers.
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
        // "imeout" matches both "Timeout" and "timeout".
        EXPECT_NE(error.find("imeout"), std::string::npos) << error;
    }
}

// Through stall_data, the fake implicit-TLS server never confirms the message after DATA. The send
// must fail after one 1 s time-out, with an error that names the time-out and omits the password.
// The client must still end the dialogue with QUIT.
TEST(SmtpTimeOut, ServerThatNeverConfirmsTheMessageIsGivenUpOn) {
    FakeSmtpServer::Options o;
    o.mode = FakeSmtpServer::Mode::implicit_tls;
    o.cert = test_pki().server_cert;
    o.key = test_pki().server_key;
    o.stall_data = true;
    FakeSmtpServer server(o);
    const auto start = std::chrono::steady_clock::now();
    SmtpServer s = server_at(server.port(), SmtpSecurity::implicit_tls, 1.0);
    // Credentials are taken from the fake server's options, so login succeeds and the stall after
    // DATA is reached.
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
    // The last six bytes received must be the QUIT command and its CRLF.
    EXPECT_EQ(said.substr(said.size() - 6), "QUIT\r\n") << said;
}

}  // namespace

namespace {

// Port 0 must become 465 for implicit TLS and 25 for STARTTLS. The trailing blank in each expected
// text stops a longer port such as 4650 from matching.
TEST(SmtpPort, ZeroMeansTheStandardPortOfTheMode) {
    // Whatever runs on these loopback ports cannot pass the test CA's check, so each send
    // fails, naming the address it tried.
    const std::pair<SmtpSecurity, const char*> cases[] = {{SmtpSecurity::implicit_tls, "127.0.0.1:465 "},
                                                          {SmtpSecurity::starttls, "127.0.0.1:25 "}};
    for (const auto& [security, want] : cases) {
        SCOPED_TRACE(want);
        // security is copied into the capture because a structured binding cannot be captured by a
        // lambda before C++20.
        const std::string error = failure_of([&, security = security] {
            SmtpClient(test_pki().ca_cert)
                .send(server_at(0, security, 1.0), "bot@velmora.test", {"ops@velmora.test"}, "x\r\n");
        });
        EXPECT_NE(error.find(want), std::string::npos) << error;
    }
}

}  // namespace
