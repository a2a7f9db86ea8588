// The programs as the Debian packages install them, run from the scratch root into which the package
// fixture unpacked both packages: their manual pages list the options their help lists, and the
// installed launcher updates from the installed update server, serving a tree made by the installed
// publisher, and boots the sample game client, as the demo does.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "test_support.h"
#include "update_server_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing_support::count_of;
using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::LauncherHome;
using testing_support::LauncherOptions;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_launcher;
using testing_support::run_tool;
using testing_support::TempDir;
using testing_support::write_file;
using update_server_testing::ServerProcess;

namespace {

const std::string packages = std::string(VELDRITH_BINARY_DIR) + "/packages";
const std::string root = packages + "/root";
const char *const address = "127.0.0.22";

class InstalledPackages : public ::testing::Test {
protected:
    void SetUp() override {
        std::string skipped = read_file(packages + "/SKIPPED");
        if (!skipped.empty()) GTEST_SKIP() << "no packages were made: " << skipped;
        ASSERT_EQ(access((root + "/usr/bin/veldrith-launcher").c_str(), X_OK), 0)
            << "the package fixture did not unpack the packages into " << root;
        ASSERT_TRUE(getenv("DISPLAY")) << "the launcher needs a display: run the tests under xvfb-run";
    }
};

using Names = std::set<std::string>;

// Option names as a reader picks them out of a help text: words that start with one or two dashes
// and a letter, standing at the start of a line or after a blank, bracket, comma or bar.
Names options_in_help(const std::string &text) {
    Names names;
    std::regex option(R"((?:^|[\s\[(,|])(--?[A-Za-z][A-Za-z0-9-]*))");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

// The option entries of a manual page's OPTIONS section, as roff: each entry is the bold line before
// an indented block, holding one option and its aliases ("-h, --help"). Entries without a dash (a
// subcommand such as "keygen") are no options.
std::vector<Names> options_in_manual(const std::string &roff) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = roff.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(roff.substr(start, end - start));
    std::vector<Names> entries;
    bool in_options = false;
    std::regex bold_option(R"(\\fB(--?[A-Za-z][A-Za-z0-9-]*)\\fR)");
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        if (lines[i].rfind(".SH ", 0) == 0) in_options = lines[i] == ".SH OPTIONS";
        if (!in_options || lines[i + 1].rfind(".RS", 0) != 0) continue;
        Names names;
        for (std::sregex_iterator it(lines[i].begin(), lines[i].end(), bold_option), end; it != end; ++it)
            names.insert((*it)[1]);
        if (!names.empty()) entries.push_back(names);
    }
    return entries;
}

// The options a manual page's SYNOPSIS names (in bold, as "[*--listen* _ADDR_]" comes out).
Names options_in_synopsis(const std::string &roff) {
    Names names;
    std::regex bold_option(R"(\\fB(--?[A-Za-z][A-Za-z0-9-]*)\\fR)");
    bool in_synopsis = false;
    size_t start = 0;
    for (size_t end; (end = roff.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = roff.substr(start, end - start);
        if (line.rfind(".SH ", 0) == 0) in_synopsis = line == ".SH SYNOPSIS";
        if (!in_synopsis) continue;
        for (std::sregex_iterator it(line.begin(), line.end(), bold_option), stop; it != stop; ++it)
            names.insert((*it)[1]);
    }
    return names;
}

// The keys the launcher window acts on, read from its key handler's source: the case labels of
// launcher_mw::KeyDownEvent, a letter as written and WXK_ESCAPE as "Escape".
Names keys_in_handler(const std::string &source) {
    Names keys;
    size_t start = source.find("void launcher_mw::KeyDownEvent(");
    if (start == std::string::npos) return keys;
    size_t end = source.find("\n}\n", start);
    std::string body = source.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::regex label(R"(case\s+(?:'([A-Z])'|WXK_ESCAPE)\s*:)");
    for (std::sregex_iterator it(body.begin(), body.end(), label), stop; it != stop; ++it)
        keys.insert((*it)[1].matched ? (*it)[1].str() : std::string("Escape"));
    return keys;
}

// The key entries of a manual page: in DESCRIPTION, a bold word without a dash on the line before an
// indented block ("\fBB\fR", "\fBEscape\fR").
Names keys_in_manual(const std::string &roff) {
    Names keys;
    std::vector<std::string> lines = testing_support::split_lines(roff);
    std::regex entry(R"(^\\fB([A-Za-z][A-Za-z0-9]*)\\fR$)");
    bool in_description = false;
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        if (lines[i].rfind(".SH ", 0) == 0) in_description = lines[i] == ".SH DESCRIPTION";
        std::smatch m;
        if (in_description && lines[i + 1].rfind(".RS", 0) == 0 && std::regex_match(lines[i], m, entry))
            keys.insert(m[1]);
    }
    return keys;
}

