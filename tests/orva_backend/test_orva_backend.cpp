// The "orva" backend's registration, configuration, locator and the calls
// it does not support, through the framework (and its callbacks directly
// where the framework cannot reach a case).
#include <string>

#include "test_orva_backend.h"

namespace {

using namespace orva_test;

constexpr const char *k_cfg = "{\"host\":\"127.0.0.1\"}";

// ---- descriptor and registration -------------------------------------------

class Registration : public backend_test {};

TEST_F(Registration, DescriptorIsTheBuiltInOne) {
  EXPECT_EQ(72u, g_orva.struct_size);
  EXPECT_STREQ("orva", g_orva.id);
  EXPECT_EQ(CAP_LIST | CAP_REMOTE, g_orva.capabilities);
  EXPECT_EQ(0x11u, g_orva.capabilities);
  EXPECT_NE(nullptr, g_orva.open);
  EXPECT_NE(nullptr, g_orva.list);
  EXPECT_EQ(nullptr, g_orva.stat);
  EXPECT_NE(nullptr, g_orva.locator);
  EXPECT_NE(nullptr, g_orva.close);
}

TEST_F(Registration, OpenRegistersOnDemand) {
  EXPECT_EQ(0, nubex_backend_count()) << "nothing is registered before it is asked for";
  ASSERT_EQ(0, nubex_open("orva", k_cfg)) << nubex_last_error();
  EXPECT_EQ(0, nubex_last_code());
  EXPECT_STREQ("", nubex_last_error());
  ASSERT_EQ(1, nubex_backend_count());
  EXPECT_STREQ("orva", nubex_backend_id(0));
  EXPECT_EQ(0x11, nubex_backend_caps(0));
  ASSERT_NE(nullptr, registered_ctx());
  EXPECT_EQ(registered_ctx(), g_orva.ctx);

  // A second open finds the registration in place.
  ASSERT_EQ(0, nubex_open("orva", k_cfg));
  EXPECT_EQ(1, nubex_backend_count());
}

TEST_F(Registration, OtherIdsStayUnknown) {
  EXPECT_EQ(NUBEX_E_NO_BACKEND, nubex_open("orva2", k_cfg));
  EXPECT_STREQ("no backend 'orva2'", nubex_last_error());
  EXPECT_EQ(NUBEX_E_NO_BACKEND, nubex_open("Orva", k_cfg));
  EXPECT_EQ(0, nubex_backend_count());
}

TEST_F(Registration, SecondRoutineCallIsRefusedAndFirstKeepsWorking) {
  ASSERT_EQ(0, orva3c_nubex_register_impl());
  orva_ctx *first = registered_ctx();
  ASSERT_NE(nullptr, first);

  EXPECT_EQ(ORVA3C_E_REGISTER, orva3c_nubex_register_impl());
  EXPECT_EQ(ORVA3C_E_REGISTER, orva3c_last_code());
  EXPECT_STREQ("nubex_register failed", orva3c_last_error());
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_last_code());
  EXPECT_STREQ("register: id 'orva' already registered", nubex_last_error());

  EXPECT_EQ(1, nubex_backend_count());
  EXPECT_EQ(first, registered_ctx());
  ASSERT_EQ(0, nubex_open("orva", "{\"host\":\"h1\",\"port\":81}"));
  EXPECT_STREQ("h1", first->host);
  EXPECT_EQ(81, first->port);
  EXPECT_STREQ("orva://x", nubex_locator("x"));
}

TEST_F(Registration, ContextIsReusedAfterReset) {
  ASSERT_EQ(0, nubex_open("orva", "{\"host\":\"first\"}"));
  orva_ctx *first = registered_ctx();
  nubex_reset();
  EXPECT_EQ(0, nubex_backend_count());
  ASSERT_EQ(0, nubex_open("orva", "{\"host\":\"second\"}"));
  EXPECT_EQ(first, registered_ctx()) << "a re-registration takes the forgotten context";
  EXPECT_STREQ("second", registered_ctx()->host);
}

TEST_F(Registration, RoutineAfterResetStartsFromZeroedContext) {
  ASSERT_EQ(0, nubex_open("orva", "{\"host\":\"first\",\"port\":99}"));
  nubex_reset();
  ASSERT_EQ(0, orva3c_nubex_register_impl());
  ASSERT_NE(nullptr, registered_ctx());
  EXPECT_STREQ("", registered_ctx()->host);
  EXPECT_EQ(0, registered_ctx()->port);
}

