// The launcher's settings: beta-test mode and the launcher's own version text. Start-up, the main
// window's B key, the boot and the update worker read and change beta-test mode through these
// functions. The setting is one atomic integer (any non-zero value means on), so the worker can
// read it while the main thread changes it.
//
// For now the setting lives in memory only; reading and writing the settings file launcher.cfg
// (load_system_config, save_system_config) join here.
#ifndef VELDRITH_APP_SYSTEM_CONFIG_H
#define VELDRITH_APP_SYSTEM_CONFIG_H

// The current beta-test setting.
int config_get_beta_test_enable();
// Stores the beta-test setting.
void config_set_beta_test_enable(int value);
// "1.096-ruv-rc3"
const char *config_get_launcher_version();

#endif