// The keys the README's "Keys in the window:" list names, one "- **KEY** ..." item each.
Names keys_in_readme(const std::string &markdown) {
    Names keys;
    size_t start = markdown.find("Keys in the window:\n");
    if (start == std::string::npos) return keys;
    std::vector<std::string> lines = testing_support::split_lines(markdown.substr(start));
    std::regex item(R"(^- \*\*([A-Za-z][A-Za-z0-9]*)\*\*)");
    for (size_t i = 1; i < lines.size(); i++) {
        if (!lines[i].empty() && lines[i][0] != '-' && lines[i][0] != ' ') break;
        std::smatch m;
        if (std::regex_search(lines[i], m, item)) keys.insert(m[1]);
    }
    return keys;
}

std::string manual_page(const std::string &program) {
    int status = -1;
    std::string roff = run_tool("/bin/gzip", {"-dc", root + "/usr/share/man/man1/" + program + ".1.gz"}, &status);
    EXPECT_EQ(status, 0) << "no manual page for " << program;
    return roff;
}

// The launcher writes its help to its log; what follows "Syntax:" there is what the user reads.
std::string launcher_help(const std::string &option, int *status) {
    LauncherHome home;
    LauncherOptions o;
    o.program = root + "/usr/bin/veldrith-launcher";
    o.home = home.home.path();
    o.args = {option};
    *status = run_launcher(o).exit_status;
    std::string log = read_file(home.config + "/qorvex_launcher_log.txt");
    size_t at = log.find("Syntax:\n");
    return at == std::string::npos ? "" : log.substr(at);
}

std::string tool_help(const std::string &program, const std::string &option, int *status) {
    return run_tool(root + "/usr/bin/" + program, {option}, status);
}

std::string join(const Names &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

TEST_F(InstalledPackages, ManualPagesListTheOptionsThatHelpLists) {
    for (const std::string program : {"veldrith-launcher", "veldrith-publish", "veldrith-update-server"}) {
        SCOPED_TRACE(program);
        // -h and --help show the help: proven by showing it both ways, so both count as listed even
        // where the help text does not name itself.
        int short_status = -1, long_status = -1;
        std::string help, long_help;
        if (program == "veldrith-launcher") {
            help = launcher_help("-h", &short_status);
            long_help = launcher_help("--help", &long_status);
            EXPECT_EQ(help, testing_support::launcher_help_text(root + "/usr/bin/veldrith-launcher"));
        } else {
            help = tool_help(program, "-h", &short_status);
            long_help = tool_help(program, "--help", &long_status);
        }
        EXPECT_EQ(short_status, 0);
        EXPECT_EQ(long_status, 0);
        ASSERT_FALSE(help.empty());
        EXPECT_EQ(help, long_help);
        Names in_help = options_in_help(help);
        ASSERT_FALSE(in_help.empty()) << help;
        in_help.insert({"-h", "--help"});

        std::string page = manual_page(program);
        std::vector<Names> entries = options_in_manual(page);
        ASSERT_FALSE(entries.empty()) << "no options in the manual page's OPTIONS section";
        // The synopsis is what a reader scans first: it names every option the program takes.
        Names in_synopsis = options_in_synopsis(page);
        for (const std::string &name : in_help)
            EXPECT_TRUE(in_synopsis.count(name)) << "the help lists " << name << ", which the synopsis does not";
        for (const Names &entry : entries)
            for (const std::string &name : entry)
                EXPECT_TRUE(in_synopsis.count(name)) << "the manual page's OPTIONS list " << name
                                                     << ", which its synopsis does not";
        Names in_manual;
        for (const Names &entry : entries) {
            in_manual.insert(entry.begin(), entry.end());
            bool known = false;
            for (const std::string &name : entry) known = known || in_help.count(name);
            EXPECT_TRUE(known) << "the manual page lists " << join(entry) << ", which the help does not:\n" << help;
        }
        for (const std::string &name : in_help)
            EXPECT_TRUE(in_manual.count(name)) << "the help lists " << name << ", which the manual page does not";
    }
}

// The parsers on their own, on texts that differ from the shipped ones in one option each way.
TEST(OptionListParsing, FindsEveryOptionAndNothingElse) {
    EXPECT_EQ(options_in_help("usage: x --root DIR [--listen ADDR:PORT]\n  -h, --help  this; see client-1.0 or -\n"),
              (Names{"--root", "--listen", "-h", "--help"}));
    std::string roff =
        ".SH DESCRIPTION\n\\fB--not-an-option\\fR\n.RS 4\ntext\n.RE\n"
        ".SH OPTIONS\n.P\n\\fB--root\\fR \\fIDIR\\fR\n.RS 4\nThe root, see \\fB--listen\\fR.\n.P\n.RE\n"
        "\\fB-h\\fR, \\fB--help\\fR\n.RS 4\nHelp.\n.P\n.RE\n\\fBkeygen\\fR \\fIFILE\\fR\n.RS 4\nKeys.\n.RE\n"
        ".SH EXIT STATUS\n\\fB-1\\fR\n.RS 4\nnot an option either\n.RE\n";
    std::vector<Names> entries = options_in_manual(roff);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (Names{"--root"}));
    EXPECT_EQ(entries[1], (Names{"-h", "--help"}));
    std::string synopsis =
        ".SH NAME\nx \\fB--not-here\\fR\n.SH SYNOPSIS\n.P\n\\fBx\\fR \\fB--root\\fR \\fIDIR\\fR "
        "[\\fB--listen\\fR \\fIADDR\\fR]\n.P\n\\fBx\\fR \\fB-h\\fR|\\fB--help\\fR\n.P\n"
        ".SH DESCRIPTION\n\\fB--later\\fR\n";
    EXPECT_EQ(options_in_synopsis(synopsis), (Names{"--root", "--listen", "-h", "--help"}));
}

