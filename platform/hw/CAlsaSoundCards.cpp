/*
 * Gives access to a card's mixer controls and PCMs and lists the sound devices of the system. A
 * mixer reads its control list once when it is opened, and from then on a control is addressed by
 * its index in that list, which is translated to the kernel's numid for each ioctl. Value reads
 * and writes go through ReadElement, which checks the index and type; the percent methods build on
 * the raw value methods. For events the caller subscribes, waits and then reads them one at a
 * time.
 */
#include "hw/CAlsaSoundCards.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hw/CAlsaPcm.h"
#include "xp/CRootDir.h"

namespace HW
{

namespace
{

// A mixer on one control descriptor, which it owns and closes. Failures are returned as negative
// errno values.
class CAlsaMixer : public ISoundMixer
{
public:
    // Takes the descriptor; reads every control's id and info.
    explicit CAlsaMixer(int fd) : m_fd(fd)
    {
        snd_ctl_card_info info{};
        if (::ioctl(m_fd, SNDRV_CTL_IOCTL_CARD_INFO, &info) == 0)
        {
            const auto* name = reinterpret_cast<const char*>(info.mixername);
            // The kernel's name is a fixed array, so strnlen keeps the copy inside it even with no
            // terminator. If the ioctl fails, the name stays empty.
            m_name.assign(name, ::strnlen(name, sizeof(info.mixername)));
        }
        ReadControls();
    }
    ~CAlsaMixer() override { ::close(m_fd); }
    CAlsaMixer(const CAlsaMixer&) = delete;
    CAlsaMixer& operator=(const CAlsaMixer&) = delete;

    std::string Name() const override { return m_name; }

    unsigned ControlCount() const override { return static_cast<unsigned>(m_controls.size()); }

    int GetPercent(unsigned control, unsigned valueIndex) const override
    {
        // Percent only makes sense for an integer control with a range; a boolean has to be read
        // with GetValue.
        if (control >= m_controls.size() || m_controls[control].type != SNDRV_CTL_ELEM_TYPE_INTEGER)
            return -EINVAL;
        long value = 0;
        if (const int rc = GetValue(control, valueIndex, value); rc < 0)
            return rc;
        const auto& range = m_controls[control].value.integer;
        // The division drops the fraction: in a range of 0 to 151, the value 75 gives 7500 / 151 =
        // 49. A control whose range is a single value gives 0, which also avoids dividing by zero.
        return range.max > range.min ? static_cast<int>((value - range.min) * 100 / (range.max - range.min))
                                     : 0;
    }

    int GetValue(unsigned control, unsigned valueIndex, long& value) const override
    {
        snd_ctl_elem_value element{};
        if (const int rc = ReadElement(control, valueIndex, element); rc < 0)
            return rc;
        value = element.value.integer.value[valueIndex];
        return 0;
    }

    int SubscribeEvents(bool subscribe) override
    {
        // The ioctl takes a pointer to the flag, not the flag itself.
        int on = subscribe ? 1 : 0;
        return ::ioctl(m_fd, SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS, &on) < 0 ? -errno : 0;
    }

    int WaitEvent(int timeoutMs) override
    {
        pollfd fd{m_fd, POLLIN, 0};
        const int rc = ::poll(&fd, 1, timeoutMs);
        if (rc < 0)
            return -errno;
        // poll reports these two even though only POLLIN was asked for; without the check a broken
        // descriptor would look like a waiting event.
        if (rc > 0 && (fd.revents & (POLLERR | POLLNVAL)))
            return -EIO;
        return rc > 0 ? 1 : 0;
    }

    // Returns 1 with event filled, 0 when there is nothing to report, or a negative errno. A 0 can
    // also mean that an event was read and skipped, so it does not prove the queue is empty.
    int ReadEvent(SoundMixerEvent& event) override
    {
        pollfd fd{m_fd, POLLIN, 0};
        // The descriptor is a blocking one, so read is only called when poll says that something
        // is there.
        if (::poll(&fd, 1, 0) <= 0)
            return 0;
        snd_ctl_event raw{};
        const ssize_t got = ::read(m_fd, &raw, sizeof(raw));
        if (got < 0)
            return -errno;
        if (got != sizeof(raw) || raw.type != SNDRV_CTL_EVENT_ELEM)
            return 0;
        for (unsigned i = 0; i < m_controls.size(); ++i)
        {
            // Events name the control by numid, while callers know it by list index. A control
            // that was not in the list at opening has no index, and its event is skipped.
            if (m_controls[i].id.numid == raw.data.elem.id.numid)
            {
                event.type = raw.data.elem.mask;
                event.control = i;
                return 1;
            }
        }
        return 0;
    }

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
        // Maps 0 to 100 onto the control's range, again dropping the fraction: 50 in a range of 0
        // to 151 writes 75, which GetPercent reads back as 49.
        return SetValue(control, valueIndex, range.min + (range.max - range.min) * clamped / 100);
    }

