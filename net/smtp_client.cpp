#include "net/smtp_client.h"

#include "net/curl_common.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velmora::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCrlf = "\r\n";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Foreign or user text quoted in an error message: one line, bounded.
std::string quoted(std::string_view s, size_t max = 300) {
    std::string out;
    for (char c : s.substr(0, max)) out += is_control(static_cast<unsigned char>(c)) ? '?' : c;
    if (s.size() > max) out += "...";
    return out;
}

std::string base64(std::string_view in) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i < in.size()) {
        const bool two = i + 1 < in.size();
        const unsigned v =
            (static_cast<unsigned char>(in[i]) << 16) | (two ? static_cast<unsigned char>(in[i + 1]) << 8 : 0U);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += two ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Every line end (CRLF, bare LF, bare CR) as CRLF: bare ones are not allowed on the wire.
std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += kCrlf;
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (text[i] == '\n') {
            out += kCrlf;
        } else {
            out += text[i];
        }
    }
    return out;
}

// RFC 2047 "B" encoded words, folded so that no header line passes 76 characters; each word
// holds whole UTF-8 characters, as decoders require.
std::string encoded_words(std::string_view text) {
    constexpr size_t chunk = 39;  // 52 base64 characters, 64 with the =?utf-8?b? frame
    std::string out;
    while (!text.empty()) {
        size_t cut = std::min(chunk, text.size());
        if (cut < text.size()) {
            size_t back = cut;
            while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
            if (back > 0) cut = back;
        }
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?" + base64(text.substr(0, cut)) + "?=";
        text.remove_prefix(cut);
    }
    return out;
}

std::string subject_text(std::string_view subject) {
    const bool plain = subject.size() <= 60 && subject.find("=?") == std::string_view::npos &&
                       std::all_of(subject.begin(), subject.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    return plain ? std::string(subject) : encoded_words(subject);
}

bool is_plain_address(std::string_view a) {
    const size_t at = a.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
    return std::none_of(a.begin(), a.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return is_control(u) || c == ' ' || c == '<' || c == '>' || c == ',' || c == ';' || c == '(' || c == ')';
    });
}

// ---- the dialogue after curl has connected -----------------------------------------------

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // without the code and separator

    std::string text() const {
        std::string t = std::to_string(code);
        for (const auto& l : lines) {
            if (l.empty()) continue;
            t += ' ';
            t += l;
        }
        return quoted(t);
    }
};

// Splits server lines into replies; false while a multi-line reply is still open.
bool add_reply_line(std::string line, Reply& reply) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        throw SmtpError("the SMTP server sent a malformed reply: " + quoted(line));
    reply.code = std::stoi(line.substr(0, 3));
    reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    return line.size() == 3 || line[3] == ' ';
}

// Collects what the server said while curl ran the greeting, EHLO and STARTTLS. Only
// incoming lines are looked at, so nothing the client sends can end up anywhere.
struct HandshakeLog {
    std::string partial;
    std::vector<Reply> replies;
    Reply open;
};

int handshake_debug_cb(CURL*, curl_infotype type, char* data, size_t size, void* userp) noexcept {
    if (type != CURLINFO_HEADER_IN) return 0;
    try {
        auto* log = static_cast<HandshakeLog*>(userp);
        log->partial.append(data, size);
        size_t nl;
        while ((nl = log->partial.find('\n')) != std::string::npos) {
            std::string line = log->partial.substr(0, nl);
            log->partial.erase(0, nl + 1);
            if (add_reply_line(std::move(line), log->open)) {
                log->replies.push_back(std::move(log->open));
                log->open = Reply{};
            }
        }
    } catch (...) {
        // A garbled greeting shows up as curl's own error; nothing to add here.
    }
    return 0;
}

