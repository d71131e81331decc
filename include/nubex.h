/**
 * @file nubex.h
 * @brief The folder-access framework (plain C).
 *
 * A registry of pluggable backends (at most 64), one open backend at a
 * time, paged listing with cancellation and strict validation of every
 * entry, single-entry lookup, locators, path joining, a JSON rendering of
 * the current result and a decoder for JSON listings. Two backends come
 * with the library: "fake" (an in-memory tree, registered by
 * nubex_fake_register) and "orva" (the media server, registered on demand
 * by nubex_open("orva", ...)).
 *
 * Codes: every function that returns a code returns NUBEX_OK (0) or one of
 * the positive NUBEX_E_* codes; nubex_list_next alone hands them out
 * negated. A failure records its code and a message (at most 1023 bytes,
 * cut to fit) that nubex_last_code() / nubex_last_error() return. The
 * record describes the last failure, not the last call: only the calls
 * that say so clear it on success.
 *
 * Ownership: every text and item that the framework returns lives in
 * framework storage and stays valid until the call that replaces it (each
 * function says which); callers never free it. Texts that a backend hands
 * the framework (in page slots, in a stat item, as a cursor) are borrowed
 * until the backend's next call and copied before the framework returns.
 *
 * Threads: the framework has no lock and is driven by one thread at a
 * time. The only call meant for another thread is nubex_cancel().
 *
 * Records that cross the boundary begin with struct_size, the size of the
 * record as its producer built it: 72 for nubex_item and nubex_backend, 64
 * for nubex_page in this version (on 64-bit targets).
 *
 * Example:
 * @code
 * #include <stdio.h>
 * #include "nubex.h"
 *
 * // Lists a server folder through the built-in "orva" backend.
 * int show_folder(const char *path) {
 *   int rc = nubex_open("orva", "{\"host\":\"127.0.0.1\",\"port\":3320}");
 *   if (rc == NUBEX_OK) rc = nubex_list_all(path);
 *   if (rc != NUBEX_OK) {
 *     fprintf(stderr, "%s: %s\n", nubex_strerror(rc), nubex_last_error());
 *   } else {
 *     for (int i = 0; i < nubex_count(); i++)
 *       printf("%s\n", nubex_item_path(nubex_item_at(i)));
 *   }
 *   nubex_close();
 *   return rc;
 * }
 * @endcode
 */
#ifndef NUBEX_H
#define NUBEX_H

#include <stddef.h>
#include <stdint.h>

/** Marks the functions that the shared library exports. */
#if defined(__GNUC__) || defined(__clang__)
#define NUBEX_API __attribute__((visibility("default")))
#else
#define NUBEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- codes -------------------------------------------------------------- */

#define NUBEX_OK 0                /**< "ok": success */
#define NUBEX_E_NO_BACKEND 1      /**< "no_backend": id not registered */
#define NUBEX_E_NOT_OPEN 2        /**< "not_open": no backend open */
#define NUBEX_E_NOT_FOUND 3       /**< "not_found": for backends (missing path) */
#define NUBEX_E_ACCESS 4          /**< "access": for backends */
#define NUBEX_E_TRANSPORT 5       /**< "transport": backend broke a contract or
                                       answered outside the taxonomy */
#define NUBEX_E_UNSUPPORTED 6     /**< "unsupported": lookup without CAP_STAT */
#define NUBEX_E_CANCELLED 7       /**< "cancelled": stopped by nubex_cancel */
#define NUBEX_E_BAD_CONFIG 8      /**< "bad_config": configuration not a JSON object */
#define NUBEX_E_INVALID_ARG 9     /**< "invalid_arg": refused argument/descriptor/item */
#define NUBEX_E_OOM 10            /**< "oom": allocation failure, full registry */

/* ---- item presence bits ------------------------------------------------- */

#define F_SIZE 0x01u    /**< size is meaningful */
#define F_MTIME 0x02u   /**< mtime_ms is meaningful */
#define F_TITLE 0x04u   /**< title is meaningful */
#define F_YEAR 0x08u    /**< year is meaningful */
#define F_ID 0x10u      /**< backend_id is meaningful */
#define F_LOCATOR 0x20u /**< locator is meaningful */
/** The bits a framework copy keeps; higher bits carry no meaning. */
#define NUBEX_F_MASK 0x3fu

