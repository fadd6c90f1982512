// Built into the programs that use ZeroMQ, in ThreadSanitizer builds only.
//
// libzmq is not instrumented: it hands buffers between its I/O thread and
// the socket's owner through its own lock-free queues, which the sanitizer
// cannot see, so every frame would be reported as a race between libzmq's
// recv/memcpy and the code that reads the frame. So the accesses libzmq
// makes through intercepted calls are left unchecked, and so is a race with
// libzmq on either side (its I/O threads also reach the C++ runtime, and the
// tests' allocator, on their own). With CURVE the frame is written by
// libsodium, called by libzmq's I/O thread, and handed over the same way;
// libsodium is treated alike. The one code of this project that runs on a
// stack libzmq called is the service's ZmqCharges::Returned (an answer's
// frame pushed onto a lock-free stack); every other access between two
// threads of ours is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so\n"
         "race:libzmq.so\n"
         "called_from_lib:libsodium.so\n"
         "race:libsodium.so\n";
}
