// Every one of the launcher's own names (launcher/own_names.h, the one list) holding every kind of
// entry that is not the launcher's own: the real launcher binary, a HOME of its own per case, signed
// releases served by two real update servers on loopback (one that withholds the new release's file,
// one that has it). The table is generated from the list, so a name added there is covered here.
//
// Per name, the cases run side by side, two runs each: the first run must end by itself and start the
// installed game (a name that must hold a directory gets the full server at once, since what was
// installed there is set aside), the second must install the release and start it. What cannot be
// cleared (an immutable entry) under executables/ leaves the update out and starts the installed game
// both times. Every run logs what it found at the name, nothing outside the configuration directory
// (or inside it, through a link) changes, and a directory with entries is kept under a set-aside name.
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "test_support.h"
#include "update_server_process.h"
#include "window_manager.h"

#include "launcher/own_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using testing_support::game_script;
using testing_support::kManifestName;
using testing_support::kServed;
using testing_support::LauncherOptions;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::run_publish;
using testing_support::run_tool;
using testing_support::TempDir;
using testing_support::write_file;
using update_server_testing::ServerProcess;

namespace {

const std::string kOld = "veldrith-1.000", kNew = "veldrith-1.001";
const std::string kBootArguments = "\n-l\n1.096-ruv-rc3\n";

enum class Kind {
    regular_file,     // only where a directory belongs
    empty_directory,  // only where a file belongs
    directory,        // with a file in it
    fifo,
    link_inside,      // to something else of the launcher's (the installed game)
    link_out,
    hard_link_out,
    device,
    socket,
    unreadable,  // the launcher's own kind, without its owner's read and write permission
    immutable,   // the launcher's own kind, made unchangeable
};

const Kind kKinds[] = {Kind::regular_file, Kind::empty_directory, Kind::directory, Kind::fifo,
                       Kind::link_inside,  Kind::link_out,        Kind::hard_link_out, Kind::device,
                       Kind::socket,       Kind::unreadable,      Kind::immutable};

const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::regular_file: return "a regular file";
    case Kind::empty_directory: return "an empty directory";
    case Kind::directory: return "a directory with a file in it";
    case Kind::fifo: return "a FIFO";
    case Kind::link_inside: return "a symbolic link to the installed game";
    case Kind::link_out: return "a symbolic link out of the configuration directory";
    case Kind::hard_link_out: return "a hard link to a file outside";
    case Kind::device: return "a device";
    case Kind::socket: return "a socket";
    case Kind::unreadable: return "an entry without read and write permission";
    case Kind::immutable: return "an immutable entry";
    }
    return "?";
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether kind is something else than what name must hold (an own file, or an own directory).
bool applies(Kind kind, const launcher_own_name &name) {
    bool directory = name.kind == own_name_is_directory;
    if (kind == Kind::regular_file) return directory;
    if (kind == Kind::empty_directory || kind == Kind::directory) return !directory;
    return true;
}

int set_immutable(const std::string &path, bool on) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int flags = 0;
    int result = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (result == 0) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        result = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
    return result;
}

// The servers and the starting state, shared by every case: the old release installed from a signed
// manifest (serial 1) and the new one offered (serial 2), whole and withheld.
struct Releases {
    TempDir keys, client, old_site, full_site, withheld_site, pristine_home;
    std::string key, old_body, new_body;
    std::unique_ptr<ServerProcess> old_server, full_server, withheld_server;
    std::string failure;  // why the set-up failed, else empty

    static std::string url(const ServerProcess &server) { return server.url(kServed); }

    void publish(const std::string &site, const std::string &serial) {
        std::string out;
        if (run_publish({"--sign-key", keys.file("release.key"), "--serial", serial, client.path(), site}, &out) != 0)
            failure += "publish failed: " + out;
    }

