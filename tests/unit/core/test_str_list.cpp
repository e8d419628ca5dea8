// String, list, vector and size-text helpers: the splitting, trimming and path rules, vector
// growth, membership and the counting helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/slab.h"
#include "source/common/lib/list_lib.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/random_lib.h"
#include "source/common/lib/str_lib.h"
#include "source/common/lib/vector/list_vec.h"

namespace {

// Copies the texts, so the result stays valid after the list is released.
std::vector<std::string> strings_of(const str_cpy_list* list) {
  std::vector<std::string> out;
  plist_for_each(node, list) out.push_back(static_cast<const char*>(node->data));
  return out;
}

// Checks the links of a list against its count, in both directions.
void expect_consistent(const struct plist* list) {
  u64 n = 0;
  const struct plist_node* prev = nullptr;
  plist_for_each(node, list) {
    EXPECT_EQ(node->prev, prev);
    prev = node;
    n++;
  }
  // For an empty list this expects no tail and a count of 0, as the loop then leaves prev and n
  // untouched.
  EXPECT_EQ(list->tail, prev);
  EXPECT_EQ(list->count, n);
}

std::string take(char* s) {
  std::string out = s ? s : "<none>";
  kfree(s);
  return out;
}

TEST(StrLib, ExplodeSkipsEmptyFields) {
  // Empty fields are dropped wherever they stand, so ",a,,b," gives two entries and ",,," none.
  // Blanks around a field are kept; trimming is left to the caller.
  struct Case {
    const char* in;
    char sep;
    std::vector<std::string> want;
  } cases[] = {
      {",a,,b,", ',', {"a", "b"}},
      {",,,", ',', {}},
      {"", ',', {}},
      {"x", ',', {"x"}},
      {"a,b", ';', {"a,b"}},
      {" a , b ", ',', {" a ", " b "}},
      {"10.0.0.1,10.0.0.2", ',', {"10.0.0.1", "10.0.0.2"}},
  };
  for (const auto& c : cases) {
    str_cpy_list list;
    str_cpy_list_init(&list);
    str_lib_explode(c.in, c.sep, &list);
    EXPECT_EQ(strings_of(&list), c.want) << "input '" << c.in << "'";
    expect_consistent(&list);
    str_cpy_list_uninit(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.count, 0u);
  }
}

TEST(StrLib, ExplodeAppendsAfterExistingNodes) {
  str_cpy_list list;
  str_cpy_list_init(&list);
  str_cpy_list_append(&list, "first");
  str_lib_explode("b,c", ',', &list);
  EXPECT_EQ(strings_of(&list), (std::vector<std::string>{"first", "b", "c"}));
  expect_consistent(&list);
  str_cpy_list_uninit(&list);
}

TEST(StrLib, TrimDupRemovesOnlyBlankTabAndLineEnds) {
  // Vertical tab and form feed stay, although isspace would count them as white space, and blanks
  // inside the text stay too.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" \t\r\n ", ""}, {"", ""}, {"  key = v \r\n", "key = v"}, {"\vx", "\vx"}, {"x\f", "x\f"}, {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(take(str_lib_trim_dup(c.in)), c.want);
}

TEST(StrLib, DupAndDelSpaceRemovesBlanksOnly) {
  // Unlike the trim above, this also removes blanks between letters, but it keeps the tab.
  EXPECT_EQ(take(str_lib_dup_and_del_space(" a b\tc ")), "ab\tc");
  EXPECT_EQ(take(str_lib_dup_and_del_space("   ")), "");
}

TEST(StrLib, DirPathDupNormalises) {
  // A result starts and ends with one slash, and runs of slashes become one. With stop_at_blank,
  // leading blanks are skipped and the path ends at the next blank or tab, so "  /d1/d2  more"
  // gives "/d1/d2/". Without it blanks are ordinary characters. Null and empty input give no
  // result, while blanks alone with the flag give "/".
  struct Case {
    const char* in;
    bool stop_at_blank;
    const char* want;  // nullptr: no result
  } cases[] = {
      {nullptr, false, nullptr},
      {"", false, nullptr},
      {"/", false, "/"},
      {"//", false, "/"},
      {"a", false, "/a/"},
      {"a//b", false, "/a/b/"},
      {"/x/y", false, "/x/y/"},
      {"/x/y/", false, "/x/y/"},
      {"///x///", false, "/x/"},
      {"  /d1/d2  more", true, "/d1/d2/"},
      {"\t/d1\tmore", true, "/d1/"},
      {"  /d1/d2  more", false, "/  /d1/d2  more/"},
      {"   ", true, "/"},
  };
  for (const auto& c : cases) {
    char* got = str_lib_dir_path_dup(c.in, c.stop_at_blank);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr) << c.in;
    EXPECT_EQ(take(got), c.want) << "input '" << c.in << "'";
  }
}

