// The settings file: loading with the XML reader, saving with the XML writer through a temporary file.
#include "launcher/system_config.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "platform/config_directory.h"
#include "platform/files.h"
#include "util/record_readers.h"
#include "util/words.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static const char launcher_version[] = "1.096-ruv-rc3";

static std::atomic<int> beta_test_enable{0};
static const char *old_launcher_version = nullptr;
// On unless the file says otherwise; written back only when the file held it, so that a file
// without it keeps its content.
static std::atomic<int> report_boot_outcome{1};
static int report_boot_outcome_in_file = 0;

int config_get_beta_test_enable() { return beta_test_enable.load(std::memory_order_acquire); }

void config_set_beta_test_enable(int value) {
    int old = beta_test_enable.exchange(value, std::memory_order_acq_rel);
    if (old != value) save_system_config();
}

const char *config_get_launcher_version() { return launcher_version; }

const char *config_get_previous_launcher_version() { return old_launcher_version; }

int config_get_report_boot_outcome() { return report_boot_outcome.load(std::memory_order_acquire); }

void config_forget_loaded_settings() {
    beta_test_enable.store(0, std::memory_order_release);
    report_boot_outcome.store(1, std::memory_order_release);
    report_boot_outcome_in_file = 0;
    xirr_string_free(&old_launcher_version);
}

static void config_file_path(Buffer &path) {
    path.clear();
    path.append(xirr_client_get_config_directory_path());
    path.append("/launcher.cfg");
}

void load_xml_system_config(xirr_xml_reader *reader) {
    if (!reader) return;
    char tag[1000];
    while (reader->read_tag(tag, sizeof tag)) {
        if (wordcmp(tag, "launcher_version")) {
            char version[1000];
            if (reader->read_data(version, sizeof version)) {
                xirr_string_free(&old_launcher_version);
                old_launcher_version = xirr_string_dup(version);
            }
        } else if (wordcmp(tag, "beta_test_enable")) {
            int value = 0;
            if (reader->read_data(&value)) beta_test_enable.store(value, std::memory_order_release);
        } else if (wordcmp(tag, "report_boot_outcome")) {
            int value = 1;
            if (reader->read_data(&value)) {
                report_boot_outcome.store(value ? 1 : 0, std::memory_order_release);
                report_boot_outcome_in_file = 1;
            }
        } else {
            reader->skip_data();
        }
    }
}

void load_system_config() {
    if (!xirr_client_get_config_directory_path()) {
        log_at(LOG_NORMAL, "Unable to load system config - no config file directory.\n");
        return;
    }
    Buffer path;
    config_file_path(path);
    log_at(LOG_TRACE, "load_system_config_file() - using core config file name '%s'.\n", path.text);

    // Only a regular file is read: a FIFO at the name would hang the start before the window opens.
    FILE *f = xirr_open_regular_file(path.text, nullptr);
    if (!f) {
        log_at(LOG_NORMAL, "Unable to load system config - cannot open config file '%s'.\n", path.text);
    } else {
        char line[1000] = "";
        fget_line(f, line, sizeof line);
        xirr_xml_file_reader reader(f);
        if (!reader.check_xml_header_string(line)) {
            log_warning_in(LOG_NORMAL, "load_system_config_file() - ", "bad XML header, bailing.\n");
        } else {
            char tag[1000];
            while (reader.read_tag(tag, sizeof tag)) {
                if (wordcmp(tag, "launcher_config")) {
                    load_xml_system_config(&reader);
                } else {
                    log_at(LOG_NORMAL, "load_system_config_file() got unknown tag '%s'\n", tag);
                    reader.skip_data();
                }
            }
        }
        fclose(f);
    }

    // A first start, a damaged file and a file from another version all get a fresh file.
    if (!old_launcher_version || strcmp(old_launcher_version, launcher_version) != 0) save_system_config();
}

// Writes the settings file to file; context is the Buffer with the target's path (for the log).
// Returns 1, or 0 when the header could not be written.
static int write_system_config(FILE *f, void *context) {
    const Buffer &path = *(const Buffer *)context;
    int written = 1;
    {
        xirr_xml_file_writer writer(f);
        if (writer.print_standard_header() == 0) {
            written = 0;
        } else {
            log_at(LOG_TRACE, "Saving system config to file '%s'.\n", path.text);
            char value[24];
            snprintf(value, sizeof value, "%d", config_get_beta_test_enable());
            writer.start_tag("launcher_config", 1);
            writer.start_tag("launcher_version", 0);
            writer.write_string(launcher_version);
            writer.end_tag(nullptr, 0);
            writer.start_tag("beta_test_enable", 0);
            writer.write_string(value);
            writer.end_tag(nullptr, 0);
            if (report_boot_outcome_in_file) {
                writer.start_tag("report_boot_outcome", 0);
                writer.write_string(config_get_report_boot_outcome() ? "1" : "0");
                writer.end_tag(nullptr, 0);
            }
            writer.end_tag(nullptr, 1);
            writer.print_blank_line();
        }
    }
    return written;
}

void save_system_config() {
    if (!xirr_client_get_config_directory_path()) {
        log_at(LOG_NORMAL, "Unable to save system config - no config file directory.\n");
        return;
    }
    Buffer path;
    config_file_path(path);

    // The new content replaces launcher.cfg only once it is complete and on disk.
    int result = xirr_replace_file(path.text, write_system_config, &path);
    if (result == xirr_replace_not_created) {
        log_at(LOG_NORMAL, "Unable to save system config - cannot open config file '%s'.\n", path.text);
        return;
    }
    if (result != xirr_replace_done) {
        log_error_at(LOG_NORMAL, "save_system_config_file", "unable to write to system config file '%s'.\n", path.text);
        return;
    }
    fflush(nullptr);
}
