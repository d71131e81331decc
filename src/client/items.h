// Browsing (client_browse.cpp) and the item list (client_items.cpp). Private
// to the client.
#pragma once

#include <cstddef>

#include "client_state.h"

int browse(client &c, int action, const char *arg);
int split_items(client &c, const char *json_array);

struct yyjson_doc;
struct yyjson_val;

// A reply parsed for the item list: a working copy of the text, parsed in
// place, and its document.
struct item_doc {
  char *work;
  yyjson_doc *doc;
};
// Parses len bytes of text strictly into *out. 0; ORVA3C_E_PROTO when the
// text is not JSON; ORVA3C_E_NOMEM when memory ran out. Nothing recorded.
int items_parse(const char *text, size_t len, item_doc *out);
void items_doc_free(item_doc *d);
// Makes the parsed reply the item list, which clear_items has just emptied:
// its elements when its root is a non-empty array, else no item. 0, or
// ORVA3C_E_NOMEM (not recorded, the list left empty). *d is taken either way.
int items_adopt(client &c, item_doc *d);
// The list's elements as one parsed array (element i is the list's item
// i), owned by the list and valid until it is replaced; null when the list
// is empty.
yyjson_val *items_array(const client &c);
// Element i of the list as a parsed value, owned by the list and valid
// until it is replaced; null when i is out of range.
yyjson_val *item_value(const client &c, int i);
// The compact text of element i (0 <= i < nitems), written on first use
// and owned by the list until it is replaced; null when out of memory.
const char *item_text(client &c, int i);