TEST(StrLib, KasprintfSizesExactly) {
  char* s = str_lib_kasprintf("%s-%d", "node", 42);
  EXPECT_STREQ(s, "node-42");
  // Seven characters and the terminator need 8 bytes; ksize may report more, as the allocator
  // rounds up.
  EXPECT_GE(ksize(s), 8u);
  kfree(s);
  EXPECT_EQ(take(str_lib_kasprintf("%s", "")), "");
  // Far longer than a small fixed buffer, so the length has to be measured from the formatted
  // text.
  std::string big(5000, 'q');
  EXPECT_EQ(take(str_lib_kasprintf("%s!", big.c_str())), big + "!");
}

TEST(StrLib, EscapeShowsControlCharactersAndBackslashesAsHex) {
  // The size includes the terminator: 4 leaves room for "abc". For "ab\n" the two letters, the
  // four characters of \x0a and the terminator need 7 bytes, so with 6 the escape is left out
  // whole.
  struct {
    const char* in;
    size_t size;
    const char* out;
  } cases[] = {
      {"osd-1", 256, "osd-1"},
      {"a\nqelt: error (func:x", 256, "a\\x0aqelt: error (func:x"},
      {"\r\t\x1b[2J\x7f", 256, "\\x0d\\x09\\x1b[2J\\x7f"},
      {"c:\\x0a", 256, "c:\\x5cx0a"},   // a backslash of its own cannot fake an escape
      {"h\xc3\xa9", 256, "h\xc3\xa9"},  // UTF-8 stays as it is
      {nullptr, 256, "(null)"},
      {"abcdef", 4, "abc"},
      {"ab\n", 6, "ab"},  // an escape is never cut in half
      {"abc", 1, ""},
  };
  for (const auto& c : cases) {
    char buf[256];
    // Filled with letters, so a missing terminator would show up in the comparison.
    memset(buf, 'Z', sizeof(buf));
    EXPECT_STREQ(str_lib_escape(c.in, buf, c.size), c.out) << (c.in ? c.in : "null");
  }
}

TEST(StrLib, CountingHelpers) {
  // Despite its name this counts the matches and returns no pointer. Null gives the largest 32-bit
  // value, which keeps it apart from a count of 0.
  EXPECT_EQ(_strnchr(nullptr, '/'), 4294967295u);
  EXPECT_EQ(_strnchr("", '/'), 0u);
  EXPECT_EQ(_strnchr("a,b,,c", ','), 3u);
  EXPECT_EQ(get_dir_layers(nullptr), 4294967295u);
  EXPECT_EQ(get_dir_layers("/"), 1u);
  // The layers are the slashes in the path, the leading and the closing one included.
  EXPECT_EQ(get_dir_layers("/a/b/"), 3u);
}

