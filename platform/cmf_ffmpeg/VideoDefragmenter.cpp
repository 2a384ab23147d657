#include "cmf_ffmpeg/VideoDefragmenter.h"

#include <algorithm>

extern "C"
{
#include <libavcodec/avcodec.h>
}

#include <log4cpp/Category.hh>

#include "cmf/AnnexBReader.h"
#include "cmf_ffmpeg/AvParser.h"

namespace Cmf
{

namespace
{

// Bytes handed to the parser per call; larger fragments are fed in pieces.
constexpr size_t STAGING_SIZE = 64 * 1024;
// Time stamps kept for the bytes the parser holds. A stream changes its time stamp once per
// access unit; only a pathological one changes it more often than this within one unit, and
// then its units get the oldest stamp kept.
constexpr size_t MAX_STAMPS = 256;

}  // namespace

VideoDefragmenter::VideoDefragmenter(AVCodecID codec, const char* logCategory)
    : m_Log(log4cpp::Category::getInstance(logCategory)),
      m_Parser(std::make_unique<AvParser>(codec, false, m_Log))
{
}

VideoDefragmenter::~VideoDefragmenter() = default;

void VideoDefragmenter::PutFragment(const Fragment& fragment)
{
    if (m_Parser->IsReady())
    {
        Feed(fragment.GetData(), fragment.GetSize(), fragment.GetPts());
    }
}

void VideoDefragmenter::Feed(const unsigned char* data, size_t size, const Pcr& pts)
{
    if (size == 0)
    {
        return;
    }
    if (m_Stamps.empty() || m_Stamps.back().pts != pts)
    {
        if (m_Stamps.size() == MAX_STAMPS)
        {
            m_Stamps.pop_front();
        }
        m_Stamps.push_back({m_Consumed, pts});
    }
    while (size > 0)
    {
        const size_t piece = std::min(size, STAGING_SIZE);
        m_Parser->Stage(data, piece);
        Parse(piece);
        data += piece;
        size -= piece;
    }
}

void VideoDefragmenter::Parse(size_t size)
{
    size_t offset = 0;
    while (offset < size)
    {
        const uint8_t* unit = nullptr;
        size_t unitSize = 0;
        const int used = m_Parser->Parse(offset, size - offset, unit, unitSize);
        if (used < 0)
        {
            m_Log.warn("Parse(): parser error %d, restarting it", used);
            DropInProgress();
            return;
        }
        offset += static_cast<size_t>(used);
        m_Consumed += static_cast<uint64_t>(used);
        if (unitSize > 0)
        {
            Deliver(unit, unitSize);
        }
        else if (used == 0)
        {
            // Neither input taken nor a unit given: nothing more to do with these bytes.
            break;
        }
        // The parser needs some bytes of the next unit to see the end of one: one staging buffer
        // of slack, so that a unit of exactly the cap fed in small pieces is kept.
        if (m_Consumed - m_Returned > MAX_ACCESS_UNIT_SIZE + STAGING_SIZE)
        {
            if (!m_Dropping)
            {
                m_Log.warn("Parse(): dropping an access unit of more than %zu bytes", MAX_ACCESS_UNIT_SIZE);
            }
            DropInProgress();
            m_Dropping = true;
        }
    }
}

void VideoDefragmenter::DropInProgress()
{
    // A fresh parser forgets what it held; the time stamp of the current bytes stays.
    m_Parser->Reset();
    m_Returned = m_Consumed;
    const Pcr last = m_Stamps.empty() ? Pcr() : m_Stamps.back().pts;
    m_Stamps.clear();
    m_Stamps.push_back({m_Consumed, last});
}

void VideoDefragmenter::Flush()
{
    if (!m_Parser->IsReady())
    {
        return;
    }
    const uint8_t* unit = nullptr;
    size_t unitSize = 0;
    if (m_Parser->Parse(0, 0, unit, unitSize) >= 0 && unitSize > 0)
    {
        Deliver(unit, unitSize);
    }
    DropInProgress();
    m_Dropping = false;
}

Pcr VideoDefragmenter::StampAt(uint64_t offset)
{
    while (m_Stamps.size() > 1 && m_Stamps[1].offset <= offset)
    {
        m_Stamps.pop_front();
    }
    return m_Stamps.empty() ? Pcr() : m_Stamps.front().pts;
}

const uint8_t* VideoDefragmenter::FindAccessUnitStart(const uint8_t* data, size_t size) const
{
    AnnexBReader nals(data, size);
    const uint8_t* nal = nullptr;
    size_t nalSize = 0;
    while (nals.Next(nal, nalSize))
    {
        if (StartsAccessUnit(nal, nalSize))
        {
            return nal - 3;
        }
    }
    return data + size;
}

void VideoDefragmenter::Deliver(const uint8_t* data, size_t size)
{
    const uint64_t start = m_Returned;
    m_Returned += size;
    const uint8_t* end = data + size;
    const uint8_t* unit = AnnexBReader::FindStartCode(data, end);
    if (m_Dropping)
    {
        // What follows a dropped unit begins with its tail: skip to the next unit's beginning.
        m_Dropping = false;
        unit = FindAccessUnitStart(data, size);
    }
    if (unit == end)
    {
        m_Log.debug("Deliver(): skipping %zu bytes without the beginning of an access unit", size);
        return;
    }
    // Keep the zero bytes in front of the start code: a four-byte start code stays whole.
    while (unit > data && unit[-1] == 0)
    {
        --unit;
    }
    const size_t skipped = static_cast<size_t>(unit - data);
    if (size - skipped > MAX_ACCESS_UNIT_SIZE)
    {
        m_Log.warn("Deliver(): dropping an access unit of %zu bytes, more than %zu", size - skipped,
                   MAX_ACCESS_UNIT_SIZE);
        return;
    }
    const Pcr pts = StampAt(start + skipped);
    VideoAccessUnit au(AccessUnit(XP::CSlice<unsigned char>(unit, size - skipped), pts, Pcr()),
                       VideoCodecInfo_t());
    m_AccessUnits.Fire(au);
}

}  // namespace Cmf
