// Fetching a byte range of the open remote file into a local file or
// stdout: in pieces sized to the link so that each arrives quickly (the
// progress bar moves several times a second, and a link cut every few MB
// still completes pieces), each written as it arrives; after a lost
// connection the tool connects again and carries on at the exact byte.
#pragma once

#include <string>

#include "cli.h"

namespace orva3cli {

// The piece the tool asks for at a link rate of bytes_per_second (0:
// unknown): about an eighth of a second's worth, 4 KiB .. 1 MiB.
int piece_for_rate(double bytes_per_second);

struct fetch_job {
  target server;
  std::string path;         // the remote file, open on the connection
  long long size = 0;       // its size
  long long reconnects = 0; // attempts after a lost connection without progress
  int fd = -1;              // where the bytes go
  bool seekable = true;     // pwrite at the file position (else write in order)
};

// Fetches [from, size). Returns an exit code; *reached is the first byte
// not written. Prints the failure, and on success the summary line.
int fetch_range(const fetch_job &job, long long from, long long *reached);

}  // namespace orva3cli