// The keys of the window: the installed manual page and the README list exactly those the window's
// key handler acts on.
TEST_F(InstalledPackages, TheManualPageAndTheReadmeListTheKeysTheWindowHandles) {
    Names handled = keys_in_handler(read_file(std::string(VELDRITH_SOURCE_DIR) + "/src/app/launcher_mw.cpp"));
    ASSERT_GE(handled.size(), 3u) << "the key handler was not found";
    EXPECT_EQ(join(keys_in_manual(manual_page("veldrith-launcher"))), join(handled));
    EXPECT_EQ(join(keys_in_readme(read_file(std::string(VELDRITH_SOURCE_DIR) + "/README.md"))), join(handled));
}

TEST(KeyListParsing, FindsEveryKeyAndNothingElse) {
    std::string source = "void launcher_mw::other(wxKeyEvent &e) {\n    case 'X':\n}\n"
                         "void launcher_mw::KeyDownEvent(wxKeyEvent &event) {\n    switch (event.GetKeyCode()) {\n"
                         "    case 'Q':\n        quit();\n    case WXK_ESCAPE:\n        break;\n    case 'R': break;\n"
                         "    default:\n        break;\n    }\n}\nvoid launcher_mw::after() {\n    case 'Z':\n}\n";
    EXPECT_EQ(keys_in_handler(source), (Names{"Escape", "Q", "R"}));
    std::string roff = ".SH NAME\n\\fBN\\fR\n.RS 4\nnot a key\n.RE\n.SH DESCRIPTION\nKeys:\n.P\n\\fBEscape\\fR\n.RS 4\n"
                       "Options.\n.RE\n\\fBP\\fR\n.RS 4\nPlay.\n.RE\n\\fBbold words\\fR\n.RS 4\nno key\n.RE\n"
                       ".SH OPTIONS\n\\fB-b\\fR\n.RS 4\nBeta.\n.RE\n\\fBX\\fR\n.RS 4\nnot here\n.RE\n";
    EXPECT_EQ(keys_in_manual(roff), (Names{"Escape", "P"}));
    std::string readme = "- **A** not in the list\n\nKeys in the window:\n\n- **Escape** switches\n  on.\n"
                         "- **B** beta\n- **Q** quits\n\nOn the command line:\n- **C** after the list\n";
    EXPECT_EQ(keys_in_readme(readme), (Names{"Escape", "B", "Q"}));
}

