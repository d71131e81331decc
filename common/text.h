// Small text helpers every subsystem uses.
#pragma once

// malloc'ed copy of s ("" for null); null only when allocation fails.
char *x_strdup(const char *s);

// 1 when the top-level member key of the JSON object text is an integer too
// large for 64 bits (which the reader otherwise turns into a real number).
int json_member_is_huge_integer(const char *text, const char *key);
