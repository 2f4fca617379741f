// Temporary files and folders told apart from what ended processes left.
// A process claims an entry it uses by holding a shared flock on an open
// descriptor of it; the kernel drops the claim with the process, however it
// ends (a kill and a crash included), and a process id used again later
// claims nothing. A sweep removes the entries of one name prefix that belong
// to this user and that nobody claims, holding an exclusive lock on each
// while it removes it, so that nobody claims an entry on its way out.
//
// flock is a local lock: where the folder is on NFS, an exclusive lock on a
// folder fails and the sweep leaves it. Temporary folders are local.
//
// May be called from any thread, by any number of processes at once.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/function_ref.hpp"

namespace support {

// Claims the entry open at `fd`: 0, or the error (ENOENT when a sweep removed
// the entry before the claim took hold: make another).
int claim_entry(int fd) noexcept;

// Removes the folders and regular files in `directory` whose names begin with
// `prefix`, that are this user's and that no process claims, with everything
// in them. Links are neither followed nor removed. `kept(rest)`, given the
// name after the prefix, keeps an entry its name says is still in use.
// Errors are ignored.
void sweep_unclaimed(const std::filesystem::path& directory, std::string_view prefix);
void sweep_unclaimed(const std::filesystem::path& directory, std::string_view prefix,
                     function_ref<bool(std::string_view rest)> kept);

// sweep_unclaimed, once in the life of the process for a folder and prefix.
void sweep_unclaimed_once(const std::filesystem::path& directory, std::string_view prefix);
void sweep_unclaimed_once(const std::filesystem::path& directory, std::string_view prefix,
                          function_ref<bool(std::string_view rest)> kept);

}  // namespace support