class Session {
public:
    Session(CURL* handle, double timeout_s)
        : _h(handle), _timeout(std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout_s * 1000.0)))),
          _timeout_s(timeout_s) {}

    // Each write and each reply must be done within the time-out, however the server
    // trickles: the caller is never held longer than that per step.
    void write(std::string_view data) {
        const auto deadline = Clock::now() + _timeout;
        while (!data.empty()) {
            size_t sent = 0;
            const CURLcode rc = curl_easy_send(_h, data.data(), data.size(), &sent);
            if (rc == CURLE_AGAIN) {
                if (!wait(POLLOUT, deadline)) {
                    _link = Link::gone;  // nothing more gets through
                    throw SmtpError(timed_out("sending to the SMTP server"));
                }
                continue;
            }
            if (rc != CURLE_OK) {
                _link = Link::gone;
                throw SmtpError("sending to the SMTP server failed: " + detail::curl_error_text(rc, nullptr));
            }
            data.remove_prefix(sent);
        }
    }

    // `what` names the command in error texts; it never carries credentials.
    Reply read_reply(std::string_view what) {
        const auto deadline = Clock::now() + _timeout;
        Reply reply;
        for (;;) {
            size_t nl;
            while ((nl = _in.find('\n')) != std::string::npos) {
                std::string line = _in.substr(0, nl);
                _in.erase(0, nl + 1);
                if (add_reply_line(std::move(line), reply)) return reply;
            }
            if (_in.size() > 64 * 1024)
                throw SmtpError("the SMTP server's reply to " + std::string(what) + " is too long");
            char buf[4096];
            size_t got = 0;
            const CURLcode rc = curl_easy_recv(_h, buf, sizeof buf, &got);
            if (rc == CURLE_AGAIN) {
                if (!wait(POLLIN, deadline)) {
                    _link = Link::silent;
                    throw SmtpError(timed_out("the SMTP server's reply to " + std::string(what)));
                }
                continue;
            }
            if (rc != CURLE_OK || got == 0) {
                _link = Link::gone;
                if (got == 0 && rc == CURLE_OK)
                    throw SmtpError("the SMTP server closed the connection before its reply to " + std::string(what));
                throw SmtpError("reading the SMTP server's reply to " + std::string(what) +
                                " failed: " + detail::curl_error_text(rc, nullptr));
            }
            _in.append(buf, got);
        }
    }

    Reply command(const std::string& line, std::string_view what) {
        write(line + std::string(kCrlf));
        return read_reply(what);
    }

    // Ends the dialogue while the connection stands; the outcome no longer matters to the
    // caller. A server that already let a reply time out is not waited for a second time.
    void quit() noexcept {
        try {
            if (_link == Link::gone) return;
            write("QUIT\r\n");
            if (_link == Link::up) read_reply("QUIT");
        } catch (...) {
        }
    }

private:
    bool wait(short events, Clock::time_point deadline) {
        curl_socket_t sock = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(_h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
            _link = Link::gone;
            throw SmtpError("the SMTP connection is gone");
        }
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{sock, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0) return true;  // ready, or an error the next call reports
            if (n < 0 && errno != EINTR) {
                _link = Link::gone;
                throw SmtpError(std::string("waiting on the SMTP connection failed: ") + std::strerror(errno));
            }
        }
    }

    enum class Link {
        up,
        silent,  // a reply did not come in time
        gone,    // closed, broken or clogged: nothing more can be said
    };

    std::string timed_out(const std::string& what) const {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", _timeout_s);
        return "timed out after " + std::string(secs) + " s waiting for " + what;
    }

    CURL* _h;
    std::chrono::milliseconds _timeout;
    double _timeout_s;
    std::string _in;
    Link _link = Link::up;
};

void expect(const Reply& reply, std::initializer_list<int> codes, const std::string& step) {
    if (std::find(codes.begin(), codes.end(), reply.code) == codes.end())
        throw SmtpError("the SMTP server refused " + step + ": " + reply.text());
}

