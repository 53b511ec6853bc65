// The core tests' scripted phone, built into the shell's tests too, so that a whole visit runs
// against the real computer session over loopback TCP.
#include "../../../core/tests/support/scripted_phone.cpp"
