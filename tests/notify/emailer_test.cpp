/*
 * Tests EmailSender in two parts: from_settings, which turns the settings form into host, port,
 * TLS mode and trimmed credentials, and send, run against FakeSmtpServer on loopback in implicit
 * TLS, STARTTLS or plain mode. Each send test builds a server with server_options, points a sender
 * at it with sender_for, sends, and waits for the connection to close. It then checks the messages
 * as decoded by the server's MIME parser, the raw bytes, and the client's side of the dialogue as
 * "data" events. send_error wraps a send that must fail and checks that its text never shows the
 * password. Each send is given the test CA file from test_pki().
 */
#include "notify/emailer.h"

#include "tests/fakes/smtp/fake_smtp_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

using velmora::EmailSender;
using velmora::Json;
using velmora::Settings;
using velmora::testing::FakeSmtpServer;
using velmora::testing::test_pki;
using velmora::testing::unused_port;
using Mode = FakeSmtpServer::Mode;

namespace {

// ---- building a sender from the settings ---------------------------------------------------

TEST(EmailSenderFromSettings, PresetsFillOnlyWhatTheFormLeavesOut) {
    // Provider, host, port and SSL box are the form's values; the want_ fields are what the sender
    // must end with.
    struct Case {
        const char* name;
        std::string provider, host;
        long long port;
        bool ssl_box;
        std::string want_host;
        long long want_port;
        bool want_secure;
    };
    // A known provider, matched in any case but not trimmed, sets the TLS mode whatever the SSL
    // box says, and fills host or port only where the form left them empty or 0. A custom, empty
    // or unknown provider takes everything from the form. " gmail" with its leading blank counts
    // as unknown.
    const Case cases[] = {
        {"gmail, nothing typed, SSL box cleared", "gmail", "", 0, false, "smtp.gmail.com", 465, true},
        {"Outlook with a capital O and port 2525", "Outlook", "", 2525, true, "smtp.office365.com", 2525, false},
        {"yahoo with a host typed", "yahoo", "mail.example.org", 0, false, "mail.example.org", 465, true},
        {"yahoo with a port typed", "YAHOO", "", 587, false, "smtp.mail.yahoo.com", 587, true},
        {"custom, nothing typed, SSL box set", "custom", "", 0, true, "", 0, true},
        {"custom, SSL box cleared, port 0", "custom", "", 0, false, "", 0, false},
        {"empty provider counts as custom", "", "mail.example.org", 2600, false, "mail.example.org", 2600, false},
        {"host trimmed, provider not", " gmail", "  mail.example.org\t", 0, false, "mail.example.org", 0, false},
        {"unknown provider uses the form", "fastmail", "smtp.fastmail.com", 465, true, "smtp.fastmail.com", 465, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.email_provider = c.provider;
        s.smtp_host = c.host;
        s.smtp_port = c.port;
        s.smtp_secure = c.ssl_box;
        // The blanks and tab show that user, password and recipients are trimmed at the ends while
        // the ", " between recipients is kept.
        s.smtp_user = " bot@velmora.test ";
        s.smtp_pass = "\tpw ";
        s.mail_to = " ops@velmora.test, desk@velmora.test ";
        const EmailSender e = EmailSender::from_settings(s);
        EXPECT_EQ(e.host, c.want_host);
        EXPECT_EQ(e.port, c.want_port);
        EXPECT_EQ(e.secure, c.want_secure);
        EXPECT_EQ(e.user, "bot@velmora.test");
        EXPECT_EQ(e.password, "pw");
        EXPECT_EQ(e.mail_to, "ops@velmora.test, desk@velmora.test");
    }
}

// ---- sending to a real SMTP server on 127.0.0.1 --------------------------------------------

class EmailSenderSend : public ::testing::Test {
protected:
    static FakeSmtpServer::Options server_options(Mode mode, bool right_host = true) {
        FakeSmtpServer::Options o;
        o.mode = mode;
        // right_host false picks the certificate made for another host name, for the host-name
        // checks.
        o.cert = right_host ? test_pki().server_cert : test_pki().other_host_cert;
        o.key = right_host ? test_pki().server_key : test_pki().other_host_key;
        return o;
    }

    static EmailSender sender_for(const FakeSmtpServer& server, std::string mail_to = "ops@velmora.test") {
        const auto& o = server.options();
        // The sender uses implicit TLS exactly when the server does, and otherwise expects
        // STARTTLS; it takes the server's own user and password, so login succeeds unless a test
        // changes them.
        return EmailSender("127.0.0.1", server.port(), o.mode == Mode::implicit_tls, o.user, o.password,
                           std::move(mail_to));
    }

    // The failure text of a send that must fail; it must never show a password.
    static std::string send_error(const EmailSender& sender, const std::string& ca_file) {
        // Only std::runtime_error is caught; another exception type propagates and fails the test,
        // and a send that returns records a failure and yields "".
        try {
            sender.send("Subject", "Body", ca_file);
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_FALSE(text.empty());
            // The check is skipped for an empty password because find("") always matches at 0.
            if (!sender.password.empty()) {
                EXPECT_EQ(text.find(sender.password), std::string::npos) << text;
            }
            return text;
        }
        ADD_FAILURE() << "the send succeeded";
        return {};
    }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }

    // rfind from position 0 can only match at the start, so this is a prefix test.
    static bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

    const std::string ca = test_pki().ca_cert;
};

TEST_F(EmailSenderSend, ImplicitTlsDeliversTheMessageAsWritten) {
    FakeSmtpServer server(server_options(Mode::implicit_tls));
    const EmailSender sender = sender_for(server);
    sender.send("Test Email — Velmora Drivix", "Ciao 👋\nTrade opened 🚀\n", ca);

    // The server records events as the dialogue goes, so reading before the close could miss the
    // message.
    ASSERT_TRUE(server.wait_closed());
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    const Json& m = messages[0];
    // The login name, the envelope sender and the Sender header all equal the configured user.
    EXPECT_EQ(m["login"], sender.user);
    EXPECT_EQ(m["mail_from"], sender.user);
    EXPECT_EQ(m["rcpt_tos"], Json::array({"ops@velmora.test"}));
    EXPECT_EQ(m["subject"], "Test Email — Velmora Drivix");
    EXPECT_EQ(m["sender"], sender.user);
    EXPECT_EQ(m["to"], "ops@velmora.test");
    EXPECT_EQ(m["content_type"], "text/plain");
    EXPECT_EQ(m["charset"], "utf-8");
    // The LF line ends arrive as CRLF.
    EXPECT_EQ(m["body"], "Ciao 👋\r\nTrade opened 🚀\r\n");
    const Json names = m["header_names"];
    // Subject, From and To must come first in that order; the MIME headers may appear anywhere
    // after them.
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(names[0], "Subject");
    EXPECT_EQ(names[1], "From");
    EXPECT_EQ(names[2], "To");
    for (const char* h : {"MIME-Version", "Content-Type", "Content-Transfer-Encoding"})
        EXPECT_NE(std::find(names.begin(), names.end(), h), names.end()) << h;

    // On the wire: CRLF line ends only, headers in ASCII (the dash as an encoded word).
    const std::string raw = m["raw"];
    // Every LF must follow a CR; the i > 0 check keeps raw[i - 1] in range.
    for (size_t i = raw.find('\n'); i != std::string::npos; i = raw.find('\n', i + 1))
        ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare LF at " << i;
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    // The head runs up to the first empty line, and all its bytes below 0x80 prove the non-ASCII
    // subject was encoded.
    for (unsigned char c : head) ASSERT_LT(c, 0x80) << head;

    // The whole dialogue went over TLS, logged in, and ended with QUIT.
    for (const auto& e : server.events()) {
        if (e.kind == "data") {
            EXPECT_TRUE(e.tls) << e.text;
        }
    }
    const auto said = lines(server.received());
    ASSERT_FALSE(said.empty());
    // getline splits on LF only, so each line keeps its CR, hence "QUIT\r".
    EXPECT_TRUE(starts_with(said[0], "EHLO")) << said[0];
    EXPECT_EQ(said.back(), "QUIT\r");
}

TEST_F(EmailSenderSend, StartTlsUpgradesBeforeLoginAndMail) {
    FakeSmtpServer server(server_options(Mode::starttls));
    sender_for(server).send("Notice", "Position opened.", ca);

    ASSERT_TRUE(server.wait_closed());
    ASSERT_EQ(server.messages().size(), 1u);
    EXPECT_EQ(server.messages()[0]["body"], "Position opened.\r\n");
    std::string clear, secured;
    // The "data" events are split by their TLS flag: the clear part must hold only EHLO and
    // STARTTLS, and AUTH and MAIL must come after the upgrade.
    for (const auto& e : server.events())
        if (e.kind == "data") (e.tls ? secured : clear) += e.text;
    const auto clear_lines = lines(clear);
    ASSERT_EQ(clear_lines.size(), 2u) << clear;
    EXPECT_TRUE(starts_with(clear_lines[0], "EHLO")) << clear;
    EXPECT_EQ(clear_lines[1], "STARTTLS\r");
    EXPECT_NE(secured.find("AUTH "), std::string::npos);
    EXPECT_NE(secured.find("MAIL FROM:<bot@velmora.test>"), std::string::npos);
    EXPECT_EQ(lines(secured).back(), "QUIT\r");
}

TEST_F(EmailSenderSend, ServerWithoutStartTlsGetsNoLoginInTheClear) {
    // This server offers AUTH in the clear, as one whose STARTTLS was stripped would.
    FakeSmtpServer server(server_options(Mode::plain));
    // This server offers AUTH without TLS; the sender must refuse, with an error naming STARTTLS.
    const std::string error = send_error(sender_for(server), ca);
    EXPECT_NE(error.find("STARTTLS"), std::string::npos) << error;

    ASSERT_TRUE(server.wait_closed());
    EXPECT_TRUE(server.messages().empty());
    // In the clear, the client may only greet and quit, so no AUTH or MAIL line may appear.
    for (const auto& line : lines(server.received()))
        EXPECT_TRUE(starts_with(line, "EHLO") || starts_with(line, "HELO") || line == "QUIT\r") << line;
}

TEST_F(EmailSenderSend, WrongPasswordBringsTheServersRefusalAndQuit) {
    for (const Mode mode : {Mode::implicit_tls, Mode::starttls}) {
        SCOPED_TRACE(mode == Mode::implicit_tls ? "implicit TLS" : "STARTTLS");
        FakeSmtpServer server(server_options(mode));
        EmailSender sender = sender_for(server);
        // The error must carry the server's 535 reply. send_error checks it for the sender's
        // password, and the next check does the same for the server's real one.
        sender.password = "not-the-password";
        const std::string error = send_error(sender, ca);
        EXPECT_NE(error.find("535 5.7.8 Authentication credentials invalid"), std::string::npos) << error;
        EXPECT_EQ(error.find(server.options().password), std::string::npos) << error;

        ASSERT_TRUE(server.wait_closed());
        EXPECT_TRUE(server.messages().empty());
        const auto said = lines(server.received());
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back(), "QUIT\r");
        // No MAIL may follow a failed login.
        for (const auto& line : said) EXPECT_FALSE(starts_with(line, "MAIL")) << line;
    }
}

