#pragma once

#include <limits.h>
#include <sys/types.h>

#include "lifecycle/files.h"

// Why a walk stopped short of the folder it was to reach.
enum class WalkStop {
  kNone,
  // A name that is missing (and not made), no folder, a loop of links, a
  // path too long: the folder is simply not there.
  kUnreachable,
  // A folder on the way is owned by neither root nor the user.
  kForeignOwner,
  // A folder on the way that is not sticky may be written by group or others.
  kOpenMode,
  // A link in a sticky folder others may write, owned by neither the user
  // nor that folder's owner: the kernel's fs.protected_symlinks rule.
  kForeignLink,
};

// The outcome of walkToFolder.
struct FolderWalk {
  // Open on the folder reached (O_PATH where the system has it), usable as
  // the folder argument of the *at calls.
  Fd folder;
  // The folder reached, from "/", without links, "." or "..".
  char path[PATH_MAX];
  WalkStop stop = WalkStop::kUnreachable;
  // For a stop for a folder's owner or mode: that folder; for a link: the
  // folder that holds it. From "/", as `path`.
  char where[PATH_MAX];
  // The owner of that folder or link, and that folder's mode bits.
  unsigned long owner = 0;
  unsigned mode = 0;
};

// At most this many links are followed in one walk, as the kernel allows
// before ELOOP.
constexpr int kMostLinksFollowed = 40;

// Reaches the folder `path` names (relative paths from the current folder)
// one name at a time from "/", each opened relative to the folder before it
// without following links, so that what was checked is what is used. Every
// folder on the way, "/" and the last included, must be owned by root or
// `user` and, unless sticky (as /tmp), closed to writing by group and
// others, as OpenSSH's StrictModes asks of the folders above a key file:
// whoever can write one could rename what lies below it away and put their
// own in its place. A link is followed only where fs.protected_symlinks
// (on by default) lets the kernel follow it: in a sticky folder others may
// write, only a link of `user` or of that folder's owner; the folders on
// the way to its target are checked alike. With `create`, missing folders
// that `path` itself names (not those of a link's target, which the kernel
// would not make either) are made with mode 0755. True, with walk->folder
// and walk->path set, when the folder was reached; false with walk->stop
// (and where, owner, mode for a refusal) otherwise.
bool walkToFolder(const char* path, uid_t user, bool create, FolderWalk* walk);
