/* read_file HOST PORT PATH: copies a file of an ORVA v3 media server to
 * standard output.
 *
 * The host connects, browses the file's folder to find the server's entry
 * for it, opens that entry, reads it from start to end with orva3c_read_at
 * and closes. Diagnostics go to standard error; the exit status is 0 on
 * success and 1 on any failure. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orva3c.h"

static int fail(const char *what) {
  fprintf(stderr, "read_file: %s failed (%d): %s\n", what, orva3c_last_code(),
          orva3c_last_error());
  orva3c_disconnect();
  return 1;
}

/* The entry whose "FullName" is path: the item list holds one compact JSON
 * object per entry, sent back to the server verbatim by orva3c_open. (A
 * real host parses the JSON; this example compares the member's text.) */
static const char *find_entry(const char *path) {
  char want[1024];
  snprintf(want, sizeof want, "\"FullName\":\"%s\"", path);
  for (int i = 0; i < orva3c_item_count(); i++) {
    const char *json = orva3c_item_json(i);
    if (strstr(json, want)) return json;
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: read_file HOST PORT PATH (e.g. Music/Tones/tone.wav)\n");
    return 2;
  }
  if (orva3c_connect(argv[1], atoi(argv[2]), 5000) < 0) return fail("orva3c_connect");

  char folder[1024];
  snprintf(folder, sizeof folder, "%s", argv[3]);
  char *slash = strrchr(folder, '/');
  if (!slash) {
    fprintf(stderr, "read_file: PATH names no folder\n");
    orva3c_disconnect();
    return 2;
  }
  *slash = '\0';
  if (orva3c_open_folder(folder) < 0) return fail("orva3c_open_folder");
  const char *entry = find_entry(argv[3]);
  if (!entry) {
    fprintf(stderr, "read_file: %s is not in %s\n", argv[3], folder);
    orva3c_disconnect();
    return 1;
  }
  if (orva3c_open(entry) < 0) return fail("orva3c_open");

  static char buf[256 * 1024];
  long long pos = 0;
  for (;;) {
    int n = orva3c_read_at(pos, buf, (int)sizeof buf);
    if (n < 0) return fail("orva3c_read_at");
    if (n == 0) break; /* end of file */
    if (fwrite(buf, 1, (size_t)n, stdout) != (size_t)n) {
      fprintf(stderr, "read_file: cannot write the output\n");
      orva3c_disconnect();
      return 1;
    }
    pos += n;
  }
  const long long size = orva3c_size();
  fprintf(stderr, "read_file: %lld of %lld bytes\n", pos, size);
  orva3c_close();
  return pos == size ? 0 : 1;
}
