#include "net/mail_text.h"

#include "core/text.h"

#include <algorithm>

namespace velmora::net {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string excerpt(std::string_view s, size_t max) {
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

namespace {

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

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// RFC 2047 "B" encoded words; each holds whole UTF-8 characters, as decoders require, and is
// short enough to stand on a header line of its own. A word ends after a space of the text
// where one is near: decoders that wrongly keep the blank between two encoded words then
// show a wider space, not a word torn in two.
std::vector<std::string> encoded_words(std::string_view text) {
    constexpr size_t chunk = 39;  // 52 base64 characters, 64 with the =?utf-8?b? frame
    std::vector<std::string> out;
    while (!text.empty()) {
        size_t cut = std::min(chunk, text.size());
        if (cut < text.size()) {
            const size_t space = text.substr(0, cut).rfind(' ');
            if (space != std::string_view::npos && space >= chunk / 2) {
                cut = space + 1;
            } else {
                size_t back = cut;
                while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
                if (back > 0) cut = back;
            }
        }
        out.push_back("=?utf-8?b?" + base64(text.substr(0, cut)) + "?=");
        text.remove_prefix(cut);
    }
    return out;
}

// One header line, folded before a word that would take it past 76 characters.
class Header {
public:
    explicit Header(std::string_view name) : _text(std::string(name) + ": "), _line(_text.size()) {}

    void add(std::string_view word) {
        if (!_first) {
            const bool fold = _line + 1 + word.size() > 76;
            _text += fold ? "\r\n " : " ";
            _line = fold ? 1 : _line + 1;
        }
        _first = false;
        _text += word;
        _line += word.size();
    }

    std::string done() const { return _text + std::string(kCrlf); }

private:
    std::string _text;
    size_t _line;
    bool _first = true;
};

std::string subject_header(std::string_view subject) {
    Header h("Subject");
    const bool plain = subject.size() <= 60 && subject.find("=?") == std::string_view::npos &&
                       std::all_of(subject.begin(), subject.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (plain) {
        h.add(subject);
    } else {
        for (const auto& w : encoded_words(subject)) h.add(w);
    }
    return h.done();
}

// The entries of an address list: split at the commas outside a quoted name, trimmed, the
// empty ones skipped.
std::vector<std::string_view> address_entries(std::string_view text) {
    std::vector<std::string_view> out;
    bool in_quotes = false, escaped = false;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size()) {
            const char c = text[i];
            if (escaped) {
                escaped = false;
            } else if (in_quotes && c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_quotes = !in_quotes;
            }
            if (c != ',' || in_quotes) continue;
        }
        const std::string_view entry = trim_space(text.substr(start, i - start));
        if (!entry.empty()) out.push_back(entry);
        start = i + 1;
    }
    if (in_quotes) throw SmtpError("a quote is not closed in the address text \"" + excerpt(text) + "\"");
    return out;
}

// "Name <address>" or a bare address.
struct Mailbox {
    std::string_view name;  // as typed, quotes included; empty for a bare address
    std::string_view address;
};

Mailbox mailbox_of(std::string_view entry) {
    const size_t open = entry.rfind('<');
    if (entry.empty() || entry.back() != '>' || open == std::string_view::npos) return {{}, entry};
    return {trim_space(entry.substr(0, open)), trim_space(entry.substr(open + 1, entry.size() - open - 2))};
}

// The client does not ask the server for SMTPUTF8, so an address must be ASCII.
void require_ascii_address(std::string_view address, const char* role) {
    if (!is_ascii(address))
        throw SmtpError(std::string(role) + " address \"" + excerpt(address) +
                        "\" is not ASCII; only ASCII addresses can be used");
}

// A display name without its quotes and their escapes.
std::string unquoted(std::string_view name) {
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
    std::string out;
    name = name.substr(1, name.size() - 2);
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) ++i;
        out += name[i];
    }
    return out;
}

// A display name with characters outside ASCII, for a header. Words that are plain atoms stay
// as they are; each run of other words (with such characters, or with a comma or a quote)
// becomes encoded words, the blanks inside the run included. Two encoded words then meet
// only within a run too long for one, since decoders differ on the blank between them.
std::vector<std::string> display_name_words(std::string_view name) {
    const auto atom = [](std::string_view w) {
        constexpr std::string_view marks = "!#$%&'*+-/=?^_`{|}~";
        return w.substr(0, 2) != "=?" && std::all_of(w.begin(), w.end(), [&](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          marks.find(c) != std::string_view::npos;
               });
    };
    std::vector<std::string> out;
    size_t run_start = std::string_view::npos, run_end = 0;
    const auto flush = [&] {
        if (run_start == std::string_view::npos) return;
        for (auto& w : encoded_words(name.substr(run_start, run_end - run_start))) out.push_back(std::move(w));
        run_start = std::string_view::npos;
    };
    for (size_t pos = 0; pos < name.size();) {
        if (name[pos] == ' ') {
            ++pos;
            continue;
        }
        const size_t end = std::min(name.find(' ', pos), name.size());
        const std::string_view word = name.substr(pos, end - pos);
        if (atom(word)) {
            flush();
            out.emplace_back(word);
        } else {
            if (run_start == std::string_view::npos) run_start = pos;
            run_end = end;
        }
        pos = end;
    }
    flush();
    return out;
}

// From or To: an entry in ASCII stays as typed; a display name with other characters goes
// out as encoded words before the address.
std::string address_header(std::string_view name, std::string_view list, const char* role) {
    Header h(name);
    const auto entries = address_entries(list);
    for (size_t i = 0; i < entries.size(); ++i) {
        const Mailbox box = mailbox_of(entries[i]);
        require_ascii_address(box.address, role);
        std::vector<std::string> words;
        if (is_ascii(box.name)) {
            words.emplace_back(entries[i]);
        } else {
            words = display_name_words(unquoted(box.name));
            words.emplace_back(1, '<');
            words.back().append(box.address).append(1, '>');
        }
        if (i + 1 < entries.size()) words.back() += ',';
        for (const auto& w : words) h.add(w);
    }
    return h.done();
}

bool is_plain_address(std::string_view a) {
    const size_t at = a.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
    return std::none_of(a.begin(), a.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return is_control(u) || c == ' ' || c == '<' || c == '>' || c == ',' || c == ';' || c == '(' || c == ')';
    });
}

}  // namespace

std::string sender_address(std::string_view from) {
    const auto entries = address_entries(from);
    if (entries.size() != 1 || has_control(from)) throw SmtpError("invalid sender address \"" + excerpt(from) + "\"");
    const std::string_view address = mailbox_of(entries[0]).address;
    require_ascii_address(address, "the sender");
    if (address.empty() || address.find_first_of("<> ") != std::string_view::npos)
        throw SmtpError("invalid sender address \"" + excerpt(from) + "\"");
    return std::string(address);
}

void check_recipient_address(std::string_view address) {
    require_ascii_address(address, "the recipient");
    if (!is_plain_address(address)) throw SmtpError("invalid recipient address \"" + excerpt(address) + "\"");
}

std::vector<std::string> parse_recipients(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string_view entry : address_entries(text)) {
        if (has_control(entry)) throw SmtpError("invalid recipient address \"" + excerpt(entry) + "\"");
        const std::string_view address = mailbox_of(entry).address;
        check_recipient_address(address);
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
    out += subject_header(subject);
    out += address_header("From", from, "the sender");
    out += address_header("To", to, "the recipient");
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

}  // namespace velmora::net
