// The fake backend's tree: loading the tree JSON, computed and given paths,
// node attributes, generators, lookups and the loader's failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "nubex.h"
#include "nubex_fake_internal.h"
#include "nubex_internal.h"

namespace {

// Gives null when no node has that path, so tests that may miss compare with nullptr before
// reading a field. The pointer refers into the tree now loaded, so look the node up again after
// each load.
const fnode *node(const char *path) { return fake_node(find_node(path)); }

// The kids array holds node indices, not pointers, hence the step through fake_node. The index i
// is not checked here and must be below dir->nkids.
std::string kid_name(const fnode *dir, size_t i) {
  return fake_node(dir->kids[i])->name;
}

// The loaded tree is global state behind find_node and fake_node, so the fixture empties it on
// both sides of a test and no test sees nodes left by another.
class FakeTree : public ::testing::Test {
 protected:
  void SetUp() override { tree_free(); }
  void TearDown() override {
    // The value -1 turns the allocation failure off, so a setting made by one test cannot reach
    // the next one.
    fake__test_fail_alloc_after(-1);
    tree_free();
  }
  // Returns void because ASSERT_EQ needs that. A failed load ends only this helper, not the
  // calling test, which then goes on with whatever tree is there; the JSON and the loader's
  // message are printed to explain what follows.
  static void load(const std::string &json) {
    ASSERT_EQ(nubex_fake_load_tree(json.c_str()), 0) << json << ": " << nubex_last_error();
  }
};

// ---- failures --------------------------------------------------------------

struct LoadError {
  const char *json;
  // Expected both as the return value and from nubex_last_code.
  int code;
  const char *message;
};

// Rows pair one broken document with its exact message. The huge counts guard against narrowing
// before the range check: 4294967297 is 2^32 + 1 and -4294967295 is -2^32 + 1, and both would turn
// into a valid 1 if cut to 32 bits. A count of 1.0 is refused as not an integer. In the last row
// the first generator is valid, so the failure comes after work has been done.
const LoadError kLoadErrors[] = {
    {"not json", 8, "fake tree: not JSON"},
    {"", 8, "fake tree: not JSON"},
    {R"({"name":"",})", 8, "fake tree: not JSON"},
    {R"({"name":""} // c)", 8, "fake tree: not JSON"},
    {"{}", 8, "fake tree: node without string name"},
    {R"({"name":1})", 8, "fake tree: node without string name"},
    {R"({"name":null,"children":[]})", 8, "fake tree: node without string name"},
    {"[]", 8, "fake tree: node is not an object"},
    {R"("root")", 8, "fake tree: node is not an object"},
    {R"({"name":"","children":[1]})", 8, "fake tree: node is not an object"},
    {R"({"name":"","children":[{"name":"a"},{}]})", 8, "fake tree: node without string name"},
    {R"({"name":"","children":{}})", 8, "fake tree: children is not an array"},
    {R"({"name":"","children":null})", 8, "fake tree: children is not an array"},
    {R"({"name":"","children":[{"name":"a","children":"x"}]})", 8,
     "fake tree: children is not an array"},
    {R"({"name":"","generate":{}})", 8, "fake generate: not an array"},
    {R"({"name":"","generate":null})", 8, "fake generate: not an array"},
    {R"({"name":"","generate":[{}]})", 8, "fake generate: need path + count"},
    {R"({"name":"","generate":[1]})", 8, "fake generate: need path + count"},
    {R"({"name":"","generate":[{"path":"/x"}]})", 8, "fake generate: need path + count"},
    {R"({"name":"","generate":[{"count":1}]})", 8, "fake generate: need path + count"},
    {R"({"name":"","generate":[{"path":1,"count":1}]})", 8, "fake generate: need path + count"},
    {R"({"name":"","generate":[{"path":"/x","count":"3"}]})", 8,
     "fake generate: need path + count"},
    {R"({"name":"","generate":[{"path":"/x","count":1.0}]})", 8,
     "fake generate: need path + count"},
    {R"({"name":"","generate":[{"path":"/x","count":1000001}]})", 8,
     "fake generate: count 0..1000000"},
    {R"({"name":"","generate":[{"path":"/x","count":-1}]})", 8, "fake generate: count 0..1000000"},
    {R"({"name":"","generate":[{"path":"/x","count":4294967297}]})", 8,
     "fake generate: count 0..1000000"},
    {R"({"name":"","generate":[{"path":"/x","count":-4294967295}]})", 8,
     "fake generate: count 0..1000000"},
    {R"({"name":"","generate":[{"path":"/x","count":18446744073709551615}]})", 8,
     "fake generate: count 0..1000000"},
    {R"({"name":"","generate":[{"path":"/a/b","count":1}]})", 8,
     "fake generate: parent of '/a/b' missing"},
    {R"({"name":"","generate":[{"path":"/a/b//","count":1}]})", 8,
     "fake generate: parent of '/a/b' missing"},
    {R"({"name":"","children":[{"name":"f"}],"generate":[{"path":"/f","count":1}]})", 8,
     "fake generate: not a folder"},
    {R"({"name":"","children":[{"name":"f","folder":0}],"generate":[{"path":"/f","count":1}]})",
     8, "fake generate: not a folder"},
    {R"({"name":"","generate":[{"path":"/x","count":1},{"path":"/y"}]})", 8,
     "fake generate: need path + count"},
};

TEST_F(FakeTree, LoadFailuresReportCodeAndMessageAndLeaveNoTree) {
  for (const LoadError &e : kLoadErrors) {
    // Loaded afresh in each round, because most failures below drop the tree and the check for
    // survival needs one in place.
    load(R"({"name":"","children":[{"name":"keep"}]})");
    ASSERT_GE(find_node("/keep"), 0);
    EXPECT_EQ(nubex_fake_load_tree(e.json), e.code) << e.json;
    EXPECT_EQ(nubex_last_code(), e.code) << e.json;
    EXPECT_STREQ(nubex_last_error(), e.message) << e.json;
    // The text is parsed before the old tree is given up. Unparsable text therefore leaves the
    // previous tree usable, while a document that parses but breaks a rule leaves no tree at all,
    // neither the old one nor a partly built one.
    bool parse_failure = std::string(e.message) == "fake tree: not JSON";
    if (parse_failure) {
      EXPECT_GE(find_node("/keep"), 0) << e.json;
    } else {
      EXPECT_EQ(find_node("/"), -1) << e.json;
      EXPECT_EQ(find_node("/keep"), -1) << e.json;
      EXPECT_EQ(fake_node_count(), 0u) << e.json;
    }
  }
}

TEST_F(FakeTree, NullTextKeepsTheTree) {
  load(R"({"name":"","children":[{"name":"keep"}]})");
  // Null is told apart from bad text by its own code, 9 instead of 8, but like a parse failure it
  // leaves the previous tree alone.
  EXPECT_EQ(nubex_fake_load_tree(nullptr), 9);
  EXPECT_EQ(nubex_last_code(), 9);
  EXPECT_STREQ(nubex_last_error(), "fake tree: NULL");
  EXPECT_GE(find_node("/keep"), 0);
}

TEST_F(FakeTree, SuccessClearsTheErrorRecord) {
  // Plants an error first, since otherwise an empty record after the load would prove nothing.
  nubex__fail(4, "earlier");
  load(R"({"name":""})");
  EXPECT_EQ(nubex_last_code(), 0);
  EXPECT_STREQ(nubex_last_error(), "");
}

TEST_F(FakeTree, DepthLimitIsSixtyFourLevelsBelowTheRoot) {
  // Nests one child per level below the root: chain(2) gives
  // {"name":"","children":[{"name":"n","children":[{"name":"n"}]}]}. The root itself is not
  // counted in levels.
  auto chain = [](int levels) {
    std::string s = R"({"name":"")";
    for (int i = 0; i < levels; ++i) s += R"(,"children":[{"name":"n")";
    for (int i = 0; i < levels; ++i) s += "}]";
    return s + "}";
  };
  load(chain(64));
  std::string deepest;
  for (int i = 0; i < 64; ++i) deepest += "/n";
  const fnode *n = node(deepest.c_str());
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->nkids, 0u);

