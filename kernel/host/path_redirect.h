// Path redirects, for tests: an open through filp_open of one host path opens another instead,
// so that a test can hand the module its own copy of a system file. The module and devcluster
// never include this header.
#pragma once

// Opens of `from` open `to` instead (an empty or null `to` removes the redirect).
void kfs_set_path_redirect(const char* from, const char* to);
void kfs_clear_path_redirects();
