// Linked into every program of a ThreadSanitizer build (see sanitizers.cmake):
// the project's TSan suppressions, one "type:pattern" per line.
//
// The list is empty on purpose. The reports that uninstrumented cpp-httplib
// caused are prevented at their cause instead (tsan_httplib_warmup.cc). The
// usual patterns do not fit it:
// - race:libcpp-httplib.so matches any frame, and the library is on the
//   stack of every request handler, so it hides races in our own handlers
//   (it hid two in the test fixtures);
// - called_from_lib:libcpp-httplib.so also ignores the library's locking,
//   so TSan then reports races that the library's mutexes do prevent;
// - race_top:libcpp-httplib.so never matches: TSan records no access of an
//   uninstrumented library except through an interceptor, whose frame is on
//   top.
// Add a pattern here only with a note on what it hides and why that is safe.
extern "C" const char* __tsan_default_suppressions() { return ""; }
