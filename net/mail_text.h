#pragma once
// The text side of a mail: address lists, the plain-text message and its DATA payload.
// Pure functions, callable from any thread.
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

// The addresses of a comma-separated recipient text ("a@x.org, Bob <b@y.org>", a comma
// inside a quoted name is no separator); empty entries are skipped. Throws SmtpError for a
// text without any address or with an entry that is no plain ASCII mailbox address.
std::vector<std::string> parse_recipients(std::string_view text);

// The address in a From text ("bot@x.org" or "Bot <bot@x.org>"), for the envelope. It need
// not hold a domain (some servers take a bare login name) but must be ASCII; throws SmtpError.
std::string sender_address(std::string_view from);

// Throws SmtpError unless `address` is one plain mailbox address in ASCII.
void check_recipient_address(std::string_view address);

// A plain-text message: Subject, From, To in this order, then the MIME headers of a UTF-8
// text body. A subject that is not short printable ASCII, and a display name in From or To
// that is not ASCII, go out as RFC 2047 encoded words; a body that is not plain short-lined
// ASCII goes out in base64. Line ends in the body become CRLF. Throws SmtpError for control
// characters in `from` or `to` and for an address in them that is not ASCII.
std::string build_text_message(std::string_view subject, std::string_view from, std::string_view to,
                               std::string_view body);

// `message` as sent after DATA: CRLF line ends, a leading dot doubled, the closing dot line.
std::string data_payload(const std::string& message);

std::string base64(std::string_view in);

// Foreign or user text for an error message: control characters replaced, at most `max` bytes.
std::string excerpt(std::string_view s, size_t max = 300);

}  // namespace velmora::net
