// How an update run ended for the player: nothing failed, or why the last failed transfer of the
// run failed, in the player's terms. The update layer works it out from what the run's transfers
// recorded (xirr_transfer_bounds); the launcher keeps the last run's outcome for the window, which
// says why no game could be started.
//
// One list X(name, value, text): the enum and the text function are generated from it, so a name,
// its number and its text never drift apart. The numbers never change.
#ifndef VELDRITH_UPDATE_RUN_OUTCOME_H
#define VELDRITH_UPDATE_RUN_OUTCOME_H

#define XIRR_RUN_OUTCOME_LIST(X)                                                                     \
    X(none, 0, "nothing failed")                                                                     \
    X(unreachable, 1, "the update server could not be reached")                                      \
    X(certificate, 2, "the update server's certificate was refused")                                 \
    X(server_error, 3, "the update server answered with an error or something unusable")             \
    X(not_saved, 4, "what arrived could not be saved on this computer")

enum class xirr_run_outcome : int {
#define XIRR_RUN_OUTCOME_ENUM(name, value, text) name = value,
    XIRR_RUN_OUTCOME_LIST(XIRR_RUN_OUTCOME_ENUM)
#undef XIRR_RUN_OUTCOME_ENUM
};

class xirr_transfer_bounds;

// The outcome's text; "unknown outcome" for a value outside the list. Never null.
const char *xirr_run_outcome_text(xirr_run_outcome outcome);

// The outcome of a run whose transfers shared bounds: the cause of its last failed transfer, none
// while none failed.
xirr_run_outcome xirr_run_outcome_of(const xirr_transfer_bounds &bounds);

#endif