TEST_F(EmailSenderSend, RecipientRefusedOrAnsweredWithNonsenseBringsTheTextAndQuit) {
    struct Case {
        const char* name;
        std::vector<std::string> refuse, garble, want;
    };
    // The second of two recipients is refused with 550 or answered with a line that is no SMTP
    // reply. The error must name the address and reply text, or the malformed line.
    const Case cases[] = {
        {"refused", {"gone@velmora.test"}, {}, {"gone@velmora.test", "550 5.1.1 No such user here"}},
        {"a line that is no SMTP reply", {}, {"gone@velmora.test"}, {"malformed reply: Recipient? Fine by me"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = server_options(Mode::implicit_tls);
        options.refuse_rcpt = c.refuse;
        options.garble_rcpt = c.garble;
        FakeSmtpServer server(options);
        const std::string error = send_error(sender_for(server, "ops@velmora.test, gone@velmora.test"), ca);
        for (const auto& want : c.want) EXPECT_NE(error.find(want), std::string::npos) << error;

        ASSERT_TRUE(server.wait_closed());
        EXPECT_TRUE(server.messages().empty());
        const auto said = lines(server.received());
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back(), "QUIT\r");
        // DATA is never sent, so one failing recipient stops the whole message even though the
        // first was accepted.
        for (const auto& line : said) EXPECT_NE(line, "DATA\r");
    }
}

TEST_F(EmailSenderSend, LogsInWithTheMethodTheServerOffers) {
    // User name and password differ, so a method that sends one for the other is refused.
    for (const char* method : {"PLAIN", "LOGIN"}) {
        SCOPED_TRACE(method);
        auto options = server_options(Mode::starttls);
        // Only this mechanism is offered, so the recorded AUTH line shows the one used and the
        // login shows it sent the right fields.
        options.offer_auth = {method};
        FakeSmtpServer server(options);
        sender_for(server).send("Login", "Logged in.", ca);

        ASSERT_TRUE(server.wait_closed());
        const auto messages = server.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]["login"], options.user);
        EXPECT_NE(server.received().find("AUTH " + std::string(method)), std::string::npos) << server.received();
    }
}

