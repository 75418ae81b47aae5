// quillmoor-page-words: prints the page's module of the engine's word lists
// (webui/js/engine_words.js), to be written over that file when a table changes.
#include <iostream>

#include "common/cli.h"
#include "engine/tools/page_words/page_words.h"

int main(int argc, char** argv) {
  CLI::App app{"Quillmoor page words: prints the page's module of the engine's word lists",
               "quillmoor-page-words"};
  qm::cli::add_version(app);
  if (auto status = qm::cli::parse(app, argc, argv, std::cout, std::cerr)) return *status;
  std::cout << qm::page_words_module();
  return std::cout.flush() ? 0 : 1;
}
