// The openings of the event lines the engine writes (the text after each line's time), for
// readers that turn the lines into sentences. A test holds this list to the code that
// writes the lines, so a line added or changed there shows up here; `quillmoor-backtest
// --event-openings` prints it for the page's tests.
#pragma once

#include <span>
#include <string_view>

namespace qm {

// Every opening once, in no set order; some are whole lines, some open longer ones.
std::span<const std::string_view> event_line_openings();

}  // namespace qm