TEST_F(EmailSenderSend, ServerCertificateIsCheckedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        Mode mode;
        std::string cert, key, ca_file;
    };
    const auto& pki = test_pki();
    // Case one sends with no CA file, so only system roots are trusted and the test CA is not; the
    // others present a certificate for another name or a self-signed one. Every error must mention
    // SSL.
    const Case cases[] = {
        {"system roots by default", Mode::implicit_tls, pki.server_cert, pki.server_key, ""},
        {"certificate for another host name", Mode::implicit_tls, pki.other_host_cert, pki.other_host_key, ca},
        {"self-signed certificate", Mode::implicit_tls, pki.self_signed_cert, pki.self_signed_key, ca},
        {"STARTTLS, certificate for another host name", Mode::starttls, pki.other_host_cert, pki.other_host_key, ca},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSmtpServer::Options o;
        o.mode = c.mode;
        o.cert = c.cert;
        o.key = c.key;
        FakeSmtpServer server(o);
        const std::string error = send_error(sender_for(server), c.ca_file);
        EXPECT_NE(error.find("SSL"), std::string::npos) << error;

        // Under implicit TLS a handshake the client refuses may never become a session on the
        // server's side; the TCP accept is what it surely saw.
        ASSERT_TRUE(c.mode == Mode::starttls ? server.wait_closed() : server.wait_for("accept"));
        EXPECT_TRUE(server.messages().empty());
        for (const auto& e : server.events()) {
            if (e.kind == "data") {
                // No "data" event may have the TLS flag, so nothing crossed the refused session;
                // AUTH is absent from the clear text too.
                EXPECT_FALSE(e.tls) << "data after the handshake: " << e.text;
            }
        }
        EXPECT_EQ(server.received().find("AUTH"), std::string::npos);
    }
}