int dummy_open(void *, const char *) { return 0; }
int dummy_list(void *, const char *, nubex_page *) { return 0; }
int dummy_locator(void *, const char *, char *out, size_t) {
  out[0] = 'x';
  out[1] = '\0';
  return 0;
}
void dummy_close(void *) {}

TEST_F(Registration, FullRegistryFailsTheOpenWithTheRegistrysReason) {
  std::string ids[NUBEX_MAX_BACKENDS];
  for (int i = 0; i < NUBEX_MAX_BACKENDS; i++) {
    ids[i] = "b" + std::to_string(i);
    nubex_backend b{72, ids[i].c_str(), CAP_LIST, nullptr, dummy_open, dummy_list,
                    nullptr, dummy_locator, dummy_close};
    ASSERT_EQ(0, nubex_register(&b));
  }
  EXPECT_EQ(NUBEX_E_OOM, nubex_open("orva", k_cfg));
  EXPECT_EQ(NUBEX_E_OOM, nubex_last_code());
  EXPECT_STREQ("register: registry full (64)", nubex_last_error());
  EXPECT_EQ(ORVA3C_E_REGISTER, orva3c_last_code());
  EXPECT_EQ(nullptr, g_orva.ctx) << "the refused registration's context is released";
  EXPECT_EQ(nullptr, nubex__find("orva"));

  ASSERT_EQ(0, nubex__unregister("b0"));
  EXPECT_EQ(0, nubex_open("orva", k_cfg)) << nubex_last_error();
}

TEST_F(Registration, RegistryOutOfMemoryFailsTheOpen) {
  nubex__test_fail_alloc_after(0);
  int rc = nubex_open("orva", k_cfg);
  nubex__test_fail_alloc_after(-1);
  EXPECT_EQ(NUBEX_E_OOM, rc);
  EXPECT_STREQ("out of memory", nubex_last_error());
  EXPECT_EQ(nullptr, nubex__find("orva"));
  EXPECT_EQ(0, nubex_open("orva", k_cfg)) << nubex_last_error();
}

// ---- configuration ---------------------------------------------------------

struct config_case {
  const char *json;
  const char *host;  // null: the open fails with 8 and message
  int port;
  const char *message;
};

class Config : public backend_test, public ::testing::WithParamInterface<config_case> {};

TEST_P(Config, OpenReadsHostAndPort) {
  const config_case &c = GetParam();
  int rc = nubex_open("orva", c.json);
  if (c.host) {
    ASSERT_EQ(0, rc) << nubex_last_error();
    ASSERT_NE(nullptr, registered_ctx());
    EXPECT_STREQ(c.host, registered_ctx()->host);
    EXPECT_EQ(c.port, registered_ctx()->port);
  } else {
    EXPECT_EQ(NUBEX_E_BAD_CONFIG, rc);
    EXPECT_EQ(NUBEX_E_BAD_CONFIG, nubex_last_code());
    EXPECT_STREQ(c.message, nubex_last_error());
    EXPECT_EQ(NUBEX_E_NOT_OPEN, nubex_list("")) << "a failed open leaves nothing open";
  }
}

constexpr const char *k_no_host = "config needs host";
constexpr const char *k_bad_port = "port is not a TCP port";

INSTANTIATE_TEST_SUITE_P(
    HostMembers, Config,
    ::testing::Values(config_case{"{\"host\":\"srv\"}", "srv", 3320, nullptr},
                      config_case{"{\"host\":\"\",\"Host\":\"Big\"}", "Big", 3320, nullptr},
                      config_case{"{\"Host\":\"Big\"}", "Big", 3320, nullptr},
                      config_case{"{\"host\":7,\"Host\":\"Big\"}", "Big", 3320, nullptr},
                      config_case{"{\"host\":\"a\",\"Host\":\"Big\"}", "a", 3320, nullptr},
                      config_case{"{\"Host\":\"Big\",\"Port\":8080}", "Big", 3320, nullptr},
                      config_case{"{\"server\":\"s\",\"address\":\"a\"}", nullptr, 0, k_no_host},
                      config_case{"{}", nullptr, 0, k_no_host},
                      config_case{"{\"host\":\"\"}", nullptr, 0, k_no_host},
                      config_case{"{\"host\":\"\",\"Host\":\"\"}", nullptr, 0, k_no_host},
                      config_case{"{\"host\":\"\",\"Host\":5}", nullptr, 0, k_no_host},
                      config_case{"{\"HOST\":\"x\"}", nullptr, 0, k_no_host},
                      config_case{"{\"port\":0}", nullptr, 0, k_no_host}));

