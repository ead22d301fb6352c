#pragma once
// What differs when the tests run under a user-mode emulator (qemu-arm in the armhf cross
// build, where TELVARO_EMULATED is defined).

namespace telvaro::testing {

// qemu runs the vfork behind posix_spawn as a plain fork, so the parent never learns that the
// exec failed: a program that cannot be started ends with status 127 instead, as from a shell.
#ifdef TELVARO_EMULATED
inline constexpr bool kSpawnReportsExecFailures = false;
#else
inline constexpr bool kSpawnReportsExecFailures = true;
#endif

// /proc/PID/status shows the signal mask of the emulator, not of the program it runs.
#ifdef TELVARO_EMULATED
inline constexpr bool kProcShowsSignalMask = false;
#else
inline constexpr bool kProcShowsSignalMask = true;
#endif

// qemu takes a program's address-space limit for itself and never sets it (it needs the host's
// space for its own), so what it starts runs without one.
#ifdef TELVARO_EMULATED
inline constexpr bool kLimitsAddressSpace = false;
#else
inline constexpr bool kLimitsAddressSpace = true;
#endif

}  // namespace telvaro::testing
