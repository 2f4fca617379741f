// Internal: the agent children that end with their host. Each leads a process group of its own.
// The kernel kills the child itself when the host dies in any way (its parent-death signal, set
// when it is started); the groups are ended here: at a normal exit or a quick_exit of the host
// (SIGTERM, a grace of one second, then SIGKILL to every group; one started after that is killed
// as it is adopted), and when SIGTERM, SIGINT or SIGHUP ends the host (SIGKILL to every group,
// then the signal goes on to the host's own handler, or to the default action). A signal the host
// ignores stays ignored.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace garrul::core::process::children {

// Records a child that leads its own group; the first call sets up the exit handlers and the
// signal handlers.
void adopt(pid_t pid);
// Forgets a child that has exited, before it is reaped and its id can be another's.
void release(pid_t pid);
// How many times the host's end has ended the groups so far: its normal exit, or SIGTERM, SIGINT
// or SIGHUP (also one the host handles and lives on after, as Python's Ctrl-C). Only grows.
std::uint64_t host_endings() noexcept;
// Whether the host's end has ended the groups since host_endings() gave `mark`, or the host is
// exiting (a child started then is killed as it is adopted).
bool host_ended_since(std::uint64_t mark) noexcept;

}  // namespace garrul::core::process::children
