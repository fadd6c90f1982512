// Built into the programs that use ZeroMQ, in ThreadSanitizer builds only.
//
// libzmq is not instrumented: it hands buffers between its I/O thread and
// the socket's owner through its own lock-free queues, which the sanitizer
// cannot see, so every frame would be reported as a race between libzmq's
// recv/memcpy and the code that reads the frame. So the accesses libzmq
// makes through intercepted calls are left unchecked, and so is a race with
// libzmq on either side (its I/O threads also reach the C++ runtime, and the
// tests' allocator, on their own). No code of this project runs on a stack
// that libzmq called: every access between two threads of ours is still
// checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so\n"
         "race:libzmq.so\n";
}
