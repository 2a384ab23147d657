/*
 * Probes an H.264 or H.265 elementary stream for its description, then hands its access units on.
 * Fragments go through a defragmenter into an extractor, whose callbacks drive the probe and, once
 * it has ended, feed the access unit subscribers directly. A callback only marks the probe as
 * finished; the next fragment carries out the change to forwarding, a new probe or idle, because
 * the callback is called by the very objects that change may destroy. A codec announcement must
 * come before the fragments, which are dropped while no recogniser exists. The description is
 * shared under m_InfoMutex, and a refusal arrives through an atomic flag.
 */
#include "codec/VideoStreamParser.h"

#include <algorithm>

#include <log4cpp/Category.hh>

#include "cmf/AnnexBReader.h"
#include "cmf/AvcNal.h"
#include "cmf/HevcNal.h"
#include "cmf_ffmpeg/AvcDataExtractor.h"
#include "cmf_ffmpeg/AvcDefragmenter.h"
#include "cmf_ffmpeg/HevcDataExtractor.h"
#include "cmf_ffmpeg/HevcDefragmenter.h"
#include "xp/Time.h"

VideoStreamParser::VideoStreamParser() : m_Log(log4cpp::Category::getInstance("qvl.vcustreamparser"))
{
    ResetStreamInfo();
}

VideoStreamParser::~VideoStreamParser()
{
    DestroyRecogniser();
}

void VideoStreamParser::Configure(const VideoParserConfig_t& config)
{
    // Both values are read while a probe runs, the window at each access unit and the forwarding
    // choice at the fragment after the probe's end, so a change also affects a probe already under
    // way.
    m_ProbeBFramesWindowUs = config.probeBFramesWindowUs;
    m_ForwardAu = config.forwardAu;
}

size_t VideoStreamParser::SubscribeStreamInfo(const XP::CFunctor<void(const VideoStreamInfo_t&)>& functor)
{
    return m_StreamInfoSubscribers.Subscribe(functor);
}

size_t VideoStreamParser::UnsubscribeStreamInfo(const XP::CFunctor<void(const VideoStreamInfo_t&)>& functor)
{
    return m_StreamInfoSubscribers.Unsubscribe(functor);
}

size_t VideoStreamParser::SubscribeAccessUnit(const XP::CFunctor<void(const Cmf::VideoAccessUnit&)>& functor)
{
    return m_AccessUnitSubscribers.Subscribe(functor);
}

size_t VideoStreamParser::UnsubscribeAccessUnit(
    const XP::CFunctor<void(const Cmf::VideoAccessUnit&)>& functor)
{
    return m_AccessUnitSubscribers.Unsubscribe(functor);
}

VideoStreamInfo_t VideoStreamParser::GetStreamInfo() const
{
    std::lock_guard<std::mutex> lock(m_InfoMutex);
    return m_StreamInfo;
}

void VideoStreamParser::ResetStreamInfo()
{
    m_Log.debug("ResetStreamInfo: reset stream info");
    std::lock_guard<std::mutex> lock(m_InfoMutex);
    ResetStreamInfoLocked();
}

// The caller holds m_InfoMutex. Zeroing the picture size makes the next usable codec info differ
// from the stored one, even when the new stream has the same format, so ReceiveCodecInfo takes it
// as new.
void VideoStreamParser::ResetStreamInfoLocked()
{
    // The rest of the description keeps its value, as the next stream's comparison expects.
    m_StreamInfo.codecInfo.picture.width = 0;
    m_StreamInfo.codecInfo.picture.height = 0;
    m_StreamInfo.codecInfo.picture.pixelFormat.format = Cmf::PictureInfo_t::PIXEL_FORMAT_NONE;
    m_StreamInfo.codec = HC_CODEC_NONE;
    m_StreamInfo.gopMode = HC_STREAM_GOP_MODE_NONE;
    m_StreamInfo.bFrames = false;
    m_StreamInfo.iFrameProbeFinished = false;
}

