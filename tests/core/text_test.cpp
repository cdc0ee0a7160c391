#include "core/text.h"

#include "core/log.h"
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using velmora::escape_controls;
using velmora::has_control;
using velmora::LOG_LINE_MAX_BYTES;
using velmora::one_line;

// The log's one-line rule: what comes from outside cannot start a line of its own, and the
// program's own lines pass byte for byte.
TEST(EscapeControls, WritesControlsAsEscapesAndKeepsEverythingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::string escaped;
        bool control;
    } cases[] = {
        {"own line with emoji", "✅ OPEN OK — side=BUY ⏱️ à", "✅ OPEN OK — side=BUY ⏱️ à", false},
        {"empty", "", "", false},
        {"line feed", "{\"msg\":\"x\"}\n2026-12-17 02:10:00 ✅ OPEN OK", "{\"msg\":\"x\"}\\n2026-12-17 02:10:00 ✅ OPEN OK",
         true},
        {"CR LF and tab", "a\r\nb\tc", "a\\r\\nb\\tc", true},
        {"NUL, escape and DEL", std::string("a\0b\x1b[2Jc\x7f", 9), "a\\x00b\\x1b[2Jc\\x7f", true},
        {"C1 next line", "a\xC2\x85"
                         "b",
         "a\\u0085b", true},
        {"line and paragraph separators", "a\xE2\x80\xA8"
                                          "b\xE2\x80\xA9",
         "a\\u2028b\\u2029", true},
        {"bytes that are no UTF-8", "a\xff\xfe\xc3", "a\\xff\\xfe\\xc3", false},
        {"backslashes stay", "C:\\path\\n", "C:\\path\\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_controls(c.text), c.escaped);
        EXPECT_EQ(has_control(c.text), c.control);
    }
}

namespace {

bool valid_utf8(std::string_view s) {
    for (size_t pos = 0; pos < s.size();) {
        char32_t cp = 0;
        const size_t len = velmora::utf8_decode(s, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

// The log channel's cut: a message that fits passes as escape_controls gives it; a longer one
// keeps a start that ends on a whole character or escape, and says how much of the message
// was left out, all within the limit.
TEST(OneLine, CutsLongMessagesAtACharacterWithAMarkerOfWhatWasLeftOut) {
    const size_t max = LOG_LINE_MAX_BYTES;
    struct Case {
        const char* name;
        std::string text;
        bool cut;
        std::string kept_piece;  // what the kept start is made of, when cut
    } cases[] = {
        {"empty", "", false, ""},
        {"own line with emoji", "✅ OPEN OK — side=BUY ⏱️ à", false, ""},
        {"exactly the limit", std::string(max, 'a'), false, ""},
        {"one byte over", std::string(max + 1, 'a'), true, "a"},
        {"escapes that reach the limit exactly", std::string(max / 2, '\n'), false, ""},
        {"escapes one over", std::string(max / 2 + 1, '\n'), true, "\\n"},
        // The cut falls inside the emoji after the first 1971 bytes.
        {"4 MiB, an emoji across the cut", std::string(1971, 'a') + repeat("😀", 1048083) + "b", true, ""},
        {"4 MiB of no UTF-8", std::string(4u << 20, '\xff'), true, "\\xff"},
    };
    const std::regex marker(R"(^([\s\S]*) … \[(\d+) byte tagliati\]$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cut) {
            ASSERT_GT(escape_controls(c.text).size(), max);
        }
        const std::string line = one_line(c.text, max);
        EXPECT_LE(line.size(), max);
        EXPECT_TRUE(valid_utf8(line));
        if (!c.cut) {
            EXPECT_EQ(line, escape_controls(c.text));
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, marker)) << line.substr(line.size() - 60);
        const std::string kept = m[1];
        const size_t left_out = std::stoul(m[2]);
        ASSERT_LE(left_out, c.text.size());
        // The kept start is the escaped form of the message's first bytes, and the count
        // says how many bytes of the message follow them.
        EXPECT_EQ(kept, escape_controls(std::string_view(c.text).substr(0, c.text.size() - left_out)));
        EXPECT_GT(kept.size(), max - 40);  // cut for the marker's room, not much more
        if (!c.kept_piece.empty()) {
            EXPECT_EQ(kept, repeat(c.kept_piece, kept.size() / c.kept_piece.size()));
        }
    }
}
