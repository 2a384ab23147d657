#pragma once
// Cuts a byte stream into message bodies of the client protocol (CCsfProtocol). Bytes arrive
// in any split; a length above the limit is an error and the stream is unusable afterwards.

#include <cstddef>
#include <string>

namespace CSF
{

class CFrameReader
{
public:
    enum class Result_e
    {
        NeedMore,
        Frame,
        Oversize,
    };

    explicit CFrameReader(size_t maxMessage);

    void Feed(const char* data, size_t length);

    // Takes the next complete body out of the buffer.
    [[nodiscard]] Result_e Next(std::string& body);

    // True while part of a message has arrived but not all of it.
    bool HasPartial() const { return m_Start < m_Buffer.size(); }

private:
    size_t m_MaxMessage;
    std::string m_Buffer;
    size_t m_Start = 0;  // first unread byte; compacted lazily to keep Feed cheap
};

}  // namespace CSF