void VideoStreamParser::ReceiveStreamCodec(const HcCodec_e& codec)
{
    m_Log.debug("ReceiveStreamCodec: receive codec %d", static_cast<int>(codec));
    {
        std::lock_guard<std::mutex> lock(m_InfoMutex);
        if (m_StreamInfo.codec == codec)
        {
            m_Log.debug("ReceiveStreamCodec: codec unchanged");
            return;
        }
    }
    // Cancels a change still waiting for the next fragment; otherwise the old probe's result would
    // be applied to the new codec's recogniser.
    m_ProbeFinished = false;
    if (m_State == STATE_FORWARDING)
    {
        TurnOffAuForwarding();
    }
    else if (m_State == STATE_PROBING)
    {
        TearDownCodec();
    }
    m_State = STATE_IDLE;
    {
        // Stored only after the tear-down, which sets the codec back to none. An unsupported codec
        // is stored too, so announcing it again ends at the check above.
        std::lock_guard<std::mutex> lock(m_InfoMutex);
        m_StreamInfo.codec = codec;
    }
    if (codec != HC_CODEC_H264 && codec != HC_CODEC_H265)
    {
        m_Log.warn("ReceiveStreamCodec: Ignore Set Up unsupported codec %d", static_cast<int>(codec));
        return;
    }
    SetUpCodec(codec == HC_CODEC_H264);
    m_State = STATE_PROBING;
}

void VideoStreamParser::ReceiveStreamGopMode(const HcStreamGopMode_e& gopMode)
{
    m_Log.debug("ReceiveStreamGopMode: receive gop mode %d", static_cast<int>(gopMode));
    std::lock_guard<std::mutex> lock(m_InfoMutex);
    m_StreamInfo.gopMode = gopMode;
}

// Builds the chain from defragmenter to extractor to this object and starts the probe clock. It
// does nothing while a probe's chain stands, so a caller that wants a new one calls TearDownCodec
// first. The probe flags are not cleared here: TearDownCodec and TurnOnAuForwarding do that when
// they end a probe.
void VideoStreamParser::SetUpCodec(bool avc)
{
    if (m_CodecSetUp)
    {
        m_Log.debug("SetUpCodec: ignore codec setup");
        return;
    }
    DestroyRecogniser();
    if (avc)
    {
        m_Defragmenter = std::make_unique<Cmf::AvcDefragmenter>();
        m_Extractor = std::make_unique<Cmf::AvcDataExtractor>();
    }
    else
    {
        m_Defragmenter = std::make_unique<Cmf::HevcDefragmenter>();
        m_Extractor = std::make_unique<Cmf::HevcDataExtractor>();
    }
    // The subscription holds a bare pointer to the extractor, so the two objects must be replaced
    // together.
    m_Defragmenter->Subscribe(XP::MakeFunctor(&Cmf::VideoDataExtractor::PutAu, m_Extractor.get()));
    m_Extractor->Subscribe(XP::MakeFunctor(&VideoStreamParser::ReceiveAccessUnit, this));
    m_Extractor->SubscribeCodecInfo(XP::MakeFunctor(&VideoStreamParser::ReceiveCodecInfo, this));
    m_Log.debug("SetUpCodec: set up codec %s", avc ? "h264" : "h265");
    m_Avc = avc;
    // Sets left from an earlier stream must not be put in front of this stream's first picture.
    for (std::vector<uint8_t>& set : m_ParameterSets)
    {
        set.clear();
    }
    m_PictureCount = 0;
    // The B-frame window and the probe timeout both count from here, not from the first fragment,
    // so time spent waiting for data uses them up.
    m_ProbeStartUs = XP::Time::GetTicks1M();
    m_ProbeFinished = false;
    m_CodecSetUp = true;
}

void VideoStreamParser::DestroyRecogniser()
{
    // The extractor first: the defragmenter's subscription points at it.
    m_Extractor.reset();
    m_Defragmenter.reset();
}

void VideoStreamParser::ClearProbeFlags()
{
    m_CodecInfoReceived = false;
    m_BFrameSeen = false;
    m_BFrameProbeDone = false;
    m_IFrameSeen = false;
}