  EXPECT_EQ(nubex_fake_load_tree(chain(65).c_str()), 8);
  EXPECT_STREQ(nubex_last_error(), "fake tree deeper than 64");
  // The node at level 1 is well within the limit, yet it is gone too: one level too many rejects
  // the whole document.
  EXPECT_EQ(find_node("/n"), -1);
}

TEST_F(FakeTree, EveryAllocationFailureIsOutOfMemoryAndLeavesNoTree) {
  const char *json =
      R"({"name":"","children":[{"name":"a","title":"t","id":"i","children":[{"name":"b"}]}],)"
      R"("generate":[{"path":"/a/g","count":300,"folders":1}]})";
  int failures = 0;
  // Raises the number of allocations let through by one each round until the load succeeds, so the
  // failure is moved through the whole load, from parsing to generating. The document uses title,
  // id, nested children and a generator to reach those paths.
  for (long n = 0;; ++n) {
    fake__test_fail_alloc_after(n);
    int rc = nubex_fake_load_tree(json);
    // Switched off before the result is looked at, so that an ASSERT leaving the loop cannot leave
    // it armed.
    fake__test_fail_alloc_after(-1);
    if (rc == 0) break;
    ++failures;
    ASSERT_EQ(rc, 10) << "after " << n;
    EXPECT_STREQ(nubex_last_error(), "out of memory");
    EXPECT_EQ(fake_node_count(), 0u);
    EXPECT_EQ(find_node("/"), -1);
  }
  // Shows that the hook really fired; if it did nothing, the first round would succeed and the
  // loop would end with 0 failures. The document makes 304 nodes: the root, a, b, g and 300
  // generated ones.
  EXPECT_GT(failures, 600);
  // The last round's tree must be complete. Numbers run from 0 to 299 and only number 0 is a
  // folder, so the last entry is a file.
  EXPECT_GE(find_node("/a/g/f000299.bin"), 0);
}

