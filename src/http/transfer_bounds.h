// xirr_transfer_bounds: what the transfers of one update run share about waiting and failing.
//
// The update driver owns one for the run and lends it, beside the kept connection, to the remote
// manifest fetch, the transfers list and the file updater, which lend it to each downloader.
//
// One wait per run: with one_wait set (a game is installed, so the player has something to play),
// the first transfer that stalls or falls below the rate floor spends the run's patience. From then
// on no downloader of the run asks the server again, and the file updater tries no further way or
// retry, so a misbehaving server costs the player at most one bound's wait. Without one_wait the
// run keeps trying as it always did.
//
// The bounds also keep why the last transfer of the run failed, in the player's terms (cause), so
// that the window can say why no game could be started.
#ifndef VELDRITH_HTTP_TRANSFER_BOUNDS_H
#define VELDRITH_HTTP_TRANSFER_BOUNDS_H

class xirr_transfer_bounds {
public:
    enum cause_type {
        cause_none = 0,
        cause_unreachable,   // no connection, no answer, an answer that stopped or crawled
        cause_certificate,   // the server's TLS certificate was refused
        cause_server_error,  // the server answered, with an error status or something unusable
        cause_not_saved,     // what arrived could not be written or put in place here
    };

    // 1: the first stall or crawl ends the run's waiting on the server.
    int one_wait = 0;
    // A transfer of the run stalled or fell below the rate floor.
    int waited = 0;
    // Why the last failed transfer of the run failed; cause_none while none failed.
    int cause = cause_none;

    // 1 while the run may still start a transfer that could wait on the server.
    int may_wait() const { return !(one_wait && waited); }
    void note_wait() { waited = 1; }
    void note_failure(int why) { cause = why; }
};

#endif
