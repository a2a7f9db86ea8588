// The run's outcome: each cause its transfers can record maps to the outcome of the same meaning,
// and every outcome has a text of its own.
#include "http/transfer_bounds.h"
#include "update/run_outcome.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

TEST(RunOutcome, EachRecordedCauseBecomesTheOutcomeOfTheSameMeaning) {
    struct Case {
        int cause;
        xirr_run_outcome outcome;
    } cases[] = {
        {xirr_transfer_bounds::cause_none, xirr_run_outcome::none},
        {xirr_transfer_bounds::cause_unreachable, xirr_run_outcome::unreachable},
        {xirr_transfer_bounds::cause_certificate, xirr_run_outcome::certificate},
        {xirr_transfer_bounds::cause_server_error, xirr_run_outcome::server_error},
        {xirr_transfer_bounds::cause_not_saved, xirr_run_outcome::not_saved},
    };
    for (const Case &c : cases) {
        xirr_transfer_bounds bounds;
        bounds.note_failure(c.cause);
        EXPECT_EQ(xirr_run_outcome_of(bounds), c.outcome) << "cause " << c.cause;
    }
    EXPECT_EQ(xirr_run_outcome_of(xirr_transfer_bounds()), xirr_run_outcome::none) << "nothing failed";
}

TEST(RunOutcome, EveryOutcomeHasATextOfItsOwn) {
    std::set<std::string> texts;
#define XIRR_RUN_OUTCOME_SEEN(name, value, text) texts.insert(xirr_run_outcome_text(xirr_run_outcome::name));
    XIRR_RUN_OUTCOME_LIST(XIRR_RUN_OUTCOME_SEEN)
#undef XIRR_RUN_OUTCOME_SEEN
    EXPECT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts.count("unknown outcome"), 0u);
    EXPECT_STREQ(xirr_run_outcome_text(xirr_run_outcome::certificate), "the update server's certificate was refused");
    EXPECT_STREQ(xirr_run_outcome_text((xirr_run_outcome)99), "unknown outcome");
}

// The numbers are part of what older code and logs knew; they never change.
static_assert((int)xirr_run_outcome::none == 0 && (int)xirr_run_outcome::unreachable == 1 &&
                  (int)xirr_run_outcome::certificate == 2 && (int)xirr_run_outcome::server_error == 3 &&
                  (int)xirr_run_outcome::not_saved == 4,
              "the outcomes keep their numbers");