// ---- lookups and paths -----------------------------------------------------

TEST_F(FakeTree, DefaultTreeRootIsFoundByEveryRootSpelling) {
  load(R"({"name":"","children":[]})");
  ASSERT_EQ(fake_node_count(), 1u);
  // The root has index 0, so a result of 0 is a hit and only -1 means not found.
  for (const char *p : {"", "/", "///"}) EXPECT_EQ(find_node(p), 0) << p;
  const fnode *root = fake_node(0);
  EXPECT_STREQ(root->name, "");
  EXPECT_STREQ(root->path, "/");
  EXPECT_EQ(root->is_folder, 1);
  EXPECT_EQ(root->nkids, 0u);
  EXPECT_EQ(find_node(nullptr), -1);
  EXPECT_EQ(find_node("/x"), -1);
}

TEST_F(FakeTree, NoTreeFindsNothing) {
  EXPECT_EQ(find_node("/"), -1);
  EXPECT_EQ(fake_node(0), nullptr);
}

TEST_F(FakeTree, ComputedPathsJoinTheParentsStoredPath) {
  // Node g shows that a given path replaces the computed one and is the base for the paths below
  // it: k becomes x//y/k, with the double slash kept.
  load(R"({"name":"","children":[{"name":"a","children":[{"name":"b.mp3"}]},)"
       R"({"name":"g","path":"x//y","children":[{"name":"k"}]},)"
       R"({"name":"e","path":"","children":[{"name":"z"}]}]})");
  EXPECT_STREQ(node("/a")->path, "/a");
  EXPECT_STREQ(node("/a/b.mp3")->path, "/a/b.mp3");
  EXPECT_STREQ(node("x//y")->name, "g");
  EXPECT_STREQ(node("x//y/k")->path, "x//y/k");
  EXPECT_STREQ(node("/z")->path, "/z");  // an empty parent path joins like "/"
  // Trailing slashes are dropped; nothing else is normalised.
  EXPECT_EQ(find_node("/a//"), find_node("/a"));
  // Paths are compared as plain text: a missing leading slash, a dot segment, a doubled slash or
  // another letter case each make a different path.
  for (const char *p : {"a", "/a/./b.mp3", "//a", "/a//b.mp3", "/A"}) EXPECT_EQ(find_node(p), -1) << p;
}

