// What kind of build this is: the packaged engine that the desktop program ships and starts
// (FROZEN), or a developer build run from its working folder. Only a developer build reads
// the token, the exchange key and the exchange's address from the environment. The build
// sets it with -DQM_FROZEN=ON; nothing else decides it.
#pragma once

namespace qm {

#ifdef QM_FROZEN
inline constexpr bool FROZEN = true;
#else
inline constexpr bool FROZEN = false;
#endif

}  // namespace qm
