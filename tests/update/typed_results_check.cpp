// Compiled, never run, by typed_results_check.cmake: once as it is (CHECK_NONE), where it must compile
// and its static_asserts hold, and once for each CHECK_* case below, which must be refused by the
// compiler. A case that compiles means a named result went back to being a bare number, or two
// lists can be mixed again.
#include "http/http_data_processor.h"
#include "launcher/boot.h"
#include "launcher/boot_outcome.h"
#include "launcher/update_driver.h"
#include "net/socket_errors.h"
#include "update/file_updater.h"
#include "update/run_outcome.h"
#include "update/update_results.h"

#include <type_traits>
#include <utility>

#if defined(CHECK_NONE)

// Every list keeps its numbers: older launchers, logs and owners compare against them.
static_assert((int)XIRR_UPDATE_DONE == 0 && (int)XIRR_UPDATE_NO_TEMPORARY_FILE == 1 &&
                  (int)XIRR_UPDATE_NO_DESTINATION == 2 && (int)XIRR_UPDATE_NO_LOCAL_MANIFEST == 3 &&
                  (int)XIRR_UPDATE_MANIFEST_NOT_FETCHED == 4 && (int)XIRR_UPDATE_NOT_WRITABLE == 5 &&
                  (int)XIRR_UPDATE_MANIFEST_NOT_SAVED == 6,
              "update results keep their numbers");
static_assert((int)XIRR_CHOICE_UP_TO_DATE == 0 && (int)XIRR_CHOICE_FETCH == 1 &&
                  (int)XIRR_CHOICE_FOUND_UNVERIFIED == 2,
              "update choices keep their numbers");
static_assert((int)XIRR_INSTALL_NOT_MOVED == -1 && (int)XIRR_INSTALL_NOT_INSTALLED == 0 &&
                  (int)XIRR_INSTALL_INSTALLED == 1,
              "install results keep their numbers");
static_assert((int)XIRR_RUN_STOPPED_EARLY == 0 && (int)XIRR_RUN_FILES_CHOSEN == 1, "run results keep their numbers");
static_assert((int)xirr_run_outcome::none == 0 && (int)xirr_run_outcome::unreachable == 1 &&
                  (int)xirr_run_outcome::certificate == 2 && (int)xirr_run_outcome::server_error == 3 &&
                  (int)xirr_run_outcome::not_saved == 4,
              "run outcomes keep their numbers");
static_assert(XIRR_SOCKET_ERROR_UNKNOWN == -1 && XIRR_SOCKET_ERROR_NONE == -2 && XIRR_SOCKET_ERROR_RESET == -21 &&
                  XIRR_SOCKET_ERROR_WOULD_BLOCK == -30 && XIRR_SOCKET_ERROR_REFUSED == -40 &&
                  XIRR_SOCKET_ERROR_TIMEOUT == -41 && XIRR_SOCKET_ERROR_NOT_CONNECTED == -44,
              "socket errors keep their numbers");
static_assert((int)boot_outcome_none == 0 && (int)boot_outcome_ok == 1 && (int)boot_outcome_failed == 2,
              "boot outcomes keep their numbers");
static_assert((int)xirr_http_result::ERROR == -1 && (int)xirr_http_result::FAILED == 0 &&
                  (int)xirr_http_result::OK == 1 && (int)xirr_http_result::RESPONSE_RECEIVED == 2,
              "HTTP results keep their numbers");
static_assert((int)boot_nothing_installed == 0 && (int)boot_none_started == 1, "boot failures keep their numbers");

// The lists are types of their own: scoped ones do not turn into numbers on their own.
template <typename T>
constexpr bool scoped = std::is_enum<T>::value && !std::is_convertible<T, int>::value;
static_assert(scoped<xirr_update_result> && scoped<xirr_update_choice> && scoped<xirr_update_install> &&
                  scoped<xirr_update_run> && scoped<xirr_run_outcome> && scoped<update_refusal> &&
                  scoped<boot_failure> && scoped<boot_outcome_kind> && scoped<xirr_http_result>,
              "the named results are scoped types");
static_assert(std::is_enum<xirr_socket_error>::value, "socket errors are a type");

