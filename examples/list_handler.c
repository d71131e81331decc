/* list_handler HOST PORT [FOLDER]: lists the server's top-level folders, or
 * the content of FOLDER, through the content-handler table, as a media
 * player does: it finds the table with zelko_get() and calls its list
 * callback with the source's settings as JSON.
 *
 * Prints the handler's JSON answer; the exit status is 0 on success and 1
 * when the callback fails. */
#include <stdio.h>
#include <stdlib.h>

#include "zelko.h"

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: list_handler HOST PORT [FOLDER]\n");
    return 2;
  }
  const zelko_handler *handler = zelko_get();

  /* The settings a user typed into the player, as the handler reads them. */
  char settings[512];
  snprintf(settings, sizeof settings, "{\"Host\":\"%s\",\"Port\":%d}", argv[1],
           atoi(argv[2]));

  static char answer[1 << 20];
  /* The handler never uses the host's I/O table: NULL is fine here. */
  int rc = handler->list(NULL, settings, argc == 4 ? argv[3] : NULL, answer,
                         (int)sizeof answer);
  if (rc != ZELKO_OK) {
    fprintf(stderr, "list_handler: %s list failed (%d)\n", handler->runtime_type, rc);
    return 1;
  }
  /* [{"name":...,"path":...,"folder":true|false,"size":-1},...] */
  printf("%s\n", answer);
  return 0;
}
