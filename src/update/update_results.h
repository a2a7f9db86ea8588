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

// Each list is a scoped enum of its own, so that the compiler refuses a value of one list where
// another is expected, and a bare number where either is. The names callers use are constants of
// that type generated with it (XIRR_INSTALL_INSTALLED is xirr_update_install::INSTALLED), and each
// type has its text function: the list's text of a value, "unknown result" for any other number,
// never null.
#define XIRR_UPDATE_RESULTS_ENUM(name, value, text) name = value,
#define XIRR_UPDATE_RESULTS_TYPE(type, list)                                                         \
    enum class type : int { list(XIRR_UPDATE_RESULTS_ENUM) };                                         \
    const char *type##_text(type value);

XIRR_UPDATE_RESULTS_TYPE(xirr_update_result, XIRR_UPDATE_RESULT_LIST)
XIRR_UPDATE_RESULTS_TYPE(xirr_update_choice, XIRR_UPDATE_CHOICE_LIST)
XIRR_UPDATE_RESULTS_TYPE(xirr_update_install, XIRR_UPDATE_INSTALL_LIST)
XIRR_UPDATE_RESULTS_TYPE(xirr_update_run, XIRR_UPDATE_RUN_LIST)
#undef XIRR_UPDATE_RESULTS_TYPE
#undef XIRR_UPDATE_RESULTS_ENUM

#define XIRR_UPDATE_RESULT_NAME(name, value, text) \
    constexpr xirr_update_result XIRR_UPDATE_##name = xirr_update_result::name;
#define XIRR_UPDATE_CHOICE_NAME(name, value, text) \
    constexpr xirr_update_choice XIRR_CHOICE_##name = xirr_update_choice::name;
#define XIRR_UPDATE_INSTALL_NAME(name, value, text) \
    constexpr xirr_update_install XIRR_INSTALL_##name = xirr_update_install::name;
#define XIRR_UPDATE_RUN_NAME(name, value, text) constexpr xirr_update_run XIRR_RUN_##name = xirr_update_run::name;
XIRR_UPDATE_RESULT_LIST(XIRR_UPDATE_RESULT_NAME)
XIRR_UPDATE_CHOICE_LIST(XIRR_UPDATE_CHOICE_NAME)
XIRR_UPDATE_INSTALL_LIST(XIRR_UPDATE_INSTALL_NAME)
XIRR_UPDATE_RUN_LIST(XIRR_UPDATE_RUN_NAME)
#undef XIRR_UPDATE_RESULT_NAME
#undef XIRR_UPDATE_CHOICE_NAME
#undef XIRR_UPDATE_INSTALL_NAME
#undef XIRR_UPDATE_RUN_NAME

#endif
