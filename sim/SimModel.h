#pragma once
// Base of every device model of the simulated board.
//
// A model is created by name from the board description (see SimModelRegistry), then
// attached to the board: it hooks register ranges of the FPGA space, joins an I2C bus or
// takes an interrupt line. Tests and the control socket reach it by name through
// HandleControl.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "xp/CUncopyable.h"

class SimBoard;

class SimModel : private XP::CUncopyable
{
public:
    explicit SimModel(std::string name);
    virtual ~SimModel();

    const std::string& Name() const { return m_name; }

    // Called once after construction with the model's entry of the description. Returns
    // false (one log line) when the entry is unusable; the board then refuses to start.
    [[nodiscard]] virtual bool Attach(SimBoard& board, const nlohmann::json& config);

    // Called by the board's Stop for every model, in reverse order, before any model is
    // destroyed: a model with a thread that calls into other models stops it here.
    virtual void Detach();

    // One control request {"model": name, "op": ..., ...}; the reply carries "ok" and,
    // on failure, "error". Called on the control socket's thread: guard shared state.
    // May throw nlohmann::json exceptions on malformed requests; the caller catches them.
    virtual nlohmann::json HandleControl(const nlohmann::json& request);

    // Reads a number given either as a JSON number or as text ("0x80000000", "42").
    // False when the key is absent or not a number.
    [[nodiscard]] static bool GetNumber(const nlohmann::json& object, const char* key, uint64_t& value);
    // The same for an optional key: its number, or fallback when it is absent or not a number.
    static uint64_t NumberOr(const nlohmann::json& object, const char* key, uint64_t fallback = 0);
    // The text of an optional key: its string, or fallback when it is absent or not a string.
    static std::string TextOr(const nlohmann::json& object, const char* key,
                              const std::string& fallback = {});
    // The same for a yes/no key: its boolean, or fallback when it is absent or not a boolean.
    static bool FlagOr(const nlohmann::json& object, const char* key, bool fallback);
    static nlohmann::json Ok();
    static nlohmann::json Error(const std::string& text);
    // The bytes of the unit file (a path under the board root) that the request's "file" names.
    // False, with the reply to give in `error`, when there is none or it cannot be read.
    [[nodiscard]] static bool ReadUnitFile(const nlohmann::json& request, std::vector<uint8_t>& bytes,
                                           nlohmann::json& error);
    // A capture file at the unit path the request's "file" names, made or emptied. Null, with
    // the reply to give in `error`, when it cannot be written.
    static std::unique_ptr<std::ofstream> OpenCaptureFile(const nlohmann::json& request,
                                                          nlohmann::json& error);

private:
    std::string m_name;
};
