// The local side of a download: every file is written as FILE.part beside
// FILE and renamed when complete; FILE.part.meta records which version of
// the remote file the partial data belongs to (its path, size and
// modification time), so that a resume never mixes two versions.
#pragma once

#include <string>

#include "remote.h"

namespace orva3cli {

constexpr const char *k_part_suffix = ".part";
constexpr const char *k_meta_suffix = ".part.meta";

// How the local file is to be treated.
enum class resume_mode {
  fresh,       // start from 0 (an existing FILE is replaced when done)
  keep_going,  // --continue: carry on from FILE.part, or from FILE
  offset,      // --offset N: FILE holds exactly N bytes, which are kept
  mirror,      // get -r: FILE complete by size is skipped, FILE.part resumed
};

struct local_plan {
  std::string file;        // the final name
  std::string part;        // file + ".part", where the data goes
  long long from = 0;      // first byte to fetch
  bool skip = false;       // nothing to do (message already printed)
  bool created = false;    // part was made by this run: removed when it stays empty
};

// Checks that can be made before connecting: an --offset that FILE does
// not match is refused (exit 6) and touches nothing.
int check_offset(const std::string &file, long long offset);

// Decides from what is on disk and the remote entry (size, "Modified")
// where the data goes and from which byte; prepares FILE.part and its
// record. Prints a note for a skipped file and for a partial file whose
// remote file has changed (the download starts again). Exit code.
int plan_local(const std::string &file, resume_mode mode, long long offset, bool no_clobber,
               const remote_item &remote, local_plan *p);

// After a complete download: FILE.part becomes FILE and the record goes.
int finish_local(const local_plan &p);
// After a failed one: an empty FILE.part made by this run goes with its
// record; anything else is kept for --continue.
void abandon_local(const local_plan &p, long long reached);

}  // namespace orva3cli
