// The update layer's results, named. Each is one list X(name, value, text): the enum and the text
// function of each list are generated from it, so a name, its number and its text never drift apart.
// The numbers are the ones callers and older code compare against; they never change.
//
//  - XIRR_UPDATE_RESULT_LIST: what xirr_file_updater::update returns (both forms).
//  - XIRR_UPDATE_CHOICE_LIST: what xirr_file_updater::should_update says about one remote entry.
//  - XIRR_UPDATE_INSTALL_LIST: what one way of fetching a file came to (a plain download, one
//    encoding, all encodings): installed, not installed (reported, the next way may be tried), or
//    matching but not put in place.
//  - XIRR_UPDATE_RUN_LIST: what one update run of the launcher's worker (run_executable_updater)
//    returns.
#ifndef VELDRITH_UPDATE_UPDATE_RESULTS_H
#define VELDRITH_UPDATE_UPDATE_RESULTS_H

#define XIRR_UPDATE_RESULT_LIST(X)                                                                   \
    X(DONE, 0, "the list was worked through")                                                        \
    X(NO_TEMPORARY_FILE, 1, "no temporary file name set")                                            \
    X(NO_DESTINATION, 2, "no destination directory set")                                             \
    X(NO_LOCAL_MANIFEST, 3, "no local manifest file name set")                                       \
    X(MANIFEST_NOT_FETCHED, 4, "the remote manifest could not be fetched")                           \
    X(NOT_WRITABLE, 5, "the temporary file or the destination directory is not writable")            \
    X(MANIFEST_NOT_SAVED, 6, "the local manifest could not be saved")

#define XIRR_UPDATE_CHOICE_LIST(X)                                                                   \
    X(UP_TO_DATE, 0, "up to date")                                                                   \
    X(FETCH, 1, "to be fetched")                                                                     \
    X(FOUND_UNVERIFIED, 2, "installed with other bytes than the entry's, to be replaced")

#define XIRR_UPDATE_INSTALL_LIST(X)                                                                  \
    X(NOT_MOVED, -1, "matched but could not be put in place")                                        \
    X(NOT_INSTALLED, 0, "not installed")                                                             \
    X(INSTALLED, 1, "installed")

#define XIRR_UPDATE_RUN_LIST(X)                                                                      \
    X(STOPPED_EARLY, 0, "the run stopped before choosing files")                                     \
    X(FILES_CHOSEN, 1, "the run got as far as choosing files")

#define XIRR_UPDATE_RESULTS_ENUM(prefix, name, value, text) prefix##name = value,

enum xirr_update_result {
#define XIRR_UPDATE_RESULT_ENUM(name, value, text) XIRR_UPDATE_RESULTS_ENUM(XIRR_UPDATE_, name, value, text)
    XIRR_UPDATE_RESULT_LIST(XIRR_UPDATE_RESULT_ENUM)
#undef XIRR_UPDATE_RESULT_ENUM
};

enum xirr_update_choice {
#define XIRR_UPDATE_CHOICE_ENUM(name, value, text) XIRR_UPDATE_RESULTS_ENUM(XIRR_CHOICE_, name, value, text)
    XIRR_UPDATE_CHOICE_LIST(XIRR_UPDATE_CHOICE_ENUM)
#undef XIRR_UPDATE_CHOICE_ENUM
};

enum xirr_update_install {
#define XIRR_UPDATE_INSTALL_ENUM(name, value, text) XIRR_UPDATE_RESULTS_ENUM(XIRR_INSTALL_, name, value, text)
    XIRR_UPDATE_INSTALL_LIST(XIRR_UPDATE_INSTALL_ENUM)
#undef XIRR_UPDATE_INSTALL_ENUM
};

enum xirr_update_run {
#define XIRR_UPDATE_RUN_ENUM(name, value, text) XIRR_UPDATE_RESULTS_ENUM(XIRR_RUN_, name, value, text)
    XIRR_UPDATE_RUN_LIST(XIRR_UPDATE_RUN_ENUM)
#undef XIRR_UPDATE_RUN_ENUM
};

// The text of a value of each list; "unknown result" for any other number. Never null.
const char *xirr_update_result_text(int result);
const char *xirr_update_choice_text(int choice);
const char *xirr_update_install_text(int install);
const char *xirr_update_run_text(int run);

#endif