TEST_F(EmailSenderSend, EveryRecipientGetsTheMessage) {
    FakeSmtpServer server(server_options(Mode::starttls));
    // The envelope gets only the two addresses, while the To header keeps the text as typed,
    // display name included.
    sender_for(server, "ops@velmora.test, Desk <desk@velmora.test>").send("Two", "Both of you.", ca);

    ASSERT_TRUE(server.wait_closed());
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["rcpt_tos"], Json::array({"ops@velmora.test", "desk@velmora.test"}));
    const std::string raw = messages[0]["raw"];
    EXPECT_NE(raw.find("\r\nTo: ops@velmora.test, Desk <desk@velmora.test>\r\n"), std::string::npos) << raw;
}

TEST_F(EmailSenderSend, DisplayNamesThatAreNotAsciiGoOutAsEncodedWords) {
    using Boxes = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::string user, mail_to;
        Boxes want_from, want_to;
    };
    // This name is too long for one encoded word on a header line, so it forces folding.
    const std::string long_name = "Zoë Ångström-Øverland, Desk of Cross-Margin Operations at Velmora";
    const Case cases[] = {
        {"names in From and To",
         "Zoë Bot <bot@velmora.test>",
         "Renée Dupont <renee@velmora.test>, ops@velmora.test",
         {{"Zoë Bot", "bot@velmora.test"}},
         {{"Renée Dupont", "renee@velmora.test"}, {"", "ops@velmora.test"}}},
        {"quoted names, a comma and a quote inside",
         "bot@velmora.test",
         R"("Dupont, Renée" <renee@velmora.test>, "Ops \"Desk\"" <ops@velmora.test>)",
         {{"", "bot@velmora.test"}},
         {{"Dupont, Renée", "renee@velmora.test"}, {R"(Ops "Desk")", "ops@velmora.test"}}},
        {"a name too long for one line",
         "\"" + long_name + "\" <bot@velmora.test>",
         "ops@velmora.test, \"" + long_name + "\" <renee@velmora.test>",
         {{long_name, "bot@velmora.test"}},
         {{"", "ops@velmora.test"}, {long_name, "renee@velmora.test"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = server_options(Mode::implicit_tls);
        options.user = c.user;  // the login name is the From text as typed
        FakeSmtpServer server(options);
        sender_for(server, c.mail_to).send("Names", "Hello.", ca);

        ASSERT_TRUE(server.wait_closed());
        const auto messages = server.messages();
        ASSERT_EQ(messages.size(), 1u);
        const Json& m = messages[0];
        // Each mailbox is a (display name, address) pair as the server parsed it, with an empty
        // name for a bare address.
        EXPECT_EQ(m["from_mailboxes"].get<Boxes>(), c.want_from);
        EXPECT_EQ(m["to_mailboxes"].get<Boxes>(), c.want_to);
        // The envelope sender is the From address without its display name.
        EXPECT_EQ(m["mail_from"], c.want_from[0].second);
        std::vector<std::string> rcpts;
        for (const auto& box : c.want_to) rcpts.push_back(box.second);
        EXPECT_EQ(m["rcpt_tos"].get<std::vector<std::string>>(), rcpts);

        const std::string raw = m["raw"];
        const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
        for (unsigned char ch : head) ASSERT_LT(ch, 0x80) << head;
        // Lines are split on LF, so each length includes the CR.
        for (const auto& line : lines(head)) EXPECT_LE(line.size(), 77u) << line;  // 76 and the CR
    }
}

TEST_F(EmailSenderSend, SubjectAndBodyArriveIntact) {
    struct Case {
        const char* name;
        std::string subject, body, want_body;
    };
    // The cases check that a long mixed subject is split, that lines starting with a dot come back
    // unchanged, and that CR-only and mixed line ends become CRLF. They also check that an ASCII
    // subject resembling an encoded word stays as typed, and that an empty body stays empty with
    // no CRLF added.
    const Case cases[] = {
        {"dash in the subject, emoji in the body", "Test Email — Velmora Drivix", "Velmora Drivix test ✅🚀\nsecond line",
         "Velmora Drivix test ✅🚀\r\nsecond line\r\n"},
        {"long subject of mixed characters, split between words",
         "✅ OPEN LONG BTCUSDC — qty 0.00123 @ 64250.5 — SL 63736.5 — TP 0 — Velmora Drivix ✅ èàù €",
         "ASCII only\n.line starting with a dot\n..and two\n.\nend",
         "ASCII only\r\n.line starting with a dot\r\n"
         "..and two\r\n.\r\nend\r\n"},
        {"ASCII subject that looks like an encoded word", "=?utf-8?b?SGk=?= stays as typed", "mixed\r\nline\rends\n",
         "mixed\r\nline\r\nends\r\n"},
        {"empty subject and body", "", "", ""},
    };
    // One server takes all four sends; each send opens its own connection, so four closes are
    // awaited and the messages come back in sending order.
    FakeSmtpServer server(server_options(Mode::implicit_tls));
    for (const auto& c : cases) sender_for(server).send(c.subject, c.body, ca);

    ASSERT_TRUE(server.wait_closed(std::size(cases)));
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(messages[i]["subject"], cases[i].subject);
        EXPECT_EQ(messages[i]["body"], cases[i].want_body);
        const std::string raw = messages[i]["raw"];
        // Each raw line, CR included, may be at most 78 characters.
        for (const auto& line : lines(raw)) EXPECT_LE(line.size(), 78u) << line;
    }
}

