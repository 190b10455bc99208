#pragma once
// Inside os/ only: the steps of remove_tree that differ by platform.

#include <cstddef>
#include <string>
#include <vector>

namespace os::walk {

using Components = std::vector<std::string>;

// A descriptor of root/components[0..count) that fstat, fdopendir's openat(".")
// and the *at calls accept, reached without following any link; -1 with errno
// set when a step fails. Where it takes permission to open a directory, the
// directory is given its owner's permissions back on the way.
int open_beneath(const std::string& root, const Components& components, std::size_t count);

// Owner read, write and search on the directory `dir` (from open_beneath), so
// that its entries can be listed and removed. 0, or errno with `action` set to
// the step that failed ("look at", "give back permissions of").
int let_owner_in(int dir, const char*& action);

// Gives the directory `dir` (from open_beneath) the permission bits `mode`:
// 0 or errno.
int change_mode(int dir, unsigned mode);

}  // namespace os::walk
