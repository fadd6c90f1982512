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
//
// One more hand-over of libzmq's own that neither entry above sees: a
// socket connected while the context's I/O thread is busy (a caller's own
// socket, made by its first call while other callers' traffic flows).
// zmq_connect allocates the endpoint's address on the connecting thread
// (the allocation counts as that thread's write) and passes it to the I/O
// thread through the lock-free command queue. The I/O thread, picking the
// command up without sleeping on the queue's eventfd (the one step the
// sanitizer would see), reads the address through libstdc++ before it
// next takes the queue's mutex: it compares the protocol name with
// std::string::compare(const char*) and writes protocol and address into
// a stringstream (the connecter's endpoint name, basic_streambuf::xsputn).
// The memcmp and memcpy are called from libstdc++, not libzmq, and no
// frame of libzmq is on either stack (its code is not instrumented), so
// only these two functions can name them. What is lost is the check of
// the characters they read for a race of our own on a string compared
// with a C string or written to a stream; their other reads are inside
// libstdc++, unchecked anyway.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so\n"
         "race:libzmq.so\n"
         "race:std::__cxx11::basic_string<char, std::char_traits<char>, "
         "std::allocator<char> >::compare(char const*) const\n"
         "race:std::basic_streambuf<char, std::char_traits<char> >::xsputn\n"
         "called_from_lib:libsodium.so\n"
         "race:libsodium.so\n";
}
