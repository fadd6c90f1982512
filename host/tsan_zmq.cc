// Built into the programs that use ZeroMQ, in ThreadSanitizer builds only.
//
// libzmq is not instrumented: it hands buffers between its I/O thread and
// the socket's owner through its own lock-free queues, which the sanitizer
// cannot see, so every frame would be reported as a race between libzmq's
// recv/memcpy and the code that reads the frame. The accesses libzmq makes
// through intercepted calls are left unchecked; every access by this
// project's code is still checked against every other.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so\n";
}
