// sys_proc_lib.cpp - placeholder until the subsystem lands.
