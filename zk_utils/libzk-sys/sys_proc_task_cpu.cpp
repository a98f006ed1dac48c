// sys_proc_task_cpu.cpp - placeholder until the subsystem lands.
