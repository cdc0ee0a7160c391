/*
 * Turns the user's settings into a server description and sends one plain-text message through
 * net::SmtpClient. from_settings settles host, port and mode from a provider preset and the form's
 * fields; send maps those fields onto net::SmtpServer, builds the message with the mail_text
 * helpers and uses a new client for each call.
 */
#include "notify/emailer.h"

#include "core/text.h"

#include "net/mail_text.h"
#include "net/smtp_client.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace velmora {

namespace {

constexpr double kTimeoutS = 20.0;

struct Preset {
    std::string_view provider;
    std::string_view host;
    long long port;
    bool secure;
};

// Looked up by the lower-cased provider name; any other name, such as the "custom" an empty
// provider becomes, matches none and leaves the form's host, port and SSL box in charge.
constexpr std::array<Preset, 3> kPresets{{
    {"gmail", "smtp.gmail.com", 465, true},
    {"outlook", "smtp.office365.com", 587, false},
    {"yahoo", "smtp.mail.yahoo.com", 465, true},
}};

}  // namespace

EmailSender::EmailSender(std::string host_, long long port_, bool secure_, std::string user_, std::string password_,
                         std::string mail_to_)
    : host(std::move(host_)), port(port_), secure(secure_), user(std::move(user_)), password(std::move(password_)),
      mail_to(std::move(mail_to_)) {}

EmailSender EmailSender::from_settings(const Settings& s) {
    // Not trimmed: " gmail" is no preset.
    const std::string provider = lower_ascii(s.email_provider.empty() ? std::string("custom") : s.email_provider);
    bool secure = s.smtp_secure;
    std::string host = trim_ascii(s.smtp_host);
    long long port = s.smtp_port;
    for (const auto& p : kPresets) {
        if (provider != p.provider) continue;
        // A typed host or port still wins; only an empty host or port 0 takes the preset's.
        // Example: "outlook" with port 0 gives smtp.office365.com:587 with STARTTLS.
        if (host.empty()) host = p.host;
        if (port == 0) port = p.port;
        // The provider decides the mode; the SSL box only matters for other servers.
        secure = p.secure;
    }
    return EmailSender(std::move(host), port, secure, trim_ascii(s.smtp_user), trim_ascii(s.smtp_pass), trim_ascii(s.mail_to));
}

void EmailSender::send(const std::string& subject, const std::string& body, const std::string& ca_file) const {
    net::SmtpServer server;
    server.host = host;
    server.port = port;
    server.security = secure ? net::SmtpSecurity::implicit_tls : net::SmtpSecurity::starttls;
    server.user = user;
    server.password = password;
    server.timeout_s = kTimeoutS;
    const auto recipients = net::parse_recipients(mail_to);
    // The login name is also the sender. mail_to goes into the To header as typed, and the
    // envelope recipients are parsed from it.
    const std::string message = net::build_text_message(subject, user, mail_to, body);
    net::SmtpClient(ca_file).send(server, user, recipients, message);
}

}  // namespace velmora
