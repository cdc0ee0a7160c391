#pragma once
// The e-mail notifier: one plain-text mail per send over SMTP with implicit TLS or STARTTLS,
// built from the user's settings with presets for three mail providers. Keeps no state
// between sends, starts no thread, logs nothing and retries nothing: every failure is
// thrown to the caller. Runs on its caller's thread (engine or UI).
#include "settings/settings.h"

#include <string>

namespace velmora {

class EmailSender {
public:
    EmailSender(std::string host, long long port, bool secure, std::string user, std::string password,
                std::string mail_to);

    // Server from the provider preset where one applies, else from the form's fields.
    // Does not look at `email_enabled` and checks nothing.
    static EmailSender from_settings(const Settings& s);

    // Sends one message to every address in `mail_to`; returns once the server accepted it,
    // throws std::runtime_error (net::SmtpError) with the SMTP client's text otherwise.
    // `ca_file` replaces the system's trusted roots; only tests pass one.
    void send(const std::string& subject, const std::string& body, const std::string& ca_file = {}) const;

    std::string host;  // may be empty: the send then fails
    long long port;    // 0: the standard port of the mode
    bool secure;       // true: implicit TLS; false: STARTTLS
    std::string user;  // login name and sender address
    std::string password;
    std::string mail_to;  // comma-separated recipients, also the To header
};

}  // namespace velmora
