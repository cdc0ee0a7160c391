#include "core/text.h"

#include <gtest/gtest.h>

using velmora::escape_controls;
using velmora::has_control;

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