TEST_F(FakeTree, RootWithGivenPath) {
  load(R"({"name":"r","path":"/top","children":[{"name":"a"}]})");
  EXPECT_EQ(find_node("/top"), 0);
  EXPECT_EQ(find_node("/top/"), 0);
  EXPECT_STREQ(node("/top/a")->path, "/top/a");
  // Index 0 alone does not make a node answer to "/". The lookup goes by the stored path, which
  // here is /top.
  EXPECT_EQ(find_node("/"), -1);
  EXPECT_EQ(find_node(""), -1);
}

TEST_F(FakeTree, StoredPathEndingInSlashIsNeverFound) {
  load(R"({"name":"","children":[{"name":"p","path":"/p/"}]})");
  // The lookup drops the trailing slash from the request but the stored path keeps its own, so
  // both requests become /p and neither equals /p/.
  EXPECT_EQ(find_node("/p/"), -1);
  EXPECT_EQ(find_node("/p"), -1);
  EXPECT_EQ(fake_node(0)->nkids, 1u);
}

TEST_F(FakeTree, LookupLongerThan4096BytesFindsNothing) {
  // One slash and 4095 letters make exactly 4096 bytes, the longest path that can be found; the
  // second path has 4097.
  std::string p4096 = "/" + std::string(4095, 'a');
  std::string longer = p4096 + "b";
  load(R"({"name":"","children":[{"name":"a","path":")" + p4096 + R"("},)"
       R"({"name":"b","path":")" + longer + R"("}]})");
  EXPECT_EQ(find_node(p4096.c_str()), 1);
  // The limit applies after trailing slashes are dropped, so this request of 4099 bytes still
  // counts as 4096.
  EXPECT_EQ(find_node((p4096 + "///").c_str()), 1);
  EXPECT_EQ(find_node(longer.c_str()), -1);  // not the node named by its first 4096 bytes
  EXPECT_EQ(find_node((p4096 + "/x").c_str()), -1);
}

TEST_F(FakeTree, DuplicateSiblingsAreBothChildrenAndTheFirstIsFound) {
  load(R"({"name":"","children":[{"name":"x","size":1},{"name":"x","size":2}]})");
  const fnode *root = fake_node(0);
  ASSERT_EQ(root->nkids, 2u);
  // Duplicates are not rejected or merged. Both nodes hold the path /x, and the second can be
  // reached only through the parent's kids.
  EXPECT_EQ(find_node("/x"), root->kids[0]);
  EXPECT_EQ(node("/x")->size, 1);
  EXPECT_STREQ(fake_node(root->kids[1])->path, "/x");
}

TEST_F(FakeTree, ChildrenFollowDocumentOrderAndIndicesPreOrder) {
  load(R"({"name":"","children":[{"name":"a","children":[{"name":"a1"},{"name":"a2"}]},)"
       R"({"name":"b"}]})");
  // The root is 0, then each node is numbered before its children and they before its next
  // sibling: a is 1, a1 is 2, a2 is 3, b is 4. So kids[1] of the root holds index 4, not 2.
  EXPECT_EQ(find_node("/a"), 1);
  EXPECT_EQ(find_node("/a/a1"), 2);
  EXPECT_EQ(find_node("/a/a2"), 3);
  EXPECT_EQ(find_node("/b"), 4);
  EXPECT_EQ(kid_name(fake_node(0), 1), "b");
}

