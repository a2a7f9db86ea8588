// The one naming rule for encoded files, shared by the publisher and the update server: only a name
// that is the digest of the file's own bytes is content-addressed.
#include "update/transfer_name.h"

#include <gtest/gtest.h>
#include <string>

namespace {

const std::string kTarget = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kBase(64, 'b');
const std::string kEncoded(64, 'e');

TEST(TransferName, OnlyTheDigestOfTheBytesThemselvesIsContentAddressed) {
    struct Case {
        std::string path;
        int content_addressed;
        int encoded;
    } cases[] = {
        {"launcher.transfers/" + kEncoded + ".zst", 1, 1},
        {"/site/downloads/qorvex_v3/launcher.transfers/" + kEncoded + ".zst", 1, 1},
        {"launcher.transfers/" + kTarget + ".full.zst", 0, 1},
        {"launcher.transfers/" + kTarget + ".from-" + kBase + ".zst", 0, 1},
        {"launcher.transfers/" + std::string(64, 'E') + ".zst", 0, 1},
        {"launcher.transfers/" + kEncoded.substr(1) + ".zst", 0, 1},
        {"launcher.transfers/" + kEncoded + ".zst.old", 0, 1},
        {"other/" + kEncoded + ".zst", 0, 0},
        {"not-launcher.transfers/" + kEncoded + ".zst", 0, 0},
        {kEncoded + ".zst", 0, 0},
        {"launcher.transfers/", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(transfer_path_is_content_addressed(c.path.c_str()), c.content_addressed) << c.path;
        EXPECT_EQ(transfer_path_is_encoded(c.path.c_str()), c.encoded) << c.path;
    }
}

TEST(TransferName, ThePublishersDefaultNamesAreNeverTakenForContentAddressed) {
    std::string whole = transfer_encoded_path(kTarget.c_str(), "", kEncoded.c_str(), false);
    std::string patch = transfer_encoded_path(kTarget.c_str(), kBase.c_str(), kEncoded.c_str(), false);
    std::string hashed = transfer_encoded_path(kTarget.c_str(), kBase.c_str(), kEncoded.c_str(), true);
    EXPECT_EQ(whole, "launcher.transfers/" + kTarget + ".full.zst");
    EXPECT_EQ(patch, "launcher.transfers/" + kTarget + ".from-" + kBase + ".zst");
    EXPECT_EQ(hashed, "launcher.transfers/" + kEncoded + ".zst");
    EXPECT_EQ(transfer_path_is_content_addressed(whole.c_str()), 0);
    EXPECT_EQ(transfer_path_is_content_addressed(patch.c_str()), 0);
    EXPECT_EQ(transfer_path_is_content_addressed(hashed.c_str()), 1);
}

}  // namespace
