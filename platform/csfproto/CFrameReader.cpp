/*
 * Buffers bytes from Feed and hands out one body per call of Next; callers repeat Next until it
 * stops returning Frame, since one Feed can complete several messages.
 */
#include "csfproto/CFrameReader.h"

#include <cstdint>

#include "csfproto/CCsfProtocol.h"

namespace CSF
{

CFrameReader::CFrameReader(size_t maxMessage) : m_MaxMessage(maxMessage) {}

void CFrameReader::Feed(const char* data, size_t length)
{
    // Compacting once half the buffer is read means no more bytes are moved than dropped.
    if (m_Start > 0 && m_Start >= m_Buffer.size() / 2)
    {
        m_Buffer.erase(0, m_Start);
        m_Start = 0;
    }
    m_Buffer.append(data, length);
}

CFrameReader::Result_e CFrameReader::Next(std::string& body)
{
    size_t available = m_Buffer.size() - m_Start;
    if (available < CCsfProtocol::HEADER_SIZE)
        return Result_e::NeedMore;
    const auto* p = reinterpret_cast<const unsigned char*>(m_Buffer.data() + m_Start);
    uint32_t length =
        (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    // Tested before the body arrives, so an oversized message is not buffered first. Nothing is
    // consumed, so later calls report Oversize again.
    if (length > m_MaxMessage)
        return Result_e::Oversize;
    if (available - CCsfProtocol::HEADER_SIZE < length)
        return Result_e::NeedMore;
    body.assign(m_Buffer, m_Start + CCsfProtocol::HEADER_SIZE, length);
    m_Start += CCsfProtocol::HEADER_SIZE + length;
    if (m_Start == m_Buffer.size())
    {
        m_Buffer.clear();
        m_Start = 0;
    }
    return Result_e::Frame;
}

}  // namespace CSF
