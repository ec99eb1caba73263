/* A library for the trace-back tests to copy, mark with debug links and load. */
__attribute__((visibility("default"))) int trace_fixture_answer(int x) { return 2 * x + 1; }