    int SetValue(unsigned control, unsigned valueIndex, long value) override
    {
        // The other channels keep their values: read them first.
        snd_ctl_elem_value element{};
        if (const int rc = ReadElement(control, valueIndex, element); rc < 0)
            return rc;
        // ReadElement has also set the element's numid, which tells the write which control is
        // meant.
        element.value.integer.value[valueIndex] = value;
        return ::ioctl(m_fd, SNDRV_CTL_IOCTL_ELEM_WRITE, &element) < 0 ? -errno : 0;
    }

private:
    // Reads the values of an integer or boolean control that has value valueIndex.
    int ReadElement(unsigned control, unsigned valueIndex, snd_ctl_elem_value& element) const
    {
        if (control >= m_controls.size())
            return -EINVAL;
        const snd_ctl_elem_info& info = m_controls[control];
        // The value index has to be within the control's own count and within the fixed array of
        // the kernel record, since callers index that array with it afterwards.
        if ((info.type != SNDRV_CTL_ELEM_TYPE_INTEGER && info.type != SNDRV_CTL_ELEM_TYPE_BOOLEAN) ||
            valueIndex >= info.count || valueIndex >= std::size(snd_ctl_elem_value{}.value.integer.value))
            return -EINVAL;
        // A numid other than 0 is enough for the kernel to find the control; the name and other id
        // fields can stay empty.
        element.id.numid = info.id.numid;
        return ::ioctl(m_fd, SNDRV_CTL_IOCTL_ELEM_READ, &element) < 0 ? -errno : 0;
    }

    // Asks for the list twice: the first call has no space and only returns the count, the second
    // fills ids of that size. On failure the list stays empty and the mixer has no controls.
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
        // used is the number of ids the kernel really wrote, which can be lower than the count if
        // controls went away between the calls.
        for (unsigned i = 0; i < list.used; ++i)
        {
            snd_ctl_elem_info info{};
            info.id.numid = ids[i].numid;
            // A control without readable info is left out, so indexes here can differ from
            // positions in the kernel's list.
            if (::ioctl(m_fd, SNDRV_CTL_IOCTL_ELEM_INFO, &info) == 0)
                m_controls.push_back(info);
        }
    }

    const int m_fd;
    std::string m_name;                         // fixed after the constructor
    std::vector<snd_ctl_elem_info> m_controls;  // fixed after the constructor
};

}  // namespace

std::unique_ptr<ISoundMixer> CAlsaSoundCards::OpenMixer(unsigned card)
{
    std::string host;
    // The descriptor opened on the resolved path passes to the mixer, which closes it.
    if (!XP::CRootDir::Resolve("/dev/snd/controlC" + std::to_string(card), host))
        return nullptr;
    const int fd = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::make_unique<CAlsaMixer>(fd);
}

std::unique_ptr<ISoundPcm> CAlsaSoundCards::OpenPcm(unsigned card, unsigned device, bool capture,
                                                    const PcmConfig& config)
{
    return CAlsaPcm::Open(card, device, capture, config);
}

// Replaces the contents of devices. Returns -1 when udev cannot be set up, else 0, even if no
// device was found.
int CAlsaSoundCards::EnumerateSoundDevices(std::vector<SoundDevice>& devices)
{
    devices.clear();
    udev* context = udev_new();
    if (context == nullptr)
        return -1;
    udev_enumerate* enumerate = udev_enumerate_new(context);
    if (enumerate == nullptr)
    {
        udev_unref(context);
        return -1;
    }
    // udev returns null for a property or attribute a device does not have, and a std::string must
    // not be built from null.
    const auto text = [](const char* value) { return value != nullptr ? std::string(value) : std::string(); };
    udev_enumerate_add_match_subsystem(enumerate, "sound");
    udev_enumerate_scan_devices(enumerate);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate))
    {
        udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
        // A device can disappear between the scan and this call, for example when it is unplugged;
        // it is then passed over.
        if (device == nullptr)
            continue;
        SoundDevice found;
        found.sysName = text(udev_device_get_sysname(device));
        found.sysNum = text(udev_device_get_sysnum(device));
        found.devName = text(udev_device_get_property_value(device, "DEVNAME"));
        found.id = text(udev_device_get_sysattr_value(device, "id"));
        // Owned by device.
        if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device"))
        {
            found.usbVendor = text(udev_device_get_sysattr_value(usb, "idVendor"));
            found.usbProduct = text(udev_device_get_sysattr_value(usb, "idProduct"));
        }
        // The strings were copied into found, because udev's own belong to the device and end with
        // the unref below.
        devices.push_back(found);
        udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
    udev_unref(context);
    return 0;
}

}  // namespace HW
