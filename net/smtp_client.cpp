#include "net/smtp_client.h"

#include "core/text.h"

#include "net/curl_common.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velmora::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCrlf = "\r\n";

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
        return excerpt(t);
    }
};

// Splits server lines into replies; false while a multi-line reply is still open.
bool add_reply_line(std::string line, Reply& reply) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        throw SmtpError("the SMTP server sent a malformed reply: " + excerpt(line));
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
        const std::string head = upper_ascii(std::string_view(line).substr(0, 5));
        if (head != "AUTH " && head != "AUTH=") continue;
        std::string rest = line.substr(5);
        size_t pos = 0;
        while (pos < rest.size()) {
            const size_t end = std::min(rest.find(' ', pos), rest.size());
            const std::string mech = upper_ascii(std::string_view(rest).substr(pos, end - pos));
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
        throw SmtpError("the SMTP server offers no login method this client supports (AUTH " + excerpt(list) + ")");
    }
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
            throw SmtpError("invalid SMTP server host \"" + excerpt(host) + "\"");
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
        std::string text = "SMTP connection to " + excerpt(server.host) + ":" + std::to_string(port) +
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
    const std::string sender = sender_address(from);
    if (recipients.empty()) throw SmtpError("no recipient address given");
    for (const auto& r : recipients) check_recipient_address(r);

    Reply ehlo;
    EasyHandle handle = open_connection(server, _ca_file, ehlo);
    Session s(handle.get(), server.timeout_s);
    try {
        login(s, auth_mechanisms(ehlo), server.user, server.password);
        expect(s.command("MAIL FROM:<" + sender + ">", "MAIL FROM"), {250}, "the sender " + excerpt(sender));
        for (const auto& r : recipients)
            expect(s.command("RCPT TO:<" + r + ">", "RCPT TO"), {250, 251}, "the recipient " + excerpt(r));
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

}  // namespace velmora::net