// Ends a probe, not forwarding: TurnOnAuForwarding clears m_CodecSetUp, after which this returns
// at once and TurnOffAuForwarding does the clean-up. The caller must not hold m_InfoMutex, since
// ResetStreamInfo locks it and the mutex is not recursive.
void VideoStreamParser::TearDownCodec()
{
    if (!m_CodecSetUp)
    {
        m_Log.debug("TearDownCodec: ignore codec teardown");
        return;
    }
    m_Defragmenter->Unsubscribe(XP::MakeFunctor(&Cmf::VideoDataExtractor::PutAu, m_Extractor.get()));
    m_Extractor->Unsubscribe(XP::MakeFunctor(&VideoStreamParser::ReceiveAccessUnit, this));
    m_Extractor->UnsubscribeCodecInfo(XP::MakeFunctor(&VideoStreamParser::ReceiveCodecInfo, this));
    DestroyRecogniser();
    ResetStreamInfo();
    ClearProbeFlags();
    m_CodecSetUp = false;
    m_Log.debug("TearDownCodec: tear down codec");
}

void VideoStreamParser::RestartProbe()
{
    HcCodec_e codec;
    HcStreamGopMode_e gopMode;
    {
        std::lock_guard<std::mutex> lock(m_InfoMutex);
        codec = m_StreamInfo.codec;
        gopMode = m_StreamInfo.gopMode;
    }
    // The tear-down forgets the whole description; the ring announces codec and GOP mode only
    // when they change, so they are kept for the new probe.
    TearDownCodec();
    {
        std::lock_guard<std::mutex> lock(m_InfoMutex);
        m_StreamInfo.codec = codec;
        m_StreamInfo.gopMode = gopMode;
    }
    SetUpCodec(codec == HC_CODEC_H264);
    m_State = STATE_PROBING;
    m_Log.debug("RestartProbe: the description was refused: probe again");
}

// Only sets a flag and takes no lock, so a subscriber can call it from inside the stream info
// callback. ReceiveFragment looks at it once the probe has finished, and only when forwarding is
// configured. Each new publication clears an earlier refusal.
void VideoStreamParser::RefuseStreamInfo()
{
    m_Refused.store(true, std::memory_order_release);
}

// Swaps the extractor's subscribers but keeps the recogniser itself, so an access unit the
// defragmenter has partly collected is not lost. The description is reset as well: during
// forwarding GetStreamInfo reports codec none, and an announcement of the same codec counts as a
// change and starts a new probe.
void VideoStreamParser::TurnOnAuForwarding()
{
    m_Extractor->Unsubscribe(XP::MakeFunctor(&VideoStreamParser::ReceiveAccessUnit, this));
    m_Extractor->UnsubscribeCodecInfo(XP::MakeFunctor(&VideoStreamParser::ReceiveCodecInfo, this));
    m_Extractor->Subscribe(XP::MakeFunctor(&VideoStreamParser::ForwardAccessUnit, this));
    ClearProbeFlags();
    m_CodecSetUp = false;
    m_Forwarding = true;
    ResetStreamInfo();
    m_Log.debug("TurnOnAuForwarding: turn on au forwarding");
}

void VideoStreamParser::TurnOffAuForwarding()
{
    // Extractor and defragmenter are created and destroyed together, so one check covers both.
    if (m_Extractor)
    {
        m_Extractor->Unsubscribe(XP::MakeFunctor(&VideoStreamParser::ForwardAccessUnit, this));
        m_Defragmenter->Unsubscribe(XP::MakeFunctor(&Cmf::VideoDataExtractor::PutAu, m_Extractor.get()));
    }
    m_Forwarding = false;
    DestroyRecogniser();
    m_Log.debug("TurnOffAuForwarding: turn off au forwarding");
}

