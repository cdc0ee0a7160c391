/*
 * Reads and writes the strict ISO 8601 date-time form. parse_iso8601 checks the fixed-width date
 * and decodes one separator character of any UTF-8 length. It then runs read_clock twice: once for
 * the time, with 3 or 6 fraction digits, and once for an offset that allows only 6, with
 * read_digits reading every numeric field. The result keeps the written wall time and the offset
 * apart, so iso8601_text prints it back in the same offset.
 */
#include "core/utc_time_iso.h"

#include "core/utf8.h"

#include <cstdio>
#include <cstdlib>

namespace velmora {

namespace {

using namespace std::chrono;

// `count` ASCII digits at `pos`; locale digits and signs are not digits here.
bool read_digits(std::string_view s, size_t pos, size_t count, int& out) {
    // Bounds are checked before any byte is read, so a field that runs past the end simply fails;
    // the callers below rely on this.
    if (pos + count > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// "HH", "HH:MM" or "HH:MM:SS", then (when `fraction_lengths` allows) "." and a fraction.
// The whole of `s` must be used.
template <size_t N>
bool read_clock(std::string_view s, const size_t (&fraction_lengths)[N], microseconds& out) {
    int h = 0, m = 0, sec = 0, frac = 0;
    size_t frac_len = 0;
    if (!read_digits(s, 0, 2, h)) return false;
    // The length decides which fields exist: 2 bytes is hours alone, 5 adds minutes and 8 adds
    // seconds. A length of 3, 4, 6 or 7 fails because the next field runs past the end.
    if (s.size() > 2) {
        if (s[2] != ':' || !read_digits(s, 3, 2, m)) return false;
    }
    if (s.size() > 5) {
        if (s[5] != ':' || !read_digits(s, 6, 2, sec)) return false;
    }
    if (s.size() > 8) {
        // The fraction is everything after the point, so its length must be one of the allowed
        // ones; with time_fractions, "12:00:00.5" is refused.
        frac_len = s.size() - 9;
        bool allowed = false;
        for (size_t len : fraction_lengths) allowed = allowed || len == frac_len;
        if (s[8] != '.' || !allowed || !read_digits(s, 9, frac_len, frac)) return false;
        // Three digits are milliseconds, so ".123" becomes 123000 microseconds.
        if (frac_len == 3) frac *= 1000;
    }
    if (h > 23 || m > 59 || sec > 59) return false;
    out = hours(h) + minutes(m) + seconds(sec) + microseconds(frac);
    return true;
}

constexpr size_t time_fractions[] = {3, 6};
constexpr size_t offset_fractions[] = {6};

}  // namespace

std::optional<IsoDateTime> parse_iso8601(std::string_view text) {
    int y = 0, mo = 0, d = 0;
    if (!read_digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !read_digits(text, 5, 2, mo) ||
        text[7] != '-' || !read_digits(text, 8, 2, d))
        return std::nullopt;
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (y < 1 || !date.ok()) return std::nullopt;

    // The date alone is midnight with a zero offset.
    IsoDateTime out{UtcTime(sys_days(date)), microseconds(0)};
    if (text.size() == 10) return out;

    // The separator may be any one character, so it may be more than one byte long.
    char32_t sep_cp = 0;
    const size_t sep_len = utf8_decode(text, 10, sep_cp);
    if (sep_len == 0) return std::nullopt;
    const std::string_view rest = text.substr(10 + sep_len);
    // The first sign after the separator splits time from offset, since the date's own hyphens lie
    // before `rest`. Without a sign, sign_pos is npos and substr takes all of rest.
    const size_t sign_pos = rest.find_first_of("+-");

    microseconds clock{};
    if (!read_clock(rest.substr(0, sign_pos), time_fractions, clock)) return std::nullopt;
    out.wall += clock;

    if (sign_pos != std::string_view::npos) {
        const std::string_view off = rest.substr(sign_pos + 1);
        // An offset always names its minutes.
        if (off.size() < 5) return std::nullopt;
        microseconds offset{};
        if (!read_clock(off, offset_fractions, offset)) return std::nullopt;
        // For "T10:00:00+01:30", wall is 10:00:00 and offset is +90 minutes, so instant() is
        // 08:30:00 UTC.
        out.offset = rest[sign_pos] == '-' ? -offset : offset;
    }
    return out;
}

std::string iso8601_text(const IsoDateTime& t) {
    // floor goes to the earlier day, so before the epoch the time of day stays non-negative for
    // hh_mm_ss to split.
    const auto day_start = floor<days>(t.wall);
    const year_month_day date{day_start};
    const hh_mm_ss clock{t.wall - day_start};

    char buf[96];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                          static_cast<int>(clock.seconds().count()));
    std::string out(buf, static_cast<size_t>(n));
    if (clock.subseconds().count() != 0) {
        n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(clock.subseconds().count()));
        out.append(buf, static_cast<size_t>(n));
    }

    // The offset is printed as a sign plus its magnitude, so minus 5 h 30 min becomes "-05:30".
    const microseconds offset = t.offset < microseconds(0) ? -t.offset : t.offset;
    const hh_mm_ss off{offset};
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < microseconds(0) ? '-' : '+',
                      static_cast<int>(off.hours().count()), static_cast<int>(off.minutes().count()));
    out.append(buf, static_cast<size_t>(n));
    // Seconds appear whenever the offset has a fraction, so half a second east prints
    // "+00:00:00.500000".
    if (off.seconds().count() != 0 || off.subseconds().count() != 0) {
        n = std::snprintf(buf, sizeof buf, ":%02d", static_cast<int>(off.seconds().count()));
        out.append(buf, static_cast<size_t>(n));
    }
    if (off.subseconds().count() != 0) {
        n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(off.subseconds().count()));
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// With a zero offset wall equals the instant, so the text ends in "+00:00".
std::string iso8601_text(UtcTime t) { return iso8601_text(IsoDateTime{t, std::chrono::microseconds(0)}); }

}  // namespace velmora
