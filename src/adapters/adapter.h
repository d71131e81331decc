// What the two host adapters (the content handler and the "orva"
// folder-access backend) take from the client: the default port and the
// port reader, the rule for a reused connection, the connection generation
// and the mappings of client codes to the adapters' codes. Private to the
// library and its tests.
//
// Threading: like the adapters themselves, for one caller at a time; they
// read the client through its view (view/client_view.h) without the lock.
#pragma once

#include <yyjson.h>

#include <array>
#include <cstddef>

#include "nubex.h"
#include "orva3c.h"
#include "owners.h"
#include "client_view.h"
#include "zelko.h"

// ---- server address --------------------------------------------------------

// The port both adapters use when their settings name none.
inline constexpr int k_default_port = 3320;

// The port named by member key of the JSON object obj (parsed from
// json_text): a JSON integer, or a string holding a decimal integer
// (leading white space and one sign, digits up to the first other
// character, none gives 0). A missing member or a value of any other type
// gives k_default_port. Returns 0 when the value is no TCP port: outside
// 1..65535 on its full width, including integers too large for 64 bits.
int adapter_port(const char *json_text, yyjson_val *obj, const char *key);

// ---- connection ------------------------------------------------------------

// Connects the client to host:port with its configured timeout. The client
// result: the dialect (> 0) or a negative client code. Every successful
// connect advances client_view::connection_generation().
int adapter_connect(const char *host, int port);

// Ends the client's connection and connects again to the host and port it
// had, as adapter_connect does.
int adapter_reconnect();

// Whether a connection whose request failed may be replaced: not when the
// host cancelled the request (a disconnect from another thread since
// client_view::cancels() read `cancels`), and not when the client reconnects by itself
// ("reconnect" set), having replaced the connection already.
inline bool adapter_may_replace(unsigned cancels) {
  return client_view::cancels() == cancels && !client_view::reconnects();
}

// The outcome of a request made under the reuse rule: the client result
// (>= 0 success, else a client code) and whether it is the result of the
// reconnect rather than of the request.
struct adapter_result {
  int value;
  bool from_connect;
};

// Runs request (a callable returning a client result) on the client's
// connection. reused says the caller found the connection open rather than
// making it. A connection the server has closed since (a restart, a router
// dropping an idle connection) shows as a transport failure
// (ORVA3C_E_IO): a reused connection that fails so is replaced once, by
// adapter_reconnect, and the request sent once more, unless
// adapter_may_replace says no. A failure on a fresh connection is the
// answer. Every request of this protocol only reads, so sending it again is
// safe.
template <typename Request>
adapter_result adapter_request(bool reused, Request &&request) {
  const unsigned cancels = client_view::cancels();
  const int rc = request();
  if (rc != ORVA3C_E_IO || !reused || !adapter_may_replace(cancels)) return {rc, false};
  const int c = adapter_reconnect();
  if (c < 0) return {c, true};
  return {request(), false};
}

// ---- code mappings ---------------------------------------------------------

struct code_pair {
  int client;
  int mapped;
};

// A mapping of client codes: the listed pairs, and `otherwise` for any
// other code.
template <size_t N>
struct code_table {
  std::array<code_pair, N> pairs;
  int otherwise;
  constexpr int operator()(int client_code) const {
    for (const code_pair &p : pairs)
      if (p.client == client_code) return p.mapped;
    return otherwise;
  }
};

// Handler status for a failed connect (out of memory is no network
// failure: the answer cannot be produced).
constexpr code_table<2> k_zelko_connect{{{{ORVA3C_E_ARG, ZELKO_E_CONFIG}, {ORVA3C_E_NOMEM, ZELKO_E_PROTOCOL}}},
                                        ZELKO_E_NETWORK};
// Handler status for a failed browse.
constexpr code_table<3> k_zelko_browse{{{{ORVA3C_E_NOFILE, ZELKO_E_NOTFOUND},
                                         {ORVA3C_E_STATE, ZELKO_E_NETWORK},
                                         {ORVA3C_E_IO, ZELKO_E_NETWORK}}},
                                       ZELKO_E_PROTOCOL};
// Backend answer for a failed connect.
constexpr code_table<1> k_nubex_connect{{{{ORVA3C_E_NOMEM, NUBEX_E_OOM}}}, NUBEX_E_TRANSPORT};
// Backend answer for a failed browse.
constexpr code_table<2> k_nubex_browse{{{{ORVA3C_E_NOFILE, NUBEX_E_NOT_FOUND}, {ORVA3C_E_NOMEM, NUBEX_E_OOM}}},
                                       NUBEX_E_TRANSPORT};

// The handler status of a failed request made under the reuse rule.
constexpr int zelko_code(adapter_result r) {
  return r.from_connect ? k_zelko_connect(r.value) : k_zelko_browse(r.value);
}
// The backend answer of a failed request made under the reuse rule.
constexpr int nubex_code(adapter_result r) {
  return r.from_connect ? k_nubex_connect(r.value) : k_nubex_browse(r.value);
}
