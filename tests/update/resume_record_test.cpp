// The resume record as it lies on disk: what the updater writes reads back, and a record changed in
// any way (another file or path, a validator it would never write, bytes after it) is not used.
#include "update/resume_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string H(64, 'a');
const std::string P = "/client/bin/game.exe";

TEST(ResumeRecord, WhatIsWrittenReadsBackAndAnythingChangedIsRefused) {
    for (const char *v : {"\"5-6581f2a0-1dcd6500\"", "Tue, 15 Dec 2026 18:00:00 GMT", "x",
                          "W/\"weak\" but printable ~"}) {
        Buffer text, validator;
        resume_record_text(H.c_str(), P.c_str(), v, &text);
        ASSERT_EQ(1, resume_record_read(text.text, text.length, H.c_str(), P.c_str(), &validator)) << v;
        EXPECT_EQ(std::string(v), validator.text);
    }
    struct Case {
        const char *name;
        std::string record;
    } refused[] = {
        {"another file", std::string(64, 'b') + "\n" + P + "\n\"v\"\n"},
        {"another path", H + "\n/client/bin/other.exe\n\"v\"\n"},
        {"the path's prefix", H + "\n/client/bin/game\n\"v\"\n"},
        {"no validator", H + "\n" + P + "\n\n"},
        {"no last line feed", H + "\n" + P + "\n\"v\""},
        {"a fourth line", H + "\n" + P + "\n\"v\"\nmore\n"},
        {"a NUL after the record", H + "\n" + P + "\n\"v\"\n" + std::string(1, '\0') + "junk"},
        {"a NUL in the validator", H + "\n" + P + "\n\"v" + std::string(1, '\0') + "\"\n"},
        {"a control character", H + "\n" + P + "\n\"v\r\"\n"},
        {"a byte past ASCII", H + "\n" + P + "\n\"v\xc3\xa9\"\n"},
        {"a validator too long", H + "\n" + P + "\n" + std::string(128, 'v') + "\n"},
        {"CR LF line ends", H + "\r\n" + P + "\r\n\"v\"\r\n"},
        {"empty", ""},
    };
    for (const Case &c : refused) {
        Buffer validator;
        validator.append("kept");
        EXPECT_EQ(0, resume_record_read(c.record.data(), c.record.size(), H.c_str(), P.c_str(), &validator)) << c.name;
        EXPECT_STREQ("kept", validator.text) << c.name;
    }
    std::string longest = H + "\n" + P + "\n" + std::string(127, 'v') + "\n";
    Buffer validator;
    EXPECT_EQ(1, resume_record_read(longest.data(), longest.size(), H.c_str(), P.c_str(), &validator));
}

}  // namespace