TEST_F(FakeTree, ManyNodesAreAllFound) {
  std::string json = R"({"name":"","children":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i) json += ',';
    json += R"({"name":"n)";
    json += std::to_string(i);
    json += "\"}";
  }
  load(json + "]}");
  // The offset of one is the root, which takes index 0.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(find_node(("/n" + std::to_string(i)).c_str()), i + 1);
}

// ---- node attributes -------------------------------------------------------

TEST_F(FakeTree, FolderRules) {
  struct Case {
    // Starts with a comma because it is pasted right after the name member.
    const char *member;
    // An integer is stored as given, not reduced to 0 or 1, and is cut to 32 bits: 4294967298 is
    // 2^32 + 2 and gives 2. An integer also overrides the presence of children, while false does
    // not. Of two folder members the first counts.
    int is_folder;
  } cases[] = {
      {"", 0},
      {R"(,"folder":true)", 1},
      {R"(,"folder":false)", 0},
      {R"(,"folder":"yes")", 0},
      {R"(,"folder":null)", 0},
      {R"(,"folder":2)", 2},
      {R"(,"folder":-1)", -1},
      {R"(,"folder":4294967298)", 2},
      {R"(,"children":[])", 1},
      {R"(,"children":[],"folder":false)", 1},
      {R"(,"folder":0,"children":[])", 0},
      {R"(,"folder":7,"folder":true)", 7},
  };
  for (const Case &c : cases) {
    load(std::string(R"({"name":"","children":[{"name":"n")") + c.member + "}]}");
    EXPECT_EQ(node("/n")->is_folder, c.is_folder) << c.member;
  }
  // The integer rule holds for the root as well.
  load(R"({"name":"","folder":0})");
  EXPECT_EQ(fake_node(0)->is_folder, 0);
}

TEST_F(FakeTree, FileWithChildrenStillLoadsThem) {
  load(R"({"name":"","children":[{"name":"f","folder":0,"children":[{"name":"k"}]}]})");
  EXPECT_EQ(node("/f")->is_folder, 0);
  // is_folder and nkids are independent: a node marked as a file can still have children, so code
  // must not derive one from the other.
  EXPECT_EQ(node("/f")->nkids, 1u);
  EXPECT_NE(node("/f/k"), nullptr);
}

