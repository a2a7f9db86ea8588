// veldrith-update-url, the gate between the operator's update URL and the launcher's build: the URLs
// the launcher's reader refuses are refused with the reason, and the bytes of an accepted one (quotes,
// "$(HOME)", ";", backslashes) reach the compiled string unchanged, which a probe program compiled
// with the generated header shows.
#include "e2e_helpers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

using testing_support::read_file;
using testing_support::run_tool;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::string tool() { return std::string(VELDRITH_BINARY_DIR) + "/bin/veldrith-update-url"; }

// Runs the tool with standard error folded into the output.
std::string run(const std::vector<std::string> &args, int *status) {
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", tool()};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_tool("/bin/sh", shell, status);
}

TEST(UpdateUrlGate, URLsTheLauncherRefusesAreRefusedWithTheReason) {
    struct Case {
        std::string url;
        const char *reason;
    } cases[] = {
        {"http://updates.example:0/r/", "the port is not a number from 1 to 65535"},
        {"http://updates.example:99999/r/", "the port is not a number from 1 to 65535"},
        {"http://updates.example:/r/", "the port is not a number from 1 to 65535"},
        {"http://user@updates.example/r/", "user information is not supported"},
        {"http://updates.example/r\x7f/", "a blank or control character in the path"},
        {"http://updates.example/a b/", "a blank or control character in the path"},
        {"ftp://updates.example/r/", "not an http:// or https:// URL"},
        {std::string("http://updates.example/a\0b/", 26), "a NUL byte"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        ASSERT_TRUE(write_file(dir.file("url"), c.url));
        for (const char *mode : {"check", "header"}) {
            int status = -1;
            std::vector<std::string> args = {mode, dir.file("url")};
            if (std::string(mode) == "header") args.push_back(dir.file("url.h"));
            std::string out = run(args, &status);
            EXPECT_EQ(status, 1) << c.url << ": " << out;
            EXPECT_NE(out.find("cannot be used: " + std::string(c.reason)), std::string::npos) << c.url << ": " << out;
            // The message shows the URL with its control bytes escaped.
            for (char ch : out) EXPECT_TRUE(ch == '\n' || (ch >= 32 && ch <= 126)) << out;
        }
        EXPECT_NE(access(dir.file("url.h").c_str(), F_OK), 0) << "no header for a refused URL: " << c.url;
    }
}

TEST(UpdateUrlGate, AnAcceptedURLReachesTheCompiledStringByteForByte) {
    const std::string cases[] = {
        "",
        "https://cdn.veldrith.example:8443/downloads/qorvex_v3/",
        "http://updates.example/a\"b/",
        "http://updates.example/$(HOME)/`id`/${HOME}/",
        "http://updates.example/a;b/-DX=1/",
        "http://updates.example/\\x41\\b/\\\"/",
        "http://updates.example/%41%00/?q=\xc3\xa9#frag",
    };
    TempDir dir;
    // The probe prints the string's bytes exactly, its length from the array, not up to a NUL.
    ASSERT_TRUE(write_file(dir.file("probe.cpp"),
                           "#include \"url.h\"\n#include <cstdio>\n"
                           "static const char url[] = VELDRITH_DEFAULT_UPDATE_URL;\n"
                           "int main() { return std::fwrite(url, 1, sizeof url - 1, stdout) == sizeof url - 1 ? 0 : 1; }\n"));
    for (const std::string &url : cases) {
        ASSERT_TRUE(write_file(dir.file("url"), url));
        int status = -1;
        std::string out = run({"check", dir.file("url")}, &status);
        EXPECT_EQ(status, 0) << url << ": " << out;
        out = run({"header", dir.file("url"), dir.file("url.h")}, &status);
        ASSERT_EQ(status, 0) << url << ": " << out;
        run_tool("/usr/bin/c++", {"-o", dir.file("probe"), dir.file("probe.cpp")}, &status);
        ASSERT_EQ(status, 0) << read_file(dir.file("url.h"));
        std::string compiled = run_tool(dir.file("probe"), {}, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(compiled, url) << read_file(dir.file("url.h"));
    }
}

TEST(UpdateUrlGate, AMissingFileOrAWrongCommandLineIsAUsageError) {
    TempDir dir;
    int status = -1;
    std::string out = run({"check", dir.file("none")}, &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("cannot read '" + dir.file("none") + "'"), std::string::npos) << out;
    out = run({"header", dir.file("none")}, &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("Usage: veldrith-update-url"), std::string::npos) << out;
}

}  // namespace
