// The core tests' loopback sockets, for the shell's tests.
#pragma once

#include "../../../core/tests/support/loopback.hpp"