/* ---- backend capability bits -------------------------------------------- */

#define CAP_LIST 0x01u   /**< listing (every backend lists) */
#define CAP_STAT 0x02u   /**< single-item lookups through stat; nubex_get needs it */
#define CAP_META 0x04u   /**< supplies title and year */
#define CAP_IDS 0x08u    /**< supplies its own item identifiers */
#define CAP_REMOTE 0x10u /**< remote store (declared by "orva") */
/** Every known capability bit; no other bit may be declared. */
#define NUBEX_CAP_MASK 0x1fu

/* ---- sizes and limits --------------------------------------------------- */

#define NUBEX_ITEM_V1_SIZE 72u    /**< sizeof(nubex_item) in version 1 */
#define NUBEX_BACKEND_V1_SIZE 72u /**< sizeof(nubex_backend) in version 1 */
#define NUBEX_PAGE_V1_SIZE 64u    /**< sizeof(nubex_page) in version 1 */
#define NUBEX_MAX_BACKENDS 64     /**< registry slots */
#define NUBEX_MAX_PAGE_SIZE 65536 /**< largest page size */
#define NUBEX_DEFAULT_PAGE_SIZE 256 /**< page size until nubex_set_page_size */
#define NUBEX_GUARD_SLOTS 16      /**< guard slots after a page's writable slots */
#define NUBEX_MAX_PATH 4096       /**< longest listed path / joined path, bytes */
#define NUBEX_LOCATOR_CAP 8192    /**< locator buffer handed to a backend */

/* ---- fake backend operation numbers ------------------------------------- */

#define NUBEX_FAKE_OPEN 1        /**< fault: open returns it */
#define NUBEX_FAKE_LIST 2        /**< fault: list of a first page returns it */
#define NUBEX_FAKE_LIST_NEXT 3   /**< fault: list of a later page returns it */
#define NUBEX_FAKE_STAT 4        /**< fault: stat returns it */
#define NUBEX_FAKE_LOCATOR 5     /**< fault: locator returns it */
#define NUBEX_FAKE_CANCEL_AT 6   /**< n > 0: list calls nubex_cancel once when a
                                      page holds n entries and another is due */

/* ---- records ------------------------------------------------------------ */

/**
 * One entry, a file or a folder. name, path and is_folder are
 * always meaningful; the other values only with their F_* bit in fields.
 * A blank item has every field zero / null except struct_size 72, size -1
 * and mtime_ms -1.
 *
 * An item that a backend writes into a framework slot points at texts the
 * backend owns (borrowed until the backend's next call). An item in
 * framework storage (nubex_item_at, nubex_got, the out copy of nubex_get)
 * owns its texts; callers only read it.
 */
typedef struct nubex_item {
  uint32_t struct_size;   /**< size as built by the producer: 72 */
  uint32_t fields;        /**< F_* presence bits */
  const char *name;       /**< one path segment, UTF-8 */
  const char *path;       /**< full path inside the backend, UTF-8 */
  int32_t is_folder;      /**< 1 folder, 0 file; nothing else is valid */
  int32_t year;           /**< with F_YEAR: 1800..9999 */
  int64_t size;           /**< with F_SIZE: >= 0 */
  int64_t mtime_ms;       /**< with F_MTIME: milliseconds, >= 0 */
  const char *title;      /**< with F_TITLE: UTF-8 */
  const char *backend_id; /**< with F_ID: the backend's own identifier, UTF-8 */
  const char *locator;    /**< with F_LOCATOR: a locator, UTF-8 */
} nubex_item;

struct nubex_page;

/**
 * A backend descriptor, passed to nubex_register, which keeps a
 * copy of the first 72 bytes (and of the id text). Every int-returning
 * callback answers 0 or a code 1..10; any other answer is reported as
 * NUBEX_E_TRANSPORT. A backend may record its own message with the
 * internal nubex__fail before answering a code; otherwise the framework
 * records a generic one.
 */
