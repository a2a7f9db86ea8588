/*
 * Keeps the beta-test setting in one file-local atomic, stored with release and loaded with
 * acquire, starting at 0.
 */
#include "app/system_config.h"

#include <atomic>

static std::atomic<int> beta_test_enable{0};

int config_get_beta_test_enable() { return beta_test_enable.load(std::memory_order_acquire); }

void config_set_beta_test_enable(int value) { beta_test_enable.store(value, std::memory_order_release); }

const char *config_get_launcher_version() { return "1.096-ruv-rc3"; }