TEST(StrLib, SizeTexts) {
  // Three digits are shown from the first unit on: 1500000 becomes 1.50, and 123456789 becomes 123
  // with the rest cut off. Below 1000 the number stays as it is.
  struct Case {
    u64 bytes;
    const char* text;
    const char* human;
  } cases[] = {
      {0, "0 B", "0"},
      {999, "999 B", "999"},
      {1000, "1.00 kB", "1.00k"},
      {1500000, "1.50 MB", "1.50M"},
      {123456789, "123 MB", "123M"},
  };
  for (const auto& c : cases) {
    char a[32], b[32], h[32];
    // Formats two values in one call; the same number in both must give the same text twice.
    get_bps_str(c.bytes, c.bytes, a, b, sizeof(a));
    EXPECT_STREQ(a, c.text);
    EXPECT_STREQ(b, c.text);
    int64_to_human_str(c.bytes, h, sizeof(h));
    EXPECT_STREQ(h, c.human);
  }
  char bin[32];
  // A 1 picks units of 1024: 1500000 / 1048576 is about 1.43. A 0 picks units of 1000, so 1024
  // gives 1.02 kB.
  qelt_string_get_size(1500000, 1, bin, sizeof(bin));
  EXPECT_STREQ(bin, "1.43 MiB");
  qelt_string_get_size(1024, 0, bin, sizeof(bin));
  EXPECT_STREQ(bin, "1.02 kB");
}

TEST(StrLib, RandomIntIsNeverNegative) {
  // A sign bit left in the random value would almost surely show up within this many draws.
  for (int i = 0; i < 10000; i++) EXPECT_GE(random_get_next_int(), 0);
}

TEST(ListLib, ContainsGivesFirstPositionOrMinusOne) {
  str_cpy_list list;
  str_cpy_list_init(&list);
  // Starts at a value that is no valid answer here, so the -1 must have been written by the call.
  s64 pos = 7;
  EXPECT_FALSE(list_lib_list_contains("a", &list, &pos));
  EXPECT_EQ(pos, -1);
  str_lib_explode("eth0,eth1,eth0", ',', &list);
  EXPECT_TRUE(list_lib_list_contains("eth0", &list, &pos));
  EXPECT_EQ(pos, 0);
  EXPECT_TRUE(list_lib_list_contains("eth1", &list, &pos));
  EXPECT_EQ(pos, 1);
  // Whole strings are compared: neither the prefix "eth" nor the longer "eth0x" matches "eth0".
  // The position pointer may be null.
  EXPECT_FALSE(list_lib_list_contains("eth", &list, &pos));
  EXPECT_EQ(pos, -1);
  EXPECT_FALSE(list_lib_list_contains("eth0x", &list, nullptr));
  EXPECT_TRUE(list_lib_list_contains("eth1", &list, nullptr));
  str_cpy_list_uninit(&list);
}

TEST(ListLib, PlistRemoveKeepsLinks) {
  struct plist list;
  plist_init(&list);
  for (u64 v = 1; v <= 4; v++) plist_add_tail_val(&list, v);
  // Removes from the middle, the tail and the head in turn, each with its own links to mend. From
  // 1, 2, 3, 4 this leaves 3, and removing that must clear both ends.
  plist_remove_node(&list, list.head->next);  // 2
  plist_remove_node(&list, list.tail);        // 4
  plist_remove_node(&list, list.head);        // 1
  expect_consistent(&list);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(plist_data_to_val(list.head->data), 3u);
  plist_remove_node(&list, list.head);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  plist_uninit(&list);
}

TEST(ListVec, DoublesFromCapacityOneInAppendOrder) {
  struct uint16_vec vec;
  uint16_vec_init(&vec, 1);
  for (u16 v = 10; v < 15; v++) uint16_vec_append(&vec, v);
  // Five elements from capacity 1 grow it as 1, 2, 4, 8.
  EXPECT_EQ(vec.capacity, 8u);
  ASSERT_EQ(uint16_vec_size(&vec), 5u);
  u64 i = 0;
  plist_for_each(node, &vec.list) {
    EXPECT_EQ(plist_data_to_val(node->data), 10u + i);
    EXPECT_EQ(uint16_vec_at(&vec, i), 10u + i);
    i++;
  }
  expect_consistent(&vec.list);
  uint16_vec_uninit(&vec);
}

