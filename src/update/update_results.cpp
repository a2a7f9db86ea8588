// The texts of the update layer's named results.
#include "update/update_results.h"

#define XIRR_UPDATE_RESULTS_CASE(name, value, text) \
    case value: return text;

// The text function of one list: the list's text for each of its values, else "unknown result".
#define XIRR_UPDATE_RESULTS_TEXT_FUNCTION(type, list)    \
    const char *type##_text(type value) {                \
        switch ((int)value) {                            \
            list(XIRR_UPDATE_RESULTS_CASE)               \
        default: return "unknown result";                \
        }                                                \
    }

XIRR_UPDATE_RESULTS_TEXT_FUNCTION(xirr_update_result, XIRR_UPDATE_RESULT_LIST)
XIRR_UPDATE_RESULTS_TEXT_FUNCTION(xirr_update_choice, XIRR_UPDATE_CHOICE_LIST)
XIRR_UPDATE_RESULTS_TEXT_FUNCTION(xirr_update_install, XIRR_UPDATE_INSTALL_LIST)
XIRR_UPDATE_RESULTS_TEXT_FUNCTION(xirr_update_run, XIRR_UPDATE_RUN_LIST)
