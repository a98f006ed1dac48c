// zk_sys_clock.cpp - placeholder until the subsystem lands.