TEST(ListVec, OwningKindsKeepCopiesInListAndArray) {
  struct str_cpy_vec svec;
  str_cpy_vec_init(&svec, 2);
  char word[] = "abc";
  str_cpy_vec_append(&svec, word);
  word[0] = 'X';  // the vector holds its own copy
  str_cpy_vec_append(&svec, "d");
  str_cpy_vec_append(&svec, "");
  EXPECT_EQ(svec.capacity, 4u);
  EXPECT_STREQ(str_cpy_vec_at(&svec, 0), "abc");
  EXPECT_STREQ(str_cpy_vec_at(&svec, 2), "");
  // List node and array slot point to the same copy, so there is one owned object per element and
  // not two.
  EXPECT_EQ(svec.list.head->data, svec.items[0]);
  EXPECT_EQ(svec.list.tail->data, svec.items[2]);
  str_cpy_vec_uninit(&svec);

  struct int64_cpy_vec ivec;
  int64_cpy_vec_init(&ivec, 1);
  int64_cpy_vec_append(&ivec, -5);
  // Needs more than 32 bits, so a value cut to an int would be noticed.
  int64_cpy_vec_append(&ivec, 1LL << 40);
  EXPECT_EQ(int64_cpy_vec_at(&ivec, 0), -5);
  EXPECT_EQ(int64_cpy_vec_at(&ivec, 1), 1LL << 40);
  EXPECT_EQ(ivec.list.tail->data, ivec.items[1]);
  int64_cpy_vec_uninit(&ivec);

  struct uint8_vec bvec;
  uint8_vec_init(&bvec, 0);  // treated as 1
  for (int v = 0; v < 3; v++) uint8_vec_append(&bvec, (u8)(250 + v));
  // Three elements from a start of 1 grow it as 1, 2, 4.
  EXPECT_EQ(bvec.capacity, 4u);
  EXPECT_EQ(uint8_vec_at(&bvec, 2), 252);
  uint8_vec_uninit(&bvec);
}

TEST(ListVec, CopiesFromLists) {
  str_cpy_list names;
  str_cpy_list_init(&names);
  str_lib_explode("a,b,c", ',', &names);
  struct str_cpy_vec svec;
  str_cpy_vec_init(&svec, 1);
  str_cpy_vec_append(&svec, "pre");
  // Appends behind what the vector already holds: "pre" stays at 0 and a, b, c follow at 1 to 3.
  // As the texts are copied, vector and list are released separately.
  list_lib_copystr_cpy_list_to_vec(&names, &svec);
  ASSERT_EQ(str_cpy_vec_size(&svec), 4u);
  EXPECT_STREQ(str_cpy_vec_at(&svec, 3), "c");
  EXPECT_NE(static_cast<void*>(svec.items[1]), names.head->data);  // copies, not shared
  str_cpy_vec_uninit(&svec);
  str_cpy_list_uninit(&names);

  struct plist ids;
  plist_init(&ids);
  // The largest u16 and 0 are included: a stored 0 must count as an element and not as an end or a
  // gap.
  for (u16 v : {7, 65535, 0}) plist_add_tail_val(&ids, v);
  struct uint16_vec vec;
  uint16_vec_init(&vec, 1);
  list_lib_copy_uint16_list_to_vec(&ids, &vec);
  ASSERT_EQ(uint16_vec_size(&vec), 3u);
  EXPECT_EQ(uint16_vec_at(&vec, 1), 65535);
  EXPECT_EQ(uint16_vec_at(&vec, 2), 0);
  uint16_vec_uninit(&vec);
  plist_uninit(&ids);
}

