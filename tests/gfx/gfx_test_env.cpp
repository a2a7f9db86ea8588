// Starts the GUI library once for the graphics tests.
#include "wx_test_env.h"

static ::testing::Environment *const wx_env = ::testing::AddGlobalTestEnvironment(new wx_test::environment);
