// The updater's one failure type and the fixed texts the update commands answer. Every
// updater step throws UpdateError with the plain-English text the page shows unchanged.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::desktop {

class UpdateError : public std::runtime_error {
 public:
  // `os_error` is the system error number behind the failure, 0 when none.
  explicit UpdateError(const std::string& text, int os_error = 0)
      : std::runtime_error(text), os_error_(os_error) {}
  int os_error() const { return os_error_; }

 private:
  int os_error_;
};

// Answered whenever the program cannot be replaced where it lies (no final full stop).
inline constexpr std::string_view READ_ONLY_MESSAGE =
    "Quillmoor is installed in a read-only place, so it can't update itself there. Install "
    "it in a folder you can write to and press Update again \u2014 your bots and settings "
    "are not affected";
inline constexpr std::string_view NOT_SET_UP = "updates are not set up in this build";
inline constexpr std::string_view NO_UPDATE = "there is no update to install";
inline constexpr std::string_view ALREADY_INSTALLING = "an update is already being installed";

// True for the system errors that mean "this place may not be written": a read-only file
// system (EROFS) or a folder the user may not write (EACCES, EPERM).
bool is_read_only_error(int os_error);

}  // namespace qm::desktop
