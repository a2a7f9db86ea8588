/*
 * Runs the openssl command line to make throwaway certificates and to act as a TLS peer. The
 * TestPki constructor creates the CA files first, and both ways of issuing then sign with ca.pem
 * and ca.key in the same temporary directory, so issue() depends on a constructor that succeeded.
 * SServer starts openssl as a child process with a certificate and key given by path, learns the
 * port from the child's output, and keeps that pipe open until the child has been stopped.
 */
#include "test_pki.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace net_test {

// A shell that could not be started or was killed by a signal counts as failure, like a nonzero
// exit status.
bool run_command(const std::string &command) {
    int status = system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TestPki::TestPki() {
    const std::string d = dir_.path();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Inside the constructor this lambda hides the member issue(); it differs in taking the key
    // options, which the RSA certificate needs. The names go in through an extension file because
    // x509 -req does not copy them from the request by default.
    auto issue = [&](const std::string &name, const std::string &san, const std::string &newkey) {
        std::string ext = d + "/" + name + ".ext";
        testing_support::write_file(ext, "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
        return run_command("cd " + d + " && openssl req " + newkey + " -keyout " + name + ".key -out " + name +
                           ".csr -subj /CN=test.veldrith.example 2>/dev/null && openssl x509 -req -in " + name +
                           ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name + ".pem -extfile " +
                           ext + " 2>/dev/null");
    };
    // The chain stops at the first failure. The CA has to come first because the issue steps sign
    // with it, and the last step rewrites the RSA key in place in its traditional form.
    ok_ = run_command("cd " + d + " && openssl req -x509 " + ec +
                      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Veldrith Test CA' 2>/dev/null") &&
          run_command("cd " + d + " && openssl req -x509 " + ec +
                      " -keyout other_ca.key -out other_ca.pem -days 2 -subj '/CN=Other Test CA' 2>/dev/null") &&
          issue("server", "DNS:test.veldrith.example,IP:127.0.0.1", ec) &&
          issue("name_only", "DNS:test.veldrith.example", ec) &&
          issue("rsa_server", "DNS:test.veldrith.example", "-newkey rsa:2048 -nodes") &&
          run_command("cd " + d + " && openssl rsa -in rsa_server.key -traditional -out rsa_server.key 2>/dev/null");
}

bool TestPki::issue(const std::string &name, const std::string &san, bool expired) {
    const std::string d = dir_.path();
    std::string ext = d + "/" + name + ".ext";
    testing_support::write_file(ext, "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
    std::string request = "cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                          name + ".key -out " + name + ".csr -subj /CN=test.veldrith.example 2>/dev/null";
    if (!expired)
        return run_command(request + " && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key " +
                           "-CAcreateserial -days 2 -out " + name + ".pem -extfile " + ext + " 2>/dev/null");
    // The x509 command cannot date a certificate in the past; the ca command can.
    testing_support::write_file(d + "/ca.cnf", "[ca]\ndefault_ca=test\n[test]\ndatabase=" + d +
                                                    "/index.txt\nnew_certs_dir=" + d +
                                                    "\nserial=" + d + "/ca.serial\ndefault_md=sha256\n"
                                                    "policy=any\n[any]\ncommonName=supplied\n");
    // The ca command records what it issues here and by default refuses a second entry with the
    // same subject. The requests share one subject, so each call starts with an empty index.
    testing_support::write_file(d + "/index.txt", "");
    testing_support::write_file(d + "/ca.serial", "1000\n");
    // -batch answers the confirmation prompts, and -notext keeps the readable dump out of the PEM
    // file.
    return run_command(request + " && openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in " +
                       name + ".csr -out " + name + ".pem -startdate 20200101000000Z -enddate 20200102000000Z " +
                       "-extfile " + ext + " 2>/dev/null");
}

SServer::SServer(const std::string &cert, const std::string &key, const std::vector<std::string> &extra) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                                     "-key",    key,        "-rev"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    // The pointers refer to the strings inside args, so args must not change between here and the
    // spawn.
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams go to the pipe, so the ACCEPT line is seen whichever one carries it.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // A pid of -1 makes the wait loop and the destructor skip the child.
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Without closing this copy of the write end, a child that exits early would never show up as
    // end of file in the loop below.
    close(out[1]);
    // The server prints "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string text;
    // While ACCEPT is absent the inner find gives npos, and so does the outer one, so reading goes
    // on. Requiring a newline after it ensures that the port's digits have all arrived.
    while (pid_ > 0 && text.find('\n', text.find("ACCEPT")) == std::string::npos) {
        pollfd entry{out[0], POLLIN, 0};
        // The five seconds apply to each wait for output, not to the whole start.
        if (poll(&entry, 1, 5000) != 1) break;
        char chunk[256];
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    size_t at = text.find("ACCEPT");
    if (at != std::string::npos) {
        size_t colon = text.find(':', at);
        if (colon != std::string::npos) port_ = atoi(text.c_str() + colon + 1);
    }
    // The server's few later lines stay in the pipe, which is kept open so that they never fail.
    output_fd_ = out[0];
}

SServer::~SServer() {
    // The check matters because kill with -1 would signal every process the user may signal.
    // Waiting reaps the child, and only then is the pipe closed, so its last writes still have a
    // reader.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (output_fd_ >= 0) close(output_fd_);
}

}  // namespace net_test