TEST_F(InstalledPackages, InstalledLauncherUpdatesFromInstalledServerAndBootsTheSampleClient) {
    TempDir work;
    std::string clients = work.file("clients"), site = work.file("site"), key = work.file("release.key");
    ASSERT_EQ(mkdir(clients.c_str(), 0755), 0);
    std::string publish = root + "/usr/bin/veldrith-publish";
    std::string sample_client = read_file(std::string(VELDRITH_BINARY_DIR) + "/bin/veldrith-sample-client");
    ASSERT_FALSE(sample_client.empty());

    int status = -1;
    std::string public_key = run_tool(publish, {"keygen", key}, &status);
    ASSERT_EQ(status, 0);
    public_key = public_key.substr(0, public_key.find('\n'));
    // Releases as the demo makes them: the sample client, then the same with release data after it.
    auto release = [&](const std::string &name, const std::string &bytes, const std::string &serial) {
        std::string path = clients + "/" + name;
        ASSERT_TRUE(write_file(path, bytes));
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        int published = -1;
        std::string out = run_tool(publish, {"--sign-key", key, "--serial", serial, clients, site}, &published);
        ASSERT_EQ(published, 0) << out;
    };
    release("veldrith-client-1.0", sample_client, "1");

    ServerProcess server(site, std::string(address) + ":80", {}, 0, root + "/usr/bin/veldrith-update-server");
    if (server.port() == 0 && server.errors().find("Permission denied") != std::string::npos)
        GTEST_SKIP() << "port 80 of " << address << " needs root";
    ASSERT_EQ(server.port(), 80) << server.errors();

    LauncherHome home;
    LauncherOptions o;
    o.program = root + "/usr/bin/veldrith-launcher";
    o.home = home.home.path();
    o.env = {{"VELDRITH_UPDATE_HOST", address}, {"VELDRITH_MANIFEST_PUBKEY", public_key}};
    o.capture_stdout = true;
    o.timeout_ms = 60000;
    std::string log_path = home.config + "/qorvex_launcher_log.txt";

    // A fresh install: release 1.0 is fetched, checked against the signed manifest and booted; the
    // game's own line comes on the launcher's output, since the launcher became the game.
    LauncherResult first = run_launcher(o);
    EXPECT_EQ(first.exit_status, 0) << read_file(log_path);
    EXPECT_NE(first.output.find("veldrith-sample-client 'veldrith-client-1.0': started by the Veldrith launcher"),
              std::string::npos)
        << first.output << read_file(log_path);
    EXPECT_NE(first.output.find("'-l' '1.096-ruv-rc3'"), std::string::npos) << first.output;
    EXPECT_NE(read_file(log_path).find("Executable name '" + o.program + "'."), std::string::npos)
        << "not the installed launcher that ran:\n" << read_file(log_path);
    EXPECT_EQ(read_file(home.executables + "/veldrith-client-1.0"), sample_client);

    // Release 1.1: only the new file is fetched, and it is booted.
    release("veldrith-client-1.1", sample_client + std::string(256 * 1024, 'r'), "2");
    LauncherResult second = run_launcher(o);
    EXPECT_EQ(second.exit_status, 0) << read_file(log_path);
    EXPECT_NE(second.output.find("veldrith-sample-client 'veldrith-client-1.1': started by the Veldrith launcher"),
              std::string::npos)
        << second.output << read_file(log_path);

    // The installed launcher names the package's version, without a display and in every request;
    // the manifest request of the second start says the first boot went well (the sample client
    // emptied bootname.txt).
    LauncherOptions version = o;
    version.args = {"--version"};
    version.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    LauncherResult named = run_launcher(version);
    EXPECT_EQ(named.exit_status, 0);
    EXPECT_EQ(named.output, "veldrith-launcher " VELDRITH_PACKAGE_VERSION "\n");
    const std::string product = "veldrith-launcher/" VELDRITH_PACKAGE_VERSION;
    std::vector<std::string> manifest_agents;
    for (const update_server_testing::AccessLine &line : update_server_testing::access_lines(server.log()))
        if (line.request == "GET " + kServed + kManifestName + " HTTP/1.1") manifest_agents.push_back(line.agent);
    EXPECT_EQ(manifest_agents, (std::vector<std::string>{product, product + " (boot veldrith-client-1.0 ok)"}))
        << server.log();

    std::string requests = server.log();
    auto fetched = [&](const std::string &name) {
        return count_of(requests, "\"GET " + kServed + name + " HTTP/1.1\" 200 ");
    };
    EXPECT_EQ(fetched(kManifestName), 2) << requests;
    // Each release arrives once, in one way: plain, as its compressed copy, or (1.1, the old client and
    // 256 KiB of one byte) as a patch from 1.0; and is installed exactly.
    EXPECT_EQ(fetched("veldrith-client-1.0") + fetched("veldrith-client-1.1") +
                  count_of(requests, "\"GET " + kServed + "launcher.transfers/"),
              2)
        << requests;
    EXPECT_EQ(read_file(home.executables + "/veldrith-client-1.0"), sample_client);
    EXPECT_EQ(read_file(home.executables + "/veldrith-client-1.1"), sample_client + std::string(256 * 1024, 'r'));
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