std::vector<std::string> auth_mechanisms(const Reply& ehlo) {
    std::vector<std::string> out;
    for (const auto& line : ehlo.lines) {
        if (line.size() < 5) continue;
        std::string head = line.substr(0, 5);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
        if (head != "AUTH " && head != "AUTH=") continue;
        std::string rest = line.substr(5);
        size_t pos = 0;
        while (pos < rest.size()) {
            const size_t end = std::min(rest.find(' ', pos), rest.size());
            std::string mech = rest.substr(pos, end - pos);
            std::transform(mech.begin(), mech.end(), mech.begin(), [](unsigned char c) { return std::toupper(c); });
            if (!mech.empty()) out.push_back(mech);
            pos = end + 1;
        }
    }
    return out;
}

void login(Session& s, const std::vector<std::string>& mechanisms, const std::string& user,
           const std::string& password) {
    const auto offered = [&](const char* m) {
        return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end();
    };
    if (offered("PLAIN")) {
        expect(s.command("AUTH PLAIN", "AUTH PLAIN"), {334}, "the login");
        expect(s.command(base64(std::string(1, '\0') + user + '\0' + password), "the login"), {235}, "the login");
    } else if (offered("LOGIN")) {
        expect(s.command("AUTH LOGIN", "AUTH LOGIN"), {334}, "the login");
        expect(s.command(base64(user), "the login"), {334}, "the login");
        expect(s.command(base64(password), "the login"), {235}, "the login");
    } else if (mechanisms.empty()) {
        throw SmtpError("the SMTP server offers no login (no AUTH in its EHLO reply)");
    } else {
        std::string list;
        for (const auto& m : mechanisms) list += (list.empty() ? "" : " ") + m;
        throw SmtpError("the SMTP server offers no login method this client supports (AUTH " + quoted(list) + ")");
    }
}

// The DATA payload: CRLF line ends, a leading dot doubled, and the closing dot line.
std::string data_payload(const std::string& message) {
    std::string out;
    out.reserve(message.size() + 64);
    for (const char c : crlf_lines(message)) {
        if (c == '.' && (out.empty() || out.back() == '\n')) out += '.';
        out += c;
    }
    if (!out.empty() && out.back() != '\n') out += kCrlf;
    out += ".\r\n";
    return out;
}

std::string url_host(const std::string& host) {
    if (host.empty()) throw SmtpError("no SMTP server host given");
    // Two colons at least: "host:port" is no address but a mistake.
    const bool ipv6 = std::count(host.begin(), host.end(), ':') >= 2 &&
                      host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
    if (ipv6) return "[" + host + "]";
    for (const char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || std::strchr("/?#@:[]\\%", c))
            throw SmtpError("invalid SMTP server host \"" + quoted(host) + "\"");
    }
    return host;
}

using detail::EasyHandle;

// Connection, TLS (from the first byte or after STARTTLS) and EHLO, all done by curl; it
// stops there since it holds no credentials. Returns the last EHLO reply.
EasyHandle open_connection(const SmtpServer& server, const std::string& ca_file, Reply& ehlo) {
    const bool implicit = server.security == SmtpSecurity::implicit_tls;
    const long long port = server.port == 0 ? (implicit ? 465 : 25) : server.port;
    if (port < 1 || port > 65535) throw SmtpError("invalid SMTP port " + std::to_string(server.port));
    const std::string url =
        std::string(implicit ? "smtps://" : "smtp://") + url_host(server.host) + ":" + std::to_string(port);

    detail::ensure_global_init();
    // Not on the shared cache: every send has a connection and TLS session of its own.
    EasyHandle h(curl_easy_init());
    if (!h) throw SmtpError("SMTP client (libcurl) unavailable: cannot create a handle");
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    // ALL, never TRY: without STARTTLS the send must fail, not go on in the clear.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(server.timeout_s * 1000.0)));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, static_cast<long>(std::ceil(server.timeout_s))));

    HandshakeLog log;
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, handshake_debug_cb);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &log);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) {
        std::string text = "SMTP connection to " + quoted(server.host) + ":" + std::to_string(port) +
                           " failed: " + detail::curl_error_text(rc, errbuf);
        if (!log.replies.empty() && log.replies.back().code >= 400)
            text += " (server said: " + log.replies.back().text() + ")";
        throw SmtpError(text);
    }
    if (log.replies.empty()) throw SmtpError("the SMTP server sent no EHLO reply");
    ehlo = log.replies.back();
    return h;
}

}  // namespace

