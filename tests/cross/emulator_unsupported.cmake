# SPDX-License-Identifier: MIT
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
#   - A thread's /proc/self/task/<tid> entry can outlive pthread_join() for
#     a moment (about one join in three), because qemu wakes the joiner
#     before its own host thread has exited; natively it never does.
# Other system calls it does not pass on:
#   - prctl(PR_SET_CHILD_SUBREAPER) fails with EINVAL.
set(CTEST_CUSTOM_TESTS_IGNORE
  ${CTEST_CUSTOM_TESTS_IGNORE}
  # The process's own share: its utime and stime come from the made-up
  # /proc/<pid>/stat and read as 0.
  Live.SpinningIdleAndEndedThreads
  # The same made-up utime and stime: the process's CPU counter in the
  # metrics file stays 0, so the groups cannot be weighed against it.
  NodeExporter.TheGroupsAndTheRemainderGrowAsTheProcessDoes
  # The sampler takes its name from the command in /proc/<pid>/stat, which
  # qemu fills with the executable's name instead of the PR_SET_NAME one.
  Start.SamplerIsNamedAfterTheProcess
  # Two writers of one process's metrics file, the process itself and a
  # forked child that monitors it: the file is named after the command in
  # /proc/<pid>/stat, which qemu fills with the executable's name for the
  # process itself and the kernel with the emulator's for the child, so
  # the two never meet at one file.
  ExportLifecycle.ASecondWriterForOneProcessNeitherSharesNorRemovesTheFile
  # Expects a joined thread's record to be gone after the next cycle; its
  # task entry may still be there under the emulator.
  Cycle.ThreadRecordsFollowTheThreads
  # Counts the listings of the thread directory, which is skipped while the
  # thread count in the process's stat stays: qemu's made-up stat has 0
  # there, so every cycle lists (the safe fallback), and a joined thread's
  # entry may outlive the join.
  FastReads.TheDirectoryIsListedOnlyWhenSomethingChanged
  # A child of a multi-threaded process that starts a thread aborts inside
  # qemu-user itself (an assertion in its plugin and RCU code).
  Fork.ChildOfABusyHostStartsAMonitorOfItsOwn
  # End to end against the stand-in daemon: each test makes itself the
  # subreaper (PR_SET_CHILD_SUBREAPER) to wait for the daemon, which
  # detaches twice; under the emulator that prctl fails.
  Sysmond.SettingsAreSetAndReadBack
  Sysmond.CpuUsageOfTheDevice
  Sysmond.PeerOfAnotherUserMayReadButNotSet
  Sysmond.OneDaemonAtATime
  Sysmond.MisbehavingClientsHoldUpNobody
  Sysmond.LockDirectory
  Sysmond.OtherAccountsCannotLockItOut
  Sysmond.IdleDeadlineCountsFromTheLastByte
  Sysmond.FloodOfClientsIsAnsweredWithoutError
  SysmondLimits.AnotherUserGetsItsShareOfTheTableAndNoMore
  SysmondLimits.FullTableEvictsTheLongestIdleConnection
  SysmondLimits.AClientSlowToSendIsNotEvictedForOtherUsersIdleConnections
  "Table/SysmondAttack.IdleConnectionsOfOtherUsersLockNobodyOut/OneUser  # GetParam() = OneUser"
  "Table/SysmondAttack.IdleConnectionsOfOtherUsersLockNobodyOut/TenUsers  # GetParam() = TenUsers"
  SysmondLimits.EveryWayOutReleasesItsDescriptor
  SysmondLimits.DescriptorLimitAtStart
  SysmondLimits.DescriptorLimitLoweredWhileRunning
)
