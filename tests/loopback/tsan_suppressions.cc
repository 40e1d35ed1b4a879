// libcpp-httplib is not built with ThreadSanitizer, so TSan cannot see the
// synchronization inside it (for one, the inline fast path that reads its
// function-local statics) and reports races between the server's own worker
// threads. Weak, so that a project-wide definition wins.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