    void set_up() {
        std::string out;
        if (run_publish({"keygen", keys.file("release.key")}, &out) != 0) failure += "keygen failed: " + out;
        key = out.substr(0, out.find('\n'));
        write_file(client.file(kOld), game_script(kOld));
        publish(old_site.path(), "1");
        old_body = read_file(old_site.path() + kServed + kOld);
        // Large enough for a compressed copy, so that the encoded download's names are used too.
        write_file(client.file(kNew), game_script(kNew, 200 * 1024));
        publish(full_site.path(), "2");
        new_body = read_file(full_site.path() + kServed + kNew);
        run_tool("/bin/cp", {"-a", full_site.path() + "/.", withheld_site.path()});
        // Withheld: the file, its compressed copy and the list that leads there.
        run_tool("/bin/sh", {"-c", "cd '" + withheld_site.path() + kServed + "' && rm -rf " + kNew +
                                       " launcher.transfers transfers_macos_executables.txt.gz"});
        old_server.reset(new ServerProcess(old_site.path(), "127.0.0.1:0"));
        full_server.reset(new ServerProcess(full_site.path(), "127.0.0.1:0"));
        withheld_server.reset(new ServerProcess(withheld_site.path(), "127.0.0.1:0"));
        if (!old_server->port() || !full_server->port() || !withheld_server->port()) failure += "a server did not start";
        if (!failure.empty()) return;
        std::string log = pristine_home.path() + "/Library/Veldrith/qorvex_launcher_log.txt";
        LauncherResult r = run(pristine_home.path(), url(*old_server), "", log);
        std::string installed = pristine_home.path() + "/Library/Veldrith/executables/" + kOld;
        if (r.exit_status != 0 || read_file(installed) != old_body)
            failure += "the old release was not installed: " +
                       read_file(pristine_home.path() + "/Library/Veldrith/qorvex_launcher_log.txt");
        unlink((pristine_home.path() + "/Library/Veldrith/qorvex_launcher_log.txt").c_str());
        unlink((pristine_home.path() + "/game_runs.txt").c_str());
    }

    // Runs the launcher to its end; watch names the file where "cannot start game." would appear (never
    // the log itself when that may be a FIFO: reading one would wait for a writer).
    LauncherResult run(const std::string &home, const std::string &update_url, const std::string &stderr_file,
                       const std::string &watch) const {
        LauncherOptions o;
        o.home = home;
        o.env = {{"VELDRITH_UPDATE_URL", update_url}, {"VELDRITH_MANIFEST_PUBKEY", key}};
        o.stderr_file = stderr_file;
        o.timeout_ms = 60000;
        return testing_support::run_launcher_closing_no_game_window(o, watch);
    }
};

Releases *releases = nullptr;

// One case: a HOME copied from the starting state, kind planted at the name.
struct Case {
    Kind kind;
    TempDir home, outside;
    std::string config = home.path() + "/Library/Veldrith";
    std::string own, outside_file = outside.file("precious"), elsewhere = config + "/elsewhere";
    std::string installed_old = config + "/executables/" + kOld;
    std::string runs = home.path() + "/game_runs.txt", errors = home.path() + "/stderr.txt";
    std::string said;        // the first run's log and standard error
    std::string first_boot;  // what the first run started
    std::string elsewhere_before;  // what the copy the link leads to held
    LauncherResult results[2];

    ~Case() {
        if (kind == Kind::immutable) set_immutable(own, false);
    }

    // Whatever the launcher said: its log file (when it is one) and its standard error.
    std::string output() const {
        struct stat st;
        std::string log = config + "/qorvex_launcher_log.txt";
        std::string text = lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? read_file(log) : "";
        return text + read_file(errors);
    }
};

