/* walk_folder HOST PORT FOLDER: lists a server folder through the
 * folder-access framework's "orva" backend, page by page, and prints each
 * entry as it arrives, then the whole result as JSON.
 *
 * The exit status is 0 on success and 1 on a framework failure. */
#include <stdio.h>

#include "nubex.h"

static int fail(const char *what) {
  fprintf(stderr, "walk_folder: %s failed (%s): %s\n", what,
          nubex_strerror(nubex_last_code()), nubex_last_error());
  nubex_close();
  return 1;
}

/* Prints the entries from index first on; returns the count printed to. */
static int print_from(int first) {
  for (; first < nubex_count(); first++) {
    const nubex_item *it = nubex_item_at(first);
    printf("%s %s\n", nubex_item_is_folder(it) ? "folder" : "file  ", nubex_item_path(it));
  }
  return first;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: walk_folder HOST PORT FOLDER\n");
    return 2;
  }
  char config[512];
  snprintf(config, sizeof config, "{\"host\":\"%s\",\"port\":%s}", argv[1], argv[2]);
  if (nubex_open("orva", config) != NUBEX_OK) return fail("nubex_open");
  nubex_set_page_size(2); /* small pages, to show the paging */

  if (nubex_list(argv[3]) != NUBEX_OK) return fail("nubex_list");
  int shown = 0, more;
  do {
    shown = print_from(shown);
    more = nubex_list_next(); /* 1: a page came and more follow; 0: done */
    if (more < 0) return fail("nubex_list_next");
  } while (more == 1);
  print_from(shown);

  printf("%s\n", nubex_result_json());
  nubex_close();
  return 0;
}
