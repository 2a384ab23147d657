#pragma once
// Text helpers of the network process tests: files the daemon wrote under its board root (or
// anywhere on the host), read whole, and counts of a text in them (log lines, stub calls); and
// scripts the tests write for it to run.

#include <sys/stat.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Occurrences of `what` in `text`, overlapping ones included.
inline size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++n;
    }
    return n;
}

// Writes `text` to `path` as a program (mode 0755), replacing what was there.
inline void WriteScript(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}
