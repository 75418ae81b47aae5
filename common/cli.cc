/*
 * Checks option values and turns command-line parsing into either "go on" or a status to end with.
 * The problem functions return what is wrong or nothing, and from() wraps them as CLI11
 * validators, for which an empty string means a good value. parse() runs the app and maps CLI11's
 * exceptions to help, version or a single error line.
 */
#include "common/cli.h"

#include <cmath>
#include <sstream>

#ifndef QM_APP_VERSION
#define QM_APP_VERSION "0.1.0"
#endif

namespace qm::cli {
namespace {

std::optional<double> read_number(const std::string& text) {
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // stod stops quietly at the first character it cannot use, so the whole text must have been
  // consumed: "1.5x" uses 3 of 4 characters and is refused. It also reads "inf" and "nan", which
  // the finite check turns away.
  if (used != text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Stream formatting drops trailing zeros, so 0.5 reads "0.5" in messages where std::to_string
// would give "0.500000".
std::string plain(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

std::string build_version() { return QM_APP_VERSION; }

std::optional<std::string> whole_problem(const std::string& text, int64_t lo, int64_t hi) {
  size_t used = 0;
  long long value = 0;
  // stoll alone would also take leading blanks and a plus sign; looking at the first character
  // refuses " 5" and "+5". A lone "-" gets past this and fails in stoll.
  bool ok = !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
  if (ok) {
    try {
      value = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (ok && used == text.size() && value >= lo && value <= hi) return std::nullopt;
  return quoted(text) + " is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

std::optional<std::string> above_problem(const std::string& text, double lo) {
  auto v = read_number(text);
  if (v && *v > lo) return std::nullopt;
  return quoted(text) + " is not a number above " + plain(lo);
}

std::optional<std::string> number_problem(const std::string& text) {
  if (read_number(text)) return std::nullopt;
  return quoted(text) + " is not a number";
}

std::optional<std::string> choice_problem(const std::string& text, const std::vector<std::string>& choices) {
  for (const auto& c : choices)
    if (c == text) return std::nullopt;
  std::string list;
  for (const auto& c : choices) list += (list.empty() ? "" : ", ") + c;
  return quoted(text) + " is not one of " + list;
}

namespace {
CLI::Validator from(std::function<std::optional<std::string>(const std::string&)> check, std::string what) {
  return CLI::Validator([check = std::move(check)](std::string& text) { return check(text).value_or(""); },
                        std::move(what));
}
}  // namespace

CLI::Validator whole(int64_t lo, int64_t hi) {
  return from([lo, hi](const std::string& t) { return whole_problem(t, lo, hi); },
              "INT " + std::to_string(lo) + ".." + std::to_string(hi));
}
CLI::Validator above(double lo) {
  return from([lo](const std::string& t) { return above_problem(t, lo); }, "NUMBER > " + plain(lo));
}
CLI::Validator number() {
  return from([](const std::string& t) { return number_problem(t); }, "NUMBER");
}
CLI::Validator choice(std::vector<std::string> choices) {
  std::string what;
  for (const auto& c : choices) what += (what.empty() ? "" : "|") + c;
  // The validator outlives this call, so it keeps its own copy of the choices.
  return from([choices](const std::string& t) { return choice_problem(t, choices); }, what);
}

void add_version(CLI::App& app) { app.set_version_flag("--version", app.get_name() + " " + build_version()); }

std::string problem_text(const CLI::ParseError& e) {
  std::string what = e.what();
  // These errors are recognised by how CLI11's text begins; text that begins otherwise is returned
  // unchanged. "The following argument was not expected: --foo" becomes "unknown option or
  // argument --foo".
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    const std::string lead = "The following argument was not expected: ";
    const std::string leads = "The following arguments were not expected: ";
    if (what.rfind(lead, 0) == 0) return "unknown option or argument " + what.substr(lead.size());
    if (what.rfind(leads, 0) == 0) return "unknown options or arguments " + what.substr(leads.size());
  }
  // "--poll: 1 required FLOAT:NUMBER > 0 missing": CLI11's type names mean nothing to a user.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && what.find(" missing") != std::string::npos) {
    const std::size_t colon = what.find(':');
    if (colon != std::string::npos) return what.substr(0, colon) + ": a value is missing";
  }
  return what;
}

std::optional<int> parse(CLI::App& app, int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers must stand before the general one; otherwise --help would end as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& v) {
    out << v.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << app.get_name() << ": " << problem_text(e) << "\n";
    return USAGE_STATUS;
  }
  return std::nullopt;
}

}  // namespace qm::cli
