#include "hw/CAlsaSoundCards.h"

#include <fcntl.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "xp/CRootDir.h"

namespace HW
{

namespace
{

class CAlsaMixer : public ISoundMixer
{
public:
    // Takes the descriptor; reads every control's id and info.
    explicit CAlsaMixer(int fd) : m_fd(fd) { ReadControls(); }
    ~CAlsaMixer() override { ::close(m_fd); }
    CAlsaMixer(const CAlsaMixer&) = delete;
    CAlsaMixer& operator=(const CAlsaMixer&) = delete;

    unsigned ControlCount() const override { return static_cast<unsigned>(m_controls.size()); }

    std::string ControlName(unsigned control) const override
    {
        if (control >= m_controls.size())
            return {};
        const auto* name = reinterpret_cast<const char*>(m_controls[control].id.name);
        return std::string(name, ::strnlen(name, sizeof(m_controls[control].id.name)));
    }

    int SetPercent(unsigned control, unsigned valueIndex, int percent) override
    {
        if (control >= m_controls.size() || m_controls[control].type != SNDRV_CTL_ELEM_TYPE_INTEGER)
            return -EINVAL;
        const auto& range = m_controls[control].value.integer;
        const long clamped = std::clamp(percent, 0, 100);
        return SetValue(control, valueIndex, range.min + (range.max - range.min) * clamped / 100);
    }

    int SetValue(unsigned control, unsigned valueIndex, long value) override
    {
        if (control >= m_controls.size())
            return -EINVAL;
        const snd_ctl_elem_info& info = m_controls[control];
        if ((info.type != SNDRV_CTL_ELEM_TYPE_INTEGER && info.type != SNDRV_CTL_ELEM_TYPE_BOOLEAN) ||
            valueIndex >= info.count || valueIndex >= std::size(snd_ctl_elem_value{}.value.integer.value))
            return -EINVAL;
        // The other channels keep their values: read them first.
        snd_ctl_elem_value element{};
        element.id.numid = info.id.numid;
        if (::ioctl(m_fd, SNDRV_CTL_IOCTL_ELEM_READ, &element) < 0)
            return -errno;
        element.value.integer.value[valueIndex] = value;
        return ::ioctl(m_fd, SNDRV_CTL_IOCTL_ELEM_WRITE, &element) < 0 ? -errno : 0;
    }

private:
    void ReadControls()
    {
        snd_ctl_elem_list list{};
        if (::ioctl(m_fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) < 0 || list.count == 0)
            return;
        std::vector<snd_ctl_elem_id> ids(list.count);
        list.space = list.count;
        list.pids = ids.data();
        if (::ioctl(m_fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) < 0)
            return;
        for (unsigned i = 0; i < list.used; ++i)
        {
            snd_ctl_elem_info info{};
            info.id.numid = ids[i].numid;
            if (::ioctl(m_fd, SNDRV_CTL_IOCTL_ELEM_INFO, &info) == 0)
                m_controls.push_back(info);
        }
    }

    const int m_fd;
    std::vector<snd_ctl_elem_info> m_controls;  // fixed after the constructor
};

}  // namespace

std::unique_ptr<ISoundMixer> CAlsaSoundCards::OpenMixer(unsigned card)
{
    std::string host;
    if (!XP::CRootDir::Resolve("/dev/snd/controlC" + std::to_string(card), host))
        return nullptr;
    const int fd = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::make_unique<CAlsaMixer>(fd);
}

}  // namespace HW
