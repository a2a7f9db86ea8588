// A release-like tree for the update server's tests, in a temporary directory: files of several
// sizes (their bytes from pattern(), so that a shifted or repeated block shows), a nested directory,
// a file outside the root, and symbolic links that stay inside or lead out. Used by the tests of the
// server's functions and of the real program.
#ifndef VELDRITH_TESTS_SERVED_TREE_H
#define VELDRITH_TESTS_SERVED_TREE_H

#include "test_support.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace update_server_testing {

using testing_support::TempDir;
using testing_support::write_file;

// Deterministic bytes that are not all alike, so that a shifted or repeated block shows.
inline std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// A release-like tree: files of several sizes, a nested directory, a file outside the root, and
// symbolic links that stay inside or lead out.
struct Tree {
    TempDir dir;
    std::string root;
    std::string small = "hello";
    std::string mid = pattern(100000, 1);
    std::string big = pattern(5 * 1024 * 1024 + 17, 2);
    std::string secret = "secret outside the root\n";

    Tree() {
        root = dir.file("root");
        mkdir(root.c_str(), 0755);
        mkdir((root + "/downloads").c_str(), 0755);
        mkdir((root + "/downloads/qorvex_v3").c_str(), 0755);
        mkdir(dir.file("outside").c_str(), 0755);
        write_file(root + "/small.txt", small);
        write_file(root + "/empty", "");
        write_file(root + "/downloads/qorvex_v3/mid.bin", mid);
        write_file(root + "/big.bin", big);
        write_file(dir.file("outside/secret.txt"), secret);
        write_file(dir.file("rootsecret"), secret);  // shares the root's name as a prefix
        symlink(dir.file("outside/secret.txt").c_str(), (root + "/out").c_str());
        symlink(dir.file("outside").c_str(), (root + "/outdir").c_str());
        symlink("../rootsecret", (root + "/sibling").c_str());
        symlink("small.txt", (root + "/inlink").c_str());
        symlink("downloads/qorvex_v3", (root + "/indir").c_str());
    }
    std::string real_root() const {
        char buffer[PATH_MAX];
        return realpath(root.c_str(), buffer) ? buffer : "";
    }
};

}  // namespace update_server_testing

#endif
