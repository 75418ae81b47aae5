/*
 * Checks for an offered update and installs it. Both commands go through fetch_offer, which reads
 * the key and the current version, fetches the manifest and compares versions. An install then
 * downloads into a work folder beside the program, verifies the signature, stops the engines,
 * swaps the program and restarts. The process-wide `installing` flag keeps installs and the
 * tidying of left-over folders apart. Failures before the engines stop leave them running; later
 * ones start them again where that applies.
 */
#include "desktop/core/update.h"

#include <atomic>
#include <optional>
#include <system_error>

#include "desktop/core/update_install.h"
#include "desktop/core/update_manifest.h"
#include "desktop/core/update_minisign.h"

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> installing{false};

class InstallClaim {
 public:
  InstallClaim() {
    // When this throws, the destructor does not run, so a refused second install cannot clear the
    // flag of the first.
    if (!try_claim()) throw UpdateError(std::string(ALREADY_INSTALLING));
  }
  ~InstallClaim() { installing.store(false); }
  static bool try_claim() {
    bool expected = false;
    return installing.compare_exchange_strong(expected, true);
  }
  InstallClaim(const InstallClaim&) = delete;
  InstallClaim& operator=(const InstallClaim&) = delete;
};

Version current_version_of(const UpdateSettings& settings) {
  auto v = parse_version(settings.current_version);
  if (!v) throw UpdateError("this build's version is not major.minor.patch");
  return *v;
}

// The updater as set up in this build: its key read, the manifest fetched and read.
struct Offer {
  MinisignKey key;
  Manifest manifest;
  bool newer = false;
};

// The local settings are read before the network is used, so a build without an endpoint, or with
// a version that cannot be parsed, fails without a request.
Offer fetch_offer(const UpdateSettings& settings) {
  if (settings.endpoint.empty()) throw UpdateError(std::string(NOT_SET_UP));
  Offer offer;
  offer.key = parse_minisign_key(settings.public_key);
  Version current = current_version_of(settings);
  std::string body = fetch_text(settings.endpoint, settings.max_manifest_bytes, settings.fetch);
  offer.manifest = parse_manifest(body);
  // Strictly greater: an offer equal to the running version is not an update.
  offer.newer = offer.manifest.version > current;
  return offer;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // best effort: the next start removes what is left
}

}  // namespace

void tidy_after_update(const fs::path& install_dir) {
  if (!InstallClaim::try_claim()) return;  // the running install owns those folders
  remove_update_leftovers(install_dir);
  installing.store(false);
}

Json check_update(const UpdateSettings& settings) {
  Offer offer = fetch_offer(settings);
  if (!offer.newer) return Json(nullptr);
  return update_info(offer.manifest, settings.current_version);
}

void install_update(const UpdateSettings& settings, const fs::path& install_dir_in, const UpdateHooks& hooks) {
  fs::path install_dir = install_dir_in.lexically_normal();
  // "/opt/app/" keeps its trailing slash when normalised and has no filename; this turns it into
  // "/opt/app". Otherwise parent_path() below would give "/opt/app" instead of "/opt".
  if (!install_dir.has_filename() && install_dir.has_parent_path()) install_dir = install_dir.parent_path();
  InstallClaim claim;
  if (settings.endpoint.empty()) throw UpdateError(std::string(NOT_SET_UP));
  // Held until the function returns or throws, so the claim spans the download, the swap and the
  // restart.
  std::shared_ptr<void> server_claim = hooks.claim ? hooks.claim() : nullptr;

  // The folder that holds the install folder must take new files, or nothing can be swapped.
  if (hooks.probe && is_read_only_error(hooks.probe(install_dir.parent_path())))
    throw UpdateError(std::string(READ_ONLY_MESSAGE));
  remove_update_leftovers(install_dir);

  // The manifest is fetched afresh, so the install does not depend on an earlier check_update.
  Offer offer = fetch_offer(settings);
  if (!offer.newer) throw UpdateError(std::string(NO_UPDATE));
  // The parsed address is not used; a URL or signature that these calls reject by throwing ends
  // the install before a folder is made or an engine stopped.
  parse_fetch_url(offer.manifest.url, settings.fetch.allow_loopback_http);
  MinisignSignature signature = parse_minisign_signature(offer.manifest.signature);

  fs::path download;
  try {
    download = make_work_folder(install_dir, "download");
  } catch (const UpdateError& e) {
    if (is_read_only_error(e.os_error())) throw UpdateError(std::string(READ_ONLY_MESSAGE), e.os_error());
    throw;
  }
  const fs::path package = download / "package.tar.gz";
  // Empty until the length callback runs. The chunk callback dereferences it, so fetch_file has to
  // report the length, known or not, before the first chunk.
  std::optional<ProgressReporter> progress;
  try {
    fetch_file(
        offer.manifest.url, package, settings.max_package_bytes, settings.fetch,
        [&](std::optional<uint64_t> announced) { progress.emplace(hooks.progress, announced); },
        [&](uint64_t length) { progress->chunk(length); });
    // The manifest's version text goes into the check along with the package, the signature and
    // the key.
    verify_minisign_file(package, signature, offer.key, offer.manifest.version_text);
  } catch (...) {
    remove_quietly(download);
    throw;
  }
  // Without a length callback there is no reporter yet, and done() needs one.
  if (!progress) progress.emplace(hooks.progress, std::nullopt);
  progress->done();

  // Verified: only now are the engines stopped.
  auto [paper_ran, live_ran] = hooks.stop_engines ? hooks.stop_engines() : std::pair<bool, bool>{false, false};
  try {
    install_package(package, install_dir);
    remove_quietly(download);
    if (hooks.restart) hooks.restart(install_dir);
  } catch (const std::exception& e) {
    remove_quietly(download);
    bool server = hooks.server_saved && hooks.server_saved();
    // Local engines return only if no server is saved and at least one ran before. With paper
    // running and live not, this calls start_engines(false), so live trading is not switched on by
    // a failed update.
    if (!server && (paper_ran || live_ran) && hooks.start_engines) hooks.start_engines(live_ran);
    int os_error = 0;
    if (auto* u = dynamic_cast<const UpdateError*>(&e)) os_error = u->os_error();
    if (auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) os_error = f->code().value();
    std::string text = e.what();
    // The text is searched as well, for failures that carry the number only in their message and
    // leave os_error at 0.
    if (is_read_only_error(os_error) || text.find("os error 30") != std::string::npos)
      text = std::string(READ_ONLY_MESSAGE);
    throw UpdateError(text, os_error);
  }
}

}  // namespace qm::desktop
