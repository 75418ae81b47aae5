// The command-line convention every program of the engine side keeps: --help and --version
// answer on standard output with status 0; bad usage (an unknown option, a missing or
// malformed value, a value out of its range) writes one line "<program>: <what is wrong>"
// naming the option and, for numbers, the range in plain numbers, and ends with status 2.
// Refusals of the settings themselves are not usage errors: they keep status 1.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace qm::cli {

inline constexpr int USAGE_STATUS = 2;

// The build's version ("0.1.0"), set by the build.
std::string build_version();

// The problem with a value, or nullopt when it is good:
// "'<text>' is not a whole number from <lo> to <hi>".
std::optional<std::string> whole_problem(const std::string& text, int64_t lo, int64_t hi);
// "'<text>' is not a number above <lo>" (a finite number greater than lo).
std::optional<std::string> above_problem(const std::string& text, double lo);
// "'<text>' is not a number" (any finite number).
std::optional<std::string> number_problem(const std::string& text);
// "'<text>' is not one of <a>, <b>, <c>".
std::optional<std::string> choice_problem(const std::string& text, const std::vector<std::string>& choices);

// The same checks as CLI11 validators; CLI11 puts the option's name before the text.
CLI::Validator whole(int64_t lo, int64_t hi);
CLI::Validator above(double lo);
CLI::Validator number();
CLI::Validator choice(std::vector<std::string> choices);

// Adds --version (the build's version) to the program.
void add_version(CLI::App& app);

// The one line of a parse error, without the program's name: CLI11's own wording where it
// already names the option, plainer words for the rest.
std::string problem_text(const CLI::ParseError& e);

// Parses the arguments (argv[0] is the program's name). nullopt: go on. Otherwise the status
// to end with, the text already written: 0 after --help (the help on `out`) or --version,
// USAGE_STATUS after "<name>: <problem>" on `err`.
std::optional<int> parse(CLI::App& app, int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace qm::cli
