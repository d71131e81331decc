// The "orva" folder-access backend: the media server seen through the
// nubex framework. Private to the library and its tests.
#pragma once

#include <cstddef>

#include "nubex.h"

// The backend's context: one per registration, allocated zero-filled by
// orva3c_nubex_register_impl and kept from one opening to the next.
struct orva_ctx {
  char host[256];  // server host, NUL-terminated, at most 255 bytes
  int port;        // server TCP port, 1..65535 once opened
  // Texts of the page last produced by orva_list, valid until the next
  // orva_list or orva_close: the cursor, and one heap buffer holding every
  // entry text of the page (text_len bytes used of text_cap).
  char cursor[32];
  char *text_buf;
  size_t text_len;
  size_t text_cap;
  // The browse the listing pages through: the listed path (heap), the
  // client's item list that browse produced (its list generation and
  // count), the connection it came on and the index the next page starts
  // at. A page continues this browse only while all of them still hold.
  char *snap_path;
  unsigned long snap_list;
  int snap_count;
  unsigned long snap_generation;
  long long snap_next;
};
// The descriptor: id "orva", CAP_LIST | CAP_REMOTE, no stat. Its ctx is
// null until a registration stores the context.
extern nubex_backend g_orva;

// Registers the descriptor with the framework. 0 when registered;
// ORVA3C_E_NOMEM (-5) "out of memory" or ORVA3C_E_REGISTER (-6)
// "nubex_register failed" in the client's error record otherwise (the
// framework's record then holds the registry's reason).
int orva3c_nubex_register_impl();