TEST_F(FakeTree, Attributes) {
  struct Case {
    const char *members;
    // Bit mask of the attributes that count as present. Read it before the values, because a value
    // can be stored without its bit: size -5 is kept in size, but F_SIZE is set only if raw_size
    // is there too. Its mere presence is enough, even as false.
    unsigned fields;
    // Both are -1 when absent. A negative mtime_ms is dropped back to -1, unlike a negative size,
    // which is kept.
    long long size, mtime;
    // Has 0 for absent and is cut to 32 bits: 4294969296 is 2^32 + 2000 and gives 2000.
    int year;
    const char *title, *id;
  } cases[] = {
      {"", 0, -1, -1, 0, nullptr, nullptr},
      {R"(,"size":10)", F_SIZE, 10, -1, 0, nullptr, nullptr},
      {R"(,"size":0)", F_SIZE, 0, -1, 0, nullptr, nullptr},
      {R"(,"size":-5)", 0, -5, -1, 0, nullptr, nullptr},
      {R"(,"size":-5,"raw_size":false)", F_SIZE, -5, -1, 0, nullptr, nullptr},
      {R"(,"raw_size":1,"size":3)", F_SIZE, 3, -1, 0, nullptr, nullptr},
      // Without an integer "size" there is nothing to pass through.
      {R"(,"raw_size":1)", 0, -1, -1, 0, nullptr, nullptr},
      {R"(,"raw_size":1,"size":"-4")", 0, -1, -1, 0, nullptr, nullptr},
      {R"(,"size":"10")", 0, -1, -1, 0, nullptr, nullptr},
      {R"(,"size":1.5)", 0, -1, -1, 0, nullptr, nullptr},
      {R"(,"size":1,"size":2)", F_SIZE, 1, -1, 0, nullptr, nullptr},
      {R"(,"mtime_ms":5)", F_MTIME, -1, 5, 0, nullptr, nullptr},
      {R"(,"mtime_ms":0)", F_MTIME, -1, 0, 0, nullptr, nullptr},
      {R"(,"mtime_ms":-3)", 0, -1, -1, 0, nullptr, nullptr},
      {R"(,"year":1500)", F_YEAR, -1, -1, 1500, nullptr, nullptr},
      {R"(,"year":4294969296)", F_YEAR, -1, -1, 2000, nullptr, nullptr},
      {R"(,"year":"1999")", 0, -1, -1, 0, nullptr, nullptr},
      {R"(,"title":"T")", F_TITLE, -1, -1, 0, "T", nullptr},
      {R"(,"title":"")", F_TITLE, -1, -1, 0, "", nullptr},
      {R"(,"title":5)", 0, -1, -1, 0, nullptr, nullptr},
      {R"(,"id":"x1")", F_ID, -1, -1, 0, nullptr, "x1"},
      {R"(,"id":7)", 0, -1, -1, 0, nullptr, nullptr},
      {R"(,"unknown":[1],"size":4,"mtime_ms":9,"year":2001,"title":"a","id":"b")",
       F_SIZE | F_MTIME | F_YEAR | F_TITLE | F_ID, 4, 9, 2001, "a", "b"},
  };
  for (const Case &c : cases) {
    load(std::string(R"({"name":"","children":[{"name":"n")") + c.members + "}]}");
    const fnode *n = node("/n");
    ASSERT_NE(n, nullptr) << c.members;
    EXPECT_EQ(n->fields, c.fields) << c.members;
    EXPECT_EQ(n->size, c.size) << c.members;
    EXPECT_EQ(n->mtime, c.mtime) << c.members;
    EXPECT_EQ(n->year, c.year) << c.members;
    // EXPECT_STREQ treats null and "" as different, so this separates a missing title from an
    // empty one.
    EXPECT_STREQ(n->title, c.title) << c.members;
    EXPECT_STREQ(n->id, c.id) << c.members;
  }
}

TEST_F(FakeTree, InvalidUtf8AndOddNamesAreKeptAsGiven) {
  // The literal is split after \xff because a hex escape takes all hex digits that follow, and the
  // letter b is one of them.
  load("{\"name\":\"\",\"children\":[{\"name\":\"a\xff" "b\",\"title\":\"\xc3\"},"
       "{\"name\":\"x/y\"},{\"name\":\"\"},{\"name\":\"..\"}]}");
  EXPECT_STREQ(node("/a\xff" "b")->title, "\xc3");
  // A slash inside a name is not escaped, so this path looks just like that of a node y in a
  // folder x.
  EXPECT_NE(node("/x/y"), nullptr);
  EXPECT_EQ(fake_node(0)->nkids, 4u);
  EXPECT_STREQ(fake_node(fake_node(0)->kids[2])->path, "/");  // never found: "/" is the root
  EXPECT_EQ(find_node("/"), 0);
  EXPECT_NE(node("/.."), nullptr);
}

// ---- generators ------------------------------------------------------------

