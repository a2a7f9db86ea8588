// How an update run ended, from what its transfers recorded.
#include "update/run_outcome.h"

#include "http/transfer_bounds.h"

// Turns the cause recorded in the shared transfer bounds into an outcome, and an outcome into
// fixed text.
const char *xirr_run_outcome_text(xirr_run_outcome outcome) {
    switch (outcome) {
#define XIRR_RUN_OUTCOME_CASE(name, value, text) \
    case xirr_run_outcome::name: return text;
        XIRR_RUN_OUTCOME_LIST(XIRR_RUN_OUTCOME_CASE)
#undef XIRR_RUN_OUTCOME_CASE
    }
    return "unknown outcome";
}

xirr_run_outcome xirr_run_outcome_of(const xirr_transfer_bounds &bounds) {
    switch (bounds.cause) {
    case xirr_transfer_bounds::cause_unreachable: return xirr_run_outcome::unreachable;
    case xirr_transfer_bounds::cause_certificate: return xirr_run_outcome::certificate;
    case xirr_transfer_bounds::cause_server_error: return xirr_run_outcome::server_error;
    case xirr_transfer_bounds::cause_not_saved: return xirr_run_outcome::not_saved;
    // Every cause not listed above lands here, so a new failure cause without its own case would
    // be shown as "nothing failed".
    default: return xirr_run_outcome::none;
    }
}
