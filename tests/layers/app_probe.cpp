// Compiled with the include roots of the background alone: the shell's headers must not be found.
#include "shell/main_thread.hpp"
