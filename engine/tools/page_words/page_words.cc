/*
 * Renders the engine's tables as the text of a JavaScript module. The exit reasons give two
 * objects and the show rules a third: each table is first turned into pairs of a key and finished
 * JavaScript text, and one template then writes the pairs out as an object. Strings pass through
 * the JSON writer on the way, so a quote or backslash in a table can't break the module.
 */
#include "engine/tools/page_words/page_words.h"

#include <string_view>
#include <utility>
#include <vector>

#include "common/text/json.h"
#include "engine/core/exit_reasons.h"
#include "engine/core/settings/show_rules.h"

namespace qm {
namespace {

std::string quoted(std::string_view s) { return text::dump(Json(std::string(s))); }

// `export const <name> = {` with one `"<key>": <value>,` line per entry, then `};`.
template <typename Entries>
std::string object(std::string_view name, const Entries& entries) {
  // Keys are quoted here but values go in as they stand, so callers must pass values that are
  // already JavaScript text.
  std::string out = "export const " + std::string(name) + " = {\n";
  for (const auto& [key, value] : entries) out += "  " + quoted(key) + ": " + value + ",\n";
  return out + "};\n";
}

// A rule's alternatives as arrays of [test, member, value], member and value only where the
// test has them.
std::string alternatives(const settings::ShowRule& rule) {
  Json any = Json::array();
  for (const auto& all : rule.any_of) {
    Json tests = Json::array();
    for (const settings::ShowCondition& c : all) {
      // The test's name comes first, so a test with neither member nor value is an array of one.
      Json test = Json::array({std::string(settings::show_test_name(c.test))});
      if (!c.member.empty()) test.push_back(std::string(c.member));
      if (!c.value.empty()) test.push_back(std::string(c.value));
      tests.push_back(std::move(test));
    }
    any.push_back(std::move(tests));
  }
  return text::dump(any);
}

}  // namespace

std::string page_words_module() {
  std::vector<std::pair<std::string_view, std::string>> labels, phrases, rules;
  for (const ExitReason& r : EXIT_REASONS) {
    labels.emplace_back(r.word, quoted(r.label));
    phrases.emplace_back(r.word, quoted(r.phrase));
  }
  // A rule covering several settings is written once for each. A setting named by two rules would
  // put the same key in the object twice, and JavaScript keeps the last.
  for (const settings::ShowRule& rule : settings::SHOW_RULES())
    for (std::string_view key : rule.settings) rules.emplace_back(key, alternatives(rule));
  // The test compares the whole text, so a change to these comment lines also needs the module
  // written again.
  return "// The engine's word lists for the page, written by quillmoor-page-words from the engine's\n"
         "// own tables. Not to be edited: change the table, then run\n"
         "//   build/release/bin/quillmoor-page-words > webui/js/engine_words.js\n"
         "// (a test fails while this file and the tables differ).\n"
         "\n"
         "// Why a position was closed (engine/core/exit_reasons.h): the label of a trade table's\n"
         "// reason column, and the phrase that ends the Activity view's sentence for the sale.\n" +
         object("REASON_LABELS", labels) + "\n" + object("CLOSE_PHRASES", phrases) +
         "\n"
         "// When a setting shows besides its entry engines (engine/core/settings/show_rules.h):\n"
         "// when every test of at least one of its alternatives holds. A test is [name, member,\n"
         "// value]: \"is\" (the member is the text value), \"is_not\" (it is anything else), \"on\"\n"
         "// (it is true), \"above_zero\" (it is a number above 0), or \"live\" (no member: the\n"
         "// settings are the live bot's). A setting not listed always shows.\n" +
         object("SHOW_RULES", rules);
}

}  // namespace qm
