#pragma once
// The board root: every path the system opens, lists, links, maps or deletes is one of the
// unit's absolute paths ("/dev/mem", "/rfs/active/boot/system.bit"). XP resolves it under
// one root directory, set once at start. On the unit the root is "/" and nothing changes;
// a simulated board is a copy of sim/board anywhere on the host, and the daemon runs
// against it unchanged.
//
// A resolved path never leaves the root: ".." stops at the root, and symbolic links met on
// the way are followed inside the root (an absolute target is re-rooted). The folders the
// installed XP::CHostPolicy lists as pass-through (on device models: the kernel folders a
// network namespace provides, "/proc/sys/net/", "/proc/net/", "/sys/class/net/", and the
// pseudo-terminals of "/dev/pts/") are read from the real system; everything else, "/proc",
// "/sys" and "/dev" included, comes from the root.

#include <string>

namespace XP
{

class CRootDir
{
public:
    // Sets the root once at start, before any thread opens a file. An empty text or "/"
    // means the real system. Returns false (one log line) when dir is not an existing
    // directory; the root is left unchanged then.
    [[nodiscard]] static bool Set(const std::string& dir);

    // The root as set: "/" or an absolute host directory without a trailing '/'.
    static const std::string& Get();

    // Maps a path of the unit to the host path to use. A relative path counts from the
    // unit's "/". Returns false, with one log line, when the path would leave the root (a
    // symlink loop counts as leaving it) or is empty. With root "/" the path is returned
    // unchanged.
    [[nodiscard]] static bool Resolve(const std::string& systemPath, std::string& hostPath);

    // Same, but the last component is not followed when it is a symbolic link: used for
    // operations on the link itself (read it, delete it, replace it, lstat).
    [[nodiscard]] static bool ResolveNoFollow(const std::string& systemPath, std::string& hostPath);
    // Same as ResolveNoFollow, but a folder on the way that is a symbolic link inside the root
    // is refused (one log line) rather than followed. With root "/" nothing is looked at: the
    // caller opens the path without following links (CFile::OpenNoLinks).
    [[nodiscard]] static bool ResolveNoLinks(const std::string& systemPath, std::string& hostPath);

    // The inverse of Resolve for display and for link targets: the unit path of a host path
    // inside the root ("/" root: unchanged). Returns false when hostPath is outside the root.
    [[nodiscard]] static bool ToSystemPath(const std::string& hostPath, std::string& systemPath);
};

}  // namespace XP