INSTANTIATE_TEST_SUITE_P(
    PortMember, Config,
    ::testing::Values(config_case{"{\"host\":\"h\",\"port\":8080}", "h", 8080, nullptr},
                      config_case{"{\"host\":\"h\",\"port\":\"8080\"}", "h", 8080, nullptr},
                      config_case{"{\"host\":\"h\",\"port\":\" +8080tail\"}", "h", 8080, nullptr},
                      config_case{"{\"host\":\"h\",\"port\":1}", "h", 1, nullptr},
                      config_case{"{\"host\":\"h\",\"port\":65535}", "h", 65535, nullptr},
                      config_case{"{\"host\":\"h\",\"port\":8080.0}", "h", 3320, nullptr},
                      config_case{"{\"host\":\"h\",\"port\":8e3}", "h", 3320, nullptr},
                      config_case{"{\"host\":\"h\",\"port\":true}", "h", 3320, nullptr},
                      config_case{"{\"host\":\"h\",\"port\":null}", "h", 3320, nullptr},
                      config_case{"{\"host\":\"h\",\"port\":[80]}", "h", 3320, nullptr},
                      config_case{"{\"host\":\"h\",\"port\":0}", nullptr, 0, k_bad_port},
                      config_case{"{\"host\":\"h\",\"port\":65536}", nullptr, 0, k_bad_port},
                      config_case{"{\"host\":\"h\",\"port\":-1}", nullptr, 0, k_bad_port},
                      config_case{"{\"host\":\"h\",\"port\":4294967297}", nullptr, 0, k_bad_port},
                      config_case{"{\"host\":\"h\",\"port\":\"4294967297\"}", nullptr, 0, k_bad_port},
                      config_case{"{\"host\":\"h\",\"port\":18446744073709551615}", nullptr, 0,
                                  k_bad_port},
                      // Too large for 64 bits: still an integer, still refused.
                      config_case{"{\"host\":\"h\",\"port\":18446744073709551617}", nullptr, 0,
                                  k_bad_port},
                      config_case{"{\"host\":\"h\",\"port\":1.5e3}", "h", 3320, nullptr},
                      config_case{"{\"host\":\"h\",\"port\":-9223372036854775808}", nullptr, 0,
                                  k_bad_port},
                      config_case{"{\"host\":\"h\",\"port\":\"99999999999999999999\"}", nullptr,
                                  0, k_bad_port},
                      config_case{"{\"host\":\"h\",\"port\":\"http\"}", nullptr, 0, k_bad_port},
                      config_case{"{\"host\":\"h\",\"port\":\"\"}", nullptr, 0, k_bad_port}));

TEST_F(Config, HostUpTo255BytesIsKeptWhole) {
  std::string host(255, 'h');
  ASSERT_EQ(0, nubex_open("orva", ("{\"host\":\"" + host + "\"}").c_str())) << nubex_last_error();
  EXPECT_EQ(host, registered_ctx()->host);

  std::string longer(256, 'h');
  EXPECT_EQ(NUBEX_E_BAD_CONFIG, nubex_open("orva", ("{\"Host\":\"" + longer + "\"}").c_str()));
  EXPECT_STREQ("config host is longer than 255 bytes", nubex_last_error());
}

TEST_F(Config, TextThatIsNoObject) {
  // The framework refuses these before the backend sees them...
  for (const char *text : {"[]", "", "{", "\"host\"", "{\"host\":\"h\",}"}) {
    EXPECT_EQ(NUBEX_E_BAD_CONFIG, nubex_open("orva", text)) << text;
    EXPECT_STREQ("config must be a JSON object", nubex_last_error()) << text;
  }
  // ...and the callback refuses them itself when called directly.
  ASSERT_NE(nullptr, registered_ctx());
  for (const char *text : {"[]", "", "{", "null", "{\"host\":\"h\"} x"}) {
    nubex__clear_error();
    EXPECT_EQ(NUBEX_E_BAD_CONFIG, g_orva.open(registered_ctx(), text)) << text;
    EXPECT_STREQ("config_json is not a JSON object", nubex_last_error()) << text;
  }
  EXPECT_EQ(NUBEX_E_BAD_CONFIG, g_orva.open(registered_ctx(), nullptr));
  EXPECT_STREQ("config_json is not a JSON object", nubex_last_error());
}

