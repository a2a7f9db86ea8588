// The real launcher started through a program path that is not valid UTF-8, in a UTF-8 locale: the
// toolkit must not drop the path, or the first real option would take its place and be lost.
#include "launcher_process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using testing_support::LauncherOptions;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::TempDir;

TEST(LauncherProgramPath, APathThatIsNotUtf8KeepsTheFirstOption) {
    ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
    TempDir bin, home;
    const std::string program = bin.path() + "/launch\xff\xfe-r";  // bytes no UTF-8 text has
    ASSERT_EQ(symlink(testing_support::launcher_binary().c_str(), program.c_str()), 0);

    LauncherOptions o;
    o.program = program;
    o.home = home.path();
    o.args = {"-h"};
    o.env = {{"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}, {"VELDRITH_UPDATE_HOST", "127.0.71.1"}};
    o.timeout_ms = 20000;
    LauncherResult r = run_launcher(o);
    std::string log = read_file(home.path() + "/Library/Veldrith/qorvex_launcher_log.txt");
    EXPECT_EQ(r.exit_status, 0) << log;
    EXPECT_NE(log.find("Syntax:\n"), std::string::npos) << "-h printed the help\n" << log;
    EXPECT_NE(log.find("  -h   - this help screen\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sorry, unknown command line option"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error fetching update file"), std::string::npos) << "no update run\n" << log;
}
