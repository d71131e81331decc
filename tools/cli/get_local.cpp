// FILE.part, its record, and the decisions about what is already on disk.
#include "get_local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "json.h"

namespace orva3cli {
namespace {

// The size of a regular file; -1 when there is none, -2 when the name is
// something else (a folder...).
long long file_size(const std::string &path) {
  struct stat st;
  // Any failure of stat counts as "none", not only a missing name. Symbolic links are followed, so
  // a link to a regular file gives the size of its target.
  if (stat(path.c_str(), &st) != 0) return -1;
  return S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -2;
}

// The record of which remote file a partial download holds.
struct version {
  std::string path;
  long long size = -1, mtime = -1;
  // Compares path, size and mtime. A field added here joins the comparison by itself, but
  // describe_change must be taught to name it.
  bool operator==(const version &) const = default;
};

version version_of(const remote_item &r) { return {r.path, r.size, r.mtime}; }

// False means there is no usable record: the file is missing, empty, not JSON or not an object. An
// object that lacks members still returns true, with an empty path or zeros that then fail to
// match.
bool read_record(const std::string &meta, version *out) {
  std::ifstream in(meta, std::ios::binary);
  if (!in) return false;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  json_doc doc(yyjson_read(text.data(), text.size(), 0));
  yyjson_val *o = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(o)) return false;
  out->path = json_str(o, "path");
  out->size = yyjson_get_sint(yyjson_obj_get(o, "size"));
  out->mtime = yyjson_get_sint(yyjson_obj_get(o, "modified"));
  return true;
}

bool write_record(const std::string &meta, const version &v) {
  json_mut_doc doc(yyjson_mut_doc_new(nullptr));
  yyjson_mut_val *o = yyjson_mut_obj(doc.get());
  yyjson_mut_doc_set_root(doc.get(), o);
  yyjson_mut_obj_add_strncpy(doc.get(), o, "path", v.path.data(), v.path.size());
  yyjson_mut_obj_add_int(doc.get(), o, "size", v.size);
  yyjson_mut_obj_add_int(doc.get(), o, "modified", v.mtime);
  // yyjson returns text from malloc that the caller owns, hence the deleter free.
  std::unique_ptr<char, decltype(&free)> text(yyjson_mut_write(doc.get(), 0, nullptr), &free);
  std::ofstream out(meta, std::ios::binary | std::ios::trunc);
  // "{}" reads back with an empty path, so a later resume sees a mismatch and starts again.
  out << (text ? text.get() : "{}") << "\n";
  // The flush brings out write errors such as a full disk here, where they can still be returned.
  return static_cast<bool>(out.flush());
}

// Called only when the two differ. Another path ends the comparison, since sizes and times of
// different files say nothing. Otherwise the parts are joined, as in "size 10 -> 20, modified 5 ->
// 6".
std::string describe_change(const version &was, const version &now) {
  if (was.path != now.path) return "it was begun from " + was.path;
  std::string why;
  if (was.size != now.size) why = "size " + std::to_string(was.size) + " -> " + std::to_string(now.size);
  if (was.mtime != now.mtime)
    why += (why.empty() ? "" : ", ") + std::string("modified ") + std::to_string(was.mtime) + " -> " +
           std::to_string(now.mtime);
  return why;
}

// Creates (or empties) FILE.part for a download from byte 0.
int start_part(local_plan *p) {
  // The descriptor is closed at once: this step only proves that the file can be written and
  // leaves it empty.
  const int fd = open(p->part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(k_local, "cannot open " + p->part + ": " + std::strerror(errno));
  close(fd);
  p->from = 0;
  // Also set when an older FILE.part was emptied, since nothing of it is left to keep.
  p->created = true;
  return k_ok;
}

// A partial FILE.part: carried on when its record matches the remote file
// (or there is none to compare), started again when the remote file changed.
int resume_part(long long have, const remote_item &remote, local_plan *p) {
  version was;
  const version now = version_of(remote);
  // This comes before the size check on purpose: a FILE.part longer than a remote file that has
  // since shrunk is started again, not refused.
  if (read_record(p->file + k_meta_suffix, &was) && !(was == now)) {
    note(p->part + " holds part of another version of " + remote.path + " (" + describe_change(was, now) +
         "); starting again from byte 0");
    return start_part(p);
  }
  if (have > remote.size)
    return fail(k_local, "refusing to resume: " + p->part + " holds " + std::to_string(have) +
                             " bytes, more than the remote file (" + std::to_string(remote.size) +
                             " bytes); the file is left as it was");
  // have may equal remote.size; then no byte is left to fetch and the download only has to be
  // finished. created stays false, so a failed run does not delete the earlier data.
  p->from = have;
  return k_ok;
}

// FILE itself holds the first bytes (-c on a partial FILE, --offset): it
// becomes FILE.part and the download carries on from its end.
int adopt_file(long long have, const remote_item &remote, local_plan *p) {
  // Checked before the rename, so a refusal leaves FILE under its own name.
  if (have > remote.size)
    return fail(k_local, "refusing to resume: " + p->file + " holds " + std::to_string(have) +
                             " bytes, more than the remote file (" + std::to_string(remote.size) +
                             " bytes); the file is left as it was");
  // From here until finish_local the data exists only as FILE.part. The rename replaces a
  // FILE.part that is already there.
  if (rename(p->file.c_str(), p->part.c_str()) != 0)
    return fail(k_local, "cannot rename " + p->file + " to " + p->part + ": " + std::strerror(errno));
  p->from = have;
  return k_ok;
}

}  // namespace

int check_offset(const std::string &file, long long offset) {
  const long long have = file_size(file);
  if (have == -2) return fail(k_local, file + " is not a regular file");
  // A missing FILE is -1 and counts as 0 bytes, so only an offset of 0 matches it.
  if (std::max(have, 0ll) == offset) return k_ok;
  return fail(k_local, "refusing to resume: " + file + " holds " + std::to_string(std::max(have, 0ll)) +
                           " bytes, not " + std::to_string(offset) +
                           " (--offset needs exactly that many; --continue takes the file's size); " +
                           "the file is left as it was");
}

// Both skips return before anything on disk is touched. In offset mode the size of FILE is not
// compared with the offset again, so check_offset must have passed first.
int plan_local(const std::string &file, resume_mode mode, long long offset, bool no_clobber,
               const remote_item &remote, local_plan *p) {
  p->file = file;
  p->part = file + k_part_suffix;
  const long long have = file_size(file), part = file_size(p->part);
  if (have == -2) return fail(k_local, file + " is not a regular file");
  if (part == -2) return fail(k_local, p->part + " is not a regular file");
  // Tested before the mode, so an existing FILE is left alone even when a resume was asked for.
  if (no_clobber && have >= 0) {
    note(file + " exists; left alone (--no-clobber)");
    p->skip = true;
    return k_ok;
  }
  // Only sizes are compared, not times. A FILE.part beside a full-sized FILE means a download is
  // still under way, so it is resumed instead of skipped.
  if (mode == resume_mode::mirror && have == remote.size && part < 0) {
    note("skipped " + remote.path + ": " + file + " is complete (" + std::to_string(have) + " bytes)");
    p->skip = true;
    return k_ok;
  }
  int code = k_ok;
  // The order matters: FILE.part is preferred to FILE as the place to carry on from. A mirrored
  // FILE of the wrong size without a FILE.part is fetched from byte 0, and stays in place until
  // finish_local replaces it.
  if (mode == resume_mode::offset)
    code = offset > remote.size ? fail(k_local, "refusing to resume: --offset " + std::to_string(offset) +
                                                    " is past the end of " + remote.path + " (" +
                                                    std::to_string(remote.size) + " bytes); the file is left as it was")
                                : adopt_file(offset, remote, p);
  else if ((mode == resume_mode::keep_going || mode == resume_mode::mirror) && part >= 0)
    code = resume_part(part, remote, p);
  else if (mode == resume_mode::keep_going && have >= 0)
    code = adopt_file(have, remote, p);
  else
    code = start_part(p);
  // Written last, because resume_part has to read the old record before this one overwrites it.
  if (code == k_ok && !write_record(file + k_meta_suffix, version_of(remote)))
    code = fail(k_local, "cannot write " + file + k_meta_suffix + ": " + std::strerror(errno));
  return code;
}

int finish_local(const local_plan &p) {
  // The rename goes before the removal of the record: if it fails, FILE.part still has its record
  // and can be resumed.
  if (rename(p.part.c_str(), p.file.c_str()) != 0)
    return fail(k_local, "cannot rename " + p.part + " to " + p.file + ": " + std::strerror(errno));
  unlink((p.file + k_meta_suffix).c_str());
  return k_ok;
}

void abandon_local(const local_plan &p, long long reached) {
  // A FILE.part that was resumed or adopted has created == false and is kept, even if this run
  // added nothing.
  if (!p.created || reached > 0) return;
  unlink(p.part.c_str());
  unlink((p.file + k_meta_suffix).c_str());
}

}  // namespace orva3cli
