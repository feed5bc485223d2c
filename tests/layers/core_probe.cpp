// Compiled with the include root of core alone: the include below must not be found.
#include "shell/main_thread.hpp"
