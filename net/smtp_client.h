#pragma once
// SMTP submission over libcurl: one connection per send, always encrypted (implicit TLS or
// STARTTLS, never a fallback to clear text), server certificate and host name verified,
// login, one message, QUIT. The message itself is built by mail_text.h.
// A client object may be used by one thread at a time; it keeps nothing between sends.
#include "net/mail_text.h"

#include <string>
#include <vector>

namespace velmora::net {

enum class SmtpSecurity {
    implicit_tls,  // TLS from the first byte (smtps, 465)
    starttls,      // plain connection upgraded with STARTTLS before anything else (25, 587)
};

struct SmtpServer {
    std::string host;
    long long port = 0;  // 0: the standard port of the mode (465 implicit TLS, 25 STARTTLS)
    SmtpSecurity security = SmtpSecurity::implicit_tls;
    std::string user;  // login name
    std::string password;
    double timeout_s = 20.0;  // for establishing the connection and for every later wait
};

class SmtpClient {
public:
    // `ca_file` replaces the system's trusted roots; only tests pass one.
    explicit SmtpClient(std::string ca_file = {});

    // Logs in, hands `message` (a whole RFC 5322 message, CRLF line ends) over with the
    // envelope sender `from` (an address, or "Name <address>") and every address in
    // `recipients`, and ends with QUIT, also after a failed step while the connection stands.
    // Returns once the server accepted the message; throws SmtpError. Addresses must be ASCII.
    void send(const SmtpServer& server, const std::string& from, const std::vector<std::string>& recipients,
              const std::string& message) const;

private:
    std::string _ca_file;
};

}  // namespace velmora::net