// The functions return the lists' types, not int.
using entries = PointerArray<mzu_file_manifest_entry const>;
static_assert(std::is_same<decltype(std::declval<xirr_file_updater &>().update(std::declval<const xirr_update_source &>(),
                                                                               std::declval<const entries &>())),
                           xirr_update_result>::value,
              "the updater's run returns an update result");
static_assert(std::is_same<decltype(std::declval<xirr_file_updater &>().update("", "", "")), xirr_update_result>::value,
              "the manifest form returns an update result");
static_assert(std::is_same<decltype(std::declval<xirr_file_updater &>().should_update(nullptr)),
                           xirr_update_choice>::value,
              "the choice of one entry is an update choice");
static_assert(std::is_same<decltype(run_executable_updater(nullptr, "", "", "", "", "", "")), xirr_update_run>::value,
              "the launcher's run returns a run result");
static_assert(std::is_same<decltype(last_update_outcome()), xirr_run_outcome>::value, "the run's outcome is typed");
static_assert(std::is_same<decltype(launcher_boot_step()), boot_failure>::value, "the boot step's failure is typed");
static_assert(std::is_same<decltype(read_boot_outcome("", "", nullptr)), boot_outcome_kind>::value,
              "the boot outcome is typed");
static_assert(std::is_same<decltype(xirr_socket_error_for_errno(0)), xirr_socket_error>::value,
              "the errno mapping returns a socket error");
using http_processor = xirr_http_data_processor_oline;
static_assert(std::is_same<decltype(std::declval<http_processor &>().process_rx_data_block(nullptr, 0)),
                           xirr_http_result>::value,
              "the processor's receive call returns an HTTP result");
static_assert(std::is_same<decltype(std::declval<http_processor &>().start_http_GET("", "")), xirr_http_result>::value,
              "a request returns an HTTP result");
static_assert(std::is_same<decltype(std::declval<http_processor &>().send_response(200, 0, 0, "")),
                           xirr_http_result>::value,
              "a response returns an HTTP result");
static_assert(std::is_same<decltype(std::declval<http_processor::message_callback_type>()(nullptr, nullptr)),
                           xirr_http_result>::value,
              "an owner's message callback answers with an HTTP result");

// The right types go where they belong.
const char *fits[] = {xirr_update_result_text(XIRR_UPDATE_DONE), xirr_update_install_text(XIRR_INSTALL_INSTALLED),
                      xirr_socket_error_text(XIRR_SOCKET_ERROR_RESET), xirr_run_outcome_text(xirr_run_outcome::none)};

#elif defined(CHECK_INSTALL_AS_UPDATE_RESULT)
const char *wrong = xirr_update_result_text(XIRR_INSTALL_INSTALLED);
#elif defined(CHECK_UPDATE_RESULT_AS_SOCKET_ERROR)
const char *wrong = xirr_socket_error_text(XIRR_UPDATE_NOT_WRITABLE);
#elif defined(CHECK_UPDATE_RESULT_INTO_SOCKET_ERROR)
xirr_socket_error wrong = XIRR_UPDATE_NOT_WRITABLE;
#elif defined(CHECK_INSTALL_AS_RUN)
xirr_update_run wrong = XIRR_INSTALL_INSTALLED;
#elif defined(CHECK_NUMBER_AS_INSTALL)
xirr_update_install wrong = 1;
#elif defined(CHECK_UPDATE_RESULT_INTO_INT)
int wrong(xirr_file_updater &updater) { return updater.update("", "", ""); }
#elif defined(CHECK_CHOICE_AGAINST_NUMBER)
bool wrong(xirr_file_updater &updater) { return updater.should_update(nullptr) == 1; }
#elif defined(CHECK_HTTP_RESULT_AS_UPDATE_RESULT)
const char *wrong = xirr_update_result_text(xirr_http_result::OK);
#elif defined(CHECK_HTTP_RESULT_INTO_INT)
int wrong(xirr_http_data_processor_oline &processor) { return processor.start_http_GET("h", "/"); }
#elif defined(CHECK_HTTP_CALLBACK_ANSWERS_NUMBER)
static int answers_number(xirr_http_data_processor_oline *, void *) { return 1; }
xirr_http_data_processor_oline::message_callback_type wrong = answers_number;
#elif defined(CHECK_OUTCOME_AS_REFUSAL)
update_refusal wrong = xirr_run_outcome::certificate;
#else
#error "no check named"
#endif