TEST_F(FakeTree, GeneratorCreatesMissingFolderBelowTheRoot) {
  load(R"({"name":"","children":[{"name":"a"}],"generate":[{"path":"/new","count":3}]})");
  const fnode *dir = node("/new");
  ASSERT_NE(dir, nullptr);
  EXPECT_STREQ(dir->name, "new");
  EXPECT_EQ(dir->is_folder, 1);
  // A created folder goes after the children that the document lists.
  EXPECT_EQ(kid_name(fake_node(0), 1), "new");
  ASSERT_EQ(dir->nkids, 3u);
  for (size_t i = 0; i < 3; ++i) {
    const fnode *f = fake_node(dir->kids[i]);
    EXPECT_EQ(f->name, "f00000" + std::to_string(i) + ".bin");
    EXPECT_EQ(f->path, "/new/f00000" + std::to_string(i) + ".bin");
    EXPECT_EQ(f->is_folder, 0);
    // Without a size in the generator the files carry no size at all: the bit is clear and the
    // value is -1.
    EXPECT_EQ(f->fields, 0u);
    EXPECT_EQ(f->size, -1);
    EXPECT_EQ(find_node(f->path), dir->kids[i]);
  }
}

TEST_F(FakeTree, GeneratorNumbersFoldersAndFilesTogether) {
  load(R"({"name":"","generate":[{"path":"/g","count":5,"folders":2,"size":7}]})");
  const fnode *dir = node("/g");
  const char *names[] = {"d000000", "d000001", "f000002.bin", "f000003.bin", "f000004.bin"};
  ASSERT_EQ(dir->nkids, 5u);
  for (size_t i = 0; i < 5; ++i) {
    const fnode *n = fake_node(dir->kids[i]);
    // Folders take the first numbers and files carry on from there, so with count 5 and folders 2
    // the first file is number 2. The generator's size goes to files only.
    bool folder = i < 2;
    EXPECT_STREQ(n->name, names[i]);
    EXPECT_EQ(n->is_folder, folder ? 1 : 0);
    EXPECT_EQ(n->nkids, 0u);
    EXPECT_EQ(n->fields, folder ? 0u : F_SIZE) << names[i];
    EXPECT_EQ(n->size, folder ? -1 : 7) << names[i];
  }
}

TEST_F(FakeTree, GeneratorFolderCounts) {
  struct Case {
    const char *folders;
    // folders is held between 0 and count, so 9 gives 3 and -3 gives 0. It is cut to 32 bits,
    // making 4294967298 a 2, and a string counts as 0.
    size_t dirs;
  } cases[] = {{"", 0}, {R"(,"folders":0)", 0}, {R"(,"folders":-3)", 0},
               {R"(,"folders":3)", 3}, {R"(,"folders":9)", 3}, {R"(,"folders":4294967298)", 2},
               {R"(,"folders":"2")", 0}};
  for (const Case &c : cases) {
    load(std::string(R"({"name":"","generate":[{"path":"/g","count":3)") + c.folders + "}]}");
    const fnode *dir = node("/g");
    size_t dirs = 0;
    for (size_t i = 0; i < dir->nkids; ++i) dirs += fake_node(dir->kids[i])->is_folder ? 1 : 0;
    EXPECT_EQ(dirs, c.dirs) << c.folders;
  }
}

