/*
 * Copies a gzip-compressed tar to disk entry by entry, from a libarchive reader to a libarchive
 * disk writer. For each entry the name, type, link target and size are checked first, then the
 * path is rewritten to lie under the destination, and only then are header and data written.
 * Running totals of entries and bytes are held against the limits along the way. The first problem
 * throws, which leaves the earlier entries on disk.
 */
#include "desktop/core/update_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/core/update_error.h"

namespace qm::desktop {
namespace {

// Used for faults of the archive itself; failures to write to disk have their own wording and
// carry the error number.
UpdateError refused(const std::string& why) { return UpdateError("the update package is not valid: " + why); }

// With these deleters both libarchive handles are released on every way out, including the many
// throws.
struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's path as parts, "." and empty parts dropped; refused when the path is absolute
// or holds "..".
std::vector<std::string> checked_parts(const std::string& path, const std::string& shown) {
  if (path.empty()) throw refused("an entry has no name");
  if (path.front() == '/') throw refused("the entry \"" + shown + "\" has an absolute path");
  std::vector<std::string> parts;
  size_t pos = 0;
  // The bound includes the size itself because a trailing slash puts pos there: "webui/" gives
  // "webui" and then an empty part, which is dropped.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // Only a whole part counts, so "..a" is an ordinary name, while "a/../b" is refused although
    // it would stay inside.
    if (part == "..") throw refused("the entry \"" + shown + "\" leads out of the package with \"..\"");
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// A symbolic link may only point down from its own folder: no absolute target and no "..".
// The refusal names the link and its target as written (a target like "../../webui" may well
// land inside the package; it is refused all the same).
// Lexical checks that allow ".." can be beaten by chaining links ("d/x -> .." then
// "y -> d/x/.."), while targets that only go down can never leave the package.
void check_link_target(const std::string& target, const std::string& shown) {
  bool up = false;
  size_t pos = 0;
  while (pos <= target.size()) {
    size_t slash = target.find('/', pos);
    // Compares one whole part of the target without copying it; a name that merely begins with two
    // dots does not count.
    if (target.compare(pos, slash == std::string::npos ? std::string::npos : slash - pos, "..") == 0) up = true;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (target.empty() || target.front() == '/' || up)
    throw refused("the link \"" + shown + "\" points to \"" + target.substr(0, 200) +
                  "\", and a link in the package may only point down from its own folder");
}

}  // namespace

void unpack_package(const std::filesystem::path& archive_path, const std::filesystem::path& dest,
                    const UnpackLimits& limits) {
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) throw UpdateError("the update package could not be opened");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // The two SECURE flags make libarchive do its own check for symbolic links and ".." while
  // writing, behind the checks below. Its ban on absolute paths is not requested, since putting
  // dest in front may make the names absolute.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    throw refused(archive_error_string(in.get()) ? archive_error_string(in.get()) : "it cannot be read");
  uint64_t total = 0, entries = 0;
  const std::string root = dest.string();
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings count as failures too, as anything but OK or the end of the archive is refused.
    if (r != ARCHIVE_OK) {
      const char* why = archive_error_string(in.get());
      throw refused(why ? why : "it cannot be read");
    }
    // Counted before the comparison, so a limit of 1 accepts one entry and refuses the second. The
    // skipped top folder counts as well.
    if (++entries > limits.max_entries) throw refused("it holds too many entries");
    const char* name = archive_entry_pathname(entry);
    std::string path = name ? name : "";
    std::string shown = path.substr(0, 200);
    auto parts = checked_parts(path, shown);
    mode_t type = archive_entry_filetype(entry);
    // A hard link names another entry from the package's root, so its target is checked like a
    // path and moved under dest; left as written, it would be looked up from the working
    // directory. A symbolic link's target stays as it is, relative to its own folder.
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = checked_parts(hard, shown);
      if (target.empty()) throw refused("the link \"" + shown + "\" points outside the package");
      archive_entry_set_hardlink(entry, (root + "/" + joined(target)).c_str());
    } else if (type == AE_IFLNK) {
      if (parts.empty()) throw refused("the link \"" + shown + "\" has no name");
      const char* target = archive_entry_symlink(entry);
      check_link_target(target ? target : "", shown);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      throw refused("the entry \"" + shown + "\" is a device or another special file");
    }
    // A name such as "./" leaves no parts.
    if (parts.empty()) {
      if (type != AE_IFDIR) throw refused("an entry has no name");
      continue;  // the package's own top folder: dest already exists
    }
    int64_t size = archive_entry_size(entry);
    // total never exceeds the limit, so the subtraction cannot wrap, whereas adding the size first
    // could. With a limit of 1000, a first file of 600 leaves 400 and a second of 600 is refused
    // before its data is written.
    if (size < 0 || static_cast<uint64_t>(size) > limits.max_total_bytes - total)
      throw refused("its files are larger than this program accepts");
    total += static_cast<uint64_t>(size);
    mode_t perm = archive_entry_perm(entry) & 0777;
    // The owner keeps write access, and entry to folders, so later entries can be placed inside: a
    // folder of 0555 becomes 0755 and a file of 0444 becomes 0644.
    archive_entry_set_perm(entry, type == AE_IFDIR ? (perm | 0700) : (perm | 0600));
    archive_entry_set_pathname(entry, (root + "/" + joined(parts)).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      const char* why = archive_error_string(out.get());
      throw UpdateError("the update could not be unpacked: " + std::string(why ? why : "write failed"),
                        archive_errno(out.get()));
    }
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* buf;
      size_t len;
      la_int64_t offset;
      for (;;) {
        // Each block brings its own offset, which keeps the gaps of sparse files in place. A
        // stream that ends early gives an error here, not the normal end.
        int rr = archive_read_data_block(in.get(), &buf, &len, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) {
          const char* why = archive_error_string(in.get());
          throw refused(why ? why : "it is cut short");
        }
        if (archive_write_data_block(out.get(), buf, len, offset) != ARCHIVE_OK) {
          const char* why = archive_error_string(out.get());
          throw UpdateError("the update could not be unpacked: " + std::string(why ? why : "write failed"),
                            archive_errno(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      const char* why = archive_error_string(out.get());
      throw UpdateError("the update could not be unpacked: " + std::string(why ? why : "write failed"),
                        archive_errno(out.get()));
    }
  }
  // libarchive sets folder permissions and times only on closing, which can fail. Closing
  // explicitly brings that error out; the deleter would drop it.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    const char* why = archive_error_string(out.get());
    throw UpdateError("the update could not be unpacked: " + std::string(why ? why : "write failed"),
                      archive_errno(out.get()));
  }
}

}  // namespace qm::desktop
