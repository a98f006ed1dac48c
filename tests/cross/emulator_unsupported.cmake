# Tests that the user-mode emulator (qemu-user) cannot support, left out of
# the cross run only. CTest reads this file as CTestCustom.cmake from the top
# of a cross build tree. Keep the list as short as possible: every name here
# is behaviour that is only checked natively.
#
# What qemu-user changes under /proc (measured with qemu-ppc64 7.2):
#   - /proc/self/stat and /proc/<own pid>/stat are made up by qemu: pid,
#     the executable's base name as comm (not the PR_SET_NAME name), state
#     "0", parent pid, start time and stack start; every other field,
#     utime and stime included, is 0.
#   - /proc/self/task/<tid>/stat are the kernel's own files and correct, but
#     the task list holds one more thread than the program made: qemu's
#     own helper thread, named "qemu-ppc64".
#   - /proc/stat, /proc/uptime and /proc/sys/kernel/pid_max are the host's.
# Other system calls it does not pass on:
#   - prctl(PR_SET_CHILD_SUBREAPER) fails with EINVAL.
set(CTEST_CUSTOM_TESTS_IGNORE
  ${CTEST_CUSTOM_TESTS_IGNORE}
  # End to end against the stand-in daemon: each test makes itself the
  # subreaper (PR_SET_CHILD_SUBREAPER) to wait for the daemon, which
  # detaches twice; under the emulator that prctl fails.
  Sysmond.SettingsAreSetAndReadBack
  Sysmond.CpuUsageOfTheDevice
  Sysmond.PeerOfAnotherUserMayReadButNotSet
  Sysmond.OneDaemonAtATime
  Sysmond.MisbehavingClientsHoldUpNobody
)
