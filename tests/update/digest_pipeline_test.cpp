// The digest pipeline: whatever the sizes of the blocks fed, the digest is the one-shot SHA-256 of
// their concatenation; an abandoned run leaves nothing behind; the helper is joined with queued work.
#include "update/digest_pipeline.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string one_shot_sha256(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; i++) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

std::string pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (char)(x >> 16);
    }
    return data;
}

// Feeds data in blocks of the given sizes, cycling through them until everything is fed.
std::string feed(digest_pipeline &pipeline, const std::string &data, const std::vector<size_t> &blocks) {
    size_t at = 0;
    for (size_t i = 0; at < data.size(); i++) {
        size_t step = blocks[i % blocks.size()];
        if (step > data.size() - at) step = data.size() - at;
        pipeline.update(data.data() + at, step);
        at += step;
    }
    char hex[content_digest_hex_length + 1];
    if (!pipeline.finish(hex)) return "finish failed";
    return hex;
}

const size_t slot = digest_pipeline_slot_size;
const size_t ring = digest_pipeline_slot_size * digest_pipeline_slot_count;

}  // namespace

TEST(DigestPipeline, EqualsTheOneShotDigestForEveryBlockSequence) {
    struct Case {
        const char *what;
        size_t size;
        std::vector<size_t> blocks;
    } cases[] = {
        {"nothing", 0, {1}},
        {"one byte", 1, {1}},
        {"exactly one slot", slot, {slot}},
        {"one byte past a slot", slot + 1, {slot + 1}},
        {"one block larger than the whole ring", 3 * ring + 17, {3 * ring + 17}},
        {"many tiny blocks", 3 * slot + 5, {1, 2, 3, 5, 7, 11}},
        {"blocks that straddle slots", 5 * ring + 3, {slot - 1, slot + 1, 7, 65536}},
        {"the receive loop's blocks", 4 * ring, {16384, 16384, 1460, 32768}},
        {"the ring kept full (the helper is the slower side)", 16 * ring, {slot}},
    };
    digest_pipeline pipeline;
    unsigned seed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string data = pattern(c.size, ++seed);
        ASSERT_EQ(pipeline.begin(), 1);
        EXPECT_EQ(feed(pipeline, data, c.blocks), one_shot_sha256(data));
        EXPECT_EQ(pipeline.bytes, (int64_t)c.size);
    }
}

TEST(DigestPipeline, AnAbandonedRunLeavesNothingInTheNext) {
    std::string abandoned = pattern(3 * ring + 100, 7);  // more than the ring: some slots are still queued
    std::string data = pattern(ring + 5, 8);
    for (size_t cut : {(size_t)1, slot - 3, 2 * ring + 9}) {
        SCOPED_TRACE(cut);
        digest_pipeline pipeline;
        ASSERT_EQ(pipeline.begin(), 1);
        pipeline.update(abandoned.data(), cut);
        ASSERT_EQ(pipeline.begin(), 1);
        EXPECT_EQ(pipeline.bytes, 0);
        EXPECT_EQ(feed(pipeline, data, {4096}), one_shot_sha256(data));
    }
}

TEST(DigestPipeline, FinishClosesTheRun) {
    digest_pipeline pipeline;
    char hex[content_digest_hex_length + 1];
    EXPECT_EQ(pipeline.finish(hex), 0) << "no run was begun";
    ASSERT_EQ(pipeline.begin(), 1);
    pipeline.update("abc", 3);
    ASSERT_EQ(pipeline.finish(hex), 1);
    EXPECT_EQ(std::string(hex), one_shot_sha256("abc"));
    EXPECT_EQ(pipeline.finish(hex), 0) << "a second finish has no run to close";
    // Bytes fed after finish belong to no digest; the next run starts clean.
    pipeline.update("zzz", 3);
    ASSERT_EQ(pipeline.begin(), 1);
    pipeline.update("abc", 3);
    ASSERT_EQ(pipeline.finish(hex), 1);
    EXPECT_EQ(std::string(hex), one_shot_sha256("abc"));
}

TEST(DigestPipeline, DestructionWithQueuedWorkJoinsTheHelper) {
    std::string data = pattern(8 * ring, 9);
    for (size_t fed : {(size_t)0, slot, ring, 8 * ring}) {
        SCOPED_TRACE(fed);
        digest_pipeline pipeline;
        ASSERT_EQ(pipeline.begin(), 1);
        pipeline.update(data.data(), fed);
        // Going out of scope with slots queued: the helper must stop and be joined (a sanitizer run
        // reports a thread that still uses the freed ring).
    }
    digest_pipeline never_begun;  // no thread, nothing to join
    (void)never_begun;
}
