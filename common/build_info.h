// What kind of program this is: the packaged program (an install, or a build made with
// -DQM_FROZEN=ON), or a developer build run from its build folder. Only a developer build
// reads the token, the exchange key and the exchange's address from the environment, and
// keeps its data beside itself.
#pragma once

namespace qm {

#ifdef QM_FROZEN
inline constexpr bool FROZEN = true;
#else
inline constexpr bool FROZEN = false;
#endif

// The mark `cmake --install` puts beside the programs it installs: a program that finds it
// beside itself is the packaged program, wherever the install lies.
inline constexpr const char* PACKAGED_MARK = "packaged";

// FROZEN, or PACKAGED_MARK is a file in the running program's folder (program_dir()).
// Looked at once per process.
bool packaged();

}  // namespace qm
