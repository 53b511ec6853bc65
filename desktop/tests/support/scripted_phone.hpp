// The core tests' scripted phone, for the shell's tests.
#pragma once

#include "../../../core/tests/support/scripted_phone.hpp"