void VideoStreamParser::ReceiveFragment(const Cmf::Fragment& fragment)
{
    // The change happens before the fragment is passed on, so this fragment already reaches the
    // new arrangement: the forwarding subscriber, a fresh probe, or nothing at all after a
    // tear-down.
    if (m_ProbeFinished)
    {
        // The exchange uses up the refusal, so one refusal causes one new probe. Without
        // forwarding it is not looked at.
        if (m_ForwardAu && m_Refused.exchange(false, std::memory_order_acq_rel))
        {
            RestartProbe();
        }
        else if (m_ForwardAu)
        {
            TurnOnAuForwarding();
            m_State = STATE_FORWARDING;
        }
        else
        {
            // With forwarding off the probe was the whole job: the recogniser goes, and fragments
            // are dropped below until a codec is announced again.
            TearDownCodec();
            m_State = STATE_IDLE;
        }
        m_ProbeFinished = false;
    }
    if (m_Defragmenter)
    {
        m_Defragmenter->PutFragment(fragment);
    }
}

void VideoStreamParser::ReceiveEndOfStream()
{
    m_Log.debug("ReceiveEndOfStream: receive EOB");
    if (m_State == STATE_FORWARDING)
    {
        // The defragmenter holds the stream's last access unit until the next one begins:
        // without the flush the stream's last picture would never be decoded.
        m_Defragmenter->Flush();
        TurnOffAuForwarding();
    }
    else if (m_State == STATE_PROBING)
    {
        TearDownCodec();
    }
    m_State = STATE_IDLE;
}

