#pragma once
// File-system operations on paths of the unit; every path goes through the board root.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace XP
{

class CFs
{
public:
    // Deletes a file or a symbolic link (never what the link names). True when the name is
    // gone afterwards, a name that did not exist included.
    [[nodiscard]] static bool DelFile(const std::string& path);

    // True when the name exists, a dangling symbolic link included.
    static bool FsNodeExists(const std::string& path);
    static bool IsDirectory(const std::string& path);
    // True for a regular file; a symbolic link is never one, whatever it names.
    static bool IsPlainFile(const std::string& path);

    // Creates the folder and any missing parent with `mode` (less the process umask). True
    // when the folder exists afterwards.
    [[nodiscard]] static bool MkDir(const std::string& path, mode_t mode = 0755);
    // Creates the last folder of the path with `mode` (less the process umask) when it is
    // missing; its parent must exist. A symbolic link at the path is never followed: it is
    // refused (one log line), as is anything else that is not a folder. For the folders a
    // privileged writer fills where a link could have been planted. True when the path is a
    // folder afterwards.
    [[nodiscard]] static bool MkDirNoFollow(const std::string& path, mode_t mode = 0755);

    // Renames; across file systems a regular file is copied to the destination folder,
    // flushed, renamed into place and the source deleted.
    [[nodiscard]] static bool MoveFile(const std::string& from, const std::string& to);

    // Copies a regular file, replacing `to` in one step (temporary file, flush, rename); a
    // link at `from` is not followed. The copy keeps the file's permission bits.
    [[nodiscard]] static bool CopyFile(const std::string& from, const std::string& to);

    // Copies the content of the folder `from` into the folder `to` (made, with its parents,
    // when missing): sub-folders recursively, links as links (never what they name), files
    // with their permission bits, replacing files of the same name. False (one log line) when
    // anything could not be copied; what was copied by then stays.
    [[nodiscard]] static bool CopyTree(const std::string& from, const std::string& to);

    // Deletes a folder and everything in it, or a file or link (never what a link names,
    // inside the folder or at `path`). True when the name is gone afterwards, a name that did
    // not exist included.
    [[nodiscard]] static bool DelTree(const std::string& path);

    // Makes a new folder that only this process's user may enter (0700): `prefix` followed
    // by six characters that make the name unused, in an existing folder. Its unit path goes
    // to `path`.
    [[nodiscard]] static bool MakeTempDir(const std::string& prefix, std::string& path);

    // "name.tar" -> "name", "/a/b.c/d" unchanged, ".profile" unchanged.
    static std::string RemoveExtension(const std::string& name);

    // Makes a path built from outside input (an uploaded file's name) safe to use: '\\'
    // counts as a folder separator, empty, "." and ".." components are dropped, so the
    // result never climbs above the folder the caller put in front. With 'c' in `flags` the
    // last component keeps only portable file-name characters (A-Z a-z 0-9 . _ -), others
    // become '_'. A path with no name left ends in "_".
    static std::string NormalizeFilename(const std::string& path, const std::string& flags);

    // The text of a symbolic link, as stored.
    [[nodiscard]] static bool ReadLink(const std::string& path, std::string& target);

    // Points linkPath at target, replacing an existing link in one step (a reader sees the
    // old or the new link, never none). target is stored as given; keep it relative
    // ("lite_receive.bit") so the link means the same on the unit and on a copied board.
    [[nodiscard]] static bool SymLink(const std::string& target, const std::string& linkPath);

    // Whole small files. ReadFile fails on files larger than maxBytes.
    [[nodiscard]] static bool ReadFile(const std::string& path, std::string& data,
                                       size_t maxBytes = 16u << 20);
    // Replaces the file in one step (temporary file, flush, rename, flush of the folder), so
    // a power cut leaves the old or the new content, never a mix. A symbolic link at path is
    // replaced by the file, never written through.
    [[nodiscard]] static bool WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);
};

}  // namespace XP