TEST_F(Config, NullConfigMeansEmptyObject) {
  EXPECT_EQ(NUBEX_E_BAD_CONFIG, nubex_open("orva", nullptr));
  EXPECT_STREQ("config needs host", nubex_last_error());
}

TEST_F(Config, OpeningDoesNotConnect) {
  orva3c_use_fake();  // no script: any exchange would fail
  ASSERT_EQ(0, nubex_open("orva", k_cfg));
  EXPECT_EQ(0, orva3c_is_connected());
  EXPECT_EQ("", sent());
}

// ---- locator, lookup, close ------------------------------------------------

class Opened : public backend_test {
 protected:
  void SetUp() override {
    backend_test::SetUp();
    ASSERT_EQ(0, nubex_open("orva", k_cfg)) << nubex_last_error();
  }
};

TEST_F(Opened, LocatorIsThePathAfterTheScheme) {
  struct {
    const char *path, *locator;
  } cases[] = {{"/music/a.mp3", "orva:///music/a.mp3"},
               {"music", "orva://music"},
               {"a b?c#d%20", "orva://a b?c#d%20"},
               {"/", "orva:///"}};
  for (const auto &c : cases) {
    const char *loc = nubex_locator(c.path);
    ASSERT_NE(nullptr, loc) << c.path << ": " << nubex_last_error();
    EXPECT_STREQ(c.locator, loc);
    EXPECT_EQ(0, nubex_last_code());
  }
  EXPECT_EQ(0, orva3c_is_connected()) << "the server is not asked";
}

TEST_F(Opened, LocatorOfEmptyPathIsNotFound) {
  EXPECT_EQ(nullptr, nubex_locator(""));
  EXPECT_EQ(NUBEX_E_NOT_FOUND, nubex_last_code());
  EXPECT_STREQ("locator '': not_found", nubex_last_error());
}

TEST_F(Opened, LocatorIsNeverCut) {
  char buf[16];
  // "orva://" + 8 bytes + NUL fills 16 bytes exactly.
  EXPECT_EQ(0, g_orva.locator(registered_ctx(), "12345678", buf, sizeof buf));
  EXPECT_STREQ("orva://12345678", buf);
  EXPECT_EQ(NUBEX_E_INVALID_ARG, g_orva.locator(registered_ctx(), "123456789", buf, sizeof buf));
  EXPECT_EQ(NUBEX_E_INVALID_ARG, g_orva.locator(registered_ctx(), "a", buf, 0));
  EXPECT_EQ(NUBEX_E_NOT_FOUND, g_orva.locator(registered_ctx(), nullptr, buf, sizeof buf));

  // Through the framework: a path whose locator needs more than 8192 bytes.
  std::string path(8192 - 7, 'p');
  EXPECT_EQ(nullptr, nubex_locator(path.c_str()));
  EXPECT_EQ(NUBEX_E_INVALID_ARG, nubex_last_code());
  path.pop_back();
  const char *loc = nubex_locator(path.c_str());
  ASSERT_NE(nullptr, loc);
  EXPECT_EQ("orva://" + path, loc);
}

TEST_F(Opened, GetIsUnsupported) {
  nubex_item out{};
  EXPECT_EQ(NUBEX_E_UNSUPPORTED, nubex_get("/music", &out));
  EXPECT_EQ(NUBEX_E_UNSUPPORTED, nubex_last_code());
  EXPECT_STREQ("backend 'orva' cannot stat", nubex_last_error());
  EXPECT_EQ(nullptr, nubex_got());
}

TEST_F(Opened, ClosedBackendKeepsItsContextForTheNextOpening) {
  orva_ctx *ctx = registered_ctx();
  nubex_close();
  EXPECT_EQ(nullptr, nubex_locator("/x"));
  EXPECT_EQ(NUBEX_E_NOT_OPEN, nubex_last_code());
  EXPECT_EQ(ctx, registered_ctx());
  EXPECT_STREQ("127.0.0.1", ctx->host) << "closing releases nothing";
  ASSERT_EQ(0, nubex_open("orva", "{\"host\":\"other\"}"));
  EXPECT_EQ(ctx, registered_ctx());
  EXPECT_STREQ("other", ctx->host);
}

}  // namespace