typedef struct nubex_backend {
  uint32_t struct_size;   /**< >= 72 (the registry stores 72) */
  const char *id;         /**< [a-z0-9][a-z0-9-]{0,31}; copied at registration */
  uint32_t capabilities;  /**< CAP_* bits, within NUBEX_CAP_MASK */
  void *ctx;              /**< first argument of every callback; owned by the backend */
  /** Required. Opens with a JSON object text (never NULL from the framework). */
  int (*open)(void *ctx, const char *config_json);
  /** Required. Fills one page of the listing of path (see nubex_page). */
  int (*list)(void *ctx, const char *path, struct nubex_page *page);
  /** Required with CAP_STAT, else ignored (the registry stores NULL). Fills
   *  the blank item out describing path. */
  int (*stat)(void *ctx, const char *path, nubex_item *out);
  /** Required. Writes a non-empty UTF-8 locator of path, NUL-terminated,
   *  into out (cap bytes, 8192 from the framework). */
  int (*locator)(void *ctx, const char *path, char *out, size_t cap);
  /** Required. Closes the backend; the framework no longer counts it as
   *  open while this runs. */
  void (*close)(void *ctx);
} nubex_backend;

/**
 * One page request and answer between the framework and a backend's list
 * callback. The framework sets struct_size (64), cursor (NULL
 * for the first page, else its copy of the previous next_cursor, valid
 * during the call), items (cap blank slots, followed by 16 guard slots
 * that must not be touched), cap, count 0, more 0, next_cursor NULL and
 * cancel. The backend fills items[0..count-1] in order, sets count
 * (<= cap), more and, with more, a non-empty next_cursor, and answers 0;
 * or it answers a code. Texts it points to must stay valid until its next
 * call. It may read *cancel at any time and answer 7 when it is non-zero.
 */
typedef struct nubex_page {
  uint32_t struct_size;       /**< 64 */
  const char *cursor;         /**< NULL on the first page */
  nubex_item *items;          /**< cap writable blank slots */
  size_t cap;                 /**< number of writable slots: the page size */
  size_t count;               /**< set by the backend: slots filled */
  int32_t more;               /**< set by the backend: non-zero when more pages follow */
  const char *next_cursor;    /**< set by the backend with more: non-empty text */
  const volatile int *cancel; /**< the framework's cancel flag */
} nubex_page;

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8
#ifdef __cplusplus
static_assert(sizeof(nubex_item) == 72, "nubex_item must be 72 bytes");
static_assert(sizeof(nubex_backend) == 72, "nubex_backend must be 72 bytes");
static_assert(sizeof(nubex_page) == 64, "nubex_page must be 64 bytes");
#else
_Static_assert(sizeof(nubex_item) == 72, "nubex_item must be 72 bytes");
_Static_assert(sizeof(nubex_backend) == 72, "nubex_backend must be 72 bytes");
_Static_assert(sizeof(nubex_page) == 64, "nubex_page must be 64 bytes");
#endif
#endif

/* ---- items: validation and accessors ------------------------------------ */

/**
 * Validates it as a listed entry of folder listed_path (NULL: no
 * self-loop test). Valid: returns 0 and leaves the error record alone.
 * Invalid: records 9 "item rejected: <reason>" and returns 9.
 */
NUBEX_API int nubex_validate_item(const nubex_item *it, const char *listed_path);

/* The accessors accept a NULL item, never fail and never return NULL; a
 * text result points into the item (valid as long as the item) or at a
 * static "". Optional values read as absent (-1, 0 or "") without their
 * bit. */
