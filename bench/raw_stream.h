// The ceiling of the data-path benchmarks: a raw loopback TCP stream between the benchmark
// thread and a peer thread that sinks what is sent or sources what is received, moved in the
// same sizes as the requests under test. Host sockets stay in raw_stream.cpp, out of the
// benchmarks that include the kernel's own socket definitions.
#pragma once

#include <cstddef>

namespace bench_raw {

struct stream;

// A connected pair with its peer thread; none when loopback is not available.
stream* stream_open(bool reading, size_t size);
// Sends (or receives) size bytes of buf; false when the stream broke.
bool stream_one(stream* s, char* buf, size_t size);
void stream_close(stream* s);

}  // namespace bench_raw