TEST_F(EmailSenderSend, UnreachablePortFailsWithinTheTimeOut) {
    const int port = unused_port();
    for (const bool secure : {true, false}) {
        SCOPED_TRACE(secure ? "implicit TLS" : "STARTTLS");
        const EmailSender sender("127.0.0.1", port, secure, "bot@velmora.test", "pw", "ops@velmora.test");
        const auto start = std::chrono::steady_clock::now();
        const std::string error = send_error(sender, ca);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_NE(error.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << error;
        EXPECT_NE(error.find("connect"), std::string::npos) << error;
    }
}

TEST_F(EmailSenderSend, BadInputFailsWithAClearTextBeforeConnecting) {
    // The server exists only to supply a real port and credentials; its empty event list at the
    // end shows that every case failed before connecting.
    FakeSmtpServer server(server_options(Mode::implicit_tls));
    struct Case {
        const char* name;
        std::string host, user, password, mail_to;
        long long port;
        const char* want;
    };
    const std::string user = server.options().user, pw = server.options().password;
    const long long port = server.port();
    // A host carrying a port, a port above 65535, and a CR LF in the recipients or user are all
    // refused, so no extra header line can be formed. Non-ASCII addresses are refused, while the
    // earlier test shows that non-ASCII display names are accepted.
    const Case cases[] = {
        {"empty host", "", user, pw, "ops@velmora.test", port, "no SMTP server host"},
        {"host with a port", "127.0.0.1:465", user, pw, "ops@velmora.test", port, "invalid SMTP server host"},
        {"port out of range", "127.0.0.1", user, pw, "ops@velmora.test", 70000, "invalid SMTP port 70000"},
        {"empty user", "127.0.0.1", "", pw, "ops@velmora.test", port, "needs a user name and a password"},
        {"empty password", "127.0.0.1", user, "", "ops@velmora.test", port, "needs a user name and a password"},
        {"no recipient", "127.0.0.1", user, pw, "", port, "no recipient address"},
        {"only blanks and commas", "127.0.0.1", user, pw, " , ,", port, "no recipient address"},
        {"no address", "127.0.0.1", user, pw, "ops", port, "invalid recipient address \"ops\""},
        {"two addresses without a comma", "127.0.0.1", user, pw, "ops@velmora.test desk@velmora.test", port,
         "invalid recipient address"},
        {"a line break in the recipients", "127.0.0.1", user, pw, "ops@velmora.test\r\nBcc: x@evil.test", port,
         "invalid recipient address"},
        {"a line break in the user", "127.0.0.1", user + "\r\nBcc: x@evil.test", pw, "ops@velmora.test", port,
         "control characters"},
        {"a recipient address that is not ASCII", "127.0.0.1", user, pw, "Renée <renée@velmora.test>", port,
         "the recipient address \"renée@velmora.test\" is not ASCII"},
        {"a recipient domain that is not ASCII", "127.0.0.1", user, pw, "ops@velmorä.test", port,
         "the recipient address \"ops@velmorä.test\" is not ASCII"},
        {"a sender address that is not ASCII", "127.0.0.1", "Zoë <zoë@velmora.test>", pw, "ops@velmora.test", port,
         "the sender address \"zoë@velmora.test\" is not ASCII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EmailSender sender(c.host, c.port, true, c.user, c.password, c.mail_to);
        const std::string error = send_error(sender, ca);
        EXPECT_NE(error.find(c.want), std::string::npos) << error;
    }
    EXPECT_TRUE(server.events().empty()) << "a connection was opened";
}

}  // namespace
