#pragma once

// Names and statuses shared by both protocols.
namespace KOVIA {

inline constexpr char PROTOCOL_TAVIRO[] = "taviro";
inline constexpr char PROTOCOL_SIGNER[] = "signer";

inline constexpr char ERROR_OK[] = "ok";
inline constexpr char ERROR_INVALID_COMMAND[] = "invalid_command";
inline constexpr char ERROR_INVALID_PARAMETER[] = "invalid_parameter";

} // namespace KOVIA