/** name; "" for NULL or no name. */
NUBEX_API const char *nubex_item_name(const nubex_item *it);
/** path; "" for NULL or no path. */
NUBEX_API const char *nubex_item_path(const nubex_item *it);
/** is_folder exactly as stored; 0 for NULL. */
NUBEX_API int nubex_item_is_folder(const nubex_item *it);
/** size with F_SIZE, else -1. */
NUBEX_API int64_t nubex_item_size(const nubex_item *it);
/** mtime_ms with F_MTIME, else -1. */
NUBEX_API int64_t nubex_item_mtime_ms(const nubex_item *it);
/** year with F_YEAR, else 0. */
NUBEX_API int nubex_item_year(const nubex_item *it);
/** title with F_TITLE, else "". */
NUBEX_API const char *nubex_item_title(const nubex_item *it);
/** backend_id with F_ID, else "". */
NUBEX_API const char *nubex_item_backend_id(const nubex_item *it);
/** locator with F_LOCATOR, else "". */
NUBEX_API const char *nubex_item_locator(const nubex_item *it);
/** fields as stored; 0 for NULL. */
NUBEX_API unsigned int nubex_item_fields(const nubex_item *it);
/** 1 when field is not 0 and all its bits are set in fields, else 0. */
NUBEX_API int nubex_item_has(const nubex_item *it, unsigned int field);

/* ---- registry ----------------------------------------------------------- */

/**
 * Registers a backend. The registry copies the first 72 bytes of *b and
 * the id text, so the caller may free or reuse both afterwards; ctx stays
 * the backend's and is never freed by the framework.
 * @return 0 (and clears the record), 9 for a refused descriptor, 10 when
 *         the registry is full or memory runs out; nothing is
 *         half-registered.
 */
NUBEX_API int nubex_register(const nubex_backend *b);

/** Forgets everything: closes the open backend (its close runs), empties
 *  the registry (no other close is called, no ctx freed), page size back
 *  to 256, frees the result texts, clears the error record. */
NUBEX_API void nubex_reset(void);

/** Number of registered backends. */
NUBEX_API int nubex_backend_count(void);

/** Id of slot i (the registry's copy, valid until the registry next
 *  changes), or "" when i is out of range. */
NUBEX_API const char *nubex_backend_id(int i);

/** Capability bits of slot i, or -1 when i is out of range. */
NUBEX_API int nubex_backend_caps(int i);

/* ---- errors, version, open and close ------------------------------------ */

/** Static name of |code| ("ok" for 0), "unknown" above 10. */
NUBEX_API const char *nubex_strerror(int code);

/** The message of the last recorded failure (never NULL, "" when none).
 *  The framework's own buffer, valid for the life of the process; its
 *  text changes with the next recording. */
NUBEX_API const char *nubex_last_error(void);

/** The code of the last recording (0 when cleared; also 0 with the message
 *  of a rejected entry after a listing that succeeded). */
NUBEX_API int nubex_last_code(void);

/** The static text "1.0.0". */
NUBEX_API const char *nubex_version(void);

/**
 * Closes whatever is open, then opens the backend backend_id with the JSON
 * object config_json (NULL means "{}"); the backend receives the text.
 * When no backend with that id is registered, a built-in backend of that
 * id ("orva") is registered on demand first.
 * @return 0 (and clears the record); 1 for an unknown id; 8 when the
 *         configuration is not a JSON object; the mapped answer of the
 *         backend's open; a failed on-demand registration's code.
 */
NUBEX_API int nubex_open(const char *backend_id, const char *config_json);

/** Closes the open backend (its close runs), clears the listing and the
 *  looked-up item. Always succeeds; harmless when nothing is open. */
NUBEX_API void nubex_close(void);

/* ---- listing and paging ------------------------------------------------- */

/** Page size for every page fetched from now on, 1..65536 (default 256).
 *  @return 0, or 9 "page size must be 1..65536" (size unchanged). */
NUBEX_API int nubex_set_page_size(int n);

/** Sets the cancel flag: a running listing stops at its next check with 7.
 *  Safe from any thread at any time, also inside a callback; records
 *  nothing. The flag is reset by nubex_open, nubex_list and nubex_get. */
NUBEX_API void nubex_cancel(void);

/** Starts a new listing of path (at most 4096 bytes) on the open backend
 *  and fetches its first page. Clears the record once the arguments are
 *  accepted.
 *  @return 0 or a positive code. */
NUBEX_API int nubex_list(const char *path);

/** Fetches the next page of the current listing.
 *  @return 1 when a page was taken and more remain, 0 when nothing more is
 *          to be fetched, a negated code on failure. */
NUBEX_API int nubex_list_next(void);

/** nubex_list followed by nubex_list_next until no more pages remain.
 *  Ends with 7 when cancelled (e.g. by nubex_cancel from another thread).
 *  @return 0 or a positive code. */
