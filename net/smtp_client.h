#pragma once
// SMTP submission over libcurl: one connection per send, always encrypted (implicit TLS or
// STARTTLS, never a fallback to clear text), server certificate and host name verified,
// login, one message, QUIT. Also the plain-text MIME message that goes with it.
// A client object may be used by one thread at a time; it keeps nothing between sends.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::net {

// Every failure of a send: bad input, connection, TLS, a refusal by the server, a time-out.
// The text never carries the password.
class SmtpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    // envelope sender `from` and every address in `recipients`, and ends with QUIT, also
    // after a failed step while the connection stands. Returns once the server accepted the
    // message; throws SmtpError.
    void send(const SmtpServer& server, const std::string& from, const std::vector<std::string>& recipients,
              const std::string& message) const;

private:
    std::string _ca_file;
};

// The addresses of a comma-separated recipient text ("a@x.org, Bob <b@y.org>"); empty
// entries are skipped. Throws SmtpError for a text without any address or with an entry
// that is no plain mailbox address.
std::vector<std::string> parse_recipients(std::string_view text);

// A plain-text message: Subject, From, To in this order, then the MIME headers of a UTF-8
// text body. A subject that is not short printable ASCII goes out as RFC 2047 encoded
// words; a body that is not plain short-lined ASCII goes out in base64. Line ends in the
// body become CRLF. Throws SmtpError for control characters in `from` or `to`.
std::string build_text_message(std::string_view subject, std::string_view from, std::string_view to,
                               std::string_view body);

}  // namespace velmora::net
