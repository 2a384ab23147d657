/*
 * Translates paths of the unit into host paths under one process-wide root directory, and back.
 * The three Resolve variants share Walk, which takes a path one component at a time, looks it up
 * on disk under the root and puts link targets back into the work still to do. The root is a
 * static string without a lock, so Set has to finish before other threads resolve.
 */
#include "xp/CRootDir.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <log4cpp/Category.hh>
#include <vector>

#include "xp/CHostPolicy.h"
#include "xp/Str.h"

namespace XP
{

namespace
{

log4cpp::Category& RootDirLog()
{
    static log4cpp::Category& log = log4cpp::Category::getInstance("qvl.xp.CRootDir");
    return log;
}

std::string& Root()
{
    static std::string root = "/";
    return root;
}

// Linux's own limit on links followed in one lookup.
const int MAX_LINKS = 40;

void Split(const std::string& path, std::deque<std::string>& out)
{
    // Empty parts are dropped, so "//a/" and "a" give the same list.
    for (std::string& part : Str::Split(path, '/'))
    {
        if (!part.empty())
        {
            out.push_back(std::move(part));
        }
    }
}

std::string Join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const std::string& part : parts)
    {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// "/a/./b/../c" -> "/a/c" without looking at the disk; false when ".." climbs above "/".
bool Lexical(const std::string& path, std::string& result)
{
    std::deque<std::string> in;
    Split(path, in);
    std::vector<std::string> out;
    for (const std::string& part : in)
    {
        if (part == ".")
        {
            continue;
        }
        if (part == "..")
        {
            if (out.empty())
            {
                return false;
            }
            out.pop_back();
            continue;
        }
        out.push_back(part);
    }
    result = Join(out);
    return true;
}

bool IsPassThrough(const std::string& unitPath, const std::vector<std::string>& passThrough)
{
    for (const std::string& p : passThrough)
    {
        // The added slash keeps the match on whole components: an entry "/proc/net" covers
        // "/proc/net/dev" but not "/proc/network".
        if (unitPath == p || unitPath.compare(0, p.size() + 1, p + "/") == 0)
        {
            return true;
        }
    }
    return false;
}

enum Links_e
{
    FOLLOW_ALL,        // every link on the way is followed inside the root
    FOLLOW_FOLDERS,    // the last component is left as it is
    REFUSE_IN_FOLDERS  // the last component is left as it is; a link on the way is refused
};

bool Walk(const std::string& systemPath, Links_e links, std::string& hostPath)
{
    if (systemPath.empty())
    {
        RootDirLog().error("Resolve(): empty path refused");
        return false;
    }
    const std::string& root = Root();
    if (root == "/")
    {
        hostPath = systemPath;
        return true;
    }

    // Held for the whole walk, as it keeps the object behind the passThrough reference alive.
    const std::shared_ptr<const CHostPolicy> policy = CHostPolicy::Current();
    const std::vector<std::string>& passThrough = policy->passThrough;
    std::string lexical;
    // A lexical failure is not yet a refusal: "/l/../.." climbs too far as text, but with l
    // linking to "/x/y" the walk ends at "/".
    if (Lexical(systemPath, lexical) && IsPassThrough(lexical, passThrough))
    {
        hostPath = lexical;
        return true;
    }

    // pending holds what is still to be looked up, done the resolved path so far. With root "/r"
    // and "/a/l" linking to "../b", "/a/l/f" reaches done [a, l]; l is taken off, pending becomes
    // [.., b, f], and the result is "/r/b/f".
    std::deque<std::string> pending;
    Split(systemPath, pending);
    std::vector<std::string> done;
    int followed = 0;
    while (!pending.empty())
    {
        std::string part = pending.front();
        pending.pop_front();
        if (part == ".")
        {
            continue;
        }
        if (part == "..")
        {
            // The real "/.." is "/", but no path the system builds climbs there on purpose:
            // it is a crafted name (an upload, a link planted in a folder), so refuse it.
            if (done.empty())
            {
                RootDirLog().error("Resolve(): %s leaves the board root", systemPath.c_str());
                return false;
            }
            done.pop_back();
            continue;
        }
        done.push_back(part);
        // Split drops a trailing slash, so in "/a/l/" l is still the last component; in "/a/l/."
        // it is not, and counts as a folder on the way.
        const bool last = pending.empty();
        if (last && links != FOLLOW_ALL)
        {
            break;
        }
        const std::string host = root + Join(done);
        struct stat st;
        if (lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        {
            // A missing component ends the lookup for the disk; the rest is lexical (a
            // later ".." can only climb back through what is already inside the root).
            continue;
        }
        if (links == REFUSE_IN_FOLDERS)
        {
            RootDirLog().error("Resolve(): %s: the folder %s is a symbolic link, refused", systemPath.c_str(),
                               Join(done).c_str());
            return false;
        }
        // Counts over the whole lookup, not per component, which is what ends a loop of links: the
        // 41st is refused.
        if (++followed > MAX_LINKS)
        {
            RootDirLog().error("Resolve(): too many symbolic links in %s", systemPath.c_str());
            return false;
        }
        // Some links, such as those under /proc, report size 0, hence the fallback. readlink
        // writes no terminating zero, so the target is built from n.
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = readlink(host.c_str(), buf.data(), buf.size() - 1);
        if (n < 0)
        {
            RootDirLog().error("Resolve(): cannot read link %s", host.c_str());
            return false;
        }
        const std::string target(buf.data(), static_cast<size_t>(n));
        // A relative target counts from the folder holding the link, so only the link's own name
        // goes; an absolute one starts again from the root.
        done.pop_back();
        if (!target.empty() && target[0] == '/')
        {
            done.clear();
        }
        std::deque<std::string> targetParts;
        Split(target, targetParts);
        pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
    }

    const std::string unitPath = Join(done);
    // Tested again because a link inside the root may have led into a pass-through folder.
    if (IsPassThrough(unitPath, passThrough))
    {
        hostPath = unitPath;
        return true;
    }
    hostPath = done.empty() ? root : root + unitPath;
    return true;
}

}  // namespace

bool CRootDir::Set(const std::string& dir)
{
    if (dir.empty() || dir == "/")
    {
        Root() = "/";
        return true;
    }
    char real[PATH_MAX];
    struct stat st;
    // realpath gives an absolute path without links or a trailing slash, the form that appending
    // unit paths and the prefix test in ToSystemPath rely on.
    if (realpath(dir.c_str(), real) == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
    {
        RootDirLog().error("Set(): board root %s is not a directory", dir.c_str());
        return false;
    }
    Root() = real;
    RootDirLog().info("Set(): board root %s", Root().c_str());
    return true;
}

const std::string& CRootDir::Get()
{
    return Root();
}

bool CRootDir::Resolve(const std::string& systemPath, std::string& hostPath)
{
    return Walk(systemPath, FOLLOW_ALL, hostPath);
}

bool CRootDir::ResolveNoFollow(const std::string& systemPath, std::string& hostPath)
{
    return Walk(systemPath, FOLLOW_FOLDERS, hostPath);
}

bool CRootDir::ResolveNoLinks(const std::string& systemPath, std::string& hostPath)
{
    return Walk(systemPath, REFUSE_IN_FOLDERS, hostPath);
}

bool CRootDir::ToSystemPath(const std::string& hostPath, std::string& systemPath)
{
    const std::string& root = Root();
    if (root == "/")
    {
        systemPath = hostPath;
        return true;
    }
    if (hostPath == root)
    {
        systemPath = "/";
        return true;
    }
    // With root "/r", "/r/a" gives "/a", while "/rx" is outside.
    if (hostPath.compare(0, root.size() + 1, root + "/") == 0)
    {
        systemPath = hostPath.substr(root.size());
        return true;
    }
    return false;
}

}  // namespace XP