class LauncherOwnNames : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        if (getuid() != 0 || !getenv("DISPLAY")) return;
        releases = new Releases;
        releases->set_up();
    }
    static void TearDownTestSuite() {
        delete releases;
        releases = nullptr;
    }
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "devices and immutable files need root";
        ASSERT_TRUE(getenv("DISPLAY")) << "end-to-end tests need a display: run them under xvfb-run";
        ASSERT_TRUE(releases && releases->failure.empty()) << (releases ? releases->failure : "");
    }

    void plant(Case &c, const launcher_own_name &name) {
        bool directory = name.kind == own_name_is_directory;
        const std::string &path = c.own;
        // The starting state's own entry stays for the kinds that change it in place.
        bool in_place = c.kind == Kind::unreadable || c.kind == Kind::immutable;
        struct stat st;
        bool exists = lstat(path.c_str(), &st) == 0;
        if (!in_place && exists) testing_support::remove_tree(path);
        if (in_place && !exists) {
            // The launcher's own entry as it writes it: the revoked keys file holds fingerprints only.
            std::string own = ends_with(path, ".revoked") ? std::string(64, 'a') + "\n" : "own";
            ASSERT_TRUE(directory ? mkdir(path.c_str(), 0700) == 0 : write_file(path, own)) << path;
        }
        switch (c.kind) {
        case Kind::regular_file: ASSERT_TRUE(write_file(path, "not a directory")); break;
        case Kind::empty_directory: ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; break;
        case Kind::directory:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
            ASSERT_TRUE(write_file(path + "/kept.txt", "kept"));
            break;
        case Kind::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; break;
        case Kind::link_inside:
            if (directory) {
                // A copy of the installed game elsewhere in the configuration directory.
                ASSERT_EQ(run_tool("/bin/cp", {"-a", c.config + "/executables", c.elsewhere}), "");
                c.elsewhere_before = run_tool("/bin/ls", {"-Al", "--time-style=full-iso", c.elsewhere});
                testing_support::remove_tree(path);
                ASSERT_EQ(symlink(c.elsewhere.c_str(), path.c_str()), 0) << path;
            } else {
                ASSERT_EQ(symlink(c.installed_old.c_str(), path.c_str()), 0) << path;
            }
            break;
        case Kind::link_out:
            ASSERT_EQ(symlink((directory ? c.outside.path() : c.outside_file).c_str(), path.c_str()), 0) << path;
            break;
        case Kind::hard_link_out: ASSERT_EQ(link(c.outside_file.c_str(), path.c_str()), 0) << path; break;
        case Kind::device: ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << path; break;
        case Kind::socket: plant_socket(path); break;
        case Kind::unreadable: ASSERT_EQ(chmod(path.c_str(), 0), 0) << path; break;
        case Kind::immutable:
            ASSERT_EQ(set_immutable(path, true), 0) << "the file system keeps no immutable flag";
            break;
        }
    }

    // A socket bound at path (by its base name, from its directory: a full path may be too long).
    static void plant_socket(const std::string &path) {
        size_t slash = path.rfind('/');
        std::string directory = path.substr(0, slash), base = path.substr(slash + 1);
        int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(cwd, 0);
        ASSERT_EQ(chdir(directory.c_str()), 0) << directory;
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, base.c_str(), base.size());
        int bound = bind(fd, (sockaddr *)&address, sizeof address);
        close(fd);
        EXPECT_EQ(fchdir(cwd), 0);
        close(cwd);
        ASSERT_EQ(bound, 0) << path;
    }

    // Runs every case's launcher side by side against the server at update_url; run is 0 or 1.
    static void run_all(std::vector<std::unique_ptr<Case>> &cases, int run, bool full_first) {
        std::vector<std::thread> threads;
        for (auto &c : cases) {
            Case *one = c.get();
            unlink(one->runs.c_str());
            bool full = run == 1 || full_first;
            std::string url = Releases::url(full ? *releases->full_server : *releases->withheld_server);
            threads.emplace_back(
                [one, run, url] { one->results[run] = releases->run(one->home.path(), url, one->errors, one->errors); });
        }
        for (std::thread &t : threads) t.join();
    }
};

