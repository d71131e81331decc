// The item list's memory on the worst reply for its size: 8 MiB of one
// array of tiny values (4 Mi elements). The browse and the reading of every
// item text run in a child process whose address space is limited to what
// it held before plus 40 bytes per element and twice the reply: any
// allocation past that fails, and the browse with it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVA_NO_AS_LIMIT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVA_NO_AS_LIMIT 1
#endif

namespace {

constexpr size_t k_elements = 4u << 20;

// The process's address space in bytes, from /proc/self/status; 0 when
// unknown.
size_t address_space() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kb = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmSize: %zu kB", &kb) == 1) break;
  fclose(f);
  return kb * 1024;
}

// The child's work, with the limit when with_limit; its exit status says
// what went wrong (0: nothing).
int list_under_limit(bool with_limit) {
  reset_client();
  if (orva3c_config("max_string", "16777216") != 0) return 10;
  orva3c_use_fake();
  feed(wirebytes::str("OK"));
  if (orva3c_connect("h", 3320, 0) != 2) return 11;
  size_t reply_len = 0;
  {
    std::string reply(2 * k_elements + 1, ',');
    reply[0] = '[';
    for (size_t i = 1; i < reply.size(); i += 2) reply[i] = '0';
    reply.back() = ']';
    reply_len = reply.size();
    feed(wirebytes::str(reply));
  }
  const size_t before = address_space();
  if (before == 0) return 12;
  const size_t limit = before + 40 * k_elements + 2 * reply_len;
  const rlimit rl{limit, limit};
  if (with_limit && setrlimit(RLIMIT_AS, &rl) != 0) return 13;
  const int n = orva3c_open_folder("x");
  if (n != static_cast<int>(k_elements)) {
    fprintf(stderr, "open_folder: %d (%s)\n", n, orva3c_last_error());
    return 14;
  }
  for (int i = 0; i < n; i++) {
    if (strcmp(orva3c_item_json(i), "0") != 0) {
      fprintf(stderr, "item %d: \"%s\" (%s)\n", i, orva3c_item_json(i), orva3c_last_error());
      return 15;
    }
  }
  fprintf(stderr, "address space: %zu MB before, %zu MB after, limit %zu MB\n", before >> 20,
          address_space() >> 20, limit >> 20);
  return 0;
}

TEST(BrowseMemory, WorstCaseReplyListsWithinTheBound) {
#ifdef ORVA_NO_AS_LIMIT
  // The sanitizer runtime reserves the address space a limit would count:
  // the listing is checked without it.
  const bool with_limit = false;
#else
  const bool with_limit = true;
#endif
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) _exit(list_under_limit(with_limit));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status)) << "see the child's message above";
}

}  // namespace
