#pragma once
// The JPEG XS core control libraries ("libticoxs_encode.so.1", "libticoxs_decode.so.1") as a
// stand-in: the ipx_* operations that configure, start and stop the FPGA's JPEG XS encoder and
// decoder cores. Each call names the core by its register offset in the FPGA window (0x93000 for
// the encoder, 0x95000 for the decoder); the library maps the core's registers through the
// hardware seam ("/dev/mem" at IPX_FPGA_BASE + offset) for the call and writes its arguments as
// the register protocol below says.
//
// Register protocol, offsets from the core's base, 32-bit words:
//   0x000  COMMAND  (write)  1 load the configuration words, 2 start, 3 stop, 4 load the header
//   0x004  STATUS   (read)   bit 0 busy (taking a command), bit 1 running, bit 2 configured,
//                            bit 3 header loaded (encoder), bit 8 rejected: the last command was
//                            refused (written while busy, a start without a configuration, a
//                            command the core does not have); cleared by the next one accepted
//   0x008  CORE_ID  (read)   0x49505845 for an encoder, 0x49505844 for a decoder ("IPXE", "IPXD")
//   encoder configuration, latched by command 1:
//   0x080 width, 0x084 height, 0x088 colour mode, 0x08C colour depth (bits), 0x090 budget (bytes
//   per frame), 0x094 weight type, 0x098 cs profile, 0x09C profile, 0x0A0 level and sublevel
//   encoder code-stream header, latched by command 4:
//   0x0C0 length in bytes (at most 256), 0x0C4 and 0x0C8 the two header settings, 0x100-0x1FC the
//   header words
//   decoder configuration, latched by command 1:
//   0x080 width, 0x084 height, 0x088 line time in 200 MHz cycles, 0x08C line time in 250 MHz
//   cycles, 0x090, 0x094, 0x098 the three decoder settings (8, 16 and 8 bits)
// A call first checks the core's identity, waits until the core is not busy, writes the words,
// writes the command, waits again and reads whether the command was taken. Waits poll STATUS at
// most IPX_BUSY_POLLS times.
//
// Every operation returns 0 when the core took the command, -1 (one log line) when the window
// cannot be mapped, the core is not the kind the operation is for, it stays busy, it refused the
// command, or an argument does not fit its register. Any thread; calls to one core are serialised
// by the caller (the core has one command register).

#include <cstdint>

// Colour modes of the encoder.
enum ipx_enc_colormode_t : uint32_t
{
    IPX_ENC_COLORMODE_RGB = 0,
    IPX_ENC_COLORMODE_YUV422 = 1,
    IPX_ENC_COLORMODE_YUV420 = 2,
    IPX_ENC_COLORMODE_YUV444 = 8,
};

// Code-stream profiles of the encoder.
enum ipx_enc_cs_profile_t : uint32_t
{
    IPX_ENC_CS_PROFILE_FIP = 60,
    IPX_ENC_CS_PROFILE_FIP_EC = 62,
    IPX_ENC_CS_PROFILE_JPEG_XS_HIGH = 75,
};

// The FPGA register window's physical address on the unit.
constexpr uint64_t IPX_FPGA_BASE = 0x80000000;
constexpr uint32_t IPX_ENCODER_CORE = 0x93000;
constexpr uint32_t IPX_DECODER_CORE = 0x95000;
constexpr uint32_t IPX_BUSY_POLLS = 1000;

[[nodiscard]] int ipx_enc_send_cfg(uint32_t core, uint32_t width, uint32_t height,
                                   ipx_enc_colormode_t colorMode, uint16_t colorDepth, uint32_t budget,
                                   uint32_t weightType, ipx_enc_cs_profile_t csProfile, uint16_t profile,
                                   uint16_t level);
// header: lengthBytes / 4 words; lengthBytes a multiple of 4, at most 256.
[[nodiscard]] int ipx_enc_load_pre_header(uint32_t core, const uint32_t* header, uint32_t lengthBytes,
                                          uint32_t firstSetting, uint32_t secondSetting);
[[nodiscard]] int ipx_enc_start(uint32_t core);
[[nodiscard]] int ipx_dec_stop(uint32_t core);
[[nodiscard]] int ipx_dec_send_cfg(uint32_t core, uint16_t width, uint32_t height, uint16_t lineTime200,
                                   uint16_t lineTime250, uint8_t firstSetting, uint16_t secondSetting,
                                   uint8_t thirdSetting);
[[nodiscard]] int ipx_dec_start(uint32_t core);
