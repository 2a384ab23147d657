#pragma once
// The device nodes through which the codec classes reach the hardware codec unit, the
// frame-buffer synchronisation block and the DDR ring windows, defined once here. Each codec
// class names its own as a static member taken from these (for example
// `VcuEncoder::VCU_ENC_DEVICE = CodecUnitDevices::VCU_ENC_DEVICE`). They are unit paths: XP
// resolves them under the board root when they are opened.

class CodecUnitDevices
{
public:
    // DMA allocator and encoder scheduler of the codec unit's control library.
    static constexpr const char* VCU_ENC_DEVICE = "/dev/allegroIP";
    // DMA allocator and decoder scheduler.
    static constexpr const char* VCU_DEC_DEVICE = "/dev/allegroDecodeIP";
    // Frame-buffer synchronisation driver, opened read-write.
    static constexpr const char* SYNC_IP_DEVICE = "/dev/xlnxsync0";
    // Mapped for the FPGA receive ring (VcuDecoderInput) and transmit ring (VcuEncoderOutput).
    static constexpr const char* MEM_DEV = "/dev/mem";
};