// Runs as the extractor's callback during a probe. An info without size or pixel format is
// ignored, so the description never takes a zero picture size from here.
void VideoStreamParser::ReceiveCodecInfo(const Cmf::VideoCodecInfo_t& info)
{
    if (info.picture.width == 0 || info.picture.height == 0 ||
        info.picture.pixelFormat.format == Cmf::PictureInfo_t::PIXEL_FORMAT_NONE)
    {
        m_Log.warn("ReceiveCodecInfo: unsupport pic info, %s", Cmf::GetVideoCodecInfoString(info).c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(m_InfoMutex);
    if (info != m_StreamInfo.codecInfo)
    {
        m_Log.debug("ReceiveCodecInfo: receive new codec info");
        m_StreamInfo.codecInfo = info;
        m_CodecInfoReceived = true;
        // A codec info that arrives after both a B-frame and an I-frame were seen ends the probe
        // at once. The lock is already held, as FinishProbe needs.
        if (m_BFrameSeen && m_IFrameSeen && !m_ProbeFinished)
        {
            (void)FinishProbe();
        }
    }
}

// The caller holds m_InfoMutex and the subscribers run under it, so a subscriber must use the
// record it is given: calling GetStreamInfo from the callback would lock the same mutex again. The
// refusal is cleared before the call, not after, so that one made inside the callback survives.
void VideoStreamParser::PublishStreamInfo()
{
    m_Refused.store(false, std::memory_order_release);
    m_StreamInfoSubscribers.Fire(m_StreamInfo);
}

bool VideoStreamParser::FinishProbe()
{
    PublishStreamInfo();
    m_ProbeFinished = true;
    return true;
}

// Gives the index into m_ParameterSets: 0 for VPS, 1 for SPS, 2 for PPS, and -1 for any other unit
// or one too short for its header. H.264 never yields 0.
int VideoStreamParser::ParameterSetSlot(const uint8_t* nal, size_t size) const
{
    if (m_Avc)
    {
        if (size < Cmf::AvcNal::HEADER_SIZE)
        {
            return -1;
        }
        const uint8_t type = Cmf::AvcNal(nal[0]).GetType();
        return type == Cmf::AvcNal::TYPE_SPS ? 1 : type == Cmf::AvcNal::TYPE_PPS ? 2 : -1;
    }
    if (size < Cmf::HevcNal::HEADER_SIZE)
    {
        return -1;
    }
    const uint8_t type = Cmf::HevcNal(nal[0], nal[1]).GetType();
    return type == Cmf::HevcNal::TYPE_VPS   ? 0
           : type == Cmf::HevcNal::TYPE_SPS ? 1
           : type == Cmf::HevcNal::TYPE_PPS ? 2
                                            : -1;
}

void VideoStreamParser::KeepParameterSets(const Cmf::VideoAccessUnit& au)
{
    Cmf::AnnexBReader reader(au.GetData(), au.GetSize());
    const uint8_t* nal = nullptr;
    size_t size = 0;
    while (reader.Next(nal, size))
    {
        const int slot = ParameterSetSlot(nal, size);
        if (slot >= 0)
        {
            std::vector<uint8_t>& set = m_ParameterSets[static_cast<size_t>(slot)];
            // Each set is stored with its own four-byte start code, so WithParameterSets can copy
            // it as it is: an SPS of 20 bytes takes 24. A later set of the same kind replaces the
            // earlier one.
            set.assign({0, 0, 0, 1});
            set.insert(set.end(), nal, nal + size);
        }
        else if (size > 0 &&
                 (m_Avc ? Cmf::AvcNal(nal[0]).IsSlice()
                        : size >= Cmf::HevcNal::HEADER_SIZE && Cmf::HevcNal(nal[0], nal[1]).IsSlice()))
        {
            break;  // parameter sets of this picture come before its slices
        }
    }
}

// Returns the access unit unchanged when it already has every set, when one was never seen, or
// when it holds nothing but delimiters. Otherwise all kept sets go in, including kinds the unit
// already carries; those copies match its own, because ReceiveAccessUnit runs KeepParameterSets on
// the unit first.
Cmf::VideoAccessUnit VideoStreamParser::WithParameterSets(const Cmf::VideoAccessUnit& au) const
{
    const size_t first = m_Avc ? 1 : 0;  // H.264 has no VPS
    std::array<bool, 3> present{};
    // Where the sets go: before the first unit that is not an access unit delimiter, which
    // must stay the access unit's first.
    const uint8_t* insertAt = nullptr;
    Cmf::AnnexBReader reader(au.GetData(), au.GetSize());
    const uint8_t* nal = nullptr;
    size_t size = 0;
    while (reader.Next(nal, size))
    {
        const bool delimiter = size > 0 && (m_Avc ? Cmf::AvcNal(nal[0]).GetType() == Cmf::AvcNal::TYPE_AUD
                                                  : Cmf::HevcNal(nal[0], size > 1 ? nal[1] : 0).GetType() ==
                                                        Cmf::HevcNal::TYPE_AUD);
        if (insertAt == nullptr && !delimiter)
        {
            // With a four-byte start code the extra zero stays in the front part. In 00 00 00 01
            // 09 F0 00 00 00 01 65 the slice's byte is at 10, so the sets go in at 7, and the zero
            // at 6 merely precedes their start code.
            insertAt = nal - 3;  // its start code "00 00 01"
        }
        const int slot = ParameterSetSlot(nal, size);
        if (slot >= 0)
        {
            present[static_cast<size_t>(slot)] = true;
        }
    }
    bool complete = true;
    bool known = true;
    for (size_t slot = first; slot < m_ParameterSets.size(); ++slot)
    {
        complete = complete && present[slot];
        known = known && !m_ParameterSets[slot].empty();
    }
    if (complete || !known || insertAt == nullptr)
    {
        return au;
    }
    // The new buffer is the front part, the sets in slot order, then the rest. An H.264 unit of
    // 1000 bytes with stored sets of 24 and 8 bytes becomes 1032.
    const size_t head = static_cast<size_t>(insertAt - au.GetData());
    size_t length = au.GetSize();
    for (size_t slot = first; slot < m_ParameterSets.size(); ++slot)
    {
        length += m_ParameterSets[slot].size();
    }
    XP::CSlice<unsigned char> bytes(length);
    unsigned char* out = bytes.GetData();
    out = std::copy(au.GetData(), au.GetData() + head, out);
    for (size_t slot = first; slot < m_ParameterSets.size(); ++slot)
    {
        out = std::copy(m_ParameterSets[slot].begin(), m_ParameterSets[slot].end(), out);
    }
    std::copy(au.GetData() + head, au.GetData() + au.GetSize(), out);
    m_Log.debug("WithParameterSets: the first access unit lacks parameter sets: the probe's go in front");
    return Cmf::VideoAccessUnit(Cmf::AccessUnit(std::move(bytes), au.GetPts(), au.GetDts()),
                                au.GetCodecInfo(), au.GetFrameType());
}

// Runs for each access unit of a probe, in two phases. The first ends at a B-frame or when the
// window has passed, and publishes a first description; the second waits for an I-frame and
// publishes the final one. With a window of 500000 microseconds, no B-frames and an I-frame every
// second, the first picture after 0.5 s ends phase one and the I-frame at 1 s ends phase two, if
// PROBE_TIMEOUT_US allows that long.
void VideoStreamParser::ReceiveAccessUnit(const Cmf::VideoAccessUnit& au)
{
    const Cmf::VideoAccessUnit::FrameType_e type = au.GetFrameType();
    ++m_PictureCount;
    KeepParameterSets(au);
    const uint64_t elapsed = XP::Time::GetTicks1M() - m_ProbeStartUs;
    if (type == Cmf::VideoAccessUnit::FRAME_TYPE_I)
    {
        m_Log.debug("ReceiveAccessUnit: got i frame, time %lu, pic %lu", static_cast<unsigned long>(elapsed),
                    static_cast<unsigned long>(m_PictureCount));
        m_IFrameSeen = true;
    }
    else if (type == Cmf::VideoAccessUnit::FRAME_TYPE_B)
    {
        std::lock_guard<std::mutex> lock(m_InfoMutex);
        if (!m_StreamInfo.bFrames)
        {
            m_Log.debug("ReceiveAccessUnit: got b frame, time %lu, pic %lu",
                        static_cast<unsigned long>(elapsed), static_cast<unsigned long>(m_PictureCount));
            m_StreamInfo.bFrames = true;
            m_BFrameSeen = true;
        }
    }

    bool insideWindow = false;
    if (!m_BFrameProbeDone && !m_ProbeFinished)
    {
        if (m_BFrameSeen)
        {
            m_Log.debug("ReceiveAccessUnit: probe b frames finished");
        }
        else if (elapsed > m_ProbeBFramesWindowUs)
        {
            m_Log.debug("ReceiveAccessUnit: probe b frames timeout %lu, pic %lu",
                        static_cast<unsigned long>(elapsed), static_cast<unsigned long>(m_PictureCount));
        }
        else
        {
            insideWindow = true;
        }
        if (!insideWindow)
        {
            {
                std::lock_guard<std::mutex> lock(m_InfoMutex);
                PublishStreamInfo();
            }
            m_BFrameProbeDone = true;
            // The probe now waits for the next I-frame.
            m_IFrameSeen = false;
        }
    }
    if (!insideWindow && m_BFrameProbeDone && !m_ProbeFinished && m_IFrameSeen)
    {
        m_Log.debug("ReceiveAccessUnit: finish i frames probe");
        {
            std::lock_guard<std::mutex> lock(m_InfoMutex);
            m_StreamInfo.iFrameProbeFinished = true;
            (void)FinishProbe();
        }
        // The I-frame that finished the probe is the decoder's first picture.
        if (!m_AccessUnitSubscribers.IsEmpty())
        {
            // ForwardAccessUnit is not subscribed until the next fragment, so without this call
            // forwarding would start after the I-frame the following pictures depend on. It fires
            // outside the lock, so these subscribers can call GetStreamInfo.
            m_AccessUnitSubscribers.Fire(WithParameterSets(au));
        }
    }
    // The last resort for a stream whose I-frame does not come in time: what is known so far is
    // published with iFrameProbeFinished still false, and no picture is handed on here. A probe
    // finished just above does not get here, so it is not published twice.
    if (!m_ProbeFinished && elapsed > PROBE_TIMEOUT_US)
    {
        m_Log.debug("ReceiveAccessUnit: probe timeout %lu, pic %lu", static_cast<unsigned long>(elapsed),
                    static_cast<unsigned long>(m_PictureCount));
        {
            std::lock_guard<std::mutex> lock(m_InfoMutex);
            PublishStreamInfo();
        }
        m_ProbeFinished = true;
    }
}

void VideoStreamParser::ForwardAccessUnit(const Cmf::VideoAccessUnit& au)
{
    m_AccessUnitSubscribers.Fire(au);
}