NUBEX_API int nubex_list_all(const char *path);

/** 1 when the last page said more follow, else 0. */
NUBEX_API int nubex_more(void);

/** Number of accepted entries of the current listing. */
NUBEX_API int nubex_count(void);

/** The framework's read-only copy of entry i, or NULL when out of range.
 *  Valid until the listing next changes (a further page may move the
 *  array; clearing frees it). */
NUBEX_API const nubex_item *nubex_item_at(int i);

/** Number of entries rejected by validation in the current listing. */
NUBEX_API int nubex_rejected(void);

/* ---- get, locator and path join ----------------------------------------- */

/**
 * Looks path up through the open backend's stat (needs CAP_STAT), keeps a
 * framework-owned copy (nubex_got) and makes it the current result. When
 * out is not NULL, min(out->struct_size or 72, 72) leading bytes of the
 * copy are written to it and out->struct_size is set to that number; its
 * texts are the held item's and stay valid until the next nubex_get or
 * nubex_close. Clears the record on success.
 * @return 0 or a positive code.
 */
NUBEX_API int nubex_get(const char *path, nubex_item *out);

/** The held looked-up item, or NULL. Valid until the next nubex_get or
 *  nubex_close. */
NUBEX_API const nubex_item *nubex_got(void);

/** The locator of path from the open backend, or NULL on failure (reason
 *  in the record). The framework's 8192-byte buffer, valid until the next
 *  nubex_locator. Clears the record on success. */
NUBEX_API const char *nubex_locator(const char *path);

/** parent (trailing '/' removed) + "/" + name, at most 4096 bytes; name
 *  must be one segment. Needs no open backend. Returns the framework's
 *  join buffer (valid until the next nubex_path_join), or NULL with code 9
 *  recorded. A success leaves the record alone. */
NUBEX_API const char *nubex_path_join(const char *parent, const char *name);

/* ---- result JSON and decode --------------------------------------------- */

/** The current result (listing, looked-up item or an owned text) as
 *  compact JSON, never NULL. Owned by the framework: valid until the next
 *  nubex_result_json that builds a text, or nubex_reset. */
NUBEX_API const char *nubex_result_json(void);

/** Installs a JSON listing (an object with an "items" array and an
 *  optional "path", or a bare array) as the current listing; every entry
 *  is validated as a listed entry. The text is only read during the call.
 *  @return 0 (rejected entries do not fail it), 9 when the text is not a
 *          listing, 10 when memory runs out. */
NUBEX_API int nubex_decode(const char *json);

/* ---- fake backend ------------------------------------------------------- */

/**
 * Replaces the fake backend's tree with the one that the fake tree JSON
 * describes (invalid UTF-8 is accepted inside strings). The text is only
 * read during the call. A NULL or unparsable text keeps the previous tree;
 * any later failure leaves no tree. Pointers into the tree handed out by
 * the fake (item texts during a page) stay valid until the next load.
 * @return 0 (and clears the record), 8, 9 or 10 with the message set.
 */
NUBEX_API int nubex_fake_load_tree(const char *json);

/** Registers the "fake" backend (unregistering, and so closing, an earlier
 *  registration first) with the current capability set (default 0x0f).
 *  @return nubex_register's result. */
NUBEX_API int nubex_fake_register(void);

/** Sets the fake's capability set (within NUBEX_CAP_MASK, else 9 "unknown
 *  capability bits"); re-registers it when registered, which closes it
 *  when it is open. @return 0 or a code. */
NUBEX_API int nubex_fake_set_caps(unsigned int caps);

/** op 0: clears every fault and counter. op 1..6 (NUBEX_FAKE_*): sets that
 *  operation's fault value (0 clears). Other op: 9 "unknown fault op %d".
 *  Faults and counters survive open, close and re-registration. */
NUBEX_API int nubex_fake_set_fault(int op, int err);

/** Call counter of op 1..6 (counter 6 stays 0); -1 for any other op. */
NUBEX_API int nubex_fake_calls(int op);

#ifdef __cplusplus
}
#endif

#endif /* NUBEX_H */
