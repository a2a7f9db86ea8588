// The update source taken from the update URL: what each request is made of, and the URLs that
// cannot be used.
#include "update/update_source.h"

#include <gtest/gtest.h>

#include <string>

TEST(UpdateSourceUrl, TheUrlIsTakenApartOnceIntoWhatEveryRequestUses) {
    struct Case {
        const char *url;
        int tls;
        const char *host;
        int port;
        const char *root_path;
        const char *base_url;
        const char *manifest_path;
    } cases[] = {
        {"http://updates.example/downloads/qorvex_v3/", 0, "updates.example", 80, "/downloads/qorvex_v3",
         "http://updates.example/downloads/qorvex_v3/", "/downloads/qorvex_v3/m.gz"},
        {"HTTPS://Mirror.Example:8443/a/b//", 1, "mirror.example", 8443, "/a/b", "https://mirror.example:8443/a/b/",
         "/a/b/m.gz"},
        {"https://127.0.0.9:443/releases", 1, "127.0.0.9", 443, "/releases", "https://127.0.0.9/releases/",
         "/releases/m.gz"},
        {"http://127.0.0.9:8080", 0, "127.0.0.9", 8080, "", "http://127.0.0.9:8080/", "/m.gz"},
        {"http://127.0.0.9/d/#part", 0, "127.0.0.9", 80, "/d", "http://127.0.0.9/d/", "/d/m.gz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        xirr_update_source source;
        const char *error = nullptr;
        ASSERT_EQ(source.set_url(c.url, &error), 1) << error;
        EXPECT_EQ(source.tls, c.tls);
        EXPECT_EQ(source.host, c.host);
        EXPECT_EQ(source.port, c.port);
        EXPECT_EQ(source.root_path, c.root_path);
        EXPECT_EQ(source.base_url, c.base_url);
        EXPECT_EQ(source.path_of("m.gz"), c.manifest_path);
    }
}

TEST(UpdateSourceUrl, AUrlThatCannotBeUsedIsRefusedWithItsReason) {
    struct Case {
        const char *url;
        const char *reason;  // part of the reason given
    } cases[] = {
        {"http://127.0.0.9/d/?x=1", "query"},
        {"ftp://127.0.0.9/d/", ""},
        {"http://user@127.0.0.9/d/", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        xirr_update_source source;
        const char *error = nullptr;
        EXPECT_EQ(source.set_url(c.url, &error), 0);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << error;
    }
}

TEST(UpdateSourceUrl, ANameIsJoinedToTheDirectoryAndALongNameIsKeptWhole) {
    xirr_update_source source;
    source.set_server("127.0.0.9", 80, 0, "/downloads/qorvex_v3");
    EXPECT_EQ(source.path_of("launcher.transfers/ab.zst"), "/downloads/qorvex_v3/launcher.transfers/ab.zst");
    EXPECT_EQ(source.path_of("/x"), "/downloads/qorvex_v3/x");
    // The fixed root path of the host form is used as given.
    source.set_server("127.0.0.9", 80, 0, "/");
    EXPECT_EQ(source.path_of("x"), "//x");
    // A name longer than any fixed text buffer of the launcher reaches the request whole.
    std::string name(7000, 'n');
    source.set_server("127.0.0.9", 80, 0, "/d");
    EXPECT_EQ(source.path_of(name.c_str()), "/d/" + name);
}
