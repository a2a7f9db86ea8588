// The launcher's settings file launcher.cfg: beta-test mode, and whether the boot outcome is reported.
//
// Start-up calls load_system_config() once, before the command line; it reads the file and writes it
// anew when it is missing, damaged or from another launcher version. The command-line options -b and
// -u and the main window's B key change the setting with config_set_beta_test_enable, which writes the
// file at once when the value changes. The boot and the update worker read the setting.
//
// The setting is one atomic integer (any non-zero value means on), stored with release order and
// read with acquire order, so the worker can read it while the main thread changes it. Loading and
// saving run on the main thread only.
//
// The file as written (beta-test mode off):
//   <?xml version="1.0" encoding="ISO-8859-1"?>
//   <launcher_config>
//     <launcher_version>1.096-ruv-rc3</launcher_version>
//     <beta_test_enable>0</beta_test_enable>
//   </launcher_config>
//   (an empty line)
// One optional element may follow beta_test_enable: <report_boot_outcome>0</report_boot_outcome>
// turns off the boot outcome the launcher tells its update server (launcher/boot_outcome.h); absent
// means on. It is written back only when the file held it. An older launcher skips it.
// It is written to a temporary file beside it, flushed to disk and renamed over it, so a crash during
// a save never leaves a truncated file.
#ifndef VELDRITH_LAUNCHER_SYSTEM_CONFIG_H
#define VELDRITH_LAUNCHER_SYSTEM_CONFIG_H

class xirr_xml_reader;

// Reads <config directory>/launcher.cfg, then writes it anew unless it named this launcher's version.
void load_system_config();
// Writes the file with this launcher's version and the current setting.
void save_system_config();
// Reads the children of launcher_config (the reader stands just inside it) up to its closing tag:
// launcher_version, beta_test_enable and report_boot_outcome, in any order and any letter case;
// others are skipped.
void load_xml_system_config(xirr_xml_reader *reader);

// The current beta-test setting.
int config_get_beta_test_enable();
// Stores the setting; writes the file when the value differs from the old one.
void config_set_beta_test_enable(int value);
// "1.096-ruv-rc3"
const char *config_get_launcher_version();
// 1 unless the file turned the boot outcome report off (report_boot_outcome 0).
int config_get_report_boot_outcome();
// The launcher version the file named, or null when none was read.
const char *config_get_previous_launcher_version();

// Returns the setting and the remembered version to their state at process start. The launcher reads
// its file once; tests that load several files in one process start each from here.
void config_forget_loaded_settings();

#endif
