#pragma once
// Register access as every FPGA block driver sees it: aligned 32-bit words at byte offsets
// of one physical window. Drivers take it by reference so tests can hand them a recorder.

class IMemAdapter
{
public:
    virtual ~IMemAdapter() = default;

    virtual unsigned Read(unsigned offset) = 0;
    virtual void Write(unsigned offset, unsigned value) = 0;

    // 64-bit-address access; nothing overrides these, and the MIPI drivers skip the call
    // when the default is in place.
    virtual unsigned Read(unsigned long address, unsigned size)
    {
        (void)address;
        (void)size;
        return 0;
    }
    virtual void Write(unsigned long address, unsigned value, unsigned size)
    {
        (void)address;
        (void)value;
        (void)size;
    }

    virtual bool IsValid() const = 0;
};
