#pragma once
// Test fixture piece: a real SMTP server (aiosmtpd, run with Debian's /usr/bin/python3) on
// 127.0.0.1 and a port the OS picks, in one of three modes, that records every connection's
// traffic as it saw it (after TLS) and every accepted message, decoded by Python's own MIME
// parser. Started by the constructor, stopped by the destructor. One test thread only.
#include "core/json_util.h"
#include "tests/support/test_support.h"

#include <chrono>
#include <string>
#include <vector>

namespace velmora::testing {

class FakeSmtpServer {
public:
    enum class Mode {
        implicit_tls,  // TLS from the first byte
        starttls,      // STARTTLS offered; AUTH only after it
        plain,         // no TLS at all: no STARTTLS, AUTH offered in the clear
    };

    struct Options {
        Mode mode = Mode::implicit_tls;
        std::string cert;  // PEM files for the TLS modes
        std::string key;
        std::string user = "bot@velmora.test";
        std::string password = "s3cret-Pa55";
        std::vector<std::string> refuse_rcpt;  // answered with 550
        std::vector<std::string> garble_rcpt;  // answered with a line that is no SMTP reply
        bool stall_data = false;               // takes the message, never answers
        std::vector<std::string> offer_auth;   // the only AUTH mechanisms offered; empty: PLAIN and LOGIN
    };

    // One thing the server saw on a connection.
    struct Event {
        int conn = 0;
        // "accept" (TCP), "connect" (under implicit TLS: handshake done), "data", "message",
        // "close" (only for connections that got to "connect")
        std::string kind;
        bool tls = false;  // for "data": whether TLS carried it
        std::string text;  // for "data": the bytes received
        Json message;      // for "message": envelope and decoded headers and body
    };

    explicit FakeSmtpServer(Options options);
    ~FakeSmtpServer();
    FakeSmtpServer(const FakeSmtpServer&) = delete;
    FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

    int port() const { return _port; }
    const Options& options() const { return _options; }

    std::vector<Event> events() const;
    // The accepted messages in order, each with "raw": the bytes as received.
    std::vector<Json> messages() const;
    // Everything received on connection `conn`, in order.
    std::string received(int conn = 1) const;
    // Waits until `count` events of `kind` have been recorded.
    bool wait_for(const std::string& kind, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_closed(int count = 1) const { return wait_for("close", count); }

private:
    Options _options;
    TempDir _dir;
    int _pid = -1;
    int _stdin_fd = -1;
    int _port = 0;
};

// A port on 127.0.0.1 where nothing listens at the moment of the call.
int unused_port();

}  // namespace velmora::testing