TEST_F(FakeTree, GeneratorPlacement) {
  // Below an existing folder, after its own children.
  load(R"({"name":"","children":[{"name":"a","children":[{"name":"k"}]}],)"
       R"("generate":[{"path":"/a/b","count":1},{"path":"/a","count":1}]})");
  const fnode *a = node("/a");
  // Generators run in document order: the first adds b behind k, the second then adds its file
  // behind b.
  ASSERT_EQ(a->nkids, 3u);
  EXPECT_EQ(kid_name(a, 0), "k");
  EXPECT_EQ(kid_name(a, 1), "b");
  EXPECT_EQ(kid_name(a, 2), "f000000.bin");
  EXPECT_NE(node("/a/b/f000000.bin"), nullptr);

  // Count 0 still creates the folder; trailing slashes are dropped from it.
  load(R"({"name":"","generate":[{"path":"/empty//","count":0}]})");
  EXPECT_STREQ(node("/empty")->path, "/empty");
  EXPECT_EQ(node("/empty")->nkids, 0u);

  // A relative path has the root as parent and is stored as given.
  load(R"({"name":"","generate":[{"path":"rel","count":1}]})");
  EXPECT_STREQ(node("rel")->name, "rel");
  EXPECT_STREQ(node("rel/f000000.bin")->path, "rel/f000000.bin");

  // The root itself, and a folder made by an earlier generator.
  load(R"({"name":"","generate":[{"path":"/","count":1,"folders":1},)"
       R"({"path":"/d000000","count":2}]})");
  // The first generator makes the single folder d000000 in the root. The second finds it and fills
  // it instead of creating another, so the root still has one child.
  EXPECT_EQ(fake_node(0)->nkids, 1u);
  EXPECT_EQ(node("/d000000")->nkids, 2u);
  EXPECT_NE(node("/d000000/f000001.bin"), nullptr);
}

TEST_F(FakeTree, SecondGeneratorOnTheSameFolderRepeatsPathsAndLookupsFindTheFirst) {
  load(R"({"name":"","generate":[{"path":"/g","count":2,"size":1},{"path":"/g","count":2,"size":2}]})");
  const fnode *dir = node("/g");
  ASSERT_EQ(dir->nkids, 4u);
  // Numbering starts again at 0 for each generator, so four children share two paths. The size 1
  // below comes from the first generator.
  EXPECT_EQ(kid_name(dir, 2), "f000000.bin");
  EXPECT_EQ(find_node("/g/f000000.bin"), dir->kids[0]);
  EXPECT_EQ(node("/g/f000001.bin")->size, 1);
}

TEST_F(FakeTree, NamesAndPathsKeepTheirTextsAcrossManyTextBlocks) {
  // Long names fill many of the tree's text blocks; every node keeps its own
  // name and path, and a name cut by an escaped NUL is cut in the path too.
  std::string json = R"({"name":"","children":[{"name":"a\u0000b"},{"name":"x","path":"/own/x"},)"
                     R"({"name":"d","children":[)";
  // Names come to at most 3003 bytes and their paths to 3006, which stays under the 4096 byte
  // limit, so the lookups below can still succeed.
  const std::string longname(3000, 'n');
  for (int i = 0; i < 200; ++i) json += (i ? "," : "") + std::string("{\"name\":\"") + longname + std::to_string(i) + "\"}";
  json += R"(]}],"generate":[{"path":"/d/g","count":3000,"folders":10}]})";
  load(json);
  EXPECT_STREQ(node("/a")->name, "a");
  EXPECT_EQ(find_node("/a/b"), -1);
  EXPECT_STREQ(node("/own/x")->name, "x");
  const fnode *d = node("/d");
  // The 200 listed nodes and the folder g, which the generator adds last.
  ASSERT_EQ(d->nkids, 201u);
  for (int i = 0; i < 200; ++i) {
    const fnode *k = fake_node(d->kids[i]);
    EXPECT_EQ(k->name, longname + std::to_string(i));
    EXPECT_EQ(k->path, "/d/" + longname + std::to_string(i));
    // All paths are distinct here, so a lookup must lead back to the very same index; text
    // overwritten by a later node would show up as a mismatch.
    EXPECT_EQ(find_node(k->path), d->kids[i]);
  }
  const fnode *g = node("/d/g");
  ASSERT_EQ(g->nkids, 3000u);
  for (uint32_t i = 0; i < g->nkids; ++i) {
    const fnode *k = fake_node(g->kids[i]);
    char want[32];
    // Rebuilds the expected name from the shared numbering: 0 to 9 are folders, 10 to 2999 are
    // files.
    snprintf(want, sizeof want, i < 10 ? "d%06u" : "f%06u.bin", i);
    EXPECT_STREQ(k->name, want);
    EXPECT_EQ(std::string(k->path), std::string("/d/g/") + want);
    EXPECT_EQ(find_node(k->path), g->kids[i]);
  }
}

}  // namespace
