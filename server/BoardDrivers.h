#pragma once
// The drivers of the unit's board, owned together: the GPIO lines, the two I2C buses, the
// three HDMI bridge chips, the MIPI bridge and the FPGA blocks (IPMX media engine, IP packet
// engine, ST 2022-7, video input, clock recovery, digital, analog and Dante audio). The server
// root builds one and hands each driver to the controllers by reference; a controller never
// outlives the board it was given. The fan driver and the GPIO event thread are the server
// root's own: they come later in its order, after the firmware update object.
//
// Order: the members are built in their declaration order, each only from drivers declared
// before it (the bridge chips from the buses and GPIO lines, the MIPI bridge from the receiver
// chip, clock recovery from the video input block, digital audio from the output chip), and
// destroyed in exactly the reverse, so no driver outlives one it uses. Every FPGA block is given
// the process-wide register window, FpgaMemAdapter::Instance().
//
// Construction talks to the hardware and logs and carries on: a chip or block that does not
// answer is reported in its driver's log and the board is built all the same, so the unit runs
// on without it. Nothing here fails otherwise.
//
// Threads: the board adds no state, no lock and no thread of its own; each driver states its
// thread rules.

#include "drivers/AnalogAudioHal.h"
#include "drivers/ClockRecoveryHal.h"
#include "drivers/DanteAudioHal.h"
#include "drivers/DigitalAudioHal.h"
#include "drivers/GpioController.h"
#include "drivers/IpFpgaHal.h"
#include "drivers/IpmxFpgaHal.h"
#include "drivers/Lt86121exControlHal.h"
#include "drivers/Lt8668sxControlHal.h"
#include "drivers/Lt9611uxcControlHal.h"
#include "drivers/MipiControlHal.h"
#include "drivers/St20227FpgaHal.h"
#include "drivers/VideoInputFpgaHal.h"
#include "drivers/i2c/I2cCommunicator.h"

class BoardDrivers
{
public:
    BoardDrivers();
    ~BoardDrivers();
    BoardDrivers(const BoardDrivers&) = delete;
    BoardDrivers& operator=(const BoardDrivers&) = delete;

    GpioController& Gpio() { return m_Gpio; }
    I2cCommunicator& I2cBus0() { return m_I2cBus0; }
    I2cCommunicator& I2cBus1() { return m_I2cBus1; }
    // HDMI/USB-C receiver, HDMI transmitter and HDMI output chip.
    Lt8668sxControlHal& Lt8668sx() { return m_Lt8668sx; }
    Lt9611uxcControlHal& Lt9611uxc() { return m_Lt9611uxc; }
    Lt86121exControlHal& Lt86121ex() { return m_Lt86121ex; }
    MipiControlHal& Mipi() { return m_Mipi; }
    IpmxFpgaHal& IpmxFpga() { return m_IpmxFpga; }
    IpFpgaHal& IpFpga() { return m_IpFpga; }
    St20227FpgaHal& St20227Fpga() { return m_St20227Fpga; }
    VideoInputFpgaHal& VideoInputFpga() { return m_VideoInputFpga; }
    ClockRecoveryHal& ClockRecovery() { return m_ClockRecovery; }
    DigitalAudioHal& DigitalAudio() { return m_DigitalAudio; }
    AnalogAudioHal& AnalogAudio() { return m_AnalogAudio; }
    DanteAudioHal& DanteAudio() { return m_DanteAudio; }

private:
    GpioController m_Gpio;
    I2cCommunicator m_I2cBus0;  // "/dev/i2c-0"
    I2cCommunicator m_I2cBus1;  // "/dev/i2c-1"
    Lt8668sxControlHal m_Lt8668sx;
    Lt9611uxcControlHal m_Lt9611uxc;
    Lt86121exControlHal m_Lt86121ex;
    MipiControlHal m_Mipi;
    IpmxFpgaHal m_IpmxFpga;
    IpFpgaHal m_IpFpga;
    St20227FpgaHal m_St20227Fpga;
    VideoInputFpgaHal m_VideoInputFpga;
    ClockRecoveryHal m_ClockRecovery;
    DigitalAudioHal m_DigitalAudio;
    AnalogAudioHal m_AnalogAudio;
    DanteAudioHal m_DanteAudio;
};
