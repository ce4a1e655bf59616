// Test files compiled together in one unity batch keep their file-local names
// (helpers, using-directives, fixtures) apart by wrapping their body in
// `namespace KESTRUNE_TEST_FILE { … }`: the build gives the name a value of
// its own per file; a file compiled alone gets this one.
#pragma once

#ifndef KESTRUNE_TEST_FILE
#define KESTRUNE_TEST_FILE test_file_scope
#endif