SmtpClient::SmtpClient(std::string ca_file) : _ca_file(std::move(ca_file)) {}

void SmtpClient::send(const SmtpServer& server, const std::string& from, const std::vector<std::string>& recipients,
                      const std::string& message) const {
    // Everything that can be judged here is, before a connection is opened.
    if (server.user.empty() || server.password.empty()) throw SmtpError("SMTP login needs a user name and a password");
    if (from.empty() || has_control(from) || from.find_first_of("<>") != std::string::npos)
        throw SmtpError("invalid sender address \"" + quoted(from) + "\"");
    if (recipients.empty()) throw SmtpError("no recipient address given");
    for (const auto& r : recipients)
        if (!is_plain_address(r)) throw SmtpError("invalid recipient address \"" + quoted(r) + "\"");

    Reply ehlo;
    EasyHandle handle = open_connection(server, _ca_file, ehlo);
    Session s(handle.get(), server.timeout_s);
    try {
        login(s, auth_mechanisms(ehlo), server.user, server.password);
        expect(s.command("MAIL FROM:<" + from + ">", "MAIL FROM"), {250}, "the sender " + quoted(from));
        for (const auto& r : recipients)
            expect(s.command("RCPT TO:<" + r + ">", "RCPT TO"), {250, 251}, "the recipient " + quoted(r));
        expect(s.command("DATA", "DATA"), {354}, "the message");
        s.write(data_payload(message));
        expect(s.read_reply("the message"), {250}, "the message");
    } catch (...) {
        // A refusal, a malformed or overlong reply, a time-out: QUIT if the line still stands.
        s.quit();
        throw;
    }
    // The server has the message; a failed QUIT changes nothing for the caller.
    s.quit();
}  // the handle's cleanup closes the connection

std::vector<std::string> parse_recipients(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t comma = std::min(text.find(',', pos), text.size());
        const std::string_view entry = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (entry.empty()) continue;
        std::string_view address = entry;
        const size_t open = entry.rfind('<');
        if (entry.back() == '>' && open != std::string_view::npos)
            address = trim(entry.substr(open + 1, entry.size() - open - 2));
        if (has_control(entry) || !is_plain_address(address))
            throw SmtpError("invalid recipient address \"" + quoted(entry) + "\"");
        out.emplace_back(address);
    }
    if (out.empty()) throw SmtpError("no recipient address given");
    return out;
}

std::string build_text_message(std::string_view subject, std::string_view from, std::string_view to,
                               std::string_view body) {
    // A line break in these would start a header of the caller's choosing.
    if (has_control(from)) throw SmtpError("the sender address contains control characters");
    if (has_control(to)) throw SmtpError("the recipient text contains control characters");

    std::string text = crlf_lines(body);
    if (!text.empty() && text.back() != '\n') text += kCrlf;
    bool seven_bit = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    for (size_t start = 0; seven_bit && start < text.size();) {
        const size_t end = std::min(text.find(kCrlf, start), text.size());
        seven_bit = end - start <= 998;
        start = end + kCrlf.size();
    }

    std::string out;
    out += "Subject: " + subject_text(subject) + std::string(kCrlf);
    out += "From: " + std::string(from) + std::string(kCrlf);
    out += "To: " + std::string(to) + std::string(kCrlf);
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    if (seven_bit) {
        out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
        out += text;
    } else {
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        const std::string encoded = base64(text);
        for (size_t i = 0; i < encoded.size(); i += 76) {
            out += encoded.substr(i, 76);
            out += kCrlf;
        }
    }
    return out;
}

}  // namespace velmora::net
