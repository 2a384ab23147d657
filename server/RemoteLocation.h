#pragma once
// A remote location as a client hands it to one of the unit's downloads (a firmware package,
// an EDID file): a URL, or a URL with one brace group of comma-separated alternatives,
// "http://{10.0.0.1,10.0.0.2}/dir/name.bin", each fetched in turn or at once, the first success
// wins. A value type: it reads only its argument, so any thread may make and use one.
//
// What never happens: the host part of a URL becomes the file name (a URL without a path names
// no file; its host part may hold a password), and a URL's "user:password@" reaches a log
// through MaskUserInfo.
//
// The callers keep their own refusals on top (white space, the number of alternatives, names
// with a leading dot): this says what the location is, not whether a caller fetches it.

#include <string>
#include <vector>

class RemoteLocation
{
public:
    explicit RemoteLocation(const std::string& location);

    // The last element of the location's path, which the download's local file is named after;
    // "" when the location has no path ("http://host").
    const std::string& FileName() const { return m_FileName; }
    // One URL per non-empty alternative of the first brace group ("{" to the next "}", or to the
    // end), in the given order; the location itself when it has no "{".
    const std::vector<std::string>& Urls() const { return m_Urls; }

    // True for the schemes fetched from the network (http, https, ftp, in any case) followed by
    // something: "file:" and the like would read the unit's own files into the upload folder.
    static bool HasNetworkScheme(const std::string& url);
    // The URL as a log shows it: "user:password@" after its scheme becomes "***@".
    static std::string MaskUserInfo(const std::string& url);

private:
    std::string m_FileName;
    std::vector<std::string> m_Urls;
};