TEST_P(LauncherOwnNames, AnyOtherKindIsClearedWithALogLineAndTheGameBootsBothRuns) {
    const launcher_own_name &name = launcher_own_names[GetParam()];
    bool directory = name.kind == own_name_is_directory;
    bool in_executables = launcher_own_name_in_executables(name.path);
    std::vector<std::unique_ptr<Case>> cases;
    for (Kind kind : kKinds) {
        if (!applies(kind, name)) continue;
        std::unique_ptr<Case> c(new Case);
        c->kind = kind;
        c->own = c->config + "/" + name.path;
        ASSERT_EQ(run_tool("/bin/cp", {"-a", releases->pristine_home.path() + "/.", c->home.path()}), "");
        ASSERT_TRUE(write_file(c->outside_file, "precious"));
        SCOPED_TRACE(std::string(name.path) + " is " + kind_name(kind));
        plant(*c, name);
        cases.push_back(std::move(c));
    }
    // A name that must hold a directory loses the installed game with what is set aside.
    run_all(cases, 0, directory);
    for (auto &c : cases) {
        c->said = c->output();
        c->first_boot = read_file(c->runs);
        unlink(c->errors.c_str());
        struct stat st;
        std::string log = c->config + "/qorvex_launcher_log.txt";
        if (lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(log.c_str());
        // A game that started well: the next run does not take it for a failed boot (with the old
        // game still there, it would start that instead).
        if (directory) unlink((c->config + "/bootname.txt").c_str());
    }
    run_all(cases, 1, false);

    for (auto &c : cases) {
        SCOPED_TRACE(std::string(name.path) + " is " + kind_name(c->kind));
        std::string said = c->said + "\n--- second run ---\n" + c->output();
        bool stuck = c->kind == Kind::immutable;
        std::string first = directory && !stuck ? kNew : kOld;
        std::string second = stuck && in_executables ? kOld : kNew;
        for (int run = 0; run < 2; run++) {
            EXPECT_FALSE(c->results[run].killed) << "run " << run + 1 << " hung\n" << said;
            EXPECT_EQ(c->results[run].exit_status, 0) << "run " << run + 1 << "\n" << said;
        }
        EXPECT_EQ(c->first_boot, c->config + "/executables/" + first + kBootArguments) << said;
        EXPECT_EQ(read_file(c->runs), c->config + "/executables/" + second + kBootArguments) << said;
        // The first run's log says what was found at the name.
        EXPECT_NE(c->said.find(c->own), std::string::npos) << said;
        if (second == kNew) {
            EXPECT_EQ(read_file(c->config + "/executables/" + kNew), releases->new_body) << said;
        }
        EXPECT_EQ(read_file(c->outside_file), "precious") << said;
        struct stat st;
        ASSERT_EQ(lstat(c->outside_file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(run_tool("/bin/ls", {"-A", c->outside.path()}), "precious\n") << said;
        if (c->kind == Kind::link_inside) {
            if (directory)
                EXPECT_EQ(run_tool("/bin/ls", {"-Al", "--time-style=full-iso", c->elsewhere}), c->elsewhere_before) << said;
            else
                EXPECT_EQ(read_file(c->installed_old), releases->old_body) << said;
        }
        if (c->kind == Kind::directory) {
            EXPECT_EQ(read_file(c->own + ".set-aside/kept.txt"), "kept") << said;
        }
        if (c->kind == Kind::regular_file) {
            EXPECT_EQ(read_file(c->own + ".set-aside"), "not a directory") << said;
        }
    }
}

// The list is complete: every path below the configuration directory that a real update run (a
// signed manifest with its serial, a compressed copy, the settings, the crash-detect file, the log)
// opens, creates, renames, links or removes, on any thread, is one of the launcher's own names or a
// release file the manifest names. Read from the system calls (strace).
class LauncherOwnNameList : public LauncherOwnNames {};

TEST_F(LauncherOwnNameList, EveryPathAnUpdateRunTouchesIsInTheList) {
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace is missing: run scripts/bootstrap";
    TempDir home, traces;
    ASSERT_EQ(run_tool("/bin/cp", {"-a", releases->pristine_home.path() + "/.", home.path()}), "");
    const std::string config = home.path() + "/Library/Veldrith";
    std::string trace = traces.file("calls");
    LauncherOptions o;
    o.program = "/usr/bin/strace";
    o.args = {"-f", "-qq", "-e", "trace=%file", "-o", trace, testing_support::launcher_binary()};
    o.home = home.path();
    o.env = {{"VELDRITH_UPDATE_URL", Releases::url(*releases->full_server)},
             {"VELDRITH_MANIFEST_PUBKEY", releases->key}};
    o.timeout_ms = 120000;
    LauncherResult r = testing_support::run_launcher_closing_no_game_window(o, traces.file("no-log"));
    std::string log = read_file(config + "/qorvex_launcher_log.txt");
    ASSERT_EQ(r.exit_status, 0) << log;
    ASSERT_EQ(read_file(home.path() + "/game_runs.txt"), config + "/executables/" + kNew + kBootArguments) << log;
    ASSERT_NE(log.find("compressed"), std::string::npos) << "the run fetched a compressed copy\n" << log;

    std::vector<std::string> allowed = {"executables/" + kOld, "executables/" + kNew};
    for (int i = 0; i < launcher_own_name_count; i++) allowed.push_back(launcher_own_names[i].path);
    const std::string prefix = config + "/";
    int seen = 0;
    for (const std::string &line : testing_support::split_lines(read_file(trace))) {
        for (size_t at = line.find('"' + prefix); at != std::string::npos; at = line.find('"' + prefix, at + 1)) {
            size_t end = line.find('"', at + 1);
            std::string path = line.substr(at + 1 + prefix.size(), end - at - 1 - prefix.size());
            while (!path.empty() && path.back() == '/') path.pop_back();
            seen++;
            bool listed = false;
            for (const std::string &name : allowed) listed = listed || name == path;
            EXPECT_TRUE(listed) << "'" << path << "' is not in launcher/own_names.h\n" << line;
        }
    }
    EXPECT_GT(seen, 10) << "the trace names the launcher's files";
}

INSTANTIATE_TEST_SUITE_P(List, LauncherOwnNames, ::testing::Range(0, launcher_own_name_count),
                         [](const ::testing::TestParamInfo<int> &info) {
                             std::string name;
                             for (const char *p = launcher_own_names[info.param].path; *p; p++)
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

}  // namespace