// Nodes and copies live in arrays that move as they grow: after every append the list still
// walks to the same elements as the array, and a cleared vector fills again in the same room.
TEST(ListVec, ListAndArrayAgreeAcrossGrowthAndAClear) {
  // Mixes very different lengths: 0 gives 300 letters, 1 gives one letter, and 97 gives an empty
  // string. Copies of uneven size make a wrong offset after a move visible.
  auto text_of = [](int i) { return std::string((size_t)(i % 97) + (i % 5 == 0 ? 300 : 0), (char)('a' + i % 26)); };
  struct str_cpy_vec s;
  struct int64_cpy_vec v;
  struct uint16_vec w;
  str_cpy_vec_init(&s, 4);
  int64_cpy_vec_init(&v, 4);
  uint16_vec_init(&w, 4);
  // Compares the three vectors with the first n values made from base. The sizes are asserted
  // first, because the loop below follows w's list alone and moves through the other two lists in
  // step.
  auto check = [&](int n, int base) {
    ASSERT_EQ(str_cpy_vec_size(&s), (u64)n);
    ASSERT_EQ(int64_cpy_vec_size(&v), (u64)n);
    ASSERT_EQ(uint16_vec_size(&w), (u64)n);
    expect_consistent(&s.list);
    expect_consistent(&v.list);
    expect_consistent(&w.list);
    int i = 0;
    const struct plist_node* a = s.list.head;
    const struct plist_node* b = v.list.head;
    for (const struct plist_node* c = w.list.head; c; a = a->next, b = b->next, c = c->next, i++) {
      // Pointer equality, not equal content: after the arrays have moved, the node must point to
      // the element's new place.
      EXPECT_EQ(a->data, s.items[i]);
      EXPECT_EQ(b->data, v.items[i]);
      EXPECT_EQ(str_cpy_vec_at(&s, (u64)i), text_of(base + i));
      EXPECT_EQ(int64_cpy_vec_at(&v, (u64)i), -(s64)(base + i) << 33);
      EXPECT_EQ(plist_data_to_val(c->data), (u64)(u16)(base + i));
      EXPECT_EQ(uint16_vec_at(&w, (u64)i), (u16)(base + i));
    }
    EXPECT_EQ(i, n);
  };
  // Appends the same run of values to the three vectors and does the full check at i = 0, 61, 122
  // and so on, so it falls at many stages of growth. Callers check the final state themselves.
  auto fill = [&](int n, int base) {
    for (int i = 0; i < n; i++) {
      str_cpy_vec_append(&s, text_of(base + i).c_str());
      int64_cpy_vec_append(&v, -(s64)(base + i) << 33);
      uint16_vec_append(&w, (u16)(base + i));
      if (i % 61 == 0) check(i + 1, base);
    }
  };
  fill(1000, 0);
  check(1000, 0);
  // 4 doubled eight times, the first step that holds 1000.
  EXPECT_EQ(s.capacity, 1024u);

  // The addresses are taken before the clear and compared after the second fill. That fill has 700
  // elements against 1000 before, so the room already there is enough and nothing should be
  // allocated anew.
  const char* text = s.text;
  char** items = s.items;
  struct plist_node* nodes = v.nodes;
  str_cpy_vec_clear(&s);
  int64_cpy_vec_clear(&v);
  uint16_vec_clear(&w);
  check(0, 0);
  // The clear empties the list as well as the count; an old head would lead into nodes that are
  // about to be reused.
  EXPECT_EQ(s.list.head, nullptr);
  // A smaller batch again: nothing moves.
  fill(700, 5000);
  // The second batch starts at 5000, so values left over from the first would not match.
  check(700, 5000);
  EXPECT_EQ(s.text, text);
  EXPECT_EQ(s.items, items);
  EXPECT_EQ(v.nodes, nodes);
  str_cpy_vec_uninit(&s);
  int64_cpy_vec_uninit(&v);
  uint16_vec_uninit(&w);
  // After uninit the vector reads as empty and holds no pointer to the freed array.
  EXPECT_EQ(s.items, nullptr);
  EXPECT_EQ(str_cpy_vec_size(&s), 0u);
}

}  // namespace
