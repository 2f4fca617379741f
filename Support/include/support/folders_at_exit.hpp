// Folders a process fills for its own use (a conversation's scratch folder,
// a download's staging folder) that must not outlive an orderly end: removed
// at exit and at quick_exit, which hosts use to leave their own teardown out.
// Not at a signal, where removing a tree is no work for a handler: what a
// signal or a kill leaves, a later process sweeps. A child forked without
// exec inherits the exit handler, not the folders.
//
// Once the exit handler has run, the end has begun: a folder registered then
// (by a thread still at work while a later exit handler waits) has no later
// removal to wait for, so it is removed at once.
//
// May be called from any thread.
#pragma once

#include <filesystem>

namespace support {

// Removes `folder` when the process ends in an orderly way: true. False when
// that end has begun already, and `folder` was removed now, with whatever it
// held: the caller does not use it.
bool remove_folder_at_exit(const std::filesystem::path& folder);

// Removes `folder` now and forgets it, under the lock the exit takes: an
// exit that begins meanwhile waits, instead of ending the process in the
// middle of the removal once the folder has left its list.
void remove_folder_now(const std::filesystem::path& folder);

}  // namespace support
